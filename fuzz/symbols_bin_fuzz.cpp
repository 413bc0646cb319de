// symbols.bin: any file is read whole or refused within the reader's limits, and what is read
// writes back to a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "symbol_cache_disk/symbol_cache_disk.h"

namespace disk = qor::symbol_cache_disk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qor::fuzz::MemFile file;
  auto read = disk::read_file(file.write(qor::fuzz::as_text(data, size)));
  if (!read) return 0;
  std::vector<disk::EncodeEntry> entries;
  for (const auto& entry : read->entries) entries.push_back({entry.relative_path, &entry.stamp, &entry.symbols});
  auto encoded = disk::encode_file(read->root, entries);
  qor::fuzz::require(encoded.has_value(), "a file that reads also encodes");
  auto again = disk::read_file(file.write(*encoded));
  qor::fuzz::require(again.has_value() && again->root == read->root && again->entries.size() == read->entries.size(),
                     "the encoded file reads back");
  for (std::size_t i = 0; i < read->entries.size(); ++i) {
    const auto& a = read->entries[i];
    const auto& b = again->entries[i];
    qor::fuzz::require(a.relative_path == b.relative_path && a.stamp == b.stamp && a.symbols == b.symbols,
                       "every entry reads back as written");
  }
  return 0;
}
