#include "compress/compressors/pytest/compressor.h"

#include <cstring>
#include <string>
#include <vector>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::pytest {
namespace {


// Whether `part` occurs in `s`. The markers begin with a blank, and pytest pads its progress lines
// with blanks: the scan looks for the marker's second byte instead, which is rare.
bool contains(std::string_view s, std::string_view part) {
  if (part.size() < 2) return s.find(part) != std::string_view::npos;
  if (s.size() < part.size()) return false;
  const char* p = s.data() + 1;
  const char* const end = s.data() + s.size();
  while (p < end) {
    const void* hit = std::memchr(p, part[1], static_cast<std::size_t>(end - p));
    if (!hit) return false;
    const char* h = static_cast<const char*>(hit);
    if (static_cast<std::size_t>(end - h) + 1 >= part.size() && h[-1] == part[0] &&
        std::memcmp(h + 1, part.data() + 2, part.size() - 2) == 0) {
      return true;
    }
    p = h + 1;
  }
  return false;
}
bool framed_by(std::string_view t, char c) { return !t.empty() && t.front() == c && t.back() == c; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A duration word: digits and dots, at least one, then a final "s".
bool is_duration(std::string_view word) {
  if (word.size() < 2 || word.back() != 's') return false;
  for (char c : word.substr(0, word.size() - 1)) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

// Items of one report section: its lines grouped into blocks, each block one item of `cls`.
class Blocks {
 public:
  Blocks(std::vector<ClassedText>& items, LineClass cls) : items_(items), cls_(cls) {}
  // Closes the block so far, if any, and starts a new one at line `i`.
  void start(const std::vector<std::string_view>& lines, std::size_t i) {
    close(lines);
    begin_ = i;
    end_ = i + 1;
  }
  void add(std::size_t i) {
    if (end_ == begin_) begin_ = i;
    end_ = i + 1;
  }
  void close(const std::vector<std::string_view>& lines) {
    if (end_ > begin_) {
      // The block's lines stand together in the output: one view from its first line's start to
      // its last line's end, the line feeds between them included.
      const char* from = lines[begin_].data();
      const char* to = lines[end_ - 1].data() + lines[end_ - 1].size();
      items_.push_back({std::string_view(from, static_cast<std::size_t>(to - from)), cls_});
    }
    begin_ = end_ = 0;
  }

 private:
  std::vector<ClassedText>& items_;
  LineClass cls_;
  std::size_t begin_ = 0, end_ = 0;
};

// Walks a failures or errors section from the line after its heading; returns the line that ended
// it (a framed "=" line), or the number of lines.
std::size_t walk_failure_section(const std::vector<std::string_view>& lines, std::size_t i,
                                 std::vector<ClassedText>& items, LineClass cls) {
  Blocks blocks(items, cls);
  for (; i < lines.size(); ++i) {
    const std::string_view t = text::trim_whitespace(lines[i]);
    if (framed_by(t, '=')) break;
    if (framed_by(t, '_') || t.starts_with("FAILED ") || t.starts_with("ERROR ")) {
      blocks.start(lines, i);
    } else {
      blocks.add(i);
    }
  }
  blocks.close(lines);
  return i;
}

std::size_t walk_warnings_section(const std::vector<std::string_view>& lines, std::size_t i,
                                  std::vector<ClassedText>& items) {
  Blocks blocks(items, LineClass::warning);
  for (; i < lines.size(); ++i) {
    const std::string_view t = text::trim_whitespace(lines[i]);
    if (framed_by(t, '=')) break;
    if (contains(t, "Warning:") || contains(t, "warning:") || t.starts_with("tests/")) {
      blocks.start(lines, i);
    } else {
      blocks.add(i);
    }
  }
  blocks.close(lines);
  return i;
}

// The lines of a run stopped before its tests: "ERROR: usage: …", "ERROR: file or directory not
// found: …", "pytest: error: unrecognized arguments: …", "INTERNALERROR> …", a conftest that does
// not import, and "no tests ran".
bool is_run_error(std::string_view t) {
  return t.starts_with("ERROR: ") || t.starts_with("pytest: error:") || t.starts_with("INTERNALERROR>") ||
         t.starts_with("ImportError while loading conftest") || t.starts_with("no tests ran");
}

}  // namespace

bool is_final_count(std::string_view line, bool with_skips) {
  if (!contains(line, " in ")) return false;
  std::string_view t = text::trim_whitespace(line);
  while (!t.empty() && t.front() == '=') t.remove_prefix(1);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  t = text::trim_whitespace(t);
  bool counted = false;
  for (std::size_t i = 0; i < t.size() && !counted;) {
    if (!is_ascii_letter(t[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && is_ascii_letter(t[j])) ++j;
    const std::string_view run = t.substr(i, j - i);
    counted = run == "passed" || run == "failed" || run == "error" || run == "errors" ||
              (with_skips && (run == "skipped" || run == "xfailed"));
    i = j;
  }
  if (!counted) return false;
  const std::size_t in = t.find(" in ");
  if (in == std::string_view::npos) return false;
  const std::vector<std::string_view> after = text::split_whitespace(t.substr(in + 4));
  return !after.empty() && is_duration(after.front());
}

bool PytestCompressor::matches(std::string_view command) const {
  const std::vector<std::string_view> words = text::split_whitespace(command);
  if (!words.empty() && words.front() == "pytest") return true;
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if ((words[i] == "python" || words[i] == "python3") && words[i + 1] == "-m" && words[i + 2] == "pytest") return true;
  }
  return false;
}

bool PytestCompressor::matches_output(std::string_view output) const {
  return text::any_line(output, [](std::string_view line) {
    const std::string_view t = text::trim_whitespace(line);
    return (framed_by(t, '=') &&
            (contains(t, "FAILURES") || contains(t, "ERRORS") || contains(t, "short test summary info"))) ||
           is_final_count(t, false);
  });
}

CompressResult PytestCompressor::compress(std::string_view, std::string_view output) const {
  const std::vector<std::string_view> lines = text::split_lines(output);
  std::vector<ClassedText> items;
  auto keep = [&](std::string_view line) { items.push_back({line, LineClass::essential}); };
  // A quiet run without tracebacks has no report sections: its short summary's "FAILED " and
  // "ERROR " lines are then all it says of what failed.
  bool report_section = false, in_short_summary = false;
  // A conftest that fails to import is reported with its traceback up to the next blank line.
  bool in_load_error = false;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const std::string_view t = text::trim_whitespace(line);
    const bool framed = framed_by(t, '=');
    if (framed) in_short_summary = false;
    if (t.empty() || framed) in_load_error = false;
    // Usage, collection and internal errors end a run before any test: they are all it says.
    if (in_load_error || is_run_error(t)) {
      in_load_error = in_load_error || t.starts_with("ImportError while loading conftest");
      keep(line);
      ++i;
      continue;
    }
    if (framed && (contains(t, "FAILURES") || contains(t, "ERRORS"))) report_section = true;
    // A standard errors heading has a blank before "ERRORS", which the " ERROR" test below would
    // take as a lone line, leaving the errors' messages out: it opens its section here instead.
    if (framed && contains(t, "FAILURES")) {
      keep(line);
      i = walk_failure_section(lines, i + 1, items, LineClass::failure);
      continue;
    }
    if (framed && contains(t, "ERRORS")) {
      keep(line);
      i = walk_failure_section(lines, i + 1, items, LineClass::error);
      continue;
    }
    // -v announces the count on its progress line: "collecting ... collected 6 items".
    if (t.starts_with("platform ") || t.starts_with("rootdir:") || t.starts_with("collected ") ||
        (t.starts_with("collecting ") && contains(t, " collected ")) ||
        contains(t, " FAILED") || contains(t, " ERROR")) {
      keep(line);
    } else if (t.empty()) {
    } else if (t.starts_with('=')) {
      if (framed && contains(t, "warnings summary")) {
        keep(line);
        i = walk_warnings_section(lines, i + 1, items);
        continue;
      }
      if (framed && contains(t, "short test summary info")) {
        keep(line);
        in_short_summary = true;
      } else if (framed && (contains(t, " passed") || contains(t, " failed") || contains(t, " error") ||
                            contains(t, " skipped") || contains(t, " xfailed"))) {
        keep(line);
      }
    } else if (is_final_count(t, true)) {
      // -q prints the count without its "=" frame.
      keep(line);
    } else if (in_short_summary && !report_section && t.starts_with("FAILED ")) {
      items.push_back({line, LineClass::failure});
    } else if (in_short_summary && !report_section && t.starts_with("ERROR ")) {
      items.push_back({line, LineClass::error});
    }
    ++i;
  }
  ClassCap cap = cap_lines_by_class(items);
  return compressor_result(output_text::join_trimmed_lines(cap.text), std::move(cap.dropped));
}

}  // namespace qor::compress::pytest
