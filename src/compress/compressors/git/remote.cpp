/*
 * Push, pull and fetch run through one pipeline, compress_remote, and differ only in the
 * RemoteRules they pass. Each step can end the run, so the order sets the precedence: an error
 * line wins over the up-to-date line, and that over picking lines. If no line is picked, the
 * default treatment gets the whole output, so unfamiliar text is not replaced by nothing. Stash
 * stands apart, because its treatment depends on the action named in the command.
 */
#include "compress/compressors/git/remote.h"

#include <vector>

#include "compress/compressors/git/shared.h"
#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::git {
namespace {

constexpr std::size_t kRemoteLines = 50;
constexpr std::size_t kStashStatusLines = 20;

// One side of a range of two commit hashes: 4 to 40 hexadecimal digits.
bool is_hash_part(std::string_view s) { return s.size() >= 4 && s.size() <= 40 && is_hex_digits(s); }

// The first word: up to the first Unicode white-space character.
std::string_view first_word(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (text::whitespace_char_length(t.substr(i))) return t.substr(0, i);
  }
  return t;
}

bool is_push_line(std::string_view line) { return line.starts_with("To ") || is_ref_update_line(line); }
bool is_fetch_line(std::string_view line) { return line.starts_with("From ") || is_ref_update_line(line); }
bool is_pull_line(std::string_view line) {
  const std::string_view trimmed = text::trim_whitespace(line);
  // Ref updates are not asked for here, unlike in the push and fetch tests, so a pull is told by
  // its merge lines and its diffstat summary.
  return without_leading_whitespace(line).starts_with("Updating ") || trimmed == "Fast-forward" ||
         trimmed.starts_with("Merge made by ") || is_diffstat_summary(line);
}

// What push, pull and fetch share: silence, errors, the up-to-date line, then the kept lines.
struct RemoteRules {
  std::string (*on_empty)(std::string_view output);
  std::string_view up_to_date;  // empty: no such step
  bool (*keeps)(std::string_view line);
  // Whether a kept line also loses its leading white space: the indented diffstat summary of a
  // pull reads as a line of its own.
  bool trim_leading;
  std::string_view label;
};

std::string compress_remote(std::string_view output, const RemoteRules& rules) {
  if (text::trim_whitespace(output).empty()) return rules.on_empty(output);
  if (has_error_line(output)) return output_text::join_trimmed_lines(output);
  const std::vector<std::string_view> lines = text::split_lines(output);
  if (!rules.up_to_date.empty()) {
    for (std::string_view line : lines) {
      // The whole trimmed line must equal the text. Once it does, that line alone is the result
      // and the others are dropped.
      if (text::trim_whitespace(line) == rules.up_to_date) return std::string(text::trim_trailing_whitespace(line));
    }
  }
  std::vector<std::string_view> kept;
  for (std::string_view line : lines) {
    if (!rules.keeps(line)) continue;
    line = text::trim_trailing_whitespace(line);
    kept.push_back(rules.trim_leading ? without_leading_whitespace(line) : line);
  }
  if (kept.empty()) return default_treatment(output);
  return cap_list(kept, rules.label, kRemoteLines);
}

std::string fetch_ok(std::string_view) { return "git fetch: ok"; }

}  // namespace

// The arrow is required in both accepted forms. " * [new branch] topic -> topic" passes by its
// leading mark; "1a2b3c4..5d6e7f8 main -> main" has no mark and passes because both sides of ".."
// are hashes. A sentence that merely contains an arrow has neither and is refused.
bool is_ref_update_line(std::string_view line) {
  const std::string_view t = without_leading_whitespace(line);
  if (t.find(" -> ") == std::string_view::npos) return false;
  if (!t.empty() && std::string_view("!*+-=").find(t.front()) != std::string_view::npos) return true;
  const std::string_view word = first_word(t);
  const std::size_t dots = word.find("..");
  return dots != std::string_view::npos && is_hash_part(word.substr(0, dots)) && is_hash_part(word.substr(dots + 2));
}

std::string compress_push(std::string_view output) {
  return compress_remote(output, {default_treatment, "Everything up-to-date", is_push_line, false, "push lines"});
}

std::string compress_pull(std::string_view output) {
  return compress_remote(output, {default_treatment, "Already up to date.", is_pull_line, true, "pull lines"});
}

std::string compress_fetch(std::string_view output) {
  // The empty text switches off the up-to-date step, and silence is answered with fetch_ok instead
  // of the default treatment.
  return compress_remote(output, {fetch_ok, {}, is_fetch_line, false, "fetch lines"});
}

std::string_view find_stash_action(std::string_view command) {
  bool after_git = false, in_stash = false;
  for (std::string_view word : text::split_whitespace(command)) {
    if (!after_git) {
      after_git = word == "git";
      continue;
    }
    if (word.starts_with('-') || word.find('=') != std::string_view::npos) continue;
    if (in_stash) return word;
    // Set anew for each word until "stash" is met; the next word that is neither an option nor an
    // assignment is the action. "git stash pop" gives "pop", while "git stash" and "git stash -u"
    // give an empty view.
    in_stash = word == "stash";
  }
  return {};
}

std::string compress_stash(std::string_view command, std::string_view output) {
  if (text::trim_whitespace(output).empty()) return default_treatment(output);
  if (has_error_line(output)) return output_text::join_trimmed_lines(output);
  const std::string_view action = find_stash_action(command);
  if (action == "pop" || action == "apply") {
    return cap_list(output_text::split_trimmed_lines(output), "stash status lines", kStashStatusLines);
  }
  if (action == "list") return output_text::join_trimmed_lines(output);
  // An empty action is handled as a push, since a bare "git stash" saves. Without the "Saved
  // working directory" line, as when there was nothing to save, the output gets the default
  // treatment.
  if (action == "push" || action == "save" || action.empty()) {
    for (std::string_view line : text::split_lines(output)) {
      if (line.starts_with("Saved working directory and index state")) {
        return std::string(text::trim_trailing_whitespace(line));
      }
    }
    return default_treatment(output);
  }
  return default_treatment(output);
}

}  // namespace qor::compress::git
