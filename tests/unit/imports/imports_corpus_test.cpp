// parse_file_imports on real files: its errors, and the invariants every statement keeps over the
// TypeScript and JavaScript files of deps/node_modules and the hand-written files of
// tests/fixtures (Python, Rust, Go, Solidity, Vue, with and without syntax errors).
#include <gtest/gtest.h>

#include <filesystem>

#include "imports/mod/es.h"
#include "imports_test_support.h"
#include "storage_test_support.h"
#include "test_paths.h"

namespace qor::imports::test {
namespace {

namespace fs = std::filesystem;
using parser::LangId;

// Written with its full namespace because a plain test:: in here would name qor::imports::test.
const fs::path kFixtures = ::qor::test::fixtures_dir();

// A missing file, a file that is not UTF-8 and a directory all give the same code, file_not_found,
// so a caller cannot tell them apart by code. For the missing file the message must also name the
// path.
TEST(ParseFileImports, Errors) {
  qor::test::TempDir dir;
  const fs::path missing = dir / "missing.ts";
  auto r = parse_file_imports(missing.native(), LangId::TypeScript);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "file_not_found");
  EXPECT_NE(r.error().message().find(missing.native()), std::string::npos) << r.error().message();

  const fs::path latin1 = dir / "latin1.py";
  // The byte e9 is an accented letter in Latin-1. In UTF-8 it would have to be followed by
  // continuation bytes, and a line feed is none.
  qor::test::write_file(latin1, "import os\n# caf\xe9\n");
  r = parse_file_imports(latin1.native(), LangId::Python);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "file_not_found");

  auto as_dir = parse_file_imports(dir.path().native(), LangId::Go);
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().code(), "file_not_found");
}

// The result keeps the source unchanged next to the tree and the collected block, because the
// statements' ranges are offsets into that text.
TEST(ParseFileImports, ReadsParsesAndCollects) {
  qor::test::TempDir dir;
  const fs::path ts = dir / "a.ts";
  qor::test::write_file(ts, "import { b } from './b';\nexport const a = b;\n");
  auto r = parse_file_imports(ts.native(), LangId::TypeScript);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source, "import { b } from './b';\nexport const a = b;\n");
  EXPECT_TRUE(r->tree);
  ASSERT_EQ(r->block.imports.size(), 1u);
  EXPECT_EQ(r->block.imports[0].module_path, "./b");

  // A language without handler is not an error: it has no imports.
  const fs::path zig = dir / "a.zig";
  qor::test::write_file(zig, "const std = @import(\"std\");\n");
  auto z = parse_file_imports(zig.native(), LangId::Zig);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_TRUE(z->block.imports.empty());
  // An empty block has no range at all, which keeps it distinct from an empty range at offset 0.
  EXPECT_FALSE(z->block.byte_range);
}

// Each fixture is reduced to its module paths in document order, with " (partial)" appended where
// the statement holds something the recorded fields leave out. A change in that flag therefore
// shows up in the same comparison as a change of path.
TEST(ParseFileImports, HandWrittenFixtures) {
  auto imports_of = [](std::string_view name, LangId lang) {
    auto r = parse_file_imports((kFixtures / "imports_corpus" / name).native(), lang);
    // The lambda returns a value, so ASSERT macros, which return nothing, cannot be used in it;
    // the exception fails the test with the parser's message.
    if (!r) throw std::runtime_error(r.error().message());
    std::vector<std::string> modules;
    for (const auto& st : r->block.imports) modules.push_back(st.module_path + (st.fully_recorded ? "" : " (partial)"));
    return modules;
  };
  using M = std::vector<std::string>;
  EXPECT_EQ(imports_of("service.py", LangId::Python),
            (M{"os", "os.path (partial)", "collections (partial)", "typing (partial)", ".", "..pkg.mod",
               ".models (partial)"}));
  EXPECT_EQ(imports_of("crate.rs", LangId::Rust),
            (M{"std::collections::{HashMap, HashSet}", "std::fmt::{self, Display} (partial)",
               "crate::model::{Item, Store as ItemStore} (partial)", "super::shared (partial)", "::serde::Serialize",
               "other_lib::Thing as Other", "core::mem::swap", "crate::a::{b::{c, d}, e, /* f, */ g} (partial)"}));
  EXPECT_EQ(imports_of("legacy.sol", LangId::Solidity),
            (M{"./Base.sol", "./Single.sol", "./Parts.sol", "lib/Lib.sol", "./Alias.sol"}));
  EXPECT_EQ(imports_of("widget.vue", LangId::Vue), (M{"vue", "./types", "./Child.vue"}));
  const M go = imports_of("main.go", LangId::Go);
  // Keeps begin() + 6 inside the list. Later entries are allowed and not compared.
  ASSERT_GE(go.size(), 6u);
  EXPECT_EQ(M(go.begin(), go.begin() + 6), (M{"os", "fmt", "x.y/fmt", "embed", "math", "myapp/internal/db"}));
}

