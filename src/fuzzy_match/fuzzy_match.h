// Finding the text an agent quoted (the needle) in a file (the haystack) when the quote has
// drifted: first exactly, then line by line with trailing white space ignored, then with leading
// white space ignored too, then also with typographic quotes, dashes, no-break spaces and
// ellipses folded to ASCII. The first pass that finds anything decides; all its matches are
// returned, in ascending order of start. A pure function: no I/O, no state, no logging (callers
// log a match above pass 1 in their own words).
//
// Cost: pass 1 is one memmem scan. Each line pass transforms every line once and compares line
// identities with a KMP scan over the haystack's lines, so a miss costs O(haystack + needle) per
// pass, not (haystack lines × needle lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::fuzzy_match {

struct FuzzyMatch {
  std::size_t start = 0;  // byte offset in the haystack
  std::size_t len = 0;    // bytes
  std::uint8_t pass = 1;  // 1 exact; 2 trailing blanks; 3 both ends; 4 both ends + punctuation

  bool operator==(const FuzzyMatch&) const = default;
};

std::vector<FuzzyMatch> find_matches(std::string_view haystack, std::string_view needle);

// Typographic dashes (U+2010..U+2015) to "-", single quotes (U+2018..U+201B) to "'", double quotes
// (U+201C..U+201F) to '"', U+00A0 to " ", and U+2026 to "...".
std::string normalize_punctuation(std::string_view text);

// The line rule of the matcher, which indentation detection shares: cut after every "\n"; the
// "\n" and a "\r" just before it are not part of the line; a final "\n" starts no extra empty
// line; a lone "\r" stays inside its line. An empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace qor::fuzzy_match
