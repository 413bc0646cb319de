// The default export of a JavaScript or TypeScript file: which export counts, the name it is filed
// under (the declared one, or "<default:" + file name + ">"), its kind, and the symbol entry made
// for it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "callgraph/default_export.h"
#include "parser_test_support.h"

namespace qor::callgraph {
namespace {

using parser::LangId;
using parser::SymbolKind;

// Checks how a default export is found and then recorded. Each source is parsed, and its tree,
// text and path go to find_default_export, which yields a name, a synthetic flag and a kind, or
// nothing. The last test passes that result to record_signature, which adds an entry to a
// SymbolMap.
struct ExportCase {
  const char* label;
  LangId lang;
  const char* source;
  std::optional<std::string> name;  // none: no default export
  bool synthetic;
  SymbolKind kind;
};

// Language and path are independent: the JavaScript arrow is still filed under main.ts. An
// exported identifier is reported as a Function even when it names a number, as `foo` does. In
// rows without a name, the flag and kind are fillers that are not compared.
TEST(DefaultExport, Found) {
  const ExportCase cases[] = {
      {"anonymous_function", LangId::TypeScript, "export default function () { render(); }", "<default:main.ts>", true,
       SymbolKind::Function},
      {"anonymous_arrow", LangId::JavaScript, "export default () => 1;", "<default:main.ts>", true,
       SymbolKind::Function},
      {"anonymous_class", LangId::TypeScript, "export default class {}", "<default:main.ts>", true,
       SymbolKind::Class},
      {"named_class", LangId::TypeScript, "export default class Foo {}", "Foo", false, SymbolKind::Class},
      {"named_function", LangId::JavaScript, "export const a = 1;\nexport default function main() {}", "main", false,
       SymbolKind::Function},
      {"identifier", LangId::TypeScript, "const foo = 1;\nexport default foo;", "foo", false, SymbolKind::Function},
      {"object_literal", LangId::TypeScript, "export default { a: 1 };", std::nullopt, false, SymbolKind::Function},
      {"named_exports_only", LangId::Tsx, "export const a = 1;\nexport function b() {}", std::nullopt, false,
       SymbolKind::Function},
      {"first_of_nested", LangId::TypeScript, "declare module 'm' { export default class Inner {} }", "Inner", false,
       SymbolKind::Class},
  };
  for (const auto& c : cases) {
    std::string src = c.source;
    auto tree = parser::test::parse_text(c.lang, src);
    auto found = find_default_export(tree.root(), src, "src/app/main.ts");
    // Presence is compared first, so past the next line both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(found.has_value(), c.name.has_value()) << c.label;
    if (!found) continue;
    EXPECT_EQ(found->name, *c.name) << c.label;
    EXPECT_EQ(found->synthetic, c.synthetic) << c.label;
    EXPECT_EQ(found->kind, c.kind) << c.label;
  }
}

// The name comes from the path's last component. A trailing slash, "..", or bytes that are not
// UTF-8 leave no usable name, and "unknown" takes its place.
TEST(DefaultExport, SyntheticNameIsTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/app/main.ts", "<default:main.ts>"},
      {"/abs/index.tsx", "<default:index.tsx>"},
      {"src/app/", "<default:unknown>"},
      {"src/..", "<default:unknown>"},
      {"src/\xff\xfe.js", "<default:unknown>"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(default_export_name(path), name) << path;
}

// The entry record_signature adds for the default export of `src` into `symbols`.
void record(SymbolMap& symbols, LangId lang, const std::string& src, const char* path) {
  auto tree = parser::test::parse_text(lang, src);
  auto found = find_default_export(tree.root(), src, path);
  // A failure here returns from this helper only; the calling test goes on with the map unchanged.
  ASSERT_TRUE(found) << src;
  record_signature(symbols, *found, src);
}

// Ranges count rows and columns from 0, while the line counts from 1. "export default " is 15
// characters long, so main starts at row 1, column 15 and its line is 2. The signature ends before
// the brace, without trailing blanks.
TEST(DefaultExport, SignatureEntry) {
  const std::string src = "// lead\nexport default function main() {\r\n  run();\n}\n";
  SymbolMap symbols;
  record(symbols, LangId::TypeScript, src, "src/main.ts");
  record(symbols, LangId::JavaScript, "export default class {  \n  m() {}\n}", "lib/widget.js");
  EXPECT_EQ(symbols, (SymbolMap{
                         {"main", SymbolMeta{"function main()", {1, 15, 3, 1}, 2, true, SymbolKind::Function}},
                         {"<default:widget.js>", SymbolMeta{"class", {0, 15, 2, 1}, 1, true, SymbolKind::Class}},
                     }));

  // An entry of the same name is kept as it is.
  SymbolMap taken = {{"main", SymbolMeta{"kept", {}, 9, false, SymbolKind::Method}}};
  // Copied beforehand so that the whole entry is compared, including its kind and exported flag.
  const SymbolMap before = taken;
  record(taken, LangId::TypeScript, src, "src/main.ts");
  EXPECT_EQ(taken, before);
}

}  // namespace
}  // namespace qor::callgraph
