#include "bash_background/output/cuts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "support/text.h"

namespace qor::bash_background::output {
namespace {

// The texts given here are valid UTF-8 (captures are converted lossily before any cut), so a
// continuation byte marks the inside of a character.
bool inside_char(std::string_view s, std::size_t i) {
  return i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}
std::size_t boundary_back(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  while (inside_char(s, i)) --i;
  return i;
}
std::size_t boundary_forward(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  while (inside_char(s, i)) ++i;
  return i;
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

bool needs_line_feed(std::string_view head) { return !head.empty() && head.back() != '\n'; }

// Head, its line feed, the note and, when the tail is not empty, a line feed and the tail.
std::string assemble(std::string_view head, std::string_view note, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + note.size() + tail.size() + 2);
  out += head;
  if (needs_line_feed(head)) out += '\n';
  out += note;
  if (!tail.empty()) {
    out += '\n';
    out += tail;
  }
  return out;
}

// Settles the head and tail lengths around the note. Each round sizes the pair from the room the
// previous pair left; the head's line feed depends on where the head ends, so a pair may come
// back: then the smaller of the two stands, and after eight rounds the newest does.
std::pair<std::size_t, std::size_t> settle_pair(std::string_view text, std::size_t limit, std::size_t head,
                                                std::size_t tail, std::size_t note_size) {
  const std::size_t len = text.size();
  std::pair<std::size_t, std::size_t> current{std::min(len, head), std::min(len, tail)};
  std::array<std::pair<std::size_t, std::size_t>, 9> seen{};
  std::size_t seen_count = 0;
  seen[seen_count++] = current;
  for (int replaced = 0; replaced < 8;) {
    const std::size_t head_end = boundary_back(text, current.first);
    const std::size_t room =
        saturating_sub(limit, note_size + 1 + (needs_line_feed(text.substr(0, head_end)) ? 1 : 0));
    const std::size_t h = std::min({room, head, len});
    const std::pair<std::size_t, std::size_t> next{h, std::min({len - h, saturating_sub(room, h), tail})};
    if (next == current) break;
    if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen_count), next) !=
        seen.begin() + static_cast<std::ptrdiff_t>(seen_count)) {
      if (next.first + next.second < current.first + current.second) current = next;
      break;
    }
    current = next;
    seen[seen_count++] = current;
    ++replaced;
  }
  return current;
}

}  // namespace

std::string truncation_marker(std::uint64_t omitted) { return fmt::format("...<truncated {} bytes>...\n", omitted); }

CutText head_tail_cut(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail) {
  const std::size_t len = text.size();
  if (len <= limit) return {std::string(text), false};
  const std::size_t head_end = boundary_back(text, std::min(len, head));
  const std::string_view kept_head = text.substr(0, head_end);
  std::size_t tail_start = std::max(head_end, boundary_forward(text, saturating_sub(len, tail)));
  for (;;) {
    std::string marker = truncation_marker(tail_start - head_end);
    if (needs_line_feed(kept_head)) marker.insert(marker.begin(), '\n');
    const std::size_t size = head_end + marker.size() + (len - tail_start);
    if (size <= limit) {
      std::string out;
      out.reserve(size);
      out.append(kept_head).append(marker).append(text.substr(tail_start));
      return {std::move(out), true};
    }
    const std::size_t next = boundary_forward(text, len - std::min(len, saturating_sub(limit, head_end + marker.size())));
    if (next <= tail_start) {
      // Only a head larger than the limit gets here: the limit alone then bounds the result.
      std::string out(kept_head);
      out += marker;
      return {std::string(text::truncate_utf8(out, limit)), true};
    }
    tail_start = next;
  }
}

CutText head_tail_cut_with_note(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail,
                                std::string_view note) {
  if (note.empty()) return head_tail_cut(text, limit, head, tail);
  const std::size_t len = text.size();
  if (len <= limit) {
    std::string appended = append_note(text, note);
    if (appended.size() <= limit) return {std::move(appended), true};
  }
  const auto [h, t] = settle_pair(text, limit, head, tail, note.size());
  const std::size_t head_end = boundary_back(text, h);
  const std::string_view kept_head = text.substr(0, head_end);
  std::size_t tail_start = boundary_forward(text, len - std::min(len, t));
  auto tail_from = [&](std::size_t start) { return start < head_end ? std::string_view() : text.substr(start); };

  std::string out = assemble(kept_head, note, tail_from(tail_start));
  if (out.size() <= limit) return {std::move(out), true};

  const std::size_t tail_room =
      saturating_sub(limit, head_end + (needs_line_feed(kept_head) ? 1 : 0) + note.size() + 1);
  tail_start = std::max(tail_start, boundary_forward(text, len - std::min(len, tail_room)));
  out = assemble(kept_head, note, tail_from(tail_start));
  if (out.size() <= limit) return {std::move(out), true};

  out = assemble({}, note, text.substr(boundary_forward(text, len - std::min(len, saturating_sub(limit, note.size() + 1)))));
  if (out.size() <= limit) return {std::move(out), true};

  return {std::string(text::truncate_utf8(note, limit)), true};
}

std::string append_note(std::string_view text, std::string_view note) {
  if (text.empty()) return std::string(note);
  std::string out(text::trim_trailing_whitespace(text));
  out += '\n';
  out += note;
  return out;
}

std::string join_head_tail(std::string_view head, std::string_view tail, std::uint64_t omitted) {
  std::string out = text::to_utf8_lossy(head);
  if (out.empty() || out.back() != '\n') out += '\n';
  out += truncation_marker(omitted);
  out += text::to_utf8_lossy(tail);
  return out;
}

}  // namespace qor::bash_background::output
