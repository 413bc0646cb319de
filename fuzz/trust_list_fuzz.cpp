// The trust list of project output filters, as the storage migration reads it from a file: its
// object or array form, or an error, never anything else.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "migrate_storage/copy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qor::fuzz::MemFile file;
  (void)qor::migrate_storage::read_trust_list(file.write(qor::fuzz::as_text(data, size)));
  return 0;
}
