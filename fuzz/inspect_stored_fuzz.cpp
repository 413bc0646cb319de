// The inspection cache's stored values as read back from its database: the first input byte
// picks the column, the rest is what it holds.
//   0: a stored file hash. What reads is 32 bytes, and reads the same from its lower-case digits.
//   1: a stored JSON blob. What decodes encodes compactly to text that decodes to the same value.
//   2: stored modification times and sizes, 8 bytes each: any value decodes, and what a decoded
//      one encodes to decodes to it again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "inspect/cache/stored_values.h"

namespace {

namespace manager = qor::inspect::manager;
using qor::fuzz::require;

std::string hex(const qor::parser::ContentHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : hash) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

void stored_hash(std::string_view text) {
  auto hash = manager::parse_stored_hash(text);
  if (!hash) return;
  auto again = manager::parse_stored_hash(hex(*hash));
  require(again && *again == *hash, "a hash reads the same from its lower-case digits");
}

void stored_json(std::span<const std::uint8_t> bytes) {
  auto value = manager::decode_stored_json(bytes);
  if (!value) return;
  const std::string text = manager::compact_json(*value);
  auto again = manager::decode_stored_json({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  require(again.has_value(), "a compact encoding decodes");
  require(manager::compact_json(*again) == text, "a compact encoding decodes to the same value");
}

void stored_numbers(std::span<const std::uint8_t> bytes) {
  while (bytes.size() >= 8) {
    std::int64_t stored;
    std::memcpy(&stored, bytes.data(), 8);
    bytes = bytes.subspan(8);
    const auto mtime = manager::decode_mtime_ns(stored);
    require(manager::decode_mtime_ns(manager::encode_mtime_ns(mtime)) == mtime, "a time reads back");
    const std::uint64_t size = manager::decode_size(stored);
    require(manager::decode_size(manager::encode_size(size)) == size, "a size reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      stored_hash(qor::fuzz::as_text(data + 1, size - 1));
      break;
    case 1:
      stored_json(rest);
      break;
    default:
      stored_numbers(rest);
      break;
  }
  return 0;
}
