#include "inspect/categories/todos/scan.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "inspect/scanners/recency_cache.h"
#include "inspect/scanners/shared.h"
#include "parser/file_stamp.h"
#include "parser/freshness.h"
#include "support/blake3.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::todos {
namespace fs = std::filesystem;

namespace {

// In this order: on equal ends the earlier one wins.
constexpr std::array<std::string_view, 5> kOpeners = {"<!--", "//", "/*", "#", "--"};
constexpr std::size_t kBlockOpener = 2;

std::string_view trim_start(std::string_view s) { return s.substr(text::leading_whitespace(s).size()); }

// Whether the code point that ends just before `pos` is white space.
bool white_space_before(std::string_view line, std::size_t pos) {
  for (std::size_t k = 1; k <= 3 && k <= pos; ++k) {
    if (text::leading_whitespace(line.substr(pos - k, k)).size() == k) return true;
  }
  return false;
}

// Drops leading '*' characters, each with the white space after it (the margin of a block comment).
std::string_view drop_star_margin(std::string_view s) {
  while (!s.empty() && s.front() == '*') s = trim_start(s.substr(1));
  return s;
}

std::string clean_text(std::string_view s) {
  s = text::trim_whitespace(s);
  for (;;) {
    if (s.ends_with("*/")) {
      s.remove_suffix(2);
    } else if (s.ends_with("-->")) {
      s.remove_suffix(3);
    } else {
      break;
    }
    s = text::trim_whitespace(s);
  }
  // The first kMaxTextChars code points; the text is valid UTF-8 (checked per file).
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size() && chars < kMaxTextChars; ++chars) {
    const std::size_t n = text::utf8_sequence_length(s, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(s.substr(0, i));
}

// Where the first ')' at or after a point of one line is. The points a line scan asks about only
// grow, so the answer is kept and each stretch of the line is searched once; "TODO(" repeated
// along a line without a ')' would otherwise search the rest of the line again every time.
class CloseParenFinder {
 public:
  explicit CloseParenFinder(std::string_view line) : line_(line) {}

  // The position in the line of the first ')' at or after `comment`'s `offset`, or npos; the
  // comment is a view into the line.
  std::size_t find(std::string_view comment, std::size_t offset) {
    const std::size_t from = static_cast<std::size_t>(comment.data() - line_.data()) + offset;
    if (!asked_ || from < last_from_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = line_.find(')', from);
    }
    asked_ = true;
    last_from_ = from;
    return found_ == std::string_view::npos ? std::string_view::npos : found_ - (from - offset);
  }

 private:
  std::string_view line_;
  bool asked_ = false;
  std::size_t last_from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

// The text after a marker, or none when the marker does not stand alone there.
struct MarkerTail {
  std::string_view text;
  std::optional<std::string> owner;
};

std::optional<MarkerTail> read_marker_tail(std::string_view marker, std::string_view rest, CloseParenFinder* parens) {
  if (rest.empty()) return MarkerTail{};
  const std::string_view after_space = trim_start(rest);
  const char first = after_space.empty() ? '\0' : after_space.front();
  if (first == '(') {
    if (marker != "TODO" && marker != "FIXME") return std::nullopt;
    const std::size_t close = parens ? parens->find(after_space, 1) : after_space.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view owner = text::trim_whitespace(after_space.substr(1, close - 1));
    if (owner.empty()) return std::nullopt;
    std::string_view tail = trim_start(after_space.substr(close + 1));
    if (tail.starts_with(':')) tail = trim_start(tail.substr(1));
    return MarkerTail{tail, std::string(owner)};
  }
  if (first == ':') return MarkerTail{trim_start(after_space.substr(1)), std::nullopt};
  if (after_space.size() != rest.size()) return MarkerTail{after_space, std::nullopt};
  if (rest.starts_with("*/") || rest.starts_with("-->")) return MarkerTail{rest, std::nullopt};
  // TODOS, BUG-123, FIXME-later: the marker is part of a longer word.
  return std::nullopt;
}

// parse_todo, with the line's ')' finder when the comment is a view into a line being scanned.
std::optional<TodoItem> parse_comment(std::string_view comment, std::uint64_t line, std::string_view file,
                                      CloseParenFinder* parens) {
  const std::string_view t = trim_start(comment);
  for (std::string_view marker : kMarkers) {
    if (!t.starts_with(marker)) continue;
    auto tail = read_marker_tail(marker, t.substr(marker.size()), parens);
    if (!tail) continue;
    return TodoItem{std::string(file), clean_text(tail->text), std::move(tail->owner), marker, line};
  }
  return std::nullopt;
}

// The next acceptable opener that starts at or after `from`: its index in kOpeners and its start.
// Acceptable openers never overlap (each starts at the line's start or after white space, and none
// holds white space or begins inside another), so the first by start is also the first by end.
std::optional<std::pair<std::size_t, std::size_t>> next_opener(std::string_view line, std::size_t from) {
  for (std::size_t q = from; q < line.size(); ++q) {
    const char next = q + 1 < line.size() ? line[q + 1] : '\0';
    std::size_t k;
    switch (line[q]) {
      case '<':
        if (line.substr(q, 4) == kOpeners[0]) return std::pair{std::size_t{0}, q};  // accepted anywhere
        continue;
      case '/':
        if (next != '/' && next != '*') continue;
        k = next == '/' ? 1 : 2;
        break;
      case '#':
        k = 3;
        break;
      case '-':
        if (next != '-') continue;
        k = 4;
        break;
      default:
        continue;
    }
    if (q == 0 || white_space_before(line, q)) return std::pair{k, q};
  }
  return std::nullopt;
}

// The scan of one file's lines. Each line is walked once: after a comment without a marker the
// walk goes on from the end of its opener.
class LineScanner {
 public:
  LineScanner(std::string_view file, std::vector<TodoItem>& out) : file_(file), out_(out) {}

  void scan_line(std::string_view line, std::uint64_t number) {
    CloseParenFinder parens(line);
    if (in_block_) {
      auto item = parse_comment(drop_star_margin(trim_start(line)), number, file_, &parens);
      in_block_ = line.find("*/") == std::string_view::npos;
      if (item) {
        out_.push_back(std::move(*item));
        return;
      }
    }
    scan_comments(line, number, parens);
  }

  // What scan_line does to the block state for a line that holds no marker (so makes no item):
  // an accepted "/*" with no "*/" after it starts a block, else a "*/" ends one, else nothing.
  static std::optional<bool> block_state_after(std::string_view line) {
    const std::size_t last_close = line.rfind("*/");
    for (std::size_t q = line.rfind("/*"); q != std::string_view::npos;
         q = q == 0 ? std::string_view::npos : line.rfind("/*", q - 1)) {
      // This opener and every earlier one are closed on the line.
      if (last_close != std::string_view::npos && last_close >= q + 2) break;
      if (q == 0 || white_space_before(line, q)) return true;
    }
    if (last_close != std::string_view::npos) return false;
    return std::nullopt;
  }

  void set_in_block(bool in_block) { in_block_ = in_block; }

 private:
  void scan_comments(std::string_view line, std::uint64_t number, CloseParenFinder& parens) {
    // Where the line's last "*/" starts, looked up at the first block opener: that opener's rest
    // holds a closer when it lies after it.
    std::optional<std::size_t> last_close;
    std::size_t from = 0;
    while (auto found = next_opener(line, from)) {
      const auto [k, start] = *found;
      const std::size_t p = start + kOpeners[k].size();
      std::string_view comment = trim_start(line.substr(p));
      if (k == kBlockOpener) {
        if (!last_close) last_close = line.rfind("*/");
        if (*last_close == std::string_view::npos || *last_close < p) in_block_ = true;
        comment = drop_star_margin(comment);
      }
      if (auto item = parse_comment(comment, number, file_, &parens)) {
        out_.push_back(std::move(*item));
        return;
      }
      from = p;
    }
  }

  std::string_view file_;
  std::vector<TodoItem>& out_;
  bool in_block_ = false;
};

struct CachedTodos {
  std::optional<parser::FileStamp> stamp;  // none when the file's status cannot be read
  std::vector<TodoItem> items;
  bool scanned = false;
  std::string root;  // the display paths of `items` are relative to it
};

struct TodoCache {
  std::mutex mu;
  RecencyCache<CachedTodos> files;
};

TodoCache& todo_cache() {
  // Never destroyed: an inspection worker may still be using it while the process exits.
  static TodoCache& cache = *new TodoCache;
  return cache;
}

std::atomic<std::size_t> g_files_read{0};

// A scan's root as given, which keys the cached display paths, and canonicalised once for the scan.
// The root is also held open, so files under it are opened relative to it: the kernel then walks
// only the rest of each path.
struct ScanRoot {
  const fs::path& given;
  fs::path canonical;
  fs_atomic::FileHandle dir;
  std::string prefix;  // `given` with one trailing '/', when `dir` is open

  ScanRoot(const fs::path& root, fs::path canonical_root) : given(root), canonical(std::move(canonical_root)) {
    std::string_view name = root.native();
    while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
    if (name.empty()) return;
    prefix.assign(name);
    const int fd = ::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dir = fs_atomic::FileHandle(fd);
    if (prefix != "/") prefix.push_back('/');
  }

  // The path relative to the open root when it lies under it, else the path itself with AT_FDCWD;
  // the name is copied into `copy` when it fits. The kernel copies the name of every file opened
  // from our memory, and a name read from a page the thread has just written costs it little: read
  // from the caller's list, whose names lie apart over megabytes, that copy took a tenth of a cold
  // scan's time.
  std::pair<int, const char*> opening(const fs::path& path, std::array<char, 4096>& copy) const {
    std::string_view name = path.native();
    int at = AT_FDCWD;
    if (dir.get() >= 0 && name.size() > prefix.size() && name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      at = dir.get();
    }
    if (name.size() >= copy.size()) return {at, name.data()};
    std::memcpy(copy.data(), name.data(), name.size());
    copy[name.size()] = '\0';
    return {at, copy.data()};
  }
};

FileTodos result_of(const CachedTodos& cached, const fs::path& path, const ScanRoot& root) {
  FileTodos out{cached.items, std::nullopt};
  if (cached.scanned) out.scanned_path = path.string();
  // The same file seen from another project root: its items get that root's display path.
  if (!out.items.empty() && cached.root != root.given.native()) {
    const std::string file = relative_canonical_path(root.canonical, paths::canonical_or_same(path));
    for (TodoItem& item : out.items) item.file = file;
  }
  return out;
}

// Each thread reads its files into one buffer it keeps for the next file: a scan reads tens of
// thousands of files, and a fresh buffer each time costs more than the read. It is grown without
// zero-filling, keeping only the unfinished line at its start.
struct ReadBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;

  // Room for at least `wanted` bytes, the first `keep` of them kept.
  void reserve(std::size_t wanted, std::size_t keep) {
    if (wanted <= size) return;
    std::unique_ptr<char[]> grown(new char[wanted]);
    if (keep > 0) std::memcpy(grown.get(), bytes.get(), keep);
    bytes = std::move(grown);
    size = wanted;
  }
};
thread_local ReadBuffer t_read_buffer;

// A buffer grown for a large file is let go once that file is done: the next files are small again.
constexpr std::size_t kKeptBufferBytes = 16u << 20;

void release_large_read_buffer() {
  if (t_read_buffer.size > kKeptBufferBytes) t_read_buffer = ReadBuffer{};
}

bool starts_with_a_marker(std::string_view bytes) {
  for (std::string_view marker : kMarkers) {
    if (bytes.starts_with(marker)) return true;
  }
  return false;
}

// The first position a block's mask marks where a whole marker starts (the mask marks where a
// marker's first three bytes are).
std::size_t first_in_block(std::string_view bytes, std::size_t block, std::uint32_t heads) {
  for (std::uint32_t mask = heads; mask != 0; mask &= mask - 1) {
    const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
    if (starts_with_a_marker(bytes.substr(block + bit))) return block + bit;
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
constexpr std::array<std::array<char, 3>, 5> kMarkerHeads = {
    {{'T', 'O', 'D'}, {'F', 'I', 'X'}, {'H', 'A', 'C'}, {'X', 'X', 'X'}, {'B', 'U', 'G'}}};

// Blocks of 16 positions from `i` while a block and the two bytes after it fit; returns the first
// marker's position, or npos with `i` left at the first position not searched.
std::size_t find_marker_sse2(std::string_view bytes, std::size_t& i) {
  const char* data = bytes.data();
  for (; i + 18 <= bytes.size(); i += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
    __m128i heads = _mm_setzero_si128();
    for (const auto& head : kMarkerHeads) {
      const __m128i m = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8(head[0])),
                                                    _mm_cmpeq_epi8(b1, _mm_set1_epi8(head[1]))),
                                      _mm_cmpeq_epi8(b2, _mm_set1_epi8(head[2])));
      heads = _mm_or_si128(heads, m);
    }
    if (const auto head_mask = static_cast<std::uint32_t>(_mm_movemask_epi8(heads)); head_mask != 0) {
      if (const std::size_t at = first_in_block(bytes, i, head_mask); at != std::string_view::npos) return at;
    }
  }
  return std::string_view::npos;
}

// The same over 32 positions at a time, for processors with AVX2: half the steps.
__attribute__((target("avx2"))) std::size_t find_marker_avx2(std::string_view bytes, std::size_t& i) {
  const char* data = bytes.data();
  for (; i + 34 <= bytes.size(); i += 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 2));
    __m256i heads = _mm256_setzero_si256();
    for (const auto& head : kMarkerHeads) {
      const __m256i m = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8(head[0])),
                                                          _mm256_cmpeq_epi8(b1, _mm256_set1_epi8(head[1]))),
                                         _mm256_cmpeq_epi8(b2, _mm256_set1_epi8(head[2])));
      heads = _mm256_or_si256(heads, m);
    }
    if (const auto head_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(heads)); head_mask != 0) {
      if (const std::size_t at = first_in_block(bytes, i, head_mask); at != std::string_view::npos) return at;
    }
  }
  return std::string_view::npos;
}

