#include "reading/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "support/binary_sample.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::reading {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kStreamChunk = 1 << 20;

std::uint32_t sat32(std::uint64_t n) { return n > kU32Max ? kU32Max : static_cast<std::uint32_t>(n); }

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return sat32(std::uint64_t{a} + b); }

std::size_t digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

std::string os_text(int err) { return std::generic_category().message(err); }


// A line's text: the bytes before its line feed, a carriage return directly before it removed.
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct Rendered {
  std::string content;
  std::uint32_t lines_read = 0;
  bool budget_hit = false;
};

// Numbered lines "{n:>width}: text\n", long lines cut, the whole bounded by the byte budget.
Rendered render(const std::vector<std::string_view>& lines, std::uint32_t first, std::size_t width) {
  Rendered r;
  std::size_t total = 0;
  std::string line;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    line.clear();
    fmt::format_to(std::back_inserter(line), "{:>{}}: ", sat_add(first, static_cast<std::uint32_t>(i)), width);
    std::string_view text = lines[i];
    if (text.size() > kMaxLineBytes) {
      line += text::truncate_utf8(text, kMaxLineBytes);
      line += "... (truncated)";
    } else {
      line += text;
    }
    line += '\n';
    if (total + line.size() > kContentBudgetBytes) {
      r.content += fmt::format("... (output truncated at {}KB, use start_line/end_line to read sections)\n",
                               kContentBudgetBytes / 1024);
      r.budget_hit = true;
      break;
    }
    total += line.size();
    r.content += line;
    ++r.lines_read;
  }
  return r;
}

TextPage text_page(Rendered r, std::uint32_t total_lines, std::uint32_t start, bool truncated,
                   std::uint64_t byte_size) {
  const std::uint32_t end = r.lines_read == 0 ? start : sat_add(start, r.lines_read - 1);
  return TextPage{std::move(r.content), total_lines, r.lines_read, start, end, truncated, byte_size};
}

TextPage empty_page(std::uint32_t total_lines, std::uint32_t start, std::uint64_t byte_size) {
  return TextPage{"", total_lines, 0, start, start, false, byte_size};
}

BinaryNote cannot_display(std::uint64_t byte_size) {
  return {byte_size, fmt::format("Binary file ({} bytes), cannot display as text", byte_size)};
}

BinaryNote not_utf8(std::uint64_t byte_size) {
  return {byte_size, fmt::format("Binary file ({} bytes), not valid UTF-8", byte_size)};
}

error::QorError read_failed(std::error_code err) {
  return error::Refusal{"io_error", fmt::format("read: failed to read file: {}", err.message())};
}

error::QorError read_failed(int err) { return read_failed(std::error_code(err, std::generic_category())); }

error::QorError not_found(const std::string& given) {
  return error::Refusal{"not_found", fmt::format("read: file not found: {}", given)};
}

tl::expected<ReadOutcome, error::QorError> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(error::Refusal{"io_error", fmt::format("read: failed to read directory: {}", ec.message())});
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = text::to_utf8_lossy(it->path().filename().native());
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::directory && !tec) name += '/';
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  const std::size_t total = names.size();
  const bool truncated = total > kMaxDirEntries;
  if (truncated) {
    names.resize(kMaxDirEntries);
    names.push_back(fmt::format("\n... and {} more entries (truncated, showing first {})", total - kMaxDirEntries,
                                kMaxDirEntries));
  }
  return DirectoryListing{std::move(names), truncated, total};
}

tl::expected<ReadOutcome, error::QorError> read_whole(const fs::path& path, std::uint64_t size, std::uint32_t limit) {
  if (size > kMaxWholeFileBytes) {
    return tl::unexpected(error::Refusal{
        "invalid_request",
        fmt::format("read: file is too large to load at once ({} bytes > {} bytes). Use start_line/end_line to read "
                    "sections.",
                    size, kMaxWholeFileBytes)});
  }
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return tl::unexpected(read_failed(file.error()));
  auto read = fs_atomic::read_to_end(file->fd.get(), static_cast<std::size_t>(size));
  if (!read) return tl::unexpected(read_failed(read.error()));
  const std::string& bytes = *read;
  if (binary_sample::is_binary(bytes)) return cannot_display(bytes.size());
  if (!text::is_valid_utf8(bytes)) return not_utf8(bytes.size());
  std::vector<std::string_view> lines = text::split_lines(bytes);
  const std::uint32_t total = sat32(lines.size());
  if (total == 0) return empty_page(0, 1, bytes.size());
  const std::uint32_t e = std::min(total, limit);
  lines.resize(e);
  Rendered r = render(lines, 1, digits(e));
  const bool truncated = r.budget_hit || e < total;
  return text_page(std::move(r), total, 1, truncated, bytes.size());
}

// The lines of a streamed file that fall into the window [first, past): every line is counted,
// the window's lines kept, but only as many of their texts as the budget could ever show.
class LineWindow {
 public:
  LineWindow(std::uint64_t first, std::uint64_t past) : first_(first), past_(past) {}

