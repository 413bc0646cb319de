/*
 * Turns the searched text into either a substring needle or a compiled RE2 expression.
 * compile_pattern checks the size, then looks for unsupported syntax, then picks the form from the
 * options and the characters present. The regex route adds flags and rewrites shorthand classes
 * before compiling, builds a prefilter from that same expression, and words engine errors in the
 * caller's own text.
 */
#include "lexical/pattern.h"

#include "lexical/regex_prefilter.h"
#include "query_shape/query_shape.h"
#include "support/text.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

namespace qor::lexical {

namespace {

// Any of these makes a non-literal pattern an expression: "a.b" is compiled, while "a-b" stays a
// substring.
constexpr std::string_view kMeta = "$()*+.?[\\]^{|}";
constexpr std::string_view kEscaped = "#$&()*+-.?[\\]^{|}~";

// The members of the dialect's Unicode classes, usable inside or outside brackets. Each ends in a
// property class, never a single character, so a "-" after the escape stays a "-" ("[\\s-+]").
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWord = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpace = "\\t-\\r\\x{85}\\p{Z}";

bool all_ascii(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
  // cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kEscaped.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// One pass that tracks whether it is inside brackets, since a class needs its own brackets outside
// and bare members inside: "\d" becomes "[\p{Nd}]", and "[\d_]" becomes "[\p{Nd}_]".
std::string translate_unicode_classes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_class = false;
  std::size_t class_start = 0;  // index of the first member position of the open class
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      std::string_view members;
      bool negated = false;
      switch (e) {
        case 'd': members = kDigit; break;
        case 'D': members = kDigit; negated = true; break;
        case 'w': members = kWord; break;
        case 'W': members = kWord; negated = true; break;
        case 's': members = kSpace; break;
        case 'S': members = kSpace; negated = true; break;
        default: break;
      }
      if (!members.empty() && !in_class) {
        out += negated ? "[^" : "[";
        out += members;
        out += "]";
      } else if (!members.empty() && !negated) {
        out += members;
      } else if (e == 'D' && in_class) {
        // A negated set cannot be spliced in as a list of members, but a single property has a
        // negated form of its own.
        out += "\\P{Nd}";
      } else {
        // Negated word/space classes inside brackets keep the engine's meaning.
        out.push_back(c);
        out.push_back(e);
      }
      // Both characters are consumed, so an escaped bracket neither opens nor closes a class, and
      // in "\\d" the second backslash does not start a digit class.
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      class_start = i + 1;
      if (class_start < s.size() && s[class_start] == '^') {
        out.push_back('^');
        ++class_start;
        ++i;
      }
      continue;
    }
    if (in_class && c == '[' && i + 1 < s.size() && s[i + 1] == ':') {
      // A POSIX class "[:alpha:]" inside brackets: copied whole.
      std::size_t end = s.find(":]", i + 2);
      if (end != std::string_view::npos) {
        // Otherwise the "]" of ":]" would end the class early, and the "\d" in "[[:alpha:]\d]"
        // would wrongly get brackets of its own.
        out.append(s.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    // A "]" in the first member position is a member: in "[]\d]" the one at index 1 leaves the
    // class open, and the last one closes it.
    if (in_class && c == ']' && i != class_start) in_class = false;
    out.push_back(c);
  }
  return out;
}

std::string engine_fault(const re2::RE2& re, std::string_view compiled, std::string_view pattern) {
  std::string text = re.error();
  const std::string& arg = re.error_arg();
  // Only a complaint that ends in the whole expression is reworded: "missing ): (?m)(ab" becomes
  // "missing ): (ab". One that quotes a fragment is left alone.
  if (arg == compiled && text.size() >= arg.size() && text.compare(text.size() - arg.size(), arg.size(), arg) == 0) {
    text.replace(text.size() - arg.size(), arg.size(), pattern);
  }
  return text;
}

namespace {

tl::expected<CompiledPattern, GrepPatternError> build_regex(std::string_view pattern, std::string source,
                                                            const CompileOptions& options) {
  RE2::Options ro;
  ro.set_log_errors(false);
  ro.set_encoding(RE2::Options::EncodingUTF8);
  ro.set_dot_nl(false);
  // The default limit of 10485760 bytes gives a budget of 41943040; a limit below 8 MiB is raised
  // to 8 MiB first, giving 33554432.
  ro.set_max_mem(static_cast<std::int64_t>(std::max<std::uint64_t>(options.size_limit, 8u << 20)) * 4);
  // Case folding is set by option or by flag; RegexPrefilter::build recognises both and returns
  // null, so these patterns get no prefilter.
  if (options.case_insensitive && all_ascii(pattern)) {
    ro.set_case_sensitive(false);
  } else if (options.case_insensitive) {
    source = "(?i)" + source;
  }
  std::string expr = translate_unicode_classes(source);
  if (options.multi_line) expr = "(?m)" + expr;
  auto re = std::make_shared<const re2::RE2>(expr, ro);
  if (!re->ok()) {
    return tl::unexpected(GrepPatternError(PatternInvalid{fmt::format("invalid regex: {}", engine_fault(*re, expr, pattern)),
                                                          std::string(pattern)}));
  }
  auto prefilter = RegexPrefilter::build(expr, ro);
  return CompiledPattern(RegexPattern{std::move(source), std::move(re), options.case_insensitive, std::move(prefilter)});
}

}  // namespace

tl::expected<CompiledPattern, GrepPatternError> compile_pattern(std::string_view pattern,
                                                                const CompileOptions& options) {
  // Checked before any scan of the pattern; a length equal to the limit is accepted.
  if (pattern.size() > options.size_limit) {
    return tl::unexpected(GrepPatternError(PatternInvalid{
        fmt::format("invalid regex: pattern exceeds size limit of {} bytes", options.size_limit), std::string(pattern)}));
  }
  if (!options.literal) {
    if (auto feature = query_shape::unsupported_regex_feature(pattern)) {
      return tl::unexpected(GrepPatternError(PatternUnsupported{*feature, std::string(pattern)}));
    }
  }
  bool meta = pattern.find_first_of(kMeta) != std::string_view::npos;
  if (!options.case_insensitive) {
    if (!options.literal && meta) return build_regex(pattern, std::string(pattern), options);
    return CompiledPattern(LiteralPattern{std::string(pattern), false});
  }
  if (options.literal) {
    // ascii_lower folds ASCII only, so a needle with other letters goes to the engine, escaped so
    // that it still matches literally: "é.b" is compiled from "(?i)é\.b".
    if (all_ascii(pattern)) return CompiledPattern(LiteralPattern{text::ascii_lower(pattern), true});
    return build_regex(pattern, escape(pattern), options);
  }
  if (meta) return build_regex(pattern, std::string(pattern), options);
  if (all_ascii(pattern)) return CompiledPattern(LiteralPattern{text::ascii_lower(pattern), true});
  return build_regex(pattern, escape(pattern), options);
}

}  // namespace qor::lexical
