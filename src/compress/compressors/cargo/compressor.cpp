#include "compress/compressors/cargo/compressor.h"

#include <string>
#include <vector>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::cargo {
namespace {


std::string_view unindented(std::string_view line) {
  return line.substr(text::leading_whitespace(line).size());
}

bool starts_message(std::string_view t) {
  return t.starts_with("warning:") || t.starts_with("error:") || t.starts_with("error[");
}

bool is_closing(std::string_view t) { return t.starts_with("Finished ") || t.starts_with("test result:"); }

// "v" followed by digits and dots only.
bool is_plain_version(std::string_view word) {
  if (word.size() < 2 || word.front() != 'v') return false;
  for (char c : word.substr(1)) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// Joins a run of lines that lie next to each other in the output into one view over it.
std::string_view span(const std::vector<std::string_view>& lines, std::size_t first, std::size_t end) {
  const char* begin = lines[first].data();
  const char* stop = lines[end - 1].data() + lines[end - 1].size();
  return {begin, static_cast<std::size_t>(stop - begin)};
}

// A block's lines joined with "\n": a view of the output when no line ends in "\r\n", else a copy.
std::string_view block_text(const std::vector<std::string_view>& lines, std::size_t first, std::size_t end,
                            std::vector<std::string>& owned) {
  const std::string_view whole = span(lines, first, end);
  if (whole.find('\r') == std::string_view::npos) return whole;
  std::string joined;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) joined += '\n';
    joined.append(lines[i]);
  }
  owned.push_back(std::move(joined));
  return owned.back();
}

// What the tests printed while they ran is left out of the summary: the result then says it left
// output out, so the agent is pointed to the full capture rather than told the run said nothing.
CompressResult with_printed_output_marked(CompressResult r, bool printed) {
  if (printed) {
    r.omitted = true;
    r.tail_resumable = false;
  }
  return r;
}

CompressResult capped(const std::vector<ClassedText>& items) {
  ClassCap cap = cap_lines_by_class(items);
  return compressor_result(output_text::join_trimmed_lines(cap.text), std::move(cap.dropped));
}

bool is_failures_heading(std::string_view line) { return text::trim_whitespace(line) == "failures:"; }

