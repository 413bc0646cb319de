#include "commands/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "commands/params.h"
#include "context/context.h"
#include "support/binary_sample.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::commands::read {
namespace {

using nlohmann::json;
using protocol::BridgeResponse;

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

// Line feeds in a block, eight bytes at a time: the exact zero-byte count of (word ^ 0x0a..).
std::uint64_t count_newlines(std::string_view s) {
  constexpr std::uint64_t kNl = 0x0A0A0A0A0A0A0A0Aull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t t = w ^ kNl;
    n += static_cast<std::uint64_t>(__builtin_popcountll(~(((t & kLow7) + kLow7) | t | kLow7)));
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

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

BridgeResponse text_form(std::string_view id, Rendered r, std::uint32_t total_lines, std::uint32_t start,
                         bool truncated, std::uint64_t byte_size) {
  std::uint32_t end = r.lines_read == 0 ? start : sat_add(start, r.lines_read - 1);
  return BridgeResponse::success(std::string(id), json{{"content", std::move(r.content)},
                                                       {"complete", !truncated},
                                                       {"total_lines", total_lines},
                                                       {"lines_read", r.lines_read},
                                                       {"start_line", start},
                                                       {"end_line", end},
                                                       {"truncated", truncated},
                                                       {"byte_size", byte_size}});
}

BridgeResponse empty_form(std::string_view id, std::uint32_t total_lines, std::uint32_t start, std::uint64_t byte_size) {
  return BridgeResponse::success(std::string(id), json{{"content", ""},
                                                       {"complete", true},
                                                       {"total_lines", total_lines},
                                                       {"lines_read", 0},
                                                       {"start_line", start},
                                                       {"end_line", start},
                                                       {"truncated", false},
                                                       {"byte_size", byte_size}});
}

BridgeResponse binary_form(std::string_view id, std::uint64_t byte_size, std::string message) {
  return BridgeResponse::success(std::string(id),
                                 json{{"binary", true}, {"complete", true}, {"byte_size", byte_size}, {"message", message}});
}

BridgeResponse read_failed(std::string_view id, std::error_code err) {
  return BridgeResponse::error(std::string(id), "io_error", fmt::format("read: failed to read file: {}", err.message()));
}

BridgeResponse read_failed(std::string_view id, int err) { return read_failed(id, std::error_code(err, std::generic_category())); }

BridgeResponse list_directory(std::string_view id, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return BridgeResponse::error(std::string(id), "io_error",
                                 fmt::format("read: failed to read directory: {}", ec.message()));
  }
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = text::to_utf8_lossy(it->path().filename().native());
    std::error_code tec;
    if (it->symlink_status(tec).type() == std::filesystem::file_type::directory && !tec) name += '/';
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
  return BridgeResponse::success(std::string(id), json{{"entries", std::move(names)},
                                                       {"complete", !truncated},
                                                       {"truncated", truncated},
                                                       {"total_entries", total}});
}

BridgeResponse read_whole(std::string_view id, const std::filesystem::path& path, std::uint64_t size,
                          std::uint32_t limit) {
  if (size > kMaxWholeFileBytes) {
    return BridgeResponse::error(
        std::string(id), "invalid_request",
        fmt::format("read: file is too large to load at once ({} bytes > {} bytes). Use start_line/end_line to read "
                    "sections.",
                    size, kMaxWholeFileBytes));
  }
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return read_failed(id, file.error());
  auto read = fs_atomic::read_to_end(file->fd.get(), static_cast<std::size_t>(size));
  if (!read) return read_failed(id, read.error());
  const std::string& bytes = *read;
  if (binary_sample::is_binary(bytes)) {
    return binary_form(id, bytes.size(), fmt::format("Binary file ({} bytes), cannot display as text", bytes.size()));
  }
  if (!text::is_valid_utf8(bytes)) {
    return binary_form(id, bytes.size(), fmt::format("Binary file ({} bytes), not valid UTF-8", bytes.size()));
  }
  std::vector<std::string_view> lines = text::split_lines(bytes);
  const std::uint32_t total = sat32(lines.size());
  if (total == 0) return empty_form(id, 0, 1, bytes.size());
  const std::uint32_t e = std::min(total, limit);
  lines.resize(e);
  Rendered r = render(lines, 1, digits(e));
  const bool truncated = r.budget_hit || e < total;
  return text_form(id, std::move(r), total, 1, truncated, bytes.size());
}

}  // namespace

