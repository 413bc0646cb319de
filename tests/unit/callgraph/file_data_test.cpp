// Per-file call data: which calls each symbol makes, which stand outside every symbol, exports,
// the default export and imports, built from one read of the file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "callgraph/file_data.h"
#include "storage_test_support.h"

namespace qor::callgraph {
namespace {

using parser::LangId;
using parser::SymbolKind;

// caller -> the short names of its calls, in order.
using CallNames = std::map<std::string, std::vector<std::string>>;

CallNames call_names(const FileCallData& data) {
  CallNames out;
  for (const auto& [caller, sites] : data.calls_by_symbol) {
    for (const auto& s : sites) out[caller].push_back(s.short_name);
  }
  return out;
}

std::vector<std::string> metadata_keys(const FileCallData& data) {
  std::vector<std::string> out;
  for (const auto& [k, v] : data.symbol_metadata) out.push_back(k);
  return out;
}

struct DataCase {
  const char* file;
  const char* source;
  CallNames calls;
  std::vector<std::string> symbols;  // metadata keys, ascending
  std::vector<std::string> exported;
  std::optional<std::string> default_export;
};

TEST(BuildFileData, CallsSymbolsAndExports) {
  const DataCase cases[] = {
      // Calls outside every symbol go to "<top-level>", which gets an entry of its own.
      {"top.ts", "foo();\nbar(1);\n", {{"<top-level>", {"foo", "bar"}}}, {"<top-level>"}, {}, std::nullopt},
      // A call belongs to the innermost symbol that holds it, never to the top level.
      {"nest.py", "def outer():\n    def inner():\n        x()\n    y()\n", {{"inner", {"x"}}, {"outer", {"y"}}},
       {"inner", "outer"}, {}, std::nullopt},
      // A class's methods take their calls, modifiers or not, function-valued fields too; the
      // class keeps the calls of its other fields.
      {"cls.ts",
       "class S {\n  protected _inner(n: number) {\n    return hold(() => { drop(n); });\n  }\n"
       "  handle = (n: number) => {\n    go(n);\n  };\n  static make() { return build(); }\n  size = count();\n}\n",
       {{"S", {"count"}}, {"S::_inner", {"hold", "drop"}}, {"S::handle", {"go"}}, {"S::make", {"build"}}},
       {"S", "S::_inner", "S::handle", "S::make"}, {}, std::nullopt},
      {"cls.js", "class S {\n  handle = function () { go(); };\n  m() { build(); }\n  size = count();\n}\n",
       {{"S", {"count"}}, {"S::handle", {"go"}}, {"S::m", {"build"}}}, {"S", "S::handle", "S::m"}, {}, std::nullopt},
      // A lone "\r" breaks no row: c() lies in b, and a() stays call-free.
      {"cr.ts", "function a() {}\r// x\rfunction b() { c(); }\n", {{"b", {"c"}}}, {"a", "b"}, {}, std::nullopt},
      // "\r\n" is one break; the top-level call after the functions stays outside them.
      {"crlf.ts", "function a() {\r\n  x();\r\n}\r\nfunction b() {\r\n  y();\r\n}\r\nz();\r\n",
       {{"<top-level>", {"z"}}, {"a", {"x"}}, {"b", {"y"}}}, {"<top-level>", "a", "b"}, {}, std::nullopt},
      // An anonymous default export: its calls (less the recursion through its own name) and an
      // exported entry, under the file's name, beside the "default" symbol extraction reports.
      {"main.js", "export default function () { helper(); main(); }\n",
       {{"<default:main.js>", {"helper", "main"}}, {"default", {"helper", "main"}}}, {"<default:main.js>", "default"},
       {"default", "<default:main.js>"}, "<default:main.js>"},
      // A named default export that is an ordinary symbol too is listed once.
      {"named.ts", "export default function main() { a(); }\n", {{"main", {"a"}}}, {"main"}, {"main"},
       "main"},
      // Two definitions of one name: the later one's entry wins, the earlier one's calls stay
      // because the later has none.
      {"twice.py", "def f():\n    g()\n\ndef f():\n    pass\n", {{"f", {"g"}}}, {"f"}, {}, std::nullopt},
      // Documents have symbols but no calls and no imports.
      {"doc.md", "# Title\n\ntext\n", {}, {"Title"}, {}, std::nullopt},
      {"data.json", "{\"a\": 1}\n", {}, {"a"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto path = dir.path() / c.file;
    test::write_file(path, c.source);
    auto data = build_file_data(path);
    ASSERT_TRUE(data) << c.file << ": " << data.error().message();
    EXPECT_EQ(call_names(*data), c.calls) << c.file;
    EXPECT_EQ(metadata_keys(*data), c.symbols) << c.file;
    EXPECT_EQ(data->exported_symbols, c.exported) << c.file;
    EXPECT_EQ(data->default_export, c.default_export) << c.file;
    if (std::string(c.file) == "twice.py") {
      EXPECT_EQ(data->symbol_metadata.at("f").line, 4u);
    }
    if (std::string(c.file).ends_with(".md") || std::string(c.file).ends_with(".json")) {
      EXPECT_TRUE(data->import_block.imports.empty()) << c.file;
    }
  }
}

// A call in a local's initialiser belongs to its function, never to the local; locals of one name
// in two functions keep their functions' calls apart.
TEST(BuildFileData, CallsInLocalsInitialisersAreTheirFunctions) {
  const std::pair<const char*, const char*> cases[] = {
      {"Use.kt",
       "fun first(): String {\n    val converted = K.conv(1)\n    return converted\n}\n"
       "fun second(): String {\n    val converted = K.conv(2)\n    return converted\n}\n"},
      {"Use.swift",
       "func first() -> Int {\n    let converted = P.conv(x: 1)\n    return converted\n}\n"
       "func second() -> Int {\n    let converted = P.conv(x: 2)\n    return converted\n}\n"},
      {"Use.scala",
       "object Use {\n  def first(): Int = {\n    val converted = K.conv(1)\n    converted\n  }\n"
       "  def second(): Int = {\n    val converted = K.conv(2)\n    converted\n  }\n}\n"},
      {"main.zig",
       "pub fn first() !u32 {\n    const converted = try K.conv(1);\n    return converted;\n}\n"
       "pub fn second() !u32 {\n    const converted = try K.conv(2);\n    return converted;\n}\n"},
  };
  for (const auto& [file, source] : cases) {
    test::TempDir dir;
    const auto path = dir.path() / file;
    test::write_file(path, source);
    auto data = build_file_data(path);
    ASSERT_TRUE(data) << file << ": " << data.error().message();
    const std::string scope = std::string(file) == "Use.scala" ? "Use::" : "";
    const CallNames want = {{scope + "first", {"conv"}}, {scope + "second", {"conv"}}};
    EXPECT_EQ(call_names(*data), want) << file;
  }
}

TEST(BuildFileData, MetadataEntries) {
  test::TempDir dir;
  const auto path = dir.path() / "main.js";
  test::write_file(path, "run();\nexport default class {\n  m() {}\n}\n");
  auto data = build_file_data(path);
  ASSERT_TRUE(data) << data.error().message();
  const SymbolMeta top{std::nullopt, {0, 0, 0, 0}, 1, false, SymbolKind::Function};
  EXPECT_EQ(data->symbol_metadata.at("<top-level>"), top);
  const SymbolMeta& def = data->symbol_metadata.at("<default:main.js>");
  EXPECT_EQ(def.kind, SymbolKind::Class);
  EXPECT_TRUE(def.exported);
  EXPECT_EQ(def.line, 2u);
  EXPECT_EQ(def.signature, "class");
}

TEST(BuildFileData, CallSitePositionsAndImports) {
  test::TempDir dir;
  const auto path = dir.path() / "a.ts";
  const std::string src = "import { x as y, z } from './m';\nfunction f() {\n  obj.run(1);\n}\n";
  test::write_file(path, src);
  auto data = build_file_data(path);
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->calls_by_symbol.at("f").size(), 1u);
  const calls::CallSite& site = data->calls_by_symbol.at("f")[0];
  EXPECT_EQ(site.full_ref, "obj.run");
  EXPECT_EQ(site.short_name, "run");
  EXPECT_EQ(site.line, 3u);
  EXPECT_EQ(src.substr(site.byte_start, site.byte_end - site.byte_start), "obj.run(1)");
  ASSERT_EQ(data->import_block.imports.size(), 1u);
  EXPECT_EQ(data->import_block.imports[0].module_path, "./m");
  EXPECT_EQ(data->lang, LangId::TypeScript);
}

TEST(BuildFileData, Failures) {
  test::TempDir dir;
  test::write_file(dir.path() / "notes.unknownext", "x");
  test::write_file(dir.path() / "bad.ts", std::string("const a = \"\xff\";\n"));
  std::filesystem::create_directories(dir.path() / "folder.ts");
  struct Case {
    std::string file;
    std::string code;
    std::string message;
  } cases[] = {
      {"notes.unknownext", "invalid_request", "unsupported file for call graph: " + (dir.path() / "notes.unknownext").string()},
      {"bad.ts", "file_not_found", "stream did not contain valid UTF-8"},
      {"missing.ts", "file_not_found", "No such file or directory"},
      {"folder.ts", "file_not_found", "folder.ts"},
  };
  for (const auto& c : cases) {
    auto data = build_file_data(dir.path() / c.file);
    ASSERT_FALSE(data) << c.file;
    EXPECT_EQ(data.error().code(), c.code) << c.file;
    EXPECT_NE(data.error().message().find(c.message), std::string::npos) << c.file << ": " << data.error().message();
  }
}

TEST(ScopedName, JoinsTheScopeChain) {
  parser::Symbol s;
  s.name = "parse";
  EXPECT_EQ(scoped_name(s), "parse");
  s.scope_chain = {"mod", "Parser"};
  EXPECT_EQ(scoped_name(s), "mod::Parser::parse");
}

}  // namespace
}  // namespace qor::callgraph