  // Complete lines, each ending in '\n'. False when one is not UTF-8.
  bool take_lines(std::string_view seg) {
    if (!text::is_valid_utf8(seg)) return false;
    if (count_ >= past_ || count_ + static_cast<std::uint64_t>(seg.size()) < first_) {
      count_ += text::count_line_feeds(seg);
      return true;
    }
    while (!seg.empty()) {
      std::size_t nl = seg.find('\n');
      if (inside()) keep(strip_cr(seg.substr(0, nl)));
      ++count_;
      seg.remove_prefix(nl + 1);
      if (count_ >= past_) {
        count_ += text::count_line_feeds(seg);
        break;
      }
    }
    return true;
  }

  // The file's last line, which no line feed ends. False when it is not UTF-8.
  bool take_last_line(std::string_view line) {
    if (!text::is_valid_utf8(line)) return false;
    if (inside()) keep(line);
    ++count_;
    return true;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t kept() const { return kept_; }
  const std::vector<std::string>& stored() const { return stored_; }

 private:
  bool inside() const { return count_ >= first_ && count_ < past_; }

  void keep(std::string_view line) {
    ++kept_;
    if (stored_bytes_ > kContentBudgetBytes) return;  // never rendered: counting is enough
    std::string_view t = line.substr(0, kMaxLineBytes + 4);
    stored_bytes_ += std::min(line.size(), kMaxLineBytes) + 3;
    stored_.emplace_back(t);
  }

  const std::uint64_t first_;  // 0-based index of the first kept line
  const std::uint64_t past_;   // one past the last kept index
  std::uint64_t count_ = 0;    // lines seen so far
  std::uint64_t kept_ = 0;     // lines inside the window
  std::size_t stored_bytes_ = 0;  // what the kept texts could render to, at least
  std::vector<std::string> stored_;  // kept texts, only as many as the budget can show
};

// Whether the file's first bytes look binary; the descriptor is put back at the start.
tl::expected<bool, int> sniff_binary(int fd, std::vector<char>& buf) {
  ssize_t got;
  do got = ::read(fd, buf.data(), binary_sample::kSampleBytes);
  while (got < 0 && errno == EINTR);
  if (got < 0) return tl::unexpected(errno);
  if (binary_sample::is_binary(std::string_view(buf.data(), static_cast<std::size_t>(got)))) return true;
  if (::lseek(fd, 0, SEEK_SET) < 0) return tl::unexpected(errno);
  return false;
}

enum class Streamed { Whole, NotUtf8 };

// Feeds every line of the file to the window, chunk by chunk; a line split between chunks is
// carried over. The error is the read's errno.
tl::expected<Streamed, int> stream_lines(int fd, std::vector<char>& buf, LineWindow& window) {
  std::string carry;  // an unfinished line from the previous chunk
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    if (chunk.find('\n') == std::string_view::npos) {
      carry.append(chunk);
      continue;
    }
    if (!carry.empty()) {
      std::size_t nl = chunk.find('\n');
      carry.append(chunk.substr(0, nl + 1));
      if (!window.take_lines(carry)) return Streamed::NotUtf8;
      carry.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (std::size_t cut = chunk.rfind('\n'); cut != std::string_view::npos) {
      if (!window.take_lines(chunk.substr(0, cut + 1))) return Streamed::NotUtf8;
      chunk.remove_prefix(cut + 1);
    }
    carry.assign(chunk);
  }
  if (!carry.empty() && !window.take_last_line(carry)) return Streamed::NotUtf8;
  return Streamed::Whole;
}

}  // namespace

tl::expected<ReadOutcome, error::QorError> read_line_range(const fs::path& path, std::uint64_t file_size,
                                                           std::uint32_t start, std::optional<std::uint32_t> end,
                                                           std::uint32_t limit) {
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return tl::unexpected(read_failed(file.error()));
  const int fd = file->fd.get();
  std::vector<char> buf(kStreamChunk);
  auto binary = sniff_binary(fd, buf);
  if (!binary) return tl::unexpected(read_failed(binary.error()));
  if (*binary) return cannot_display(file_size);

  const std::uint32_t e = end ? *end : sat32(std::uint64_t{start} + limit - 1);
  const std::uint64_t first = start - 1;
  const std::uint64_t past = std::max<std::uint64_t>(e, first);
  LineWindow window(first, past);
  auto streamed = stream_lines(fd, buf, window);
  if (!streamed) return tl::unexpected(read_failed(streamed.error()));
  if (*streamed == Streamed::NotUtf8) return not_utf8(file_size);

  const std::uint32_t total = sat32(window.count());
  if (window.kept() == 0) return empty_page(total, start, file_size);
  std::vector<std::string_view> views(window.stored().begin(), window.stored().end());
  // When storing stopped early the stored lines alone already pass the budget.
  Rendered r = render(views, start, digits(first + window.kept()));
  const bool truncated = r.budget_hit || start > 1 || past < window.count();
  return text_page(std::move(r), total, start, truncated, file_size);
}

tl::expected<ReadOutcome, error::QorError> read_path(const fs::path& path, const std::string& given,
                                                     const LineRequest& lines) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(not_found(given));
  if (S_ISDIR(st.st_mode)) return list_directory(path);
  // A FIFO, a device or a socket holds no file to show, and reading one could block for ever.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(not_found(given));
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(error::Refusal{"io_error", fmt::format("read: failed to stat file: {}", os_text(errno))});
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (lines.windowed) return read_line_range(path, size, lines.start_line, lines.end_line, lines.limit);
  return read_whole(path, size, lines.limit);
}

}  // namespace qor::reading
