/*
 * Reads PHP namespace use declarations into import statements and prints single imports back. Each
 * declaration found goes to declaration_statement_of, which chooses between three readers: the
 * first clause, the braced group, or the plain text if the tree has neither. All three start from
 * declaration_statement and then add module, detail and the fully_recorded flag. That flag links
 * the two halves of the code: with_every_clause returns to the tree, through the statement's byte
 * range, for statements that are not fully recorded, and so needs the same source and tree they
 * were read from.
 */
#include "imports/php/php.h"

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::imports::php {
namespace {

using parser::Walk;

std::string trimmed(std::string_view source, TSNode node) {
  return std::string(text::trim_whitespace(nodes::text(source, node)));
}

// Fills what the three forms share. The caller still has to set the module path, the detail and
// fully_recorded.
ImportStatement declaration_statement(std::string_view source, TSNode declaration) {
  ImportStatement st;
  st.raw_text = std::string(nodes::text(source, declaration));
  st.byte_range = nodes::range(declaration);
  st.kind = ImportKind::Value;
  st.group = ImportGroup::External;
  return st;
}

// The tree can give a leading `\` as a token of its own, outside the name. It is put back here
// unless the name's text already begins with one.
void apply_leading_backslash(std::string& module, bool leading_backslash) {
  if (leading_backslash && !module.starts_with('\\')) module.insert(module.begin(), '\\');
}

// A clause's module, alias and own kind word; absent without a usable module.
struct ClauseParts {
  std::string module;
  std::optional<std::string> alias;
  std::optional<std::string> import_kind;
};

// Reads the clause's children from left to right, so their order decides their meaning. The tokens
// `\`, `A\B`, `as`, `C` give leading_backslash, then module "A\B", then alias "C", and the result
// is module "\A\B" with that alias.
std::optional<ClauseParts> read_clause(std::string_view source, TSNode clause) {
  std::optional<std::string> module;
  ClauseParts out;
  bool leading_backslash = false, after_as = false;
  nodes::for_each_child(clause, [&](TSNode child) {
    const std::string_view kind = ts_node_type(child);
    if (kind == "\\") {
      // A backslash counts as leading only while no module has been read.
      if (!module) leading_backslash = true;
    } else if (kind == "as") {
      after_as = true;
    } else if (kind == "name") {
      // The same node kind serves for an unqualified module and for the alias; having passed `as`
      // tells them apart.
      if (after_as) out.alias = trimmed(source, child);
      else if (!module) module = trimmed(source, child);
    } else if (kind == "qualified_name") {
      if (!module) module = trimmed(source, child);
    } else if (kind == "function" || kind == "const") {
      out.import_kind = trimmed(source, child);
    }
  });
  if (!module) return std::nullopt;
  apply_leading_backslash(*module, leading_backslash);
  if (module->empty()) return std::nullopt;
  out.module = std::move(*module);
  return out;
}

std::optional<ImportStatement> clause_form(std::string_view source, TSNode declaration, TSNode clause,
                                           std::size_t clauses) {
  auto parts = read_clause(source, clause);
  if (!parts) return std::nullopt;
  ImportStatement st = declaration_statement(source, declaration);
  st.module_path = parts->module;
  st.detail.value = ImportDetail::Structured{{}, std::nullopt, parts->alias, {}, parts->import_kind};
  // The later clauses are not in the statement: an edit that rewrites it would drop them.
  st.fully_recorded = clauses == 1 && !walk::has_comment(declaration, st.raw_text, "/#");
  return st;
}

// Works on the text between the first `{` and the last `}`, so an entry keeps its own words: `use
// A\{B, C as D,};` gives "B" and "C as D". The empty piece after a trailing comma is dropped.
std::vector<std::string> group_entries(std::string_view declaration_text) {
  std::vector<std::string> entries;
  const std::size_t open = declaration_text.find('{');
  if (open == std::string_view::npos) return entries;
  const std::size_t close = declaration_text.rfind('}');
  if (close == std::string_view::npos || close < open) return entries;
  const std::string_view inner = declaration_text.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  // A missing comma is clamped to the end of the text, which makes the last entry end there and
  // moves start past the size. For "B, C" start goes 0, 2, 5 and the loop stops, as 5 > 4. Empty
  // braces take one pass and add nothing.
  while (start <= inner.size()) {
    const std::size_t comma = std::min(inner.find(',', start), inner.size());
    const std::string_view entry = text::trim_whitespace(inner.substr(start, comma - start));
    if (!entry.empty()) entries.emplace_back(entry);
    start = comma + 1;
  }
  return entries;
}

// The prefix before the braces becomes the module and the entries become the names. The modifier
// "group" marks the result, since module and names alone do not show the braced form.
std::optional<ImportStatement> group_form(std::string_view source, TSNode declaration) {
  std::optional<std::string> prefix, import_kind;
  bool leading_backslash = false, reached_group = false;
  nodes::for_each_child(declaration, [&](TSNode child) {
    // Whatever follows the group node is ignored, so it cannot change the prefix or the kind.
    if (reached_group) return;
    const std::string_view kind = ts_node_type(child);
    if (kind == "namespace_use_group") {
      reached_group = true;
    } else if (kind == "\\") {
      if (!prefix) leading_backslash = true;
    } else if (kind == "name" || kind == "qualified_name" || kind == "namespace_name") {
      if (!prefix) prefix = trimmed(source, child);
    } else if (kind == "function" || kind == "const") {
      import_kind = trimmed(source, child);
    }
  });
  if (prefix) {
    apply_leading_backslash(*prefix, leading_backslash);
    if (prefix->empty()) return std::nullopt;
  } else {
    prefix = strip_use_keyword(source, declaration);
    if (!prefix) return std::nullopt;
    // The fallback prefix is the whole text after `use`, which still contains a `function` or
    // `const` word. Keeping import_kind too would record that word twice.
    import_kind.reset();
  }
  ImportStatement st = declaration_statement(source, declaration);
  st.module_path = std::move(*prefix);
  st.names = group_entries(st.raw_text);
  st.detail.value = ImportDetail::Structured{st.names, std::nullopt, std::nullopt, {"group"}, import_kind};
  st.fully_recorded = !walk::has_comment(declaration, st.raw_text, "/#");
  return st;
}

std::optional<ImportStatement> text_form(std::string_view source, TSNode declaration) {
  const auto stripped = strip_use_keyword(source, declaration);
  if (!stripped) return std::nullopt;
  std::string_view rest = *stripped;
  std::optional<std::string> import_kind;
  // The space at index 8 must be there, so that a namespace such as `functional\x` is not taken
  // for a kind word. The size test comes first to keep rest[8] in range; `const` is handled the
  // same way with 5.
  if (rest.size() > 8 && rest.starts_with("function") && rest[8] == ' ') {
    import_kind = "function";
    rest = text::trim_whitespace(rest.substr(9));
  } else if (rest.size() > 5 && rest.starts_with("const") && rest[5] == ' ') {
    import_kind = "const";
    rest = text::trim_whitespace(rest.substr(6));
  }
  std::string_view module = rest;
  std::optional<std::string> alias;
  // For "function A\f as g" the kind is already cut off, leaving "A\f as g". The separator is
  // found at 3, so the module is "A\f" and the alias starts at 3 + 4 = 7, "g".
  if (const std::size_t as = rest.find(" as "); as != std::string_view::npos) {
    module = text::trim_whitespace(rest.substr(0, as));
    alias = std::string(text::trim_whitespace(rest.substr(as + 4)));
  } else {
    module = text::trim_whitespace(rest);
  }
  if (module.empty()) return std::nullopt;
  ImportStatement st = declaration_statement(source, declaration);
  st.module_path = std::string(module);
  st.detail.value = ImportDetail::Structured{{}, std::nullopt, std::move(alias), {}, std::move(import_kind)};
  st.fully_recorded = !walk::has_comment(declaration, st.raw_text, "/#");
  return st;
}

// Counts all clauses although the first alone is read, because clause_form needs the count to
// decide whether the statement is fully recorded.
std::optional<ImportStatement> declaration_statement_of(std::string_view source, TSNode declaration) {
  std::size_t clauses = 0;
  std::optional<TSNode> first_clause;
  nodes::for_each_child(declaration, [&](TSNode child) {
    if (!nodes::is(child, "namespace_use_clause")) return;
    if (!first_clause) first_clause = child;
    ++clauses;
  });
  if (first_clause) return clause_form(source, declaration, *first_clause, clauses);
  if (parser::first_child_of_kind(declaration, "namespace_use_group")) return group_form(source, declaration);
  return text_form(source, declaration);
}

// The declaration node that spans exactly `range`, or absent.
std::optional<TSNode> declaration_at(const parser::Tree& tree, ByteRange range) {
  if (!tree) return std::nullopt;
  std::optional<TSNode> out;
  parser::walk_tree(tree.root(), {}, [&](TSNode n, const parser::WalkPlace&) {
    if (out) return Walk::SkipChildren;
    const ByteRange r = nodes::range(n);
    if (r == range && nodes::is(n, "namespace_use_declaration")) {
      out = n;
      return Walk::SkipChildren;
    }
    // Descends only into nodes that enclose the range, so siblings elsewhere in the file are
    // skipped. A parent with exactly the same range but another kind is still entered, as it may
    // wrap the declaration.
    return (r.start <= range.start && range.end <= r.end) ? Walk::Descend : Walk::SkipChildren;
  });
  return out;
}

}  // namespace

void collect_use_declarations(std::string_view source, TSNode node, std::vector<ImportStatement>& out) {
  // PHP keywords ignore case, so the search for `use` has to as well.
  const walk::KeywordOccurrences keyword(source, "use", /*ignore_ascii_case=*/true);
  walk::collect_at_any_depth(node, "namespace_use_declaration", keyword, out, [&](TSNode n) { return declaration_statement_of(source, n); });
}

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree) {
  ImportBlock block;
  // Without a tree the block has no imports, but it is still closed below like any other.
  if (tree) collect_use_declarations(source, tree.root(), block.imports);
  nodes::close_block(block);
  return block;
}

