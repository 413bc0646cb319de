/*
 * Turns a request to add or remove an import into byte-range edits over a parsed file. Adding goes
 * through plan_add_import, which drops what is already bound, then tries to extend an existing
 * statement, and last picks an offset for a new line; the plan is returned unapplied. Removing
 * takes two calls: find_matching_imports gives indices into the file's import list, and
 * remove_statements or remove_binding turns them into cuts that apply_edits splices. Offsets refer
 * to the unedited source, so text, tree and import list must describe the same state of the file.
 */
#include "imports/edits.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstring>

#include "imports/edit_guards.h"
#include "imports/mod/es.h"
#include "imports/mod/go.h"
#include "imports/mod/nodes.h"
#include "imports/mod/specifiers.h"
#include "imports/php/php.h"
#include "parser/fresh_parse.h"
#include "support/text.h"

namespace qor::imports {
namespace {

using parser::LangId;

bool is_es(LangId lang) {
  return lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript || lang == LangId::Vue;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The cuts that take the elements marked in `drop` out of a comma-separated list, each with one
// comma: a run of dropped elements goes with the comma after it and the white space after that
// comma, a run at the end with the comma before it. Comments between elements stay. At least one
// element is kept.
std::vector<ByteRange> list_cuts(std::string_view source, const std::vector<ByteRange>& items,
                                 const std::vector<bool>& drop) {
  // With `a, b, c` at bytes 0, 3 and 6, dropping b cuts [3,6) and leaves `a, c`; dropping c cuts
  // [4,7) and leaves `a, b`; dropping both b and c is one run, cut as [1,7). Items must be in
  // source order and `drop` as long as `items`. If every element is marked, no cut comes out, so
  // callers deal with that case first.
  std::vector<ByteRange> cuts;
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n;) {
    if (!drop[i]) {
      ++i;
      continue;
    }
    // Neighbouring dropped elements are taken as one run, so their cuts can't overlap or both
    // claim the same comma.
    std::size_t j = i;
    while (j + 1 < n && drop[j + 1]) ++j;
    if (j + 1 < n) {
      const std::size_t next = items[j + 1].start;
      std::size_t end = items[j].end;
      const auto comma = source.substr(end, next - end).find(',');
      // Without a comma in the gap the cut runs up to the next element, which keeps its own text
      // whole.
      if (comma == std::string_view::npos) {
        end = next;
      } else {
        end += comma + 1;
        while (end < next && is_space(source[end])) ++end;
      }
      cuts.push_back({items[i].start, end});
    } else if (i > 0) {
      const std::size_t prev = items[i - 1].end;
      // The search runs backwards from the dropped element, so the cut starts at the comma nearest
      // to it.
      const auto comma = source.substr(prev, items[i].start - prev).rfind(',');
      cuts.push_back({comma == std::string_view::npos ? prev : prev + comma, items[j].end});
    }
    i = j + 1;
  }
  return cuts;
}

// A statement's syntax node, with the shift that maps its offsets into the file (a Vue script is
// parsed on its own).
struct StatementNode {
  // For Vue, `node` points into this tree, so the node may be used only while the struct that
  // holds it is alive.
  parser::Tree script_tree;  // Vue only
  TSNode node{};
  std::size_t shift = 0;
  bool found = false;
};

// Finds the root's child whose byte range is exactly the statement's; a statement nested deeper,
// or one whose range differs by a byte, is not found. Callers must test `found` before they touch
// `node`, since a missing script, a failed parse and an absent tree all end the same way.
StatementNode statement_node(LangId lang, const FileImports& file, const ImportStatement& st) {
  StatementNode out;
  const parser::Tree* tree = &file.tree;
  if (lang == LangId::Vue) {
    auto region = vue_script_region(file.tree);
    // A region that runs past the text can't be cut out of it, so the statement counts as not
    // found.
    if (!region || region->end > file.source.size()) return out;
    auto parsed = parser::parse_with_fresh_parser(
        LangId::TypeScript, std::string_view(file.source).substr(region->start, region->end - region->start),
        "<vue script>");
    if (!parsed) return out;
    out.script_tree = std::move(*parsed);
    // Offsets in the script's own tree start at 0. If the script's content starts at byte 10, a
    // node at 5 there is at 15 in the file, which is the scale that byte_range uses.
    out.shift = region->start;
    tree = &out.script_tree;
  }
  if (!*tree) return out;
  nodes::for_each_child(tree->root(), [&](TSNode child) {
    if (!out.found && ts_node_start_byte(child) + out.shift == st.byte_range.start &&
        ts_node_end_byte(child) + out.shift == st.byte_range.end) {
      out.node = child;
      out.found = true;
    }
  });
  return out;
}

ByteRange shifted(TSNode node, std::size_t shift) {
  return {ts_node_start_byte(node) + shift, ts_node_end_byte(node) + shift};
}

// The children of a Python statement in its field "name": the modules of `import a, b`, the
// members of `from m import a, b`.
std::vector<ByteRange> python_name_items(const StatementNode& sn) {
  std::vector<ByteRange> out;
  const std::uint32_t n = ts_node_child_count(sn.node);
  // The field is read by child index because the commas and keywords between the names are
  // children too, and they carry no "name" field. An alias stays part of its item, so `a as b` is
  // one range.
  for (std::uint32_t i = 0; i < n; ++i) {
    const char* field = ts_node_field_name_for_child(sn.node, i);
    if (field && std::strcmp(field, "name") == 0) out.push_back(shifted(ts_node_child(sn.node, i), sn.shift));
  }
  return out;
}

std::string_view slice(std::string_view source, ByteRange r) { return source.substr(r.start, r.end - r.start); }

// The whole statement with its line end, and in Rust the attributes directly above it.
ByteRange whole_statement(LangId lang, const FileImports& file, const ImportStatement& st) {
  // The line end goes too, so that removing a statement leaves no empty line behind. When
  // something other than a line end follows the statement, the cut stops at the statement's end.
  return {statement_lead_start(lang, file.tree, st), past_line_end(file.source, st.byte_range.end)};
}

// Cuts of the elements of `items` whose text `matches`; the whole statement when none would stay.
// Nothing when none matches.
std::optional<std::vector<TextEdit>> cut_dropped(LangId lang, const FileImports& file, const ImportStatement& st,
                                                 const std::vector<ByteRange>& items, const std::vector<bool>& drop) {
  const bool any = std::find(drop.begin(), drop.end(), true) != drop.end();
  const bool all = std::find(drop.begin(), drop.end(), false) == drop.end();
  // This test comes before the one for `all`, because an empty list satisfies both "none dropped"
  // and "all dropped" and must not delete the statement.
  if (!any) return std::nullopt;
  if (all) return std::vector<TextEdit>{{whole_statement(lang, file, st), ""}};
  std::vector<TextEdit> edits;
  for (const ByteRange& cut : list_cuts(file.source, items, drop)) edits.push_back({cut, ""});
  return edits;
}

std::optional<std::vector<TextEdit>> cut_matching(LangId lang, const FileImports& file, const ImportStatement& st,
                                                  const std::vector<ByteRange>& items, auto&& matches) {
  // `matches` gets each item's text as written in the file, alias included, so it has to take the
  // name or alias out itself.
  std::vector<bool> drop(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) drop[i] = matches(slice(file.source, items[i]));
  return cut_dropped(lang, file, st, items, drop);
}

// PHP `use A\B, C\D;`: the clauses that import `module` go, each with one comma; the others stay.
std::optional<std::vector<TextEdit>> php_cut_clauses(const FileImports& file, const ImportStatement& st,
                                                     std::string_view module) {
  // Nothing is returned when the model already holds the whole statement, when there is only one
  // clause, or when no clause names the module. The caller then removes the statement as a whole.
  if (st.fully_recorded) return std::nullopt;
  const std::vector<php::UseClause> clauses = php::use_clauses(file.source, file.tree, st);
  if (clauses.size() < 2) return std::nullopt;
  std::vector<ByteRange> items;
  std::vector<bool> drop;
  for (const php::UseClause& clause : clauses) {
    items.push_back(clause.range);
    drop.push_back(clause.module == module);
  }
  return cut_dropped(LangId::Php, file, st, items, drop);
}

// Matches an item by either of its names: `foo as bar` is found by "foo" and by "bar". The
// returned function keeps only a view of `name`, so the text behind it must outlive the function.
auto binds(std::string_view name) {
  return [name](std::string_view item) { return specifier_name(item) == name || specifier_alias(item) == name; };
}

// --- Rust -------------------------------------------------------------------------------------

// The cut that takes one element of a use tree out of its brace list; a list left empty goes with
// the element that holds it, and the top list left empty takes the whole statement.
TextEdit rust_cut_element(const FileImports& file, const ImportStatement& st, const UseTree& tree, int element) {
  // Ranges in the use tree count from the start of the statement's path, and this offset moves
  // them into the file.
  const std::size_t base = rust_argument_offset(st);
  // Climbs from the element to the nearest list that has something else in it. For `use
  // a::{b::{c}, d};` without c, the inner list holds c alone, so the climb goes to its owner
  // `b::{c}`, and the cut leaves `use a::{d};`. A negative index means no enclosing element is
  // left, and the whole statement goes.
  while (element >= 0) {
    const UseList& list = tree.lists[static_cast<std::size_t>(tree.elements[static_cast<std::size_t>(element)].list)];
    if (list.elements.size() > 1) {
      std::vector<ByteRange> items;
      std::vector<bool> drop;
      for (int e : list.elements) {
        const ByteRange r = tree.elements[static_cast<std::size_t>(e)].range;
        items.push_back({r.start + base, r.end + base});
        drop.push_back(e == element);
      }
      // The list has at least two elements and exactly one is marked, so there is exactly one cut
      // and front() is valid.
      return {list_cuts(file.source, items, drop).front(), ""};
    }
    element = list.owner;
  }
  return {whole_statement(LangId::Rust, file, st), ""};
}

std::optional<TextEdit> rust_remove_leaves(const FileImports& file, const ImportStatement& st, auto&& leaf_matches) {
  const UseTree tree = parse_use_tree(st.module_path);
  for (const UseLeaf& leaf : tree.leaves) {
    if (leaf_matches(leaf)) return rust_cut_element(file, st, tree, leaf.element);
  }
  return std::nullopt;
}

std::optional<TextEdit> rust_merge(const ImportStatement& target,
                                   std::vector<std::string> names) {
  const UseTree tree = parse_use_tree(target.module_path);
  // A path without braces has no list to extend; the caller then writes a separate statement.
  if (tree.lists.empty()) return std::nullopt;
  sort_specifiers(names);
  std::string joined = nodes::join(names, ", ");
  const std::string_view arg = target.module_path;
  const UseList& top = tree.lists.front();
  // Steps back from the closing brace over white space, so the names land right after the last
  // element or comma and the brace keeps its place, even on its own line.
  std::size_t last = std::min(top.close, arg.size());
  while (last > top.open + 1 && (arg[last - 1] == ' ' || arg[last - 1] == '\t' || arg[last - 1] == '\n' ||
                                 arg[last - 1] == '\r'))
    --last;
  std::string text;
  // Three endings are told apart. `{}` takes the names alone; `{b,}` takes " c," and becomes `{b,
  // c,}`, keeping its trailing comma; `{b}` takes ", c" and becomes `{b, c}`. Existing elements
  // keep their order, since only the new names were sorted.
  if (last == top.open + 1) text = joined;
  else if (arg[last - 1] == ',') text = " " + joined + ",";
  else text = ", " + joined;
  const std::size_t at = rust_argument_offset(target) + last;
  return TextEdit{{at, at}, std::move(text)};
}

// --- ES ---------------------------------------------------------------------------------------

// The named specifiers and the clause elements (default, named list, namespace) of an ES statement.
struct EsParts {
  std::vector<ByteRange> specifiers;
  std::vector<ByteRange> clause;
  // Each of these is also an entry in `clause`, with the same range; the removal code finds the
  // element to drop by comparing ranges.
  std::optional<ByteRange> named, default_, namespace_;
};

EsParts es_parts(const StatementNode& sn) {
  EsParts out;
  nodes::for_each_child(sn.node, [&](TSNode clause) {
    if (!nodes::is(clause, "import_clause")) return;
    nodes::for_each_child(clause, [&](TSNode el) {
      // Commas are unnamed nodes and must stay out of `clause`, as its size decides whether the
      // whole statement goes.
      if (!ts_node_is_named(el)) return;
      const ByteRange r = shifted(el, sn.shift);
      out.clause.push_back(r);
      if (nodes::is(el, "identifier")) out.default_ = r;
      else if (nodes::is(el, "namespace_import")) out.namespace_ = r;
      else if (nodes::is(el, "named_imports")) {
        out.named = r;
        nodes::for_each_child(el, [&](TSNode spec) {
          if (nodes::is(spec, "import_specifier")) out.specifiers.push_back(shifted(spec, sn.shift));
        });
      }
    });
  });
  return out;
}

std::optional<std::vector<TextEdit>> es_remove_binding(LangId lang, const FileImports& file, const ImportStatement& st,
                                                       std::string_view name) {
  const StatementNode sn = statement_node(lang, file, st);
  if (!sn.found) return std::nullopt;
  const EsParts parts = es_parts(sn);
  // Takes out one part of the clause. `import D, { a } from "m"` without its named list becomes
  // `import D from "m"`; when the part is the only one, the statement is removed.
  auto cut_clause_element = [&](ByteRange element) -> std::vector<TextEdit> {
    if (parts.clause.size() <= 1) return {{whole_statement(lang, file, st), ""}};
    std::vector<bool> drop;
    for (const ByteRange& r : parts.clause) drop.push_back(r == element);
    std::vector<TextEdit> edits;
    for (const ByteRange& cut : list_cuts(file.source, parts.clause, drop)) edits.push_back({cut, ""});
    return edits;
  };
  const auto match = binds(name);
  const bool named_match = std::any_of(parts.specifiers.begin(), parts.specifiers.end(),
                                       [&](const ByteRange& r) { return match(slice(file.source, r)); });
  if (named_match) {
    // If every specifier matches, the braces go as well, through the clause, rather than leaving
    // an empty list. Otherwise only the matching specifiers are cut, so `{ a, b }` without a
    // becomes `{ b }`.
    const bool all = std::all_of(parts.specifiers.begin(), parts.specifiers.end(),
                                 [&](const ByteRange& r) { return match(slice(file.source, r)); });
    if (all) return cut_clause_element(*parts.named);
    return cut_matching(lang, file, st, parts.specifiers, match);
  }
  // Default and namespace names are compared with the model, while the range to cut comes from the
  // syntax tree; both must be there. Named specifiers were tried first, so they win when a name
  // occurs in both places.
  if (st.default_import == name && parts.default_) return cut_clause_element(*parts.default_);
  if (st.namespace_import == name && parts.namespace_) return cut_clause_element(*parts.namespace_);
  return std::nullopt;
}

// --- Scala and the printers of the other languages ----------------------------------------------

std::vector<std::string> split_top_level_commas(std::string_view s) {
  std::vector<std::string> out;
  // Commas inside brackets don't split: `a, b(c, d)` gives "a" and " b(c, d)". Pieces are not
  // trimmed, and a trailing comma or empty input yields an empty last piece, which the caller has
  // to expect.
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      out.emplace_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  out.emplace_back(s.substr(from));
  return out;
}

// Rewrites `C => D` as "C as D", the form that binds() can take apart, so a Scala 2 rename is
// found by either name. The result serves for comparison only and is never written to the file.
std::string scala_comparable(std::string_view piece) {
  if (auto arrow = piece.find("=>"); arrow != std::string_view::npos)
    return std::string(text::trim_whitespace(piece.substr(0, arrow))) + " as " +
           std::string(text::trim_whitespace(piece.substr(arrow + 2)));
  return std::string(piece);
}

std::optional<TextEdit> scala_remove_binding(const FileImports& file, const ImportStatement& st, std::string_view name) {
  const auto match = binds(name);
  std::vector<std::string> kept_names;
  for (const std::string& n : st.names)
    if (!match(n)) kept_names.push_back(n);
  // The model's names decide first whether anything is bound here, and whether anything would
  // remain; only then is the text looked at.
  if (kept_names.size() == st.names.size()) return std::nullopt;
  if (kept_names.empty()) return TextEdit{whole_statement(LangId::Scala, file, st), ""};
  const std::string& raw = st.raw_text;
  const auto open = raw.find('{');
  const auto close = raw.rfind('}');
  // Kept selectors are copied from the raw text, which preserves the syntax they were written in.
  // `import a.{B, C => D}` without D splits into "B" and "C => D", drops the second and gives
  // `import a.{B}`. Empty pieces, as after a trailing comma, are dropped too.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    std::vector<std::string> kept;
    std::size_t dropped = 0;
    for (const std::string& piece : split_top_level_commas(std::string_view(raw).substr(open + 1, close - open - 1))) {
      const std::string_view t = text::trim_whitespace(piece);
      if (t.empty() || match(scala_comparable(t))) ++dropped;
      else kept.emplace_back(t);
    }
    if (!kept.empty() && dropped > 0)
      return TextEdit{st.byte_range, raw.substr(0, open + 1) + nodes::join(kept, ", ") + raw.substr(close)};
  }
  // Reached when there are no braces, or when the text inside them gave nothing to drop or nothing
  // to keep; the statement is then printed from the names that remain.
  ImportSpec spec;
  spec.module = st.module_path;
  spec.names = kept_names;
  if (st.default_import) spec.default_import = *st.default_import;
  return TextEdit{st.byte_range, generate_import_line_for_lang(LangId::Scala, spec)};
}

// Another language's statement, printed again from the model: only when the model records all of
// it, so that nothing the user wrote is lost.
std::optional<TextEdit> reprint_remove_binding(LangId lang, const FileImports& file, const ImportStatement& st,
                                               std::string_view name) {
  const auto match = binds(name);
  const TextEdit removal{whole_statement(lang, file, st), ""};
  auto reprint = [&](std::span<const std::string> names, std::optional<std::string_view> default_import,
                     std::optional<std::string_view> namespace_) -> std::optional<TextEdit> {
    // Only a reprint needs the complete model. Removing the whole statement does not, so `removal`
    // is returned without this check.
    if (!st.fully_recorded) return std::nullopt;
    ImportSpec spec;
    spec.module = st.module_path;
    spec.names = names;
    spec.default_import = default_import;
    spec.namespace_ = namespace_;
    spec.type_only = st.kind == ImportKind::Type;
    return TextEdit{st.byte_range, generate_import_line_for_lang(lang, spec)};
  };
  auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  std::vector<std::string> rest;
  for (const std::string& n : st.names)
    if (!match(n)) rest.push_back(n);
  // A change in the count means that a listed name matched. The statement goes only if no default
  // and no namespace is left either; otherwise they are printed again with the remaining names.
  if (rest.size() != st.names.size()) {
    if (rest.empty() && !st.default_import && !st.namespace_import) return removal;
    return reprint(rest, opt(st.default_import), opt(st.namespace_import));
  }
  if (st.default_import == name) {
    if (!st.names.empty()) return reprint(st.names, std::nullopt, opt(st.namespace_import));
    if (!st.namespace_import) return removal;
    return reprint({}, std::nullopt, opt(st.namespace_import));
  }
  if (st.namespace_import == name) {
    if (st.names.empty() && !st.default_import) return removal;
    return reprint(st.names, opt(st.default_import), std::nullopt);
  }
  return std::nullopt;
}

// A leaf of `module` itself or of a path under it.
bool rust_leaf_under(const UseLeaf& leaf, std::string_view module) {
  if (leaf.glob) return false;
  // The "::" must follow the module directly and have something after it: `std::io` covers
  // `std::io::Read` but not `std::iox`.
  return leaf.path == module || (leaf.path.size() > module.size() + 2 && leaf.path.starts_with(module) &&
                                 std::string_view(leaf.path).substr(module.size(), 2) == "::");
}

// Tries the cheap comparison with the whole path first, then the tree's base, then each leaf, so
// one statement can answer to several module paths.
bool rust_statement_imports(const ImportStatement& st, std::string_view module) {
  if (st.module_path == module) return true;
  const UseTree tree = parse_use_tree(st.module_path);
  if (tree.base == module) return true;
  return std::any_of(tree.leaves.begin(), tree.leaves.end(), [&](const UseLeaf& l) { return rust_leaf_under(l, module); });
}

}  // namespace

