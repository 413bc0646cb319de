// The unused-exports scanner's per-file step: what one TypeScript, TSX or JavaScript file exports
// (top-level export statements only) and what it takes from which file (its imports, the members
// it reads through namespace imports, its re-exports), with every import resolved to a file. Files
// of other languages get an empty record and name their language, so that the report can say what
// it did not look at.
//
// Syntactic and local to the file: no types, calls or dynamic imports are followed. The step never
// fails and never logs: an unreadable or unparsable file only makes its record smaller, and a path
// that is no regular file (or cannot be stamped) has no result at all.
//
// Threading: called for many files at once on the inspection workers; each call reads its own file
// and the manifests resolution reads, shares the root and the entry points read-only, takes no
// lock.
#pragma once

#include <tree_sitter/api.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "callgraph/entry_points.h"
#include "inspect/cache/cache.h"
#include "inspect/categories/unused_exports/records.h"
#include "inspect/categories/unused_exports/resolve.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"

namespace qor::inspect::scanners::unused_exports {

// Membership in the entry-point set exactly as callgraph::path_set_contains answers it, for many
// paths: a path whose file is none of the entries' files (told by device and inode, one stat) is
// answered without canonicalising it; only the few that share an entry's file are canonicalised.
// Refers to the set it was built from, which must outlive it. Read-only after construction.
class EntryPointIndex {
 public:
  EntryPointIndex(const callgraph::EntryPointFiles& entry_points);  // NOLINT: implicit on purpose
  bool contains(const std::filesystem::path& path) const;

 private:
  const std::set<std::filesystem::path>* set_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> files_;  // (device, inode) of each entry
  bool exact_only_ = false;  // an entry could not be stat'ed: every answer canonicalises
};

struct ImportEntry {
  std::string module;  // the specifier as written, quotes removed
  std::vector<std::string> names;  // byte order, no repeats; "*" alone for every export
  std::optional<std::filesystem::path> resolved;  // absolute

  friend bool operator==(const ImportEntry&, const ImportEntry&) = default;
};

struct FileResult {
  // The file's cache row: its absolute path (the listed path joined to the root when relative),
  // stamp and record (UnusedExportsContribution's JSON form).
  manager::FileContribution row;
  std::string display;  // display_path of row.path
  std::vector<ExportContribution> exports;  // record order; empty for an entry-point file
  std::vector<ImportEntry> imports;  // imports first, then re-exports, each in source order
  std::optional<std::string> skipped_language;  // a language this analysis does not cover
};

// The result for one listed path, or none when it is no regular file or cannot be stamped.
std::optional<FileResult> file_result(const ProjectRoot& root, const EntryPointIndex& entry_points,
                                      const std::filesystem::path& listed);

// `path` with `root`'s components removed from its front (whole when it is not under the root),
// as UTF-8 (invalid bytes as U+FFFD) with '/' for every backslash. Nothing is canonicalised.
std::string display_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The stored record: {"exports": [{"kind", "line", "symbol"}], "file", "imports": [{"from_module",
// "named", "resolved_file"}]}, resolved files as display paths, null when unresolved.
nlohmann::json contribution_json(const std::filesystem::path& root, std::string_view display,
                                 std::span<const ExportContribution> exports, std::span<const ImportEntry> imports);

// A result with an empty record, naming `language` when the analysis skipped the file's language.
FileResult unanalysed_file_result(const std::filesystem::path& path, std::string display,
                                  const parser::FileStamp& stamp, std::optional<std::string> language);


// The exports of a parsed file: top-level export statements in order, one per (symbol, line).
std::vector<ExportContribution> collect_exports(std::string_view source, TSNode root);

// For each namespace name used in the tree, the member names read through it ("*" for a use that
// names none: the namespace passed on, spread, re-exported or used as a type qualifier).
std::map<std::string, std::set<std::string>> namespace_members(std::string_view source, TSNode root,
                                                                const std::set<std::string>& namespaces);

// The specifier text cleaned for reading names: trimmed, leading "type " removed, braces stripped.
std::string normalize_specifier_text(std::string_view text);

// Trimmed, then every ' and " removed from both ends (back-quotes stay).
std::string_view strip_quotes(std::string_view text);

}  // namespace qor::inspect::scanners::unused_exports
