/*
 * Matches a compiled pattern against syntax nodes and walks a subtree to report the matches.
 * walk_matches picks candidates by kind and passes each to match_node, which works on a copy of
 * the bindings while match_element and match_children call each other down the pattern. Repeated
 * names are checked by bind_single and bind_multi through nodes_equal_exactly. match_end runs the
 * same matching code in a measuring mode, switched on by end_trace_, that records end offsets
 * instead of binding names.
 */
#include "sorvel_core/match_tree/match_node.h"

#include "parser/tree_walk.h"

namespace qor::sorvel_core {
namespace {

bool is_ellipsis(const PatternElement& e) {
  const auto* mv = std::get_if<MetaVar>(&e.value);
  return mv && (mv->kind == MetaVar::Kind::Ellipsis || mv->kind == MetaVar::Kind::NamedEllipsis);
}

bool is_anonymous_leaf(const PatternElement& e) {
  const auto* leaf = std::get_if<Leaf>(&e.value);
  return leaf && !leaf->named;
}

std::string_view text_of(TSNode n, const SourceDoc& doc) { return DocNode{n, &doc}.text(); }

}  // namespace

const DocNode* MatchBindings::find_single(std::string_view name) const {
  for (const auto& [n, node] : single) {
    if (n == name) return &node;
  }
  return nullptr;
}

// Null means the name was never bound, while an empty list means its ellipsis matched no nodes.
// The pointer is good only until the bindings change.
const std::vector<DocNode>* MatchBindings::find_multi(std::string_view name) const {
  for (const auto& [n, nodes] : multi) {
    if (n == name) return &nodes;
  }
  return nullptr;
}

bool nodes_equal_exactly(const DocNode& a, const DocNode& b) {
  // Pairs still to compare, kept on a heap stack so that deep nesting cannot exhaust the call
  // stack. Their order does not affect the result.
  std::vector<std::pair<TSNode, TSNode>> pending{{a.node, b.node}};
  TSTreeCursor ca = ts_tree_cursor_new(a.node), cb = ts_tree_cursor_new(b.node);
  bool equal = true;
  while (equal && !pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (ts_node_eq(x, y)) continue;
    // Here equal text is enough and the kinds are not compared. Nodes that both have named
    // children are compared pair by pair instead, so the argument lists `(a, b)` and `(a,b)` are
    // equal despite the space.
    if (ts_node_named_child_count(x) == 0 || ts_node_named_child_count(y) == 0) {
      equal = text_of(x, *a.doc) == text_of(y, *b.doc);
      continue;
    }
    if (ts_node_symbol(x) != ts_node_symbol(y) || ts_node_child_count(x) != ts_node_child_count(y)) {
      equal = false;
      continue;
    }
    ts_tree_cursor_reset(&ca, x);
    ts_tree_cursor_reset(&cb, y);
    // The child counts were found equal above, so both cursors run out together and no child is
    // left without a partner.
    bool more = ts_tree_cursor_goto_first_child(&ca) && ts_tree_cursor_goto_first_child(&cb);
    while (more) {
      pending.emplace_back(ts_tree_cursor_current_node(&ca), ts_tree_cursor_current_node(&cb));
      more = ts_tree_cursor_goto_next_sibling(&ca) && ts_tree_cursor_goto_next_sibling(&cb);
    }
  }
  ts_tree_cursor_delete(&ca);
  ts_tree_cursor_delete(&cb);
  return equal;
}

std::optional<std::uint16_t> kind_filter(const StructuralPattern& pattern) {
  const auto& root = pattern.root.value;
  if (const auto* leaf = std::get_if<Leaf>(&root)) return leaf->kind;
  if (const auto* branch = std::get_if<Branch>(&root)) {
    if (branch->kind == kErrorKind) return std::nullopt;
    return branch->kind;
  }
  // A meta-variable at the root fixes no kind itself, so the pattern's own root kind applies, if
  // it has one.
  return pattern.root_kind;
}

EndPosition end_position(const DocNode& node) {
  const TSPoint p = ts_node_end_point(node.node);
  return {p.row, p.column, ts_node_end_byte(node.node)};
}

NodeMatcher::~NodeMatcher() {
  // Tree cursors own memory that only ts_tree_cursor_delete releases.
  for (auto& c : cursors_) ts_tree_cursor_delete(&c);
}

// Gives each pattern depth one reusable cursor. A second call with the same depth moves the cursor
// the first caller still holds, so nested matching must always pass a greater depth.
TSTreeCursor& NodeMatcher::cursor_at(std::size_t depth, TSNode node) {
  while (cursors_.size() <= depth) cursors_.push_back(ts_tree_cursor_new(node));
  ts_tree_cursor_reset(&cursors_[depth], node);
  return cursors_[depth];
}

bool NodeMatcher::bind_single(MatchBindings& b, std::string_view name, TSNode node) {
  for (auto& [n, bound] : b.single) {
    if (n != name) continue;
    // A name used twice must stand for equal nodes: with the same name on both sides, `x == x`
    // matches and `x == y` does not. On success the binding moves to the later node.
    if (!nodes_equal_exactly(bound, doc_node(node))) return false;
    bound = doc_node(node);
    return true;
  }
  b.single.emplace_back(name, doc_node(node));
  return true;
}

bool NodeMatcher::bind_multi(MatchBindings& b, std::string_view name, std::vector<DocNode> nodes) {
  for (auto& [n, bound] : b.multi) {
    if (n != name) continue;
    // Only named nodes are compared, so separators may differ: `a, b` and `a, b,` both count as
    // the two nodes a and b.
    std::vector<DocNode> old_named, new_named;
    for (const auto& d : bound)
      if (d.named()) old_named.push_back(d);
    for (const auto& d : nodes)
      if (d.named()) new_named.push_back(d);
    if (old_named.size() != new_named.size()) return false;
    for (std::size_t i = 0; i < old_named.size(); ++i) {
      if (!nodes_equal_exactly(old_named[i], new_named[i])) return false;
    }
    bound = std::move(nodes);
    return true;
  }
  b.multi.emplace_back(name, std::move(nodes));
  return true;
}

bool NodeMatcher::match_node(const StructuralPattern& pattern, TSNode candidate, MatchBindings& bindings) {
  if (pattern.root_kind && ts_node_symbol(candidate) != *pattern.root_kind) return false;
  // The attempt writes into its own bindings; they replace the caller's only on success.
  MatchBindings attempt = bindings;
  if (match_element(pattern.root, candidate, attempt, 0) != StepResult::Matched) return false;
  bindings = std::move(attempt);
  return true;
}

// SkipCandidate comes only from a leaf that fails on an anonymous token, and tells match_children
// to try the next sibling. Every other mismatch is NoMatch, which ends the attempt unless an
// ellipsis is still looking for its end.
StepResult NodeMatcher::match_element(const PatternElement& element, TSNode candidate, MatchBindings& b,
                                      std::size_t depth) {
  if (const auto* leaf = std::get_if<Leaf>(&element.value)) {
    const bool kinds_agree = leaf->kind == kErrorKind || leaf->kind == ts_node_symbol(candidate);
    // An anonymous leaf agrees by kind alone; a named one, such as an identifier, must also have
    // the same text.
    if (kinds_agree && (!leaf->named || text_of(candidate, doc_) == leaf->text)) {
      record_end(candidate);
      return StepResult::Matched;
    }
    return ts_node_is_named(candidate) ? StepResult::NoMatch : StepResult::SkipCandidate;
  }
  if (const auto* mv = std::get_if<MetaVar>(&element.value)) {
    if (end_trace_) {
      record_end(candidate);
      return StepResult::Matched;
    }
    switch (mv->kind) {
      case MetaVar::Kind::Single:
        if (mv->named_only && !ts_node_is_named(candidate)) return StepResult::NoMatch;
        return bind_single(b, mv->name, candidate) ? StepResult::Matched : StepResult::NoMatch;
      case MetaVar::Kind::Wildcard:
        if (mv->named_only && !ts_node_is_named(candidate)) return StepResult::NoMatch;
        return StepResult::Matched;
      // match_children handles ellipses itself and never passes one on, so within this class these
      // two cases serve an ellipsis that is the whole pattern, which matches one node.
      case MetaVar::Kind::Ellipsis:
        return StepResult::Matched;
      case MetaVar::Kind::NamedEllipsis:
        return bind_single(b, mv->name, candidate) ? StepResult::Matched : StepResult::NoMatch;
    }
  }
  const auto& branch = std::get<Branch>(element.value);
  if (branch.kind != kErrorKind && branch.kind != ts_node_symbol(candidate)) return StepResult::NoMatch;
  // A candidate without children fails even if the branch lists none, a case match_children would
  // accept.
  if (ts_node_child_count(candidate) == 0) return StepResult::NoMatch;
  return match_children(branch.children, candidate, b, depth);
}

StepResult NodeMatcher::match_children(const std::vector<PatternElement>& g, TSNode candidate, MatchBindings& b,
                                       std::size_t depth) {
  if (g.empty()) return StepResult::Matched;
  // Deeper elements are matched at depth + 1 with their own cursors, so this one keeps its place
  // among the siblings during those calls.
  TSTreeCursor& c = cursor_at(depth, candidate);
  bool have = ts_tree_cursor_goto_first_child(&c);
  auto current = [&] { return ts_tree_cursor_current_node(&c); };
  auto take = [&] { have = ts_tree_cursor_goto_next_sibling(&c); };
  std::size_t gi = 0;

  for (;;) {
    // Ellipses: each takes candidates until the pattern element behind it matches (lazily).
    bool matched_ahead = false;
    while (gi < g.size() && is_ellipsis(g[gi])) {
      const auto& mv = std::get<MetaVar>(g[gi].value);
      const bool named = mv.kind == MetaVar::Kind::NamedEllipsis;
      ++gi;
      std::vector<DocNode> taken;
      std::size_t took = 0;
      auto take_into = [&] {
        if (named) taken.push_back(doc_node(current()));
        record_end(current());
        ++took;
        take();
      };
      // The candidates standing where the pattern's skipped anonymous tokens stand are dropped.
      auto bind = [&](std::size_t k) {
        if (!named || end_trace_) return true;
        // Drops the last k nodes, or empties the list when fewer were taken, so the resize cannot
        // wrap below zero.
        taken.resize(taken.size() > k ? taken.size() - k : 0);
        return bind_multi(b, mv.name, std::move(taken));
      };
      // Counts the anonymous tokens right after the ellipsis. For the pattern `(`, a named
      // ellipsis, `)` against `( a , b )`, the closing token is skipped with k = 1, the pattern is
      // used up, all of `a , b )` is taken, and bind drops the last node to leave `a , b`.
      std::size_t k = 0;
      while (gi < g.size() && is_anonymous_leaf(g[gi])) {
        ++gi;
        ++k;
      }
      if (gi == g.size()) {
        while (have) take_into();
        return bind(k) ? StepResult::Matched : StepResult::NoMatch;
      }
      // Of two ellipses in a row, the first takes exactly one candidate, and at least one more
      // must remain for the second.
      if (is_ellipsis(g[gi])) {
        if (!have) return StepResult::NoMatch;
        take_into();
        if (!have) return StepResult::NoMatch;
        if (!bind(k)) return StepResult::NoMatch;
        continue;
      }
      for (;;) {
        if (!have) return StepResult::NoMatch;
        // The ellipsis ends at the first candidate that matches the element behind it. That choice
        // is final: if a later element fails, the ellipsis is not extended for another try.
        if (match_element(g[gi], current(), b, depth + 1) == StepResult::Matched) break;
        take_into();
      }
      if (end_trace_ && took == 0) return StepResult::NoMatch;
      if (!bind(k)) return StepResult::NoMatch;
      matched_ahead = true;  // g[gi] matched the current candidate already
      break;
    }

    if (!matched_ahead) {
      for (;;) {
        if (!have) {
          for (std::size_t i = gi; i < g.size(); ++i) {
            if (!is_ellipsis(g[i])) return StepResult::NoMatch;
          }
          return StepResult::Matched;
        }
        const StepResult r = match_element(g[gi], current(), b, depth + 1);
        if (r == StepResult::Matched) break;
        if (r == StepResult::NoMatch) return StepResult::NoMatch;
        take();
      }
    }

    ++gi;
    take();
    if (gi == g.size()) return StepResult::Matched;
    if (!have) return StepResult::NoMatch;
  }
}

std::optional<std::uint32_t> NodeMatcher::match_end(const StructuralPattern& pattern, TSNode node) {
  std::optional<std::uint32_t> end;
  // Each element that matches overwrites the recorded offset, so the last one recorded remains.
  // The pointer leads to a local variable and must be cleared before returning, or later matches
  // would stay in measuring mode and bind nothing.
  end_trace_ = &end;
  MatchBindings unused;
  const StepResult r = match_element(pattern.root, node, unused, 0);
  end_trace_ = nullptr;
  return r == StepResult::Matched ? end : std::nullopt;
}

namespace {

// The pre-order walk of both searches; `nested` descends into a matched node's subtree.
void walk_matches(const StructuralPattern& pattern, const DocNode& start, bool nested,
                  const std::function<bool(PatternMatch&&)>& on_match) {
  std::optional<std::uint16_t> filter = kind_filter(pattern);
  // The outermost walk tries every node; the filter stays where it only saves attempts (an
  // error-kind leaf matches any kind, so it gets none there).
  const auto* leaf = std::get_if<Leaf>(&pattern.root.value);
  if (!nested && leaf && leaf->kind == kErrorKind) filter.reset();
  // One matcher serves the whole walk, so its cursors are created once per pattern depth and not
  // once per candidate.
  NodeMatcher matcher(*start.doc);
  parser::walk_tree(start.node, {}, [&](TSNode node, const parser::WalkPlace&) {
    bool matched = false;
    if (!filter || ts_node_symbol(node) == *filter) {
      MatchBindings bindings;
      matched = matcher.match_node(pattern, node, bindings);
      if (matched && !on_match({{node, start.doc}, std::move(bindings)})) return parser::Walk::Stop;
    }
    // Children are skipped only under a match in the outermost search; a node that did not match
    // is always searched further down.
    return nested || !matched ? parser::Walk::Descend : parser::Walk::SkipChildren;
  });
}

}  // namespace

void find_all_matches(const StructuralPattern& pattern, const DocNode& start,
                      const std::function<bool(PatternMatch&&)>& on_match) {
  walk_matches(pattern, start, true, on_match);
}

void find_outermost_matches(const StructuralPattern& pattern, const DocNode& start,
                            const std::function<bool(PatternMatch&&)>& on_match) {
  walk_matches(pattern, start, false, on_match);
}

}  // namespace qor::sorvel_core
