/*
 * Decides how much of an import request a file already satisfies and which statement could take
 * the rest. unbound_part is the main entry: for languages listed in compares_by_key, request and
 * statements both become an ImportKey, are normalized and compared whole; Rust requests are
 * checked against the leaves of parsed use trees, and the others binding by binding. The two
 * merge-target searches then look for a statement that new names can join. Rust offsets found by
 * parse_use_tree are relative to the use argument and need rust_argument_offset to become file
 * positions.
 */
#include "imports/matching.h"

#include <algorithm>

#include "imports/mod/specifiers.h"
#include "support/text.h"

namespace qor::imports {
namespace {

using parser::LangId;

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Keeps a modifier from being listed twice, which would make two otherwise equal keys differ.
void append_unique(std::vector<std::string>& list, std::string_view value) {
  if (!contains(list, value)) list.emplace_back(value);
}

// The result tells callers whether anything was cut, which they use to detect a wildcard or to try
// a second suffix.
bool remove_suffix(std::string& path, std::string_view suffix) {
  if (!path.ends_with(suffix)) return false;
  path.resize(path.size() - suffix.size());
  return true;
}

// The requires test picks, at compile time, the detail alternatives that have a `named` list; for
// the others the answer is null and the caller has nothing to sort.
std::vector<std::string>* named_of(ImportDetail& d) {
  return std::visit(
      [](auto& v) -> std::vector<std::string>* {
        if constexpr (requires { v.named; }) return &v.named;
        else return nullptr;
      },
      d.value);
}

ImportKey scala_request_key(const ImportRequest& r) {
  ImportDetail::Structured d;
  for (const std::string& raw : r.names) {
    std::string_view n = text::trim_whitespace(raw);
    // Scala's rename arrow is rewritten to the common specifier form: `A => B` becomes `A as B`.
    if (auto arrow = n.find("=>"); arrow != std::string_view::npos) {
      d.named.push_back(std::string(text::trim_whitespace(n.substr(0, arrow))) + " as " +
                        std::string(text::trim_whitespace(n.substr(arrow + 2))));
    } else {
      d.named.emplace_back(n);
    }
  }
  d.modifiers = r.modifiers;
  d.import_kind = r.import_kind;
  std::string path = r.module;
  // A request may ask for givens through the default import or the path ending. An import kind
  // already in the request is kept.
  if (r.default_import == "given" || path.ends_with(".given")) {
    if (!d.import_kind) d.import_kind = "given";
    remove_suffix(path, ".given");
  }
  auto star = [](const std::optional<std::string>& v) { return v == "*" || v == "_"; };
  if (star(r.default_import) || star(r.namespace_) || path.ends_with(".*") || path.ends_with("._")) {
    append_unique(d.modifiers, "wildcard");
    // `a.b.*` and `a.b._` both end as `a.b`; the second suffix is tried only if the first was not
    // there.
    if (!remove_suffix(path, ".*")) remove_suffix(path, "._");
  }
  // An alias without names renames the last path segment: `a.b.C` with alias `D` becomes path
  // `a.b` and name `C as D`. A path without a dot stays whole and the alias is not used.
  if (d.named.empty() && r.alias && !r.alias->empty()) {
    if (auto dot = path.rfind('.'); dot != std::string::npos) {
      d.named.push_back(path.substr(dot + 1) + " as " + *r.alias);
      path.resize(dot);
    }
  }
  return {std::move(path), {std::move(d)}, ImportKind::Value};
}

ImportKey java_request_key(const ImportRequest& r) {
  ImportDetail::Structured d;
  std::string path = r.module;
  d.modifiers = r.modifiers;
  // The wildcard must come off before the static split; otherwise `a.B.*` could be split into
  // `a.B` and a member called `*`.
  split_wildcard_suffix(path, d.modifiers, r.default_import == "*");
  d.named = r.names;
  split_static_member(path, d.named, d.modifiers);
  return {std::move(path), {std::move(d)}, ImportKind::Value};
}

ImportKey kotlin_request_key(const ImportRequest& r) {
  ImportDetail::Structured d;
  std::string path = r.module;
  d.modifiers = r.modifiers;
  split_wildcard_suffix(path, d.modifiers, r.default_import == "*");
  // An explicit alias wins over the default import, as in the Kotlin printer, and "*" has already
  // become the wildcard modifier.
  if (r.alias) d.alias = r.alias;
  else if (r.default_import && *r.default_import != "*") d.alias = r.default_import;
  return {std::move(path), {std::move(d)}, ImportKind::Value};
}

// A request met when every part is bound; the parts already bound are dropped.
std::optional<ImportRequest> unbound_bindings(std::span<const ImportStatement> imports, const ImportRequest& r) {
  // A request that binds nothing has no parts to drop, so it is either met or returned whole.
  if (r.binds_nothing()) {
    if (import_already_present(imports, r.module, r.names, std::nullopt, std::nullopt, r.type_only))
      return std::nullopt;
    return r;
  }
  ImportRequest rest = r;
  rest.names.clear();
  std::vector<const ImportStatement*> same;
  for (const ImportStatement& st : imports) {
    if (st.module_path != r.module) continue;
    // Value and type imports do not satisfy each other; side-effect statements pass this filter
    // for either sort of request.
    if (st.kind != ImportKind::SideEffect && st.kind != (r.type_only ? ImportKind::Type : ImportKind::Value)) continue;
    same.push_back(&st);
  }
  // Each part may be bound by a different statement. With `a` in one and `c` in another, a request
  // for {a, b, c} is reduced to {b}.
  auto any = [&](auto&& pred) { return std::any_of(same.begin(), same.end(), [&](const auto* st) { return pred(*st); }); };
  if (r.default_import && any([&](const ImportStatement& st) { return st.default_import == r.default_import; }))
    rest.default_import.reset();
  if (r.namespace_ && any([&](const ImportStatement& st) { return st.namespace_import == r.namespace_; }))
    rest.namespace_.reset();
  for (const std::string& name : r.names) {
    if (!any([&](const ImportStatement& st) { return specifier_present(st.names, name); })) append_unique(rest.names, name);
  }
  if (rest.binds_nothing()) return std::nullopt;
  return rest;
}

std::optional<ImportRequest> unbound_rust(std::span<const ImportStatement> imports, const ImportRequest& r) {
  std::vector<UseLeaf> leaves;
  for (const ImportStatement& st : imports) {
    UseTree tree = parse_use_tree(st.module_path);
    // A leaf's element index refers to its own tree, so it has no meaning in this merged list;
    // only paths, aliases and globs are used from here on.
    for (UseLeaf& leaf : tree.leaves) leaves.push_back(std::move(leaf));
  }
  if (r.names.empty()) {
    // Without names the module path itself must be a leaf: `use a::{b, c};` satisfies a request
    // for `a::b`. A renamed leaf or a glob does not.
    const bool bound = std::any_of(leaves.begin(), leaves.end(), [&](const UseLeaf& l) {
      return !l.glob && !l.alias && l.path == r.module;
    });
    if (bound) return std::nullopt;
    return r;
  }
  ImportRequest rest = r;
  rest.names.clear();
  for (const std::string& name : r.names) {
    const bool bound =
        std::any_of(leaves.begin(), leaves.end(), [&](const UseLeaf& l) { return rust_leaf_binds(l, r.module, name); });
    if (!bound) append_unique(rest.names, name);
  }
  if (rest.names.empty()) return std::nullopt;
  return rest;
}

// --- use-tree parsing -------------------------------------------------------------------------

std::string join_path(std::string_view prefix, std::string_view tail) {
  // An empty side adds no separator, so a top-level path gets no leading `::` and a bare glob
  // keeps just its prefix.
  if (prefix.empty()) return std::string(tail);
  if (tail.empty()) return std::string(prefix);
  return std::string(prefix) + "::" + std::string(tail);
}

// Recursive reader of a Rust use argument; tree and list call each other for nested braces. In
// `a::{b, c::{d as e, self}}`, elements 0 to 3 are `b`, `c::{...}`, `d as e` and `self`. The
// leaves are `a::b`, `a::c::d` with alias `e`, and `a::c`, and the inner list is owned by element
// 1. All positions count from the start of `s`.
struct UseParser {
  std::string_view s;
  UseTree out;

