// Lock-file metadata: any text is read or refused, and what is read survives its own file form.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "support/fs_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto metadata = qor::fs_lock::parse_metadata(qor::fuzz::as_text(data, size));
  if (!metadata) return 0;
  auto again = qor::fs_lock::parse_metadata(qor::fs_lock::serialize_metadata(*metadata));
  qor::fuzz::require(again.has_value() && *again == *metadata, "metadata reads back as written");
  return 0;
}
