/*
 * Builds the replacement text for a file's import block. plan_organize is the way in for a whole
 * file: its checks run first, since a refusal must come before any text is planned, then the
 * statements are organized, rendered and paired with the byte range to replace. Below it,
 * organize_statements puts statements in source order, split_at_side_effects cuts them into
 * segments, and organize_segment buckets each segment by group and hands each bucket to its
 * family's function. Buckets hold pointers into the caller's statements, which must stay alive and
 * unmoved meanwhile, while the resulting entries own their strings. The count of dropped
 * duplicates is passed down by reference and summed by append.
 */
#include "imports/organizer.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "imports/edit_guards.h"
#include "imports/mod/go.h"
#include "imports/mod/nodes.h"
#include "imports/mod/specifiers.h"
#include "support/text.h"

namespace qor::imports {
namespace {

using parser::LangId;

enum class Family { Regenerated, RustMerge, Verbatim };

// The default matters: a language added to LangId without a case here has its statements reordered
// as text, so it needs no printer.
Family family_of(LangId lang) {
  switch (lang) {
    case LangId::TypeScript: case LangId::Tsx: case LangId::JavaScript: case LangId::Python: case LangId::Go:
      return Family::Regenerated;
    case LangId::Rust: return Family::RustMerge;
    default: return Family::Verbatim;
  }
}

bool is_es(LangId lang) { return lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript; }

// Languages where a side-effect import may depend on what was loaded before it (a polyfill, a
// stylesheet, a global set by a required chunk), so it keeps its place among the others.
bool keeps_side_effect_place(LangId lang) { return is_es(lang) || lang == LangId::Vue || lang == LangId::Lua; }

// A side-effect import that keeps its place is printed from its own text in these languages.
bool side_effect_keeps_text(LangId lang) { return lang == LangId::Vue || lang == LangId::Lua; }

std::string trimmed(std::string_view s) { return std::string(text::trim_whitespace(s)); }

// The set is fixed: unlike std::isspace, the answer does not vary with the locale, and a negative
// char is a valid argument.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A `use` holds no string literal, so "//" and "/*" in it open comments; a visibility other than
// plain `pub` (`pub(crate)`, `pub(in a)`, `crate`) is recorded as "pub" and would widen on a
// reprint. `self`, aliases and nested lists are in the path text the merge works from.
bool rust_use_reprints_exactly(const ImportStatement& st) {
  const std::string_view raw = text::trim_whitespace(st.raw_text);
  if (raw.find("//") != std::string_view::npos || raw.find("/*") != std::string_view::npos) return false;
  // For Rust, default_import carries the visibility. Without one the path is all there is to
  // print.
  if (!st.default_import) return true;
  // "pub use a::b;" passes because raw[3] is a space; "pub(crate) use a::b;" stops here at the
  // "(". The size test comes first so that raw[3] exists.
  if (!raw.starts_with("pub") || raw.size() < 4 || !is_space(raw[3])) return false;
  const std::string_view rest = text::trim_whitespace(raw.substr(3));
  // What follows "use" must be able to end the keyword, as in "use a", "use::a" or "use{a, b}"; a
  // longer word that merely begins with "use" is turned down.
  return rest.starts_with("use") && rest.size() > 3 && (is_space(rest[3]) || rest[3] == ':' || rest[3] == '{');
}

// Whether printing the statement from the model gives back all it says.
bool reprints_exactly(LangId lang, const ImportStatement& st) {
  if (lang == LangId::Rust) return rust_use_reprints_exactly(st);
  // The printer quotes with "'" and copies the path as it is.
  if (is_es(lang) && st.module_path.find_first_of("'\\\n") != std::string::npos) return false;
  return st.fully_recorded;
}

std::string_view kind_name(ImportKind kind) {
  switch (kind) {
    case ImportKind::Value: return "Value";
    case ImportKind::Type: return "Type";
    case ImportKind::SideEffect: return "SideEffect";
  }
  // Reached only by a value outside the enumerators; it keeps every path returning.
  return "Value";
}

// raw_text is left unset, which is what makes render_entry print the entry from its fields.
OrganizedImport entry_of(const ImportStatement& st) {
  return {st.module_path, st.names, st.default_import, st.namespace_import, std::nullopt, st.kind};
}

// The model fields stay filled beside the text, so the entry can still be ordered by module path;
// render_entry looks at the text first.
OrganizedImport verbatim_entry(const ImportStatement& st) {
  OrganizedImport e = entry_of(st);
  e.raw_text = trimmed(st.raw_text);
  return e;
}

// A statement kept as its own text is dropped only as an exact copy of an earlier one.
void add_verbatim(const ImportStatement& st, std::set<std::string>& seen_text, std::vector<OrganizedImport>& out,
                  std::size_t& removed) {
  OrganizedImport e = verbatim_entry(st);
  // seen_text holds only statements kept as text, so one of these is never dropped against a
  // statement that is printed from the model.
  if (!seen_text.insert(*e.raw_text).second) {
    ++removed;
    return;
  }
  out.push_back(std::move(e));
}

using Bucket = std::vector<const ImportStatement*>;

// Side-effect statements first in source order, then the rest by `key`, stably.
template <class Key>
Bucket side_effects_then_sorted(const Bucket& bucket, Key&& key) {
  Bucket out, rest;
  for (const ImportStatement* st : bucket) (st->kind == ImportKind::SideEffect ? out : rest).push_back(st);
  // The key is computed anew for each comparison and may be a view, so it must point at storage
  // that outlives the sort. Ties keep source order, which makes the earliest of several equal
  // statements the one that survives de-duplication.
  std::stable_sort(rest.begin(), rest.end(),
                   [&](const ImportStatement* a, const ImportStatement* b) { return key(*a) < key(*b); });
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Drops repeats but merges nothing. With names {b, a} and then {a, b} from module m, both keys
// become "m|Value|a,b||", so the second goes and removed rises by one; {a} and {a, b} give
// different keys and both stay.
std::vector<OrganizedImport> regenerated_bucket(const Bucket& bucket, LangId lang, std::size_t& removed) {
  std::vector<OrganizedImport> out;
  std::set<std::string> seen, seen_text;
  const Bucket ordered =
      side_effects_then_sorted(bucket, [](const ImportStatement& st) -> std::string_view { return st.module_path; });
  for (const ImportStatement* st : ordered) {
    if (!reprints_exactly(lang, *st)) {
      add_verbatim(*st, seen_text, out, removed);
      continue;
    }
    OrganizedImport e = entry_of(*st);
    // Must come before the key is built, or the same names in another order would count as a
    // different import.
    sort_specifiers(e.names);
    std::string key = fmt::format("{}|{}|{}|{}|{}", e.module_path, kind_name(e.kind), nodes::join(e.names, ","),
                                  e.default_import.value_or(""), e.namespace_import.value_or(""));
    if (!seen.insert(std::move(key)).second) {
      ++removed;
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Works on its own copy, so the statement keeps its written order. Alternatives of the variant
// that have no `named` member pass through untouched.
ImportDetail with_sorted_names(ImportDetail detail) {
  std::visit(
      [](auto& v) {
        if constexpr (requires { v.named; }) sort_specifiers(v.named);
      },
      detail.value);
  return detail;
}

// Works in two passes: repeats are dropped in source order, then the survivors are sorted.
// Splitting the passes lets the first copy win whatever its text sorts like.
std::vector<OrganizedImport> verbatim_bucket(const Bucket& bucket, std::size_t& removed) {
  struct Kept {
    const ImportStatement* st;
    ImportDetail detail;
    std::string text;
  };
  std::vector<Kept> kept;
  // Holds indices into `kept` because its elements move when the vector grows. The keys are views
  // of the statements' own module_path, so they last as long as the bucket's pointers do.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_module;
  for (const ImportStatement* st : bucket) {
    std::string text = trimmed(st->raw_text);
    // A statement with blank text has nothing to print; it is left out without being counted as a
    // duplicate.
    if (text.empty()) continue;
    ImportDetail detail = with_sorted_names(st->detail);
    auto& same_module = by_module[st->module_path];
    // What the model does not record may differ between two statements of equal key: those go
    // only as exact copies.
    const bool copy = std::any_of(same_module.begin(), same_module.end(), [&](std::size_t i) {
      const Kept& k = kept[i];
      if (k.st->kind != st->kind || !(k.detail == detail)) return false;
      return (k.st->fully_recorded && st->fully_recorded) || k.text == text;
    });
    if (copy) {
      ++removed;
      continue;
    }
    same_module.push_back(kept.size());
    kept.push_back({st, std::move(detail), std::move(text)});
  }
  Bucket order;
  // Points at strings inside `kept`, which is safe only because nothing is added to `kept` from
  // here on.
  std::unordered_map<const ImportStatement*, const std::string*> text_of;
  for (const Kept& k : kept) {
    order.push_back(k.st);
    text_of[k.st] = &k.text;
  }
  // The sort key is the whole trimmed text, not the module path, so the leading words of a
  // statement take part in the order.
  order = side_effects_then_sorted(order, [&](const ImportStatement& st) -> std::string_view { return *text_of[&st]; });
  std::vector<OrganizedImport> out;
  for (const ImportStatement* st : order) {
    OrganizedImport e = entry_of(*st);
    e.raw_text = *text_of[st];
    out.push_back(std::move(e));
  }
  return out;
}

// Splits at every comma outside (), [] and {}; pieces trimmed, empty ones dropped.
std::vector<std::string> split_members(std::string_view list) {
  // "a, b::{c, d}, e," gives "a", "b::{c, d}" and "e": the inner comma is seen at depth 1 and
  // passed over, and the empty piece after the last comma is dropped.
  std::vector<std::string> out;
  int depth = 0;
  std::size_t from = 0;
  auto piece = [&](std::size_t to) {
    if (std::string m = trimmed(list.substr(from, to - from)); !m.empty()) out.push_back(std::move(m));
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      piece(i);
      from = i + 1;
    }
  }
  // The last member has no comma after it, so it is taken here.
  piece(list.size());
  return out;
}

// One `use` taken apart for merging. Without a prefix the path cannot be merged and `members` is
// empty; rust_bucket then keeps `path` whole.
struct RustUseParts {
  std::string path;
  std::optional<std::string> prefix;
  std::vector<std::string> members;
  bool is_pub = false;
  ImportKind kind = ImportKind::Value;
};

// "a::b::{C, D}" gives prefix "a::b" with members "C" and "D"; "a::b::C" gives the same prefix
// with member "C"; a bare "a" gives no prefix.
RustUseParts rust_use_parts(const ImportStatement& st) {
  RustUseParts p{st.module_path, std::nullopt, {}, st.default_import == "pub", st.kind};
  const std::string_view path = p.path;
  if (path.find('{') != std::string_view::npos) {
    const auto open = path.find("::{");
    // A list with nothing before it, such as "{a, b}", has no prefix to merge under.
    if (open == std::string_view::npos) return p;
    p.prefix = std::string(path.substr(0, open));
    // Skips the three characters of "::{" and leaves off the last one, the closing brace. For
    // "a::{b, c}", open is 1 and the size 9, so this takes 4 characters from offset 4: "b, c". The
    // first "::{" is the outermost, so nested lists stay whole inside their member.
    p.members = split_members(path.substr(open + 3, path.size() - (open + 3) - 1));
  } else if (const auto last = path.rfind("::"); last != std::string_view::npos) {
    // The prefix may be present but empty: "::a" gives "" and "a", which join again as "::a". It
    // therefore never merges with a plain "a", which has no prefix at all.
    p.prefix = std::string(path.substr(0, last));
    p.members = {std::string(path.substr(last + 2))};
  }
  return p;
}

// `use a::b::self;` does not compile: a lone `self` (or `self as x`) keeps its braces.
bool is_self_member(std::string_view member) { return member == "self" || member.starts_with("self "); }

// Collects members under their prefix, then prints one `use` per key. `use a::{b, c};` and `use
// a::{c, d};` become `use a::{b, c, d};` with one duplicate counted, the second "c". Merging
// statements that share no member counts nothing.
std::vector<OrganizedImport> rust_bucket(const Bucket& bucket, std::size_t& removed) {
  using Key = std::tuple<std::string, ImportKind, bool>;
  // Visibility and kind belong to the key because a merged `use` has just one of each: joining a
  // `pub use` with a private one would change what is exported.
  std::map<Key, std::vector<std::string>> merged;
  std::vector<OrganizedImport> standalone;
  std::set<std::tuple<std::string, ImportKind, bool>> standalone_seen;
  std::set<std::string> seen_text;
  for (const ImportStatement* st : bucket) {
    if (!rust_use_reprints_exactly(*st)) {
      add_verbatim(*st, seen_text, standalone, removed);
      continue;
    }
    RustUseParts p = rust_use_parts(*st);
    if (!p.prefix) {
      if (!standalone_seen.insert({p.path, p.kind, p.is_pub}).second) {
        ++removed;
        continue;
      }
      OrganizedImport e;
      e.module_path = std::move(p.path);
      if (p.is_pub) e.default_import = "pub";
      e.kind = p.kind;
      standalone.push_back(std::move(e));
      continue;
    }
    // The entry is created even when the list is empty, so `use a::{};` is not lost.
    auto& members = merged[{*p.prefix, p.kind, p.is_pub}];
    for (std::string& m : p.members) {
      // Members are compared as text, so "b" and "b as c" are different and both stay.
      if (std::find(members.begin(), members.end(), m) != members.end()) ++removed;
      else members.push_back(std::move(m));
    }
  }
  std::vector<OrganizedImport> out;
  for (auto& [key, members] : merged) {
    const auto& [prefix, kind, is_pub] = key;
    OrganizedImport e;
    // A single member loses its braces: `use a::{b};` comes back as `use a::b;`.
    if (members.size() == 1 && !is_self_member(members.front())) {
      e.module_path = prefix + "::" + members.front();
    } else {
      // Byte order, so capitals come before lower case and "self" follows "Read".
      std::stable_sort(members.begin(), members.end());
      e.module_path = prefix + "::{" + nodes::join(members, ", ") + "}";
    }
    if (is_pub) e.default_import = "pub";
    e.kind = kind;
    out.push_back(std::move(e));
  }
  out.insert(out.end(), std::make_move_iterator(standalone.begin()), std::make_move_iterator(standalone.end()));
  // Puts merged, standalone and verbatim entries into one order. On equal paths the merged entry
  // comes first, as it was added first.
  std::stable_sort(out.begin(), out.end(),
                   [](const OrganizedImport& a, const OrganizedImport& b) { return a.module_path < b.module_path; });
  return out;
}

// Neighbouring groups of the same kind are not joined here; render_groups closes the gap between
// them instead.
void append(OrganizedImports& into, OrganizedImports&& part) {
  into.removed_duplicates += part.removed_duplicates;
  for (OrganizedGroup& g : part.groups) into.groups.push_back(std::move(g));
}

std::string render_entry(const OrganizedImport& e, LangId lang) {
  if (e.raw_text) return *e.raw_text;
  if (lang == LangId::Rust) return fmt::format("{}use {};", e.default_import == "pub" ? "pub " : "", e.module_path);
  if (lang == LangId::Go) return go_import_spec_line(e.module_path, e.default_import, false);
  // Only a lone namespace import is printed here; together with a default or named import it goes
  // to the general printer below.
  if (is_es(lang) && e.names.empty() && !e.default_import && e.namespace_import) {
    return fmt::format("import {}* as {} from '{}';", e.kind == ImportKind::Type ? "type " : "", *e.namespace_import,
                       e.module_path);
  }
  return generate_import_line_from_parts(lang, e.module_path, e.names, e.default_import, e.namespace_import,
                                         e.kind == ImportKind::Type);
}

// Every lone "\n" of `text` as `line_end`.
std::string with_line_end(std::string text, std::string_view line_end) {
  // Rendering writes "\n", while statement text and kept gaps may already hold "\r\n". With "\r\n"
  // as the line end, "a\r\nb\nc" becomes "a\r\nb\r\nc"; without the look at the preceding
  // character the first break would turn into "\r\r\n".
  if (line_end == "\n") return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += line_end;
    else out += text[i];
  }
  return out;
}

template <class F>
void for_each_import_declaration(const parser::Tree& tree, F&& f) {
  if (!tree) return;
  nodes::for_each_child(tree.root(), [&](TSNode child) {
    if (nodes::is(child, "import_declaration")) f(child);
  });
}

bool is_comment_node(TSNode node) {
  // A substring test, since grammars name these nodes differently, for example "comment",
  // "line_comment" and "block_comment".
  return std::string_view(ts_node_type(node)).find("comment") != std::string_view::npos;
}

// Rust: an attribute written above the first `use` (comments may stand between) applies to it;
// once the block is reordered it would apply to whichever use comes first.
bool rust_attributes_on_first_use(const parser::Tree& tree, const ImportStatement& first) {
  if (!tree) return false;
  TSNode root = tree.root();
  const std::uint32_t n = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Finds the top-level node by its start offset; if none starts there, the answer is false.
    if (ts_node_start_byte(ts_node_child(root, i)) != first.byte_range.start) continue;
    // Walks upwards from the node just before `i` to the first child. Testing before the decrement
    // keeps the unsigned index from wrapping: with i = 2 it visits 1, then 0, and with i = 0
    // nothing.
    for (std::uint32_t j = i; j-- > 0;) {
      TSNode prev = ts_node_child(root, j);
      if (nodes::is(prev, "attribute_item")) return true;
      if (!is_comment_node(prev)) return false;
    }
    return false;
  }
  return false;
}

// cgo reads the comment directly above `import "C"` as C source, but only while that declaration
// holds "C" alone: folded into a block, or moved below another import, the preamble is lost and
// the package no longer builds.
bool go_cgo_preamble_detached(const parser::Tree& tree, const std::vector<ImportStatement>& imports,
                              const OrganizedImports& organized, bool folds) {
  auto c = std::find_if(imports.begin(), imports.end(),
                        [](const ImportStatement& st) { return st.module_path == "C"; });
  if (c == imports.end() || !tree) return false;
  bool preamble = false;
  TSNode previous{};
  bool have_previous = false;
  nodes::for_each_child(tree.root(), [&](TSNode child) {
    // Tests containment, not equality, so that a statement whose range is only part of its
    // declaration still finds that declaration.
    if (ts_node_start_byte(child) <= c->byte_range.start && c->byte_range.end <= ts_node_end_byte(child))
      preamble = preamble || (have_previous && is_comment_node(previous));
    previous = child;
    have_previous = true;
  });
  if (!preamble) return false;
  // Folding puts "C" inside parentheses, so the preamble is detached wherever the entry lands.
  if (folds || organized.groups.empty()) return true;
  // plan_organize has already refused comments between declarations, so the preamble stands above
  // the first one, outside the replaced range, and stays where it is. It still belongs to "C" only
  // if that is the first entry printed, without an alias. Both front() calls rely on groups never
  // being empty.
  const OrganizedImport& first = organized.groups.front().imports.front();
  return first.module_path != "C" || first.default_import.has_value();
}

}  // namespace

OrganizedImports organize_segment(std::span<const ImportStatement> statements, LangId lang) {
  // The group's numeric value is the index, so ImportGroup must stay within 0 to 2, and the order
  // of its enumerators is the order of the groups in the output. A further group needs a larger
  // array.
  std::array<Bucket, 3> buckets;
  for (const ImportStatement& st : statements) buckets[static_cast<std::size_t>(st.group)].push_back(&st);
  OrganizedImports out;
  for (std::size_t g = 0; g < buckets.size(); ++g) {
    if (buckets[g].empty()) continue;
    std::vector<OrganizedImport> entries;
    switch (family_of(lang)) {
      case Family::Regenerated: entries = regenerated_bucket(buckets[g], lang, out.removed_duplicates); break;
      case Family::RustMerge: entries = rust_bucket(buckets[g], out.removed_duplicates); break;
      case Family::Verbatim: entries = verbatim_bucket(buckets[g], out.removed_duplicates); break;
    }
    // A bucket can come back empty when its statements had only blank text. Skipping it keeps the
    // rule that a group has at least one entry.
    if (!entries.empty()) out.groups.push_back({static_cast<ImportGroup>(g), std::move(entries)});
  }
  return out;
}

// For a, s, b with s a side-effect import, the result is the groups of [a], then s alone, then the
// groups of [b]. Nothing crosses s, so an import repeated on both sides of it is kept twice, and
// repeated side-effect imports all stay.
OrganizedImports split_at_side_effects(std::span<const ImportStatement> statements, LangId lang) {
  const bool any_side_effect = std::any_of(statements.begin(), statements.end(),
                                           [](const ImportStatement& st) { return st.kind == ImportKind::SideEffect; });
  if (!keeps_side_effect_place(lang) || !any_side_effect) return organize_segment(statements, lang);
  OrganizedImports out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const ImportStatement& st = statements[i];
    if (st.kind != ImportKind::SideEffect) continue;
    // The segment is empty when a side-effect import comes first or directly follows another; it
    // then adds no group.
    append(out, organize_segment(statements.subspan(from, i - from), lang));
    OrganizedImport e = entry_of(st);
    sort_specifiers(e.names);
    if (side_effect_keeps_text(lang) || !reprints_exactly(lang, st)) {
      // With blank source text raw_text stays unset, and the entry is printed from its fields.
      if (std::string text = trimmed(st.raw_text); !text.empty()) e.raw_text = std::move(text);
    }
    out.groups.push_back({st.group, {std::move(e)}});
    from = i + 1;
  }
  // The statements after the last side-effect import. If that was the final statement, from equals
  // the size and the span is empty.
  append(out, organize_segment(statements.subspan(from), lang));
  return out;
}

OrganizedImports organize_statements(std::span<const ImportStatement> statements, LangId lang) {
  auto by_start = [](const ImportStatement& a, const ImportStatement& b) {
    return a.byte_range.start < b.byte_range.start;
  };
  // Copies the statements only when they are out of order. The result owns its strings, so the
  // local copy below may go away on return.
  if (std::is_sorted(statements.begin(), statements.end(), by_start)) return split_at_side_effects(statements, lang);
  std::vector<ImportStatement> sorted(statements.begin(), statements.end());
  std::stable_sort(sorted.begin(), sorted.end(), by_start);
  return split_at_side_effects(sorted, lang);
}

std::string render_groups(std::span<const OrganizedGroup> groups, LangId lang) {
  std::string out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Three groups of kinds A, A, B are parted first by a plain line break, then by a blank line,
    // so a side-effect import kept in place does not open a gap among its own kind.
    if (g > 0) out += groups[g].group == groups[g - 1].group ? "\n" : "\n\n";
    for (std::size_t i = 0; i < groups[g].imports.size(); ++i) {
      if (i > 0) out += '\n';
      out += render_entry(groups[g].imports[i], lang);
    }
  }
  return out;
}

