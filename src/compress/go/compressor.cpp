/*
 * Shortens what the go tool prints, keeping the lines that carry a finding or a verdict. When the
 * command is known, its second word picks the treatment: build and vet share one line filter, test
 * has its own walk that keeps whole failure blocks, and the rest gets a plain cleanup. Without a
 * command, the output must first be recognised as a test run and then goes through that same walk.
 */
#include "compress/go/compressor.h"

#include <array>
#include <vector>

#include "compress/go/golangci.h"
#include "support/text.h"

namespace qor::compress::go {
namespace {

// Serves matching alone: the filters below keep the original line, so its indentation survives in
// the result.
std::string_view without_indent(std::string_view line) { return line.substr(text::leading_whitespace(line).size()); }

bool is_download_notice(std::string_view t) {
  return t.starts_with("go: downloading ") || t.starts_with("go: finding ") || t.starts_with("go: extracting ");
}

bool starts_with_any(std::string_view t, std::initializer_list<std::string_view> starts) {
  for (std::string_view s : starts) {
    if (t.starts_with(s)) return true;
  }
  return false;
}

// The positioned lines of a build or vet run; when there are none, whatever else it printed
// (a linker error, "no Go files in …", "cannot find main module"), and `clean` only when nothing
// but download notices and blank lines remains.
std::string diagnostics_or(std::string_view output, std::string_view clean) {
  std::vector<std::string_view> kept;
  std::vector<std::string_view> other;
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view t = without_indent(line);
    if (is_download_notice(t)) continue;
    if (is_diagnostic_line(t)) kept.push_back(line);
    else if (!text::trim_whitespace(line).empty()) other.push_back(line);
  }
  if (!kept.empty()) return generic::join_lines(generic::join_line_views(kept));
  if (other.empty()) return std::string(clean);
  // Colour codes go first, so that lines differing only in them count as repeats.
  std::string rest = generic::strip_ansi(generic::join_line_views(other));
  generic::collapse_repeated_lines_in_place(rest);
  return generic::join_lines(rest);
}

// Two spaces or a tab must follow the word unless it stands alone, so a printed "ok then" or
// "FAIL: x" does not count.
bool is_result_line(std::string_view t) {
  return t == "PASS" || t == "FAIL" || starts_with_any(t, {"ok  ", "ok\t", "FAIL  ", "FAIL\t"});
}

}  // namespace

// Such a line both closes a failure block and is kept in its own right.
bool is_test_summary_line(std::string_view t) {
  return is_result_line(t) || starts_with_any(t, {"?   ", "?\t", "exit status "});
}

std::string compress_build_output(std::string_view output) { return diagnostics_or(output, "go build: ok"); }

// Vet's findings carry no marker of their own: every positioned line is one.
std::string compress_vet_output(std::string_view output) { return diagnostics_or(output, "go vet: clean"); }

std::string compress_test_output(std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < lines.size();) {
    // Subtests print their markers indented; without the indent a nested "--- FAIL" opens a block
    // like an outer one.
    const std::string_view t = without_indent(lines[i]);
    if (is_download_notice(t) || t.starts_with("=== RUN")) {
      ++i;
    } else if (t.starts_with("--- FAIL")) {
      kept.push_back(lines[i]);
      // Stops at the closing line without consuming it, so the outer loop judges that line afresh.
      // Of "--- FAIL: TestA", "    got 1", "--- PASS: TestB", "FAIL", the first two and the last
      // are kept.
      for (++i; i < lines.size(); ++i) {
        const std::string_view u = without_indent(lines[i]);
        if (starts_with_any(u, {"=== RUN", "--- PASS", "--- FAIL"}) || is_download_notice(u) ||
            is_test_summary_line(u)) {
          break;
        }
        kept.push_back(lines[i]);
      }
    } else {
      // A test file that does not compile reports its positioned errors before "[build failed]".
      if (!t.starts_with("--- PASS") &&
          (starts_with_any(t, {"panic:", "fatal error:", "goroutine ", "created by ", "runtime."}) ||
           is_test_summary_line(t) || is_diagnostic_line(t))) {
        kept.push_back(lines[i]);
      }
      ++i;
    }
  }
  return generic::join_lines(generic::join_line_views(kept));
}

bool GoCompressor::matches(std::string_view command) const {
  return generic::leading_word(command) == "go";
}

CompressResult GoCompressor::compress(std::string_view command, std::string_view output) const {
  const std::vector<std::string_view> words = text::split_whitespace(command);
  // A bare "go" has no second word; the empty text matches no subcommand and ends in the plain
  // cleanup.
  const std::string_view sub = words.size() > 1 ? words[1] : std::string_view();
  if (sub == "build") return generic::compressor_result(compress_build_output(output));
  if (sub == "test") return generic::compressor_result(compress_test_output(output));
  if (sub == "vet") return generic::compressor_result(compress_vet_output(output));
  return generic::plain_cleanup(output);
}

// One result line settles it. Failing that, both a "=== RUN" and a verdict are needed, in either
// order, so a single stray marker is not enough.
bool GoCompressor::matches_output(std::string_view output) const {
  bool run = false, verdict = false;
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view t = without_indent(line);
    if (is_result_line(t)) return true;
    run = run || t.starts_with("=== RUN");
    verdict = verdict || t.starts_with("--- PASS:") || t.starts_with("--- FAIL:");
    if (run && verdict) return true;
  }
  return false;
}

CompressResult GoCompressor::compress_output(std::string_view output) const {
  return generic::compressor_result(compress_test_output(output));
}

}  // namespace qor::compress::go
