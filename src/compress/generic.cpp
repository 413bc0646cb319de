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

std::string collapse_repeated_lines(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size());
  auto line_at = [&](std::size_t pos, std::size_t& next) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    next = nl ? end + 1 : text.size();
    if (nl && end > pos && text[end - 1] == '\r') --end;
    return text.substr(pos, end - pos);
  };
  auto write_run = [&](std::string_view line, std::size_t count) {
    if (count <= 3) {
      for (std::size_t k = 0; k < count; ++k) {
        out.append(line);
        out.push_back('\n');
      }
    } else {
      out.append(line);
      fmt::format_to(std::back_inserter(out), "\n... ({} more)\n", count - 1);
    }
  };
  std::size_t pos = 0;
  std::size_t next = 0;
  std::string_view run = line_at(pos, next);
  std::size_t count = 1;
  pos = next;
  while (pos < text.size()) {
    std::string_view line = line_at(pos, next);
    pos = next;
    if (line == run) {
      ++count;
    } else {
      write_run(run, count);
      run = line;
      count = 1;
    }
  }
  write_run(run, count);
  if (text.back() != '\n') out.pop_back();
  return out;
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
