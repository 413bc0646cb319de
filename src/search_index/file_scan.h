// Reading one file for the trigram index and collecting its trigrams: the steps that indexing one
// changed file and the cold build of a whole project share, so that both give one file the same
// entry. Any thread; a TrigramCollector belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/file_stamp.h"

namespace qor::search_index {

// A path's metadata, links followed.
struct FileMeta {
  bool regular = false;
  std::uint64_t size = 0;
  parser::Mtime mtime;  // zero when the time is out of range
};
std::optional<FileMeta> stat_for_index(const std::string& path);

// What one read of a file gave: left out, listed without content, or its content (a view of the
// caller's buffer), with the size and time its metadata had before the read.
struct FileRead {
  enum class Kind { Skip, Unindexed, Content } kind = Kind::Skip;
  std::uint64_t size = 0;
  parser::Mtime mtime;
  std::string_view content;
};

// Room for one file's bytes, kept from file to file.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  void reserve(std::size_t n);  // keeps the first `size` bytes
};

// Reads `path` (links followed) into `buffer`: left out when it is no regular file or its read
// failed past the binary probe; listed without content when it is larger than `max_file_size`,
// cannot be opened or read at the start, or is binary.
FileRead read_for_index(const std::string& path, std::uint64_t max_file_size, ReadBuffer& buffer);

// A file's distinct trigram keys in ascending order, each with its two masks.
struct FileKeys {
  std::vector<std::uint32_t> keys;
  std::vector<std::uint8_t> next, loc;
};

// Folds every window of a content into its distinct keys. A file has far fewer distinct keys than
// windows, so they meet in an open-addressing table that lives from file to file (an entry of an
// earlier file counts as free) and only the distinct keys are sorted.
class TrigramCollector {
 public:
  FileKeys collect(std::string_view content);

 private:
  struct Slot {
    std::uint32_t tag = 0;  // the file's generation in the top byte, the key below; 0 is free
    std::uint8_t next = 0;
    std::uint8_t loc = 0;
  };
  Slot& slot_for(std::uint32_t tag);
  void grow();
  void start_file();

  std::vector<Slot> slots_;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> distinct_, scratch_;
};

}  // namespace qor::search_index
