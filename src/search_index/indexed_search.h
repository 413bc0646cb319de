// The indexed road of grep and glob: the index decides which files are looked at, the walk's own
// rules decide what is found. A grep reads its candidates with the walking search's per-file
// matching and counting, in the order the walk would list them (newest first), so a ready index
// answers what the walk answers; it only reads fewer files.
//
// Read-only over the index, on the main thread (the index's owner); the candidates are read on
// the data-parallel pool while the main thread waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lexical/executor.h"
#include "lexical/path_scope.h"
#include "lexical/records.h"
#include "search_index/index.h"
#include "search_index/state.h"

namespace qor::search_index {

// One directory root inside the project. Globs that fail to build are dropped (the commands reject
// them first). Matches come newest file first by the times the index recorded.
lexical::GrepResult grep(const SearchIndex& index, const lexical::CompiledPattern& pattern,
                         const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                         const std::filesystem::path& root, std::uint64_t max_results);

// The live files under `root` that `scope` admits (relative to the index's root): the first
// `ordered` newest first by the recorded times, ties in path order, the rest after them unordered.
// No file is examined on disk.
std::vector<std::string> files_in_scope(const SearchIndex& index, const lexical::GlobScope& scope,
                                        const std::filesystem::path& root, std::size_t ordered = SIZE_MAX);

// What lexical search may ask of the slot's index: whether one is installed, ready, or still being
// built, and the indexed search and file listing of a ready one. Valid while the slot is borrowed
// unchanged (a request's handler holds the context for the whole request).
lexical::IndexAccess index_access(const SearchIndexState& state);

}  // namespace qor::search_index