  std::size_t skip_ws(std::size_t i) const {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
  }

  // The end of a brace-balanced stretch starting at "{".
  std::size_t matching_close(std::size_t open) const {
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
      if (s[i] == '{') ++depth;
      else if (s[i] == '}' && --depth == 0) return i;
    }
    // An unclosed brace runs to the end of the text; tree limits that to the end of its own range.
    return s.size();
  }

  // One tree in [begin, end): a path, maybe followed by a brace list or an alias.
  void tree(std::size_t begin, std::size_t end, const std::string& prefix, int element) {
    const std::size_t brace = s.substr(begin, end - begin).find('{');
    if (brace != std::string_view::npos) {
      const std::size_t open = begin + brace;
      std::string_view head = text::trim_whitespace(s.substr(begin, open - begin));
      if (head.ends_with("::")) head.remove_suffix(2);
      const std::string base = join_path(prefix, head);
      // A negative element marks the outermost tree, the one that sets the base. Nested trees must
      // leave it alone.
      if (element < 0) out.base = base;
      list(open, std::min(matching_close(open), end), base, element);
      return;
    }
    std::string_view t = text::trim_whitespace(s.substr(begin, end - begin));
    UseLeaf leaf;
    leaf.element = element;
    if (auto as = t.find(" as "); as != std::string_view::npos) {
      leaf.alias = std::string(text::trim_whitespace(t.substr(as + 4)));
      t = text::trim_whitespace(t.substr(0, as));
    }
    if (t == "*" || t.ends_with("::*")) {
      leaf.glob = true;
      // `a::*` drops three characters and leaves `a`; a lone `*` leaves nothing, so the leaf's
      // path becomes the prefix.
      t = t == "*" ? std::string_view() : t.substr(0, t.size() - 3);
    }
    // `self` stands for the module before the braces, so it adds no segment of its own:
    // `a::{self}` yields the path `a`.
    if (t == "self") leaf.path = prefix;
    else if (t.ends_with("::self")) leaf.path = join_path(prefix, t.substr(0, t.size() - 6));
    else leaf.path = join_path(prefix, t);
    // Without braces, the base is the path minus its last segment: `a::b::C` has base `a::b`, and
    // a single segment has an empty base.
    if (element < 0) {
      const auto last = leaf.path.rfind("::");
      out.base = last == std::string::npos ? std::string() : leaf.path.substr(0, last);
    }
    out.leaves.push_back(std::move(leaf));
  }

