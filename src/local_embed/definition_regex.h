// The patterns a tokenizer definition may hold (Replace normalisers, Split pre-tokenisers), run by
// Oniguruma with its default (Ruby) syntax over UTF-8, as the definition files are written for.
// A plain-string pattern is matched as it stands.
//
// Compiled once at load; `find_all` only reads the compiled pattern, so several threads may
// search with one object at once.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::local_embed {

class DefinitionRegex {
 public:
  static tl::expected<DefinitionRegex, std::string> regex(std::string_view pattern);
  static tl::expected<DefinitionRegex, std::string> literal(std::string_view text);

  // Every match, left to right, as [start, end) in characters of `text`. An empty match right
  // after the previous match is skipped, so the search always moves on.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::u32string_view text) const;

  // The text cut into pieces at the matches: each piece with whether it is a match, in order,
  // covering the whole text; an empty text gives one empty non-match.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> find_matches(std::u32string_view text) const;

  struct Compiled;

 private:
  explicit DefinitionRegex(std::shared_ptr<const Compiled> c) : compiled_(std::move(c)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace qor::local_embed
