#include "compress/pipeline.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "compress/compressors/compressor.h"
#include "compress/compressors/json_fields.h"
#include "compress/filters/strip_matcher.h"
#include "compress/normalize.h"
#include "compress/output_text.h"
#include "support/text.h"
#include "tokenizer/claude.h"

namespace qor::compress {
namespace {

CompressResult plain(std::string text) {
  CompressResult r;
  r.text = std::move(text);
  return r;
}

// The pieces between line feeds, a last empty piece not counted.
std::uint64_t line_count(std::string_view text) {
  return text::count_line_feeds(text) + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool is_filter_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte offset of the character `chars` characters from the start.
std::size_t byte_offset_of_char(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 0) break;
      --chars;
    }
  }
  return i;
}

// A line longer than `line_max` characters as its first and last h characters around "…".
void truncate_lines(std::vector<std::string_view>& lines, std::uint64_t line_max, std::vector<std::string>& owned) {
  const std::uint64_t h = line_max < 3 ? 0 : (line_max - 3) / 2;
  // The truncated copies must not move while views point into them.
  std::size_t long_lines = 0;
  for (auto l : lines) long_lines += l.size() > line_max && utf8_chars(l) > line_max;
  owned.reserve(long_lines);
  for (auto& l : lines) {
    if (l.size() <= line_max) continue;  // bytes bound characters
    const std::size_t chars = utf8_chars(l);
    if (chars <= line_max) continue;
    std::string cut(l.substr(0, byte_offset_of_char(l, h)));
    cut.append("\u2026");
    cut.append(l.substr(byte_offset_of_char(l, chars - h)));
    owned.push_back(std::move(cut));
    l = owned.back();
  }
}

CompressResult apply_class_cap(const toml_filter::ClassCap& cap, const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> remaining;
  remaining.reserve(lines.size());
  std::uint64_t seen = 0, omitted = 0;
  for (auto l : lines) {
    const bool in_class = cap.patterns.empty() || toml_filter::any_matches(cap.patterns, l);
    if (in_class && ++seen > cap.max) {
      ++omitted;
      continue;
    }
    remaining.push_back(l);
  }
  CompressResult r;
  r.text = output_text::join_nonempty_trimmed_lines(remaining);
  if (omitted) {
    r.omitted_by_class[cap.line_class] = omitted;
    r.omitted = true;
    r.tail_resumable = false;
  }
  return r;
}

CompressResult apply_cap(const toml_filter::CompiledFilter& f, std::vector<std::string_view> lines,
                         std::uint64_t lines_before_strip) {
  const std::uint64_t n = lines.size();
  const std::uint64_t m = f.max_lines;
  if (n <= m) return plain(output_text::join_line_views(lines));
  CompressResult r;
  r.omitted = true;
  r.tail_resumable = false;
  if (m == 0) return r;
  std::vector<std::string_view> chosen;
  switch (f.keep) {
    case toml_filter::CapKeep::head:
      chosen.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(m));
      break;
    case toml_filter::CapKeep::middle: {
      const std::uint64_t first = m / 2;
      chosen.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
      chosen.insert(chosen.end(), lines.end() - static_cast<std::ptrdiff_t>(m - first), lines.end());
      break;
    }
    case toml_filter::CapKeep::tail:
      chosen.assign(lines.end() - static_cast<std::ptrdiff_t>(m), lines.end());
      // Only a tail of the unstripped output can be resumed from its line number.
      if (n == lines_before_strip) {
        r.tail_resumable = true;
        r.tail_from_line = n - m + 1;
      }
      break;
  }
  r.text = output_text::join_line_views(chosen);
  return r;
}

// Whether `text` costs more tokens than `output`. Most texts are far shorter than what they reduce:
// a head of the output, cut at a line feed, that already costs more settles it without counting the
// whole output.
bool costs_more(std::string_view text, std::string_view output) {
  const std::uint64_t cost = tokenizer::claude::count_tokens(text);
  std::string_view head = output.substr(0, std::min(output.size(), 4 * text.size() + 4096));
  if (head.size() < output.size()) head = head.substr(0, head.rfind('\n') + 1);
  const std::uint64_t head_cost = tokenizer::claude::count_tokens(head);
  if (head_cost > cost) return false;
  return cost > (head.size() == output.size() ? head_cost : tokenizer::claude::count_tokens(output));
}

