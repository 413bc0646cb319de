// The binary test every reading tool applies before it shows a file as text: a sample of the file's
// first bytes decides. Pure function; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::binary_sample {

// How many leading bytes of a file the test reads.
inline constexpr std::size_t kSampleBytes = 4'096;

// No byte-order mark and a NUL in the first 1,024 bytes, or a PDF or PNG signature.
bool is_binary(std::string_view sample);

}  // namespace qor::binary_sample