  void list(std::size_t open, std::size_t close, const std::string& base, int owner) {
    // The list is addressed by index from here on, because a nested list grows `out.lists` and
    // could leave a reference dangling.
    const int id = static_cast<int>(out.lists.size());
    out.lists.push_back(UseList{open, close, {}, owner});
    std::size_t i = open + 1;
    while (true) {
      i = skip_ws(i);
      if (i >= close) break;
      std::size_t j = i;
      int depth = 0;
      // Only commas outside nested braces separate elements, so `b, c::{d, e}` splits into two.
      while (j < close && !(depth == 0 && s[j] == ',')) {
        if (s[j] == '{') ++depth;
        else if (s[j] == '}') --depth;
        ++j;
      }
      // The stored range ends at the last non-blank character, so an element's range covers its
      // text without the space around it.
      std::size_t e = j;
      while (e > i && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
      // Blank stretches between commas make no element. The element is registered before tree
      // descends, so outer elements get lower numbers than those nested in them.
      if (e > i) {
        const int el = static_cast<int>(out.elements.size());
        out.elements.push_back(UseElement{{i, e}, id});
        out.lists[static_cast<std::size_t>(id)].elements.push_back(el);
        tree(i, e, base, el);
      }
      if (j >= close) break;
      i = j + 1;
    }
  }
};

}  // namespace

// Options absent from the request are left at the spec's defaults.
ImportSpec ImportRequest::spec() const {
  ImportSpec s;
  s.module = module;
  s.names = names;
  s.modifiers = modifiers;
  if (default_import) s.default_import = *default_import;
  if (namespace_) s.namespace_ = *namespace_;
  if (alias) s.alias = *alias;
  if (import_kind) s.import_kind = *import_kind;
  s.type_only = type_only;
  return s;
}

void split_wildcard_suffix(std::string& path, std::vector<std::string>& modifiers, bool wildcard_flag) {
  // The suffix is cut before the flag is considered, so a path with `.*` loses it even when the
  // flag already says wildcard.
  const bool had_star = remove_suffix(path, ".*");
  if (had_star || wildcard_flag) append_unique(modifiers, "wildcard");
}

void split_static_member(std::string& path, std::vector<std::string>& names, const std::vector<std::string>& modifiers) {
  // Splits only a static import of one member that has no names yet: `java.lang.Math.max` becomes
  // `java.lang.Math` and {max}. Since names are then present, a second call changes nothing.
  if (!contains(modifiers, "static") || contains(modifiers, "wildcard") || !names.empty()) return;
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == path.size()) return;
  names = {path.substr(dot + 1)};
  path.resize(dot);
}

