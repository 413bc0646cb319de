/*
 * Answers content searches and file listings from the index. A search turns its pattern into a
 * trigram query, narrows the candidate files by root and globs, orders them newest first and hands
 * that list to the lexical search, which reads the files. A listing starts from all live ids
 * instead and shares the filter and the order. Callers reach both through callbacks that refer to
 * the index without owning it.
 */
#include "search_index/indexed_search.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <variant>

#include "lexical/file_search.h"
#include "search_index/candidates.h"
#include "search_index/query.h"

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {

// Translates a compiled pattern into the planner's form, carrying the case flag along. A variant
// holding neither alternative would make `std::get` throw.
PatternText planner_view(const lexical::CompiledPattern& pattern) {
  if (const auto* rx = std::get_if<lexical::RegexPattern>(&pattern)) {
    return {PatternText::Kind::Regex, rx->source, rx->case_insensitive};
  }
  const auto& lit = std::get<lexical::LiteralPattern>(pattern);
  return {PatternText::Kind::Literal, lit.needle, lit.case_insensitive};
}

std::function<bool(std::string_view)> scope_test(const SearchIndex& index, const lexical::GlobScope& scope) {
  // With no globs an empty function is returned, so there is no test to run per file.
  if (!scope.include && !scope.exclude) return nullptr;
  // Captures both arguments by reference, so the index and the scope must outlive the returned
  // function.
  return [&index, &scope](std::string_view path) { return lexical::path_text_in_scope(scope, index.root, path); };
}

// The walk's order: newest first, ties (and the files whose time was unreadable, recorded as 0)
// in path order. Only the first `ordered` are put in order.
std::vector<std::string> newest_first(std::vector<const IndexedFile*> entries, std::size_t ordered = SIZE_MAX) {
  auto newer = [](const IndexedFile* a, const IndexedFile* b) {
    // Seconds decide before nanoseconds, both descending: 10 s + 5 ns comes before 10 s + 0 ns,
    // which comes before 9 s + 999 ns.
    if (a->mtime.sec != b->mtime.sec) return a->mtime.sec > b->mtime.sec;
    if (a->mtime.nsec != b->mtime.nsec) return a->mtime.nsec > b->mtime.nsec;
    return lexical::path_less(a->path, b->path);
  };
  if (ordered < entries.size()) {
    const auto head = entries.begin() + static_cast<std::ptrdiff_t>(ordered);
    // Moves the newest `ordered` entries ahead of `head` in no particular order; the sort then
    // arranges just those. With 1000 entries and `ordered` 20, 20 are sorted and the other 980
    // follow in unspecified order, still part of the result.
    std::nth_element(entries.begin(), head, entries.end(), newer);
    std::sort(entries.begin(), head, newer);
  } else {
    std::sort(entries.begin(), entries.end(), newer);
  }
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const IndexedFile* e : entries) paths.push_back(e->path);
  return paths;
}

}  // namespace

lexical::GrepResult grep(const SearchIndex& index, const lexical::CompiledPattern& pattern,
                         const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                         const fs::path& root, std::uint64_t max_results) {
  const lexical::GlobScope scope = lexical::build_globsets(include, exclude).value_or(lexical::GlobScope{});
  const Candidates candidates = evaluate_query(index, build_query(planner_view(pattern)));
  std::vector<const IndexedFile*> kept = kept_entries(index, candidates.ids, root, scope_test(index, scope));
  std::uint64_t bytes = 0;
  // Uses the sizes recorded in the index, so no file is touched, and must run before `kept` is
  // moved into the ordering step.
  for (const IndexedFile* f : kept) bytes += f->size;
  const std::vector<std::string> files = newest_first(std::move(kept));
  // Files are read and counted in list order, and each file's matches come in position order: the
  // matches are already ordered newest file first, and a cut at the limit keeps what the walk keeps.
  lexical::GrepResult out =
      lexical::search_files_in_order(files, pattern, max_results, bytes < lexical::kSearchAloneBytes);
  // Tells the caller how the candidates were found; the search itself sees only a list of files.
  out.full_scan = candidates.full_scan;
  out.index_status = index.ready ? lexical::IndexStatus::Ready : lexical::IndexStatus::Building;
  return out;
}

std::vector<std::string> files_in_scope(const SearchIndex& index, const lexical::GlobScope& scope,
                                        const fs::path& root, std::size_t ordered) {
  return newest_first(kept_entries(index, index.sorted_file_ids(), root, scope_test(index, scope)), ordered);
}

// While the index is absent or not ready, `search` and `files` stay empty functions, so callers
// must check `ready` before calling them.
lexical::IndexAccess index_access(const SearchIndexState& state) {
  lexical::IndexAccess access;
  const std::optional<SearchIndex>& index = state.index;
  access.present = index.has_value();
  // The first operand guards the dereference when there is no index.
  access.ready = index && index->ready;
  access.build_pending = state.building();
  if (access.ready) {
    // Binds to the object inside `state.index`, not to a copy. The callback is valid only while
    // the state keeps that index in place; resetting the optional would leave the reference
    // dangling. The same holds for `files`.
    access.search = [&idx = *index](const lexical::CompiledPattern& pattern, const std::vector<std::string>& include,
                                    const std::vector<std::string>& exclude, const std::filesystem::path& root,
                                    std::uint64_t max_results) {
      return grep(idx, pattern, include, exclude, root, max_results);
    };
    access.files = [&idx = *index](const lexical::GlobScope& scope, const std::filesystem::path& root,
                                   std::size_t ordered) {
      return files_in_scope(idx, scope, root, ordered);
    };
  }
  return access;
}

}  // namespace qor::search_index
