// The shape of a search query, judged from its text alone (no index, no file system): a regular
// expression, a file path or URL, an error code, code identifiers, prose with identifiers, or
// prose. The shape decides how semantic_search searches, how lexical hits are weighted and which
// exact terms are looked up. The module also owns the test for regex constructs the search
// engine lacks, which grep runs before compiling any pattern.
//
// Pure functions: they may run on any thread at once. The only shared state is the table of
// compiled patterns (query_shape/patterns.h), built once behind a thread-safe one-time init.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::query_shape {

enum class Kind : std::uint8_t {
  Identifier = 0,       // one or a few code identifiers, or short text that is nothing else
  Mixed = 1,            // prose holding an identifier or an error code
  ErrorCode = 2,        // a hex value, ERR_ constant, E/TS code or HTTP status, without prose
  Path = 3,             // a URL, a file-system path or a file name
  Regex = 4,            // a regular expression
  NaturalLanguage = 5,  // prose, and the empty query
};

// "Identifier", "Mixed", "ErrorCode", "Path", "Regex", "NaturalLanguage".
std::string_view kind_name(Kind kind);

struct QueryShape {
  bool has_exact_terms = false;  // true for Identifier, Mixed, ErrorCode and Path
  Kind kind = Kind::NaturalLanguage;

  // Never fails; every text, the empty one included, gets a shape.
  static QueryShape classify(std::string_view query);
};

// The exact terms of the query for a lexical lookup: distinct, in first-seen order, none empty.
// Empty for Regex and NaturalLanguage, and for an identifier query holding no identifier ("42").
std::vector<std::string> lexical_terms(std::string_view query, Kind kind);

// The first construct the search engine lacks: "lookaround", "backreference", "possessive
// quantifier" or "atomic group" (checked in that order); none when the text holds none. The test
// is textual: it knows nothing of character classes, so "[*+]" reports a possessive quantifier.
std::optional<std::string> unsupported_regex_feature(std::string_view pattern);

}  // namespace qor::query_shape