const bool g_has_avx2 = __builtin_cpu_supports("avx2");
#endif

// The first position at or after `from` where a marker starts, or npos.
std::size_t find_marker(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
#if defined(__x86_64__)
  if (g_has_avx2) {
    if (const std::size_t at = find_marker_avx2(bytes, i); at != std::string_view::npos) return at;
  }
  if (const std::size_t at = find_marker_sse2(bytes, i); at != std::string_view::npos) return at;
#endif
  for (; i < bytes.size(); ++i) {
    if (starts_with_a_marker(bytes.substr(i))) return i;
  }
  return std::string_view::npos;
}

// The line scan of a text given in pieces that each end with a line feed, the last piece perhaps
// without one, as a file is read. Only the lines holding a marker are walked. Any other line makes
// no item, and only the block state it leaves matters: the stretch between two marker lines is
// passed over, its last line that opens or closes a block found from its end.
class TextScanner {
 public:
  TextScanner(std::string_view file, std::vector<TodoItem>& out) : scanner_(file, out) {}

  void feed(std::string_view piece) {
    std::size_t line_start = 0;  // number_ is the number of the line that starts here
    while (number_ <= kMaxLinesPerFile) {
      const std::size_t at = find_marker(piece, line_start);
      if (at == std::string_view::npos) {
        pass_over(piece.substr(line_start));
        return;
      }
      const std::size_t before = piece.substr(line_start, at - line_start).rfind('\n');
      const std::size_t start = before == std::string_view::npos ? line_start : line_start + before + 1;
      pass_over(piece.substr(line_start, start - line_start));
      if (number_ > kMaxLinesPerFile) return;
      std::size_t end = piece.find('\n', at);
      if (end == std::string_view::npos) end = piece.size();
      scanner_.scan_line(without_carriage_return(piece.substr(start, end - start)), number_);
      if (end == piece.size()) return;
      line_start = end + 1;
      ++number_;
    }
  }

