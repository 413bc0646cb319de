// What the read tool shows of a path: a text file's lines, numbered (the whole file up to a line
// limit, or a window of lines streamed from a file of any size), the note that a file is binary,
// or a directory's entries. Every form is bounded: a line is cut at kMaxLineBytes, the numbered
// text at kContentBudgetBytes, a listing at kMaxDirEntries.
//
// Reads only; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "support/error.h"

namespace qor::reading {

inline constexpr std::uint64_t kMaxWholeFileBytes = 52'428'800;
inline constexpr std::size_t kContentBudgetBytes = 51'200;
inline constexpr std::size_t kMaxLineBytes = 2'000;
inline constexpr std::size_t kMaxDirEntries = 1'000;

// Numbered lines "{n:>width}: text\n" of a text file; `content` is empty when none were read.
struct TextPage {
  std::string content;
  std::uint32_t total_lines = 0;
  std::uint32_t lines_read = 0;
  std::uint32_t start_line = 1;
  std::uint32_t end_line = 1;  // the last line read; `start_line` when none was
  bool truncated = false;      // lines before, after or beyond the budget are not shown
  std::uint64_t byte_size = 0;
};

// A file that is no UTF-8 text.
struct BinaryNote {
  std::uint64_t byte_size = 0;
  std::string message;
};

// A directory's entry names in byte order ("/" after a directory), at most kMaxDirEntries of them
// and then a line that tells how many more there are.
struct DirectoryListing {
  std::vector<std::string> entries;
  bool truncated = false;
  std::size_t total_entries = 0;
};

using ReadOutcome = std::variant<TextPage, BinaryNote, DirectoryListing>;

// Which lines to show.
struct LineRequest {
  std::uint32_t limit = 2000;             // lines at most
  std::uint32_t start_line = 1;           // 1-based
  std::optional<std::uint32_t> end_line;  // inclusive
  bool windowed = false;                  // stream the file and keep the window
};

// The path the request named (`given`, as messages show it) resolved to `path`. "not_found" for a
// path that is missing or no regular file or directory; "io_error" and "invalid_request" (a whole
// file too large to load) as the read meets them.
tl::expected<ReadOutcome, error::QorError> read_path(const std::filesystem::path& path, const std::string& given,
                                                     const LineRequest& lines);

// The windowed reading: streams the whole file (to count its lines) and keeps only the window.
tl::expected<ReadOutcome, error::QorError> read_line_range(const std::filesystem::path& path,
                                                           std::uint64_t file_size, std::uint32_t start,
                                                           std::optional<std::uint32_t> end, std::uint32_t limit);

}  // namespace qor::reading
