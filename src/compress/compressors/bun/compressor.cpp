/*
 * Shortens the output of bun's install, test and build subcommands, each by its own rules, and
 * only cleans up that of other subcommands. Test output is split into lines and searched for a
 * failure first: a passed run shrinks to the runner's name and the totals, while a failed run also
 * keeps its failure blocks, subject to the class caps. Small predicates classify single lines, and
 * both test paths share them. The lines are views into the output, so the output must stay alive
 * until the result text has been joined.
 */
#include "compress/compressors/bun/compressor.h"

#include <deque>
#include <vector>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::bun {
namespace {

// A printable ASCII byte is no white space and begins none: most lines of a run need no call.
bool is_plain_ascii(char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; }

// Returns a view into the same buffer. The first byte settles most lines; blank lines and those
// that begin with white space or a non-ASCII byte take the full test.
std::string_view without_leading_whitespace(std::string_view line) {
  if (!line.empty() && is_plain_ascii(line.front())) return line;
  line.remove_prefix(text::leading_whitespace(line).size());
  return line;
}

std::string_view without_trailing_whitespace(std::string_view line) {
  if (!line.empty() && is_plain_ascii(line.back())) return line;
  return text::trim_trailing_whitespace(line);
}

bool is_digits(std::string_view s) {
  // An empty text is refused, so a total whose number is missing does not pass as one.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits with at most one ".", at least one digit.
bool is_decimal(std::string_view s) {
  bool digit = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The first unit that ends the text decides, and no later one is tried. A unit must therefore be
// listed before a shorter one that it ends with: if "s" were tried before "ms", "12ms" would leave
// "12m" and fail.
bool is_duration(std::string_view s) {
  for (std::string_view unit : kDurationUnits) {
    if (s.ends_with(unit)) return is_decimal(s.substr(0, s.size() - unit.size()));
  }
  return false;
}

bool is_fail_line(std::string_view line) { return is_test_result_line(line, "(fail)"); }

std::string joined(const std::vector<std::string_view>& kept) {
  return output_text::join_trimmed_lines(output_text::join_line_views(kept));
}

// Whether the header at `at` heads a failure: a failing result comes before the next header or
// summary line. Each call reads only up to the next header, so a walk over all headers reads each
// line a bounded number of times.
bool heads_failure(const std::vector<std::string_view>& lines, std::size_t at) {
  for (std::size_t j = at + 1; j < lines.size(); ++j) {
    if (is_fail_line(lines[j])) return true;
    if (is_test_file_header(lines[j]) || is_summary_line(lines[j])) return false;
  }
  return false;
}

// A block begins either at an error message or at a numbered source line printed before it, such
// as "12 | expect(a).toBe(b)". The error must start the line, while the number may be indented.
bool starts_failure_block(std::string_view line) {
  if (line.starts_with("error:")) return true;
  const std::string_view t = without_leading_whitespace(line);
  return !t.empty() && t.front() >= '0' && t.front() <= '9' && t.find("| ") != std::string_view::npos;
}

// Lines for single passing tests match no branch and disappear. After the "Ran ..." line
// everything is kept unchanged, since it comes from after the test run.
CompressResult passed_run(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> kept;
  bool trailer = false;
  for (std::string_view line : lines) {
    if (trailer) {
      kept.push_back(line);
    } else if (line.starts_with("bun test v")) {
      kept.push_back(runner_name(line));
    } else if (is_summary_line(line)) {
      kept.push_back(strip_duration(line));
      trailer = is_ran_line(line);
    }
  }
  // When no known line was found, the whole output is returned instead, without colour codes and
  // with repeated lines collapsed.
  if (!kept.empty()) return compressor_result(joined(kept));
  const std::string all = output_text::join_line_views(lines);
  return compressor_result(output_text::collapse_repeated_lines(output_text::strip_ansi(all)));
}

// The entries of `lines` must be views into one buffer, in order, because a failure block is cut
// out as a single stretch from its first line to its last.
CompressResult failed_run(std::string_view output, const std::vector<std::string_view>& lines) {
  std::vector<ClassedText> items;
  // The headed failure blocks, which `items` points to; a deque does not move them as it grows.
  std::deque<std::string> blocks;
  std::string_view pending_header;
  bool has_pending = false, trailer = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (trailer) {
      items.push_back({line, LineClass::essential});
    } else if (line.starts_with("bun test v")) {
      items.push_back({runner_name(line), LineClass::essential});
    } else if (is_test_file_header(line)) {
      // A file header is held back until a failure block appears, and the headers of files without
      // failures are dropped. Only the first block after a header carries it.
      if (heads_failure(lines, i)) {
        pending_header = line;
        has_pending = true;
      }
    } else if (is_summary_line(line)) {
      items.push_back({strip_duration(line), LineClass::essential});
      trailer = is_ran_line(line);
    } else if (starts_failure_block(line)) {
      // The block takes in the "(fail)" line that closes it. If it starts at index 4 and that line
      // is at 9, it covers 4 to 9, and the walk goes on at 10.
      std::size_t end = i + 1;
      while (end < lines.size() && !is_fail_line(lines[end])) ++end;
      // No "(fail)" line follows, so the block runs through the last line. Stepping back keeps
      // lines[end] in range.
      if (end == lines.size()) --end;
      // The block's lines stand together in the output; a carriage return left before a line feed
      // inside goes when the lines are joined at the end.
      const char* const from = lines[i].data();
      const std::string_view block(from, static_cast<std::size_t>(lines[end].data() + lines[end].size() - from));
      if (has_pending) {
        std::string& headed = blocks.emplace_back();
        // Room for the header, one line feed and the block, so the appends below need a single
        // allocation.
        headed.reserve(pending_header.size() + 1 + block.size());
        headed.append(pending_header);
        headed.push_back('\n');
        headed.append(block);
        // The item views the finished string, so nothing may be appended to that string from here
        // on.
        items.push_back({headed, LineClass::failure});
        has_pending = false;
      } else {
        items.push_back({block, LineClass::failure});
      }
      i = end;
    }
  }
  if (items.empty()) return plain_cleanup(output);
  // A failure block goes in as one item. The runner's name and the totals are essential and so are
  // exempt from the caps.
  ClassCap cap = cap_lines_by_class(items);
  return compressor_result(output_text::join_trimmed_lines(cap.text), std::move(cap.dropped));
}

}  // namespace

// Only the first word counts, so a command that sets a variable before "bun" does not match. A
// blank command has no words and is refused before front() is called.
bool BunCompressor::matches(std::string_view command) const {
  const std::vector<std::string_view> words = text::split_whitespace(command);
  return !words.empty() && words.front() == "bun";
}

CompressResult BunCompressor::compress(std::string_view command, std::string_view output) const {
  // Without a listed subcommand this is empty, matches no branch below and ends in the plain
  // cleanup.
  const std::string_view sub = output_text::listed_word_after(command, "bun", kSubcommands).value_or("");
  if (sub == "install" || sub == "i" || sub == "add" || sub == "remove") {
    return compressor_result(compress_install(output));
  }
  if (sub == "test") return compress_test(output);
  if (sub == "build") return compress_build(output);
  return plain_cleanup(output);
}

// Asks for both a result line and the "Ran ..." total, in either order. The flags live outside the
// callback because the two stand on different lines, and the search succeeds at the line that
// completes the pair.
bool BunCompressor::matches_output(std::string_view output) const {
  bool result = false, ran = false;
  return text::any_line(output, [&](std::string_view line) {
    result = result || is_test_result_line(line, "(pass)") || is_fail_line(line);
    ran = ran || is_ran_line(line);
    return result && ran;
  });
}

// Used without a command line. Test output is the one form that matches_output recognises, so it
// is treated as such.
CompressResult BunCompressor::compress_output(std::string_view output) const { return compress_test(output); }

bool is_test_result_line(std::string_view line, std::string_view marker) {
  // The marker test first: most lines of a run fail it, and trimming the end costs more.
  std::string_view u = without_leading_whitespace(line);
  if (!u.starts_with(marker)) return false;
  u = without_trailing_whitespace(u);
  // Both markers in use are six characters long, so a bare marker with no name or time ends here.
  if (u.size() <= 6) return false;
  std::string_view r = u.substr(marker.size());
  if (text::whitespace_char_length(r) == 0) return false;
  r.remove_prefix(text::leading_whitespace(r).size());
  // The last " [" is taken because a test's name may contain brackets. For "(pass) adds [0.12ms]"
  // the rest is "adds [0.12ms]", the bracket is found at index 4, and "0.12ms" goes to
  // is_duration. A missing name leaves "[0.12ms]", which has no blank before the bracket and is
  // refused.
  const std::size_t open = r.rfind(" [");
  if (open == std::string_view::npos || !r.ends_with(']')) return false;
  if (text::trim_whitespace(r.substr(0, open)).empty()) return false;
  const std::size_t from = open + 2;
  if (from > r.size() - 1) return false;
  return is_duration(r.substr(from, r.size() - 1 - from));
}

// Takes "Ran 12 tests across 3 files. [45.00ms]" apart: "12" and "3" must be digits, and the tail
// "s. [45.00ms]" must begin with the plural ending; a single file leaves ". [" instead. Leading
// white space is not skipped, so callers that allow it strip it first.
bool is_ran_line(std::string_view s) {
  if (!s.starts_with("Ran ")) return false;
  s.remove_prefix(4);
  const std::size_t across = s.find(" tests across ");
  if (across == std::string_view::npos || !is_digits(s.substr(0, across))) return false;
  const std::string_view right = s.substr(across + std::string_view(" tests across ").size());
  const std::size_t file = right.find(" file");
  if (file == std::string_view::npos || !is_digits(right.substr(0, file))) return false;
  const std::string_view tail = right.substr(file + std::string_view(" file").size());
  return tail.starts_with(". [") || tail.starts_with("s. [");
}

bool is_summary_line(std::string_view line) {
  const std::string_view t = without_leading_whitespace(line);
  if (is_ran_line(t)) return true;
  // The first word is all digits exactly when the run of digits is followed by white space (or
  // ends the line, which leaves nothing to begin with a count's word).
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // White space must follow the number: " 3 pass" goes on to the word test, while "3pass" is
  // refused.
  if (digits == 0 || text::whitespace_char_length(t.substr(digits)) == 0) return false;
  const std::string_view rest = without_leading_whitespace(t.substr(digits));
  return rest.starts_with("pass") || rest.starts_with("fail") || rest.starts_with("expect()");
}

// Accepts a line such as "src/a.test.ts:". Trimming the end first lets a carriage return after the
// colon pass. An indented line or a name with a blank inside is refused, which keeps ordinary
// messages that end in a colon out.
bool is_test_file_header(std::string_view line) {
  line = without_trailing_whitespace(line);
  if (line.empty() || line.front() == ' ' || !line.ends_with(':')) return false;
  const std::string_view name = line.substr(0, line.size() - 1);
  if (name.find(' ') != std::string_view::npos) return false;
  for (std::string_view part : {".test.", ".spec.", "_test.", "_spec."}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// Cuts off the version, so the result does not change with it. If " v" is absent, the search gives
// npos and the whole line is returned.
std::string_view runner_name(std::string_view line) { return line.substr(0, line.find(" v")); }

std::string_view strip_duration(std::string_view line) {
  // Other totals carry no time and pass through unchanged. For a line that passes, the search
  // below must succeed, because is_ran_line has already demanded a " [" after the file count.
  if (!is_ran_line(without_leading_whitespace(line))) return line;
  return line.substr(0, line.rfind(" ["));
}

std::string compress_install(std::string_view output) {
  std::vector<std::string_view> kept;
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view u = text::trim_whitespace(line);
    // Skips blank lines and progress lines made of dots alone; for an empty text the search gives
    // npos as well.
    if (u.find_first_not_of('.') == std::string_view::npos) continue;
    // Progress lines are dropped before the result test, so one that happens to mention installed
    // packages is not kept.
    if (u.starts_with("Resolving") || u.starts_with("Resolved") || u.starts_with("Downloaded") ||
        u.starts_with("Extracted")) {
      continue;
    }
    const std::string_view t = without_leading_whitespace(line);
    const bool result = t.find("packages installed") != std::string_view::npos ||
                        t.find("package installed") != std::string_view::npos;
    if (result || t.starts_with("error:") || t.starts_with("bun install error:") || t.starts_with("Saved lockfile")) {
      kept.push_back(line);
    }
  }
  return joined(kept);
}

CompressResult compress_build(std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  std::vector<ClassedText> items;
  items.reserve(lines.size());
  for (std::string_view line : lines) {
    const std::string_view t = without_leading_whitespace(line);
    // A line such as "[12 ms] bundle" is a timing line and may be capped. Other lines are
    // essential, so errors and the list of built files survive in full.
    const bool timing = t.starts_with('[') && t.find(" ms]") != std::string_view::npos;
    items.push_back({line, timing ? LineClass::timing_line : LineClass::essential});
  }
  ClassCap cap = cap_lines_by_class(items);
  return compressor_result(output_text::join_trimmed_lines(cap.text), std::move(cap.dropped));
}

CompressResult compress_test(std::string_view output) {
  const std::vector<std::string_view> lines = text::split_lines(output);
  if (lines.empty()) return compressor_result(std::string(output));
  // The whole output is searched before a form is chosen, because passed_run would drop the
  // failure details. One failing result or error line is enough.
  bool failed = false;
  for (std::string_view line : lines) {
    if (line.starts_with("error:") || is_fail_line(line)) {
      failed = true;
      break;
    }
  }
  return failed ? failed_run(output, lines) : passed_run(lines);
}

}  // namespace qor::compress::bun