// Totals over the whole corpus, passed by reference through each check_file call and tested
// against lower limits at the end.
struct CorpusStats {
  std::size_t files = 0, statements = 0, with_errors = 0;
};

// Every statement's raw text is the source at its range; statements ascend without overlap; the
// block's range runs from the first to the last.
void check_file(const fs::path& path, LangId lang, CorpusStats& stats) {
  auto r = parse_file_imports(path.native(), lang);
  if (!r && r.error().code() == "file_not_found") return;  // not UTF-8: not a source file for us
  ASSERT_TRUE(r) << path << ": " << r.error().message();
  ++stats.files;
  // A syntax error does not exempt a file: it is counted, and the range checks below still apply
  // to what was collected.
  if (ts_node_has_error(r->tree.root())) ++stats.with_errors;
  const std::string& source = r->source;
  // Ranges exclude their end, so a statement may start exactly where the previous one stopped, and
  // the first may start at 0.
  std::size_t previous_end = 0;
  for (const ImportStatement& st : r->block.imports) {
    ++stats.statements;
    // These two bounds have to hold before the substr below: a start past the end would wrap the
    // length, and one past the source would throw. A failure leaves this file only, and the walk
    // goes on with the next.
    ASSERT_LE(st.byte_range.start, st.byte_range.end) << path;
    ASSERT_LE(st.byte_range.end, source.size()) << path;
    EXPECT_EQ(source.substr(st.byte_range.start, st.byte_range.end - st.byte_range.start), st.raw_text) << path;
    EXPECT_GE(st.byte_range.start, previous_end) << path << ": " << st.raw_text;
    previous_end = st.byte_range.end;
  }
  if (r->block.imports.empty()) {
    EXPECT_FALSE(r->block.byte_range) << path;
  } else {
    EXPECT_EQ(r->block.byte_range,
              (ByteRange{r->block.imports.front().byte_range.start, r->block.imports.back().byte_range.end}))
        << path;
  }
}

TEST(ImportsCorpus, InvariantsHoldOverRealFiles) {
  CorpusStats stats;
  // Goes up from tests/fixtures to the directory that holds both tests and deps.
  const fs::path node_modules = kFixtures.parent_path().parent_path() / "deps" / "node_modules";
  ASSERT_TRUE(fs::is_directory(node_modules)) << node_modules << ": run scripts/bootstrap";
  // Directory links are not followed by default, so a linked package is not entered through its
  // link.
  for (auto it = fs::recursive_directory_iterator(node_modules); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    auto lang = parser::detect_lang_from_path(it->path().native());
    if (!lang || (*lang != LangId::TypeScript && *lang != LangId::Tsx && *lang != LangId::JavaScript)) continue;
    check_file(it->path(), *lang, stats);
  }
  for (const char* dir : {"imports_corpus", "parser_corpus"}) {
    for (const auto& entry : fs::directory_iterator(kFixtures / dir)) {
      auto lang = parser::detect_lang_from_path(entry.path().native());
      // Unlike the loop above, this takes files in each language that has a handler, which brings
      // in Python, Rust, Go and the others.
      if (lang && handler_for_lang(*lang)) check_file(entry.path(), *lang, stats);
    }
  }
  // The corpus is real: hundreds of files and imports, some files that do not parse.
  EXPECT_GT(stats.files, 300u);
  // Lower limits instead of exact counts, since the installed packages may change. They keep the
  // test from passing when few files were found or when check_file skipped most of them without a
  // failure.
  EXPECT_GT(stats.statements, 150u);
  EXPECT_GE(stats.with_errors, 3u);
}

}  // namespace
}  // namespace qor::imports::test
