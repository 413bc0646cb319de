// grep's pattern compilation: the first input byte holds the options (literal, case-insensitive,
// multi-line), then come the pattern and, after a NUL, a text to search. Any pattern compiles or
// is refused with its reason; a literal pattern always compiles and finds itself; an expression
// the engine accepts as written is not refused for the rewriting of its Unicode classes; and
// scanning reports positions inside the text.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_support.h"
#include "lexical/file_search.h"
#include "lexical/pattern.h"
#include "query_shape/query_shape.h"
#include "support/text.h"

namespace {

namespace lexical = qor::lexical;
using qor::fuzz::require;

// Whether the engine takes `pattern` as it stands, with the options compile_pattern gives it.
bool engine_accepts(std::string_view pattern, const lexical::CompileOptions& options) {
  RE2::Options ro;
  ro.set_log_errors(false);
  ro.set_encoding(RE2::Options::EncodingUTF8);
  ro.set_case_sensitive(!options.case_insensitive);
  std::string expr(pattern);
  if (options.multi_line) expr = "(?m)" + expr;
  return RE2(expr, ro).ok();
}

// Columns count characters of the line as it stands, carriage returns included, which the line's
// text leaves out; so a column is bounded by the line's bytes.
void require_sane_hits(std::string_view text, const lexical::FileHits& hits) {
  const auto starts = lexical::line_starts(text);
  for (const auto& match : hits.matches) {
    require(match.line >= 1 && match.line <= starts.size(), "a match's line lies in the text");
    const std::size_t end = match.line < starts.size() ? starts[match.line] : text.size();
    require(match.column >= 1 && match.column <= end - starts[match.line - 1] + 1, "a match's column lies in its line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  lexical::CompileOptions options;
  options.literal = (data[0] & 1) != 0;
  options.case_insensitive = (data[0] & 2) != 0;
  options.multi_line = (data[0] & 4) != 0;
  std::string_view rest = qor::fuzz::as_text(data + 1, size - 1);
  const std::string_view pattern = qor::fuzz::next_part(rest);
  const std::string_view text = rest;
  // Patterns arrive in JSON requests, so they are always UTF-8.
  if (!qor::text::is_valid_utf8(pattern)) return 0;

  auto compiled = lexical::compile_pattern(pattern, options);
  if (!compiled) {
    require(!options.literal, "a literal pattern always compiles");
    if (const auto* invalid = std::get_if<lexical::PatternInvalid>(&compiled.error())) {
      require(!invalid->message.empty(), "a refusal says why");
      require(!engine_accepts(pattern, options), "an expression the engine accepts is not refused");
    }
    return 0;
  }
  if (qor::text::is_valid_utf8(text)) require_sane_hits(text, lexical::scan_text(text, "f", *compiled, 100, 200));
  if (options.literal && !pattern.empty() && pattern.find_first_of("\r\n") == std::string_view::npos) {
    const std::string line = "<" + std::string(pattern) + ">";
    require(!lexical::scan_text(line, "f", *compiled, 1, 2).matches.empty(), "a literal pattern finds itself");
  }
  return 0;
}
