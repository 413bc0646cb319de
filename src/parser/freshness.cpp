/*
 * Settles a file's freshness from its status where it can, and reads and hashes the content only
 * on a forced check or when the size matches but the modification time doesn't.
 */
#include "parser/freshness.h"

namespace qor::parser {

namespace {

bool content_hash_equals(const std::filesystem::path& path, const ContentHash& stored) {
  // The limit is tested on the bytes read, since the file may have grown after the stat; beyond it
  // the hash is all zero and would equal an unhashed stamp's.
  auto source = read_source_file(path);
  return source && source->stamp.size <= kContentHashLimit && source->stamp.content_hash == stored;
}

}  // namespace

FileFreshness check_file_freshness(const std::filesystem::path& path, const FileStamp& stored,
                                   bool force_content_check) {
  using Kind = FileFreshness::Kind;
  auto meta = stat_file(path);
  if (!meta) return {Kind::Missing, {}, 0};
  if (meta->size == stored.size && meta->mtime == stored.mtime) {
    if (!force_content_check) return {Kind::Unchanged, {}, 0};
    const bool hashed = stored.content_hash != ContentHash{};
    if (meta->size <= kContentHashLimit && hashed && content_hash_equals(path, stored.content_hash)) {
      return {Kind::Unchanged, {}, 0};
    }
    return {Kind::Changed, {}, 0};
  }
  if (meta->size == stored.size && meta->size <= kContentHashLimit &&
      content_hash_equals(path, stored.content_hash)) {
    return {Kind::Touched, meta->mtime, meta->size};
  }
  return {Kind::Changed, {}, 0};
}

}  // namespace qor::parser
