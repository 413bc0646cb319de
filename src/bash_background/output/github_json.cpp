/*
 * Decides in two stages whether a task's output is GitHub tool JSON: first the command line is
 * split into words and checked for the program and a flag, then the primary capture is checked for
 * JSON content. The command test comes first so that other tasks cost no file access here. An
 * empty result at either stage means the caller must shape the output some other way.
 */
#include "bash_background/output/github_json.h"

#include <nlohmann/json.hpp>

#include "bash_background/output/read_output.h"
#include "bash_background/output/note.h"
#include "bash_background/output/readers.h"
#include "compress/normalize.h"
#include "support/text.h"

namespace qor::bash_background::output {
namespace {

// How much of a larger file is looked at to tell JSON from an error message.
constexpr std::uint64_t kSniffBytes = 512;

constexpr std::string_view kJsonFlags[] = {"--jq", "--json", "--template"};

bool is_json_flag(std::string_view word) {
  for (auto flag : kJsonFlags) {
    if (word == flag) return true;
    // Accepts the joined form, such as --json=title, but not a longer word such as --jsonx; the
    // size test keeps the index in range.
    if (word.size() > flag.size() && word.substr(0, flag.size()) == flag && word[flag.size()] == '=') return true;
  }
  return false;
}

bool is_github_program(std::string_view word) {
  // Only the part after the last slash counts, so /usr/bin/gh is recognised. The bare name must be
  // lower case, while the .exe form matches in any case.
  const auto slash = word.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  return name == "gh" || text::ascii_lower(name) == "gh.exe";
}

// A value JSON can start with: object, array, string, true, false, null, number.
bool starts_json_value(char c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
}

bool is_json_text(std::string_view text) {
  const std::string_view trimmed = text::trim_whitespace(text);
  if (trimmed.empty()) return false;
  // The whole text is tried first because JSON printed over several lines would fail line by line.
  // Two objects on two lines fail here and pass below.
  if (nlohmann::json::accept(trimmed)) return true;
  // JSON lines: one value per non-blank line.
  bool any = false;
  for (std::string_view line : text::split_lines(text)) {
    if (text::trim_whitespace(line).empty()) continue;
    if (!nlohmann::json::accept(line)) return false;
    any = true;
  }
  return any;
}

}  // namespace

std::vector<std::string> command_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  auto end_word = [&] {
    // A moved-from string has an unspecified value, so the clear is needed before the next word is
    // collected.
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  bool single = false, dbl = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // The order of these tests sets the quoting rules: a backslash inside single quotes is an
    // ordinary character, while inside double quotes it is dropped and the character after it
    // kept, so an escaped double quote does not close them.
    if (single) {
      if (c == '\'') {
        single = false;
      } else {
        current += c;
      }
      ++i;
    } else if (c == '\\') {
      // The next character, whole, is taken as it is.
      const std::size_t n = std::max<std::size_t>(text::utf8_sequence_length(s, i + 1), 1);
      if (i + 1 < s.size()) current.append(s.substr(i + 1, n));
      i += 1 + n;
    } else if (dbl) {
      if (c == '"') {
        dbl = false;
      } else {
        current += c;
      }
      ++i;
    } else if (c == '\'') {
      single = true;
      ++i;
    } else if (c == '"') {
      dbl = true;
      ++i;
    } else if (c == '&' || c == '|' || c == ';') {
      end_word();
      ++i;
    } else if (const std::size_t ws = text::whitespace_char_length(s.substr(i)); ws > 0) {
      end_word();
      i += ws;
    } else {
      current += c;
      ++i;
    }
  }
  end_word();
  return words;
}

bool asks_github_for_json(std::string_view command) {
  const std::optional<std::string> normalized = compress::normalize_command(command);
  // The view may point into the normalised string, which therefore has to live as long as the view
  // is used.
  const std::string_view line =
      normalized ? std::string_view(*normalized) : command.substr(text::leading_whitespace(command).size());
  const std::vector<std::string> words = command_words(line);
  if (words.empty() || !is_github_program(words.front())) return false;
  for (const auto& w : words) {
    if (is_json_flag(w)) return true;
  }
  return false;
}

std::optional<TaskOutput> github_json_output(std::string_view command, const CaptureFiles& source) {
  if (!asks_github_for_json(command)) return std::nullopt;
  const auto& primary = primary_capture_path(source);
  const auto size = capture_file_size(primary);
  if (!size || *size == 0) return std::nullopt;

  TaskOutput out;
  out.kind = OutputKind::Json;
  out.output_path = displayed_path(primary);
  out.stderr_path = displayed_stderr_path(source);
  // A file above the small limit is not parsed: its first character after white space decides. A
  // brace passes, while the "e" of "error:" sends the output back to the caller.
  if (*size > kSmallCaptureMax) {
    auto head = read_file_range(primary, 0, kSniffBytes);
    if (!head) return std::nullopt;
    const std::string sniff = text::to_utf8_lossy(*head);
    const std::string_view rest = std::string_view(sniff).substr(text::leading_whitespace(sniff).size());
    if (rest.empty() || !starts_json_value(rest.front())) return std::nullopt;
    out.text = json_output_note(*size, *out.output_path);
    out.truncated = true;
    return out;
  }
  // Small enough to parse whole, so here the full text must be valid JSON, not just start like it.
  SmallCapture small = read_small_capture(source);
  if (!is_json_text(small.text)) return std::nullopt;
  out.text = std::move(small.text);
  return out;
}

}  // namespace qor::bash_background::output