// These languages match a request as a whole or not at all; for the rest, unbound_part can return
// just the missing names.
bool compares_by_key(LangId lang) {
  switch (lang) {
    case LangId::C: case LangId::Cpp: case LangId::CSharp: case LangId::Solidity: case LangId::Scala:
    case LangId::Java: case LangId::Ruby: case LangId::Kotlin: case LangId::Swift: case LangId::Php:
    case LangId::Lua: case LangId::Perl:
      return true;
    default: return false;
  }
}

// Builds the key a matching statement would have, so kinds and defaults here must agree with what
// each language's parser records. C and C++ fall back from the import kind to the default import
// and then to "system".
ImportKey request_key(LangId lang, const ImportRequest& r) {
  ImportDetail::Structured d;
  switch (lang) {
    case LangId::C: case LangId::Cpp:
      d.import_kind = r.import_kind ? r.import_kind : r.default_import ? r.default_import : std::string("system");
      return {r.module, {std::move(d)}, ImportKind::SideEffect};
    case LangId::CSharp:
      d.modifiers = r.modifiers;
      d.alias = r.alias;
      return {r.module, {std::move(d)}, ImportKind::Value};
    case LangId::Solidity: {
      const bool binds = !r.names.empty() || r.namespace_ || r.alias;
      return {r.module, {ImportDetail::Solidity{r.names, r.namespace_, r.alias}},
              binds ? ImportKind::Value : ImportKind::SideEffect};
    }
    case LangId::Scala: return scala_request_key(r);
    case LangId::Java: return java_request_key(r);
    case LangId::Kotlin: return kotlin_request_key(r);
    case LangId::Ruby:
      d.modifiers = r.modifiers;
      // Modifiers take part in the comparison, so an unstated quote style has to be filled in
      // before the key is compared.
      if (!contains(d.modifiers, "quote:single") && !contains(d.modifiers, "quote:double"))
        d.modifiers.emplace_back("quote:single");
      d.import_kind = r.import_kind.value_or("require");
      return {r.module, {std::move(d)}, ImportKind::SideEffect};
    case LangId::Swift:
      d.modifiers = r.modifiers;
      d.import_kind = r.import_kind;
      return {r.module, {std::move(d)}, ImportKind::Value};
    case LangId::Php:
      d.modifiers = r.modifiers;
      d.alias = r.alias;
      d.import_kind = r.import_kind;
      return {r.module, {std::move(d)}, ImportKind::Value};
    case LangId::Lua:
      d.modifiers = r.modifiers;
      d.alias = r.default_import ? r.default_import : r.alias;
      // The alias is tested after `d` was moved from, which works because a moved-from optional
      // still reports that it holds a value. As in the Lua parser, a local name makes the import a
      // Value.
      return {r.module, {std::move(d)}, d.alias ? ImportKind::Value : ImportKind::SideEffect};
    case LangId::Perl:
      d.modifiers = r.modifiers;
      d.import_kind = r.import_kind.value_or("use");
      return {r.module, {std::move(d)}, ImportKind::SideEffect};
    default:
      d.named = r.names;
      d.modifiers = r.modifiers;
      d.namespace_ = r.namespace_;
      d.alias = r.alias;
      d.import_kind = r.import_kind;
      return {r.module, {std::move(d)}, r.type_only ? ImportKind::Type : ImportKind::Value};
  }
}