std::string render_go_block(std::span<const OrganizedGroup> groups) {
  std::string out = "import (\n";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // No comparison of kinds is needed: Go is not cut at side-effect imports, so each kind appears
    // at most once.
    if (g > 0) out += '\n';
    for (const OrganizedImport& e : groups[g].imports) {
      out += go_import_spec_line(e.module_path, e.default_import, true);
      out += '\n';
    }
  }
  return out + ")";
}

// Expects statements in source order without overlap, since gap lengths are unsigned differences.
// For a, b, a comment, c, the runs are [0, 2) and [2, 3). Each run is organized alone, so
// duplicates in different runs both stay.
OrganizedText organize_runs(std::string_view source, LangId lang, std::span<const ImportStatement> statements) {
  OrganizedText out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const bool last = i + 1 == statements.size();
    if (!last && classify_gap(source, lang, statements[i].byte_range.end, statements[i + 1].byte_range.start) !=
                     GapKind::Comments)
      continue;
    OrganizedImports run = organize_statements(statements.subspan(from, i + 1 - from), lang);
    // Render before the append below, which moves the groups out of `run`.
    out.text += render_groups(run.groups, lang);
    append(out.organized, std::move(run));
    if (!last) {
      const std::size_t end = statements[i].byte_range.end;
      // Copied byte for byte, line breaks included, so no separator is added around it. Gaps
      // inside a run are not copied; render_groups supplies the spacing there.
      out.text += source.substr(end, statements[i + 1].byte_range.start - end);
    }
    from = i + 1;
  }
  return out;
}

