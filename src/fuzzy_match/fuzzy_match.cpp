#include "fuzzy_match/fuzzy_match.h"

#include <string.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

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

// All windows of haystack lines whose transformed lines equal the needle's, by pass.
std::vector<std::size_t> matching_windows(const std::vector<std::string_view>& hl,
                                          const std::vector<std::string_view>& nl, int pass) {
  // Give each distinct transformed needle line an id; a haystack line that equals none gets -1.
  // Matching windows are then the occurrences of the needle's id sequence in the haystack's,
  // found by KMP (which also reports overlapping ones).
  std::vector<Transformed> needle(nl.size());
  std::unordered_map<std::string_view, std::int32_t> ids;
  std::vector<std::int32_t> pattern(nl.size());
  for (std::size_t j = 0; j < nl.size(); ++j) {
    transform(nl[j], pass, needle[j]);
    pattern[j] = ids.emplace(needle[j].view, static_cast<std::int32_t>(ids.size())).first->second;
  }
  std::vector<std::size_t> fail(pattern.size(), 0);
  for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fail[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fail[i] = k;
  }

  std::vector<std::size_t> starts;
  Transformed line;
  std::size_t k = 0;
  for (std::size_t i = 0; i < hl.size(); ++i) {
    transform(hl[i], pass, line);
    auto it = ids.find(line.view);
    std::int32_t id = it == ids.end() ? -1 : it->second;
    while (k > 0 && id != pattern[k]) k = fail[k - 1];
    if (id == pattern[k]) ++k;
    if (k == pattern.size()) {
      starts.push_back(i + 1 - pattern.size());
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
  // Line starts: 0, then just after every "\n"; a window ends where the line after it starts.
  std::vector<std::size_t> line_starts;
  line_starts.reserve(hl.size() + 1);
  line_starts.push_back(0);
  for (std::size_t i = 0; i < haystack.size(); ++i) {
    if (haystack[i] == '\n') line_starts.push_back(i + 1);
  }

  for (int pass = 2; pass <= 4; ++pass) {
    auto windows = matching_windows(hl, nl, pass);
    if (windows.empty()) continue;
    std::vector<FuzzyMatch> out;
    out.reserve(windows.size());
    for (std::size_t s : windows) {
      std::size_t end = s + nl.size() < line_starts.size() ? line_starts[s + nl.size()] : haystack.size();
      out.push_back({line_starts[s], end - line_starts[s], static_cast<std::uint8_t>(pass)});
    }
    return out;
  }
  return {};
}

}  // namespace qor::fuzzy_match
