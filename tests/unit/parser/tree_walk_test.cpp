// The one syntax-tree walk: which nodes each visit answer lets through, in which order, with which
// parent and depth; the span and depth bounds; when `leave` runs; and a nesting far deeper than a
// recursive walk could afford on a small stack.
#include "parser/tree_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parser/languages.h"
#include "small_stack.h"

namespace qor::parser {
namespace {

struct Parsed {
  std::string text;
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser{ts_parser_new(), &ts_parser_delete};
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree{nullptr, &ts_tree_delete};
  explicit Parsed(std::string source) : text(std::move(source)) {
    ts_parser_set_language(parser.get(), grammar_for_lang(LangId::Json));
    tree.reset(ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
  }
  TSNode root() const { return ts_tree_root_node(tree.get()); }
  // A named node by its text; the document is "doc", so it differs from its only array.
  std::string label(TSNode n) const {
    if (ts_node_is_null(n)) return "-";
    if (std::string_view(ts_node_type(n)) == "document") return "doc";
    return text.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n));
  }
};

constexpr const char* kSource = "[1, [2, 3], 4]";

using Rule = std::function<Walk(const std::string& label)>;

// Descends everywhere but at the node labelled `which`, which gets `step`.
Rule at(std::string which, Walk step) {
  return [which = std::move(which), step](const std::string& label) { return label == which ? step : Walk::Descend; };
}

Walk descend(const std::string&) { return Walk::Descend; }

TEST(TreeWalk, VisitAnswersDecideWhatIsVisited) {
  const struct {
    const char* name;
    WalkOptions options;
    Rule rule;
    std::vector<std::string> visited;  // named nodes as "label@depth<parent"
    bool finished;
  } cases[] = {
      {"everything", {}, descend,
       {"doc@0<-", "[1, [2, 3], 4]@1<doc", "1@2<[1, [2, 3], 4]", "[2, 3]@2<[1, [2, 3], 4]", "2@3<[2, 3]",
        "3@3<[2, 3]", "4@2<[1, [2, 3], 4]"},
       true},
      {"skip children", {}, at("[2, 3]", Walk::SkipChildren),
       {"doc@0<-", "[1, [2, 3], 4]@1<doc", "1@2<[1, [2, 3], 4]", "[2, 3]@2<[1, [2, 3], 4]", "4@2<[1, [2, 3], 4]"},
       true},
      {"skip siblings goes on after the parent", {}, at("2", Walk::SkipSiblings),
       {"doc@0<-", "[1, [2, 3], 4]@1<doc", "1@2<[1, [2, 3], 4]", "[2, 3]@2<[1, [2, 3], 4]", "2@3<[2, 3]",
        "4@2<[1, [2, 3], 4]"},
       true},
      {"skip siblings at the start ends the walk", {}, at("doc", Walk::SkipSiblings),
       {"doc@0<-"}, true},
      {"stop", {}, at("2", Walk::Stop),
       {"doc@0<-", "[1, [2, 3], 4]@1<doc", "1@2<[1, [2, 3], 4]", "[2, 3]@2<[1, [2, 3], 4]", "2@3<[2, 3]"}, false},
      {"depth bound", {.max_depth = 3}, descend,
       {"doc@0<-", "[1, [2, 3], 4]@1<doc", "1@2<[1, [2, 3], 4]", "[2, 3]@2<[1, [2, 3], 4]", "4@2<[1, [2, 3], 4]"},
       true},
      {"depth bound of nothing", {.max_depth = 0}, descend, {}, true},
      {"span", {.span = WalkSpan{8, 9}}, descend,
       {"doc@0<-", "[1, [2, 3], 4]@1<doc", "[2, 3]@2<[1, [2, 3], 4]", "3@3<[2, 3]"}, true},
      {"span outside the start", {.span = WalkSpan{20, 30}}, descend, {}, true},
  };
  const Parsed p(kSource);
  for (const auto& c : cases) {
    std::vector<std::string> visited;
    const bool finished = walk_tree(p.root(), c.options, [&](TSNode n, const WalkPlace& place) {
      if (!ts_node_is_named(n)) return Walk::Descend;
      visited.push_back(p.label(n) + "@" + std::to_string(place.depth) + "<" + p.label(place.parent));
      return c.rule(p.label(n));
    });
    EXPECT_EQ(visited, c.visited) << c.name;
    EXPECT_EQ(finished, c.finished) << c.name;
  }
}

TEST(TreeWalk, LeaveFollowsEveryEnteredNodeAfterItsDescendants) {
  const Parsed p(kSource);
  std::vector<std::string> events;
  const auto named = [](TSNode n) { return ts_node_is_named(n); };
  walk_tree(
      p.root(), {},
      [&](TSNode n, const WalkPlace&) {
        if (named(n)) events.push_back("+" + p.label(n));
        return p.label(n) == "[2, 3]" ? Walk::SkipChildren : Walk::Descend;
      },
      [&](TSNode n) {
        if (named(n)) events.push_back("-" + p.label(n));
      });
  const std::vector<std::string> want = {"+doc", "+[1, [2, 3], 4]", "+1", "-1", "+[2, 3]", "+4", "-4",
                                         "-[1, [2, 3], 4]", "-doc"};
  EXPECT_EQ(events, want);
}

TEST(TreeWalk, StartParentAndNullStart) {
  const Parsed p(kSource);
  const TSNode array = ts_node_named_child(p.root(), 0);
  std::string parent;
  walk_tree(array, {.span = std::nullopt, .start_parent = p.root()}, [&](TSNode n, const WalkPlace& place) {
    if (ts_node_eq(n, array)) parent = p.label(place.parent);
    return Walk::SkipChildren;
  });
  EXPECT_EQ(parent, "doc");
  int visits = 0;
  EXPECT_TRUE(walk_tree(TSNode{}, {}, [&](TSNode, const WalkPlace&) {
    ++visits;
    return Walk::Descend;
  }));
  EXPECT_EQ(visits, 0);
}

TEST(TreeWalk, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 20000;
  const Parsed p(std::string(kDepth, '[') + std::string(kDepth, ']'));
  struct {
    std::uint32_t max_depth;
    std::size_t arrays;
  } cases[] = {{kMaxWalkDepth, kMaxWalkDepth - 1}, {std::numeric_limits<std::uint32_t>::max(), kDepth}};
  for (const auto& c : cases) {
    std::size_t arrays = 0;
    ASSERT_TRUE(test::run_on_small_stack([&] {
      walk_preorder(p.root(), c.max_depth, [&](TSNode n, std::uint32_t) {
        if (std::string_view(ts_node_type(n)) == "array") ++arrays;
        return Walk::Descend;
      });
    }));
    EXPECT_EQ(arrays, c.arrays) << c.max_depth;
  }
}

}  // namespace
}  // namespace qor::parser