bool go_declarations_span_regions(std::string_view source, const parser::Tree& tree) {
  std::vector<ByteRange> ranges;
  for_each_import_declaration(tree, [&](TSNode d) { ranges.push_back(nodes::range(d)); });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // Tested first, so classify_gap is not given a gap that ends before it starts.
    if (ranges[i].start < ranges[i - 1].end) return true;
    if (classify_gap(source, LangId::Go, ranges[i - 1].end, ranges[i].start) == GapKind::Code) return true;
  }
  return false;
}

bool subtree_has_comment(TSNode node) { return is_comment_node(node) || nodes::contains_comment(node); }

bool go_block_has_comments(const parser::Tree& tree) {
  bool found = false;
  for_each_import_declaration(tree, [&](TSNode d) { found = found || (go_has_spec_list(d) && subtree_has_comment(d)); });
  return found;
}

bool go_declarations_have_comments(const parser::Tree& tree) {
  if (!tree) return false;
  TSNode root = tree.root();
  const std::uint32_t n = ts_node_child_count(root);
  // Indices of the first and last import declaration. Comments outside them are not looked at,
  // because the edit does not reach them.
  std::optional<std::uint32_t> first, last;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!nodes::is(ts_node_child(root, i), "import_declaration")) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first) return false;
  for (std::uint32_t i = *first; i <= *last; ++i) {
    TSNode child = ts_node_child(root, i);
    // A declaration is searched all the way down; any other node between the two counts only if it
    // is itself a comment.
    if (nodes::is(child, "import_declaration") ? subtree_has_comment(child) : is_comment_node(child)) return true;
  }
  return false;
}

