/*
 * Shortens TypeScript compiler output by sorting its lines into buckets and printing them under
 * caps. compress walks the lines once: diagnostic_file picks the bucket for a line that names a
 * file, and is_diagnostic_line catches those that name none. Other lines are left out, apart from
 * the count line that found_line fetches at the end, unless there is no diagnostic at all. The
 * buckets and the map keys are views into the output, so that text must stay alive and unchanged
 * throughout the call.
 */
#include "compress/compressors/tsc/compressor.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::tsc {
namespace {

// A file with up to 30 diagnostics is shown whole; from 31 on it is cut to 10, so a cut hides at
// least 21 lines.
constexpr std::size_t kFullFileLines = 30;
constexpr std::size_t kCutFileLines = 10;
constexpr std::size_t kAllFilesShown = 20;
constexpr std::size_t kCutFilesShown = 10;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "3,5", "3" and ",": every comma-separated piece one or more digits ("," has empty ones).
bool is_number_list(std::string_view s) {
  // Counts the digits since the last comma. A comma or the end of the text with a count of 0
  // fails, which rejects "3,,5", "3," and the empty string.
  std::size_t run = 0;
  for (char c : s) {
    if (c == ',') {
      if (run == 0) return false;
      run = 0;
    } else if (is_ascii_digit(c)) {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0;
}

std::string_view without_leading_whitespace(std::string_view s) {
  return s.substr(text::leading_whitespace(s).size());
}

// The compiler's count line, searched from the end: "Found 3 errors in 2 files.".
std::optional<std::string_view> found_line(const std::vector<std::string_view>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("Found ") == std::string_view::npos) continue;  // most lines: no trim needed
    const std::string_view t = text::trim_whitespace(*it);
    // Both plurals are required, so "Found 1 error in a.ts:3" is not taken as a count line.
    if (t.starts_with("Found ") && t.find(" errors") != std::string_view::npos &&
        t.find(" files") != std::string_view::npos) {
      return *it;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> diagnostic_file(std::string_view line) {
  const std::size_t marker = line.find("): error TS");
  if (marker == std::string_view::npos) return std::nullopt;
  // The last "(" before the marker, so that a path holding parentheses keeps them.
  const std::size_t open = line.substr(0, marker).rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  // For "a.ts(3,5): error TS2304", marker is 8 and open is 4, so the piece checked is the 3
  // characters from 5: "3,5".
  if (!is_number_list(line.substr(open + 1, marker - open - 1))) return std::nullopt;
  return line.substr(0, open);
}

bool is_diagnostic_line(std::string_view line) {
  if (line.find(": error TS") != std::string_view::npos && diagnostic_file(line)) return true;
  const std::string_view t = without_leading_whitespace(line);
  // "error TS" is 8 characters long, so t[8] is the one right after it; the size test has to come
  // first.
  return t.starts_with("error TS") && t.size() > 8 && is_ascii_digit(t[8]);
}

bool TscCompressor::matches(std::string_view command) const {
  for (std::string_view word : text::split_whitespace(command)) {
    if (word == "tsc") return true;
  }
  return false;
}

bool TscCompressor::matches_output(std::string_view output) const {
  return text::any_line(output, [](std::string_view line) { return is_diagnostic_line(line); });
}

CompressResult TscCompressor::compress(std::string_view, std::string_view output) const {
  const std::vector<std::string_view> lines = text::split_lines(output);
  std::map<std::string_view, std::vector<std::string_view>> by_file;
  std::vector<std::string_view> fileless;
  // Diagnostics of one file mostly come together: the last file's list is reused without a lookup.
  std::string_view last_file;
  std::vector<std::string_view>* last_list = nullptr;
  for (std::string_view line : lines) {
    if (auto file = diagnostic_file(line)) {
      if (last_list == nullptr || *file != last_file) {
        last_file = *file;
        // std::map does not move its entries when others are inserted, so this pointer stays good
        // as files are added. A container that relocates its values would leave it dangling.
        last_list = &by_file[*file];
      }
      last_list->push_back(line);
    } else if (line.find("error TS") != std::string_view::npos && is_diagnostic_line(line)) {
      // Only the form without a file gets here, since the branch above has taken the lines that
      // name one.
      fileless.push_back(line);
    }
  }

  // Without diagnostics, blank output or a "Found 0 errors" line counts as success; other text is
  // passed on after cleaning.
  if (by_file.empty() && fileless.empty()) {
    if (text::trim_whitespace(output).empty()) return compressor_result("No errors. [cmpqor]");
    for (std::string_view line : lines) {
      if (text::trim_whitespace(line).find("Found 0 errors") != std::string_view::npos) {
        return compressor_result("No errors. [cmpqor]");
      }
    }
    std::string plain = output_text::strip_ansi(output);
    output_text::collapse_repeated_lines_in_place(plain);
    return compressor_result(std::move(plain));
  }

  std::string out;
  out.reserve(output.size() / 2);
  // Writes the newline before a line, not after it, so the result does not end in one. The text is
  // copied at once, which lets callers pass a temporary from fmt::format.
  auto add = [&out](std::string_view line) {
    if (!out.empty()) out += '\n';
    out.append(text::trim_trailing_whitespace(line));
  };
  std::size_t shown = 0;
  for (const auto& [file, diagnostics] : by_file) {
    if (diagnostics.size() <= kFullFileLines) {
      for (std::string_view line : diagnostics) add(line);
    } else {
      // With 31 diagnostics, the first 10 in input order are kept and the note says 21 more.
      for (std::size_t i = 0; i < kCutFileLines; ++i) add(diagnostics[i]);
      add(fmt::format("... and {} more errors in this file", diagnostics.size() - kCutFileLines));
    }
    ++shown;
    // With 21 files the loop stops after 10 and the note further down says 11 more; with 20 files
    // the second test fails and all are listed.
    if (shown == kCutFilesShown && by_file.size() > kAllFilesShown) break;
  }
  for (std::string_view line : fileless) add(line);
  if (by_file.size() > kAllFilesShown) {
    add(fmt::format("... and {} more files with errors", by_file.size() - kCutFilesShown));
  }
  if (auto found = found_line(lines)) add(*found);
  return compressor_result(std::move(out));
}

}  // namespace qor::compress::tsc
