/*
 * Uses symbol positions supplied with a request to choose between several symbols of the same
 * name. The JSON is read strictly into hints, where the first error rejects the whole value;
 * parse_lsp_hints turns such an error into a warning and "no hints", so bad hints never fail the
 * request. narrow_candidates is the full path: scope first, then hints. A hint designates a
 * candidate when name, file and line agree, and the list is cut down only if exactly one candidate
 * is designated.
 */
#include "lsp_hints/lsp_hints.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "parser/symbol_choice.h"
#include "support/json_reader.h"
#include "support/log.h"

namespace qor::lsp_hints {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "qor::lsp_hints";

std::string invalid_type(const json& value, std::string_view expected) {
  return json_reader::invalid_type_text(value, expected);
}

tl::expected<std::string, std::string> read_string(const json& value) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Negative, fractional or too large numbers must not be cut to fit, so the reader is given the
// 32-bit maximum as its limit and the cast afterwards loses nothing.
tl::expected<std::uint32_t, std::string> read_line(const json& value) {
  return json_reader::unsigned_value(value, std::numeric_limits<std::uint32_t>::max(), "u32").map([](std::uint64_t n) {
    return static_cast<std::uint32_t>(n);
  });
}

// A missing member (null pointer) and a JSON null both mean "no kind"; any other value that is not
// a string is an error.
tl::expected<std::optional<std::string>, std::string> read_kind(const json* value) {
  if (!value || value->is_null()) return std::optional<std::string>();
  auto s = read_string(*value);
  if (!s) return tl::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Accepts a hint as an object or as an array in the order name, file, line, kind, for example
// ["parse", "src/a.cpp", 12]. Both forms only set pointers into `value`, so the type checks below
// are shared. Other object members are ignored.
tl::expected<LspSymbolHint, std::string> read_hint(const json& value) {
  const json *name = nullptr, *file = nullptr, *line = nullptr, *kind = nullptr;
  if (value.is_object()) {
    name = json_reader::member_or_null(value, "name");
    file = json_reader::member_or_null(value, "file");
    line = json_reader::member_or_null(value, "line");
    kind = json_reader::member_or_null(value, "kind");
    // Missing members are reported before any wrong type, in this fixed order, so the same input
    // gives the same message.
    if (!name) return tl::unexpected(std::string("missing field `name`"));
    if (!file) return tl::unexpected(std::string("missing field `file`"));
    if (!line) return tl::unexpected(std::string("missing field `line`"));
  } else if (value.is_array()) {
    if (value.size() != 3 && value.size() != 4) {
      return tl::unexpected(
          fmt::format("invalid length {}, expected struct LspSymbolHint with 3 or 4 elements", value.size()));
    }
    name = &value[0];
    file = &value[1];
    line = &value[2];
    if (value.size() == 4) kind = &value[3];
  } else {
    return tl::unexpected(invalid_type(value, "struct LspSymbolHint"));
  }
  LspSymbolHint hint;
  auto n = read_string(*name);
  if (!n) return tl::unexpected(n.error());
  auto f = read_string(*file);
  if (!f) return tl::unexpected(f.error());
  auto l = read_line(*line);
  if (!l) return tl::unexpected(l.error());
  auto k = read_kind(kind);
  if (!k) return tl::unexpected(k.error());
  return LspSymbolHint{std::move(*n), std::move(*f), *l, std::move(*k)};
}

// The path a hint or candidate names, relative ones taken against the project root; absent when
// it cannot be made absolute.
std::optional<fs::path> absolute_in_project(std::string_view text, const std::optional<fs::path>& project_root) {
  fs::path p{std::string(text)};
  if (p.is_absolute()) return p;
  // Empty text is refused because joining it to the root would name the project directory itself.
  if (!project_root || text.empty()) return std::nullopt;
  return *project_root / p;
}

// Resolves links and dot components, which needs the file to exist. The error_code overload makes
// a missing file an absent result instead of an exception.
std::optional<fs::path> canonical(std::string_view text, const std::optional<fs::path>& project_root) {
  auto p = absolute_in_project(text, project_root);
  if (!p) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(*p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The fallback when a path cannot be resolved on disk: equal texts, or one being a tail of the
// other that starts at a component boundary. "src/a.ts" matches "/p/src/a.ts", but "a.ts" does not
// match "data.ts", where a "t" stands before the tail.
bool texts_name_same_file(std::string a, std::string b) {
  std::replace(a.begin(), a.end(), '\\', '/');
  std::replace(b.begin(), b.end(), '\\', '/');
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  if (shorter.empty() || !longer.ends_with(shorter)) return false;
  // The index cannot wrap: texts of equal length that differ have already failed ends_with, so
  // `longer` has at least one more character.
  return longer[longer.size() - shorter.size() - 1] == '/';
}

}  // namespace

// Takes {"symbols": [...]} or the one-element array form [[...]]. All hints are read or none: a
// single bad one fails the whole call, so a caller never works with part of a list.
tl::expected<LspHints, std::string> read_lsp_hints(const json& value) {
  const json* list = nullptr;
  if (value.is_object()) {
    auto it = value.find("symbols");
    if (it == value.end()) return tl::unexpected(std::string("missing field `symbols`"));
    list = &*it;
  } else if (value.is_array()) {
    if (value.size() != 1) {
      return tl::unexpected(fmt::format("invalid length {}, expected struct LspHints with 1 element", value.size()));
    }
    list = &value[0];
  } else {
    return tl::unexpected(invalid_type(value, "struct LspHints"));
  }
  if (!list->is_array()) return tl::unexpected(invalid_type(*list, "a sequence"));
  LspHints hints;
  hints.symbols.reserve(list->size());
  for (const json& item : *list) {
    auto hint = read_hint(item);
    if (!hint) return tl::unexpected(hint.error());
    hints.symbols.push_back(std::move(*hint));
  }
  return hints;
}

// No value is the normal case and passes silently, whereas a JSON null is a value of the wrong
// type and is logged as malformed.
std::optional<LspHints> parse_lsp_hints(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  auto hints = read_lsp_hints(*value);
  if (!hints) {
    log::warn(kLogTarget, "lsp_hints: ignoring malformed data: {}", hints.error());
    return std::nullopt;
  }
  log::debug(kLogTarget, "lsp_hints: parsed {} symbol hints", hints->symbols.size());
  return std::move(*hints);
}

bool hint_matches_candidate(const parser::SymbolMatch& candidate, const LspSymbolHint& hint,
                            const std::optional<fs::path>& project_root) {
  // The cheap name test comes first, because the file comparison below goes to the disk for both
  // paths.
  if (hint.name != candidate.symbol.name) return false;

  std::string_view hint_file = hint.file;
  if (hint_file.size() > 6 && hint_file.starts_with("file://")) hint_file.remove_prefix(7);
  auto hint_canonical = canonical(hint_file, project_root);
  auto candidate_canonical = canonical(candidate.file, project_root);
  // Real paths are compared only when both sides resolve; if either fails, both are compared as
  // text, since a resolved path and an unresolved one may differ for the same file.
  const bool same_file = hint_canonical && candidate_canonical
                             ? *hint_canonical == *candidate_canonical
                             : texts_name_same_file(std::string(hint_file), candidate.file);
  if (!same_file) return false;

  const parser::SymbolRange& range = candidate.symbol.range;
  return hint.line >= range.start_line && hint.line <= range.end_line;
}

// Returns either the one designated candidate or the whole list unchanged. With three candidates
// and hints fitting only the second, the result is the second alone; with hints fitting none, or
// two of them, all three come back.
std::vector<parser::SymbolMatch> disambiguate_candidates(std::vector<parser::SymbolMatch> candidates,
                                                         const LspHints& hints,
                                                         const std::optional<fs::path>& project_root) {
  if (candidates.size() <= 1 || hints.symbols.empty()) return candidates;
  std::optional<std::size_t> designated;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Counted per candidate, not per hint, so two hints pointing at the same symbol still
    // designate it once.
    const bool matched = std::any_of(hints.symbols.begin(), hints.symbols.end(), [&](const LspSymbolHint& hint) {
      return hint_matches_candidate(candidates[i], hint, project_root);
    });
    if (!matched) continue;
    if (designated) return candidates;  // two or more: the hints do not decide
    designated = i;
  }
  if (!designated) return candidates;
  std::vector<parser::SymbolMatch> one;
  // Moving out of the list is done only here, after the last return that hands back `candidates`
  // whole.
  one.push_back(std::move(candidates[*designated]));
  return one;
}

std::vector<parser::SymbolMatch> narrow_candidates(std::vector<parser::SymbolMatch> candidates,
                                                   const std::optional<std::string>& scope,
                                                   const std::optional<nlohmann::json>& request_hints,
                                                   const std::optional<fs::path>& project_root) {
  // The scope goes first so that the hints choose among what it leaves: a candidate outside the
  // scope can then no longer make the hints ambiguous. A single candidate is not put to the scope
  // test.
  if (candidates.size() > 1 && scope) parser::retain_symbols_in_scope(candidates, *scope);
  if (auto hints = parse_lsp_hints(request_hints)) {
    candidates = disambiguate_candidates(std::move(candidates), *hints, project_root);
  }
  return candidates;
}

// Adds one to every position, so a stored start_line of 9 is written as 10. The values are widened
// to 64 bits before the addition, so it cannot wrap at the 32-bit maximum.
nlohmann::json range_to_json(const parser::SymbolRange& r) {
  return nlohmann::json{{"start_line", std::uint64_t{r.start_line} + 1},
                        {"start_col", std::uint64_t{r.start_col} + 1},
                        {"end_line", std::uint64_t{r.end_line} + 1},
                        {"end_col", std::uint64_t{r.end_col} + 1}};
}

}  // namespace qor::lsp_hints
