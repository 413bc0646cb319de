// Where an import really leads, for the dead-code scanner: a module specifier of a JavaScript or
// TypeScript file turned into a project file, and an exported name followed through re-exports
// (export ... from, export *, export lists without a source, default exports) to the file and
// symbol that define it, as the scan's tables know them.
//
// Only relative specifiers and a package importing itself by its own name reach a file; anything
// else lies outside the project. Answers are checked against the tables: an import counts only
// when it leads to an export the call-graph snapshot recorded.
//
// One `ExportResolver` serves one scan. It reads and parses each file that a chase reaches once
// (its export statements are kept for the rest of the scan), asks the file system each question
// once, and keeps every finished answer of `resolve_imported_export`, so a barrel of star
// re-exports imported across the project costs one parse per file rather than one per importer,
// name and module. Its answers equal those of the same steps made afresh, as long as the files do
// not change during the scan. Nothing fails or logs: whatever cannot be read, parsed or resolved
// is simply no answer.
//
// Threading: one resolver is shared by all workers of a scan; every member may be called from
// many threads at once. The tables it was given must outlive it and stay unchanged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "callgraph/call_target.h"
#include "inspect/categories/dead_code/records.h"
#include "parser/file_parser.h"

namespace qor::inspect::scanners::dead_code {

// The project file a specifier written in a file of `dir` denotes. Relative (".", "..", "./…",
// "../…"): module resolution, else the TypeScript source behind a JavaScript file name. "#…",
// "/…" and ".…": none. Bare: the resolved file counts only when the nearest package.json with a
// string "name" above it names the specifier's package (a package importing itself). Written in a
// declaration file (`from_declaration`), a relative specifier denotes the declaration file first
// (./types.js → types.d.ts), as TypeScript reads it.
std::optional<std::filesystem::path> resolve_local_import(const std::filesystem::path& dir, std::string_view specifier,
                                                          bool from_declaration = false);

// The file that replaces a JavaScript extension of `joined` (dir joined with the specifier): js →
// ts then tsx, jsx → tsx then ts, mjs → mts then ts, cjs → cts then ts; the first regular file.
std::optional<std::filesystem::path> typescript_source_behind(const std::filesystem::path& joined);

// One entry of names by file.
struct FileExports {
  const std::string* key;  // the display path it is filed under
  const NameSet* names;
};

// The file's entry under its display path, else under the display path of its canonical form
// relative to the canonical root (none when either does not canonicalise).
std::optional<FileExports> exports_of_file(const std::filesystem::path& root, const std::filesystem::path& file,
                                           const NamesByFile& names);
// The same two lookups in default export by file.
std::optional<std::string> default_export_of_file(const std::filesystem::path& root, const std::filesystem::path& file,
                                                  const DefaultExportByFile& defaults);

// A file's export statements as the resolution and the re-export records read them: nothing when
// it cannot be read as UTF-8 or has no known language or no tree, another language than the
// JavaScript family, or the statements (none for an empty file, which still answers from the
// tables). Read and parsed afresh.
std::shared_ptr<const callgraph::ExportSurface> read_export_statements(const std::filesystem::path& file);
// The same from a parse of `text` made elsewhere (a JavaScript-family tree).
std::shared_ptr<const callgraph::ExportSurface> export_statements_of(const parser::Tree& tree, std::string_view text);

class ExportResolver {
 public:
  ExportResolver(std::filesystem::path root, const NamesByFile& names, const DefaultExportByFile& defaults);
  ~ExportResolver();
  ExportResolver(const ExportResolver&) = delete;
  ExportResolver& operator=(const ExportResolver&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const NamesByFile& names_by_file() const { return names_; }

  // resolve_local_import with the scan's file-system answers.
  std::optional<std::filesystem::path> resolve_local_import(const std::filesystem::path& dir,
                                                            std::string_view specifier, bool from_declaration = false);

  // (display path, name) of the export that defines `name` as `file` exports it; none unless the
  // chase ends at a name that the file's names-by-file entry holds. Every chase has a visited set
  // of its own.
  std::optional<ImportedExportContribution> resolve_imported_export(const std::filesystem::path& file,
                                                                    std::string_view name);
  // One step of the chase with the caller's visited set: the (path, symbol) `file` answers for
  // `name`, not yet checked against the tables.
  std::optional<callgraph::Resolved> follow_reexports(const std::filesystem::path& file, std::string_view name,
                                                      callgraph::VisitedExports& visited);

  std::optional<FileExports> exports_of_file(const std::filesystem::path& file);
  std::optional<std::string> default_export_of_file(const std::filesystem::path& file);
  // The file's default export, or "default" when its exports hold that name.
  std::optional<std::string> default_export_name(const std::filesystem::path& file);
  bool file_exports_name(const std::filesystem::path& file, std::string_view name);

  // The file's export statements, read and parsed on first use.
  std::shared_ptr<const callgraph::ExportSurface> export_statements(const std::filesystem::path& file);
  // The export statements of a file the caller parsed itself (a file of another language than
  // the JavaScript family counts as such): kept unless the scan has them already, and then those
  // come back. Lets a step that parses a file anyway spare the scan a parse.
  std::shared_ptr<const callgraph::ExportSurface> adopt_export_statements(const std::filesystem::path& file,
                                                                          const parser::Tree& tree,
                                                                          std::string_view text);
  // How many files the resolver has read and parsed so far.
  std::size_t files_read() const;

 private:
  struct State;
  std::filesystem::path root_;
  const NamesByFile& names_;
  const DefaultExportByFile& defaults_;
  std::unique_ptr<State> state_;
};

}  // namespace qor::inspect::scanners::dead_code
