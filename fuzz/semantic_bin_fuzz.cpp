// semantic.bin, the stored semantic index: any file is read whole or refused with a message, what
// is read names only files below the project root, each entry's file has its freshness record and
// every vector the index's dimension, and its written form reads back to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "semantic_index/index_file.h"
#include "support/paths.h"

namespace {

namespace semantic = qor::semantic_index;
using qor::fuzz::require;

// Where the fuzzed files claim to live; nothing needs to exist there.
const std::filesystem::path kRoot = "/qor-fuzz/project";

void require_well_formed(const semantic::SemanticIndex& index) {
  require(index.dimension >= 1 && index.dimension <= semantic::kMaxDimension, "the dimension is in range");
  for (const auto& [file, mtime] : index.file_mtimes) {
    require(qor::paths::is_under(file, kRoot), "a file record lies below the root");
    require(mtime.sec >= 0 && mtime.nsec < 1'000'000'000, "a stored time is a time");
  }
  for (const auto& entry : index.entries) {
    require(index.file_mtimes.contains(entry.file), "every entry's file has its record");
    require(entry.vector.size() == index.dimension, "every vector has the index's dimension");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = semantic::decode_index(qor::fuzz::as_text(data, size), kRoot);
  if (!read) {
    require(!read.error().empty(), "a refusal says why");
    return 0;
  }
  require_well_formed(*read);
  // Lossy UTF-8 and re-resolved paths may change the first writing; from there on it is fixed.
  const std::string written = semantic::encode_index(*read);
  auto again = semantic::decode_index(written, kRoot);
  require(again.has_value(), "the written index reads back");
  require(again->entries.size() == read->entries.size() && again->file_mtimes == read->file_mtimes &&
              again->file_hashes == read->file_hashes && again->file_sizes == read->file_sizes &&
              again->fingerprint == read->fingerprint,
          "the written index keeps every record");
  require(semantic::encode_index(*again) == written, "writing is stable");
  return 0;
}