// A compressor's result, or the generic road's text when the result would cost more tokens than
// the cleaned output it reduces. A blank output may still be summed up ("go build: ok").
CompressResult reduced_or_generic(CompressResult r, std::string_view cleaned) {
  if (!text::trim_whitespace(cleaned).empty() && costs_more(r.text, cleaned)) {
    return plain(output_text::default_treatment(cleaned));
  }
  return r;
}

// Whether the text, white space around it allowed, is one JSON object or array.
bool is_json_value(std::string_view text) {
  const std::string_view t = text::trim_whitespace(text);
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return false;
  return !json_fields::parse_whole(t).is_discarded();
}

// Only a run that completed with exit status 0 may be summed up as a success.
bool run_succeeded(const TaskFacts& facts) { return facts.status == "completed" && facts.exit_code == 0; }

// A time limit in seconds, without a fraction when it is whole: "1", "0.5".
std::string seconds_text(std::uint64_t ms) {
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  return s;
}

// What stands for the silence of a run that did not succeed: how it ended.
std::string no_output_text(const TaskFacts& facts) {
  if (facts.status == "timed_out") {
    return facts.timeout_ms ? fmt::format("no output; timed out after {} s", seconds_text(*facts.timeout_ms))
                            : std::string("no output; timed out");
  }
  if (facts.status == "killed") return "no output; killed";
  if (facts.exit_code) return fmt::format("no output; exit {}", *facts.exit_code);
  if (facts.status != "completed" && !facts.status.empty()) return fmt::format("no output; {}", facts.status);
  return "no output; no exit status";
}

