/*
 * Compares import specifiers, decides whether a wanted import is already there and picks where a
 * new line goes. A specifier is reduced to a name or alias by dropping a leading `type` and
 * splitting at ` as `; sorting and the presence check both build on that. The insert search tries
 * the wanted group first and then falls back on lower and higher groups. It returns a position and
 * changes no text.
 */
#include "imports/mod/specifiers.h"

#include <algorithm>

#include "support/text.h"

namespace qor::imports {
namespace {

constexpr std::string_view kAs = " as ";

std::string_view without_type_prefix(std::string_view specifier) {
  std::string_view s = text::trim_whitespace(specifier);
  if (s.size() > 4 && s.starts_with("type ")) s = text::trim_whitespace(s.substr(5));  // the end is trimmed already
  return s;
}

// The position just after a statement: past one line end ("\r\n", "\r" or "\n") if one follows.
std::size_t after_statement(std::string_view source, const ImportStatement& st) {
  // Clamped because `substr` throws when its start lies beyond the end.
  std::size_t at = std::min(st.byte_range.end, source.size());
  // The pair must be tried first, or the position would fall between its two bytes.
  if (source.substr(at).starts_with("\r\n")) return at + 2;
  if (at < source.size() && (source[at] == '\r' || source[at] == '\n')) return at + 1;
  return at;
}

bool names_present(const ImportStatement& st, std::span<const std::string> names) {
  // Without this test an empty request would count as present, since `all_of` is true over
  // nothing.
  if (names.empty() || st.names.empty()) return false;
  return std::all_of(names.begin(), names.end(), [&](const std::string& wanted) {
    return std::any_of(st.names.begin(), st.names.end(), [&](const std::string& have) {
      return specifier_name(have) == wanted || specifier_alias(have) == wanted;
    });
  });
}

bool provides(const ImportStatement& st, std::span<const std::string> names,
              std::optional<std::string_view> default_import, std::optional<std::string_view> namespace_,
              bool type_only) {
  if (names.empty() && !default_import && !namespace_)
    return (st.names.empty() && !st.default_import && !st.namespace_import) || st.kind == ImportKind::SideEffect;
  // A type-only statement does not satisfy a value request, nor the reverse.
  if (st.kind != ImportKind::SideEffect && st.kind != (type_only ? ImportKind::Type : ImportKind::Value)) return false;
  // `want` is dereferenced unchecked, so each use below first tests that it is set.
  auto equal = [](const std::optional<std::string>& have, std::optional<std::string_view> want) {
    return have && *have == *want;
  };
  if (default_import && namespace_)
    return equal(st.default_import, default_import) && equal(st.namespace_import, namespace_) &&
           (names.empty() || names_present(st, names));
  if (default_import) return equal(st.default_import, default_import) || names_present(st, names);
  if (namespace_ && names.empty()) return equal(st.namespace_import, namespace_);
  return names_present(st, names);
}

}  // namespace

std::string_view group_name(ImportGroup group) {
  switch (group) {
    case ImportGroup::Stdlib: return "stdlib";
    case ImportGroup::External: return "external";
    case ImportGroup::Internal: return "internal";
  }
  return "external";
}

std::string_view import_kind_name(ImportKind kind) {
  switch (kind) {
    case ImportKind::Value: return "value";
    case ImportKind::Type: return "type";
    case ImportKind::SideEffect: return "side_effect";
  }
  return "value";
}

std::string_view specifier_name(std::string_view specifier) {
  std::string_view s = without_type_prefix(specifier);
  const auto as = s.find(kAs);
  return as == std::string_view::npos ? s : text::trim_whitespace(s.substr(0, as));
}

// `type A as B` gives the alias `B`; without ` as ` the result equals that of `specifier_name`.
std::string_view specifier_alias(std::string_view specifier) {
  std::string_view s = without_type_prefix(specifier);
  const auto as = s.find(kAs);
  return as == std::string_view::npos ? s : text::trim_whitespace(s.substr(as + kAs.size()));
}

std::strong_ordering compare_specifiers(std::string_view a, std::string_view b) {
  // The bare name decides first, so `type b` sorts before `c`. The full text breaks ties, putting
  // `a` before `a as b`.
  if (auto by_name = specifier_name(a).compare(specifier_name(b)); by_name != 0) return by_name <=> 0;
  return a.compare(b) <=> 0;
}

void sort_specifiers(std::vector<std::string>& specifiers) {
  std::stable_sort(specifiers.begin(), specifiers.end(),
                   [](const std::string& a, const std::string& b) { return compare_specifiers(a, b) < 0; });
}

bool import_already_present(std::span<const ImportStatement> imports, std::string_view module,
                            std::span<const std::string> names, std::optional<std::string_view> default_import,
                            std::optional<std::string_view> namespace_, bool type_only) {
  // One statement must meet the request by itself; names spread over two statements of the same
  // module do not add up.
  return std::any_of(imports.begin(), imports.end(), [&](const ImportStatement& st) {
    return st.module_path == module && provides(st, names, default_import, namespace_, type_only);
  });
}

InsertPosition find_insert_offset(std::string_view source, std::span<const ImportStatement> imports,
                                  ImportGroup group, std::string_view module, bool type_only) {
  if (imports.empty()) return {0, false, !source.empty()};

  // With paths `a` and `c` in the group, `b` goes before `c`, and `d` passes both and goes after
  // the last. The search stops at the first path that is not lower, even if the group is unsorted.
  const ImportStatement* last_in_group = nullptr;
  for (const ImportStatement& st : imports) {
    if (st.group != group) continue;
    last_in_group = &st;
    if (module > std::string_view(st.module_path)) continue;
    // An equal path normally puts the new line before the statement; a type-only line goes after a
    // value statement instead.
    if (module == st.module_path && type_only && st.kind == ImportKind::Value)
      return {after_statement(source, st), false, false};
    return {st.byte_range.start, false, false};
  }
  if (last_in_group) return {after_statement(source, *last_in_group), false, false};

  // Ends as the last statement in document order from any lower group, not necessarily from the
  // nearest one.
  const ImportStatement* last_lower = nullptr;
  for (const ImportStatement& st : imports)
    if (st.group < group) last_lower = &st;
  if (last_lower) return {after_statement(source, *last_lower), true, true};
  // With nothing lower, the new group goes ahead of the first higher statement, and needs a blank
  // line only after it.
  for (const ImportStatement& st : imports)
    if (st.group > group) return {st.byte_range.start, false, true};
  return {0, false, true};  // unreachable: some statement is lower or higher when none is equal
}

}  // namespace qor::imports
