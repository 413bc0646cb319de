// The shell tool's rewrite rules: shell commands the bridge answers itself. So far only the path
// a rule takes when its command names none, which ast_replace shares as its base directory when
// no project root is configured.
//
// Pure; any thread.
#pragma once

#include <filesystem>

namespace qor::bash_rewrite::rules {

// ".": the working directory, as the relative path that commands show.
inline std::filesystem::path default_path() { return "."; }

}  // namespace qor::bash_rewrite::rules
