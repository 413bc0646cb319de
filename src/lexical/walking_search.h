// grep's walking road: the search walk of a directory (ignore/project_walk.h) with every file
// searched as the walk reaches it, on the threads of the data-parallel pool, and the outcome put
// in the newest-first order at the end.
//
// The answer is the one of the ordered search (file_search.h `search_files_in_order` over the walk's
// files sorted newest first): the same matches in the same order, the same counts and flags, the
// same cut at the limit. Each file's own hits do not depend on the order, so the counting rules
// are replayed over the files once the walk has listed them all. A file's time comes from the
// descriptor it is read through, so the walk costs no extra stat per file. Once the files found
// so far fill the count cap before some file of the final order, the files after it are skipped
// unread: files the walk finds later can only move the point where the ordered search stops
// earlier.
#pragma once

#include <cstdint>
#include <filesystem>

#include "lexical/path_scope.h"
#include "lexical/records.h"

namespace qor::lexical {

// Searches the files of `start` that `scope` admits (relative to `scope_root`). The matches come
// newest file first, then by position; `full_scan` and `index_status` are left to the caller.
GrepResult search_walked_files(const std::filesystem::path& scope_root, const std::filesystem::path& start,
                               const GlobScope& scope, const CompiledPattern& pattern, std::uint64_t max_results);

}  // namespace qor::lexical