tl::expected<OrganizePlan, OrganizeRefusal> plan_organize(LangId lang, const FileImports& file) {
  const std::vector<ImportStatement>& imports = file.block.imports;
  OrganizePlan plan;
  std::string text;
  if (lang == LangId::Go) {
    if (go_declarations_span_regions(file.source, file.tree)) return tl::unexpected(OrganizeRefusal::MultiRegion);
    // Must precede the next check, which is also true for a comment inside a parenthesised block
    // and would report GoComments instead.
    if (go_block_has_comments(file.tree)) return tl::unexpected(OrganizeRefusal::GoBlockComments);
    if (go_declarations_have_comments(file.tree)) return tl::unexpected(OrganizeRefusal::GoComments);
    const auto span = go_import_declarations_span(file.tree);
    if (imports.empty() || !span) return tl::unexpected(OrganizeRefusal::MissingRange);
    plan.organized = organize_statements(imports, lang);
    // The same answer drives the preamble check and the choice of renderer; the two must agree, or
    // the check would judge a layout that is not printed.
    const bool folds = go_grouped_import_range(file.tree).has_value();
    if (go_cgo_preamble_detached(file.tree, imports, plan.organized, folds))
      return tl::unexpected(OrganizeRefusal::GoCgoPreamble);
    text = folds ? render_go_block(plan.organized.groups) : render_groups(plan.organized.groups, lang);
    plan.edit.range = *span;
  } else {
    if (imports_span_multiple_regions(file.source, lang, imports)) return tl::unexpected(OrganizeRefusal::MultiRegion);
    // front() is taken as the topmost `use`, so the imports must be in source order; the emptiness
    // test guards the call.
    if (lang == LangId::Rust && !imports.empty() && rust_attributes_on_first_use(file.tree, imports.front()))
      return tl::unexpected(OrganizeRefusal::MultiRegion);
    if (imports.empty() || !file.block.byte_range) return tl::unexpected(OrganizeRefusal::MissingRange);
    OrganizedText organized = organize_runs(file.source, lang, imports);
    plan.organized = std::move(organized.organized);
    text = std::move(organized.text);
    plan.edit.range = *file.block.byte_range;
  }
  // Done last, on the finished text, so that rendered lines and copied gaps both go through it.
  plan.edit.text = with_line_end(std::move(text), file_line_end(file.source));
  return plan;
}

}  // namespace qor::imports
