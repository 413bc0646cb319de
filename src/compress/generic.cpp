#include "compress/generic.h"

#include <cstring>

#include <fmt/format.h>

#include "support/text.h"

namespace qor::compress::generic {

std::string strip_ansi(std::string_view text) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, kEsc, text.size() - i);
    const std::size_t esc = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    out.append(text, i, esc - i);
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
      out.push_back(kEsc);
    }
  }
  return out;
}

bool has_escape(std::string_view text) { return std::memchr(text.data(), '\x1b', text.size()) != nullptr; }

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
    std::memmove(buf + w, line.data(), len);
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
  std::string out;
  for (std::string_view line : lines) {
    line = text::trim_trailing_whitespace(line);
    if (line.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

}  // namespace qor::compress::generic
