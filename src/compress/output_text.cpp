#include "compress/output_text.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "support/text.h"

namespace qor::compress::output_text {

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether a byte can end one of the white-space characters beyond ASCII (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr bool may_end_wide_space(unsigned char c) {
  return (c >= 0x80 && c <= 0x8A) || c == 0x9F || c == 0xA0 || c == 0xA8 || c == 0xA9 || c == 0xAF;
}

// Walks the text and hands `keep(offset, length)` every stretch that stays, in order.
template <class Keep>
void for_each_kept_stretch(std::string_view text, Keep&& keep) {
  constexpr char kEsc = '\x1b';
  std::size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, kEsc, text.size() - i);
    const std::size_t esc = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    if (esc > i) keep(i, esc - i);
    if (esc == text.size()) break;
    i = esc + 1;
    if (i < text.size() && text[i] == '[') {
      // The parameters and intermediates run up to the final byte; an unfinished one eats the rest.
      ++i;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      if (i < text.size()) ++i;
    } else if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x5F) {
      ++i;
    } else {
      keep(esc, 1);
    }
  }
}

}  // namespace

// The full Unicode test runs only for a line whose last byte may end a wide space.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const char c = s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_suffix(1);
    } else if (!may_end_wide_space(static_cast<unsigned char>(c))) {
      break;
    } else {
      return text::trim_trailing_whitespace(s);
    }
  }
  return s;
}

// What stays moves down.
void strip_ansi_in_place(std::string& text) {
  char* const buf = text.data();
  std::size_t w = 0;
  for_each_kept_stretch(text, [&](std::size_t at, std::size_t len) {
    std::memmove(buf + w, buf + at, len);
    w += len;
  });
  text.resize(w);
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_kept_stretch(text, [&](std::size_t at, std::size_t len) { out.append(text, at, len); });
  return out;
}

// find, not memchr: an empty view may hold no pointer at all.
bool has_escape(std::string_view text) { return text.find('\x1b') != std::string_view::npos; }

