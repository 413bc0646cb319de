// The symbols payload of a symbols.bin entry: any text is decoded or refused, and what is decoded
// survives its own encoding.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "symbol_cache_disk/symbol_cache_disk.h"

namespace disk = qor::symbol_cache_disk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto symbols = disk::decode_symbols(qor::fuzz::as_text(data, size));
  if (!symbols) return 0;
  auto again = disk::decode_symbols(disk::encode_symbols(*symbols));
  qor::fuzz::require(again.has_value() && *again == *symbols, "the symbols read back as written");
  return 0;
}
