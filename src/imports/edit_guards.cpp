/*
 * Finds the place where a file's first import can go, and answers the questions an import edit has
 * to settle beforehand. The place is found by trying rules in a fixed order: a Vue script start,
 * header nodes, a C include guard, leading comments, a shebang, a Solidity license line, and last
 * the start of the file. The other functions tell what lies between two imports, whether grouped
 * PHP or Scala 2 forms are present, whether a module path has a form its language refuses, and
 * which kind an include's spelling implies. They keep no state and work on the source text, its
 * tree and byte offsets into that text.
 */
#include "imports/edit_guards.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "imports/c/c.h"
#include "imports/edits.h"
#include "imports/kotlin/kotlin.h"
#include "imports/mod/nodes.h"
#include "support/text.h"

namespace qor::imports {
namespace {

using parser::LangId;

bool one_of(LangId lang, std::initializer_list<LangId> langs) {
  return std::find(langs.begin(), langs.end(), lang) != langs.end();
}

// The comment syntax that `classify_gap` skips between two imports. With `None`, anything but
// whitespace in a gap counts as code.
enum class CommentStyle { None, CFamily, CFamilyAndHash, Hash, Lua };

CommentStyle comment_style(LangId lang) {
  switch (lang) {
    case LangId::TypeScript: case LangId::Tsx: case LangId::JavaScript: case LangId::Rust: case LangId::Go:
    case LangId::C: case LangId::Cpp: case LangId::CSharp: case LangId::Solidity: case LangId::Vue:
    case LangId::Scala: case LangId::Java: case LangId::Kotlin: case LangId::Swift:
      return CommentStyle::CFamily;
    case LangId::Php: return CommentStyle::CFamilyAndHash;
    case LangId::Python: case LangId::Ruby: case LangId::Perl: return CommentStyle::Hash;
    case LangId::Lua: return CommentStyle::Lua;
    default: return CommentStyle::None;
  }
}

// Every name a grammar gives its comments; the header walk passes over all of them.
bool is_comment_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kinds = {"comment",           "line_comment", "block_comment",
                                                            "multiline_comment", "comments",     "hash_bang_line"};
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// An expression statement that is a lone string: a JavaScript directive or a Python docstring.
bool is_string_statement(TSNode node) {
  // Exactly one named child, itself a string: `"use strict";` passes, while a call on a string
  // does not, because its child is the call.
  if (!nodes::is(node, "expression_statement") || ts_node_named_child_count(node) != 1) return false;
  return nodes::is(ts_node_named_child(node, 0), "string");
}

// Whether a top-level node must stay above every import. `first` is true while only comments and
// other headers came before it (a directive or docstring counts only there).
bool is_header_node(LangId lang, TSNode node, bool first) {
  const std::string_view kind = ts_node_type(node);
  switch (lang) {
    case LangId::Go: case LangId::Scala: return kind == "package_clause";
    case LangId::Solidity: return kind == "pragma_directive";
    case LangId::Java: return kind == "package_declaration";
    case LangId::Kotlin: return kind == "package_header" || kind == "file_annotation" || kind == "shebang_line";
    case LangId::Php: return kind == "php_tag" || kind == "namespace_definition" || kind == "declare_statement";
    case LangId::Perl: return kind == "package_statement";
    // A future import counts after other headers too; only the string depends on `first`.
    case LangId::Python: return kind == "future_import_statement" || (first && is_string_statement(node));
    case LangId::Rust: return kind == "inner_attribute_item";
    case LangId::TypeScript: case LangId::Tsx: case LangId::JavaScript: return first && is_string_statement(node);
    default: return false;
  }
}

// Comments that must stay above every import wherever they stand among the headers: Rust's inner
// doc comments, which document the enclosing module.
bool is_header_comment(LangId lang, std::string_view source, TSNode node) {
  if (lang != LangId::Rust) return false;
  const std::string_view text = nodes::text(source, node);
  return text.starts_with("//!") || text.starts_with("/*!");
}

// A comment that belongs to the file rather than to the code below it: Ruby's magic comments
// (which count only above the first line of code), a shebang line, and a Lua module's doc comment.
bool is_file_comment(LangId lang, std::string_view text) {
  if (text.starts_with("#!")) return true;
  if (lang == LangId::Ruby) {
    // The leading `#` and the space around the rest are dropped, so `# frozen_string_literal:
    // true` is compared from its key on. A key further inside the comment does not count. A line
    // such as `# -*- coding: utf-8 -*-` is caught by its `-*-`.
    std::string_view body = text::trim_whitespace(text.substr(text.starts_with('#') ? 1 : 0));
    for (std::string_view key : {"frozen_string_literal:", "encoding:", "coding:", "warn_indent:",
                                 "shareable_constant_value:", "-*-"}) {
      if (body.starts_with(key)) return true;
    }
  }
  if (lang == LangId::Lua) {
    // The tags are searched in the whole text, since a doc comment may carry them on a later line.
    return text.find("@module") != std::string_view::npos || text.find("@classmod") != std::string_view::npos;
  }
  return false;
}

// The end of a header node: a braced PHP namespace keeps its imports inside, just after "{".
std::size_t header_node_end(LangId lang, std::string_view source, TSNode node) {
  if (lang == LangId::Kotlin) return kotlin::code_end(node);
  if (lang != LangId::Php || !nodes::is(node, "namespace_definition")) return ts_node_end_byte(node);
  // The opening brace is looked for as a direct child, then as the start of the body node, then in
  // the node's text. With a body node starting at byte 18 the result is 19, just inside the
  // namespace. `namespace A;` has no brace and ends at its node's end.
  std::optional<std::size_t> brace;
  nodes::for_each_child(node, [&](TSNode child) {
    if (!brace && nodes::is(child, "{")) brace = ts_node_end_byte(child);
    if (!brace && nodes::is(child, "compound_statement")) brace = ts_node_start_byte(child) + 1;
  });
  if (brace) return *brace;
  const std::string_view text = nodes::text(source, node);
  if (auto at = text.find('{'); at != std::string_view::npos) return ts_node_start_byte(node) + at + 1;
  return ts_node_end_byte(node);
}

// False at the end of the source and where a line end already stands at `at`. A space there counts
// as text.
bool blank_after(std::string_view source, std::size_t at) {
  return at < source.size() && source[at] != '\n' && source[at] != '\r';
}

// Tests one whole UTF-8 sequence at a time, so a step over whitespace does not end inside a
// character. Zero means that no whitespace stands at `i`, and the caller's condition relies on
// that.
std::size_t whitespace_len(std::string_view s, std::size_t i) {
  const std::size_t n = text::utf8_sequence_length(s, i);
  if (n == 0) return 0;
  return text::trim_whitespace(s.substr(i, n)).empty() ? n : 0;
}

bool on_boundary(std::string_view s, std::size_t at) {
  if (at > s.size()) return false;
  if (at == s.size()) return true;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them alone. In
  // the two bytes C3 A9 of "é", the first gives 0xC0 and is a boundary, the second gives 0x80 and
  // is not.
  return (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

}  // namespace

std::string vue_script_error_message(std::string_view command, bool several) {
  return fmt::format("{}: Vue import management requires exactly one <script> block; found {}", command,
                     several ? "multiple" : "none");
}

// Scans the gap from left to right over whitespace and the language's comments; the first other
// text makes it `Code`. Offsets that are reversed, past the end or inside a character also give
// `Code`, and this test has to come before the `substr`, whose length would wrap around or whose
// start could throw.
GapKind classify_gap(std::string_view source, LangId lang, std::size_t start, std::size_t end) {
  if (end < start || !on_boundary(source, start) || !on_boundary(source, end)) return GapKind::Code;
  const std::string_view gap = source.substr(start, end - start);
  const CommentStyle style = comment_style(lang);
  bool comments = false;
  std::size_t i = 0;
  // Stops at the line end, not after it; the next round takes the line end as whitespace. A
  // comment on the last line without one runs to the end of the gap.
  auto line_comment = [&] {
    const auto nl = gap.find('\n', i);
    i = nl == std::string_view::npos ? gap.size() : nl;
    comments = true;
  };
  while (i < gap.size()) {
    if (const std::size_t ws = whitespace_len(gap, i)) {
      i += ws;
      continue;
    }
    const std::string_view rest = gap.substr(i);
    const bool c_family = style == CommentStyle::CFamily || style == CommentStyle::CFamilyAndHash;
    if (c_family && rest.starts_with("//")) {
      line_comment();
    } else if (c_family && rest.starts_with("/*")) {
      const auto close = gap.find("*/", i + 2);
      if (close == std::string_view::npos) return GapKind::Code;
      i = close + 2;
      comments = true;
    } else if ((style == CommentStyle::Hash || style == CommentStyle::CFamilyAndHash) && rest.starts_with('#')) {
      // The block form has to be tested before the plain `--`; otherwise `--[[` would end at its
      // first line end and its remaining lines would read as code.
      line_comment();
    } else if (style == CommentStyle::Lua && rest.starts_with("--[[")) {
      const auto close = gap.find("]]", i + 4);
      if (close == std::string_view::npos) return GapKind::Code;
      i = close + 2;
      comments = true;
    } else if (style == CommentStyle::Lua && rest.starts_with("--")) {
      line_comment();
    } else {
      return GapKind::Code;
    }
  }
  return comments ? GapKind::Comments : GapKind::Blank;
}

// Only neighbours are compared, so the imports have to be in source order. One that starts before
// the previous one ends counts as a split, and so does a declaration between two of them; comments
// and blank lines do not. A list of fewer than two gives false.
bool imports_span_multiple_regions(std::string_view source, LangId lang, std::span<const ImportStatement> imports) {
  for (std::size_t i = 1; i < imports.size(); ++i) {
    const ByteRange& prev = imports[i - 1].byte_range;
    const ByteRange& cur = imports[i].byte_range;
    if (cur.start < prev.end) return true;
    if (classify_gap(source, lang, prev.end, cur.start) == GapKind::Code) return true;
  }
  return false;
}

bool php_group_covers(std::string_view group_prefix, std::string_view module) {
  const std::string_view prefix = nodes::strip_chars(group_prefix, "\\");
  const std::string_view wanted = nodes::strip_chars(module, "\\");
  if (wanted == prefix) return true;
  // The separator test keeps a prefix from matching half a segment: `App\Models` covers
  // `App\Models\User`, whose character at index 10 is a backslash, but not `App\ModelsX`.
  return wanted.size() > prefix.size() && wanted.starts_with(prefix) && wanted[prefix.size()] == '\\';
}

bool has_matching_grouped_use(std::span<const ImportStatement> imports, std::string_view module) {
  return std::any_of(imports.begin(), imports.end(), [&](const ImportStatement& st) {
    // Details of another shape give a null pointer here and do not match.
    const auto* s = std::get_if<ImportDetail::Structured>(&st.detail.value);
    if (!s || std::find(s->modifiers.begin(), s->modifiers.end(), "group") == s->modifiers.end()) return false;
    return php_group_covers(st.module_path, module);
  });
}

bool uses_scala2_syntax(std::span<const ImportStatement> imports) {
  return std::any_of(imports.begin(), imports.end(), [](const ImportStatement& st) {
    // Scala 2 renames with `=>` and imports everything with `_`, where Scala 3 writes `as` and
    // `*`. The parsed names are checked too, so a lone `_` counts even when the raw text has no
    // `._`.
    if (st.raw_text.find("=>") != std::string::npos || st.raw_text.find("._") != std::string::npos) return true;
    return std::any_of(st.names.begin(), st.names.end(),
                       [](const std::string& n) { return text::trim_whitespace(n) == "_"; });
  });
}

std::optional<std::string_view> module_path_error(LangId lang, std::string_view module) {
  // The returned views point into these literals, so they stay valid after the call.
  static constexpr std::string_view kFilesystem = "filesystem paths are not allowed for this language";
  static constexpr std::string_view kAbsolute = "absolute paths are not allowed for this language";
  static constexpr std::string_view kTraversal = "parent path traversal segments are not allowed for this language";
  const std::string_view m = text::trim_whitespace(module);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (one_of(lang, {LangId::CSharp, LangId::Scala, LangId::Java, LangId::Kotlin, LangId::Php})) {
    const bool php = lang == LangId::Php;
    if (!m.empty()) {
      // The order of the tests picks the message: `C:/x` is reported as a filesystem path because
      // the slash is tested first, `C:\x` as absolute because the drive letter is tested before
      // the backslash. PHP is exempt from the backslash tests, since that is its namespace
      // separator.
      if (m.find('/') != std::string_view::npos) return kFilesystem;
      if (!php && m.starts_with('\\')) return kAbsolute;
      if (m.size() >= 2 && is_alpha(m[0]) && m[1] == ':') return kAbsolute;
      if (!php && m.find('\\') != std::string_view::npos) return kFilesystem;
    }
    if (m.find("..") != std::string_view::npos) return kTraversal;
    return std::nullopt;
  }
  // Relative paths pass here, so `../a.h` is accepted. A drive letter counts only with a slash or
  // backslash after the colon, unlike above, where letter and colon are enough.
  if (one_of(lang, {LangId::C, LangId::Cpp, LangId::Solidity})) {
    if (m.empty()) return std::nullopt;
    if (m.starts_with('/') || m.starts_with('\\')) return kAbsolute;
    if (m.size() >= 3 && is_alpha(m[0]) && m[1] == ':' && (m[2] == '/' || m[2] == '\\')) return kAbsolute;
  }
  return std::nullopt;
}

// Takes a path written with its delimiters apart: `<vector>` gives `vector` and "system", `"a.h"`
// gives `a.h` and "local". The size tests keep a lone quote from counting as both ends. A path
// without delimiters comes back exactly as given, outer spaces included, with no kind.
IncludeSpec split_include_spec(std::string_view module) {
  const std::string_view t = text::trim_whitespace(module);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
    return {std::string(text::trim_whitespace(t.substr(1, t.size() - 2))), "local"};
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>')
    return {std::string(text::trim_whitespace(t.substr(1, t.size() - 2))), "system"};
  return {std::string(module), std::nullopt};
}

std::optional<std::string> resolve_include_kind(const std::optional<std::string>& import_kind,
                                                const std::optional<std::string>& implied) {
  // An explicit kind wins over the one the delimiters imply: `<a.h>` requested as "local" is
  // local.
  return import_kind ? import_kind : implied;
}

// The offset just after the shebang's line end, or the source's size when there is none:
// `#!/usr/bin/lua` with its line end at 14 gives 15. Rust is not among the languages; there `#![`
// opens an inner attribute.
std::optional<std::size_t> shebang_line_end(LangId lang, std::string_view source) {
  if (!one_of(lang, {LangId::TypeScript, LangId::JavaScript, LangId::Python, LangId::Ruby, LangId::Lua,
                     LangId::Perl}))
    return std::nullopt;
  if (source.size() < 2 || !source.starts_with("#!")) return std::nullopt;
  const auto nl = source.find('\n');
  return nl == std::string_view::npos ? source.size() : nl + 1;
}

std::optional<std::size_t> header_end_offset(LangId lang, std::string_view source, const parser::Tree& tree) {
  if (!tree) return std::nullopt;
  std::optional<std::size_t> end;
  // `first` is cleared only in Python, by a future import: a string after `from __future__` is an
  // ordinary statement and ends the header.
  bool first = true, done = false;
  nodes::for_each_child(tree.root(), [&](TSNode child) {
    if (done || !ts_node_is_named(child)) return;
    if (is_comment_kind(ts_node_type(child))) {
      // Other comments are passed over without moving `end`. One between two headers still ends up
      // above the imports, because the later header moves `end` past it; one after the last header
      // stays below them.
      if (is_header_comment(lang, source, child)) end = ts_node_end_byte(child);
      return;
    }
    if (!is_header_node(lang, child, first)) {
      done = true;
      return;
    }
    end = header_node_end(lang, source, child);
    // A directive prologue and a docstring end at the first statement of another kind, but a
    // package clause may follow them (and they it).
    first = first && (is_string_statement(child) || lang != LangId::Python);
  });
  return end;
}

std::optional<std::size_t> spdx_line_end(std::string_view source) {
  const auto nl = source.find('\n');
  // Without a line end `nl` is npos, and the whole source is taken as the first line.
  const std::string_view first = source.substr(0, nl);
  const auto lead = first.find_first_not_of(" \t\r\f\v");
  if (lead == std::string_view::npos || !first.substr(lead).starts_with("// SPDX-License-Identifier:"))
    return std::nullopt;
  return nl == std::string_view::npos ? source.size() : nl + 1;
}

std::optional<std::size_t> leading_comments_end(LangId lang, std::string_view source, const parser::Tree& tree) {
  if (!tree || !one_of(lang, {LangId::Ruby, LangId::Swift, LangId::Lua, LangId::Perl})) return std::nullopt;
  std::vector<TSNode> comments;
  // The first child that is no comment; it ends the collecting and is what the last comment is
  // tested against.
  std::optional<TSNode> code;
  nodes::for_each_child(tree.root(), [&](TSNode child) {
    if (code) return;
    if (is_comment_kind(ts_node_type(child))) comments.push_back(child);
    else code = child;
  });
  // The last comment that qualifies sets the end, so the ones before it stay above the imports
  // with it. In Ruby, `# encoding: utf-8` followed by `# Doc` directly above `class A` gives the
  // end of the first: it is a file comment, while the second is attached to the class.
  std::optional<std::size_t> end;
  for (std::size_t i = 0; i < comments.size(); ++i) {
    const TSNode comment = comments[i];
    const std::optional<TSNode> next = i + 1 < comments.size() ? std::optional<TSNode>(comments[i + 1]) : code;
    // A comment with a blank line below it (or nothing) is the file's; one written directly above
    // the code documents that code and stays with it.
    if (is_file_comment(lang, nodes::text(source, comment)) || !next ||
        !parser::comment_is_attached(comment, *next, source))
      end = ts_node_end_byte(comment);
  }
  return end;
}

// The rules are tried in order and the first that applies returns, so moving one changes the
// result for files that match several. A Vue file without a script start falls through to the
// rules below.
InsertPosition first_import_position(LangId lang, std::string_view source, const parser::Tree& tree,
                                     std::optional<std::size_t> vue_script_start) {
  if (lang == LangId::Vue && vue_script_start) return {past_line_end(source, *vue_script_start), false, false};
  // Headers first: a shebang is a comment to most grammars, and what follows it may have to stay
  // above the imports too (a docstring, `from __future__`).
  if (auto header = header_end_offset(lang, source, tree)) {
    const std::size_t at = past_line_end(source, *header);
    return {at, true, blank_after(source, at)};
  }
  if (lang == LangId::C || lang == LangId::Cpp) {
    // The place is below the guard's `#define`. An include put above the `#ifndef` would stand
    // outside the guard and be the first top-level node, and `include_guard_define` would then no
    // longer find the guard.
    if (auto define = c::include_guard_define(source, tree)) {
      const std::size_t at = past_line_end(source, ts_node_end_byte(*define));
      return {at, true, blank_after(source, at)};
    }
  }
  const std::optional<std::size_t> shebang = shebang_line_end(lang, source);
  if (auto end = leading_comments_end(lang, source, tree)) {
    // A shebang alone keeps the shebang rule below.
    const std::size_t at = past_line_end(source, *end);
    // A shebang counts as a file comment, so on its own it gives an offset no greater than the
    // shebang's and falls through. A magic comment below it gives a greater one and is used. Swift
    // gets no shebang offset, so its result is taken as it is.
    if (!shebang || at > *shebang) return {at, true, blank_after(source, at)};
  }
  if (shebang) return {*shebang, false, blank_after(source, *shebang)};
  if (lang == LangId::Solidity) {
    if (auto end = spdx_line_end(source)) return {*end, false, blank_after(source, *end)};
  }
  return {0, false, !source.empty()};
}

// Rust attributes are separate nodes in front of the item they apply to, so the statement's own
// range leaves them out. For `#[cfg(test)]` at 0 and `use a::b;` on the next line at 13, the
// result is 0. A statement that is no direct child of the root keeps its own start.
std::size_t statement_lead_start(LangId lang, const parser::Tree& tree, const ImportStatement& st) {
  if (lang != LangId::Rust || !tree) return st.byte_range.start;
  TSNode root = tree.root();
  const std::uint32_t n = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(root, i);
    if (ts_node_start_byte(child) != st.byte_range.start) continue;
    std::size_t start = st.byte_range.start;
    // The condition tests `j` before lowering it, so the body sees i - 1 down to 0 and the
    // unsigned index is not used after wrapping. The first node that is no attribute, a comment
    // included, ends the run.
    for (std::uint32_t j = i; j-- > 0;) {
      TSNode prev = ts_node_child(root, j);
      if (!nodes::is(prev, "attribute_item")) break;
      start = ts_node_start_byte(prev);
    }
    return start;
  }
  return st.byte_range.start;
}

}  // namespace qor::imports
