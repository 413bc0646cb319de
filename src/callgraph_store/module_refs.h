// What a file's module references can point at, as store keys: the files an import or re-export
// specifier may name, and the entries of an export list. Shared by extraction (candidate files
// and export-list references) and by resolution (re-export records).
//
// Pure functions; `module_target_candidates` reads the file system through module resolution
// (its process-wide manifest cache) and is safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace qor::callgraph_store {

// The store keys `specifier`, written in `referring_file` (absolute), may name: the file module
// resolution finds from the file's directory; and for a relative specifier ("./x", "../y") the
// joined path itself when its last component has an extension, otherwise that path with each of
// the extensions ts, tsx, mts, cts, js, jsx, mjs, cjs and each index file index.ts ... index.cjs
// below it. Joined paths are normalised ("." and ".." folded), so they meet the keys of walked
// files. Empty when nothing matched.
std::set<std::string> module_target_candidates(const std::filesystem::path& root,
                                               const std::filesystem::path& referring_file,
                                               std::string_view specifier);

// The list of one export statement: local name -> exported name, read from the text between its
// first "{" and the next "}". "a as b" gives a -> b, a plain "a" gives a -> a; empty pieces are
// skipped, and a later entry for the same local name replaces an earlier one. Empty without both
// braces.
std::map<std::string, std::string> export_list_entries(std::string_view statement);

// The names a re-export statement passes on, keyed the other way round: exported name -> name in
// the source module ("export { a, b as c } from './m'" gives a -> a and c -> b). Same reading of
// the braces; a later entry for the same exported name replaces an earlier one. Empty for
// "export * from".
std::map<std::string, std::string> parse_reexport_names(std::string_view statement);

}  // namespace qor::callgraph_store