// The key is not normalized; callers must pass it through normalize_import_key before comparing.
ImportKey statement_key(const ImportStatement& st) { return {st.module_path, st.detail, st.kind}; }

void normalize_import_key(LangId lang, ImportKey& key) {
  // Sorting makes {b, a} and {a, b} equal. Modifiers are not sorted, so their order still counts.
  if (auto* named = named_of(key.detail)) {
    std::stable_sort(named->begin(), named->end(),
                     [](const std::string& a, const std::string& b) { return compare_specifiers(a, b) < 0; });
  }
  if (lang == LangId::Scala) {
    // "scala2" says how a line is printed, not what it imports; statements never carry it, so a
    // request that add_import marked in a Scala 2 file would never find its own earlier line.
    if (auto* s = std::get_if<ImportDetail::Structured>(&key.detail.value))
      std::erase(s->modifiers, std::string("scala2"));
    if (key.module_path.size() > 5 && key.module_path.ends_with(".given")) key.module_path.resize(key.module_path.size() - 6);
    else if (!remove_suffix(key.module_path, ".*")) remove_suffix(key.module_path, "._");
  }
  if (lang == LangId::Java || lang == LangId::Kotlin) {
    remove_suffix(key.module_path, ".*");
    if (lang == LangId::Java) {
      // A parsed static import keeps its member in the path, while a request may name it
      // separately; splitting here brings both to the same form.
      if (auto* s = std::get_if<ImportDetail::Structured>(&key.detail.value))
        split_static_member(key.module_path, s->named, s->modifiers);
    }
  }
}

// Keys whose details are of different alternatives are unequal, even when path and kind agree.
bool keys_equal(const ImportKey& a, const ImportKey& b) {
  if (a.module_path != b.module_path || a.kind != b.kind) return false;
  const auto* sa = std::get_if<ImportDetail::Structured>(&a.detail.value);
  const auto* sb = std::get_if<ImportDetail::Structured>(&b.detail.value);
  if (sa && sb) {
    return sa->named == sb->named && sa->namespace_ == sb->namespace_ && sa->alias == sb->alias &&
           sa->modifiers == sb->modifiers && sa->import_kind == sb->import_kind;
  }
  const auto* la = std::get_if<ImportDetail::Solidity>(&a.detail.value);
  const auto* lb = std::get_if<ImportDetail::Solidity>(&b.detail.value);
  if (la && lb) return la->named == lb->named && la->namespace_ == lb->namespace_ && la->alias == lb->alias;
  return false;
}

// An empty result means that nothing is left to add. In the comparison by key both sides go
// through the same normalization, and an unmatched request comes back unchanged.
std::optional<ImportRequest> unbound_part(LangId lang, std::span<const ImportStatement> imports,
                                          const ImportRequest& request) {
  if (compares_by_key(lang)) {
    ImportKey wanted = request_key(lang, request);
    normalize_import_key(lang, wanted);
    for (const ImportStatement& st : imports) {
      ImportKey have = statement_key(st);
      normalize_import_key(lang, have);
      if (keys_equal(wanted, have)) return std::nullopt;
    }
    return request;
  }
  if (lang == LangId::Rust) return unbound_rust(imports, request);
  return unbound_bindings(imports, request);
}

