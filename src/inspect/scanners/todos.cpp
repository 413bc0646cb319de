#include "inspect/scanners/todos.h"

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
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/worker_pool.h"

namespace qor::inspect::scanners::todos {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kMarkers = {"TODO", "FIXME", "HACK", "XXX", "BUG"};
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
  static TodoCache cache;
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

  // The path relative to the open root when it lies under it, else the path itself with AT_FDCWD.
  std::pair<int, const char*> opening(const fs::path& path) const {
    const std::string& p = path.native();
    if (dir.get() >= 0 && p.size() > prefix.size() && p.starts_with(prefix)) return {dir.get(), p.c_str() + prefix.size()};
    return {AT_FDCWD, p.c_str()};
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
// zero-filling or copying what it held, since each file is read into it from the start.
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

struct WholeFile {
  std::optional<std::string_view> bytes;  // in the thread's buffer; none when unreadable
  std::optional<parser::FileMeta> meta;   // of what was opened, else of the path
  fs_atomic::FileHandle fd;               // kept open: it names the file's canonical path
};

// The whole content of a regular file with its status, both from one open descriptor.
WholeFile read_whole_file(const fs::path& path, const ScanRoot& root) {
  WholeFile out;
  const auto [dir_fd, name] = root.opening(path);
  auto file = fs_atomic::open_regular_file_at(dir_fd, name, fs_atomic::NonBlocking::Keep);
  if (!file) {
    // A FIFO or an unreadable file still gets a stamp, so it is not tried again while unchanged.
    if (auto meta = parser::stat_file(path)) out.meta = *meta;
    return out;
  }
  if (auto meta = parser::meta_of(file->status)) out.meta = *meta;
  out.fd = std::move(file->fd);
  ReadBuffer& buffer = t_read_buffer;
  // One byte more than the size: a read that returns just the size has met the end the status
  // named, with no second read to see it; one that fills the buffer means the file grew, and the
  // rest is read to its end.
  const auto size = static_cast<std::size_t>(file->status.st_size);
  buffer.reserve(size + 1, 0);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size) buffer.reserve(buffer.size * 2, used);
    const ssize_t n = ::read(out.fd.get(), buffer.bytes.get() + used, buffer.size - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return out;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == size) break;
  }
  out.bytes = std::string_view(buffer.bytes.get(), used);
  return out;
}

bool starts_with_a_marker(std::string_view bytes) {
  for (std::string_view marker : kMarkers) {
    if (bytes.starts_with(marker)) return true;
  }
  return false;
}

// What a byte position of a text may start, as the line scan cares: a marker, or a block comment's
// opener or closer.
enum class Notable { Marker, MarkerOrBlockEdge };

bool notable_at(std::string_view bytes, std::size_t i, Notable what) {
  if (what == Notable::MarkerOrBlockEdge && i + 1 < bytes.size()) {
    const char a = bytes[i], b = bytes[i + 1];
    if ((a == '/' && b == '*') || (a == '*' && b == '/')) return true;
  }
  return starts_with_a_marker(bytes.substr(i));
}

// The first position a block's masks mark that starts something notable: an edge as it stands, a
// marker's head once its whole marker is there. Lowest first, so the first is found whichever
// kind it is.
std::size_t first_in_block(std::string_view bytes, std::size_t block, std::uint32_t heads, std::uint32_t edges) {
  for (std::uint32_t mask = heads | edges; mask != 0; mask &= mask - 1) {
    const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
    if ((edges >> bit) & 1u) return block + bit;
    if (starts_with_a_marker(bytes.substr(block + bit))) return block + bit;
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
constexpr std::array<std::array<char, 3>, 5> kMarkerHeads = {
    {{'T', 'O', 'D'}, {'F', 'I', 'X'}, {'H', 'A', 'C'}, {'X', 'X', 'X'}, {'B', 'U', 'G'}}};

// Blocks of 16 positions from `i` while a block and the two bytes after it fit; returns the first
// notable position, or npos with `i` left at the first position not searched.
std::size_t find_notable_sse2(std::string_view bytes, std::size_t& i, bool edges) {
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
    std::uint32_t edge_mask = 0;
    if (edges) {
      const __m128i open = _mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8('/')), _mm_cmpeq_epi8(b1, _mm_set1_epi8('*')));
      const __m128i close = _mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8('*')), _mm_cmpeq_epi8(b1, _mm_set1_epi8('/')));
      edge_mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(open, close)));
    }
    const auto head_mask = static_cast<std::uint32_t>(_mm_movemask_epi8(heads));
    if ((head_mask | edge_mask) != 0) {
      if (const std::size_t at = first_in_block(bytes, i, head_mask, edge_mask); at != std::string_view::npos) return at;
    }
  }
  return std::string_view::npos;
}

// The same over 32 positions at a time, for processors with AVX2: half the steps.
__attribute__((target("avx2"))) std::size_t find_notable_avx2(std::string_view bytes, std::size_t& i, bool edges) {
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
    std::uint32_t edge_mask = 0;
    if (edges) {
      const __m256i open =
          _mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8('/')), _mm256_cmpeq_epi8(b1, _mm256_set1_epi8('*')));
      const __m256i close =
          _mm256_and_si256(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8('*')), _mm256_cmpeq_epi8(b1, _mm256_set1_epi8('/')));
      edge_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(open, close)));
    }
    const auto head_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(heads));
    if ((head_mask | edge_mask) != 0) {
      if (const std::size_t at = first_in_block(bytes, i, head_mask, edge_mask); at != std::string_view::npos) return at;
    }
  }
  return std::string_view::npos;
}

