// The first half of an indexed search: which indexed files a query makes worth reading. The grep
// executor reads and matches them with the same per-file rules as its walk, so the index changes
// how many files are read, never what is found.
// Read-only over the index; main thread (the index's owner).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "search_index/index.h"
#include "search_index/query.h"

namespace qor::search_index {

struct Candidates {
  std::vector<std::uint32_t> ids;  // ascending
  bool full_scan = false;          // the query narrowed nothing
};

// Evaluates the query over the postings (required keys from the rarest, then each group as a union)
// and adds every live file held without content, which no posting can rule out.
Candidates evaluate_query(const SearchIndex& index, const TrigramQuery& query);

// The live entries among `ids` that lie under `search_root` (canonical when it resolves) and that
// `in_scope` accepts (the include and exclude globs), in ascending id order.
std::vector<const IndexedFile*> kept_entries(const SearchIndex& index, const std::vector<std::uint32_t>& ids,
                                             const std::filesystem::path& search_root,
                                             const std::function<bool(std::string_view path)>& in_scope);

}  // namespace qor::search_index
