// Meta-variables: the words of a pattern that stand for code ($A, $$OP, $_, $$$, $$$ARGS), and
// the rewrite that lets a grammar whose identifiers cannot start with "$" parse them, by writing
// a spelling its identifiers can start with instead: "µ" (U+00B5), or an ASCII prefix for
// grammars whose identifiers are ASCII only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::sorvel_core {

// "µ" in UTF-8.
inline constexpr std::string_view kMicro = "\xC2\xB5";

struct MetaVar {
  enum class Kind {
    Single,         // $NAME / $$NAME: one node, captured
    Wildcard,       // $_ / $$_: one node, not captured
    Ellipsis,       // $$$, $$$_X: any number of sibling nodes, not captured
    NamedEllipsis,  // $$$NAME: any number of sibling nodes, captured
  };
  Kind kind = Kind::Single;
  std::string name;        // Single and NamedEllipsis; without the meta-variable characters
  bool named_only = true;  // Single and Wildcard: accepts named nodes only

  bool operator==(const MetaVar&) const = default;
};

// Reads `word` as one meta-variable written with `mv_char` ("$", kMicro or another spelling);
// nothing when it is none.
std::optional<MetaVar> parse_meta_var(std::string_view word, std::string_view mv_char);

// Writes `spelling` for each "$" of a run that starts a meta-variable: a run followed by a capital,
// an underscore, or a run of exactly three. "$a", "$1" and a trailing "$$" stay as they are.
std::string preprocess_pattern(std::string_view text, std::string_view spelling = kMicro);

}  // namespace qor::sorvel_core