namespace {

// The length of the control character at `i` (1 for C0 and DEL, 2 for C1), or 0.
std::size_t control_at(std::string_view text, std::size_t i, bool keep_escape) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r' || (keep_escape && c == 0x1b) ? 0 : 1;
  if (c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto d = static_cast<unsigned char>(text[i + 1]);
    if (d >= 0x80 && d <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace

// Most outputs hold none: they are only read.
void replace_control_characters_in_place(std::string& text, bool keep_escape) {
  std::size_t i = 0;
  while (i < text.size() && control_at(text, i, keep_escape) == 0) ++i;
  if (i == text.size()) return;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, i);
  while (i < text.size()) {
    if (const std::size_t n = control_at(text, i, keep_escape)) {
      out.append("\uFFFD");
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  text = std::move(out);
}

std::string collapse_repeated_lines(std::string_view text) {
  std::string out(text);
  collapse_repeated_lines_in_place(out);
  return out;
}

// Runs are written behind the read position as long as they fit there; only a marker longer than
// the run it replaces (a run of short lines) can overtake it, and from then on the rest goes to a
// new buffer.
void collapse_repeated_lines_in_place(std::string& text) {
  if (text.empty()) return;
  const bool final_line_feed = text.back() == '\n';
  char* const buf = text.data();
  const std::size_t size = text.size();
  std::size_t w = 0;
  std::string spill;
  bool spilling = false;

  // Writes the run of `count` copies of the line at [start, start + len); `next` is where reading
  // goes on, so the bytes before it are free.
  auto emit = [&](std::size_t start, std::size_t len, std::size_t count, std::size_t next) {
    char marker[48];
    std::size_t marker_len = 0;
    if (count > 3) {
      auto end = fmt::format_to_n(marker, sizeof marker, "... ({} more)\n", count - 1).out;
      marker_len = static_cast<std::size_t>(end - marker);
    }
    const std::size_t bytes = count > 3 ? len + 1 + marker_len : count * (len + 1);
    if (!spilling && w + bytes > next) {
      spilling = true;
      spill.reserve(w + bytes + (size - next));
      spill.assign(buf, w);
    }
    const std::string_view line(buf + start, len);
    if (spilling) {
      for (std::size_t k = 0; k < (count > 3 ? 1 : count); ++k) {
        spill.append(line);
        spill.push_back('\n');
      }
      spill.append(marker, marker_len);
      return;
    }
    // Until a run has been collapsed every line is already where it belongs.
    if (w != start) std::memmove(buf + w, line.data(), len);
    buf[w + len] = '\n';
    w += len + 1;
    for (std::size_t k = 1; k < (count > 3 ? 1 : count); ++k) {
      std::memcpy(buf + w, buf + w - (len + 1), len + 1);
      w += len + 1;
    }
    std::memcpy(buf + w, marker, marker_len);
    w += marker_len;
  };

  // The line at `pos`: its start and length, and where the next one starts.
  auto line_at = [&](std::size_t pos, std::size_t& len) {
    const void* nl = std::memchr(buf + pos, '\n', size - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) : size;
    const std::size_t next = nl ? end + 1 : size;
    if (nl && end > pos && buf[end - 1] == '\r') --end;
    len = end - pos;
    return next;
  };

  std::size_t run_start = 0, run_len = 0;
  std::size_t pos = line_at(0, run_len);
  std::size_t count = 1;
  std::size_t run_next = pos;
  while (pos < size) {
    std::size_t len = 0;
    const std::size_t next = line_at(pos, len);
    if (len == run_len && std::memcmp(buf + pos, buf + run_start, len) == 0) {
      ++count;
    } else {
      emit(run_start, run_len, count, pos);
      run_start = pos;
      run_len = len;
      count = 1;
    }
    run_next = next;
    pos = next;
  }
  emit(run_start, run_len, count, run_next);
  if (spilling) {
    text = std::move(spill);
  } else {
    text.resize(w);
  }
  if (!final_line_feed) text.pop_back();
}

std::string join_nonempty_trimmed_lines(const std::vector<std::string_view>& lines) {
  std::size_t size = lines.size();
  for (std::string_view line : lines) size += line.size();
  std::string out;
  out.reserve(size);
  for (std::string_view line : lines) {
    line = trim_end(line);
    if (line.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

std::string truncate_middle(std::string_view text, std::size_t max_bytes, std::size_t head_bytes,
                            std::size_t tail_bytes) {
  const std::size_t len = text.size();
  if (len <= max_bytes) return std::string(text);
  const std::size_t head_end = text::truncate_utf8(text, std::min(len, head_bytes)).size();
  std::size_t tail_start = tail_bytes >= len ? 0 : len - tail_bytes;
  while (tail_start < len && is_utf8_continuation(text[tail_start])) ++tail_start;
  if (tail_start <= head_end) return std::string(text);

  const std::string_view head = text.substr(0, head_end);
  const std::string_view tail = text.substr(tail_start);
  char marker[64];
  const auto marker_end =
      fmt::format_to_n(marker, sizeof marker, "...<truncated {} bytes>...\n", tail_start - head_end).out;
  const std::string_view mark(marker, static_cast<std::size_t>(marker_end - marker));
  const bool break_before = head.empty() || head.back() != '\n';
  std::string out;
  out.reserve(head.size() + 1 + mark.size() + tail.size());
  out.append(head);
  if (break_before) out.push_back('\n');
  out.append(mark);
  out.append(tail);
  return out;
}

// A "\r" before a line feed is white space too, so trimming would remove it with the rest.
std::vector<std::string_view> split_trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text::count_line_feeds(text) + 1);
  text::for_each_line(text, [&](std::string_view line) { lines.push_back(trim_end(line)); });
  return lines;
}

// Copies the text in spans: only where a line loses trailing white space does a span end.
std::string join_line_views(const std::vector<std::string_view>& lines) {
  std::size_t size = lines.empty() ? 0 : lines.size() - 1;
  for (std::string_view l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string join_trimmed_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied_to = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    const std::size_t kept = trim_end(text.substr(pos, end - pos)).size();
    if (pos + kept != end) {
      out.append(text, copied_to, pos + kept - copied_to);
      copied_to = end;  // the line feed, if any, opens the next span
    }
    pos = end + 1;
  }
  out.append(text, copied_to, text.size() - copied_to);
  // Every span ends where the text does, so a final line feed of the text is the output's last byte.
  if (!text.empty() && text.back() == '\n') out.pop_back();
  return out;
}

std::string_view normalized_word(std::string_view word) {
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_quote(word.back())) word.remove_suffix(1);
  if (const std::size_t sep = word.find_last_of("/\\"); sep != std::string_view::npos) word.remove_prefix(sep + 1);
  constexpr std::string_view kCmd = ".cmd";
  while (word.ends_with(kCmd)) word.remove_suffix(kCmd.size());
  return word;
}

std::string default_treatment(std::string_view output) {
  std::string text = strip_ansi(output);
  collapse_repeated_lines_in_place(text);
  return text;
}

std::optional<std::string_view> listed_word_after(std::string_view command, std::string_view tool,
                                                  std::span<const std::string_view> listed) {
  bool after_tool = false;
  for (std::string_view word : text::split_whitespace(command)) {
    if (!after_tool) {
      after_tool = word == tool;
    } else if (std::find(listed.begin(), listed.end(), word) != listed.end()) {
      return word;
    }
  }
  return std::nullopt;
}

}  // namespace qor::compress::output_text

namespace qor::compress::output_text {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The last step of cap_text, on a text already cut in its middle.
std::string cap_line_count(std::string cut, std::size_t max_lines) {
  const std::size_t line_count = text::count_line_feeds(cut) + (!cut.empty() && cut.back() != '\n');
  if (line_count <= max_lines) {
    cut.resize(trim_end(cut).size());
    return cut;
  }
  const std::vector<std::string_view> lines = text::split_lines(cut);
  std::string out = join_line_views({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(max_lines)});
  out += fmt::format("\n... truncated {} lines", lines.size() - max_lines);
  return out;
}

// One line of a collapsed listing: a line of the input, or the marker of a run's repeats.
struct CollapsedLine {
  std::string_view line;
  std::uint64_t more = 0;  // the marker "... (more more)" when not 0
  std::size_t size() const { return more ? fmt::formatted_size("... ({} more)", more) : line.size(); }
  void append_to(std::string& out) const {
    if (more) {
      fmt::format_to(std::back_inserter(out), "... ({} more)", more);
    } else {
      out.append(line);
    }
  }
};

// Calls f(line) for each line of the views once their runs are collapsed, in order, until f
// returns false.
template <class F>
void for_each_collapsed(const std::vector<std::string_view>& lines, F&& f) {
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view run = lines[i];
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end] == run) ++end;
    const std::uint64_t count = end - i;
    if (count > 3) {
      if (!f(CollapsedLine{run}) || !f(CollapsedLine{{}, count - 1})) return;
    } else {
      for (std::uint64_t k = 0; k < count; ++k) {
        if (!f(CollapsedLine{run})) return;
      }
    }
    i = end;
  }
}

// The bytes [from, to) of the collapsed lines joined with "\n" (`len` bytes in all), appended to
// `out`.
void append_joined_range(std::string& out, const std::vector<std::string_view>& lines, std::size_t len,
                         std::size_t from, std::size_t to) {
  std::string piece;
  std::size_t at = 0;
  for_each_collapsed(lines, [&](const CollapsedLine& c) {
    const std::size_t size = c.size();
    const std::size_t with_feed = size + (at + size < len);
    if (at + with_feed > from) {
      piece.clear();
      c.append_to(piece);
      if (at + size < len) piece.push_back('\n');
      const std::size_t lo = from > at ? from - at : 0;
      const std::size_t hi = std::min(with_feed, to - at);
      out.append(piece, lo, hi - lo);
    }
    at += with_feed;
    return at < to;
  });
}

}  // namespace

