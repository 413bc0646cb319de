#include "fuzzy_match/fuzzy_match.h"

#include <string.h>

#include <cstdint>
#include <optional>

#include "support/text.h"

namespace qor::fuzzy_match {
namespace {

std::vector<FuzzyMatch> exact_matches(std::string_view h, std::string_view n) {
  std::vector<FuzzyMatch> out;
  if (n.empty()) {
    // Every character boundary, both ends included.
    for (std::size_t i = 0; i <= h.size(); ++i) {
      if (i == 0 || i == h.size() || (static_cast<unsigned char>(h[i]) & 0xC0) != 0x80) out.push_back({i, 0, 1});
    }
    return out;
  }
  std::size_t pos = 0;
  while (pos + n.size() <= h.size()) {
    const void* hit = ::memmem(h.data() + pos, h.size() - pos, n.data(), n.size());
    if (!hit) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - h.data());
    out.push_back({at, n.size(), 1});
    pos = at + n.size();  // occurrences do not overlap
  }
  return out;
}

std::string_view trim_end(std::string_view s) {
  // trim_whitespace strips both ends; keep the front by measuring what it dropped there.
  std::string_view both = text::trim_whitespace(s);
  if (both.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<std::size_t>(both.data() - s.data()) + both.size());
}

bool needs_punctuation_fold(std::string_view s) {
  for (char c : s) {
    if (c == '\xC2' || c == '\xE2') return true;
  }
  return false;
}

// One line after a pass's transform; `owned` backs `view` when folding produced a new text.
struct Transformed {
  std::string_view view;
  std::string owned;
};

void transform(std::string_view line, int pass, Transformed& out) {
  if (pass == 2) {
    out.view = trim_end(line);
    return;
  }
  out.view = text::trim_whitespace(line);
  if (pass == 4 && needs_punctuation_fold(out.view)) {
    out.owned = normalize_punctuation(out.view);
    out.view = out.owned;
  }
}

// All windows of haystack lines whose transformed lines equal the needle's, for one pass. KMP
// over lines, with line equality as the symbol comparison: every haystack line is transformed
// once and compared a bounded number of times, and overlapping windows are all reported.
std::vector<std::size_t> matching_windows(const std::vector<std::string_view>& hl,
                                          const std::vector<std::string_view>& nl, int pass) {
  const std::size_t m = nl.size();
  std::vector<Transformed> needle(m);
  for (std::size_t j = 0; j < m; ++j) transform(nl[j], pass, needle[j]);
  std::vector<std::size_t> fail(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i].view != needle[k].view) k = fail[k - 1];
    if (needle[i].view == needle[k].view) ++k;
    fail[i] = k;
  }

  std::vector<std::size_t> starts;
  Transformed line;
  std::size_t k = 0;
  for (std::size_t i = 0; i < hl.size(); ++i) {
    transform(hl[i], pass, line);
    while (k > 0 && line.view != needle[k].view) k = fail[k - 1];
    if (line.view == needle[k].view) ++k;
    if (k == m) {
      starts.push_back(i + 1 - m);
      k = fail[k - 1];
    }
  }
  return starts;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t nl = text.find('\n', begin);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t content_end = end;
    if (nl != std::string_view::npos && content_end > begin && text[content_end - 1] == '\r') --content_end;
    lines.push_back(text.substr(begin, content_end - begin));
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
  }
  return lines;
}

std::string normalize_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      out += ' ';
      i += 2;
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      unsigned char t = static_cast<unsigned char>(text[i + 2]);
      const char* repl = nullptr;
      if (t >= 0x90 && t <= 0x95) repl = "-";
      else if (t >= 0x98 && t <= 0x9B) repl = "'";
      else if (t >= 0x9C && t <= 0x9F) repl = "\"";
      else if (t == 0xA6) repl = "...";
      if (repl) {
        out += repl;
        i += 3;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::vector<FuzzyMatch> find_matches(std::string_view haystack, std::string_view needle) {
  auto exact = exact_matches(haystack, needle);
  if (!exact.empty()) return exact;

  auto nl = split_lines(needle);
  auto hl = split_lines(haystack);
  if (nl.empty() || hl.size() < nl.size()) return {};
  for (int pass = 2; pass <= 4; ++pass) {
    auto windows = matching_windows(hl, nl, pass);
    if (windows.empty()) continue;
    std::vector<FuzzyMatch> out;
    out.reserve(windows.size());
    // A window runs from its first line's start to the start of the line after it, or to the
    // end of the haystack (which is also that line start when the haystack ends in "\n").
    auto line_start = [&](std::size_t i) { return static_cast<std::size_t>(hl[i].data() - haystack.data()); };
    for (std::size_t s : windows) {
      std::size_t end = s + nl.size() < hl.size() ? line_start(s + nl.size()) : haystack.size();
      out.push_back({line_start(s), end - line_start(s), static_cast<std::uint8_t>(pass)});
    }
    return out;
  }
  return {};
}

}  // namespace qor::fuzzy_match
