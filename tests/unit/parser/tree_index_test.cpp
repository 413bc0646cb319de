// The tree index against the runtime it stands in for: for every node of sources in several
// grammars (comments, anonymous tokens, hidden wrapper nodes, a syntax error), its parent and
// previous sibling must be exactly what ts_node_parent and ts_node_prev_sibling answer; and the
// scope chains of a nesting far deeper than the runtime's climbs could afford are built.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "parser/extract_c.h"
#include "parser/languages.h"
#include "parser/tree_index.h"
#include "parser/tree_walk.h"

namespace qor::parser {
namespace {

struct Parsed {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser{ts_parser_new(), &ts_parser_delete};
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree{nullptr, &ts_tree_delete};
  Parsed(LangId lang, const std::string& source) {
    ts_parser_set_language(parser.get(), grammar_for_lang(lang));
    tree.reset(ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
  }
  TSNode root() const { return ts_tree_root_node(tree.get()); }
};

bool same(TSNode a, TSNode b) { return ts_node_is_null(a) ? ts_node_is_null(b) : ts_node_eq(a, b); }

struct Source {
  const char* name;
  LangId lang;
  const char* text;
};

const Source kSources[] = {
    {"cpp", LangId::Cpp,
     "// header\nnamespace a { namespace b {\n/// doc\nstruct S { int f(); };\n}}\n"
     "template <class T> class C { void g() {} };\nint a::b::S::f() { return 1 + 2 * 3; }\n"},
    {"python", LangId::Python, "class A:\n    @dec\n    def f(self):\n        return [x for x in y]\n# end\n"},
    {"typescript", LangId::TypeScript, "/** d */\nexport class K { m(): void {} }\nconst f = () => 1;\n"},
    {"syntax_error", LangId::Cpp, "struct { int ; namespace }} x(\n"},
    {"perl", LangId::Perl, "package P;\nsub f { 1 }\npackage Q { sub g { 2 } }\n"},
};

class TreeIndexMatchesRuntime : public ::testing::TestWithParam<Source> {};

TEST_P(TreeIndexMatchesRuntime, ParentAndPreviousSiblingOfEveryNode) {
  Parsed parsed(GetParam().lang, GetParam().text);
  const TreeIndex index(parsed.root());
  TSTreeCursor cursor = ts_tree_cursor_new(parsed.root());
  std::size_t visited = 0;
  for (bool more = true; more;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    ++visited;
    EXPECT_TRUE(same(index.parent(node), ts_node_parent(node))) << ts_node_type(node) << " " << ts_node_start_byte(node);
    EXPECT_TRUE(same(index.prev_sibling(node), ts_node_prev_sibling(node)))
        << ts_node_type(node) << " " << ts_node_start_byte(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  EXPECT_GT(visited, 10u);
}

INSTANTIATE_TEST_SUITE_P(Grammars, TreeIndexMatchesRuntime, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

// The hook sees the nodes the one walk gives, in its order and at its depths.
TEST_P(TreeIndexMatchesRuntime, HookSeesEveryNodeInPreOrder) {
  Parsed parsed(GetParam().lang, GetParam().text);
  std::vector<std::pair<const void*, std::uint32_t>> walked, hooked;
  walk_preorder(parsed.root(), kMaxWalkDepth, [&](TSNode node, std::uint32_t depth) {
    walked.emplace_back(node.id, depth);
    return Walk::Descend;
  });
  const TreeIndex index(parsed.root(), {}, [&](TSNode node, std::uint32_t depth) { hooked.emplace_back(node.id, depth); });
  EXPECT_EQ(hooked, walked);
}

// An index built on a thread after a larger one was dropped there reuses its tables: nothing of
// the larger tree may show through.
TEST(TreeIndex, IndexAfterALargerOneAnswersForItsOwnTree) {
  std::string large;
  for (int i = 0; i < 400; ++i) large += "int f" + std::to_string(i) + "() { return g(" + std::to_string(i) + "); }\n";
  Parsed big(LangId::Cpp, large), small(LangId::Cpp, "int x;\nint y() { return 1; }\n");
  TSNode stranger = ts_node_child(big.root(), 7);
  { const TreeIndex dropped(big.root()); }
  const TreeIndex index(small.root());
  EXPECT_TRUE(ts_node_is_null(index.parent(stranger)));
  for (std::uint32_t i = 0; i < ts_node_child_count(small.root()); ++i) {
    TSNode child = ts_node_child(small.root(), i);
    EXPECT_TRUE(same(index.parent(child), small.root()));
    EXPECT_TRUE(same(index.prev_sibling(child), ts_node_prev_sibling(child)));
  }
}

TEST(TreeIndex, NodesOfAnotherTreeHaveNoRelatives) {
  Parsed one(LangId::Cpp, "int x;\n"), other(LangId::Cpp, "int y;\n");
  const TreeIndex index(one.root());
  TSNode stranger = ts_node_child(other.root(), 0);
  EXPECT_TRUE(ts_node_is_null(index.parent(stranger)));
  EXPECT_TRUE(index.scope_chain(stranger).empty());
  EXPECT_TRUE(ts_node_is_null(index.parent(one.root())));
}

TEST(TreeIndex, ScopeChainsOfDeepNesting) {
  constexpr int kDepth = 3000;
  std::string source;
  for (int i = 0; i < kDepth; ++i) source += "namespace n" + std::to_string(i) + " {\n";
  source += "int f();\n";
  for (int i = 0; i < kDepth; ++i) source += "}\n";
  Parsed parsed(LangId::Cpp, source);
  const TreeIndex index(parsed.root(), cpp_scopes(source));
  // The innermost declaration: first named child of the innermost namespace's body.
  TSNode node = parsed.root();
  for (int i = 0; i < kDepth; ++i) {
    node = ts_node_named_child(node, 0);  // namespace_definition
    node = ts_node_child_by_field_name(node, "body", 4);
  }
  node = ts_node_named_child(node, 0);
  ASSERT_STREQ(ts_node_type(node), "declaration");
  auto chain = index.scope_chain(node);
  ASSERT_EQ(chain.size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(chain.front(), "n0");
  EXPECT_EQ(chain.back(), "n" + std::to_string(kDepth - 1));
}

}  // namespace
}  // namespace qor::parser
