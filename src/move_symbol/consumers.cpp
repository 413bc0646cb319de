/*
 * Gathers the files a move must look at from two sources, the call graph's callers and a walk over
 * the project's scripts. `consumer_files` puts both into one vector, where a calling script can
 * stand twice, then sorts it and drops the repeats. Files are matched by path alone, so both
 * sources must spell a file the same way, and `source` and `destination` must be canonical for the
 * walk to leave them out.
 */
#include "move_symbol/consumers.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "callgraph/slash_path.h"
#include "callgraph/symbol_name.h"
#include "ignore/project_walk.h"
#include "move_symbol/declaration.h"
#include "parser/languages.h"
#include "support/paths.h"

namespace qor::move_symbol {

namespace fs = std::filesystem;

tl::expected<std::vector<fs::path>, error::QorError> consumer_files(callgraph::CallGraph& graph, const fs::path& source,
                                                                    const fs::path& destination,
                                                                    std::string_view symbol, std::size_t file_limit) {
  // Tested here although `find_consumers` extracts the same file again, because that call's errors
  // other than project_too_large are dropped below.
  if (auto built = graph.build_file(source); !built) return tl::unexpected(std::move(built.error()));
  std::vector<fs::path> consumers;
  auto groups = find_consumers(graph, source, symbol, file_limit);
  // A symbol name that does not resolve, for one, passes this test and leaves the walk alone to
  // supply the files.
  if (!groups && groups.error().as<error::ProjectTooLarge>()) return tl::unexpected(std::move(groups.error()));
  if (groups) consumers = consumer_paths(*groups, graph.root(), source, destination);
  walk_project_sources(graph.root(), consumers, source, destination);
  sort_paths(consumers);
  // `unique` drops equal neighbours only, so the sort has to come first.
  consumers.erase(std::unique(consumers.begin(), consumers.end()), consumers.end());
  return consumers;
}

tl::expected<std::vector<CallerGroup>, error::QorError> find_consumers(callgraph::CallGraph& graph,
                                                                       const fs::path& source,
                                                                       std::string_view symbol,
                                                                       std::size_t file_limit) {
  const fs::path resolved = graph.normalize_path(source);
  auto data = graph.build_file(resolved);
  if (!data) return tl::unexpected(std::move(data.error()));
  auto name = callgraph::resolve_symbol_name(**data, resolved.native(), symbol);
  if (!name) return tl::unexpected(std::move(name.error()));
  // `file_limit` counts only when the index has to be built; one the graph already holds is used
  // as it is.
  if (!graph.reverse_index()) {
    if (auto built = graph.build_reverse_index(file_limit); !built) return tl::unexpected(std::move(built.error()));
  }
  // The map's key order sorts the groups by file name, while the calls within a file keep the
  // order the graph gave them.
  std::map<std::string, std::vector<callgraph::Consumer>> by_file;
  for (const callgraph::Consumer& c : graph.consumers_of(paths::canonical_or_same(resolved), *name)) {
    by_file[callgraph::relative_slash_path(graph.root(), *c.file)].push_back(c);
  }
  std::vector<CallerGroup> groups;
  for (auto& [file, callers] : by_file) groups.push_back({file, std::move(callers)});
  return groups;
}

bool walk_dir_filter(const ignore::Entry& entry) { return ignore::skip_heavy_dir(entry); }

std::vector<fs::path> consumer_paths(const std::vector<CallerGroup>& groups, const fs::path& root,
                                     const fs::path& source, const fs::path& destination) {
  std::vector<fs::path> out;
  for (const CallerGroup& g : groups) {
    fs::path p = g.file.starts_with('/') ? fs::path(g.file) : root / g.file;
    if (p == source || p == destination) continue;
    out.push_back(std::move(p));
  }
  return out;
}

void walk_project_sources(const fs::path& root, std::vector<fs::path>& out, const fs::path& source,
                          const fs::path& destination) {
  ignore::WalkOptions options;
  options.skip_hidden = false;
  options.parents = true;
  options.follow_links = false;
  options.rules.custom_names = {".qorignore"};
  options.filter = walk_dir_filter;
  // Links are not followed, so no file walked is a link: its canonical path is its directory's,
  // resolved once per directory, joined with its name.
  std::unordered_map<std::string, fs::path> canonical_dirs;
  ignore::Walker(root, std::move(options)).run([&](const ignore::Entry& e) {
    if (e.type != ignore::FileType::File || !is_script(parser::detect_lang_from_path(e.path))) return true;
    const std::size_t slash = e.path.rfind('/');
    fs::path p;
    // With no slash, or only a leading one as in `/a.ts`, there is no directory text to use as a
    // key, so the whole path is resolved.
    if (slash == std::string::npos || slash == 0) {
      p = paths::canonical_or_same(fs::path(e.path));
    } else {
      std::string dir = e.path.substr(0, slash);
      auto known = canonical_dirs.find(dir);
      if (known == canonical_dirs.end()) {
        // Resolved before `dir` is moved into the map as the key. For `/p/src/a.ts` the key is
        // `/p/src`, and its sibling `/p/src/b.ts` reuses the result.
        fs::path resolved = paths::canonical_or_same(fs::path(dir));
        known = canonical_dirs.emplace(std::move(dir), std::move(resolved)).first;
      }
      p = known->second / std::string_view(e.path).substr(slash + 1);
    }
    if (p != source && p != destination) out.push_back(std::move(p));
    return true;
  });
}

void sort_paths(std::vector<fs::path>& paths) {
  // `a/b.ts` sorts before `a-b.ts`, since the component `a` is a prefix of `a-b.ts`; plain string
  // order would reverse them, `-` being a smaller byte than `/`.
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
}

}  // namespace qor::move_symbol