std::size_t past_line_end(std::string_view source, std::size_t at) {
  at = std::min(at, source.size());
  // "\r\n" is tested before the single characters, since otherwise only its "\r" would be passed.
  // At the end of the text, or before any other character, the offset comes back unchanged.
  if (source.substr(at).starts_with("\r\n")) return at + 2;
  if (at < source.size() && (source[at] == '\r' || source[at] == '\n')) return at + 1;
  return at;
}

std::string apply_edits(std::string_view source, std::vector<TextEdit> edits) {
  // Edits are applied from the last start to the first, so a change in length never shifts an
  // offset still to be used. Ranges must not overlap and must lie within the source.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const TextEdit& a, const TextEdit& b) { return a.range.start > b.range.start; });
  std::string out(source);
  for (const TextEdit& e : edits) out.replace(e.range.start, e.range.end - e.range.start, e.text);
  return out;
}

std::string_view file_line_end(std::string_view source) {
  const auto nl = source.find('\n');
  // The first line feed decides for the whole file; text without one gets "\n". The test for nl >
  // 0 keeps the look at the character before it inside the text.
  return nl != std::string_view::npos && nl > 0 && source[nl - 1] == '\r' ? "\r\n" : "\n";
}

namespace {

// Where the line a statement starts on begins, when only blanks and tabs precede the statement.
std::optional<std::size_t> own_line_start(std::string_view source, std::size_t at) {
  std::size_t i = std::min(at, source.size());
  while (i > 0 && (source[i - 1] == ' ' || source[i - 1] == '\t')) --i;
  // With four blanks before a statement at byte 4 the result is 0. After `a; ` there is no line of
  // its own, so nothing is returned.
  if (i == 0 || source[i - 1] == '\n') return i;
  return std::nullopt;
}

// Perl's pragmas (`use strict;`, `use warnings;`: the lower-case module names) open the imports
// and change how everything after them compiles; a module is placed among the other modules, or
// after the last pragma when there are none.
bool is_perl_pragma(std::string_view module) { return !module.empty() && module[0] >= 'a' && module[0] <= 'z'; }

InsertPosition perl_module_position(std::string_view source, std::span<const ImportStatement> imports,
                                    ImportGroup group, std::string_view module) {
  // The copies keep their byte ranges, so the position found among the modules alone is still an
  // offset into the full file.
  std::vector<ImportStatement> modules;
  const ImportStatement* last_pragma = nullptr;
  for (const ImportStatement& st : imports) {
    if (is_perl_pragma(st.module_path)) last_pragma = &st;
    else modules.push_back(st);
  }
  if (!modules.empty() || !last_pragma) return find_insert_offset(source, modules, group, module, false);
  return {past_line_end(source, last_pragma->byte_range.end), false, false};
}

}  // namespace