std::optional<std::string> strip_use_keyword(std::string_view source, TSNode node) {
  std::string_view t = text::trim_whitespace(nodes::text(source, node));
  if (!t.starts_with("use")) return std::nullopt;
  t = text::trim_whitespace(t.substr(3));
  // Removes one semicolon and trims again, so `use A\B ;` gives "A\B". A bare `use;` ends up empty
  // and is reported as absent.
  if (t.ends_with(';')) t = text::trim_whitespace(t.substr(0, t.size() - 1));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string generate_import_line(const ImportSpec& spec) {
  std::string line = "use ";
  // An empty kind or alias is treated like a missing one, which avoids a doubled space or a
  // dangling `as`. Kind "function", module "A\f" and alias "g" print as `use function A\f as g;`.
  if (spec.import_kind && !spec.import_kind->empty()) {
    line += *spec.import_kind;
    line += ' ';
  }
  line += spec.module;
  if (spec.alias && !spec.alias->empty()) {
    line += " as ";
    line += *spec.alias;
  }
  return line + ";";
}

ImportGroup php_group(std::string_view) { return ImportGroup::External; }

std::vector<UseClause> use_clauses(std::string_view source, const parser::Tree& tree, const ImportStatement& statement) {
  std::vector<UseClause> out;
  const auto declaration = declaration_at(tree, statement.byte_range);
  if (!declaration) return out;
  // `use function A\f, B\g;` imports two functions, but the grammar puts the word inside the
  // first clause only.
  std::optional<std::string> first_kind;
  // A separate flag is needed because the first clause may have no kind word or be unreadable.
  // first_kind then stays empty, and a word on a later clause applies to that clause alone.
  bool first = true;
  nodes::for_each_child(*declaration, [&](TSNode child) {
    if (!nodes::is(child, "namespace_use_clause")) return;
    auto parts = read_clause(source, child);
    if (first) first_kind = parts ? parts->import_kind : std::nullopt;
    first = false;
    if (!parts) return;
    out.push_back(UseClause{std::move(parts->module), std::move(parts->alias),
                            parts->import_kind ? std::move(parts->import_kind) : first_kind, nodes::range(child)});
  });
  return out;
}

std::vector<ImportStatement> with_every_clause(std::string_view source, const parser::Tree& tree,
                                               std::span<const ImportStatement> statements) {
  std::vector<ImportStatement> out;
  for (const ImportStatement& st : statements) {
    // A fully recorded statement needs no second look at the tree, which saves walking it for the
    // ordinary single import.
    const std::vector<UseClause> clauses = st.fully_recorded ? std::vector<UseClause>{} : use_clauses(source, tree, st);
    // Groups, text forms and single clauses with a comment give fewer than two clauses and pass
    // through unchanged.
    if (clauses.size() < 2) {
      out.push_back(st);
      continue;
    }
    for (const UseClause& clause : clauses) {
      // The copy keeps the text, range and unset fully_recorded flag of the whole declaration.
      // Several results therefore share one byte range, and a range no longer identifies a single
      // statement.
      ImportStatement one = st;
      one.module_path = clause.module;
      one.detail.value = ImportDetail::Structured{{}, std::nullopt, clause.alias, {}, clause.import_kind};
      out.push_back(std::move(one));
    }
  }
  return out;
}

}  // namespace qor::imports::php