// cargo's own status line: a capitalised word right-aligned in the first 12 columns, then the
// subject ("   Compiling a v0.1.0", "     Running unittests src/lib.rs", "   Doc-tests a").
bool is_status_line(std::string_view line) {
  constexpr std::size_t kColumn = 12;
  if (line.size() <= kColumn || line[kColumn] != ' ') return false;
  const std::string_view head = line.substr(0, kColumn);
  const std::size_t word = head.find_first_not_of(' ');
  if (word == std::string_view::npos || head[word] < 'A' || head[word] > 'Z') return false;
  for (char c : head.substr(word + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// The line of one test's outcome: "test a::b ... ok", "... FAILED", "... ignored" or "...
// ignored, reason". A test that printed while it ran (--nocapture) breaks it, and its text
// stands between "... " and the outcome.
bool is_outcome_line(std::string_view t) {
  if (!t.starts_with("test ")) return false;
  return t.ends_with(" ... ok") || t.ends_with(" ... FAILED") || t.ends_with(" ... ignored") ||
         t.find(" ... ignored, ") != std::string_view::npos;
}

}  // namespace

bool is_runner_line(std::string_view line) {
  const std::string_view t = text::trim_whitespace(line);
  return t.empty() || is_status_line(line) || is_test_summary_line(line) || is_outcome_line(t) ||
         t.starts_with("error: test failed, to rerun pass ");
}

bool is_stop_line(std::string_view line) {
  const std::string_view t = unindented(line);
  if (t == "Updating crates.io index") return true;
  if (t.starts_with("Compiling ")) {
    const std::vector<std::string_view> words = text::split_whitespace(t);
    return words.size() > 2 && is_plain_version(words[2]);
  }
  return starts_message(t) || is_closing(t);
}

bool is_test_summary_line(std::string_view line) {
  const std::string_view t = unindented(line);
  return t.starts_with("running ") || t.starts_with("test result:") || t.starts_with("Finished ") ||
         t.starts_with("error: could not compile");
}

bool is_test_output(std::string_view output) {
  return text::any_line(output, [](std::string_view line) {
    return line.starts_with("test result:") || line.starts_with("failures:") ||
           (line.starts_with("---- ") && line.ends_with(" stdout ----"));
  });
}

std::optional<std::string_view> find_subcommand(std::string_view command) {
  bool after_cargo = false;
  for (std::string_view word : text::split_whitespace(command)) {
    if (!after_cargo) {
      after_cargo = word == "cargo";
      continue;
    }
    if (!word.starts_with('-')) return word;
  }
  return std::nullopt;
}

CompressResult compress_build(std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  bool any_message = false;
  for (std::string_view line : lines) {
    if (starts_message(unindented(line))) {
      any_message = true;
      break;
    }
  }
  if (!any_message) return compressor_result(std::string(text::trim_trailing_whitespace(output)));

  std::vector<ClassedText> items;
  std::vector<std::string> owned;
  owned.reserve(lines.size());  // block texts point into it: it must not reallocate
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view t = unindented(lines[i]);
    if (starts_message(t)) {
      std::size_t end = i + 1;
      while (end < lines.size() && !is_stop_line(lines[end])) ++end;
      items.push_back({block_text(lines, i, end, owned),
                       t.starts_with("warning:") ? LineClass::warning : LineClass::error});
      i = end;
      continue;
    }
    if (is_closing(t)) items.push_back({lines[i], LineClass::essential});
    ++i;
  }
  return capped(items);
}

CompressResult compress_test(std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  bool failures = false;
  bool other_error = false;
  for (std::string_view line : lines) {
    if (is_failures_heading(line)) failures = true;
    const std::string_view t = unindented(line);
    if ((t.starts_with("error[") || t.starts_with("error:")) && !t.starts_with("error: could not compile")) {
      other_error = true;
    }
  }
  if (!failures) {
    // A test build that did not compile, or a test binary that crashed, has no failures list: its
    // compiler messages and cargo's own errors are what tells why.
    if (other_error) return compress_build(output);
    std::vector<std::string_view> kept;
    bool printed = false;
    for (std::string_view line : lines) {
      if (is_test_summary_line(line)) {
        kept.push_back(line);
      } else {
        printed = printed || !is_runner_line(line);
      }
    }
    return with_printed_output_marked(
        compressor_result(output_text::join_trimmed_lines(output_text::join_line_views(kept))), printed);
  }

  std::vector<ClassedText> items;
  std::vector<std::string> owned;
  owned.reserve(lines.size());
  bool printed = false;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view line = lines[i];
    const std::string_view t = unindented(line);
    if (t.starts_with("running ") || t.starts_with("test result:")) {
      items.push_back({line, LineClass::essential});
      ++i;
    } else if (is_failures_heading(line)) {
      std::size_t next = i + 1;
      while (next < lines.size() && text::trim_whitespace(lines[next]).empty()) ++next;
      if (next < lines.size() && lines[next].starts_with("---- ")) {
        items.push_back({line, LineClass::essential});
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < lines.size() && !unindented(lines[end]).starts_with("test result:")) ++end;
      items.push_back({block_text(lines, i, end, owned), LineClass::essential});
      i = end;
    } else if (line.starts_with("---- ")) {
      std::size_t end = i + 1;
      while (end < lines.size() && !lines[end].starts_with("---- ") &&
             !unindented(lines[end]).starts_with("test result:") && !is_failures_heading(lines[end])) {
        ++end;
      }
      items.push_back({block_text(lines, i, end, owned), LineClass::failure});
      i = end;
    } else {
      printed = printed || !is_runner_line(line);
      ++i;
    }
  }
  return with_printed_output_marked(capped(items), printed);
}

bool CargoCompressor::matches(std::string_view command) const {
  const std::vector<std::string_view> words = text::split_whitespace(command);
  return !words.empty() && words.front() == "cargo";
}

CompressResult CargoCompressor::compress(std::string_view command, std::string_view output) const {
  const std::string_view sub = find_subcommand(command).value_or(std::string_view());
  if (sub == "build" || sub == "check" || sub == "clippy") return compress_build(output);
  if (sub == "test") return compress_test(output);
  return plain_cleanup(output);
}

bool CargoCompressor::matches_output(std::string_view output) const { return is_test_output(output); }

CompressResult CargoCompressor::compress_output(std::string_view output) const { return compress_test(output); }

}  // namespace qor::compress::cargo
