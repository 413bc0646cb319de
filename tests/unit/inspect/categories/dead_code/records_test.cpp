// The dead-code record: its stored JSON form, the lenient reader's rules, display paths and the
// language and type-like tables.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inspect/categories/dead_code/records.h"

namespace qor::inspect::scanners::dead_code {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A contribution with every member the reader knows, one element in each list, so a case can
// change or erase element 0. Each call returns a new value.
json full_contribution() {
  return json::parse(R"({
    "file": "src/a.ts",
    "exports": [{"symbol": "f", "kind": "function", "line": 3, "is_entry_point": false, "is_type_like": true}],
    "internal_calls": [{"caller_symbol": "f", "file": "src/b.ts", "symbol": "g", "line": 4}],
    "liveness_roots": ["<top-level>"],
    "imported_exports": [{"file": "src/b.ts", "symbol": "g"}],
    "namespace_imported_exports": [{"file": "src/c.ts", "symbol": "h"}],
    "dispatched_method_names": ["save"],
    "type_ref_names": ["Config"]
  })");
}

// Each case makes one kind of change to a full contribution and states whether the reader still
// accepts it. One bad element refuses the whole contribution.
TEST(DeadCodeReader, ReadsWhatItsRulesAllowAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool readable;
  };
  // file, exports and internal_calls are required. The other lists, the export flags and a call's
  // caller_symbol may be missing, but if present they must have the right type, and null does not
  // count as missing. An export's line must be an integer from 0 to 4294967295, so 4294967296 is
  // refused, and so is 1.0, which JSON parses as a floating-point number. A call's line is not
  // checked at all.
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, true},
      {"optional lists missing",
       [](json& c) {
         // The lists that may be missing; erasing them together shows that none depends on
         // another.
         for (const char* key : {"liveness_roots", "imported_exports", "namespace_imported_exports",
                                 "dispatched_method_names", "type_ref_names"}) {
           c.erase(key);
         }
       },
       true},
      {"internal_calls missing", [](json& c) { c.erase("internal_calls"); }, false},
      {"exports missing", [](json& c) { c.erase("exports"); }, false},
      {"file missing", [](json& c) { c.erase("file"); }, false},
      {"line -1", [](json& c) { c["exports"][0]["line"] = -1; }, false},
      {"line 1.5", [](json& c) { c["exports"][0]["line"] = 1.5; }, false},
      {"line 1.0", [](json& c) { c["exports"][0]["line"] = 1.0; }, false},
      {"line 4294967296", [](json& c) { c["exports"][0]["line"] = 4294967296ULL; }, false},
      {"line 4294967295", [](json& c) { c["exports"][0]["line"] = 4294967295ULL; }, true},
      {"line as text", [](json& c) { c["exports"][0]["line"] = "3"; }, false},
      {"export flags missing",
       [](json& c) {
         c["exports"][0].erase("is_type_like");
         c["exports"][0].erase("is_entry_point");
       },
       true},
      {"flag as number", [](json& c) { c["exports"][0]["is_entry_point"] = 1; }, false},
      {"flag as text", [](json& c) { c["exports"][0]["is_type_like"] = "true"; }, false},
      {"null optional list", [](json& c) { c["liveness_roots"] = nullptr; }, false},
      {"null file", [](json& c) { c["file"] = nullptr; }, false},
      {"null caller", [](json& c) { c["internal_calls"][0]["caller_symbol"] = nullptr; }, false},
      {"number for a string", [](json& c) { c["imported_exports"][0]["symbol"] = 7; }, false},
      {"caller missing", [](json& c) { c["internal_calls"][0].erase("caller_symbol"); }, true},
      {"call line of any type", [](json& c) { c["internal_calls"][0]["line"] = "x"; }, true},
      {"call without symbol", [](json& c) { c["internal_calls"][0].erase("symbol"); }, false},
      {"string element of an object list", [](json& c) { c["exports"].push_back("f"); }, false},
      {"number among names", [](json& c) { c["type_ref_names"].push_back(1); }, false},
      {"object for a list", [](json& c) { c["dispatched_method_names"] = json::object(); }, false},
      {"extra members everywhere",
       [](json& c) {
         // Unknown members are ignored both at the top level and inside the elements, so added
         // data does not make a row unreadable.
         c["extra"] = {1, 2};
         c["exports"][0]["extra"] = nullptr;
         c["internal_calls"][0]["extra"] = "x";
         c["imported_exports"][0]["extra"] = false;
         c["namespace_imported_exports"][0]["extra"] = json::object();
       },
       true},
  };
  for (const Case& c : cases) {
    // A new copy for each case, since the change edits it in place.
    json value = full_contribution();
    c.change(value);
    EXPECT_EQ(read_contribution(value).has_value(), c.readable) << c.name;
  }
}

