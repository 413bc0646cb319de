// What a file must hold for a regular expression to match anywhere in it, so that most files are
// passed over with a few fast substring searches instead of the expression's engine.
//
// The engine's own prefilter names the literal strings of the expression and how they combine
// (all of these, or one of those). The strings come lower-cased and are looked for ignoring ASCII
// case, which finds a superset of what the expression needs. A string with a byte outside ASCII
// is counted as present, since its other cases are not ASCII; an expression that ignores case is
// not filtered at all, since "k" and "s" also match letters outside ASCII.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "lexical/literal_finder.h"

namespace qor::lexical {

class RegexPrefilter {
 public:
  // None when the expression (as compiled with `options`) names no string worth looking for, or
  // may ignore case.
  static std::shared_ptr<const RegexPrefilter> build(const std::string& expr, const RE2::Options& options);

  // False only when the expression cannot match in `text`.
  bool may_match(std::string_view text) const;

 private:
  RegexPrefilter() = default;

  re2::FilteredRE2 filter_{3};
  std::vector<std::string> atom_texts_;
  std::vector<LiteralFinder> atoms_;  // views of `atom_texts_`
  std::vector<bool> assumed_;  // counted as present without a search
};

}  // namespace qor::lexical