ImportGroup request_group(LangId lang, const ImportRequest& request) {
  // A kind given in the request outranks what the path suggests: "system" goes with the standard
  // library, any other value with the external headers.
  if ((lang == LangId::C || lang == LangId::Cpp) && request.import_kind)
    return *request.import_kind == "system" ? ImportGroup::Stdlib : ImportGroup::External;
  return classify_group_for_lang(lang, request.module);
}

AddPlan plan_add_import(LangId lang, const FileImports& file, const ImportRequest& request) {
  AddPlan plan;
  plan.group = request_group(lang, request);
  const std::span<const ImportStatement> imports = file.block.imports;
  // Each clause of a PHP `use A\B, C\D;` is present on its own.
  const std::vector<ImportStatement> php_clauses =
      lang == LangId::Php ? php::with_every_clause(file.source, file.tree, imports) : std::vector<ImportStatement>{};
  // `rest` is the part of the request that the file doesn't bind yet. When nothing remains, the
  // plan carries no edit and only says so.
  const std::optional<ImportRequest> rest =
      unbound_part(lang, lang == LangId::Php ? std::span<const ImportStatement>(php_clauses) : imports, request);
  if (!rest) {
    plan.already_present = true;
    return plan;
  }
  const ImportRequest& r = *rest;

  // Vue is absent from this list, so named imports in a Vue script are not merged here and go on
  // to the steps below.
  const bool named_merge = lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript ||
                           lang == LangId::Python || lang == LangId::Rust;
  if (named_merge && !r.names.empty() && !r.default_import) {
    if (const ImportStatement* target = find_named_merge_target(lang, imports, r.module, r.type_only)) {
      if (lang == LangId::Rust) {
        // Rust inserts into the existing braces and leaves the rest of the statement as written.
        // If the target has none, control falls through to a new statement.
        if (auto edit = rust_merge(*target, r.names)) {
          plan.edit = std::move(*edit);
          return plan;
        }
      } else {
        // The other languages replace the whole statement with a newly printed one. Names already
        // present are skipped, so a specifier isn't listed twice, and the merged list is sorted as
        // a whole.
        std::vector<std::string> merged = target->names;
        for (const std::string& name : r.names)
          if (!specifier_present(merged, name)) merged.push_back(name);
        sort_specifiers_by_binding(merged);
        plan.edit = {target->byte_range, generate_named_import_line(lang, target->module_path, merged, r.type_only)};
        return plan;
      }
    }
  }
  // Covers a request for a default and a namespace together, as in `import D, * as ns from "m"`,
  // where a statement that imports D can take the namespace. The default's name is read from the
  // request itself, while the rest supplies the namespace still to be added.
  if (is_es(lang) && request.names.empty() && request.default_import && r.namespace_) {
    if (const ImportStatement* target =
            find_default_merge_target(imports, r.module, r.type_only, *request.default_import)) {
      plan.edit = {target->byte_range,
                   generate_import_line_from_parts(lang, target->module_path, target->names, *request.default_import,
                                                   *r.namespace_, r.type_only)};
      return plan;
    }
  }

  InsertPosition pos;
  // The white space the new line takes: that of the statement it is written beside, when that
  // statement stands on a line of its own (an indented Go block, a PHP namespace's block).
  std::optional<std::string_view> indent;
  if (!imports.empty()) {
    if (lang == LangId::Perl && !is_perl_pragma(r.module)) {
      pos = perl_module_position(file.source, imports, plan.group, r.module);
    } else {
      pos = find_insert_offset(file.source, imports, plan.group, r.module, r.type_only);
    }
    if (lang == LangId::C || lang == LangId::Cpp) pos.blank_line_before = pos.blank_line_after = false;
    // Nothing goes between a statement and the attributes written above it.
    for (const ImportStatement& st : imports)
      if (st.byte_range.start == pos.offset) pos.offset = statement_lead_start(lang, file.tree, st);
    // Looks for the neighbour whose indentation to copy: the statement that starts at the offset,
    // or the one whose line ends there. In a Go block with a tab at byte 20 and the spec at 21, an
    // offset of 21 gives a one-tab indent and moves to 20, so the new line goes above that tab
    // instead of splitting it from its spec.
    for (const ImportStatement& st : imports) {
      const std::size_t start = statement_lead_start(lang, file.tree, st);
      const std::optional<std::size_t> line = own_line_start(file.source, start);
      if (start == pos.offset) {
        if (line) {
          indent = std::string_view(file.source).substr(*line, start - *line);
          pos.offset = *line;
        }
        break;
      }
      const std::size_t after = past_line_end(file.source, st.byte_range.end);
      // The second condition demands that a line end was really passed; an offset right at a
      // statement's last byte is not a new line beside it.
      if (after == pos.offset && after > st.byte_range.end) {
        if (line) indent = std::string_view(file.source).substr(*line, start - *line);
        break;
      }
    }
  } else {
    std::optional<std::size_t> vue_start;
    if (lang == LangId::Vue) {
      if (auto region = vue_script_region(file.tree)) vue_start = region->start;
    }
    pos = first_import_position(lang, file.source, file.tree, vue_start);
  }
  // Whether a Go import is printed as a bare spec or as a full declaration depends on where it
  // lands, so this must follow the last change to the offset.
  std::string line =
      lang == LangId::Go
          ? go_import_spec_line(r.module, r.default_import, go_offset_in_grouped_import(file.tree, pos.offset))
          : generate_import_line_for_lang(lang, r.spec());
  // The copied indent replaces the printed line's own leading white space instead of adding to it.
  // The min covers a line with no other character, where the search returns npos.
  if (indent) line = std::string(*indent) + line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  const std::string_view nl = file_line_end(file.source);
  std::string text;
  if (pos.blank_line_before) text += nl;
  text += line;
  text += nl;
  if (pos.blank_line_after) text += nl;
  // An empty range makes this a pure insertion. Its text ends with a line end, so whatever stood
  // at the offset starts on a fresh line.
  plan.edit = {{pos.offset, pos.offset}, std::move(text)};
  return plan;
}

