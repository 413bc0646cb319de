// Helpers of the import tests: parse a text in memory, collect its imports through the registry,
// and compare statements with a compact expected form.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "imports/mod/registry.h"
#include "imports/mod/specifiers.h"
#include "parser/fresh_parse.h"

namespace qor::imports::test {

inline parser::Tree parse(parser::LangId lang, std::string_view source) {
  auto tree = parser::parse_with_fresh_parser(lang, source, "<test>");
  if (!tree) throw std::runtime_error(tree.error().message());
  return std::move(*tree);
}

// A file read from memory, parsed and collected as `parse_file_imports` would from disk.
inline FileImports in_memory(parser::LangId lang, std::string source) {
  FileImports f{std::move(source), {}, {}};
  f.tree = parse(lang, f.source);
  f.block = handler_for_lang(lang)->parse_imports(f.source, f.tree);
  return f;
}

inline ImportBlock collect(parser::LangId lang, std::string_view source) {
  const ImportHandler* handler = handler_for_lang(lang);
  if (!handler) throw std::runtime_error("no handler");
  return handler->parse_imports(source, parse(lang, source));
}

// A statement as the tables write it. `raw` is the statement's text; its range must be the first
// place the source holds that text.
struct Want {
  std::string module;
  std::vector<std::string> names;
  std::optional<std::string> default_import;
  std::optional<std::string> namespace_import;
  ImportKind kind = ImportKind::Value;
  ImportGroup group = ImportGroup::External;
  std::string raw;
  bool fully_recorded = true;
  std::optional<std::string> alias = std::nullopt;  // Solidity's `import "p" as A`
  bool operator==(const Want&) const = default;
};

inline void PrintTo(const Want& w, std::ostream* os) {
  *os << "{module='" << w.module << "', names=[";
  for (const auto& n : w.names) *os << "'" << n << "' ";
  *os << "], default=" << w.default_import.value_or("-") << ", ns=" << w.namespace_import.value_or("-")
      << ", kind=" << int(w.kind) << ", group=" << group_name(w.group) << ", raw='" << w.raw
      << "', full=" << w.fully_recorded << ", alias=" << w.alias.value_or("-") << "}";
}

inline const std::vector<std::string>* detail_names(const ImportDetail& d) {
  return std::visit(
      [](const auto& v) -> const std::vector<std::string>* {
        if constexpr (requires { v.named; }) return &v.named;
        else return nullptr;
      },
      d.value);
}

// The Want of a statement, after checking what must hold of every statement: the range indexes
// the raw text where that text first occurs, and the detail repeats the statement's fields.
inline Want observed(std::string_view source, const ImportStatement& st) {
  EXPECT_EQ(source.substr(st.byte_range.start, st.byte_range.end - st.byte_range.start), st.raw_text);
  EXPECT_EQ(source.find(st.raw_text), st.byte_range.start) << st.raw_text;
  if (const auto* named = detail_names(st.detail)) {
    EXPECT_EQ(*named, st.names);
  }
  Want w{st.module_path, st.names, st.default_import, st.namespace_import, st.kind, st.group, st.raw_text,
         st.fully_recorded};
  if (const auto* es = std::get_if<ImportDetail::Es>(&st.detail.value)) {
    EXPECT_EQ(es->default_import, st.default_import);
    EXPECT_EQ(es->namespace_import, st.namespace_import);
    EXPECT_EQ(es->side_effect, st.kind == ImportKind::SideEffect);
    if (st.kind == ImportKind::Type) {
      EXPECT_TRUE(es->type_only);
    }
  } else if (const auto* sol = std::get_if<ImportDetail::Solidity>(&st.detail.value)) {
    EXPECT_EQ(sol->namespace_, st.namespace_import);
    w.alias = sol->alias;
  } else if (const auto* go = std::get_if<ImportDetail::Go>(&st.detail.value)) {
    EXPECT_EQ(go->alias, st.default_import);
  } else if (const auto* rust = std::get_if<ImportDetail::RustUse>(&st.detail.value)) {
    EXPECT_EQ(rust->visibility, st.default_import);
  }
  return w;
}

inline std::vector<Want> observed(std::string_view source, const ImportBlock& block) {
  std::vector<Want> out;
  for (const auto& st : block.imports) out.push_back(observed(source, st));
  if (block.imports.empty()) {
    EXPECT_FALSE(block.byte_range.has_value());
  } else {
    EXPECT_EQ(block.byte_range, (ByteRange{block.imports.front().byte_range.start, block.imports.back().byte_range.end}));
  }
  return out;
}

struct CollectCase {
  const char* name;
  parser::LangId lang;
  std::string source;
  std::vector<Want> want;
};

inline void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.name; }
inline std::string case_name(const ::testing::TestParamInfo<CollectCase>& info) { return info.param.name; }

}  // namespace qor::imports::test