 private:
  // Whole lines without a marker: they count, and leave the block state their last line that opens
  // or closes a block sets.
  void pass_over(std::string_view piece) {
    number_ += text::count_line_feeds(piece);
    for (std::size_t end = piece.size(); end > 0;) {
      const void* star = ::memrchr(piece.data(), '*', end);
      if (!star) return;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(star) - piece.data());
      const bool edge = (at > 0 && piece[at - 1] == '/') || (at + 1 < piece.size() && piece[at + 1] == '/');
      if (!edge) {
        end = at;
        continue;
      }
      const std::size_t before = piece.rfind('\n', at);
      const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
      std::size_t line_end = piece.find('\n', at);
      if (line_end == std::string_view::npos) line_end = piece.size();
      if (auto state = LineScanner::block_state_after(without_carriage_return(piece.substr(start, line_end - start)))) {
        scanner_.set_in_block(*state);
        return;
      }
      end = start;
    }
  }

  static std::string_view without_carriage_return(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  LineScanner scanner_;
  std::uint64_t number_ = 1;
};

// A file is read in steps of this size into a window that holds the step and the unfinished line
// before it, and each step's whole lines are checked, hashed and scanned while they are still in
// the processor's cache. Reading a whole file into one buffer cost about twice as much kernel time
// for the copy (the large files, which hold half the bytes of a source tree, were copied to memory
// that was not in cache) and then three more passes over it from memory.
constexpr std::size_t kReadStep = 64u << 10;