// Whether a line of a compressor's summary quotes the output: a piece of it between the marks a
// summary joins quoted parts with ("src/a.ts:1:7 This variable is unused.", "lint/x (1)") long
// enough not to be one of the compressor's own words. A report read from JSON keeps no line of the
// output whole, yet quotes its rule names, messages and test names.
bool quotes_output(std::string_view t, std::string_view cleaned) {
  constexpr std::size_t kQuoted = 12;
  constexpr std::string_view kJoins = ":()[]|,;\"";
  std::size_t start = 0;
  while (start <= t.size()) {
    const std::size_t end = std::min(t.find_first_of(kJoins, start), t.size());
    const std::string_view piece = output_text::trim(t.substr(start, end - start));
    if (piece.size() >= kQuoted && cleaned.find(piece) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// Whether some line of a compressor's text is the output's own, or quotes it: a text made only of
// the compressor's words ("No errors.", "go vet: clean") says nothing of why a run failed. The
// first lines settle it for any text that keeps output, so only a text of summaries is read
// through.
bool keeps_output_line(std::string_view text, std::string_view cleaned) {
  bool kept = false;
  std::size_t read = 0;
  text::any_line(text, [&](std::string_view line) {
    const std::string_view t = output_text::trim(line);
    if ((t.size() >= 3 && cleaned.find(t) != std::string_view::npos) || quotes_output(t, cleaned)) kept = true;
    return kept || ++read >= 64;
  });
  return kept;
}

// "... (N more)": the collapse of a run of repeated lines, which leaves nothing unsaid.
bool is_repeat_marker(std::string_view t) {
  if (!t.starts_with("... (") || !t.ends_with(" more)")) return false;
  const std::string_view n = t.substr(5, t.size() - 5 - 6);
  return !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
}

// "+N more …" ("+12 more diagnostics for this rule", "+3 more failures").
bool is_count_of_more(std::string_view t) {
  if (!t.starts_with('+')) return false;
  const std::size_t digits = t.find_first_not_of("0123456789", 1);
  return digits > 1 && digits != std::string_view::npos && t.substr(digits).starts_with(" more ");
}

// Whether a compressor's text says it left part of the output out: a line of its own, not one of
// the output's, that begins "... " ("... and 14 more", "... truncated 211 lines", "... +4 -2 in 9
// more lines"), "...<truncated " or "+N more ", other than the marker of repeated lines.
// Compressors mark every cut so; the result then says it too, and the agent is pointed to the full
// capture.
bool has_cut_line(std::string_view text, std::string_view cleaned) {
  return text::any_line(text, [&](std::string_view line) {
    const std::string_view t = output_text::trim(line);
    return ((t.starts_with("... ") && !is_repeat_marker(t)) || t.starts_with("...<truncated ") ||
            is_count_of_more(t)) &&
           cleaned.find(t) == std::string_view::npos;
  });
}

// A compressor's result marked as leaving output out when its text says it cut some.
CompressResult with_cuts_marked(CompressResult r, std::string_view cleaned) {
  if (!r.omitted && has_cut_line(r.text, cleaned)) {
    r.omitted = true;
    r.tail_resumable = false;
    r.tail_from_line.reset();
  }
  return r;
}

// A compressor's text for a run that did not succeed stands only when it keeps something the
// run printed; otherwise the cleaned output is shown.
CompressResult shown_for_run(CompressResult r, std::string_view cleaned, bool succeeded) {
  if (succeeded || keeps_output_line(r.text, cleaned)) return r;
  return plain(output_text::default_treatment(cleaned));
}

}  // namespace

std::optional<std::string_view> KeptLines::next_kept_line() {
  while (pos_ < text_.size()) {
    const void* nl = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = nl ? end + 1 : text_.size();
    if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (filter_.strip_matcher ? filter_.strip_matcher->matches(line) : toml_filter::any_matches(filter_.strip, line)) {
      continue;
    }
    return line;
  }
  return std::nullopt;
}

std::string_view filter_key(std::string_view command) {
  for (std::string_view word : text::split_whitespace(command)) {
    if (is_filter_assignment(word)) continue;
    const std::size_t sep = word.find_last_of("/\\");
    return sep == std::string_view::npos ? word : word.substr(sep + 1);
  }
  return {};
}

CompressResult apply_filter(const toml_filter::CompiledFilter& f, std::string input, bool succeeded) {
  const std::uint64_t lines_before_strip = line_count(input);
  const bool blank = text::trim_whitespace(input).empty();

  // The kept lines, joined with "\n", moved down over the stripped ones: every write lands behind
  // the line being read.
  std::size_t w = 0;
  std::uint64_t kept_count = 0;
  {
    char* const buf = input.data();
    KeptLines kept(f, input);
    while (auto line = kept.next_kept_line()) {
      if (kept_count++) buf[w++] = '\n';
      std::memmove(buf + w, line->data(), line->size());
      w += line->size();
    }
  }
  input.resize(w);

  // A summary of success never stands in for the output of a failed run.
  if (succeeded && f.shortcircuit && re2::RE2::PartialMatch(input, *f.shortcircuit->when)) {
    CompressResult r = plain(f.shortcircuit->replacement);
    if (!blank) {
      r.omitted = true;
      r.tail_resumable = false;
    }
    return r;
  }

  std::vector<std::string_view> lines;
  if (kept_count > 0) {
    lines.reserve(kept_count);
    std::string_view rest = input;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      lines.push_back(rest.substr(0, nl));
    }
    lines.push_back(rest);
  }

  std::vector<std::string> owned;
  if (f.line_max != toml_filter::kNoLimit) truncate_lines(lines, f.line_max, owned);

  if (f.class_cap) return apply_class_cap(*f.class_cap, lines);
  // Nothing cut and nothing capped: the joined lines are the text already.
  if (owned.empty() && lines.size() <= f.max_lines) return plain(std::move(input));
  return apply_cap(f, std::move(lines), lines_before_strip);
}

std::optional<CompressResult> CompressionPipeline::run_compressors(std::string_view command,
                                                                   std::string_view cleaned) const {
  for (const auto& c : compressors_) {
    if (!c->is_fallback() && c->matches(command)) return c->compress(command, cleaned);
  }
  for (const auto& c : compressors_) {
    if (!c->is_fallback() && c->matches_output(cleaned)) return c->compress_output(cleaned);
  }
  // A package manager runs every other tool: it is chosen by its own output, and by its command
  // line only when no tool was recognised.
  for (const auto& c : compressors_) {
    if (c->is_fallback() && c->matches_output(cleaned)) return c->compress_output(cleaned);
  }
  for (const auto& c : compressors_) {
    if (c->is_fallback() && c->matches(command)) return c->compress(command, cleaned);
  }
  return std::nullopt;
}

CompressResult CompressionPipeline::compress_command_output(std::string_view command, std::string output,
                                                            TaskFacts facts) const {
  if (!enabled_->load(std::memory_order_relaxed)) return plain(std::move(output));
  // A report written to standard output reads as one JSON value only without standard error's
  // text behind it. Such a value holds no escape, so it stands unchanged at the cleaned output's
  // start too.
  std::optional<std::size_t> report_end;
  const std::string_view whole = output;
  if (facts.stdout_end && *facts.stdout_end < output.size() &&
      !text::trim_whitespace(whole.substr(*facts.stdout_end)).empty() &&
      is_json_value(whole.substr(0, *facts.stdout_end))) {
    report_end = facts.stdout_end;
  }
  return compress_selected(command, std::move(output), facts, report_end);
}

CompressResult CompressionPipeline::compress_selected(std::string_view command, std::string output,
                                                      const TaskFacts& facts,
                                                      std::optional<std::size_t> report_end) const {
  const bool succeeded = run_succeeded(facts);
  return filters_->read([&](const FilterRegistry& registry) {
    // Control characters would reach the agent as they are; escapes go first, as stripping reads them.
    output_text::replace_control_characters_in_place(output, /*keep_escape=*/true);
    // Most outputs hold no escape at all: then the cleaned output is the output, not a copy.
    std::optional<std::string> stripped;
    if (output_text::has_escape(output)) {
      stripped = output_text::strip_ansi(output);
      // Escapes the first pass joined together go in a second; an escape left then is shown replaced.
      if (output_text::has_escape(*stripped)) {
        output_text::strip_ansi_in_place(*stripped);
        output_text::replace_control_characters_in_place(*stripped, /*keep_escape=*/false);
      }
    }
    const std::string_view cleaned = stripped ? std::string_view(*stripped) : std::string_view(output);
    // Whatever road the output takes, a run that did not succeed and printed nothing says how it
    // ended; a summary of the tool's own could read as a success.
    if (!succeeded && output_text::trim(cleaned).empty()) return plain(no_output_text(facts));
    const std::optional<std::string> normalized = normalize_command(command);
    const std::string_view selection = normalized ? std::string_view(*normalized) : command;

    // A compressor that takes the report reads it alone; the note then points to both files.
    if (report_end) {
      const std::string_view report = cleaned.substr(0, *report_end);
      if (auto r = run_compressors(selection, report)) {
        CompressResult out = with_cuts_marked(reduced_or_generic(std::move(*r), report), report);
        if (!succeeded && !keeps_output_line(out.text, cleaned)) return plain(output_text::default_treatment(cleaned));
        out.omitted = true;
        out.tail_resumable = false;
        out.tail_from_line.reset();
        return out;
      }
    }
    if (auto r = run_compressors(selection, cleaned)) {
      return shown_for_run(with_cuts_marked(reduced_or_generic(std::move(*r), cleaned), cleaned), cleaned, succeeded);
    }
    const std::string_view key = filter_key(selection);
    if (const toml_filter::CompiledFilter* f = key.empty() ? nullptr : registry.find(key)) {
      std::string& input = f->ansi_strip && stripped ? *stripped : output;
      if (succeeded) return apply_filter(*f, std::move(input), true);
      // The filter's lines are the output's own; only when it keeps none is the output shown.
      CompressResult r = apply_filter(*f, input, false);
      return output_text::trim(r.text).empty() ? plain(output_text::default_treatment(cleaned)) : r;
    }
    std::string text = stripped ? std::move(*stripped) : std::move(output);
    output_text::collapse_repeated_lines_in_place(text);
    return plain(std::move(text));
  });
}

}  // namespace qor::compress
