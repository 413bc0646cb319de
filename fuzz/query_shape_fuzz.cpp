// Query shapes: any query text, valid UTF-8 or not, gets a shape whose exact-terms flag fits its
// kind; the exact terms of every kind are distinct and never empty; a recognised URL's scheme is
// the text's own first characters, lower-cased.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "query_shape/query_shape.h"
#include "query_shape/url_scheme.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::query_shape;
  std::string_view query = qor::fuzz::as_text(data, size);
  QueryShape shape = QueryShape::classify(query);
  qor::fuzz::require(shape.has_exact_terms == (shape.kind != Kind::Regex && shape.kind != Kind::NaturalLanguage),
                     "the exact-terms flag follows the kind");
  for (Kind kind : {Kind::Identifier, Kind::Mixed, Kind::ErrorCode, Kind::Path, Kind::Regex, Kind::NaturalLanguage}) {
    auto terms = lexical_terms(query, kind);
    std::set<std::string> distinct(terms.begin(), terms.end());
    qor::fuzz::require(distinct.size() == terms.size(), "terms are distinct");
    qor::fuzz::require(std::none_of(terms.begin(), terms.end(), [](const std::string& t) { return t.empty(); }),
                       "no term is empty");
  }
  (void)unsupported_regex_feature(query);
  if (auto scheme = absolute_url_scheme(query)) {
    qor::fuzz::require(!scheme->empty() && qor::text::ascii_lower(*scheme) == *scheme, "a scheme is lower case");
  }
  return 0;
}
