#include "compress/compressors/go/compressor.h"

#include <array>
#include <optional>
#include <set>
#include <vector>

#include "compress/compressors/go/golangci.h"
#include "compress/compressors/json_fields.h"
#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::go {
namespace {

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
  if (!kept.empty()) return output_text::join_trimmed_lines(output_text::join_line_views(kept));
  if (other.empty()) return std::string(clean);
  std::string rest = output_text::strip_ansi(output_text::join_line_views(other));
  output_text::collapse_repeated_lines_in_place(rest);
  return output_text::join_trimmed_lines(rest);
}

bool is_result_line(std::string_view t) {
  return t == "PASS" || t == "FAIL" || starts_with_any(t, {"ok  ", "ok\t", "FAIL  ", "FAIL\t"});
}

}  // namespace

bool is_test_summary_line(std::string_view t) {
  return is_result_line(t) || starts_with_any(t, {"?   ", "?\t", "exit status "});
}

std::string compress_build_output(std::string_view output) { return diagnostics_or(output, "go build: ok"); }

// Vet's findings carry no marker of their own: every positioned line is one.
std::string compress_vet_output(std::string_view output) { return diagnostics_or(output, "go vet: clean"); }

namespace {

// The test a "=== RUN/CONT/NAME" line hands the output to, or nothing for any other line.
std::optional<std::string_view> running_test(std::string_view t) {
  for (std::string_view start : {"=== RUN", "=== CONT", "=== NAME"}) {
    if (t.starts_with(start)) return output_text::trim(t.substr(start.size()));
  }
  return std::nullopt;
}

// The test a "--- FAIL: name (0.00s)" line names.
std::optional<std::string_view> failed_test(std::string_view t) {
  constexpr std::string_view kFail = "--- FAIL: ";
  if (!t.starts_with(kFail)) return std::nullopt;
  const std::string_view rest = t.substr(kFail.size());
  return rest.substr(0, rest.find(' '));
}

bool is_verdict_or_marker(std::string_view t) { return starts_with_any(t, {"=== ", "--- "}); }

// go test -json: the events' "Output" texts in order make up what -v prints; a line that is not an
// event (a build error on standard error) stands as it is. Nothing when no line is an event.
// The event a line of `go test -json` holds, or nothing.
std::optional<json_fields::Json> test_event(std::string_view line) {
  const std::string_view t = output_text::trim(line);
  if (!t.starts_with('{') || !t.ends_with('}')) return std::nullopt;
  json_fields::Json event = json_fields::parse_whole(t);
  if (!event.is_object() || !json_fields::string_at(event, "Action")) return std::nullopt;
  return event;
}

std::optional<std::string> events_as_text(std::string_view output) {
  // Most outputs hold no event: they are not copied.
  if (!text::any_line(output, [](std::string_view line) { return test_event(line).has_value(); })) return std::nullopt;
  std::string text;
  text::for_each_line(output, [&](std::string_view line) {
    if (const auto event = test_event(line)) {
      if (const auto out = json_fields::string_at(*event, "Output")) text += *out;
      return;
    }
    text += line;
    text += '\n';
  });
  return text;
}

std::string reduce_test_output(std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  // With -v a test's messages come before its verdict: they are kept when the verdict is a failure.
  std::set<std::string_view> failed;
  for (std::string_view line : lines) {
    if (const auto name = failed_test(without_indent(line))) failed.insert(*name);
  }
  std::optional<std::string_view> current;
  std::size_t current_line = 0;  // the "=== RUN" line of `current`
  // The test whose messages the kept lines end with: a failing test's first message is headed by
  // its own "=== RUN" line, so that messages of table cases stay under their names.
  std::optional<std::string_view> headed;
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view t = without_indent(lines[i]);
    if (const auto name = running_test(t)) {
      current = name;
      current_line = i;
      ++i;
    } else if (is_download_notice(t)) {
      ++i;
    } else if (t.starts_with("--- FAIL")) {
      current.reset();
      headed.reset();
      kept.push_back(lines[i]);
      for (++i; i < lines.size(); ++i) {
        const std::string_view u = without_indent(lines[i]);
        if (running_test(u) || starts_with_any(u, {"--- PASS", "--- FAIL"}) || is_download_notice(u) ||
            is_test_summary_line(u)) {
          break;
        }
        kept.push_back(lines[i]);
      }
    } else {
      if (is_verdict_or_marker(t)) current.reset();
      const bool message = current && failed.contains(*current) && !is_test_summary_line(t) &&
                           !text::trim_whitespace(t).empty();
      // A test file that does not compile reports its positioned errors before "[build failed]".
      if (message) {
        if (headed != current) kept.push_back(lines[current_line]);
        headed = current;
        kept.push_back(lines[i]);
      } else if (!t.starts_with("--- PASS") &&
                 (starts_with_any(t, {"panic:", "fatal error:", "goroutine ", "created by ", "runtime."}) ||
                  is_test_summary_line(t) || is_diagnostic_line(t))) {
        headed.reset();
        kept.push_back(lines[i]);
      }
      ++i;
    }
  }
  return output_text::join_trimmed_lines(output_text::join_line_views(kept));
}

}  // namespace

std::string compress_test_output(std::string_view output) {
  if (const auto text = events_as_text(output)) return reduce_test_output(*text);
  return reduce_test_output(output);
}

bool GoCompressor::matches(std::string_view command) const {
  return output_text::leading_word(command) == "go";
}

CompressResult GoCompressor::compress(std::string_view command, std::string_view output) const {
  const std::vector<std::string_view> words = text::split_whitespace(command);
  const std::string_view sub = words.size() > 1 ? words[1] : std::string_view();
  if (sub == "build") return compressor_result(compress_build_output(output));
  if (sub == "test") return compressor_result(compress_test_output(output));
  if (sub == "vet") return compressor_result(compress_vet_output(output));
  return plain_cleanup(output);
}

bool GoCompressor::matches_output(std::string_view output) const {
  if (const auto text = events_as_text(output)) return matches_output(*text);
  bool run = false, verdict = false;
  return text::any_line(output, [&](std::string_view line) {
    const std::string_view t = without_indent(line);
    if (is_result_line(t)) return true;
    run = run || t.starts_with("=== RUN");
    verdict = verdict || t.starts_with("--- PASS:") || t.starts_with("--- FAIL:");
    return run && verdict;
  });
}

CompressResult GoCompressor::compress_output(std::string_view output) const {
  return compressor_result(compress_test_output(output));
}

}  // namespace qor::compress::go