// Returns indices in ascending order, each at most once, for use with the same `file`. A statement
// that imports several modules counts if one of them matches, which is why the removal functions
// look again at what to cut.
std::vector<std::size_t> find_matching_imports(LangId lang, const FileImports& file, std::string_view module,
                                               const std::optional<std::string>& include_kind) {
  std::vector<std::size_t> out;
  const auto& imports = file.block.imports;
  for (std::size_t i = 0; i < imports.size(); ++i) {
    const ImportStatement& st = imports[i];
    bool match = st.module_path == module;
    // For includes, the model keeps the kind ("system" or "local") in default_import, so `<h>` and
    // `"h"` can be told apart. Without a requested kind, both match.
    if (match && (lang == LangId::C || lang == LangId::Cpp) && include_kind) match = st.default_import == include_kind;
    if (!match && lang == LangId::Rust) match = rust_statement_imports(st, module);
    // `import a, b` can name modules besides the one in module_path, so the statement's items are
    // read from the tree.
    if (!match && lang == LangId::Python && st.raw_text.starts_with("import")) {
      const StatementNode sn = statement_node(lang, file, st);
      if (sn.found) {
        for (const ByteRange& item : python_name_items(sn))
          match = match || specifier_name(slice(file.source, item)) == module;
      }
    }
    if (!match && lang == LangId::Php && !st.fully_recorded) {
      for (const php::UseClause& clause : php::use_clauses(file.source, file.tree, st))
        match = match || clause.module == module;
    }
    if (match) out.push_back(i);
  }
  return out;
}

