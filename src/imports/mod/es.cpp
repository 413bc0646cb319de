/*
 * Turns the syntax trees of ES-family, Vue and Solidity sources into import statement records, and
 * prints new import lines from a spec. Each statement parser either fills one record or returns
 * nullopt for a node it does not accept. Vue input first has its script region located, then
 * passes through the ES parser as TypeScript, and the resulting offsets are moved back into the
 * Vue source. Nothing is kept between calls.
 */
#include "imports/mod/es.h"

#include "imports/mod/nodes.h"
#include "parser/fresh_parse.h"
#include "imports/mod/specifiers.h"
#include "support/text.h"

namespace qor::imports {
namespace {

// A statement that binds nothing is a side effect even when it says `type`, as in `import type {}
// from 'x'`. The default, namespace and names must already be filled in.
ImportKind es_kind(const ImportStatement& st, bool type_only) {
  if (!st.default_import && !st.namespace_import && st.names.empty()) return ImportKind::SideEffect;
  return type_only ? ImportKind::Type : ImportKind::Value;
}

// For the clause `D, { a as b }` the default becomes "D" and `names` gets the single entry "a as
// b": a specifier keeps its whole source text, alias included, rather than being split.
void collect_import_clause(std::string_view source, TSNode clause, ImportStatement& st) {
  nodes::for_each_child(clause, [&](TSNode child) {
    if (nodes::is(child, "namespace_import")) {
      const std::uint32_t n = ts_node_child_count(child);
      for (std::uint32_t i = 0; i < n; ++i) {
        TSNode id = ts_node_child(child, i);
        if (nodes::is(id, "identifier")) {
          st.namespace_import = std::string(nodes::text(source, id));
          break;
        }
      }
    } else if (nodes::is(child, "identifier")) {
      if (std::string_view t = nodes::text(source, child); t != "type") st.default_import = std::string(t);
    } else if (nodes::is(child, "named_imports")) {
      nodes::for_each_child(child, [&](TSNode spec) {
        if (!nodes::is(spec, "import_specifier")) return;
        std::string_view t = text::trim_whitespace(nodes::text(source, spec));
        if (t.empty()) {
          TSNode name = ts_node_child_by_field_name(spec, "name", 4);
          if (ts_node_is_null(name)) return;
          t = nodes::text(source, name);
        }
        st.names.emplace_back(t);
      });
    }
  });
}

std::optional<ImportStatement> parse_es_statement(std::string_view source, TSNode node) {
  TSNode string_node{};
  bool has_string = false, type_only = false, has_attributes = false;
  nodes::for_each_child(node, [&](TSNode child) {
    if (!has_string && nodes::is(child, "string")) {
      string_node = child;
      has_string = true;
    } else if (nodes::is(child, "type")) {
      type_only = true;
    } else if (nodes::is(child, "import_attribute")) {
      has_attributes = true;
    }
  });
  if (!has_string) return std::nullopt;  // `import x = require('y')`: the string sits in the require clause

  ImportStatement st;
  st.byte_range = nodes::range(node);
  st.raw_text = std::string(nodes::text(source, node));
  st.module_path = std::string(nodes::strip_chars(nodes::text(source, string_node), "'\""));
  nodes::for_each_child(node, [&](TSNode child) {
    if (nodes::is(child, "identifier")) {
      std::string_view t = nodes::text(source, child);
      if (t != "from" && t != "type" && t != "import") st.default_import = std::string(t);
    } else if (nodes::is(child, "import_clause")) {
      collect_import_clause(source, child, st);
    }
  });
  // The kind depends on the bindings collected above, and the detail copies both the bindings and
  // the kind, so these steps must stay in this order.
  st.kind = es_kind(st, type_only);
  st.detail.value = ImportDetail::Es{st.default_import, st.namespace_import, st.names, type_only,
                                     st.kind == ImportKind::SideEffect};
  st.group = es_group(st.module_path);
  // The generated line has no place for attributes or comments, so a statement holding either is
  // marked as not fully recorded: rewriting it from the record would lose that text.
  st.fully_recorded = !has_attributes && !nodes::contains_comment(node);
  return st;
}

std::optional<ImportStatement> parse_solidity_directive(std::string_view source, TSNode node) {
  ImportStatement st;
  bool has_path = false, braces = false, star = false;
  nodes::for_each_child(node, [&](TSNode child) {
    if (!has_path && nodes::is(child, "string")) {
      // Either quote style: a single-quoted path is the same path as a double-quoted one.
      st.module_path = std::string(nodes::strip_chars(nodes::text(source, child), "\"'"));
      has_path = true;
    }
    braces = braces || nodes::is(child, "{");
    star = star || nodes::is(child, "*");
  });
  if (st.module_path.empty()) return std::nullopt;
  st.byte_range = nodes::range(node);
  st.raw_text = std::string(nodes::text(source, node));

  std::optional<std::string> alias, namespace_;
  if (braces) {
    // An identifier waits in `pending` until the next token shows whether it is aliased. For `{A
    // as B, C}`, A waits, `as` sets the flag, B completes "A as B", the comma finds nothing
    // waiting, and `}` flushes C.
    bool inside = false, alias_next = false;
    std::optional<std::string_view> pending;
    nodes::for_each_child(node, [&](TSNode child) {
      if (nodes::is(child, "{")) inside = true;
      if (!inside) return;
      if (nodes::is(child, "identifier")) {
        std::string_view t = nodes::text(source, child);
        if (alias_next && pending) {
          st.names.push_back(std::string(*pending) + " as " + std::string(t));
          pending.reset();
        } else {
          pending = t;
        }
        alias_next = false;
      } else if (nodes::is(child, "as")) {
        alias_next = true;
      } else if (nodes::is(child, ",") || nodes::is(child, "}")) {
        if (pending) st.names.emplace_back(*pending);
        pending.reset();
        alias_next = false;
        if (nodes::is(child, "}")) inside = false;
      }
    });
  } else {
    // Without braces at most one name is bound, the first identifier after `as`. The star decides
    // where it goes: `* as N from "x"` sets the namespace, `"x" as N` the alias.
    bool after_as = false;
    std::optional<std::string> bound;
    nodes::for_each_child(node, [&](TSNode child) {
      if (nodes::is(child, "as")) after_as = true;
      else if (after_as && !bound && nodes::is(child, "identifier")) bound = std::string(nodes::text(source, child));
    });
    (star ? namespace_ : alias) = bound;
  }
  st.namespace_import = namespace_;
  // The alias is stored only in the Solidity detail, so the kind has to test the local variable;
  // otherwise `import "x" as N` would count as a side effect.
  st.kind = (!namespace_ && !alias && st.names.empty()) ? ImportKind::SideEffect : ImportKind::Value;
  st.group = es_group(st.module_path);
  st.detail.value = ImportDetail::Solidity{st.names, namespace_, alias};
  st.fully_recorded = !nodes::contains_comment(node);
  return st;
}

}  // namespace

ImportGroup es_group(std::string_view module_path) {
  return module_path.starts_with('.') ? ImportGroup::Internal : ImportGroup::External;
}

ImportBlock parse_es_imports(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) -> std::optional<ImportStatement> {
    if (!nodes::is(child, "import_statement")) return std::nullopt;
    return parse_es_statement(source, child);
  });
}

