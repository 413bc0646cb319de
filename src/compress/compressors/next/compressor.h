// The next build compressor: a failed build cut to the part from its first error on, a
// successful one to its route tables, anything else without the build's progress lines. Chosen by
// its command line only; the command is not read. Stateless; any thread.
#pragma once

#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::next {

class NextCompressor final : public Compressor {
 public:
  // Among the normalised words, one is "next" and one is "build", in any order.
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
};

}  // namespace qor::compress::next