std::string remove_statements(LangId lang, const FileImports& file, const std::vector<std::size_t>& matches,
                              std::string_view module) {
  std::vector<TextEdit> edits;
  for (std::size_t i : matches) {
    const ImportStatement& st = file.block.imports[i];
    if (lang == LangId::Python && !st.fully_recorded && st.raw_text.starts_with("import")) {
      // `import os, sys` without os is `import sys`.
      const StatementNode sn = statement_node(lang, file, st);
      if (sn.found) {
        auto cuts = cut_matching(lang, file, st, python_name_items(sn),
                                 [&](std::string_view item) { return specifier_name(item) == module; });
        if (cuts) {
          // When every item matches, these edits already hold the removal of the whole statement,
          // so going on to the last line of the loop would delete the same range twice.
          for (TextEdit& e : *cuts) edits.push_back(std::move(e));
          continue;
        }
      }
    }
    if (lang == LangId::Php) {
      if (auto cuts = php_cut_clauses(file, st, module)) {
        for (TextEdit& e : *cuts) edits.push_back(std::move(e));
        continue;
      }
    }
    // A statement whose full path or base is the module falls through and is removed whole.
    if (lang == LangId::Rust && st.module_path != module && parse_use_tree(st.module_path).base != module) {
      // Only what lies under the module goes; the statement's other paths stay.
      if (auto cut = rust_remove_leaves(file, st, [&](const UseLeaf& l) { return rust_leaf_under(l, module); }))
        edits.push_back(std::move(*cut));
      // This applies even if no leaf was cut: the statement also imports other paths and must not
      // be deleted whole.
      continue;
    }
    edits.push_back({whole_statement(lang, file, st), ""});
  }
  return apply_edits(file.source, std::move(edits));
}

