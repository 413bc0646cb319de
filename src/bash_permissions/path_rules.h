// Where the permission scan's paths lead: the lexical cleaning cd's logical mode does, the
// resolution of a path through the symbolic links that exist now, and the paths that name the
// reading process itself.
//
// Pure but for reading the file system (link targets, directory tests); any thread.
#pragma once

#include <string>
#include <string_view>

namespace qor::bash_permissions::scan {

// Where a path leads: the longest existing prefix resolved with symbolic links followed (a
// dangling link's target too), the rest cleaned lexically ("." dropped, ".." removing the name
// before it, or stepping to the real parent once back in existing directories). A relative path
// is taken from the process's current directory; when that cannot be read it is cleaned
// lexically and stays relative.
std::string normalize_path_text(std::string_view path);

// "." dropped, ".." removing the name before it; at the root ".." stays at the root. For
// absolute paths only: this is how cd's default (logical) mode reads its target.
std::string clean_absolute(std::string_view path);

// `rest` below `dir`, with one slash between; `dir` alone when `rest` is empty.
std::string join_path(const std::string& dir, std::string_view rest);

bool is_directory(const std::string& path);

// A path the process resolves as itself (/proc/self/cwd/x): read here it would be the bridge's,
// not the task's.
bool names_a_process(const std::string& absolute);

}  // namespace qor::bash_permissions::scan