const bool g_has_avx2 = __builtin_cpu_supports("avx2");
#endif

// The first position at or after `from` where `what` starts, or npos.
std::size_t find_notable(std::string_view bytes, std::size_t from, Notable what) {
  std::size_t i = from;
  const bool edges = what == Notable::MarkerOrBlockEdge;
#if defined(__x86_64__)
  if (g_has_avx2) {
    if (const std::size_t at = find_notable_avx2(bytes, i, edges); at != std::string_view::npos) return at;
  }
  if (const std::size_t at = find_notable_sse2(bytes, i, edges); at != std::string_view::npos) return at;
#endif
  for (; i < bytes.size(); ++i) {
    if (notable_at(bytes, i, what)) return i;
  }
  return std::string_view::npos;
}

// Whether any marker occurs in the bytes: a text without one makes no item, whatever its comments.
// Most files hold none, so this one pass spares them the line scan.
bool holds_a_marker(std::string_view bytes) { return find_notable(bytes, 0, Notable::Marker) != std::string_view::npos; }

CachedTodos scan_bytes_of(const fs::path& path, const ScanRoot& root) {
  CachedTodos out;
  out.root = root.given.native();
  const WholeFile whole = read_whole_file(path, root);
  const std::optional<std::string_view>& bytes = whole.bytes;
  if (bytes) g_files_read.fetch_add(1, std::memory_order_relaxed);
  if (const auto& meta = whole.meta) {
    const bool hashed = bytes && meta->size <= parser::kContentHashLimit;
    out.stamp.emplace(parser::FileStamp{meta->mtime, meta->size, hashed ? parser::content_hash_of(*bytes) : parser::ContentHash{}});
  }
  if (!bytes || !text::is_utf8_text(*bytes)) return out;
  out.scanned = true;
  if (!holds_a_marker(*bytes)) return out;
  out.items = scan_text(*bytes, {});
  // The display path costs a canonicalisation: only files with items need it.
  if (!out.items.empty()) {
    const std::optional<fs::path> opened = paths::path_of_descriptor(whole.fd.get());
    const std::string file = relative_canonical_path(root.canonical, opened ? *opened : paths::canonical_or_same(path));
    for (TodoItem& item : out.items) item.file = file;
  }
  return out;
}

CachedTodos read_and_scan(const fs::path& path, const ScanRoot& root) {
  CachedTodos out = scan_bytes_of(path, root);
  release_large_read_buffer();
  return out;
}

FileTodos scan_file(const fs::path& path, const ScanRoot& root) {
  TodoCache& cache = todo_cache();
  std::optional<CachedTodos> cached;
  {
    std::lock_guard lk(cache.mu);
    cached = cache.files.get(path);
  }
  // Only entries with a stamp are ever stored.
  if (cached && cached->stamp) {
    using Kind = parser::FileFreshness::Kind;
    const parser::FileFreshness fresh = parser::check_file_freshness(path, *cached->stamp, false);
    if (fresh.kind == Kind::Unchanged) {
      std::lock_guard lk(cache.mu);
      cache.files.touch(path);
    } else if (fresh.kind == Kind::Touched) {
      cached->stamp->mtime = fresh.mtime;
      std::lock_guard lk(cache.mu);
      cache.files.insert(path, *cached);
    } else if (fresh.kind == Kind::Missing) {
      std::lock_guard lk(cache.mu);
      cache.files.remove(path);
    }
    if (fresh.kind == Kind::Unchanged || fresh.kind == Kind::Touched) return result_of(*cached, path, root);
  }
  CachedTodos fresh = read_and_scan(path, root);
  FileTodos out = result_of(fresh, path, root);
  std::lock_guard lk(cache.mu);
  if (fresh.stamp) {
    cache.files.insert(path, std::move(fresh));
  } else {
    cache.files.remove(path);
  }
  return out;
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
  // Only lines holding a marker, a "/*" or a "*/" are walked: any other line makes no item and
  // leaves the scanner's block state as it was, whether inside a block comment or not.
  std::vector<TodoItem> out;
  LineScanner scanner(file, out);
  std::uint64_t number = 1;  // the number of the line that starts at `line_start`
  std::size_t line_start = 0;
  for (std::size_t at = find_notable(content, 0, Notable::MarkerOrBlockEdge); at != std::string_view::npos;
       at = find_notable(content, line_start, Notable::MarkerOrBlockEdge)) {
    const std::size_t before = content.substr(line_start, at - line_start).rfind('\n');
    const std::size_t start = before == std::string_view::npos ? line_start : line_start + before + 1;
    number += text::count_line_feeds(content.substr(line_start, start - line_start));
    if (number > kMaxLinesPerFile) break;
    std::size_t end = content.find('\n', at);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    scanner.scan_line(line, number);
    if (end == content.size()) break;
    line_start = end + 1;
    ++number;
  }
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
  return pool.parallel_map(files.size(), [&](std::size_t i) { return scan_file(files[i], scan_root); });
}

std::size_t files_read() { return g_files_read.load(std::memory_order_relaxed); }

}  // namespace qor::inspect::scanners::todos