CachedTodos scan_bytes_of(const fs::path& path, const ScanRoot& root) {
  CachedTodos out;
  out.root = root.given.native();
  std::array<char, 4096> name_copy;
  const auto [dir_fd, name] = root.opening(path, name_copy);
  auto file = fs_atomic::open_regular_file_at(dir_fd, name, fs_atomic::NonBlocking::Keep);
  if (!file) {
    // A FIFO or an unreadable file still gets a stamp, so it is not tried again while unchanged.
    if (auto meta = parser::stat_file(path)) out.stamp.emplace(parser::FileStamp{meta->mtime, meta->size, {}});
    return out;
  }
  const auto meta = parser::meta_of(file->status);
  const auto size = static_cast<std::size_t>(file->status.st_size);
  // Hashed only while the bytes stay within the limit; a larger file's stamp has no hash.
  bool hashing = meta && meta->size <= parser::kContentHashLimit;
  hash::Blake3 hasher;
  bool text_ok = true;  // no NUL and valid UTF-8 so far
  TextScanner lines({}, out.items);
  ReadBuffer& buffer = t_read_buffer;
  buffer.reserve(2 * kReadStep, 0);
  std::size_t total = 0;
  std::size_t kept = 0;  // the unfinished line at the window's start
  bool failed = false;
  for (;;) {
    // One byte more than the rest the status named: a read that returns just the rest has met the
    // end with no second read to see it; one that returns more means the file grew, and it is read
    // on to its end.
    const std::size_t want = total < size ? std::min(kReadStep, size - total + 1) : kReadStep;
    // Doubled when a long line outgrows it, so that growing costs time in proportion to the line.
    if (kept + want > buffer.size) buffer.reserve(std::max(kept + want, 2 * buffer.size), kept);
    const ssize_t n = ::read(file->fd.get(), buffer.bytes.get() + kept, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    const std::string_view step(buffer.bytes.get() + kept, static_cast<std::size_t>(n));
    total += step.size();
    if (hashing && total > parser::kContentHashLimit) hashing = false;
    if (hashing) hasher.update(step);
    const bool at_end = n == 0 || total == size;
    const std::string_view window(buffer.bytes.get(), kept + step.size());
    // Whole lines only: a line feed never lies inside a UTF-8 sequence, so the pieces are checked
    // as the whole text would be.
    const std::size_t last_feed = step.rfind('\n');
    const std::size_t whole = at_end ? window.size() : last_feed == std::string_view::npos ? 0 : kept + last_feed + 1;
    if (text_ok && whole > 0) {
      const std::string_view piece = window.substr(0, whole);
      text_ok = text::is_utf8_text(piece);
      if (text_ok) lines.feed(piece);
    }
    if (at_end) break;
    // A text already refused needs its remaining bytes only for the hash.
    if (!text_ok && !hashing) break;
    kept = window.size() - whole;
    if (kept > 0 && whole > 0) std::memmove(buffer.bytes.get(), buffer.bytes.get() + whole, kept);
  }
  if (meta) {
    const bool hashed = !failed && hashing;
    out.stamp.emplace(parser::FileStamp{meta->mtime, meta->size, hashed ? hasher.digest() : parser::ContentHash{}});
  }
  if (failed) {
    out.items.clear();
    return out;
  }
  g_files_read.fetch_add(1, std::memory_order_relaxed);
  if (!text_ok) {
    out.items.clear();
    return out;
  }
  out.scanned = true;
  // The display path costs a canonicalisation: only files with items need it.
  if (!out.items.empty()) {
    const std::optional<fs::path> opened = paths::path_of_descriptor(file->fd.get());
    const std::string file_path = relative_canonical_path(root.canonical, opened ? *opened : paths::canonical_or_same(path));
    for (TodoItem& item : out.items) item.file = file_path;
  }
  return out;
}

CachedTodos read_and_scan(const fs::path& path, const ScanRoot& root) {
  CachedTodos out = scan_bytes_of(path, root);
  release_large_read_buffer();
  return out;
}

using Key = RecencyCache<CachedTodos>::Key;

// What a file's scan leaves for the cache to do.
struct CacheUpdate {
  enum class Kind { Touch, Store, Remove };
  Kind kind;
  Key key;
  std::optional<CachedTodos> value;  // for Store
};

// The result for one file, from its cache entry when that is still good, else from reading it.
FileTodos scan_file(const fs::path& path, Key key, std::optional<CachedTodos> cached, const ScanRoot& root,
                    std::vector<CacheUpdate>& updates) {
  using UpdateKind = CacheUpdate::Kind;
  // Only entries with a stamp are ever stored.
  if (cached && cached->stamp) {
    using Kind = parser::FileFreshness::Kind;
    const parser::FileFreshness fresh = parser::check_file_freshness(path, *cached->stamp, false);
    if (fresh.kind == Kind::Unchanged) {
      FileTodos out = result_of(*cached, path, root);
      updates.push_back({UpdateKind::Touch, std::move(key), std::nullopt});
      return out;
    }
    if (fresh.kind == Kind::Touched) {
      cached->stamp->mtime = fresh.mtime;
      FileTodos out = result_of(*cached, path, root);
      updates.push_back({UpdateKind::Store, std::move(key), std::move(cached)});
      return out;
    }
    if (fresh.kind == Kind::Missing) updates.push_back({UpdateKind::Remove, key, std::nullopt});
  }
  CachedTodos fresh = read_and_scan(path, root);
  FileTodos out = result_of(fresh, path, root);
  if (fresh.stamp) {
    updates.push_back({UpdateKind::Store, std::move(key), std::move(fresh)});
  } else {
    updates.push_back({UpdateKind::Remove, std::move(key), std::nullopt});
  }
  return out;
}

// Files are scanned in runs of consecutive ones: a run's cache look-ups are made under one hold of
// the cache's lock and its updates under one more. Taking the lock twice per file made the threads
// queue on it, most of all on a cold scan whose every store also evicts an entry.
constexpr std::size_t kMaxRunFiles = 32;

// Runs short enough that every thread gets several, so that one large file does not leave the
// others idle at the end.
std::size_t run_length(std::size_t files, std::size_t threads) {
  return std::clamp<std::size_t>(files / ((threads + 1) * 8), 1, kMaxRunFiles);
}

// A thread's lists for its runs, kept from one run to the next: allocated afresh for every run of a
// cold scan, their large blocks made the allocator merge its lists of small free blocks each time.
struct RunLists {
  std::vector<Key> keys;
  std::vector<std::optional<CachedTodos>> cached;
  std::vector<CacheUpdate> updates;
  std::vector<CachedTodos> dropped;
};
thread_local RunLists t_run_lists;

void scan_run(const std::vector<fs::path>& files, std::size_t begin, std::size_t end, const ScanRoot& root,
              std::vector<FileTodos>& out) {
  TodoCache& cache = todo_cache();
  RunLists& lists = t_run_lists;
  lists.keys.clear();
  for (std::size_t i = begin; i < end; ++i) lists.keys.push_back(RecencyCache<CachedTodos>::key_for(files[i]));
  lists.cached.assign(end - begin, std::nullopt);
  {
    std::lock_guard lk(cache.mu);
    for (std::size_t k = 0; k < lists.keys.size(); ++k) lists.cached[k] = cache.files.get(lists.keys[k]);
  }
  lists.updates.clear();
  for (std::size_t i = begin; i < end; ++i) {
    out[i] = scan_file(files[i], std::move(lists.keys[i - begin]), std::move(lists.cached[i - begin]), root, lists.updates);
  }
  {
    std::lock_guard lk(cache.mu);
    for (CacheUpdate& update : lists.updates) {
      switch (update.kind) {
        case CacheUpdate::Kind::Touch:
          cache.files.touch(update.key);
          break;
        case CacheUpdate::Kind::Store:
          cache.files.insert(std::move(update.key), std::move(*update.value), &lists.dropped);
          break;
        case CacheUpdate::Kind::Remove:
          cache.files.remove(update.key, &lists.dropped);
          break;
      }
    }
  }
  // Entries dropped from the cache are freed only now, with the lock let go.
  lists.dropped.clear();
}

}  // namespace