// Checks the values that stand in for missing members, where the table above checks only
// acceptance.
TEST(DeadCodeReader, AbsentMembersReadAsEmptyOrFalse) {
  json value = full_contribution();
  for (const char* key : {"liveness_roots", "imported_exports", "namespace_imported_exports",
                          "dispatched_method_names", "type_ref_names"}) {
    value.erase(key);
  }
  value["exports"][0].erase("is_type_like");
  // The largest accepted line must come through whole, without wrapping or turning negative.
  value["exports"][0]["line"] = 4294967295ULL;
  value["internal_calls"][0].erase("caller_symbol");
  auto read = read_contribution(value);
  ASSERT_TRUE(read);
  // The last two fields are is_type_like and then is_entry_point. The first was erased and reads
  // as false; the second was false in the JSON.
  EXPECT_EQ(read->exports, (std::vector<ExportContribution>{{"f", "function", 4294967295U, false, false}}));
  // A missing caller reads as an empty string. The type read back has no line, although the JSON
  // has one.
  EXPECT_EQ(read->internal_calls, (std::vector<InternalCallContribution>{{"", "src/b.ts", "g"}}));
  EXPECT_TRUE(read->liveness_roots.empty());
  EXPECT_TRUE(read->imported_exports.empty());
  EXPECT_TRUE(read->namespace_imported_exports.empty());
  EXPECT_TRUE(read->dispatched_method_names.empty());
  EXPECT_TRUE(read->type_ref_names.empty());
}

// A row that cannot be read is skipped and does not stop the rows after it.
TEST(DeadCodeReader, DropsUnreadableRowsAndReadsOnInRowOrder) {
  std::vector<manager::FileContribution> rows;
  // None of the unreadable values is an object. The good one stands fourth, between bad rows, so
  // reading must go on past failures on both sides of it.
  for (json value : {json("text"), json(12), json(nullptr), full_contribution(), json(true), json::array()}) {
    manager::FileContribution row;
    row.contribution = std::move(value);
    rows.push_back(std::move(row));
  }
  json second = full_contribution();
  second["file"] = "src/z.ts";
  rows.push_back({});
  rows.back().contribution = second;
  auto read = parse_contributions(rows);
  // Of seven rows the fourth and the seventh remain, in the order they were given.
  ASSERT_EQ(read.size(), 2U);
  EXPECT_EQ(read[0].file, "src/a.ts");
  EXPECT_EQ(read[1].file, "src/z.ts");
}

// Pins the exact stored text first, then fills every list and checks that the reader gets back
// what was written.
TEST(DeadCodeWriter, OmitsEmptyListsAndFalseTypeFlagAndReadsBack) {
  WrittenContribution written;
  written.file = "src/a.ts";
  // Shape is type-like and no entry point, run the reverse, so swapping the two flags in the
  // writer or reader would show.
  written.exports = {{"Shape", "interface", 2, true, false}, {"run", "function", 9, false, true}};
  written.internal_calls = {{"run", "src/b.ts", "g", 11}};
  const json stored = to_json(written);
  // Compared as text, so a change in the stored form is noticed even if the reader would accept
  // it. The keys come out in alphabetical order because the JSON library keeps objects sorted.
  // is_type_like is missing from "run", where it is false, while is_entry_point is written either
  // way. liveness_roots stays as an empty list; the other empty lists are omitted.
  EXPECT_EQ(stored.dump(),
            R"({"exports":[{"is_entry_point":false,"is_type_like":true,"kind":"interface","line":2,"symbol":"Shape"},)"
            R"({"is_entry_point":true,"kind":"function","line":9,"symbol":"run"}],)"
            R"("file":"src/a.ts","internal_calls":[{"caller_symbol":"run","file":"src/b.ts","line":11,"symbol":"g"}],)"
            R"("liveness_roots":[]})");

  written.liveness_roots = {"run"};
  written.imported_exports = {{"src/b.ts", "g"}};
  written.namespace_imported_exports = {{"src/c.ts", "h"}};
  written.dispatched_method_names = {"save"};
  written.type_ref_names = {"Config"};
  auto read = read_contribution(to_json(written));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->file, written.file);
  EXPECT_EQ(read->exports, written.exports);
  EXPECT_EQ(read->internal_calls, (std::vector<InternalCallContribution>{{"run", "src/b.ts", "g"}}));
  EXPECT_EQ(read->liveness_roots, written.liveness_roots);
  EXPECT_EQ(read->imported_exports, written.imported_exports);
  EXPECT_EQ(read->namespace_imported_exports, written.namespace_imported_exports);
  EXPECT_EQ(read->dispatched_method_names, written.dispatched_method_names);
  EXPECT_EQ(read->type_ref_names, written.type_ref_names);
}

