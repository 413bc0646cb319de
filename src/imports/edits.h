// The text edits of the import commands: adding one import (already present, merged into a
// statement, or a new line where the file's order puts it) and removing a module or one binding.
// They edit a statement as written wherever the model does not record all of it: a merge never
// reprints a statement that holds more than the model knows, and a removal cuts the one element
// and one comma out of the written list instead of printing the statement again.
//
// Pure: they compute text from a file already read and parsed (`FileImports`); callers write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/matching.h"
#include "imports/mod/model.h"
#include "imports/mod/registry.h"
#include "parser/languages.h"

namespace qor::imports {

// Replace the bytes of `range` with `text`.
struct TextEdit {
  ByteRange range;
  std::string text;
};

// The edits applied to `source` from the greatest start down, so that each one's offsets still hold
// when it is applied; edits with equal starts are applied in the order given.
std::string apply_edits(std::string_view source, std::vector<TextEdit> edits);

// Past one line end ("\r\n", "\r" or "\n") at `at`, when one follows.
std::size_t past_line_end(std::string_view source, std::size_t at);

struct AddPlan {
  bool already_present = false;
  ImportGroup group = ImportGroup::External;
  TextEdit edit;  // when not already present
};

// The group of a requested import; for C and C++ the include kind in `import_kind` decides when
// given ("system" is Stdlib, any other External).
ImportGroup request_group(parser::LangId lang, const ImportRequest& request);

// How `request` joins the file. The request's module is final (C/C++ delimiters stripped, the
// include kind in `import_kind`); what the file's statements already bind is not added again.
AddPlan plan_add_import(parser::LangId lang, const FileImports& file, const ImportRequest& request);

// The statements that import `module`, by position in `file.block.imports`. In C and C++ a given
// include kind must match the statement's.
std::vector<std::size_t> find_matching_imports(parser::LangId lang, const FileImports& file, std::string_view module,
                                               const std::optional<std::string>& include_kind);

// The file's text without the matched imports of `module`: whole statements with their line end
// (and, in Rust, the attributes written directly above), or the one element of a written list
// that names the module (Python's `import os, sys`, a Rust brace list).
std::string remove_statements(parser::LangId lang, const FileImports& file, const std::vector<std::size_t>& matches,
                              std::string_view module);
// The file's text without the binding `name` in the matched statements; a statement left binding
// nothing goes whole.
std::string remove_binding(parser::LangId lang, const FileImports& file, const std::vector<std::size_t>& matches,
                           std::string_view module, std::string_view name);

// The line end the file uses: "\r\n" when its first line ends so, else "\n".
std::string_view file_line_end(std::string_view source);

}  // namespace qor::imports
