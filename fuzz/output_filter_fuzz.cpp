// A declarative output filter: its TOML text, then after a NUL an output to apply it to. Any text
// reads as a filter or an error; a filter that compiles came from a document the reader takes,
// and applies to any output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compress/filters/toml_filter.h"
#include "compress/pipeline.h"
#include "fuzz_support.h"

namespace toml_filter = qor::compress::toml_filter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = qor::fuzz::as_text(data, size);
  const std::string_view text = qor::fuzz::next_part(rest);
  const auto raw = toml_filter::read_raw_filter(text);
  const auto filter = toml_filter::parse_filter("fuzz", text, toml_filter::FilterSource::user("/fuzz.toml"));
  if (!filter) return 0;
  qor::fuzz::require(raw.has_value(), "a filter that compiles was read");
  (void)qor::compress::apply_filter(*filter, std::string(rest));
  return 0;
}
