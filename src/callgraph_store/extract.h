// File extraction: one project file turned into everything the store keeps of it before any
// reference is resolved (rows.h). The file is read once; its stamp, symbols, calls, imports and
// the text scans for re-exports and export lists all come from those bytes, so the stamp stored
// with the rows always describes the content they were made from, even when the file is saved
// while it is being extracted.
//
// Reads the file system only, writes nothing, keeps nothing between calls: the cold build runs it
// on many threads at once, the refresh on the store's worker.
#pragma once

#include <filesystem>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/rows.h"
#include "parser/languages.h"
#include "parser/symbol.h"

namespace qor::callgraph_store {

// The rows of the file at `path` (absolute, or relative to `root`). Errors: Io for a file that
// cannot be read or is not UTF-8; Extraction for an unsupported language or a failed parse.
tl::expected<FileRows, CallgraphStoreError> extract_file_rows(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

// The cold build's per-file step: the rows, or the file's key and stamp (absent when it cannot be
// taken) when extraction fails. Never fails; a failure is logged at debug level.
std::variant<FileRows, SkippedFile> extract_or_skip(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether a node is where execution enters the project: an exported function; "run", "main",
// "init", "setup" or "bootstrap" (any case); else by language: test and spec functions, "it",
// "describe" (JavaScript family), test_* and setUp/tearDown (Python), test_* (Rust), Test* (Go).
bool is_entry_point_name(std::string_view scoped_name, parser::SymbolKind kind, bool exported, parser::LangId lang);

}  // namespace qor::callgraph_store
