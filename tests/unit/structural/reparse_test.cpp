// The syntax check of a rewritten file by reparsing: the edits told to tree-sitter must describe
// the new text exactly, so that the reused tree is the tree a parse from scratch gives, node for
// node, and the verdict is that parse's verdict. A wrong row, column or byte in one edit record
// shows up here as a node out of place.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "parser/file_parser.h"
#include "parser/languages.h"
#include "sorvel_core/replacer.h"
#include "sorvel_core/source.h"
#include "sorvel_lang/lang.h"
#include "storage_test_support.h"
#include "structural/rewrite.h"
#include "temp_dir.h"
#include "write_pipeline/line_diff.h"

namespace qor::structural {
namespace {

using sorvel_core::ReplacementEdit;

struct ReparseCase {
  const char* name;
  const char* file;
  std::string old_text;
  std::vector<ReplacementEdit> edits;
  std::optional<bool> clean;  // the verdict on the new text
};

const ReparseCase kCases[] = {
    {"rewrite_at_file_start", "a.ts", "foo(1);\nbar(2);\n", {{0, 6, "baz(1, 2)"}}, true},
    {"rewrite_at_file_end_without_newline", "a.ts", "a();\nfoo(1)", {{5, 6, "bar(22)"}}, true},
    {"insertion_at_end", "a.ts", "a();\n", {{5, 0, "b();"}}, true},
    {"deletion_of_a_whole_line", "a.ts", "a();\nb();\nc();\n", {{5, 5, ""}}, true},
    {"crlf_lines_grow_and_shrink", "a.ts", "foo(1);\r\nfoo(2);\r\nfoo(3);\r\n",
     {{0, 6, "bar(\r\n  1)"}, {9, 6, "bar(2)"}, {18, 6, "x"}}, true},
    {"adjacent_edits_touching", "a.ts", "f(a)+g(b);\n", {{0, 4, "h(a, a)"}, {4, 1, "-"}, {5, 4, "k(b)"}}, true},
    {"edits_on_one_line", "a.ts", "x = [foo(1), foo(2), foo(3)];\n",
     {{5, 6, "bar(\n  1)"}, {13, 6, "bar(2)"}, {21, 6, "bar(\n3\n)"}}, true},
    {"edit_spanning_lines", "a.ts", "if (a) {\n  b();\n}\nc();\n", {{0, 17, "d();"}}, true},
    {"multibyte_text_before_and_inside", "a.ts", "const s = \"é→\"; foo(1);\nfoo(2);\n",
     {{19, 6, "bar(\"ü\")"}, {27, 6, "bar(\"日本\")"}}, true},
    {"edit_breaks_syntax", "a.ts", "foo(1);\nbar(2);\n", {{8, 6, "bar(2"}}, false},
    {"edit_fixes_syntax", "a.ts", "foo(1;\nbar(2);\n", {{0, 5, "foo(1)"}}, true},
    {"edit_breaks_one_of_many", "a.js", "a(1);\nb(2);\nc(3);\nd(4);\n", {{0, 4, "a(1)"}, {12, 4, "c(3"}}, false},
    {"edit_past_the_end_is_skipped", "a.ts", "foo(1);\n", {{0, 6, "bar(1)"}, {7, 5, "zzz("}}, true},
    {"python_rewrite_keeps_indentation", "a.py", "def f(a):\n    g(a)\n    return a\n",
     {{14, 4, "h(a,\n      a)"}}, true},
    {"python_rewrite_breaks_indentation", "a.py", "def f(a):\n    g(a)\n    return a\n",
     {{14, 4, "h(a)\n        print(a)"}}, false},
    {"python_rewrite_fixes_indentation", "a.py", "def f(a):\n    g(a)\n        print(a)\n",
     {{19, 16, "    print(a)"}}, true},
    {"jsx_tree_checked_as_typescript", "a.ts", "foo(1);\n", {{0, 6, "x = <div/>"}}, false},
    {"overlapping_edits_take_the_general_road", "a.ts", "abcdef;\n", {{0, 4, "x"}, {2, 3, "y"}}, true},
    {"unknown_extension", "a.txt", "foo(1);\n", {{0, 6, "bar(1)"}}, std::nullopt},
};

void PrintTo(const ReparseCase& c, std::ostream* os) { *os << c.name; }

// The grammar the old text was parsed with: the path's own, except for the case that checks a
// tree of one grammar under a path of another.
const TSLanguage* old_grammar(const ReparseCase& c) {
  using parser::LangId;
  if (std::string_view(c.name) == "jsx_tree_checked_as_typescript") return parser::grammar_for_lang(LangId::JavaScript);
  const auto lang = parser::detect_lang_from_path(c.file);
  return parser::grammar_for_lang(lang ? *lang : LangId::TypeScript);
}

// Every node of both trees in pre-order: kind, byte range and row/column range.
void expect_same_trees(TSNode a, TSNode b) {
  std::vector<std::pair<TSNode, TSNode>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    ASSERT_EQ(ts_node_symbol(x), ts_node_symbol(y));
    ASSERT_EQ(ts_node_start_byte(x), ts_node_start_byte(y));
    ASSERT_EQ(ts_node_end_byte(x), ts_node_end_byte(y));
    const TSPoint xs = ts_node_start_point(x), ys = ts_node_start_point(y);
    const TSPoint xe = ts_node_end_point(x), ye = ts_node_end_point(y);
    ASSERT_EQ(xs.row, ys.row);
    ASSERT_EQ(xs.column, ys.column);
    ASSERT_EQ(xe.row, ye.row);
    ASSERT_EQ(xe.column, ye.column);
    ASSERT_EQ(ts_node_child_count(x), ts_node_child_count(y));
    for (std::uint32_t i = 0; i < ts_node_child_count(x); ++i) pending.emplace_back(ts_node_child(x, i), ts_node_child(y, i));
  }
}

class Reparse : public ::testing::TestWithParam<ReparseCase> {};

TEST_P(Reparse, AgreesWithAParseFromScratch) {
  const ReparseCase& c = GetParam();
  const sorvel_core::AppliedEdits applied = sorvel_core::apply_edits_for_reparse(c.old_text, c.edits);
  EXPECT_EQ(applied.text, sorvel_core::apply_edits(c.old_text, c.edits));
  auto old_doc = sorvel_core::parse_source(c.old_text, old_grammar(c));
  ASSERT_TRUE(old_doc);
  const auto* records = applied.tree_edits ? &*applied.tree_edits : nullptr;
  const std::optional<bool> verdict =
      parser::reparse_text_for_path(applied.text, c.file, old_doc->tree(), old_doc->language(), records);
  EXPECT_EQ(verdict, parser::parse_text_for_path(applied.text, c.file)) << applied.text;
  EXPECT_EQ(verdict, c.clean) << applied.text;

  const auto lang = parser::detect_lang_from_path(c.file);
  if (!records || !lang || old_doc->language() != parser::grammar_for_lang(*lang)) return;
  TSTree* edited = ts_tree_copy(old_doc->tree());
  for (const TSInputEdit& e : *records) ts_tree_edit(edited, &e);
  TSParser* p = ts_parser_new();
  ts_parser_set_language(p, old_doc->language());
  TSTree* reused = ts_parser_parse_string(p, edited, applied.text.data(), static_cast<std::uint32_t>(applied.text.size()));
  TSTree* fresh = ts_parser_parse_string(p, nullptr, applied.text.data(), static_cast<std::uint32_t>(applied.text.size()));
  expect_same_trees(ts_tree_root_node(reused), ts_tree_root_node(fresh));
  ts_tree_delete(fresh);
  ts_tree_delete(reused);
  ts_tree_delete(edited);
  ts_parser_delete(p);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, Reparse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A rewritten file's extras, worked out on the worker where the old tree is reused and left to
// the caller where the edits are dense, are those of a parse from scratch and of the line diff.
TEST(RewriteFile, ExtrasAgreeWithTheGeneralRoad) {
  const std::string padding(400, ' ');
  const struct {
    const char* name;
    std::string text;
    const char* rewrite;
    bool worked_out;  // on the worker
  } cases[] = {
      {"sparse_edits_stay_valid", "foo(1);\n/*" + padding + "*/\nfoo(2);", "bar($A)", true},
      {"sparse_edit_breaks_syntax", "foo(1);\n/*" + padding + "*/\nx = 1;\n", "bar($A", true},
      {"crlf_and_no_final_newline", "foo(1);\r\n/*" + padding + "*/\r\nfoo(2)", "bar(\r\n  $A)", true},
      {"dense_edits_left_to_the_caller", "foo(1);\nfoo(2);\nfoo(3);\n", "bar($A)", false},
  };
  const test::TempDir dir;
  const auto lang = sorvel_lang::AstLang::TypeScript;
  auto pattern = sorvel_lang::compile_lang_pattern(lang, "foo($A)");
  ASSERT_TRUE(pattern);
  for (const auto& c : cases) {
    const std::string path = (dir / (std::string(c.name) + ".ts")).string();
    test::write_file(path, c.text);
    const RewriteExtras extras{.syntax_check = true,
                               .diff = [](std::string_view before, std::string_view after, std::string_view shown) {
                                 return write_pipeline::unified_diff(before, after, shown);
                               }};
    auto rw = rewrite_file(path, *pattern, lang, sorvel_core::parse_template(c.rewrite), extras);
    ASSERT_TRUE(rw) << c.name;
    EXPECT_EQ(rw->old_text, c.text) << c.name;
    EXPECT_EQ(rw->syntax_checked, c.worked_out) << c.name;
    EXPECT_EQ(rw->diffed, c.worked_out) << c.name;
    if (!c.worked_out) continue;
    EXPECT_EQ(rw->syntax_valid, parser::parse_text_for_path(rw->new_text, path)) << c.name;
    EXPECT_EQ(rw->diff, write_pipeline::unified_diff(rw->old_text, rw->new_text, path)) << c.name;
  }
}

}  // namespace
}  // namespace qor::structural
