#include "move_symbol/rewrite.h"

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "imports/edits.h"
#include "imports/matching.h"
#include "imports/mod/es.h"
#include "imports/mod/nodes.h"
#include "imports/mod/registry.h"
#include "imports/mod/specifiers.h"
#include "move_symbol/free_reference.h"
#include "move_symbol/specifiers.h"
#include "parser/clean_tree.h"
#include "parser/fresh_parse.h"
#include "parser/tree_walk.h"
#include "support/log.h"

namespace qor::move_symbol {

namespace {

using imports::apply_edits;
using imports::ByteRange;
using imports::ImportStatement;
using imports::nodes::is;
using imports::nodes::text;
using imports::TextEdit;
using parser::LangId;
using parser::Walk;

constexpr std::string_view kLogTarget = "qor::commands::move_symbol";

bool is_es(LangId lang) { return lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript; }

TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

std::optional<parser::Tree> parse(LangId lang, std::string_view source) {
  if (!is_es(lang) || !parser::grammar_abi_supported(parser::grammar_for_lang(lang))) return std::nullopt;
  auto tree = parser::parse_with_fresh_parser(lang, source, "move_symbol");
  if (!tree || !*tree) return std::nullopt;
  return std::move(*tree);
}

// An inserted import line's blank lines, less those the text at the insertion point already has:
// adding several imports one after another leaves one blank line between groups, not two.
TextEdit tidy_insertion(std::string_view source, TextEdit edit) {
  if (edit.range.start != edit.range.end) return edit;
  const std::size_t at = edit.range.start;
  const std::string_view before = source.substr(0, at), after = source.substr(at);
  if (edit.text.ends_with("\n\n") && (after.starts_with("\n") || after.starts_with("\r\n"))) edit.text.pop_back();
  if (edit.text.starts_with("\n") && (before.ends_with("\n\n") || at == 0)) edit.text.erase(0, 1);
  return edit;
}

// Whether "export" followed by optional blanks and "*" appears: a star re-export may hide the name.
bool mentions_star_export(std::string_view source) {
  for (std::size_t at = source.find("export"); at != std::string_view::npos; at = source.find("export", at + 1)) {
    std::size_t i = at + 6;
    while (i < source.size() && (source[i] == ' ' || source[i] == '\t' || source[i] == '\n' || source[i] == '\r')) ++i;
    if (i < source.size() && source[i] == '*') return true;
  }
  return false;
}

// The statement without `moved`: the import line of what stays, or none when nothing stays.
std::optional<std::string> remaining_line(LangId lang, const ImportStatement& st, const std::vector<std::string>& moved,
                                          bool default_moved) {
  std::vector<std::string> rest;
  for (const std::string& n : st.names)
    if (std::find(moved.begin(), moved.end(), n) == moved.end()) rest.push_back(n);
  const std::optional<std::string> rest_default = default_moved ? std::nullopt : st.default_import;
  if (rest.empty() && !rest_default && !st.namespace_import) return std::nullopt;
  return imports::generate_import_line_from_parts(
      lang, st.module_path, rest, rest_default ? std::optional<std::string_view>(*rest_default) : std::nullopt,
      st.namespace_import ? std::optional<std::string_view>(*st.namespace_import) : std::nullopt,
      st.kind == imports::ImportKind::Type);
}

// The name under which the source exports the symbol.
std::string_view export_key(const Move& move) {
  return move.is_default ? std::string_view("default") : std::string_view(move.symbol);
}

// Whether a specifier of an import or re-export from the source takes the moved symbol: for a
// default export one that names `default`, else one whose name or local binding is the symbol.
bool takes_moved(std::string_view piece, const Move& move) {
  if (move.is_default) return imports::specifier_name(piece) == "default";
  return imports::specifier_name(piece) == move.symbol || imports::specifier_alias(piece) == move.symbol;
}

// A re-export statement's specifiers: those that take the moved symbol, and the others.
std::optional<NamedPieces> split_moved(TSNode node, std::string_view source, const Move& move) {
  return split_named_imports(node, source, [&](std::string_view piece) { return takes_moved(piece, move); });
}

// The specifiers of a statement that bind the moved symbol.
std::vector<std::string> moved_names(const ImportStatement& st, const Move& move) {
  std::vector<std::string> out;
  for (const std::string& n : st.names)
    if (takes_moved(n, move)) out.push_back(n);
  return out;
}

// --- uses that an import edit cannot redirect ----------------------------------------------------

std::optional<std::string_view> call_specifier(TSNode call, std::string_view source) {
  const TSNode fn = field(call, "function");
  if (ts_node_is_null(fn)) return std::nullopt;
  const std::string_view callee = text(source, fn);
  if (callee != "require" && callee != "import") return std::nullopt;
  const TSNode args = field(call, "arguments");
  if (ts_node_is_null(args)) return std::nullopt;
  const std::optional<ByteRange> content = string_content_range(args, source);
  if (!content) return std::nullopt;
  return source.substr(content->start, content->end - content->start);
}

// Whether an object pattern takes the property `key` (`{ fmt }`, `{ fmt: f }`, `{ fmt = g }`).
bool pattern_takes(TSNode pattern, std::string_view source, std::string_view key) {
  if (!is(pattern, "object_pattern")) return false;
  bool found = false;
  imports::nodes::for_each_child(pattern, [&](TSNode p) {
    if (is(p, "shorthand_property_identifier_pattern")) found = found || text(source, p) == key;
    if (is(p, "pair_pattern"))
      found = found || imports::nodes::strip_chars(text(source, field(p, "key")), "'\"") == key;
    if (is(p, "object_assignment_pattern")) found = found || text(source, field(p, "left")) == key;
  });
  return found;
}

// Whether `node` (a module object) is read for `key` by its parent: `m.key`, `m['key']`.
bool member_read(TSNode node, std::string_view source, std::string_view key) {
  const TSNode parent = ts_node_parent(node);
  if (ts_node_is_null(parent)) return false;
  if (is(parent, "member_expression") && same_node(field(parent, "object"), node))
    return text(source, field(parent, "property")) == key;
  if (is(parent, "subscript_expression") && same_node(field(parent, "object"), node))
    return imports::nodes::strip_chars(text(source, field(parent, "index")), "'\"`") == key;
  if (is(parent, "nested_type_identifier") || is(parent, "nested_identifier"))
    return same_node(field(parent, "module"), node) && text(source, field(parent, "name")) == key;
  if (is(parent, "variable_declarator") && same_node(field(parent, "value"), node))
    return pattern_takes(field(parent, "name"), source, key);
  return false;
}

// The expression a module load stands for once awaited or parenthesised.
TSNode outermost_wrapper(TSNode node) {
  for (TSNode p = ts_node_parent(node); !ts_node_is_null(p); p = ts_node_parent(p)) {
    if (!(is(p, "await_expression") || is(p, "parenthesized_expression") || is(p, "non_null_expression") ||
          is(p, "as_expression")))
      break;
    node = p;
  }
  return node;
}

bool mentions_key(TSNode node, std::string_view source, std::string_view key) {
  bool found = false;
  parser::walk_tree(node, {}, [&](TSNode n, const parser::WalkPlace&) {
    if (found) return Walk::SkipChildren;
    const std::string_view kind = ts_node_type(n);
    if ((kind == "property_identifier" || kind == "identifier" || kind == "shorthand_property_identifier_pattern" ||
         kind == "shorthand_property_identifier") &&
        text(source, n) == key)
      found = true;
    return found ? Walk::SkipChildren : Walk::Descend;
  });
  return found;
}

TSNode enclosing_statement(TSNode node) {
  TSNode last = node;
  for (TSNode p = ts_node_parent(node); !ts_node_is_null(p); p = ts_node_parent(p)) {
    if (is(p, "program") || is(p, "statement_block")) return last;
    last = p;
  }
  return last;
}

// Why the file's use of the symbol cannot be redirected by editing its imports, if it cannot.
std::optional<std::string> unredirectable_use(const parser::Tree& tree, std::string_view source,
                                              std::span<const ImportStatement> statements, std::string_view consumer,
                                              const Move& move) {
  const std::string_view key = export_key(move);
  // Local names bound to the whole source module, and how each was bound.
  std::vector<std::pair<std::string, std::string>> handles;
  for (const ImportStatement& st : statements)
    if (st.namespace_import && specifier_resolves_to(st.module_path, consumer, move.source))
      handles.emplace_back(*st.namespace_import, fmt::format("the namespace import '{}' of '{}'", *st.namespace_import,
                                                             st.module_path));
  std::optional<std::string> reason;
  parser::walk_tree(tree.root(), {}, [&](TSNode n, const parser::WalkPlace&) {
    if (reason) return Walk::SkipChildren;
    if (is(n, "import_require_clause")) {
      const TSNode src = field(n, "source");
      const std::optional<ByteRange> content = ts_node_is_null(src) ? std::nullopt : string_content_range(n, source);
      const auto name = imports::nodes::text(source, ts_node_named_child(n, 0));
      if (content && !name.empty()) {
        const std::string_view spec = source.substr(content->start, content->end - content->start);
        if (specifier_resolves_to(spec, consumer, move.source))
          handles.emplace_back(std::string(name), fmt::format("'import {} = require('{}')'", name, spec));
      }
      return Walk::SkipChildren;
    }
    if (!is(n, "call_expression")) return Walk::Descend;
    const std::optional<std::string_view> spec = call_specifier(n, source);
    if (!spec || !specifier_resolves_to(*spec, consumer, move.source)) return Walk::Descend;
    const std::string how = fmt::format("{}('{}')", text(source, field(n, "function")), *spec);
    const TSNode whole = outermost_wrapper(n);
    const TSNode parent = ts_node_parent(whole);
    if (member_read(whole, source, key)) {
      reason = how;
    } else if (!ts_node_is_null(parent) && is(parent, "variable_declarator") &&
               is(field(parent, "name"), "identifier")) {
      handles.emplace_back(std::string(text(source, field(parent, "name"))), how);
    } else if (mentions_key(enclosing_statement(n), source, key)) {
      reason = how;
    }
    return Walk::Descend;
  });
  if (!reason && !handles.empty()) {
    parser::walk_tree(tree.root(), {}, [&](TSNode n, const parser::WalkPlace&) {
      if (reason) return Walk::SkipChildren;
      if (!is(n, "identifier")) return Walk::Descend;
      for (const auto& [name, how] : handles)
        if (text(source, n) == name && member_read(n, source, key)) reason = how;
      return reason ? Walk::SkipChildren : Walk::Descend;
    });
  }
  if (!reason) return std::nullopt;
  return fmt::format("{} uses '{}' through {}; change that use to a named import first", consumer, move.symbol,
                     *reason);
}

// --- consumers -----------------------------------------------------------------------------------

void import_edits(std::string_view source, std::span<const ImportStatement> statements, std::string_view consumer,
                  const Move& move, const std::string& new_specifier, std::vector<TextEdit>& edits) {
  for (auto it = statements.rbegin(); it != statements.rend(); ++it) {
    const ImportStatement& st = *it;
    const std::vector<std::string> moved = moved_names(st, move);
    const bool default_moved = move.is_default && st.default_import.has_value();
    if (moved.empty() && !default_moved) continue;
    if (!specifier_resolves_to(st.module_path, consumer, move.source)) continue;
    const bool type_only = st.kind == imports::ImportKind::Type;
    std::string line = imports::generate_import_line_from_parts(
        move.lang, new_specifier, moved,
        default_moved ? std::optional<std::string_view>(*st.default_import) : std::nullopt, std::nullopt, type_only);
    if (std::optional<std::string> old = remaining_line(move.lang, st, moved, default_moved))
      line = *old + std::string(imports::file_line_end(source)) + line;
    edits.push_back({st.byte_range, std::move(line)});
  }
}

void reexport_edits(const parser::Tree& tree, std::string_view source, std::string_view consumer, const Move& move,
                    const std::string& new_specifier, std::vector<TextEdit>& edits) {
  std::vector<TSNode> exports;
  imports::nodes::for_each_child(tree.root(), [&](TSNode child) {
    if (is(child, "export_statement") && string_content_range(child, source)) exports.push_back(child);
  });
  const std::string_view nl = imports::file_line_end(source);
  // The symbol re-exported by its own name from the destination already, or from the source by a
  // statement rewritten below: a second `export { fmt }` would clash.
  bool already_exported = false;
  for (TSNode node : exports) {
    const ByteRange content = *string_content_range(node, source);
    const std::string_view written = source.substr(content.start, content.end - content.start);
    if (written != new_specifier && !specifier_resolves_to(written, consumer, move.source)) continue;
    const auto split = split_named_imports(
        node, source, [&](std::string_view piece) { return imports::specifier_alias(piece) == move.symbol; });
    already_exported = already_exported || (split && !split->first.empty());
  }
  for (auto it = exports.rbegin(); it != exports.rend(); ++it) {
    const TSNode node = *it;
    const std::string_view statement = text(source, node);
    const ByteRange content = *string_content_range(node, source);
    const std::string_view written = source.substr(content.start, content.end - content.start);
    if (statement.find("export *") != std::string_view::npos) {
      if (!specifier_resolves_to(written, consumer, move.source)) continue;
      // `export * as ns` re-exports the module object: no statement here can bring ns.fmt back.
      if (imports::nodes::is(ts_node_named_child(node, 0), "namespace_export")) {
        log::warn(kLogTarget, "move_symbol: leaving wildcard re-export unchanged in {}", consumer);
        continue;
      }
      // A star never re-exports a default, and the symbol goes on through the new module.
      if (move.is_default || already_exported) continue;
      const std::uint32_t end = ts_node_end_byte(node);
      edits.push_back({{end, end}, fmt::format("{}export {{ {} }} from '{}';", nl, move.symbol, new_specifier)});
      already_exported = true;
      continue;
    }
    const auto split = split_moved(node, source, move);
    if (!split || split->first.empty()) continue;
    if (!specifier_resolves_to(written, consumer, move.source)) continue;
    if (split->second.empty()) {
      edits.push_back({content, new_specifier});
    } else {
      edits.push_back({imports::nodes::range(node),
                       fmt::format("export {{ {} }} from '{}';{}export {{ {} }} from '{}';",
                                   imports::nodes::join(split->second, ", "), written, nl,
                                   imports::nodes::join(split->first, ", "), new_specifier)});
    }
  }
}

// The source's own import of the symbol back from the destination, when its code still uses it.
void source_import_edit(imports::FileImports& file, const Move& move, const std::string& new_specifier,
                        std::vector<TextEdit>& edits) {
  if (!has_free_reference(file.tree.root(), file.source, move.symbol)) return;
  imports::ImportRequest request;
  request.module = new_specifier;
  if (move.is_default) request.default_import = move.symbol;
  else request.names = {move.symbol};
  imports::AddPlan plan = imports::plan_add_import(move.lang, file, request);
  if (!plan.already_present) edits.push_back(tidy_insertion(file.source, std::move(plan.edit)));
}

// rewrite_consumer_imports past the parse of `source`.
FileAnswer rewrite_parsed(std::string_view source, parser::Tree tree, std::string_view consumer, const Move& move) {
  imports::FileImports file{std::string(source), std::move(tree), {}};
  file.block = imports::parse_es_imports(file.source, file.tree);
  const std::span<const ImportStatement> statements = file.block.imports;

  if (std::optional<std::string> reason = unredirectable_use(file.tree, source, statements, consumer, move))
    return FileAnswer::cannot_rewrite(std::move(*reason));

  const std::string new_specifier = relative_specifier(consumer, move.destination);
  std::vector<TextEdit> edits;
  import_edits(source, statements, consumer, move, new_specifier, edits);
  reexport_edits(file.tree, source, consumer, move, new_specifier, edits);
  // The text is still the one parsed: the source's remaining code is searched in the same tree.
  if (same_path(consumer, move.source)) source_import_edit(file, move, new_specifier, edits);
  if (edits.empty()) return FileAnswer::unchanged();
  return FileAnswer::rewritten(apply_edits(source, std::move(edits)));
}

}  // namespace

FileAnswer rewrite_consumer_imports(std::string_view source, std::string_view consumer, const Move& move) {
  // Without the name or a star re-export nothing can change: a named import, a re-export, a
  // `u.fmt` and a remaining use all spell the name. A default import may bind any name.
  if (!move.is_default && source.find(move.symbol) == std::string_view::npos && !mentions_star_export(source))
    return FileAnswer::unchanged();
  std::optional<parser::Tree> tree = parse(move.lang, source);
  if (!tree) return FileAnswer::unchanged();
  const bool clean = parser::tree_is_clean(tree->root(), source, move.lang);
  FileAnswer answer = rewrite_parsed(source, std::move(*tree), consumer, move);
  answer.parsed_clean = clean;
  return answer;
}

// --- the destination -----------------------------------------------------------------------------

namespace {

// How the source binds a name at its top level.
struct SourceBinding {
  enum class Kind { None, Import, Exported, ExportedDefault, Unexported } kind = Kind::None;
  const ImportStatement* statement = nullptr;  // Import
  std::string piece;                           // Import: the specifier as written, "" for default or namespace
  std::string exported_as;                     // Exported: the name importers use
};

// The name under which a top-level `export { name as x }` or `export default name` exports a
// declaration written without `export`.
std::optional<std::string> exported_name(TSNode root, std::string_view source, std::string_view name) {
  std::optional<std::string> found;
  imports::nodes::for_each_child(root, [&](TSNode child) {
    if (found || !is(child, "export_statement") || string_content_range(child, source)) return;
    const TSNode value = field(child, "value");
    if (!ts_node_is_null(value)) {
      if (is(value, "identifier") && text(source, value) == name) found = "default";
      return;
    }
    const auto split = split_named_imports(child, source, name);
    if (!split) return;
    for (const std::string& piece : split->first)
      if (imports::specifier_name(piece) == name) found = std::string(imports::specifier_alias(piece));
  });
  return found;
}

bool has_default_keyword(TSNode export_statement) {
  bool found = false;
  imports::nodes::for_each_child(export_statement, [&](TSNode c) { found = found || is(c, "default"); });
  return found;
}

// Whether a top-level statement declares `name` in either space; `exported` tells whether it is
// written with `export` (and `is_default` with `export default`).
bool top_level_declares(TSNode child, std::string_view source, std::string_view name, bool* exported,
                        bool* is_default) {
  TSNode decl = child;
  *exported = *is_default = false;
  if (is(child, "export_statement")) {
    decl = field(child, "declaration");
    *exported = true;
    *is_default = has_default_keyword(child);
    if (ts_node_is_null(decl)) decl = field(child, "value");
    if (ts_node_is_null(decl)) return false;
  }
  if (is(decl, "function_expression") || is(decl, "class") || is(decl, "generator_function"))
    return *is_default && text(source, field(decl, "name")) == name;
  return declaration_binds_name(decl, source, name, NameSpace::Value) ||
         declaration_binds_name(decl, source, name, NameSpace::Type);
}

SourceBinding source_binding(const parser::Tree& tree, std::string_view source,
                             std::span<const ImportStatement> statements, ByteRange declaration,
                             std::string_view name) {
  SourceBinding b;
  for (const ImportStatement& st : statements) {
    if (st.default_import == name || st.namespace_import == name) {
      b.kind = SourceBinding::Kind::Import;
      b.statement = &st;
      return b;
    }
    for (const std::string& piece : st.names)
      if (imports::specifier_alias(piece) == name) {
        b.kind = SourceBinding::Kind::Import;
        b.statement = &st;
        b.piece = piece;
        return b;
      }
  }
  imports::nodes::for_each_child(tree.root(), [&](TSNode child) {
    if (b.kind != SourceBinding::Kind::None) return;
    if (ts_node_start_byte(child) < declaration.end && declaration.start < ts_node_end_byte(child)) return;
    bool exported = false, is_default = false;
    if (!top_level_declares(child, source, name, &exported, &is_default)) return;
    if (is_default) {
      b.kind = SourceBinding::Kind::ExportedDefault;
    } else if (exported) {
      b.kind = SourceBinding::Kind::Exported;
      b.exported_as = std::string(name);
    } else if (std::optional<std::string> as = exported_name(tree.root(), source, name)) {
      b.kind = *as == "default" ? SourceBinding::Kind::ExportedDefault : SourceBinding::Kind::Exported;
      b.exported_as = *as;
    } else {
      b.kind = SourceBinding::Kind::Unexported;
    }
  });
  return b;
}

// The names read inside the declaration, in order of first appearance, that it does not bind
// itself.
std::vector<std::string> free_names(TSNode root, std::string_view source, ByteRange declaration,
                                    std::string_view symbol) {
  std::vector<TSNode> parts;
  imports::nodes::for_each_child(root, [&](TSNode child) {
    if (ts_node_start_byte(child) < declaration.end && declaration.start < ts_node_end_byte(child))
      parts.push_back(child);
  });
  std::vector<std::string> candidates;
  std::set<std::string_view> seen{symbol};
  for (TSNode part : parts) {
    parser::walk_tree(part, {}, [&](TSNode n, const parser::WalkPlace&) {
      const std::string_view kind = ts_node_type(n);
      if (kind == "identifier" || kind == "type_identifier" || kind == "jsx_identifier" ||
          kind == "shorthand_property_identifier") {
        const std::string_view name = text(source, n);
        if (seen.insert(name).second) candidates.emplace_back(name);
      }
      return Walk::Descend;
    });
  }
  std::vector<std::string> out;
  for (const std::string& name : candidates) {
    bool used = false;
    for (TSNode part : parts) used = used || has_free_reference(part, source, name);
    if (used) out.push_back(name);
  }
  return out;
}

// How the destination already binds a name at its top level: not at all, by an import (the
// statement), or by a declaration of its own.
struct DestinationBinding {
  bool declared = false;
  const ImportStatement* import = nullptr;
};

DestinationBinding destination_binding(const imports::FileImports& file, std::string_view name) {
  DestinationBinding b;
  for (const ImportStatement& st : file.block.imports) {
    bool binds = st.default_import == name || st.namespace_import == name;
    for (const std::string& piece : st.names) binds = binds || imports::specifier_alias(piece) == name;
    if (binds) {
      b.import = &st;
      return b;
    }
  }
  imports::nodes::for_each_child(file.tree.root(), [&](TSNode child) {
    bool exported = false, is_default = false;
    b.declared = b.declared || top_level_declares(child, file.source, name, &exported, &is_default);
  });
  return b;
}

std::optional<imports::FileImports> parse_imports(LangId lang, std::string text) {
  std::optional<parser::Tree> tree = parse(lang, text);
  if (!tree) return std::nullopt;
  imports::FileImports file{std::move(text), std::move(*tree), {}};
  file.block = imports::parse_es_imports(file.source, file.tree);
  return file;
}

// The destination's imports of the symbol from the source, removed: the specifier alone, or the
// statement with its line end when it imports nothing else.
std::optional<std::string> drop_own_import(const imports::FileImports& file, const Move& move,
                                           std::vector<TextEdit>& edits) {
  for (auto it = file.block.imports.rbegin(); it != file.block.imports.rend(); ++it) {
    const ImportStatement& st = *it;
    const std::vector<std::string> moved = moved_names(st, move);
    const bool default_moved = move.is_default && st.default_import.has_value();
    if (moved.empty() && !default_moved) continue;
    if (!specifier_resolves_to(st.module_path, move.destination, move.source)) continue;
    const std::string_view local = default_moved ? std::string_view(*st.default_import)
                                                 : imports::specifier_alias(moved.front());
    if (local != move.symbol)
      return fmt::format("{} imports '{}' as '{}'; the moved declaration would not bind that name",
                         move.destination, move.symbol, local);
    if (std::optional<std::string> rest = remaining_line(move.lang, st, moved, default_moved)) {
      edits.push_back({st.byte_range, std::move(*rest)});
      continue;
    }
    edits.push_back({{st.byte_range.start, imports::past_line_end(file.source, st.byte_range.end)}, ""});
  }
  // A re-export of the symbol from the source would clash with the declaration's own export.
  std::optional<std::string> refusal;
  imports::nodes::for_each_child(file.tree.root(), [&](TSNode node) {
    const std::optional<ByteRange> content = string_content_range(node, file.source);
    if (refusal || !is(node, "export_statement") || !content) return;
    const auto split = split_moved(node, file.source, move);
    if (!split || split->first.empty()) return;
    const std::string_view written =
        std::string_view(file.source).substr(content->start, content->end - content->start);
    if (!specifier_resolves_to(written, move.destination, move.source)) return;
    for (const std::string& piece : split->first)
      if (piece != export_key(move)) {
        refusal = fmt::format("{} re-exports '{}' from {} as '{}'", move.destination, move.symbol, written, piece);
        return;
      }
    if (split->second.empty()) {
      edits.push_back({{ts_node_start_byte(node), imports::past_line_end(file.source, ts_node_end_byte(node))}, ""});
    } else {
      edits.push_back({imports::nodes::range(node), fmt::format("export {{ {} }} from '{}';",
                                                                imports::nodes::join(split->second, ", "), written)});
    }
  });
  return refusal;
}

}  // namespace

namespace {

using ImportRequests = std::vector<imports::ImportRequest>;

// The request for named imports of `module` (of its kind) to join, the one made before or a new one.
imports::ImportRequest& request_for(ImportRequests& requests, const std::string& module, bool type_only) {
  for (imports::ImportRequest& r : requests)
    if (r.module == module && r.type_only == type_only && !r.default_import && !r.namespace_) return r;
  imports::ImportRequest& r = requests.emplace_back();
  r.module = module;
  r.type_only = type_only;
  return r;
}

FileAnswer clash(const Move& move, std::string_view name) {
  return FileAnswer::cannot_rewrite(fmt::format("'{}' uses '{}', which {} already binds to something else",
                                                move.symbol, name, move.destination));
}

// A name the source imports: imported the same way (a relative module re-based to the
// destination's directory), unless the destination has it from there already or is its module.
std::optional<FileAnswer> request_imported(const SourceBinding& b, const std::string& name,
                                           const imports::FileImports& dest, const Move& move,
                                           ImportRequests& requests) {
  // A name the source took from the destination is declared there already.
  if (specifier_resolves_to(b.statement->module_path, move.source, move.destination)) return std::nullopt;
  const std::string module = rebase_specifier(b.statement->module_path, move.source, move.destination);
  const bool type_only = b.statement->kind == imports::ImportKind::Type;
  const DestinationBinding there = destination_binding(dest, name);
  if (there.import && there.import->module_path == module) return std::nullopt;
  if (there.import || there.declared) return clash(move, name);
  if (!b.piece.empty()) {
    request_for(requests, module, type_only).names.push_back(b.piece);
  } else {
    imports::ImportRequest& r = requests.emplace_back();
    r.module = module;
    r.type_only = type_only;
    if (b.statement->default_import == name) r.default_import = name;
    else r.namespace_ = name;
  }
  return std::nullopt;
}

// A name another top-level declaration of the source binds and exports: imported from the source.
std::optional<FileAnswer> request_exported(const SourceBinding& b, const std::string& name,
                                           const imports::FileImports& dest, const Move& move,
                                           ImportRequests& requests) {
  const std::string module = relative_specifier(move.destination, move.source);
  const DestinationBinding there = destination_binding(dest, name);
  // Already imported from the source, however the specifier is spelled.
  if (there.import && specifier_resolves_to(there.import->module_path, move.destination, move.source)) {
    return std::nullopt;
  }
  if (there.import || there.declared) return clash(move, name);
  if (b.kind == SourceBinding::Kind::ExportedDefault) {
    imports::ImportRequest& r = requests.emplace_back();
    r.module = module;
    r.default_import = name;
  } else {
    request_for(requests, module, false).names.push_back(b.exported_as == name ? name : b.exported_as + " as " + name);
  }
  return std::nullopt;
}

// What the declaration needs, as import requests on the destination, in order of first use; the
// refusal when the destination cannot take one of them.
tl::expected<ImportRequests, FileAnswer> needed_imports(const parser::Tree& source_tree, std::string_view source_text,
                                                        ByteRange declaration, const imports::FileImports& dest,
                                                        const Move& move) {
  const imports::ImportBlock source_imports = imports::parse_es_imports(source_text, source_tree);
  ImportRequests requests;
  for (const std::string& name : free_names(source_tree.root(), source_text, declaration, move.symbol)) {
    const SourceBinding b = source_binding(source_tree, source_text, source_imports.imports, declaration, name);
    std::optional<FileAnswer> refused;
    switch (b.kind) {
      case SourceBinding::Kind::None:
        continue;  // a global, or a name of the declaration's own
      case SourceBinding::Kind::Unexported:
        return tl::unexpected(FileAnswer::cannot_rewrite(fmt::format(
            "'{}' uses '{}', which {} declares without exporting it", move.symbol, name, move.source)));
      case SourceBinding::Kind::Import:
        refused = request_imported(b, name, dest, move, requests);
        break;
      case SourceBinding::Kind::Exported:
      case SourceBinding::Kind::ExportedDefault:
        refused = request_exported(b, name, dest, move, requests);
        break;
    }
    if (refused) return tl::unexpected(std::move(*refused));
  }
  return requests;
}

// The destination without its own import of the symbol, then with each request added in turn,
// each on the text the previous one left: add_import's placement and merging rules see every
// statement already added.
FileAnswer add_needed_imports(imports::FileImports dest_file, const Move& move, const ImportRequests& requests) {
  std::optional<imports::FileImports> dest = std::move(dest_file);
  std::vector<TextEdit> edits;
  if (std::optional<std::string> reason = drop_own_import(*dest, move, edits))
    return FileAnswer::cannot_rewrite(std::move(*reason));
  bool changed = !edits.empty();
  if (changed) {
    dest = parse_imports(move.lang, apply_edits(dest->source, std::move(edits)));
    if (!dest) return FileAnswer::unchanged();
  }
  for (const imports::ImportRequest& request : requests) {
    imports::AddPlan plan = imports::plan_add_import(move.lang, *dest, request);
    if (plan.already_present) continue;
    dest = parse_imports(move.lang, apply_edits(dest->source, {tidy_insertion(dest->source, std::move(plan.edit))}));
    if (!dest) return FileAnswer::unchanged();
    changed = true;
  }
  if (!changed) return FileAnswer::unchanged();
  return FileAnswer::rewritten(std::move(dest->source));
}

}  // namespace

FileAnswer rewrite_destination_imports(std::string_view source_text, ByteRange declaration,
                                       std::string_view destination_text, const Move& move) {
  std::optional<parser::Tree> source_tree = parse(move.lang, source_text);
  std::optional<imports::FileImports> dest = parse_imports(move.lang, std::string(destination_text));
  if (!source_tree || !dest) return FileAnswer::unchanged();
  auto requests = needed_imports(*source_tree, source_text, declaration, *dest, move);
  if (!requests) return std::move(requests.error());
  return add_needed_imports(std::move(*dest), move, *requests);
}

std::optional<std::string> destination_conflict(std::string_view destination_text, const Move& move) {
  std::optional<imports::FileImports> dest = parse_imports(move.lang, std::string(destination_text));
  if (!dest) return std::nullopt;
  const DestinationBinding there = destination_binding(*dest, move.symbol);
  if (there.import && !specifier_resolves_to(there.import->module_path, move.destination, move.source))
    return fmt::format("{} already imports '{}' from '{}'", move.destination, move.symbol, there.import->module_path);
  if (there.declared) return fmt::format("{} already declares '{}'", move.destination, move.symbol);
  return std::nullopt;
}

}  // namespace qor::move_symbol