std::string cap_text(std::string clean, std::size_t max_bytes, std::size_t max_lines) {
  if (has_escape(clean)) strip_ansi_in_place(clean);
  collapse_repeated_lines_in_place(clean);
  return cap_line_count(truncate_middle(clean, max_bytes, max_bytes / 2, max_bytes / 2), max_lines);
}

// Collapses the runs on the views and writes only the head and tail that the middle cut keeps, so
// a listing of megabytes is never joined whole. Lines the views cannot stand for alone (an escape
// that stripping may join to the next line, a line feed inside a view, a carriage return the join
// would put before a line feed, a final empty line that makes the join end in a line feed) take the
// path through the joined text.
std::string cap_line_views(const std::vector<std::string_view>& lines, std::size_t max_bytes, std::size_t max_lines) {
  bool plain = !lines.empty() && !lines.back().empty();
  for (std::size_t i = 0; plain && i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    plain = l.empty() || (l.back() != '\r' && !std::memchr(l.data(), '\x1b', l.size()) &&
                          !std::memchr(l.data(), '\n', l.size()));
  }
  if (!plain) return cap_text(join_line_views(lines), max_bytes, max_lines);

  std::size_t len = 0, count = 0;
  for_each_collapsed(lines, [&](const CollapsedLine& c) {
    len += c.size();
    ++count;
    return true;
  });
  len += count - 1;
  const std::size_t head_bytes = max_bytes / 2, tail_bytes = max_bytes / 2;
  if (len <= max_bytes) {
    std::string whole;
    whole.reserve(len);
    append_joined_range(whole, lines, len, 0, len);
    return cap_line_count(std::move(whole), max_lines);
  }
  // truncate_middle on the joined text, from its head (one byte past the cut, which the character
  // boundary looks at) and its tail alone.
  std::string head;
  append_joined_range(head, lines, len, 0, std::min(len, head_bytes + 1));
  const std::size_t head_end = text::truncate_utf8(head, std::min(len, head_bytes)).size();
  const std::size_t tail_from = tail_bytes >= len ? 0 : len - tail_bytes;
  std::string tail;
  append_joined_range(tail, lines, len, tail_from, len);
  std::size_t skip = 0;
  while (skip < tail.size() && is_utf8_continuation(tail[skip])) ++skip;
  const std::size_t tail_start = tail_from + skip;
  if (tail_start <= head_end) return cap_text(join_line_views(lines), max_bytes, max_lines);
  head.resize(head_end);
  const bool break_before = head.empty() || head.back() != '\n';
  if (break_before) head.push_back('\n');
  fmt::format_to(std::back_inserter(head), "...<truncated {} bytes>...\n", tail_start - head_end);
  head.append(tail, skip);
  return cap_line_count(std::move(head), max_lines);
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const char c = s.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_prefix(1);
    } else if (static_cast<unsigned char>(c) < 0x80) {
      break;
    } else if (const std::size_t n = text::whitespace_char_length(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  return trim_end(s);
}

std::string_view next_word(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size()) {
    const char c = rest[start];
    const std::size_t n = c == ' ' || (c >= '\t' && c <= '\r') ? 1
                          : static_cast<unsigned char>(c) < 0x80 ? 0
                                                                  : text::whitespace_char_length(rest.substr(start));
    if (n == 0) break;
    start += n;
  }
  std::size_t end = start;
  while (end < rest.size()) {
    const char c = rest[end];
    if (c == ' ' || (c >= '\t' && c <= '\r')) break;
    if (static_cast<unsigned char>(c) >= 0x80 && text::whitespace_char_length(rest.substr(end)) > 0) break;
    ++end;
  }
  const std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

std::string_view leading_word(std::string_view text) { return next_word(text); }

}  // namespace qor::compress::output_text