// With module "m", default D and the one name a, the result is `import D, { a } from 'm';`. A spec
// that binds nothing gives `import 'm';`, where the type-only flag has no effect. No line break is
// appended.
std::string generate_es_import_line(const ImportSpec& spec) {
  std::vector<std::string> names(spec.names.begin(), spec.names.end());
  sort_specifiers(names);
  const bool has_names = !names.empty();
  if (!has_names && !spec.default_import && !spec.namespace_) return "import '" + std::string(spec.module) + "';";
  std::string line = spec.type_only ? "import type " : "import ";
  if (spec.default_import) line += *spec.default_import;
  if (has_names) {
    if (spec.default_import) line += ", ";
    line += "{ " + nodes::join(names, ", ") + " }";
  }
  if (spec.namespace_) {
    if (spec.default_import || has_names) line += ", ";
    line += "* as ";
    line += *spec.namespace_;
  }
  line += " from '";
  line += spec.module;
  line += "';";
  return line;
}

// The loop visits every script element instead of stopping at the first, since a second one makes
// the answer Ambiguous. A null tree reports Missing.
tl::expected<ByteRange, VueScriptError> vue_script_region(const parser::Tree& tree) {
  if (!tree) return tl::unexpected(VueScriptError::Missing);
  std::optional<ByteRange> found;
  std::size_t scripts = 0;
  TSNode root = tree.root();
  const std::uint32_t n = ts_node_named_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode element = ts_node_named_child(root, i);
    if (!nodes::is(element, "script_element")) continue;
    ++scripts;
    std::optional<ByteRange> content, start_tag;
    const std::uint32_t m = ts_node_named_child_count(element);
    for (std::uint32_t j = 0; j < m; ++j) {
      TSNode child = ts_node_named_child(element, j);
      if (!content && nodes::is(child, "raw_text")) content = nodes::range(child);
      if (!start_tag && nodes::is(child, "start_tag")) start_tag = nodes::range(child);
    }
    // An element without text still yields a position: an empty range just after its start tag,
    // where content would go, or at the element's end when it has no start tag child.
    if (content) found = content;
    else if (start_tag) found = ByteRange{start_tag->end, start_tag->end};
    else found = ByteRange{ts_node_end_byte(element), ts_node_end_byte(element)};
  }
  if (scripts == 0) return tl::unexpected(VueScriptError::Missing);
  if (scripts > 1) return tl::unexpected(VueScriptError::Ambiguous);
  return *found;
}

