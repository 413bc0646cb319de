/*
 * Strips the escape sequences from a build's output and then takes the first of three routes that
 * fits: from the first error line to the end, the route tables alone, or all lines but the
 * progress ones. The first two routes end in finish, which limits bytes and lines; the third only
 * collapses repeated lines. The line lists hold views into the stripped text, so that string must
 * stay alive until they are joined.
 */
#include "compress/compressors/next/compressor.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::next {
namespace {

// The head and tail shares add up to the byte limit, so the three change together.
constexpr std::size_t kMaxBytes = 65536;
constexpr std::size_t kHeadBytes = 32768;
constexpr std::size_t kTailBytes = 32768;
constexpr std::size_t kMaxLines = 500;

std::string_view unindented(std::string_view line) {
  return line.substr(text::leading_whitespace(line).size());
}

// The first three phrases count anywhere in the text, "Error:" only at the start of a line, so a
// line that merely mentions it does not mark the build as failed.
bool is_failed_build(std::string_view t_all, const std::vector<std::string_view>& lines) {
  if (t_all.find("Failed to compile") != std::string_view::npos ||
      t_all.find("Type error:") != std::string_view::npos || t_all.find("SyntaxError:") != std::string_view::npos) {
    return true;
  }
  for (std::string_view line : lines) {
    if (unindented(line).starts_with("Error:")) return true;
  }
  return false;
}

// Stricter than is_failed_build: "Type error:" and "SyntaxError:" must open the line here. A build
// can thus count as failed with no line that starts the digest.
bool starts_digest(std::string_view line) {
  const std::string_view t = unindented(line);
  return t.find("Failed to compile") != std::string_view::npos || t.starts_with("Error:") ||
         t.starts_with("Type error:") || t.starts_with("SyntaxError:");
}

bool is_table_line(std::string_view t) {
  static constexpr std::array<std::string_view, 10> kMarks = {"┌", "├", "└", "┬", "│", "○", "●", "◐", "ƒ", "λ"};
  if (t.starts_with("Route (") || t.starts_with("+ First Load JS shared by all")) return true;
  for (std::string_view mark : kMarks) {
    if (t.starts_with(mark)) return true;
  }
  return false;
}

bool is_blank(std::string_view line) { return text::trim_whitespace(line).empty(); }

// Collapsed, cut in the middle when over 64 KiB, then at most 500 lines.
CompressResult finish(std::string_view digest) {
  // Collapsing goes first, so repeated lines do not use up the byte limit.
  const std::string collapsed = output_text::collapse_repeated_lines(digest);
  const std::string cut = output_text::truncate_middle(collapsed, kMaxBytes, kHeadBytes, kTailBytes);
  const std::vector<std::string_view> lines = text::split_lines(cut);
  if (lines.size() <= kMaxLines) return compressor_result(std::string(text::trim_trailing_whitespace(cut)));
  // With 620 lines the first 500 stay and the note counts 120.
  std::string out = output_text::join_line_views({lines.begin(), lines.begin() + kMaxLines});
  out += fmt::format("\n... truncated {} lines", lines.size() - kMaxLines);
  return compressor_result(std::move(out));
}

// Takes a single run of lines, from the first "Route (" line to the first line that is neither
// blank nor part of a table. Without such a line the result is blank, which sends compress on to
// its last route.
std::string route_tables(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> table;
  bool begun = false;
  for (std::string_view line : lines) {
    const std::string_view t = unindented(line);
    if (!begun) {
      if (!t.starts_with("Route (")) continue;
      begun = true;
      table.push_back(line);
      continue;
    }
    // Blank lines pass, so a second table set off by one stays in the run.
    if (!is_table_line(t) && !is_blank(line)) break;
    table.push_back(line);
  }
  // The run may have taken in blank lines after the last table; they go here.
  std::size_t first = 0;
  std::size_t end = table.size();
  while (first < end && is_blank(table[first])) ++first;
  while (end > first && is_blank(table[end - 1])) --end;
  return output_text::join_line_views({table.begin() + first, table.begin() + end});
}

bool is_progress_line(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kProgress = {
      "Attention: Next.js now collects", "✓ ", "Learn more:", "▲ Next.js", "Creating an optimized production build"};
  const std::string_view t = text::trim_whitespace(line);
  for (std::string_view start : kProgress) {
    if (t.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

bool NextCompressor::matches(std::string_view command) const {
  bool next = false;
  bool build = false;
  for (std::string_view word : text::split_whitespace(command)) {
    const std::string_view normal = output_text::normalized_word(word);
    next = next || normal == "next";
    build = build || normal == "build";
  }
  return next && build;
}

CompressResult NextCompressor::compress(std::string_view, std::string_view output) const {
  const std::string plain = output_text::strip_ansi(output);
  const std::vector<std::string_view> lines = text::split_lines(plain);

  // Tested before the tables, so output with both an error and a route table is treated as a
  // failure.
  if (is_failed_build(plain, lines)) {
    // Stays 0 when no line starts the digest, and the whole output is kept.
    std::size_t start = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (starts_digest(lines[i])) {
        start = i;
        break;
      }
    }
    return finish(output_text::join_line_views({lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end()}));
  }

  const std::string table = route_tables(lines);
  if (!text::trim_whitespace(table).empty()) return finish(table);

  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (std::string_view line : lines) {
    if (!is_progress_line(line)) kept.push_back(line);
  }
  std::string out = output_text::strip_ansi(output_text::join_line_views(kept));
  output_text::collapse_repeated_lines_in_place(out);
  return compressor_result(std::move(out));
}

}  // namespace qor::compress::next
