// Helpers of the tests of the handlers whose statements carry a Structured detail (C and C++, C#,
// Scala, Java, Kotlin): the statement's fields and its detail in one compact expected form.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "imports_test_support.h"

namespace qor::imports::test {

inline namespace structured_names {
using parser::LangId;
constexpr auto V = ImportKind::Value;
constexpr auto SE = ImportKind::SideEffect;
constexpr auto Std = ImportGroup::Stdlib;
constexpr auto Ext = ImportGroup::External;
constexpr std::nullopt_t none = std::nullopt;
using Mods = std::vector<std::string>;
}  // namespace structured_names

struct SWant {
  std::string module;
  std::vector<std::string> names;
  std::optional<std::string> default_import;
  std::vector<std::string> modifiers;
  std::optional<std::string> alias;
  std::optional<std::string> import_kind;
  ImportKind kind = ImportKind::Value;
  ImportGroup group = ImportGroup::External;
  std::string raw;
  bool fully_recorded = true;
  bool operator==(const SWant&) const = default;
};

inline void PrintTo(const SWant& w, std::ostream* os) {
  *os << "{module='" << w.module << "', names=[";
  for (const auto& n : w.names) *os << "'" << n << "' ";
  *os << "], default=" << w.default_import.value_or("-") << ", modifiers=[";
  for (const auto& m : w.modifiers) *os << m << " ";
  *os << "], alias=" << w.alias.value_or("-") << ", import_kind=" << w.import_kind.value_or("-")
      << ", kind=" << int(w.kind) << ", group=" << group_name(w.group) << ", raw='" << w.raw
      << "', full=" << w.fully_recorded << "}";
}

// The statements of `source` in `lang`, after the checks every statement must pass (range and raw
// text agree, no namespace import, a Structured detail that repeats the names).
inline std::vector<SWant> structured(parser::LangId lang, std::string_view source) {
  const ImportBlock block = collect(lang, source);
  observed(source, block);
  std::vector<SWant> out;
  for (const ImportStatement& st : block.imports) {
    EXPECT_FALSE(st.namespace_import.has_value()) << st.raw_text;
    const auto* d = std::get_if<ImportDetail::Structured>(&st.detail.value);
    if (!d) {
      ADD_FAILURE() << "not a Structured detail: " << st.raw_text;
      continue;
    }
    EXPECT_FALSE(d->namespace_.has_value()) << st.raw_text;
    out.push_back({st.module_path, st.names, st.default_import, d->modifiers, d->alias, d->import_kind, st.kind,
                   st.group, st.raw_text, st.fully_recorded});
  }
  return out;
}

struct SCase {
  const char* name;
  parser::LangId lang;
  std::string source;
  std::vector<SWant> want;
};

inline void PrintTo(const SCase& c, std::ostream* os) { *os << c.name; }
inline std::string scase_name(const ::testing::TestParamInfo<SCase>& info) { return info.param.name; }

// The one table test of these handlers (its TEST_P is in jvm_imports_test.cpp); each handler's file
// instantiates it with its own cases.
class StructuredCollect : public ::testing::TestWithParam<SCase> {};

// A spec over owned strings, for the printer tables.
struct OwnedSpec {
  std::string module = {};
  std::vector<std::string> names = {};
  std::vector<std::string> modifiers = {};
  std::optional<std::string> default_import = {};
  std::optional<std::string> namespace_ = {};
  std::optional<std::string> alias = {};
  std::optional<std::string> import_kind = {};

  ImportSpec view() const {
    ImportSpec spec;
    spec.module = module;
    spec.names = names;
    spec.modifiers = modifiers;
    spec.default_import = default_import;
    spec.namespace_ = namespace_;
    spec.alias = alias;
    spec.import_kind = import_kind;
    return spec;
  }
};

// The request that prints a collected statement again.
inline OwnedSpec spec_of(const ImportStatement& st) {
  const auto& d = std::get<ImportDetail::Structured>(st.detail.value);
  return {st.module_path, st.names, d.modifiers, st.default_import, std::nullopt, d.alias, d.import_kind};
}

// A file nested `depth` levels deep: `open` repeated, then `middle`, then `close` repeated.
inline std::string nested(std::string_view prefix, std::string_view open, std::string_view middle,
                          std::string_view close, std::size_t depth) {
  std::string s(prefix);
  s.reserve(prefix.size() + depth * (open.size() + close.size()) + middle.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += middle;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace qor::imports::test
