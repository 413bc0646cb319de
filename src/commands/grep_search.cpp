/*
 * Turns a path parameter and a compiled pattern into matches across one or several roots.
 * resolve_paths must run first: execute_search relies on its non-empty root list and its per-root
 * limit. With several roots, each is searched separately and the results are merged, deduplicated,
 * sorted and cut; the text rendering then works on that final list. No state is kept between
 * calls, so the project root and index access are derived from the context whenever they are
 * needed.
 */
#include "commands/grep_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "commands/multi_path.h"
#include "context/context.h"
#include "lexical/file_search.h"
#include "lexical/path_scope.h"
#include "search_index/indexed_search.h"
#include "support/paths.h"
#include "support/text.h"
#include "search_index/module.h"

namespace fs = std::filesystem;

namespace qor::commands::grep {

using protocol::BridgeResponse;

fs::path canonical_project_root(const context::AppContext& ctx) {
  fs::path root;
  if (ctx.config.project_root) {
    root = *ctx.config.project_root;
  } else {
    std::error_code ec;
    // The error_code overload keeps an unreadable working directory from throwing; the root is
    // then left empty.
    root = fs::current_path(ec);
    if (ec) root.clear();
  }
  return lexical::canonical_key(root);
}

lexical::IndexAccess index_access(const context::AppContext& ctx) {
  lexical::IndexAccess access;
  const std::optional<search_index::SearchIndex>& index = ctx.module<search_index::Module>().state.index;
  access.present = index.has_value();
  // The presence test comes first, so an empty optional is not dereferenced.
  access.ready = index && index->ready;
  access.build_pending = ctx.module<search_index::Module>().state.building();
  // The search callback is set only for a ready index, so a user of this access has to test ready
  // before calling it.
  if (access.ready) {
    // The handler holds the context for the whole request; nothing changes the index meanwhile.
    access.search = [&idx = *index](const lexical::CompiledPattern& pattern, const std::vector<std::string>& include,
                                    const std::vector<std::string>& exclude, const fs::path& root,
                                    std::uint64_t max_results) {
      return search_index::grep(idx, pattern, include, exclude, root, max_results);
    };
  }
  return access;
}

tl::expected<ResolvedPaths, BridgeResponse> resolve_paths(const context::AppContext& ctx, const nlohmann::json* path,
                                                          std::uint64_t max_results, std::string_view request_id) {
  const fs::path project_root = canonical_project_root(ctx);
  std::vector<fs::path> roots;
  // The path check sees the text as sent, and resolution continues from the path that check
  // returned. A refused text ends the whole request with the check's own response.
  auto resolve_text = [&](const std::string& text) -> tl::expected<fs::path, BridgeResponse> {
    auto validated = ctx.validate_path(request_id, text);
    if (!validated) return tl::unexpected(validated.error());
    return lexical::resolve_search_root(project_root, text::to_utf8_lossy(validated->string())).path;
  };
  if (!path || path->is_null()) {
    roots.push_back(lexical::resolve_search_root(project_root, std::nullopt).path);
  } else if (path->is_string()) {
    const std::string& text = path->get_ref<const std::string&>();
    auto resolved = resolve_text(text);
    if (!resolved) return tl::unexpected(resolved.error());
    // An existing path wins over splitting at spaces: a directory called "my docs" is searched as
    // one root and not taken for "my" and "docs".
    if (lexical::path_exists(*resolved)) {
      roots.push_back(*resolved);
    } else {
      auto split = multi_path::split_space_separated_paths(ctx, request_id, project_root, text);
      if (!split) return tl::unexpected(split.error());
      // The split has three outcomes: an error response, a list of roots, or no list. In the last
      // case the unsplit path is kept although it does not exist, so that the check below can name
      // it in its message.
      if (*split) roots = std::move(**split);
      else roots.push_back(*resolved);
    }
  } else if (path->is_array()) {
    std::vector<fs::path> listed;
    for (const nlohmann::json& element : *path) {
      if (!element.is_string()) {
        return tl::unexpected(
            BridgeResponse::error_str(request_id, "invalid_request", "grep: path array entries must be strings"));
      }
      auto resolved = resolve_text(element.get<std::string>());
      if (!resolved) return tl::unexpected(resolved.error());
      listed.push_back(std::move(*resolved));
    }
    roots = lexical::collapse_roots(listed);
    // An empty array ends up like an absent path and searches the default root.
    if (roots.empty()) roots.push_back(lexical::resolve_search_root(project_root, std::nullopt).path);
  } else {
    return tl::unexpected(BridgeResponse::error_str(request_id, "invalid_request",
                                                    "grep: path must be a string, array of strings, or null"));
  }
  // One missing root refuses the whole request, even if the others exist.
  for (const fs::path& root : roots) {
    if (!lexical::path_exists(root)) {
      return tl::unexpected(BridgeResponse::error_str(
          request_id, "path_not_found", fmt::format("grep: search path does not exist: {}", root.string())));
    }
  }
  ResolvedPaths out;
  for (const fs::path& root : roots) {
    lexical::SearchRoot resolved = lexical::resolve_search_root(project_root, text::to_utf8_lossy(root.string()));
    lexical::GrepRoot g;
    g.path = resolved.path;
    g.inside_root = resolved.inside_root;
    // For a project at /p, the root /p/src gets the scope /p, while an outside root such as /tmp/x
    // is its own scope.
    g.scope_root = resolved.inside_root ? project_root : resolved.path;
    out.roots.push_back(std::move(g));
  }
  // Several roots use the limit count_cap derives, because duplicates are only dropped after each
  // root has been searched. A single root keeps the requested limit.
  out.per_root_max_results = out.roots.size() >= 2 ? lexical::count_cap(max_results) : max_results;
  return out;
}

lexical::GrepResult execute_search(const context::AppContext& ctx, const lexical::CompiledPattern& pattern,
                                   const ResolvedPaths& paths, const lexical::GrepOptions& options) {
  const fs::path project_root = canonical_project_root(ctx);
  const lexical::IndexAccess index = index_access(ctx);
  // A single root bypasses the merge, so its result is returned without the deduplication and
  // re-sorting below.
  if (paths.roots.size() == 1) {
    return lexical::search_one_root(index, pattern, paths.roots[0], options, options.max_results, project_root);
  }
  lexical::GrepResult merged;
  merged.index_status = lexical::IndexStatus::Ready;
  std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>> seen;
  std::map<std::string, std::string> canonical_of;  // file as listed → its canonical form
  std::set<std::string> files_with_listed;          // canonical files that kept a listed match
  std::uint64_t dropped = 0;
  std::uint64_t files_dropped = 0;
  bool any_truncated = false;
  for (const lexical::GrepRoot& root : paths.roots) {
    lexical::GrepResult one =
        lexical::search_one_root(index, pattern, root, options, paths.per_root_max_results, project_root);
    std::set<std::string> files_here;      // canonical files listed by this root
    std::set<std::string> files_kept_here; // ... of which at least one match survived
    for (lexical::GrepMatch& m : one.matches) {
      // Each listed name is canonicalized once, however many matches it has; later matches of the
      // same file reuse the stored form.
      auto [it, fresh] = canonical_of.try_emplace(m.file);
      if (fresh) {
        it->second = lexical::canonical_key(m.file).string();
      }
      files_here.insert(it->second);
      // The insertion fails when this position was already reported, by an earlier root or under
      // another name of the file. The first record stays, so the file is shown as the earliest
      // root spelled it.
      if (!seen.emplace(it->second, m.line, m.column).second) {
        ++dropped;
        continue;
      }
      files_kept_here.insert(it->second);
      merged.matches.push_back(std::move(m));
    }
    // A file whose every listed match another root already reported is counted once.
    for (const std::string& f : files_here) {
      if (!files_kept_here.count(f) && files_with_listed.count(f)) ++files_dropped;
    }
    files_with_listed.insert(files_kept_here.begin(), files_kept_here.end());
    merged.total_matches += one.total_matches;
    merged.files_searched += one.files_searched;
    merged.files_with_matches += one.files_with_matches;
    any_truncated = any_truncated || one.truncated;
    merged.full_scan = merged.full_scan || one.full_scan;
    merged.stopped_early = merged.stopped_early || one.stopped_early;
    // The highest enumerator wins, so the declaration order of IndexStatus decides which status a
    // mixed result reports.
    merged.index_status = std::max(merged.index_status, one.index_status);
  }
  // Totals count each (file, line, column) once, after the duplicates are dropped.
  merged.total_matches -= std::min(dropped, merged.total_matches);
  // The counts are unsigned; without the clamp, subtracting too much would wrap to a huge number.
  merged.files_with_matches -= std::min(files_dropped, merged.files_with_matches);
  // Sorting has to come before the cut. Otherwise the limit would favour the roots named first
  // over the most recently changed files.
  lexical::sort_matches_by_mtime(merged.matches, project_root);
  if (merged.matches.size() > options.max_results) merged.matches.resize(options.max_results);
  // The comparison uses the total after deduplication: with a limit of 100, 130 matches of which
  // 30 are duplicates do not count as truncated, unless one of the roots was itself cut short.
  merged.truncated = merged.total_matches > options.max_results || any_truncated;
  return merged;
}

namespace {

std::string cut_line(const std::string& line) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is C3 A9 and
    // counts once. The cut therefore falls where the 201st character starts, never inside one, and
    // a line of exactly 200 characters is returned whole.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == 200) return line.substr(0, i) + "…";
    ++chars;
  }
  return line;
}

}  // namespace

