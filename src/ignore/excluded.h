// The paths no project file lies under: a component named in dir_names::kExcludedComponents (git's
// and qor's own state, build output and dependencies). The file-change handling, the watcher's
// directory filter and the single-path ignore test drop such paths before any ignore rule is read.
//
// Pure functions over path text; they touch no file. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace qor::ignore {

// True when a normal component is exactly ".git", ".gsd", "target", ".vesquin", ".opencode" or
// "node_modules" (".github" and "targets" do not count).
bool has_excluded_component(const std::filesystem::path& path);
// The same test over the components below `root` when `path` lies under it, so a project that
// itself sits below a directory named "target" or "node_modules" keeps its files; over the whole
// path otherwise.
bool has_excluded_component_below(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);

}  // namespace qor::ignore
