// The dead-code scanner's per-file record: what one file exports, which resolved calls it makes,
// which of its symbols are live by themselves, what it imports and which method and type names it
// uses. The inspection cache keeps it as JSON text in the file's contribution row, and a later
// bridge must read what an earlier one wrote, so the JSON form is fixed here together with its
// lenient reader. Also: the scan's lookup tables, the one display form in which every record names
// a file, and the two small tables the per-file step and the aggregate share (a file's language
// name, the type-like kinds).
//
// Everything here is a pure function of its arguments (display_path does not touch the file
// system): any thread, many at once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parser/file_stamp.h"
#include "inspect/cache/cache.h"
#include "inspect/run/job.h"

namespace qor::inspect::scanners::dead_code {

// The caller name of code outside every symbol.
inline constexpr std::string_view kTopLevelCaller = "<top-level>";

// One export of the scanned file; the only candidates for a dead-code finding.
struct ExportContribution {
  std::string symbol;  // may be qualified (Parser::parse); the aggregate also tries its last piece
  std::string kind;    // as the per-file step writes it
  std::uint32_t line = 0;
  bool is_type_like = false;
  bool is_entry_point = false;  // the export is one of the file's liveness roots
  friend bool operator==(const ExportContribution&, const ExportContribution&) = default;
};

// A call from a symbol of the file to the symbol that defines its target, as read back: the stored
// call's line is not kept.
struct InternalCallContribution {
  std::string caller_symbol;  // empty when the stored call named none
  std::string file;           // display path of the defining file
  std::string symbol;
  friend bool operator==(const InternalCallContribution&, const InternalCallContribution&) = default;
};

// A resolved call as the per-file step and the re-export records produce and store it. Ordered
// by caller, file, symbol (bytes), then line: the order of a written contribution's calls.
struct InternalCall {
  std::string caller_symbol;
  std::string file;
  std::string symbol;
  std::uint32_t line = 0;
  friend auto operator<=>(const InternalCall&, const InternalCall&) = default;
  friend bool operator==(const InternalCall&, const InternalCall&) = default;
};

// (exporting file as a display path, exported name).
struct ImportedExportContribution {
  std::string file;
  std::string symbol;
  friend auto operator<=>(const ImportedExportContribution&, const ImportedExportContribution&) = default;
  friend bool operator==(const ImportedExportContribution&, const ImportedExportContribution&) = default;
};

// One scanned file's record as read back. Lists keep the order of the stored arrays, duplicates
// included.
struct DeadCodeContribution {
  std::string file;  // display path
  std::vector<ExportContribution> exports;
  std::vector<InternalCallContribution> internal_calls;
  std::vector<std::string> liveness_roots;
  std::vector<ImportedExportContribution> imported_exports;
  std::vector<ImportedExportContribution> namespace_imported_exports;
  // The imports whose binding the file's code reads: live whether or not the file is.
  std::vector<ImportedExportContribution> used_imports;
  std::vector<std::string> dispatched_method_names;
  std::vector<std::string> type_ref_names;
  // Go only: every name the file reads (see go_liveness.h); its exports are judged by these.
  std::vector<std::string> read_names;
  friend bool operator==(const DeadCodeContribution&, const DeadCodeContribution&) = default;
};

// What the per-file step writes for one file: the record with each call's line.
struct WrittenContribution {
  std::string file;
  std::vector<ExportContribution> exports;
  std::vector<InternalCall> internal_calls;
  std::vector<std::string> liveness_roots;
  std::vector<ImportedExportContribution> imported_exports;
  std::vector<ImportedExportContribution> namespace_imported_exports;
  // The imports whose binding the file's code reads: live whether or not the file is.
  std::vector<ImportedExportContribution> used_imports;
  std::vector<std::string> dispatched_method_names;
  std::vector<std::string> type_ref_names;
  std::vector<std::string> read_names;
};

// The stored form. "file", "exports", "internal_calls" and "liveness_roots" are always written;
// the other six lists only when they hold something. An export's "is_type_like" is written only
// when true, its "is_entry_point" always; a call carries its "line".
nlohmann::json to_json(const WrittenContribution& contribution);

// The stored form read back, or none when it does not fit: the value must be an object with
// "file" (string), "exports" and "internal_calls" (arrays); the other lists may be absent (empty).
// An export needs "symbol", "kind" (strings) and "line" (an integer 0 to 4294967295), its two
// flags may be absent (false); a call needs "file" and "symbol", its "caller_symbol" may be absent
// (empty) and its "line" is not read; an imported export needs "file" and "symbol". A member that
// is present must have its type (null never does; a list's every element too). Members not named
// here are ignored at every level.
std::optional<DeadCodeContribution> read_contribution(const nlohmann::json& value);

// The readable contributions of the rows, in row order; the others are dropped without a word.
std::vector<DeadCodeContribution> parse_contributions(std::span<const manager::FileContribution> rows);

// The scan's lookup tables, keyed by display path (names) or by name (files).
using NameSet = std::set<std::string, std::less<>>;
using NamesByFile = std::map<std::string, NameSet, std::less<>>;
using FilesByName = std::map<std::string, NameSet, std::less<>>;
using DefaultExportByFile = std::map<std::string, std::string, std::less<>>;

// The positions of one file's records in the snapshot's lists, in list order.
struct SnapshotRecordsOfFile {
  std::vector<std::size_t> exports;
  std::vector<std::size_t> calls;
};

// What the scan prepares once from the job and its call-graph snapshot and every file's step reads.
// Shared read-only by the scan's workers.
struct ScanInputs {
  std::filesystem::path root;
  std::shared_ptr<const manager::DeadCodeSnapshot> snapshot;
  NamesByFile names_by_file;                    // every export record but the default-export ones
  FilesByName files_by_name;                    // the same records, by name
  DefaultExportByFile default_export_by_file;   // the local name each file exports as default
  std::set<std::string> snapshot_entry_files;   // the snapshot's library entry files
  std::set<std::string> entry_point_files;      // every entry-point file of the project's packages
  // The snapshot's records by the lexical key of their file, so that a file's step finds its own
  // without walking every record of the project.
  std::unordered_map<std::string, SnapshotRecordsOfFile> records_by_file;
  // The stamps the snapshot took of its files before reading them, by lexical key.
  std::unordered_map<std::string, parser::FileStamp> snapshot_stamps;
};

// How a record names a file: relative to the root, '/' as the only separator; the whole path when
// it lies outside. Lexical only: a relative path is joined to the root, both are normalised ("."
// dropped, ".." removing the last component unless only the root or nothing is left, where it is
// kept), and the root's components are removed from the front. Never touches the file system, so
// symbolic links are not resolved. Invalid UTF-8 becomes U+FFFD.
std::string display_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The lexical form display_path starts from (joined to the root unless absolute, normalised the
// same way), as text: two paths name the same file lexically exactly when their keys are equal.
std::string lexical_key(const std::filesystem::path& root, const std::filesystem::path& path);

// Exactly "enum", "type", "trait", "struct", "interface" and "type_alias", byte for byte.
bool is_type_like_kind(std::string_view kind);

}  // namespace qor::inspect::scanners::dead_code
