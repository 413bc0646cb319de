// The syntax check of edited files: does the file parse cleanly (parser/clean_tree.h)?
//
// Every check reads the file's bytes now and parses them with a parser of its own, never the
// shared one and its cached trees; only a verdict on exactly the same bytes of the same path
// (by content hash) is reused. Safe from any thread. Used by the write pipeline (before and after a write) and
// by the outline of several files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "parser/languages.h"
#include "support/error.h"

namespace qor::write_pipeline {

// True when the file parses cleanly, false when its tree holds an ERROR or MISSING node or its
// Python is indented as Python refuses (parser/clean_tree.h), nothing when its extension names no
// language with a grammar. An unreadable or missing file, or a parse
// that fails, is the error.
tl::expected<std::optional<bool>, error::QorError> check_syntax(const std::filesystem::path& path);

// The same verdict on bytes already read from the file at `path`.
tl::expected<std::optional<bool>, error::QorError> check_syntax_of(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// Whether an edit broke the file: the text it wrote, whose verdict is `after`, does not parse, while
// `before`, the text it replaced in the file at `path`, did (checked only when `after` is false; a
// check that fails counts as not parsing). The one rule every edit is rolled back or refused by: a
// file the grammar could not read before the edit (macro-heavy C, say) may be edited all the same.
bool broke_syntax(const std::filesystem::path& path, std::string_view before, std::optional<bool> after);

// Records a verdict the caller found for exactly these bytes of `path`, with the file's own grammar
// (a parse of the text it is about to write, or an incremental reparse of its tree after editing
// it), so the checks around the write need not parse them again.
void remember_syntax_verdict(const std::filesystem::path& path, std::string_view bytes, bool clean);

}  // namespace qor::write_pipeline
