// Whether a file still matches a freshness stamp stored earlier (in symbols.bin, in the semantic
// index): same size and modification time, or, for a file that was only touched, the same bytes.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>

#include "parser/file_stamp.h"

namespace qor::semantic_index {

struct FileFreshness {
  enum class Kind { Unchanged, Touched, Changed, Missing };
  Kind kind = Kind::Changed;
  // For Touched: the file's current modification time and size.
  parser::Mtime mtime;
  std::uint64_t size = 0;
};

// Missing when the file's status cannot be read. Same size and modification time: Unchanged; with
// `force_content_check` only when the file is within the hash limit, the stored hash is not all
// zero and the content hashes to it, else Changed. Same size only, within the hash limit: Touched
// when the content hashes to the stored hash, else (or when unreadable) Changed. Otherwise Changed.
FileFreshness check_file_freshness(const std::filesystem::path& path, const parser::FileStamp& stored,
                                   bool force_content_check);

}  // namespace qor::semantic_index
