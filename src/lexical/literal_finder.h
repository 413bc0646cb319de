// Finding a byte string in a text, exactly or ignoring ASCII case: the literal scan of grep and
// the prefilter of its regular expressions.
//
// Two bytes of the needle, the two that source text holds least often, are compared sixteen
// positions at a time; only where both sit right is the whole needle compared. So the common case,
// a needle that occurs rarely, costs a fraction of a byte-by-byte search.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::lexical {

class LiteralFinder {
 public:
  // With `ignore_ascii_case`, "A".."Z" in the text match "a".."z" in the needle, which must be
  // given lower-cased; every other byte matches only itself. The needle is viewed, not copied: it
  // must outlive the finder.
  LiteralFinder(std::string_view needle, bool ignore_ascii_case);

  // The offset of the first occurrence starting at or after `from`; npos when none. An empty
  // needle occurs at every offset up to the text's end.
  std::size_t find(std::string_view text, std::size_t from = 0) const;

 private:
  bool equal_at(const char* at) const;
  std::size_t find_scalar(std::string_view text, std::size_t from) const;

  std::string_view needle_;
  bool fold_;
  // The two rarest bytes' positions in the needle (first <= second), their bytes and the bit that
  // ignoring case sets on them (0x20 for a letter when folding, else 0).
  std::size_t pos1_ = 0;
  std::size_t pos2_ = 0;
  unsigned char byte1_ = 0;
  unsigned char byte2_ = 0;
  unsigned char fold1_ = 0;
  unsigned char fold2_ = 0;
};

}  // namespace qor::lexical
