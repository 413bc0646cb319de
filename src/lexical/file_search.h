// Per-file matching: reading a file as text, one match per line (the first on it), line and
// character column of a match, and the newest-file-first order of matches.
//
// Deterministic limits: every file is scanned on its own into `FileHits` (at most limit + 1
// counted lines), and the shared counting rules are then replayed over the files in their listed
// order. So which matches survive the limit depends on the file order alone, never on which
// thread finished first. Files behind the point where the count cap was reached (in list order)
// are skipped unread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexical/path_scope.h"
#include "lexical/records.h"

namespace qor::lexical {

// The whole file as text; none when unreadable, binary-looking or not valid UTF-8.
std::optional<std::string> read_text_file(const std::string& path);

// Reads files whole into one buffer kept from file to file, so a search allocates per thread, not
// per file. One per thread; a file is opened, then read (or dropped unread).
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() { close(); }

  // Opens the file, closing the one before; false when it cannot be opened.
  bool open(const std::string& path);
  // The opened file's modification time, from its open descriptor (which follows links).
  std::optional<MTime> mtime() const { return mtime_; }
  // Reads the opened file to its end and closes it: its content when it is text (as
  // `read_text_file` judges), else none. The view lasts until the next open.
  std::optional<std::string_view> read_text();
  void close();

 private:
  int fd_ = -1;
  bool regular_ = false;
  std::size_t size_ = 0;  // as the descriptor's status tells
  std::optional<MTime> mtime_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// Offsets of every line start: 0, then one past each line feed.
std::vector<std::size_t> line_starts(std::string_view text);

struct LineAt {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string line_text;  // without its line feed and trailing carriage returns
};
// `offset` lies within the text or at its end, on a character boundary.
LineAt line_text_at(std::string_view text, const std::vector<std::size_t>& starts, std::size_t offset);

// One file's own outcome, before the shared counting rules.
struct FileHits {
  bool text = false;         // read and judged text (counts as searched)
  std::uint64_t lines = 0;   // matching lines counted, at most the count limit given
  std::vector<GrepMatch> matches;  // the first of them, at most the list limit given
};

// Scans the text; `file` is written into every match.
FileHits scan_text(std::string_view text, const std::string& file, const CompiledPattern& pattern,
                   std::uint64_t list_limit, std::uint64_t count_limit);
// Reads and scans the file; a file that is no text gives hits with `text` false.
FileHits scan_file(const std::string& path, const CompiledPattern& pattern, std::uint64_t list_limit,
                   std::uint64_t count_limit);

// The counting rules of one search, applied file by file in list order.
class CountReplay {
 public:
  explicit CountReplay(std::uint64_t max_results);
  // True once later files need not be read.
  bool stopped() const { return truncated_ && total_ >= cap_; }
  // Folds the next file's hits in (a skipped file passes none); moves the listed matches.
  void add(std::optional<FileHits> hits);
  // The counts and flags so far, the matches in list order.
  GrepResult take_result();
  // What a file scan must collect for the replay to be exact.
  std::uint64_t list_limit() const { return max_; }
  std::uint64_t count_limit() const;

 private:
  std::uint64_t max_;
  std::uint64_t cap_;
  std::uint64_t total_ = 0;
  bool truncated_ = false;
  GrepResult result_;
};

// Searches the files in parallel on the data-parallel pool, taking them in list order, and
// replays the counts in that order. The matches come in list order, unsorted. A caller that knows
// the files hold fewer than `kSearchAloneBytes` together passes `few_bytes`: they are searched on
// the calling thread, since waking the pool's threads would cost more than reading them.
inline constexpr std::uint64_t kSearchAloneBytes = std::uint64_t{4} << 20;
GrepResult search_files_in_order(const std::vector<std::string>& files, const CompiledPattern& pattern,
                                 std::uint64_t max_results, bool few_bytes = false);

// Newest file first (a relative `file` is joined to `project_root`); unknown times last; ties by
// path; within a file by line, then column. Each file's metadata is read once.
void sort_matches_by_mtime(std::vector<GrepMatch>& matches, const std::filesystem::path& project_root);

}  // namespace qor::lexical
