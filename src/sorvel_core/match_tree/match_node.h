// Matching a compiled pattern against the syntax tree of a searched file: one candidate node at a
// time (`NodeMatcher::match_node`), or every node of a subtree in pre-order (`find_all_matches`),
// nested matches included, with the nodes each meta-variable bound.
//
// Children are all of a node's children, named and anonymous, comments included. An anonymous
// candidate token the pattern does not account for is passed over; every named candidate must be
// accounted for; candidate children behind the pattern's last child are ignored.
//
// Tree walks use tree cursors and explicit stacks, never recursion over the file's depth, so a
// file nested tens of thousands of levels deep is searched like any other. Recursion follows only
// the pattern's own depth.
//
// Threads: a NodeMatcher belongs to one thread; the pattern and the document are only read.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvel_core/matcher/pattern.h"
#include "sorvel_core/source.h"

namespace qor::sorvel_core {

// Meta-variable bindings of one match. Single and multiple captures are separate name spaces.
// Names point into the pattern, which outlives every match. Empty vectors allocate nothing, so a
// failed attempt that never bound anything costs no allocation.
struct MatchBindings {
  std::vector<std::pair<std::string_view, DocNode>> single;
  std::vector<std::pair<std::string_view, std::vector<DocNode>>> multi;

  const DocNode* find_single(std::string_view name) const;
  const std::vector<DocNode>* find_multi(std::string_view name) const;
};

struct PatternMatch {
  DocNode node;
  MatchBindings bindings;
};

enum class StepResult { Matched, SkipCandidate, NoMatch };

// Equal nodes: the same node; or, when either has no named child, the same text; or the same kind
// and child count with every child pair equal. White space between tokens never counts.
bool nodes_equal_exactly(const DocNode& a, const DocNode& b);

// The only kind a candidate can have for the pattern's root to match it, when there is one.
std::optional<std::uint16_t> kind_filter(const StructuralPattern& pattern);

struct EndPosition {
  std::uint32_t row = 0, column = 0, byte = 0;  // zero-based; column in bytes
};
EndPosition end_position(const DocNode& node);

// Matches against the nodes of one document, reusing its cursors between attempts.
class NodeMatcher {
 public:
  explicit NodeMatcher(const SourceDoc& doc) : doc_(doc) {}
  ~NodeMatcher();
  NodeMatcher(const NodeMatcher&) = delete;
  NodeMatcher& operator=(const NodeMatcher&) = delete;

  // True when `candidate` matches; `bindings` then holds the attempt's bindings, else is unchanged.
  bool match_node(const StructuralPattern& pattern, TSNode candidate, MatchBindings& bindings);

  StepResult match_element(const PatternElement& element, TSNode candidate, MatchBindings& bindings,
                           std::size_t depth = 0);
  StepResult match_children(const std::vector<PatternElement>& children, TSNode candidate, MatchBindings& bindings,
                            std::size_t depth);
  // Where the pattern's last element ends inside `node`, a node it matched: candidate children
  // behind the pattern's last child are not covered. The walk is the match's again, without
  // bindings (a meta-variable takes any node, named or not); an ellipsis that must stop before the
  // next element but took nothing fails it. Nothing when it fails or nothing recorded an end.
  std::optional<std::uint32_t> match_end(const StructuralPattern& pattern, TSNode node);

 private:
  TSTreeCursor& cursor_at(std::size_t depth, TSNode node);
  DocNode doc_node(TSNode n) const { return {n, &doc_}; }
  bool bind_single(MatchBindings& b, std::string_view name, TSNode node);
  bool bind_multi(MatchBindings& b, std::string_view name, std::vector<DocNode> nodes);

  // While match_end measures: no bindings, and each element that matches records its end here.
  void record_end(TSNode n) {
    if (end_trace_) *end_trace_ = ts_node_end_byte(n);
  }

  const SourceDoc& doc_;
  std::optional<std::uint32_t>* end_trace_ = nullptr;
  std::deque<TSTreeCursor> cursors_;  // one per pattern depth; a deque never moves them
};

// Calls `on_match` for every match in `start`'s subtree, in pre-order (an enclosing match before
// the matches inside it). Stops early when `on_match` returns false.
void find_all_matches(const StructuralPattern& pattern, const DocNode& start,
                      const std::function<bool(PatternMatch&&)>& on_match);
// The same walk, except that a match's subtree is not searched: an enclosing match hides every
// match inside it, so no two matches overlap.
void find_outermost_matches(const StructuralPattern& pattern, const DocNode& start,
                            const std::function<bool(PatternMatch&&)>& on_match);

}  // namespace qor::sorvel_core
