// The storage migration's marker files: any text is read or refused, and what is read survives
// its own file form.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "migrate_storage/file_services.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::require_round_trip(qor::fuzz::as_text(data, size), qor::migrate_storage::parse_marker,
                                qor::migrate_storage::serialize_marker, "the marker reads back as written");
  return 0;
}