// Returns the first suitable statement in file order, or null. The pointer refers into the
// caller's span and lives no longer than its elements.
const ImportStatement* find_named_merge_target(LangId lang, std::span<const ImportStatement> imports,
                                               std::string_view module, bool type_only) {
  for (const ImportStatement& st : imports) {
    if (lang == LangId::Rust) {
      // Rust merges by editing the written brace list, so what the model leaves out stays.
      const UseTree tree = parse_use_tree(st.module_path);
      // A written list is required because the merge adds to it: `use a::b;` offers no place for
      // another name, `use a::{b};` does.
      if (!tree.lists.empty() && tree.base == module && !st.names.empty()) return &st;
      continue;
    }
    if (st.module_path != module || !st.fully_recorded) continue;
    if (st.kind != (type_only ? ImportKind::Type : ImportKind::Value)) continue;
    // Only a statement made up of names alone qualifies; one with a default or namespace import is
    // passed over.
    if (st.default_import || st.namespace_import || st.names.empty()) continue;
    return &st;
  }
  return nullptr;
}

// Looks for the opposite case: a statement holding just this default import, which names can join.
// A statement without a default import never equals the requested one.
const ImportStatement* find_default_merge_target(std::span<const ImportStatement> imports, std::string_view module,
                                                 bool type_only, std::string_view default_import) {
  for (const ImportStatement& st : imports) {
    if (st.module_path != module || !st.fully_recorded) continue;
    if (st.kind != (type_only ? ImportKind::Type : ImportKind::Value)) continue;
    if (!st.names.empty() || st.default_import != default_import || st.namespace_import) continue;
    return &st;
  }
  return nullptr;
}

// Either side of a rename counts, so a written `a as b` answers for both `a` and `b`. Rust
// requests use the stricter rust_leaf_binds instead.
bool specifier_present(std::span<const std::string> specifiers, std::string_view name) {
  return std::any_of(specifiers.begin(), specifiers.end(), [&](const std::string& s) {
    return specifier_name(s) == name || specifier_alias(s) == name;
  });
}

// Orders by the name visible in the file: `z as a` comes before `b`. Equal bindings keep their
// order.
void sort_specifiers_by_binding(std::vector<std::string>& specifiers) {
  std::stable_sort(specifiers.begin(), specifiers.end(), [](const std::string& a, const std::string& b) {
    return specifier_alias(a) < specifier_alias(b);
  });
}

// Expects the argument alone, without the `use` keyword. The -1 marks the outermost tree, which
// belongs to no element.
UseTree parse_use_tree(std::string_view argument) {
  UseParser p{argument, {}};
  p.tree(0, argument.size(), std::string(), -1);
  return std::move(p.out);
}

// With a statement at byte 100 and text `use a::{b};`, the argument is found at 4, giving 104;
// `b`, at 4 within the argument, is then at 108. If the path is not found, the statement's start
// is used.
std::size_t rust_argument_offset(const ImportStatement& st) {
  const auto at = st.raw_text.find(st.module_path);
  return st.byte_range.start + (at == std::string::npos ? 0 : at);
}

bool rust_leaf_binds(const UseLeaf& leaf, std::string_view module, std::string_view name) {
  // A glob does not name what it brings in, so it is not taken as binding a particular name.
  if (leaf.glob) return false;
  const std::string_view wanted = specifier_name(name);
  if (leaf.path != join_path(module, wanted)) return false;
  // `a as b` binds only b; a request for `a as b` wants exactly that binding.
  const std::string_view binding = specifier_alias(name);
  // Without an alias a leaf binds its last segment. For leaf `a::b` with alias `c` and module `a`,
  // the request `b as c` matches, while plain `b` does not.
  const std::string_view last = std::string_view(leaf.path).substr(leaf.path.rfind("::") == std::string::npos
                                                                        ? 0
                                                                        : leaf.path.rfind("::") + 2);
  return (leaf.alias ? std::string_view(*leaf.alias) : last) == binding;
}

}  // namespace qor::imports
