// The query planner: from a search pattern, the trigram lookups that every matching file must
// pass. It never decides a match, it only narrows which indexed files are read; a pattern it cannot
// summarise gives the empty query and every file in scope is read.
//
// The regular-expression syntax is read by a small parser of its own that understands literals,
// groups, alternation, repetition, classes, escapes and anchors; anything else (inline flags,
// look-around, back-references, nested classes) makes the whole plan empty, which is always safe.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::search_index {

// The pattern as the planner sees it: a regular expression's source text, or the bytes a literal
// search looks for (already lower-cased in the ASCII range when the search ignores case).
struct PatternText {
  enum class Kind { Regex, Literal };
  Kind kind = Kind::Regex;
  std::string text;
  bool case_insensitive = false;
};

struct QueryPlan {
  std::vector<std::string> required;             // every match contains each; each >= 3 bytes
  std::vector<std::vector<std::string>> groups;  // every match contains one literal of each group

  bool empty() const { return required.empty() && groups.empty(); }
};

struct GroupQuery {
  std::vector<std::uint32_t> keys;             // ascending
  std::map<std::uint32_t, std::uint8_t> masks;  // 0: nothing known about the following byte
};

struct TrigramQuery {
  std::vector<std::uint32_t> required_trigrams;  // in order of first appearance
  std::map<std::uint32_t, std::uint8_t> required_masks;
  std::vector<GroupQuery> group_queries;

  bool empty() const { return required_trigrams.empty() && group_queries.empty(); }
};

// The syntax tree the planner walks.
struct RegexNode {
  enum class Kind { Empty, Literal, Class, Look, Repetition, Capture, Concat, Alternation };
  Kind kind = Kind::Empty;
  std::string literal;  // Literal: UTF-8 bytes
  std::uint32_t min = 0;  // Repetition
  std::vector<RegexNode> children;  // Repetition and Capture: one; Concat, Alternation: several
};

// Parses `source`; nothing when the syntax is not understood.
std::optional<RegexNode> parse_regex(std::string_view source);

QueryPlan plan_query(const RegexNode& node);
std::optional<std::vector<std::string>> alternative_literals(const RegexNode& node);
QueryPlan plan_pattern(const PatternText& pattern);
TrigramQuery compile_plan(const QueryPlan& plan);
// plan_pattern then compile_plan.
TrigramQuery build_query(const PatternText& pattern);

}  // namespace qor::search_index