std::string format_text_output(const lexical::GrepResult& result, const fs::path& project_root) {
  std::string header = fmt::format("Found {} match across {} file", result.total_matches, result.files_with_matches);
  if (result.index_status != lexical::IndexStatus::Ready) {
    header += fmt::format(" [index: {}]", lexical::index_status_word(result.index_status));
  }
  if (result.matches.empty()) return header;
  // The map iterates by file name, so this list preserves the order in which files first appear in
  // the sorted matches. The groups hold pointers into the result, which must stay unchanged while
  // the text is built.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const lexical::GrepMatch*>> groups;
  for (const lexical::GrepMatch& m : result.matches) {
    auto [it, fresh] = groups.try_emplace(m.file);
    if (fresh) order.push_back(m.file);
    it->second.push_back(&m);
  }
  std::string out = header;
  for (const std::string& file : order) {
    const auto& ms = groups.at(file);
    out += "\n\n";
    out += lexical::display_path(file, project_root);
    // Ten matches in a file are all shown, but eleven shrink to five plus "... and 6 more
    // matches". The numbers cover only the matches listed in the result, not those cut by the
    // limit.
    const std::size_t shown = ms.size() <= 10 ? ms.size() : 5;
    for (std::size_t i = 0; i < shown; ++i) {
      out += fmt::format("\n{}: {}", ms[i]->line, cut_line(ms[i]->line_text));
    }
    if (ms.size() >= 11) out += fmt::format("\n... and {} more matches", ms.size() - 5);
  }
  return out;
}

}  // namespace qor::commands::grep
