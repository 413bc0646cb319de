// cache.bin, the stored trigram index: any file is read whole or refused, what is read keeps the
// index's invariants, and it writes back to a file that reads the same and writes the same bytes.
// Both section checksums are recomputed before reading, so mutations reach the sections' contents
// instead of stopping at the checksum.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "search_index/cache_file.h"
#include "support/hash.h"

namespace {

namespace cache_file = qor::search_index::cache_file;
using qor::fuzz::require;
using qor::search_index::SearchIndex;

// Where the fuzzed files claim to live; nothing needs to exist there.
const std::filesystem::path kRoot = "/qor-fuzz/project";
// The ignore fingerprint the seeds carry (see corpus/cache_bin).
constexpr std::string_view kFingerprint = "fuzz-rules";

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// Rewrites the checksum at the end of the section [begin, end) when there is room for one.
void fix_checksum(std::string& bytes, std::size_t begin, std::size_t end) {
  if (end < begin + 4) return;
  put_u32(bytes, end - 4, qor::hash::crc32(std::string_view(bytes).substr(begin, end - 4 - begin)));
}

void fix_checksums(std::string& bytes) {
  if (bytes.size() < 16) return;
  std::uint64_t index_len = 0;
  for (int i = 0; i < 8; ++i) index_len |= std::uint64_t{static_cast<unsigned char>(bytes[8 + i])} << (8 * i);
  if (index_len > bytes.size() - 16) return;
  fix_checksum(bytes, 16, 16 + index_len);
  fix_checksum(bytes, 16 + index_len, bytes.size());
}

// What the index promises its users: lists ascending and non-empty, file_trigrams their mirror,
// every live file found by its path.
void require_invariants(const SearchIndex& index) {
  require(index.file_trigrams.size() == index.files.size(), "one trigram list per file");
  std::size_t mirrored = 0;
  for (const auto& [key, list] : index.postings) {
    require(!list.empty(), "no empty posting list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      require(list[i].file_id < index.files.size(), "postings name files of the table");
      require(i == 0 || list[i - 1].file_id < list[i].file_id, "posting lists ascend");
    }
    mirrored += list.size();
  }
  std::size_t listed = 0;
  for (std::uint32_t id = 0; id < index.files.size(); ++id) {
    const auto& file = index.files[id];
    require(file.live(), "a read file is live");
    auto found = index.path_ids.find(file.path);
    require(found != index.path_ids.end() && found->second == id, "every file is found by its path");
    listed += index.file_trigrams[id].size();
  }
  require(listed == mirrored, "file_trigrams mirrors the posting lists");
}

bool same_index(const SearchIndex& a, const SearchIndex& b) {
  if (a.files.size() != b.files.size() || a.git_head != b.git_head || a.max_file_size != b.max_file_size ||
      a.unindexed != b.unindexed || a.postings != b.postings) {
    return false;
  }
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].path != b.files[i].path || !(a.files[i].stamp() == b.files[i].stamp())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(qor::fuzz::as_text(data, size));
  fix_checksums(bytes);
  auto read = cache_file::decode(bytes, kRoot, kFingerprint);
  if (!read) return 0;
  require_invariants(*read);
  auto encoded = cache_file::encode(*read, read->git_head);
  require(encoded.has_value(), "an index that reads also encodes");
  auto again = cache_file::decode(*encoded, kRoot, kFingerprint);
  require(again.has_value() && same_index(*read, *again), "the encoded index reads back the same");
  auto twice = cache_file::encode(*again, again->git_head);
  require(twice.has_value() && *twice == *encoded, "encoding is stable");
  return 0;
}