std::optional<OpenerMatch> find_comment_opener(std::string_view line, std::size_t start, std::string_view opener) {
  const bool anywhere = opener == "<!--";
  const CommentKind kind = opener == "/*" ? CommentKind::Block : CommentKind::Line;
  for (std::size_t pos = line.find(opener, start); pos != std::string_view::npos; pos = line.find(opener, pos + 1)) {
    if (anywhere || pos == 0 || white_space_before(line, pos)) return OpenerMatch{pos + opener.size(), kind};
  }
  return std::nullopt;
}

std::optional<TodoItem> parse_todo(std::string_view comment, std::uint64_t line, std::string_view file) {
  return parse_comment(comment, line, file, nullptr);
}

std::vector<TodoItem> scan_text(std::string_view content, std::string_view file) {
  std::vector<TodoItem> out;
  TextScanner(file, out).feed(content);
  return out;
}

std::vector<TodoItem> scan_text_every_line(std::string_view content, std::string_view file) {
  std::vector<TodoItem> out;
  LineScanner scanner(file, out);
  std::size_t start = 0;
  for (std::uint64_t number = 1; number <= kMaxLinesPerFile && start <= content.size(); ++number) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    scanner.scan_line(line, number);
    start = end + 1;
  }
  return out;
}

std::vector<FileTodos> scan(worker_pool::WorkerPool& pool, const std::vector<fs::path>& files, const fs::path& root) {
  const ScanRoot scan_root(root, paths::canonical_or_same(root));
  std::vector<FileTodos> out(files.size());
  const std::size_t run = run_length(files.size(), pool.size());
  pool.parallel_for((files.size() + run - 1) / run, [&](std::size_t r) {
    scan_run(files, r * run, std::min(files.size(), (r + 1) * run), scan_root, out);
  });
  return out;
}

std::size_t files_read() { return g_files_read.load(std::memory_order_relaxed); }

}  // namespace qor::inspect::scanners::todos
