// Structural patterns: a piece of code in the searched language, with meta-variables where any
// code may stand, compiled into a tree of pattern elements that no longer refers to its parse.
//
// A compiled pattern is immutable and holds only owned texts and kind ids, so any number of
// threads may match with it at once.
//
// Matching and destroying a pattern recurse once per level of its tree, so compiling refuses a
// pattern nested deeper than kMaxPatternDepth, before building any level past it.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "sorvel_core/meta_var.h"
#include "sorvel_core/source.h"

namespace qor::sorvel_core {

// What the compiler needs of a language.
struct PatternLanguage {
  const TSLanguage* grammar = nullptr;
  std::string_view meta_var_char = "$";  // "$" or kMicro
};

struct PatternElement;

struct Leaf {
  std::string text;
  bool named = false;
  std::uint16_t kind = 0;
};

struct Branch {
  std::uint16_t kind = 0;
  std::vector<PatternElement> children;  // every child but MISSING ones
};

struct PatternElement {
  std::variant<MetaVar, Leaf, Branch> value;
};

// Levels of elements a compiled pattern may hold, the root being the first. Code an agent writes as
// a pattern nests a few dozen levels at most. Matching takes about a kilobyte of stack per level in
// the sanitizer build, so the deepest pattern needs well under a quarter of a pool worker's 4 MiB.
inline constexpr std::size_t kMaxPatternDepth = 500;

// Moved, never copied: a copy recurses once per level, at several times matching's stack cost.
struct StructuralPattern {
  PatternElement root;
  std::optional<std::uint16_t> root_kind;  // set by the contextual form only

  StructuralPattern(PatternElement root_element, std::optional<std::uint16_t> kind)
      : root(std::move(root_element)), root_kind(kind) {}
  StructuralPattern(StructuralPattern&&) = default;
  StructuralPattern& operator=(StructuralPattern&&) = default;
  StructuralPattern(const StructuralPattern&) = delete;
  StructuralPattern& operator=(const StructuralPattern&) = delete;
};

struct PatternError {
  enum class Kind {
    ParseFailed, NoRoot, MultipleRoots, InvalidSelectorKind, SelectorNotFound, TooDeep, Unreadable
  };
  Kind kind;
  // The parser's error text, the pattern text (NoRoot, MultipleRoots, Unreadable), the selector, or
  // TooDeep's limit.
  std::string first;
  std::string second;  // SelectorNotFound: the context text; Unreadable: where the parse failed

  std::string message() const;
};

// The plain form: the pattern's single root node, found by descending through single children.
tl::expected<StructuralPattern, PatternError> compile_pattern(std::string_view text, const PatternLanguage& lang);

// The contextual form: the first node (in pre-order) of `context` whose kind is the named kind
// `selector`.
tl::expected<StructuralPattern, PatternError> compile_contextual_pattern(std::string_view context,
                                                                         std::string_view selector,
                                                                         const PatternLanguage& lang);

// The pattern written at [from, to) of `doc`, a text that wraps it in code of its own so that the
// grammar reads it in the place it is meant for: the outermost node spanning exactly [from, to),
// else the smallest node holding it that starts at `from` and ends by `added_end` (the wrapper may
// have added a terminating token there, which stays out of the pattern); then descended through
// single children as the plain form does. Nothing when no node fits.
std::optional<tl::expected<StructuralPattern, PatternError>> compile_pattern_at(const SourceDoc& doc,
                                                                                std::uint32_t from, std::uint32_t to,
                                                                                std::uint32_t added_end,
                                                                                std::string_view meta_var_char);

// The first place where `doc` does not parse: the text of its first error or missing node, cut to a
// line. Empty when the text parses.
std::string first_parse_error(const SourceDoc& doc);

// Converts a parsed pattern node; a node whose whole text is a meta-variable word becomes that
// meta-variable. Children that start at or after `end_limit` are left out, as MISSING ones are.
// TooDeep when the element tree would be more than kMaxPatternDepth levels deep.
tl::expected<PatternElement, PatternError> to_pattern_element(const DocNode& node, std::string_view meta_var_char,
                                                              std::uint32_t end_limit = UINT32_MAX);

// One child, or two where the second is MISSING or has an empty kind name.
bool is_single_node(TSNode node);

}  // namespace qor::sorvel_core
