// The layout of `cache.bin`, the stored trigram index: a container ("XID1", version 4, the index
// section's length) holding an index section ("QORIDX01": header texts, file entries, the posting
// blob) and a lookup section ("QORLKP01": per key, where its run starts in the blob and how many
// postings it has). Little-endian; each section ends with its CRC-32. The reader and writer are
// SearchIndex::read_cache and SearchIndex::write_cache (index.h).
//
// The ceilings below bound what a reader allocates for a damaged file; the writer refuses an index
// that exceeds them, since a file the reader rejects would only cost a cold build on every start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "search_index/index.h"

namespace qor::search_index::cache_file {

inline constexpr std::string_view kFileName = "cache.bin";
inline constexpr std::string_view kContainerMagic = "XID1";
inline constexpr std::string_view kIndexMagic = "QORIDX01";
inline constexpr std::string_view kLookupMagic = "QORLKP01";
inline constexpr std::uint32_t kVersion = 4;

inline constexpr std::uint64_t kMaxFiles = 10'000'000;
inline constexpr std::uint64_t kMaxLookupEntries = 10'000'000;
inline constexpr std::uint64_t kMaxPostingsPerKey = 10'000'000;
inline constexpr std::uint64_t kMaxPostingBlobBytes = 60'000'000;

inline constexpr std::size_t kFileEntryFixedBytes = 57;
inline constexpr std::size_t kLookupEntryBytes = 16;
inline constexpr std::size_t kPostingBytes = 6;

// The whole file for `index` (its head as given), or why it cannot be written.
tl::expected<std::string, std::string> encode(const SearchIndex& index, const std::optional<std::string>& head);

// Replaces `<cache_dir>/cache.bin` with `encoded` through a temporary file and a rename, or leaves
// the directory as it was.
void store(const std::filesystem::path& cache_dir, std::string_view encoded);

// The index a whole file holds, checked section by section; nothing for any damage.
std::optional<SearchIndex> decode(std::string_view bytes, const std::filesystem::path& root);
// The same against a known ignore fingerprint of `root`, which a file of other rules fails.
std::optional<SearchIndex> decode(std::string_view bytes, const std::filesystem::path& root,
                                  std::string_view fingerprint);

}  // namespace qor::search_index::cache_file
