// The freshness stamp of a source file (size, modification time, BLAKE3 of the content up to
// 4 MiB) and the one rule that decides whether a stamp taken earlier still describes the file.
// Shared by the parse cache, the symbol cache and their on-disk forms.
//
// Reading a file for parsing goes through `read_source_file`, which returns the bytes together
// with the stamp of exactly those bytes, so a tree and the text it indexes never come from two
// different reads.
#pragma once

#include <sys/stat.h>

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor::parser {

// Files above this size are not hashed (their hash is all zero bytes): their freshness is decided
// by size and modification time alone.
inline constexpr std::uint64_t kContentHashLimit = 4u * 1024 * 1024;

using ContentHash = std::array<std::uint8_t, 32>;

struct Mtime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;  // below 1,000,000,000

  friend bool operator==(const Mtime&, const Mtime&) = default;
};

struct FileMeta {
  Mtime mtime;
  std::uint64_t size = 0;
};

struct FileStamp {
  Mtime mtime;
  std::uint64_t size = 0;  // bytes read
  ContentHash content_hash{};  // BLAKE3 of those bytes up to kContentHashLimit, else all zero

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct SourceFile {
  std::string bytes;
  FileStamp stamp;  // of exactly `bytes`; mtime from the open file before reading
};

// BLAKE3 of the bytes when there are at most kContentHashLimit of them, else all zero.
ContentHash content_hash_of(std::string_view bytes);

// Status of a path, following symbolic links. The error is the operating system's text, or
// "invalid modification time" for a time stamp with a nanosecond part of a second or more.
tl::expected<FileMeta, std::string> stat_file(const std::filesystem::path& path);
// The same, from a status already taken (of an open descriptor, say).
tl::expected<FileMeta, std::string> meta_of(const struct stat& st);
// The same without following a final symbolic link: a link sets `is_link` and answers an error
// (stat_file gives its target's status); any other path answers what stat_file would.
tl::expected<FileMeta, std::string> lstat_file(const std::filesystem::path& path, bool& is_link);

// Reads the whole file (to its end, whatever its size was when opened) and stamps the bytes.
tl::expected<SourceFile, std::string> read_source_file(const std::filesystem::path& path);

// Whether a stamp taken earlier still describes a file whose current stamp is `current`: same
// size, and then an equal hash (up to the hash limit) or an equal modification time (above it).
// For a file above the limit `current` may come from `stat_file` alone (hash unused).
bool stamp_is_current(const FileStamp& cached, const FileStamp& current);

// The stamp to compare with for a file above the hash limit, from its status alone.
inline FileStamp unhashed_stamp(const FileMeta& meta) { return FileStamp{meta.mtime, meta.size, ContentHash{}}; }

// The stamp of the file as it is now, good for `stamp_is_current` against a stamp of
// `cached_size` bytes: the file is read and hashed only when its size equals that and is within
// the hash limit. `fallback_mtime` stands in for an unusable modification time. Absent when the
// file cannot be read.
std::optional<FileStamp> current_stamp(const std::filesystem::path& path, std::uint64_t cached_size,
                                       Mtime fallback_mtime);

}  // namespace qor::parser