std::string remove_binding(LangId lang, const FileImports& file, const std::vector<std::size_t>& matches,
                           std::string_view module, std::string_view name) {
  // A statement that doesn't bind the name adds no edit, so the source comes back unchanged if
  // none does.
  std::vector<TextEdit> edits;
  for (std::size_t i : matches) {
    const ImportStatement& st = file.block.imports[i];
    if (is_es(lang)) {
      if (auto cuts = es_remove_binding(lang, file, st, name))
        for (TextEdit& e : *cuts) edits.push_back(std::move(e));
    } else if (lang == LangId::Python) {
      const StatementNode sn = statement_node(lang, file, st);
      // Only `from m import ...` has members to take out; a plain `import` is left alone here.
      if (sn.found && !st.raw_text.starts_with("import")) {
        if (auto cuts = cut_matching(lang, file, st, python_name_items(sn), binds(name)))
          for (TextEdit& e : *cuts) edits.push_back(std::move(e));
      }
    } else if (lang == LangId::Rust) {
      const std::string base = parse_use_tree(st.module_path).base;
      // When the module was given as the statement's full path, braces included, leaves are
      // matched against the tree's base instead. `from` may be a view of `base`, which therefore
      // has to live until the leaves have been compared.
      const std::string_view from = st.module_path == module ? std::string_view(base) : module;
      if (auto cut = rust_remove_leaves(file, st, [&](const UseLeaf& l) { return rust_leaf_binds(l, from, name); }))
        edits.push_back(std::move(*cut));
    } else if (lang == LangId::Scala) {
      if (auto edit = scala_remove_binding(file, st, name)) edits.push_back(std::move(*edit));
    } else if (auto edit = reprint_remove_binding(lang, file, st, name)) {
      edits.push_back(std::move(*edit));
    }
  }
  return apply_edits(file.source, std::move(edits));
}

}  // namespace qor::imports
