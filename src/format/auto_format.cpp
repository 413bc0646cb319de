/*
 * Takes one edited file through a chain of checks, each of which can end the step: the
 * configuration switch, the language, the choice of a formatter, the start of the program and its
 * timed run. The first check that fails decides the skip reason. Failures that come with text,
 * from starting the tool, from a non-zero exit or from the run itself, meet in classify_failure,
 * which tells a formatter's refusal of the file from a real error by the phrases in that text.
 */
#include "format/auto_format.h"

#include <algorithm>
#include <cctype>

#include "format/select.h"
#include "format/tool.h"
#include "parser/languages.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::format {
namespace {

constexpr std::string_view kTarget = "qor::format";

// Debug lines go without the session prefix, unlike the facade's usual records.
template <class... A>
void debug_line(fmt::format_string<A...> f, A&&... args) {
  if (log::enabled(log::Level::Debug, kTarget)) log::write(log::Level::Debug, kTarget, fmt::format(f, std::forward<A>(args)...));
}

FormatResult skipped(std::string reason) { return FormatResult{false, std::move(reason)}; }

// The text before the first line feed, trimmed (which also drops a carriage return before it);
// nothing for an empty text.
std::optional<std::string> first_line_trimmed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text::trim_whitespace(text.substr(0, text.find('\n'))));
}

// The phrases are searched in the whole text, but the log gets just its first line. A text that
// begins with a line feed logs an empty line, since "unknown" stands in for an empty text alone.
FormatResult classify_failure(const std::string& path, std::string_view error_text) {
  auto line = first_line_trimmed(error_text);
  if (is_excluded_path_message(error_text)) {
    log::info(kTarget, "format: {} (skipped: formatter_excluded_path; stderr: {})", path, line.value_or(""));
    return skipped("formatter_excluded_path");
  }
  log::warn(kTarget, "format: {} (skipped: error: {})", path, line.value_or("unknown"));
  return skipped("error");
}

}  // namespace

bool is_excluded_path_message(std::string_view text) {
  static constexpr std::string_view kPhrases[] = {
      "no files were processed",
      "ignored by the configuration",
      "expected at least one target file",
      "no files found matching the given patterns",
      "no files matching the pattern",
      "no python files found",
  };
  // The text is lower-cased before the search, so a phrase added to the list must be in lower case
  // or it cannot match.
  const std::string lower = text::ascii_lower(text);
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

FormatResult auto_format(const std::filesystem::path& file, const config::Config& config) {
  // This exit comes before the path is converted, and it is the one exit that writes no log line.
  if (!config.format_on_edit) return skipped("no_formatter_configured");
  const std::string path = text::to_utf8_lossy(file.native());

  auto lang = parser::detect_lang_from_path(file.native());
  if (!lang || !language_key(*lang)) {
    debug_line("format: {} (skipped: unsupported_language)", path);
    return skipped("unsupported_language");
  }

  auto selection = select_formatter(file, *lang, config);
  switch (selection.kind) {
    case FormatterSelection::Kind::NotConfigured:
      debug_line("format: {} (skipped: no_formatter_configured)", path);
      return skipped("no_formatter_configured");
    case FormatterSelection::Kind::NotInstalled:
      log::warn(kTarget, "format: {} (skipped: formatter_not_installed: {})", path, selection.tool);
      return skipped("formatter_not_installed");
    case FormatterSelection::Kind::Selected:
      break;
  }

  auto proc = spawn_tool(selection.program, selection.args, config.project_root);
  if (!proc) {
    // A program that selection found can still be missing when it is started; this gets the same
    // reason as a NotInstalled selection.
    if (proc.error().kind == ToolError::Kind::NotFound) {
      log::warn(kTarget, "format: {} (skipped: formatter_not_installed)", path);
      return skipped("formatter_not_installed");
    }
    return classify_failure(path, proc.error().message);
  }

  // The process is moved into the run, so proc must not be used after this line.
  auto out = run_with_timeout(std::move(*proc), selection.program, config.formatter_timeout_secs);
  if (out) {
    if (out->exited_zero()) {
      log::info(kTarget, "format: {} ({})", path, selection.program);
      return FormatResult{true, std::nullopt};
    }
    // Formatters explain refusals on stderr; what they print on stdout is not consulted.
    return classify_failure(path, out->stderr_text);
  }
  switch (out.error().kind) {
    case ToolError::Kind::Timeout:
      log::warn(kTarget, "format: {} (skipped: timeout)", path);
      return skipped("timeout");
    case ToolError::Kind::UnsupportedLanguage:
      debug_line("format: {} (skipped: unsupported_language)", path);
      return skipped("unsupported_language");
    case ToolError::Kind::NotFound:
    case ToolError::Kind::Failed:
      break;
  }
  return classify_failure(path, out.error().message);
}

}  // namespace qor::format
