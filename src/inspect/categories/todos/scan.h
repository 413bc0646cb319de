// The to-do scanner: marker comments (TODO, FIXME, HACK, XXX, BUG) in a project's files, found
// without a parser. Comments are recognised by their openers alone ("<!--", "//", "/*", "#",
// "--"), each accepted at the start of a line or after white space ("<!--" anywhere), so that
// a//b or x--y open nothing. A line yields at most one item; a file at most its first 100,000
// lines' worth.
//
// Per-file results are kept in a process-wide cache of 4096 files (RecencyCache), checked against
// each file's size and modification time (and content, when only the time changed), so unchanged
// files are not read again.
//
// Cost: a file is read in steps that stay in the processor's cache, and each step's whole lines are
// checked (UTF-8, no NUL), hashed for the cache stamp and scanned before the next read. A stretch
// without any marker text is passed over in one quick pass (its last block comment edge is looked
// up from its end). Otherwise the lines that hold a marker or a block comment's opener or closer
// are found in a second quick pass, and only they are walked, each once: where a comment holds no
// marker the walk goes on after its opener, never back, and the ')' of an owner is looked for once
// per stretch, so a long generated line full of " #" or "# TODO(" costs no more than its length.
//
// Threading: scan spreads its files over the pool it is given, in runs of consecutive files, and
// may run on several threads at once. The cache's mutex is held for a run's look-ups and again for
// its stores and removals, never while a file is read, hashed or scanned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect::scanners::todos {

// The markers a comment is searched for, in the order the report counts them.
inline constexpr std::array<std::string_view, 5> kMarkers = {"TODO", "FIXME", "HACK", "XXX", "BUG"};

inline constexpr std::size_t kMaxLinesPerFile = 100000;
inline constexpr std::size_t kMaxTextChars = 200;

struct TodoItem {
  std::string file;  // display path (scanners::relative_path)
  std::string text;  // after the marker, cleaned; at most kMaxTextChars code points
  std::optional<std::string> owner;  // TODO(owner) and FIXME(owner) only
  std::string_view marker;  // "TODO", "FIXME", "HACK", "XXX" or "BUG"; static text
  std::uint64_t line = 0;   // 1-based

  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

struct FileTodos {
  std::vector<TodoItem> items;  // in line order
  // The path as given, when the file was read and scanned; none for a file that could not be
  // read, holds a NUL byte or is not UTF-8.
  std::optional<std::string> scanned_path;
};

enum class CommentKind { Line, Block };

struct OpenerMatch {
  std::size_t end = 0;  // just after the opener
  CommentKind kind = CommentKind::Line;

  friend bool operator==(const OpenerMatch&, const OpenerMatch&) = default;
};

// One result per file, in input order, the files spread over `pool`. `root` only shapes the items'
// display paths. Never fails.
std::vector<FileTodos> scan(worker_pool::WorkerPool& pool, const std::vector<std::filesystem::path>& files,
                            const std::filesystem::path& root);

// The first acceptable occurrence of `opener` that starts at or after `start`: at the start of the
// line or right after a white-space character ("<!--" anywhere). Block for "/*", line otherwise.
std::optional<OpenerMatch> find_comment_opener(std::string_view line, std::size_t start, std::string_view opener);

// The item a comment's text makes, or none: the text must begin (after white space) with a marker
// followed by nothing, white space, ':', a closer, or, for TODO and FIXME, "(owner)".
std::optional<TodoItem> parse_todo(std::string_view comment, std::uint64_t line, std::string_view file);

// The items of one file's text (the line scan alone, no cache and no checks of the bytes).
std::vector<TodoItem> scan_text(std::string_view content, std::string_view file);

// The same items found by walking every line: the plain form scan_text must agree with, which
// passes over the lines that cannot matter. For tests.
std::vector<TodoItem> scan_text_every_line(std::string_view content, std::string_view file);

// For tests: how many files the scanner has read since the process started.
std::size_t files_read();

}  // namespace qor::inspect::scanners::todos
