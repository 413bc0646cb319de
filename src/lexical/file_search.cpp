#include "lexical/file_search.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "lexical/literal_finder.h"
#include "lexical/path_scope.h"
#include "lexical/regex_prefilter.h"
#include "support/binary_sample.h"
#include "support/data_parallel.h"
#include "support/text.h"

namespace qor::lexical {

namespace {

bool is_text(std::string_view data) { return !binary_sample::is_binary(data) && text::is_valid_utf8(data); }

// Files above this size are judged on their first chunk before the rest is read: the index lists
// them without content, so every indexed search reads them.
constexpr std::size_t kProbeAbove = std::size_t{1} << 20;
constexpr std::size_t kProbeBytes = 8192;

// Whether a file starting with `head` can still be text: the binary test looks at the first
// kilobyte only, and UTF-8 that is broken before the last, possibly cut, sequence stays broken.
bool may_be_text(std::string_view head) {
  if (binary_sample::is_binary(head)) return false;
  std::size_t end = head.size();
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(head[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (end > 0 && static_cast<unsigned char>(head[end - 1]) >= 0xC0) --end;
  return text::is_valid_utf8(head.substr(0, end));
}

}  // namespace

bool FileReader::open(const std::string& path) {
  close();
  // A rare huge file's buffer is not kept for the small files that follow.
  if (capacity_ > (std::size_t{64} << 20)) {
    buffer_.reset();
    capacity_ = 0;
  }
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    regular_ = S_ISREG(st.st_mode);
    size_ = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    mtime_ = MTime{static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  } else {
    regular_ = false;
    size_ = 0;
    mtime_.reset();
  }
  return true;
}

void FileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string_view> FileReader::read_text() {
  if (fd_ < 0) return std::nullopt;
  // One byte beyond the known size: a regular file that gives less than asked has ended, so most
  // files take a single read. A file that grew, or whose size is unknown, is read on to its end.
  std::size_t want = size_ + 1;
  if (want < 4096) want = 4096;
  std::size_t got = 0;
  bool failed = false;
  if (regular_ && size_ > kProbeAbove) {
    if (capacity_ < want) {
      buffer_ = std::make_unique_for_overwrite<char[]>(want);
      capacity_ = want;
    }
    while (got < kProbeBytes) {
      ssize_t n = ::read(fd_, buffer_.get() + got, kProbeBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (failed || !may_be_text(std::string_view(buffer_.get(), got))) {
      close();
      return std::nullopt;
    }
  }
  while (true) {
    if (capacity_ < want) {
      std::size_t cap = std::max(want, capacity_ * 2);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (got > 0) std::memcpy(grown.get(), buffer_.get(), got);
      buffer_ = std::move(grown);
      capacity_ = cap;
    }
    const std::size_t ask = capacity_ - got;
    ssize_t n = ::read(fd_, buffer_.get() + got, ask);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (regular_ && size_ > 0 && static_cast<std::size_t>(n) < ask) break;
    if (got == capacity_) want = capacity_ + 1;
  }
  close();
  if (failed) return std::nullopt;
  std::string_view data(buffer_.get(), got);
  if (!is_text(data)) return std::nullopt;
  return data;
}

std::optional<std::string> read_text_file(const std::string& path) {
  FileReader reader;
  if (!reader.open(path)) return std::nullopt;
  auto text = reader.read_text();
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  const char* base = text.data();
  const char* p = base;
  const char* end = base + text.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    p = static_cast<const char*>(nl) + 1;
    starts.push_back(static_cast<std::size_t>(p - base));
  }
  return starts;
}

namespace {

std::uint32_t chars_between(std::string_view text, std::size_t from, std::size_t to) {
  std::uint32_t n = 0;
  for (std::size_t i = from; i < to; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string line_text_from(std::string_view text, std::size_t start) {
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  while (end > start && text[end - 1] == '\r') --end;
  return std::string(text.substr(start, end - start));
}

// Tracks the line of increasing offsets with one pass over the text in total.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  // Moves to the line holding `offset` (never backwards).
  void advance_to(std::size_t offset) {
    const std::size_t from = std::max(start_, scanned_);
    if (from < offset) {
      // Counted in one sweep, not found one by one: a match deep in a file lies past thousands.
      const std::string_view span = text_.substr(from, offset - from);
      if (const std::size_t feeds = text::count_line_feeds(span); feeds > 0) {
        line_ += static_cast<std::uint32_t>(feeds);
        const void* last = ::memrchr(span.data(), '\n', span.size());
        start_ = static_cast<std::size_t>(static_cast<const char*>(last) - text_.data()) + 1;
      }
    }
    // No line feed lies in [start_, offset): many matches on one long line cost one pass.
    scanned_ = std::max(scanned_, offset);
  }
  std::uint32_t line() const { return line_; }
  std::size_t start() const { return start_; }
  // Offset just past the current line's line feed (the text's end when there is none).
  std::size_t next_line_start() const {
    std::size_t nl = text_.find('\n', start_);
    return nl == std::string_view::npos ? text_.size() + 1 : nl + 1;
  }

 private:
  std::string_view text_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  std::uint32_t line_ = 1;
};

struct Collector {
  std::string_view text;
  const std::string& file;
  std::uint64_t list_limit;
  std::uint64_t count_limit;
  FileHits& hits;
  LineCursor cursor{text};
  std::uint32_t last_line = 0;

  // Returns false when enough lines are counted.
  bool take(std::size_t offset, std::size_t length) {
    cursor.advance_to(offset);
    if (cursor.line() == last_line) return true;
    last_line = cursor.line();
    ++hits.lines;
    if (hits.matches.size() < list_limit) {
      GrepMatch m;
      m.file = file;
      m.line = cursor.line();
      m.column = 1 + chars_between(text, cursor.start(), offset);
      m.line_text = line_text_from(text, cursor.start());
      m.match_text = text::to_utf8_lossy(text.substr(offset, length));
      hits.matches.push_back(std::move(m));
    }
    return hits.lines < count_limit;
  }
};

void scan_literal(std::string_view text, const LiteralPattern& lit, Collector& c) {
  const LiteralFinder finder(lit.needle, lit.case_insensitive);
  std::size_t p = 0;
  while (p <= text.size()) {
    const std::size_t h = finder.find(text, p);
    if (h == std::string_view::npos) return;
    if (!c.take(h, lit.needle.size())) return;
    // Later occurrences on the same line are dropped by the one-match-per-line rule anyway.
    p = c.cursor.next_line_start();
  }
}

void scan_regex(std::string_view text, const RegexPattern& rx, Collector& c) {
  if (rx.prefilter && !rx.prefilter->may_match(text)) return;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!rx.regex->Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) return;
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = start + m.size();
    if (!c.take(start, m.size())) return;
    if (end > start) {
      pos = end;
    } else {
      pos = end + std::max<std::size_t>(1, text::utf8_sequence_length(text, end));
    }
  }
}

}  // namespace

LineAt line_text_at(std::string_view text, const std::vector<std::size_t>& starts, std::size_t offset) {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  std::size_t idx = static_cast<std::size_t>(it - starts.begin());  // 1-based line
  std::size_t start = starts[idx - 1];
  LineAt out;
  out.line = static_cast<std::uint32_t>(idx);
  out.column = 1 + chars_between(text, start, offset);
  out.line_text = line_text_from(text, start);
  return out;
}

FileHits scan_text(std::string_view text, const std::string& file, const CompiledPattern& pattern,
                   std::uint64_t list_limit, std::uint64_t count_limit) {
  FileHits hits;
  hits.text = true;
  if (count_limit == 0) return hits;
  Collector c{text, file, list_limit, count_limit, hits};
  if (const auto* lit = std::get_if<LiteralPattern>(&pattern)) {
    scan_literal(text, *lit, c);
  } else {
    scan_regex(text, std::get<RegexPattern>(pattern), c);
  }
  return hits;
}

FileHits scan_file(const std::string& path, const CompiledPattern& pattern, std::uint64_t list_limit,
                   std::uint64_t count_limit) {
  thread_local FileReader reader;
  if (!reader.open(path)) return {};
  auto text = reader.read_text();
  if (!text) return {};
  return scan_text(*text, path, pattern, list_limit, count_limit);
}

CountReplay::CountReplay(std::uint64_t max_results) : max_(max_results), cap_(count_cap(max_results)) {}

std::uint64_t CountReplay::count_limit() const {
  return max_ == std::numeric_limits<std::uint64_t>::max() ? max_ : max_ + 1;
}

void CountReplay::add(std::optional<FileHits> hits) {
  if (stopped()) {
    result_.stopped_early = true;
    return;
  }
  if (!hits || !hits->text) return;
  ++result_.files_searched;
  bool had_match = false;
  std::size_t listed = 0;
  for (std::uint64_t k = 0; k < hits->lines; ++k) {
    if (stopped()) {
      result_.stopped_early = true;
      break;
    }
    ++total_;
    had_match = true;
    if (total_ > max_) {
      truncated_ = true;
      break;
    }
    if (listed < hits->matches.size()) result_.matches.push_back(std::move(hits->matches[listed++]));
  }
  if (had_match) ++result_.files_with_matches;
}

GrepResult CountReplay::take_result() {
  result_.total_matches = total_;
  result_.truncated = truncated_;
  return std::move(result_);
}

GrepResult search_files_in_order(const std::vector<std::string>& files, const CompiledPattern& pattern,
                                 std::uint64_t max_results, bool few_bytes) {
  CountReplay replay(max_results);
  if (few_bytes) {
    for (const std::string& file : files) {
      if (replay.stopped()) {
        replay.add(std::nullopt);
        break;
      }
      replay.add(scan_file(file, pattern, replay.list_limit(), replay.count_limit()));
    }
    return replay.take_result();
  }
  const std::size_t n = files.size();
  std::vector<std::optional<FileHits>> done(n);
  std::vector<char> finished(n, 0);
  std::atomic<std::size_t> cursor{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::size_t replayed = 0;  // files [0, replayed) are folded into `replay`; guarded by `mu`
  data_parallel::run_workers([&](std::size_t) {
    while (true) {
      std::size_t i = cursor.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      std::optional<FileHits> hits;
      // Once the files before this one (in list order) reached the cap, it is skipped unread.
      if (!stopped.load(std::memory_order_acquire)) {
        hits = scan_file(files[i], pattern, replay.list_limit(), replay.count_limit());
      }
      std::lock_guard lock(mu);
      done[i] = std::move(hits);
      finished[i] = 1;
      while (replayed < n && finished[replayed]) {
        replay.add(std::move(done[replayed]));
        done[replayed].reset();
        ++replayed;
      }
      if (replay.stopped()) stopped.store(true, std::memory_order_release);
    }
  });
  return replay.take_result();
}

void sort_matches_by_mtime(std::vector<GrepMatch>& matches, const std::filesystem::path& project_root) {
  std::unordered_map<std::string, std::optional<MTime>> times;
  for (const GrepMatch& m : matches) {
    if (times.count(m.file)) continue;
    std::string abs = (!m.file.empty() && m.file[0] == '/') ? m.file : (project_root / m.file).string();
    times.emplace(m.file, mtime_of(abs));
  }
  std::stable_sort(matches.begin(), matches.end(), [&](const GrepMatch& a, const GrepMatch& b) {
    if (a.file != b.file) return newer_first(times.at(a.file), a.file, times.at(b.file), b.file);
    if (a.line != b.line) return a.line < b.line;
    return a.column < b.column;
  });
}

}  // namespace qor::lexical