// The language comes from the last extension only, whatever its case.
TEST(DeadCodeTables, LanguageOfAPath) {
  // "lib/x.d.ts" counts as .ts. A leading dot starts no extension, so ".bashrc" is unknown, but
  // "dir/.hidden.rs" still ends in .rs. A trailing "/." is passed over, so "src/lib.rs/." is read
  // as lib.rs. Extensions outside the table, such as .yaml and .css, give "unknown", as does an
  // extension with an invalid byte.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"src/App.TSX", "typescript"}, {"lib/x.d.ts", "typescript"}, {"a/b.mts", "typescript"},
      {"include/x.h", "c"},          {"run.ZSH", "bash"},          {"x.Fish", "bash"},
      {"k.kts", "kotlin"},           {"doc.markdown", "markdown"}, {"m.cjs", "javascript"},
      {"Makefile", "unknown"},       {".bashrc", "unknown"},       {"a.", "unknown"},
      {"config.yaml", "unknown"},    {"style.css", "unknown"},     {"..", "unknown"},
      {"", "unknown"},               {"/", "unknown"},             {"dir/.hidden.rs", "rust"},
      {"x.r\xffs", "unknown"},       {"src/lib.rs/.", "rust"},
  };
  for (const auto& [path, language] : cases) EXPECT_EQ(language_for_path(path), language) << path;
}

// These kinds are matched exactly: "Struct" and "struct " with a trailing blank both fail. A class
// is not type-like.
TEST(DeadCodeTables, TypeLikeKinds) {
  for (const char* kind : {"enum", "type", "trait", "struct", "interface", "type_alias"}) {
    EXPECT_TRUE(is_type_like_kind(kind)) << kind;
  }
  for (const char* kind : {"class", "function", "Struct", "struct ", "", "types", "unknown"}) {
    EXPECT_FALSE(is_type_like_kind(kind)) << kind;
  }
}

// The path is joined to the root if relative, normalised as text, and then stripped of the root if
// it lies below it.
TEST(DeadCodeDisplayPath, LexicalAndRelativeToTheRoot) {
  struct Case {
    fs::path root, path;
    std::string shown;
  };
  // "../q/x.ts" joins to "/p/../q/x.ts" and becomes "/q/x.ts", which is outside the root and so
  // stays absolute. "/pb/x.ts" also stays, since the root is matched by whole components. The root
  // is normalised too: "/p/./w/.." is "/p". Backslashes turn into slashes here, whereas
  // relative_file_key keeps them. An invalid byte becomes the three-byte replacement character.
  const std::vector<Case> cases = {
      {"/p", "/p/src/a.ts", "src/a.ts"},
      {"/p", "src/a.ts", "src/a.ts"},
      {"/p", "./src/../lib/./b.ts", "lib/b.ts"},
      {"/p/", "/p//src/a.ts", "src/a.ts"},
      {"/p", "/p", ""},
      {"/p", "/pb/x.ts", "/pb/x.ts"},
      {"/p", "../q/x.ts", "/q/x.ts"},
      {"/p/./w/..", "/p/a.ts", "a.ts"},
      // At the root a ".." stays, and a later ".." removes it again.
      {"/p", "/../x.ts", "/../x.ts"},
      {"/p", "/../../x.ts", "/x.ts"},
      {"/p", "/p/back\\slash.ts", "back/slash.ts"},
      {"/p", "/p/bad\xff.ts", "bad\xEF\xBF\xBD.ts"},
      // No file system: a symbolic link is not followed.
      {"/p", "/p/link/../a.ts", "a.ts"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_path(c.root, c.path), c.shown) << c.root << " " << c.path;
}

}  // namespace
}  // namespace qor::inspect::scanners::dead_code