ImportBlock parse_vue_imports(std::string_view source, const parser::Tree& tree) {
  auto region = vue_script_region(tree);
  // The bounds check turns away a tree whose offsets run past `source`; `substr` would otherwise
  // throw or cut the script short.
  if (!region || region->end > source.size()) return {};
  std::string_view script = source.substr(region->start, region->end - region->start);
  // The script's own language attribute is not consulted: TypeScript reads JavaScript too.
  auto script_tree = parser::parse_with_fresh_parser(parser::LangId::TypeScript, script, "<vue script>");
  if (!script_tree) return {};
  ImportBlock block = parse_es_imports(script, *script_tree);
  // Statement ranges are relative to the script text: with the region starting at 20, an import at
  // 1 to 25 becomes 21 to 45. The block is closed after this shift so that it is closed over Vue
  // offsets.
  for (ImportStatement& st : block.imports) {
    st.byte_range.start += region->start;
    st.byte_range.end += region->start;
  }
  nodes::close_block(block);
  return block;
}

ImportBlock parse_solidity_imports(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode node) -> std::optional<ImportStatement> {
    if (!nodes::is(node, "import_directive")) return std::nullopt;
    return parse_solidity_directive(source, node);
  });
}

// One form is chosen: names win over the namespace, and the namespace over the alias; whatever
// loses is left out of the line. Names keep the order given, while the ES printer sorts them.
std::string generate_solidity_import_line(const ImportSpec& spec) {
  const std::string quoted = "\"" + std::string(spec.module) + "\"";
  if (!spec.names.empty()) {
    std::vector<std::string> names(spec.names.begin(), spec.names.end());
    return "import { " + nodes::join(names, ", ") + " } from " + quoted + ";";
  }
  if (spec.namespace_) return "import * as " + std::string(*spec.namespace_) + " from " + quoted + ";";
  if (spec.alias) return "import " + quoted + " as " + std::string(*spec.alias) + ";";
  return "import " + quoted + ";";
}

}  // namespace qor::imports
