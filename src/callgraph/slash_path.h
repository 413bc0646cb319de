// How a file of the project is named to an agent: relative to the project root, "/"-separated.
#pragma once

#include <filesystem>
#include <string>

namespace qor::callgraph {

// `path` relative to `root` when it lies under it (component-wise), else `path` whole; as UTF-8
// text (invalid sequences replaced) with every "\" turned into "/".
std::string relative_slash_path(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace qor::callgraph
