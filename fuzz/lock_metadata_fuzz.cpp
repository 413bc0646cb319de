// Lock-file metadata: any text is read or refused, and what is read survives its own file form.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "support/fs_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::require_round_trip(qor::fuzz::as_text(data, size), qor::fs_lock::parse_metadata,
                                qor::fs_lock::serialize_metadata, "metadata reads back as written");
  return 0;
}