BridgeResponse read_line_range(std::string_view id, const std::filesystem::path& path, std::uint64_t file_size,
                               std::uint32_t start, std::optional<std::uint32_t> end, std::uint32_t limit) {
  auto file = fs_atomic::open_regular_file(path);
  if (!file) return read_failed(id, file.error());
  const int fd = file->fd.get();

  std::vector<char> buf(kStreamChunk);
  ssize_t got;
  do got = ::read(fd, buf.data(), binary_sample::kSampleBytes);
  while (got < 0 && errno == EINTR);
  if (got < 0) return read_failed(id, errno);
  if (binary_sample::is_binary(std::string_view(buf.data(), static_cast<std::size_t>(got)))) {
    return binary_form(id, file_size, fmt::format("Binary file ({} bytes), cannot display as text", file_size));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return read_failed(id, errno);

  const std::uint32_t e = end ? *end : sat32(std::uint64_t{start} + limit - 1);
  const std::uint64_t first = start - 1;              // 0-based index of the first kept line
  const std::uint64_t w = std::max<std::uint64_t>(e, first);  // one past the last kept index

  std::uint64_t count = 0;        // lines seen so far
  std::uint64_t kept = 0;         // lines inside the window
  std::size_t stored_bytes = 0;   // what the kept texts could render to, at least
  std::vector<std::string> stored;  // kept texts, only as many as the budget can show
  const auto keep = [&](std::string_view line) {
    ++kept;
    if (stored_bytes > kContentBudgetBytes) return;  // never rendered: counting is enough
    std::string_view t = line.substr(0, kMaxLineBytes + 4);
    stored_bytes += std::min(line.size(), kMaxLineBytes) + 3;
    stored.emplace_back(t);
  };
  // Complete lines, each ending in '\n'. False when one is not UTF-8.
  const auto take_lines = [&](std::string_view seg) {
    if (!text::is_valid_utf8(seg)) return false;
    if (count >= w || count + static_cast<std::uint64_t>(seg.size()) < first) {
      count += count_newlines(seg);
      return true;
    }
    while (!seg.empty()) {
      std::size_t nl = seg.find('\n');
      if (count >= first && count < w) keep(strip_cr(seg.substr(0, nl)));
      ++count;
      seg.remove_prefix(nl + 1);
      if (count >= w) {
        count += count_newlines(seg);
        break;
      }
    }
    return true;
  };
  const auto not_utf8 = [&] {
    return binary_form(id, file_size, fmt::format("Binary file ({} bytes), not valid UTF-8", file_size));
  };

  std::string carry;  // an unfinished line from the previous chunk
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(id, errno);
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
      if (!take_lines(carry)) return not_utf8();
      carry.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (std::size_t cut = chunk.rfind('\n'); cut != std::string_view::npos) {
      if (!take_lines(chunk.substr(0, cut + 1))) return not_utf8();
      chunk.remove_prefix(cut + 1);
    }
    carry.assign(chunk);
  }
  if (!carry.empty()) {
    if (!text::is_valid_utf8(carry)) return not_utf8();
    if (count >= first && count < w) keep(carry);
    ++count;
  }

  const std::uint32_t total = sat32(count);
  if (kept == 0) return empty_form(id, total, start, file_size);
  std::vector<std::string_view> views(stored.begin(), stored.end());
  // When storing stopped early the stored lines alone already pass the budget.
  Rendered r = render(views, start, digits(first + kept));
  const bool truncated = r.budget_hit || start > 1 || w < count;
  return text_form(id, std::move(r), total, start, truncated, file_size);
}

tl::expected<ReadParams, BridgeResponse> read_read_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "read", params::Wording::Required);
  ReadParams p;
  in.required("file", p.file);
  p.limit = in.loose_u32("limit").value_or(p.limit);
  p.start_line = std::max<std::uint32_t>(in.loose_u32("start_line").value_or(1), 1);
  p.end_line = in.loose_u32("end_line");
  // A start_line of any type still asks for the streamed window.
  p.windowed = p.end_line || in.has("start_line");
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto p = read_read_params(req);
  if (!p) return p.error();
  auto resolved = ctx.validate_path(req.id, p->file);
  if (!resolved) return resolved.error();
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return BridgeResponse::error(req.id, "not_found", fmt::format("read: file not found: {}", p->file));
  }
  if (S_ISDIR(st.st_mode)) return list_directory(req.id, *resolved);
  // A FIFO, a device or a socket holds no file to show, and reading one could block for ever.
  if (!S_ISREG(st.st_mode)) {
    return BridgeResponse::error(req.id, "not_found", fmt::format("read: file not found: {}", p->file));
  }
  if (::stat(resolved->c_str(), &st) != 0) {
    return BridgeResponse::error(req.id, "io_error", fmt::format("read: failed to stat file: {}", os_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (p->windowed) return read_line_range(req.id, *resolved, size, p->start_line, p->end_line, p->limit);
  return read_whole(req.id, *resolved, size, p->limit);
}

}  // namespace qor::commands::read
