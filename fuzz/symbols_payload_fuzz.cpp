// The symbols payload of a symbols.bin entry: any text is decoded or refused, and what is decoded
// survives its own encoding.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "symbol_cache_disk/symbol_cache_disk.h"

namespace disk = qor::symbol_cache_disk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::require_round_trip(qor::fuzz::as_text(data, size), disk::decode_symbols, disk::encode_symbols,
                                "the symbols read back as written");
  return 0;
}
