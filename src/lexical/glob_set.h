// The include/exclude glob matcher of the lexical commands.
//
// Syntax: "*" and "?" match any run of characters / any one character, "/" included (so "*.rs"
// matches "src/deep/a.rs"); "**" as a whole path component spans any number of directories,
// none included; "[...]" is a class (ranges, "!" or "^" negates); "{a,b}" alternatives, never
// nested; "\" makes the next character literal. Matching is case-sensitive, over whole texts.
//
// Construction compiles every pattern into one linear-time expression; matching never
// backtracks. A `GlobSet` is immutable and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace re2 {
class RE2;
}

namespace qor::lexical {

class GlobSet {
 public:
  // The first pattern that does not parse ends the build with "error parsing glob '{}': {}".
  static tl::expected<GlobSet, std::string> build(const std::vector<std::string>& patterns);

  // True when at least one pattern matches the whole text.
  bool matches(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> regex_;
};

// The expression text of one glob (exposed for tests), or the parse fault without the prefix.
tl::expected<std::string, std::string> glob_to_regex(std::string_view glob);

}  // namespace qor::lexical
