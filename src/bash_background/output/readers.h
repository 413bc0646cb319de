// Reading a task's capture files by range: the tail of a file, a byte range of one file or of
// stdout and stderr taken as one stream, a head-and-tail view of a whole capture, and a small
// capture read whole. A large capture is only ever read in the ranges asked for, by seeking;
// nothing here loads more than its limits.
//
// Safe from any thread; no state. The capture files may still grow while they are read: a read
// goes as far as the file reaches when it is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "bash_background/capture_files.h"

namespace qor::bash_background::output {

// What the token counting of a finished task reads of each stream at most.
inline constexpr std::size_t kFileTailBytes = 131'072;

struct TailRead {
  std::string bytes;
  bool truncated = false;  // the file is longer than the limit
};

// The last bytes of a file, up to `limit`.
tl::expected<TailRead, std::error_code> read_tail(const std::filesystem::path& path, std::uint64_t limit);
// The last 131,072 bytes of a file.
tl::expected<std::string, std::error_code> read_file_tail(const std::filesystem::path& path);
// Up to `length` bytes from `offset`; fewer when the file ends first. No file is opened for a
// length of 0.
tl::expected<std::string, std::error_code> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                                           std::uint64_t length);
// The range of stdout followed by stderr, as if they were one file of the two sizes given, with one
// line feed between them when `line_feed_between` is set.
tl::expected<std::string, std::error_code> read_streams_range(const std::filesystem::path& stdout_path,
                                                              std::uint64_t stdout_size,
                                                              const std::filesystem::path& stderr_path,
                                                              std::uint64_t stderr_size, std::uint64_t offset,
                                                              std::uint64_t length, bool line_feed_between = false);

struct HeadTailText {
  std::string text;         // lossy UTF-8
  std::uint64_t total = 0;  // bytes of the whole capture
  bool truncated = false;   // the capture is longer than the limit
  // Where stdout's text ends in `text` when the capture was read whole and stderr holds something.
  std::optional<std::size_t> stdout_end;
};

// The whole capture (stdout followed by stderr, with a line feed between them when stdout holds
// something that does not end in one) when it has at most `limit` bytes; else its first
// min(limit, head) bytes, the marker line and its last min(limit - head', tail) bytes. Never
// fails: what cannot be read counts as empty.
HeadTailText read_capture_head_tail(const CaptureFiles& source, std::uint64_t limit, std::uint64_t head,
                                    std::uint64_t tail);

struct SmallCapture {
  std::string text;  // lossy UTF-8; empty when unreadable or too large
  std::uint64_t size = 0;
  bool too_large = false;  // 51,201 bytes or more
};

// What outputs read whole may hold at most.
inline constexpr std::uint64_t kSmallCaptureMax = 51'200;

// The primary capture file read whole when it is small. Never fails.
SmallCapture read_small_capture(const CaptureFiles& source);

// The pseudo-terminal capture file, or stdout.
const std::filesystem::path& primary_capture_path(const CaptureFiles& source);

// A file's size, or none when its metadata cannot be read.
std::optional<std::uint64_t> capture_file_size(const std::filesystem::path& path);

}  // namespace qor::bash_background::output
