/*
 * Turns the path parameter of a search into roots that exist. resolve_paths drives the work:
 * named_roots branches on the JSON type, hands a single string to roots_of_path_text, which tries
 * the whole text before splitting it, and resolves array entries itself. Every path text passes
 * the caller's check before it is resolved, and the first refusal ends the call with no partial
 * list. Nothing is shared between calls, so the project root is passed in each time.
 */
#include "lexical/search_roots.h"

#include <fmt/format.h>

#include <system_error>

#include "lexical/path_scope.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::lexical {

namespace fs = std::filesystem;

fs::path canonical_project_root(const std::optional<fs::path>& configured_root) {
  fs::path root;
  if (configured_root) {
    root = *configured_root;
  } else {
    // The error_code overload reports an unreadable working directory without throwing.
    std::error_code ec;
    root = fs::current_path(ec);
    if (ec) root.clear();
  }
  return paths::canonical_or_same(root);
}

tl::expected<std::optional<std::vector<fs::path>>, error::QorError> split_space_separated_paths(
    const fs::path& project_root, std::string_view path_text, const paths::PathCheck& check) {
  std::vector<std::string_view> pieces = text::split_whitespace(path_text);
  // Two or more pieces imply white space; a text without any stays one path.
  if (pieces.size() < 2) return std::optional<std::vector<fs::path>>{};
  std::vector<fs::path> roots;
  for (std::string_view piece : pieces) {
    // Each piece is checked on its own, since a verdict on the whole text says nothing about the
    // different paths its pieces name.
    auto validated = check(piece);
    if (!validated) return tl::unexpected(validated.error());
    fs::path resolved = resolve_search_root(project_root, validated->string()).path;
    if (!path_exists(resolved)) {
      return tl::unexpected(error::Refusal{
          "path_not_found",
          fmt::format("path does not exist: {} (interpreted as one of {} space-separated paths; if this was meant as "
                      "a single path containing a space, quote it)",
                      resolved.string(), pieces.size())});
    }
    roots.push_back(std::move(resolved));
  }
  return std::optional<std::vector<fs::path>>(collapse_roots(roots));
}

tl::expected<std::vector<fs::path>, error::QorError> roots_of_path_text(const fs::path& project_root,
                                                                        const std::string& path_text,
                                                                        const paths::PathCheck& check) {
  auto validated = check(path_text);
  if (!validated) return tl::unexpected(validated.error());
  // The unsplit text goes first, so an existing directory "my dir" is one root and is not taken
  // for "my" and "dir".
  fs::path candidate = resolve_search_root(project_root, text::to_utf8_lossy(validated->string())).path;
  if (path_exists(candidate)) return std::vector<fs::path>{candidate};
  // The split gets the raw text because it checks each piece itself. A missing "my dir" therefore
  // returns the refusal of its first bad piece.
  auto split = split_space_separated_paths(project_root, path_text, check);
  if (!split) return tl::unexpected(split.error());
  if (*split) return std::move(**split);
  return std::vector<fs::path>{candidate};
}

namespace {

// The roots the parameter names, before their existence is checked.
tl::expected<std::vector<fs::path>, error::QorError> named_roots(const fs::path& project_root,
                                                                 const nlohmann::json* path,
                                                                 const paths::PathCheck& check) {
  // A null pointer and a JSON null both mean that no path was given.
  if (!path || path->is_null()) return std::vector<fs::path>{resolve_search_root(project_root, std::nullopt).path};
  if (path->is_string()) return roots_of_path_text(project_root, path->get_ref<const std::string&>(), check);
  if (!path->is_array()) {
    return tl::unexpected(error::Refusal{"invalid_request", "grep: path must be a string, array of strings, or null"});
  }
  std::vector<fs::path> listed;
  // Entries are not split at white space: "a b" in an array stays one path.
  for (const nlohmann::json& element : *path) {
    if (!element.is_string()) return tl::unexpected(error::Refusal{"invalid_request", "grep: path array entries must be strings"});
    auto validated = check(element.get_ref<const std::string&>());
    if (!validated) return tl::unexpected(validated.error());
    listed.push_back(resolve_search_root(project_root, text::to_utf8_lossy(validated->string())).path);
  }
  std::vector<fs::path> roots = collapse_roots(listed);
  // An empty array names no root, so it falls back to the same root as null, which keeps the list
  // from being empty.
  if (roots.empty()) roots.push_back(resolve_search_root(project_root, std::nullopt).path);
  return roots;
}

}  // namespace

tl::expected<ResolvedPaths, error::QorError> resolve_paths(const fs::path& project_root, const nlohmann::json* path,
                                                           std::uint64_t max_results, const paths::PathCheck& check) {
  auto roots = named_roots(project_root, path, check);
  if (!roots) return tl::unexpected(roots.error());
  for (const fs::path& root : *roots) {
    if (!path_exists(root)) {
      return tl::unexpected(
          error::Refusal{"path_not_found", fmt::format("grep: search path does not exist: {}", root.string())});
    }
  }
  ResolvedPaths out;
  for (const fs::path& root : *roots) {
    // named_roots kept just the paths, so each root is resolved again to learn whether it lies
    // inside the project.
    SearchRoot resolved = resolve_search_root(project_root, text::to_utf8_lossy(root.string()));
    GrepRoot g;
    g.path = resolved.path;
    g.inside_root = resolved.inside_root;
    g.scope_root = resolved.inside_root ? project_root : resolved.path;
    out.roots.push_back(std::move(g));
  }
  // The limit is not divided among the roots: with two or more, each gets the same count_cap
  // value.
  out.per_root_max_results = out.roots.size() >= 2 ? count_cap(max_results) : max_results;
  return out;
}

}  // namespace qor::lexical
