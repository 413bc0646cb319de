// The dead-code scanner's per-file step: one file's evidence, as its contribution row. Exports and
// calls come from the call-graph snapshot (every language the call graph reads); imports of the
// JavaScript family, re-exports and type references come from one read and parse of the file
// itself. Calls are read back from the snapshot's target texts ("path::symbol", "path#symbol", a
// bare name, a receiver call after U+001F), imports and re-exports are followed to the defining
// export, and the file's liveness roots are decided from the entry-point files.
//
// The step never fails and never logs: whatever cannot be read, parsed or resolved only makes the
// contribution smaller. A file that vanished still gets a row (with a zero stamp).
//
// Threading: the scan inputs are read-only and the resolver locks itself, so any number of files
// may be stepped at once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/model.h"
#include "inspect/cache/cache.h"
#include "inspect/categories/dead_code/go_liveness.h"
#include "inspect/categories/dead_code/snapshot.h"
#include "inspect/categories/dead_code/records.h"
#include "inspect/categories/dead_code/resolution.h"

namespace qor::inspect::scanners::dead_code {

// The scan inputs for `root` from the snapshot: the three name tables (in record order: a later
// default export of a file replaces an earlier one), the library entry files as display paths,
// the given entry-point files, and the snapshot's records filed by file.
ScanInputs build_scan_inputs(const std::filesystem::path& root,
                             std::shared_ptr<const manager::DeadCodeSnapshot> snapshot,
                             std::set<std::string> entry_point_files);

// Whether `a` and `b` name the same file: each joined to the root unless absolute, normalised
// lexically and compared component by component.
bool same_file(const std::filesystem::path& root, const std::filesystem::path& a, const std::filesystem::path& b);

// True for "<top-level>", for run/main/init/setup/bootstrap in any ASCII case, and for the stem
// of the file's name (case-sensitive), each against the part of `symbol` after its last "::".
bool is_entry_point_name(std::string_view display, std::string_view symbol);

// The call a snapshot call record of the file whose display path is `display` names, read from
// its target text (up to U+001F): "path::symbol" where the path has a known extension or names a
// regular file, "path#symbol", or a bare name that this file exports, else that exactly one file
// exports. None for an empty text, an empty symbol or an ambiguous or unknown bare name.
std::optional<InternalCall> resolve_internal_call(const ScanInputs& inputs, std::string_view display,
                                                  const manager::SnapshotCall& call);

// The method a call through a receiver names: the callee text after U+001F, else the whole text
// unless it holds "::" or '#'; then its piece after the last '.' (trimmed, leading '?' removed).
std::optional<std::string> dispatched_method_name(std::string_view target);
std::optional<std::string> method_name_of_call_text(std::string_view text);

// What one read and parse of a file gives the step: its JavaScript-family imports and the type
// names it references. Its export statements go to the resolver on the way, so the scan parses
// each file once.
struct SourceEvidence {
  std::vector<imports::ImportStatement> imports;
  std::set<std::string> type_refs;
  // The names the file's code reads outside its import statements, and "object.member" of every
  // member read through a plain name.
  std::set<std::string, std::less<>> used_names;
  std::set<std::string, std::less<>> member_reads;
  std::optional<parser::FileStamp> stamp;  // of the bytes read; of the file as found when it is not read
  std::optional<GoNames> go;               // a Go file's candidates and read names
  // A JavaScript-family file's lines (index 0 is line 1) that hold only a comment or nothing: a
  // symbol's range starts at its doc comment, its finding at its declaration.
  std::vector<bool> comment_lines;
  // A JavaScript-family file's names exported by its top-level statements (a local function
  // nested in an exported one is no export), and how often each name is written outside export
  // lists and imports (a second time is a read by the file itself).
  std::optional<std::set<std::string, std::less<>>> top_level_exports;
  std::map<std::string, std::uint32_t, std::less<>> name_counts;
};
SourceEvidence read_source_evidence(ExportResolver& resolver, const std::filesystem::path& path);

// The file's row from its evidence: stamp, contribution JSON and type names. A Go file's exports
// are its candidates of go_liveness.h, with the names it reads.
manager::FileContribution assemble_contribution(const ScanInputs& inputs, ExportResolver& resolver,
                                                const std::filesystem::path& path, const SourceEvidence& evidence);

// Both steps for one file (`path` as the scan lists it).
manager::FileContribution file_contribution(const ScanInputs& inputs, ExportResolver& resolver,
                                            const std::filesystem::path& path);

// `row` with `names` as its type names, written into its contribution under "type_ref_names"
// (sorted) when there are any.
manager::FileContribution with_type_ref_names(manager::FileContribution row, std::set<std::string> names);

}  // namespace qor::inspect::scanners::dead_code
