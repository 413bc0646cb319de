// Whether a file still matches a freshness stamp stored earlier (in symbols.bin, the trigram and
// semantic indexes, the call-graph store): same size and modification time, or, for a file that
// was only touched, the same bytes. The one stamp rule every cache shares. Stateless; safe from
// any thread.
#pragma once

#include <filesystem>

#include "parser/file_stamp.h"

namespace qor::parser {

struct FileFreshness {
  enum class Kind { Unchanged, Touched, Changed, Missing };
  Kind kind = Kind::Changed;
  // For Touched: the file's current modification time and size.
  Mtime mtime;
  std::uint64_t size = 0;
};

// Missing when the file's status cannot be read. Same size and modification time: Unchanged; with
// `force_content_check` only when the file is within the hash limit, the stored hash is not all
// zero and the content hashes to it, else Changed. Same size only, within the hash limit: Touched
// when the content hashes to the stored hash, else (or when unreadable) Changed. Otherwise Changed.
FileFreshness check_file_freshness(const std::filesystem::path& path, const FileStamp& stored,
                                   bool force_content_check);

}  // namespace qor::parser
