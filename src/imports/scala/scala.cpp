/*
 * Reads Scala import declarations into statements and prints specs in either of two syntaxes,
 * chosen by the modifier "scala2". import_statement finds the first node that ends the plain path
 * (wildcard, selector braces or rename), takes the text before it as the module, and turns the
 * node itself into names or a wildcard mark. Renames are stored in one form, "a as b", whichever
 * arrow or word was written. scala_output_selectors translates them back, so reading and printing
 * depend on that shared spelling.
 */
#include "imports/scala/scala.h"

#include <algorithm>

#include "imports/mod/nodes.h"
#include "imports/mod/specifiers.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::scala {
namespace {

// A name inside braces or a rename. Operators (`+`) and the "_" of a hidden member (`Map => _`) are
// names too: leaving them out would drop a selector, or turn a hiding rename into an import.
bool is_selector_name(TSNode node) {
  return nodes::is(node, "identifier") || nodes::is(node, "namespace_wildcard") ||
         nodes::is(node, "operator_identifier") || nodes::is(node, "wildcard");
}

// These kinds end the module path; import_statement splits the declaration at the first of them.
bool is_special(TSNode node) {
  return nodes::is(node, "namespace_wildcard") || nodes::is(node, "namespace_selectors") ||
         nodes::is(node, "as_renamed_identifier");
}

std::string_view strip_suffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

// The module without a final ".given", or else without a final ".*" or "._".
std::string_view bare_module(std::string_view module) {
  if (module.ends_with(".given")) return strip_suffix(module, ".given");
  if (module.ends_with(".*") || module.ends_with("._")) return module.substr(0, module.size() - 2);
  return module;
}

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// "a => b" or "a as b" split at the first `separator`, both sides trimmed and joined by `joiner`.
std::string rejoin(std::string_view name, std::size_t at, std::size_t separator_size, std::string_view joiner) {
  // The separator's size is passed in because it differs: "=>" takes 2 characters and " as " takes
  // 4. "a => b" split at 2 and joined by " as " becomes "a as b".
  std::string out(text::trim_whitespace(name.substr(0, at)));
  out += joiner;
  out += text::trim_whitespace(name.substr(at + separator_size));
  return out;
}

std::optional<ImportStatement> import_statement(std::string_view source, TSNode declaration) {
  if (!nodes::is(declaration, "import_declaration")) return std::nullopt;
  std::optional<TSNode> keyword, special;
  bool several = false;
  nodes::for_each_child(declaration, [&](TSNode child) {
    if (!keyword && nodes::is(child, "import")) keyword = child;
    // A comma directly under the declaration separates whole import paths. Commas between
    // selectors lie inside the namespace_selectors node and are not seen here.
    if (nodes::is(child, ",")) several = true;
    if (!special && is_special(child)) special = child;
  });
  if (!keyword) return std::nullopt;

  const std::uint32_t after_keyword = ts_node_end_byte(*keyword), end = ts_node_end_byte(declaration);
  const std::string_view rest =
      after_keyword <= end && end <= source.size() ? source.substr(after_keyword, end - after_keyword) : std::string_view();
  ImportDetail::Structured detail;
  ImportStatement st;
  // Tested before the special node, which would describe just one of the paths. `import a.b, c.d`
  // keeps "a.b, c.d" as its module, and the printer writes that back as it stands.
  if (several) {
    st.module_path = std::string(text::trim_whitespace(rest));
    detail.modifiers = {"raw-multi"};
  } else if (special && nodes::is(*special, "namespace_wildcard")) {
    st.module_path = std::string(scala_path_before(source, *keyword, *special));
    // `given` arrives as the same node kind as `*` and `_`, so the text has to decide.
    if (text::trim_whitespace(nodes::text(source, *special)) == "given") {
      st.default_import = "given";
      detail.import_kind = "given";
    } else {
      // The mark is "*" even where `_` was written; the printer picks the spelling from "scala2".
      st.default_import = "*";
      detail.modifiers = {"wildcard"};
    }
  } else if (special && nodes::is(*special, "namespace_selectors")) {
    st.module_path = std::string(scala_path_before(source, *keyword, *special));
    st.names = scala_selectors(source, *special);
  } else if (special) {
    st.module_path = std::string(scala_path_before(source, *keyword, *special));
    // For `import a.b as c` the rename node is `b as c`, so the module is "a" and the single name
    // is "b as c".
    if (auto renamed = scala_renamed_selector(source, *special)) st.names.push_back(std::move(*renamed));
  } else {
    st.module_path = std::string(text::trim_whitespace(rest));
  }
  if (st.module_path.empty()) return std::nullopt;
  // Has to come before detail is moved into the statement.
  detail.named = st.names;
  st.detail.value = std::move(detail);
  st.kind = ImportKind::Value;
  // For several paths the text begins with the first one, so that path decides the group of the
  // whole statement.
  st.group = scala_group(st.module_path);
  walk::take_node(st, source, declaration, "/");
  return st;
}

}  // namespace

ImportBlock parse_scala_imports(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) { return import_statement(source, child); });
}

// Keeps the selectors in source order. Braces and commas match neither test and fall through, and
// a rename that cannot be read is skipped.
std::vector<std::string> scala_selectors(std::string_view source, TSNode selectors) {
  std::vector<std::string> out;
  nodes::for_each_child(selectors, [&](TSNode child) {
    if (nodes::is(child, "as_renamed_identifier") || nodes::is(child, "arrow_renamed_identifier")) {
      if (auto renamed = scala_renamed_selector(source, child)) out.push_back(std::move(*renamed));
    } else if (is_selector_name(child)) {
      out.emplace_back(text::trim_whitespace(nodes::text(source, child)));
    }
  });
  return out;
}

