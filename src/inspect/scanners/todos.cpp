#include "inspect/scanners/todos.h"

#include <array>
#include <atomic>
#include <cstring>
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

// The text after a marker, or none when the marker does not stand alone there.
struct MarkerTail {
  std::string_view text;
  std::optional<std::string> owner;
};

std::optional<MarkerTail> read_marker_tail(std::string_view marker, std::string_view rest) {
  if (rest.empty()) return MarkerTail{};
  const std::string_view after_space = trim_start(rest);
  const char first = after_space.empty() ? '\0' : after_space.front();
  if (first == '(') {
    if (marker != "TODO" && marker != "FIXME") return std::nullopt;
    const std::size_t close = after_space.find(')');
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

// The scan of one file's lines. Keeps, per opener, its next acceptable occurrence on the current
// line, so the search after a comment without a marker never covers a stretch twice.
class LineScanner {
 public:
  LineScanner(std::string_view file, std::vector<TodoItem>& out) : file_(file), out_(out) {}

  void scan_line(std::string_view line, std::uint64_t number) {
    if (in_block_) {
      auto item = parse_todo(drop_star_margin(trim_start(line)), number, file_);
      in_block_ = line.find("*/") == std::string_view::npos;
      if (item) {
        out_.push_back(std::move(*item));
        return;
      }
    }
    scan_comments(line, number);
  }

 private:
  struct Hit {
    std::size_t start = 0, end = 0;
    bool found = false;
  };

  void find_from(std::string_view line, std::size_t k, std::size_t from) {
    auto m = find_comment_opener(line, from, kOpeners[k]);
    hits_[k] = m ? Hit{m->end - kOpeners[k].size(), m->end, true} : Hit{};
  }

  void scan_comments(std::string_view line, std::uint64_t number) {
    for (std::size_t k = 0; k < kOpeners.size(); ++k) find_from(line, k, 0);
    // Where the line's last "*/" starts: a block opener's rest holds a closer when it lies after it.
    const std::size_t last_close = line.rfind("*/");
    for (;;) {
      std::size_t best = kOpeners.size();
      for (std::size_t k = 0; k < kOpeners.size(); ++k) {
        if (hits_[k].found && (best == kOpeners.size() || hits_[k].end < hits_[best].end)) best = k;
      }
      if (best == kOpeners.size()) return;
      const std::size_t p = hits_[best].end;
      std::string_view comment = trim_start(line.substr(p));
      if (best == kBlockOpener) {
        if (last_close == std::string_view::npos || last_close < p) in_block_ = true;
        comment = drop_star_margin(comment);
      }
      if (auto item = parse_todo(comment, number, file_)) {
        out_.push_back(std::move(*item));
        return;
      }
      // Go on after this opener: only the occurrences that start before it are searched again.
      for (std::size_t k = 0; k < kOpeners.size(); ++k) {
        if (hits_[k].found && hits_[k].start < p) find_from(line, k, p);
      }
    }
  }

  std::string_view file_;
  std::vector<TodoItem>& out_;
  bool in_block_ = false;
  std::array<Hit, kOpeners.size()> hits_{};
};

struct CachedTodos {
  std::optional<parser::FileStamp> stamp;  // none when the file's status cannot be read
  std::vector<TodoItem> items;
  bool scanned = false;
  fs::path root;  // the display paths of `items` are relative to it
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

FileTodos result_of(const CachedTodos& cached, const fs::path& path, const fs::path& root) {
  FileTodos out{cached.items, std::nullopt};
  if (cached.scanned) out.scanned_path = path.string();
  // The same file seen from another project root: its items get that root's display path.
  if (!out.items.empty() && cached.root != root) {
    const std::string file = relative_path(root, path);
    for (TodoItem& item : out.items) item.file = file;
  }
  return out;
}

CachedTodos read_and_scan(const fs::path& path, const fs::path& root) {
  CachedTodos out;
  out.root = root;
  const auto meta = parser::stat_file(path);
  auto bytes = fs_atomic::read_file(path);
  if (bytes) g_files_read.fetch_add(1, std::memory_order_relaxed);
  if (meta) {
    const bool hashed = bytes && meta->size <= parser::kContentHashLimit;
    out.stamp.emplace(parser::FileStamp{meta->mtime, meta->size, hashed ? parser::content_hash_of(*bytes) : parser::ContentHash{}});
  }
  if (!bytes || std::memchr(bytes->data(), '\0', bytes->size()) != nullptr || !text::is_valid_utf8(*bytes)) return out;
  out.scanned = true;
  out.items = scan_text(*bytes, relative_path(root, path));
  return out;
}

FileTodos scan_file(const fs::path& path, const fs::path& root) {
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
  const std::string_view t = trim_start(comment);
  for (std::string_view marker : kMarkers) {
    if (!t.starts_with(marker)) continue;
    auto tail = read_marker_tail(marker, t.substr(marker.size()));
    if (!tail) continue;
    return TodoItem{std::string(file), clean_text(tail->text), std::move(tail->owner), marker, line};
  }
  return std::nullopt;
}

std::vector<TodoItem> scan_text(std::string_view content, std::string_view file) {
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
  return pool.parallel_map(files.size(), [&](std::size_t i) { return scan_file(files[i], root); });
}

std::size_t files_read() { return g_files_read.load(std::memory_order_relaxed); }

}  // namespace qor::inspect::scanners::todos
