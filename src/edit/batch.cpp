/*
 * Finds where each edit of a batch falls in a text, then rewrites the text in one go. locate_edit
 * turns a request into a byte range through locate_match or locate_lines; apply_located sorts the
 * ranges, refuses overlaps and makes the replacements. Both must be given the same unchanged text,
 * because the ranges are offsets into it.
 */
#include "edit/batch.h"

#include <algorithm>

#include <fmt/format.h>

#include "edit/primitives.h"
#include "fuzzy_match/fuzzy_match.h"
#include "support/log.h"

namespace qor::edit {

namespace {

// The target the batch command has always logged under, so that log filters keep matching.
constexpr std::string_view kLogTarget = "qor::commands::batch";

Refusal edit_failed(std::string message) { return {"batch_edit_failed", std::move(message)}; }

tl::expected<LocatedEdit, Refusal> locate_match(std::string_view text, const BatchEdit& e, std::size_t i) {
  const auto matches = fuzzy_match::find_matches(text, e.match);
  if (matches.empty()) {
    return tl::unexpected(edit_failed(fmt::format("batch: edit[{}] match '{}' not found in file", i, e.match)));
  }
  if (matches.front().pass > 1) {
    log::debug(kLogTarget, "batch: edit[{}] fuzzy match (pass {}) for '{}'", i, matches.front().pass, e.match);
  }
  std::size_t chosen = 0;
  // A single match is taken without looking at occurrence; with three matches occurrence is
  // required and may be 0 to 2.
  if (matches.size() > 1) {
    if (!e.occurrence) {
      return tl::unexpected(edit_failed(
          fmt::format("batch: edit[{}] match '{}' is ambiguous ({} occurrences, expected 1). Use 'occurrence' "
                      "field (0-indexed) to select which one.",
                      i, e.match, matches.size())));
    }
    if (*e.occurrence >= matches.size()) {
      return tl::unexpected(edit_failed(fmt::format("batch: edit[{}] occurrence {} out of range (found {} occurrences)",
                                                    i, *e.occurrence, matches.size())));
    }
    chosen = static_cast<std::size_t>(*e.occurrence);
  }
  const auto& m = matches[chosen];
  return LocatedEdit{m.start, m.start + m.len, e.replacement, i};
}

tl::expected<LocatedEdit, Refusal> locate_lines(std::string_view text, const BatchEdit& e, std::size_t i) {
  if (e.fault) return tl::unexpected(Refusal{"invalid_request", fmt::format("batch: edit[{}] {}", i, *e.fault)});
  const std::uint64_t n = fuzzy_match::split_lines(text).size();
  const std::uint64_t k = e.line_start - 1;
  auto line_offset = [&](std::uint64_t line) {
    // Any line past the last one maps to the end of the text, so a range can take in the whole
    // last line.
    return line >= n ? text.size() : line_col_to_offset(text, static_cast<std::uint32_t>(line), 0);
  };
  std::string t = e.content;
  auto end_with_newline = [&] {
    if (t.empty() || t.back() != '\n') t += '\n';
  };
  if (k > n) {
    return tl::unexpected(edit_failed(
        fmt::format("batch: edit[{}] line_start {} out of range (file has {} lines)", i, e.line_start, n)));
  }
  if (k == n) {  // after the last line, whatever line_end says
    // Keeps the new line off the end of an unfinished one: text a and content b, neither with a
    // newline, give a, newline, b, newline.
    if ((text.empty() || text.back() != '\n') && (t.empty() || t.front() != '\n')) t.insert(t.begin(), '\n');
    end_with_newline();
    return LocatedEdit{text.size(), text.size(), std::move(t), i};
  }
  if (e.line_end < k) {
    return tl::unexpected(Refusal{
        "invalid_request", fmt::format("batch: edit[{}] line_start {} > line_end {}", i, e.line_start, e.line_end)});
  }
  if (e.line_end == k) {  // an insertion before line_start
    end_with_newline();
    const std::size_t at = line_offset(k);
    return LocatedEdit{at, at, std::move(t), i};
  }
  const std::size_t start = line_offset(k);
  const std::size_t end = line_offset(std::min(e.line_end, n));
  // If the replaced range ended in a newline, the new text must too, or the following line would
  // be joined to it. Empty content stays empty, which deletes the lines.
  if (!t.empty() && end > 0 && text[end - 1] == '\n' && t.back() != '\n') t += '\n';
  return LocatedEdit{start, end, std::move(t), i};
}

}  // namespace

tl::expected<LocatedEdit, Refusal> locate_edit(std::string_view text, const BatchEdit& e, std::size_t i) {
  return e.match_form ? locate_match(text, e, i) : locate_lines(text, e, i);
}

tl::expected<std::string, Refusal> apply_located(std::string_view text, std::vector<LocatedEdit> edits) {
  // From the end of the text to its start, so every offset stays valid; edits at one position are
  // applied in the order given, each landing in front of the ones before it.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const LocatedEdit& a, const LocatedEdit& b) { return a.start > b.start; });
  // An edit given after another at the same position may only insert; anything else would
  // replace text the earlier one put there.
  for (std::size_t i = 0; i + 1 < edits.size(); ++i) {
    const LocatedEdit& e = edits[i];
    const LocatedEdit& f = edits[i + 1];
    // Testing neighbours is enough, since starts never rise along the sorted list. With [5..8) and
    // [0..6), 6 > 5 is refused; [0..5) only touches and passes.
    if (f.end > e.start) {
      return tl::unexpected(Refusal{"overlapping_edits",
                                    fmt::format("batch: edits overlap \u2014 edit at bytes [{}..{}) overlaps with "
                                                "edit at bytes [{}..{})",
                                                f.start, f.end, e.start, e.end)});
    }
  }
  std::string edited(text);
  for (const auto& e : edits) {
    auto next = replace_byte_range(edited, e.start, e.end, e.new_text);
    // A failed replacement returns its own code and message, and the partly edited copy is
    // dropped.
    if (!next) return tl::unexpected(Refusal{std::string(next.error().code()), next.error().message()});
    edited = std::move(*next);
  }
  return edited;
}

}  // namespace qor::edit