// Collects the name children and ignores the separator, so `a => b` and `a as b` both give "a as
// b". A hiding `Map => _` becomes "Map as _" and stays a rename. With one name found, that name is
// returned alone.
std::optional<std::string> scala_renamed_selector(std::string_view source, TSNode rename) {
  std::vector<std::string_view> parts;
  nodes::for_each_child(rename, [&](TSNode child) {
    if (is_selector_name(child)) parts.push_back(text::trim_whitespace(nodes::text(source, child)));
  });
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return parts[0].empty() ? std::nullopt : std::optional<std::string>(parts[0]);
  if (parts[0].empty() || parts[1].empty()) return std::nullopt;
  return std::string(parts[0]) + " as " + std::string(parts[1]);
}

// For `import a.b.*` the text between the two nodes is " a.b.", which gives "a.b". The result is a
// view into source and is valid as long as that text.
std::string_view scala_path_before(std::string_view source, TSNode keyword, TSNode child) {
  const std::uint32_t start = ts_node_end_byte(keyword), end = ts_node_start_byte(child);
  // Prevents an unsigned wrap and an out-of-range substr. The empty result makes import_statement
  // reject the declaration.
  if (start > end || end > source.size()) return {};
  std::string_view path = text::trim_whitespace(source.substr(start, end - start));
  while (path.ends_with('.')) path.remove_suffix(1);
  // Trims again because a space may stand before the dot just removed, as in "a.b .".
  return text::trim_whitespace(path);
}

bool scala_has_rename(std::string_view selector) {
  // The spaces around "as" keep a name that merely contains those letters from counting as a
  // rename.
  return selector.find("=>") != std::string_view::npos || selector.find(" as ") != std::string_view::npos;
}

// Accepts both rename spellings and writes the one the target needs: with scala2 "a as b" becomes
// "a => b", otherwise "a => b" becomes "a as b". Blank names are dropped, so the caller can rely
// on the count to choose between braces and a bare selector.
std::vector<std::string> scala_output_selectors(const ImportSpec& spec, bool scala2) {
  std::vector<std::string> out;
  for (const std::string& raw : spec.names) {
    const std::string_view name = text::trim_whitespace(raw);
    std::string selector;
    if (const std::size_t arrow = name.find("=>"); arrow != std::string_view::npos) {
      selector = rejoin(name, arrow, 2, scala2 ? " => " : " as ");
    } else if (const std::size_t as = name.find(" as "); scala2 && as != std::string_view::npos) {
      selector = rejoin(name, as, 4, " => ");
    } else if (scala2 && name == "*") {
      selector = "_";
    } else {
      selector = std::string(name);
    }
    if (!selector.empty()) out.push_back(std::move(selector));
  }
  return out;
}

// The forms are tried in a fixed order and the first match returns: given, wildcard, alias,
// selectors, plain module. Names are therefore ignored for a given or wildcard import and when an
// alias is set.
std::string generate_scala_import_line(const ImportSpec& spec) {
  const bool scala2 = contains(spec.modifiers, "scala2");
  const std::string_view module = spec.module;
  const auto is_wildcard_mark = [](std::optional<std::string_view> v) { return v && (*v == "*" || *v == "_"); };

  // bare_module removes a suffix the module may already have, so "a.given" does not become
  // "a.given.given". The wildcard branch relies on it in the same way.
  if (spec.import_kind == "given" || spec.default_import == "given" || module.ends_with(".given"))
    return "import " + std::string(bare_module(module)) + ".given";
  if (contains(spec.modifiers, "wildcard") || is_wildcard_mark(spec.default_import) ||
      is_wildcard_mark(spec.namespace_) || module.ends_with(".*") || module.ends_with("._"))
    return "import " + std::string(bare_module(module)) + (scala2 ? "._" : ".*");
  if (spec.alias && !spec.alias->empty()) {
    const std::size_t dot = module.rfind('.');
    // The old syntax renames inside braces, so the last path segment moves there: "a.b.C" with
    // alias "D" prints `import a.b.{C => D}`, while the newer form is `import a.b.C as D`.
    if (scala2 && dot != std::string_view::npos)
      return "import " + std::string(module.substr(0, dot)) + ".{" + std::string(module.substr(dot + 1)) + " => " +
             std::string(*spec.alias) + "}";
    return "import " + std::string(module) + " as " + std::string(*spec.alias);
  }
  std::vector<std::string> selectors = scala_output_selectors(spec, scala2);
  if (selectors.empty()) return "import " + std::string(module);
  if (selectors.size() == 1) {
    // A single selector needs no braces unless it is a scala2 rename, where `=>` is valid only
    // inside them.
    if (scala2 && scala_has_rename(selectors[0])) return "import " + std::string(module) + ".{" + selectors[0] + "}";
    return "import " + std::string(module) + "." + selectors[0];
  }
  // Sorting happens for two or more selectors, so the printed order can differ from that of
  // spec.names.
  sort_specifiers(selectors);
  return "import " + std::string(module) + ".{" + nodes::join(selectors, ", ") + "}";
}

ImportGroup scala_group(std::string_view path) {
  if (path == "java" || path == "scala" || path == "javax" || path == "java.") return ImportGroup::Stdlib;
  // The dot belongs to each prefix so that "scalatest.x" or "javalin.x" stays External. "javax."
  // needs its own test because "java." does not match it.
  if (path.starts_with("scala.") || path.starts_with("java.") || path.starts_with("javax.")) return ImportGroup::Stdlib;
  return ImportGroup::External;
}

}  // namespace qor::imports::scala
