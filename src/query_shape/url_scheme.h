// Whether a text is an absolute URL under the WHATWG URL rules, and its scheme.
//
// Only the recognising half of the URL parser: it follows the rules that decide failure (the
// scheme, the authority of special and non-special schemes, host parsing with percent-decoding,
// the IPv4 forms, ports, file hosts) and builds no URL record. What it leaves out, on purpose:
// bracketed (IPv6) hosts are refused, since the query-shape step that asks refuses every text
// holding a bracket anyway; and the international-domain mapping is approximated by NFKC case
// folding with Punycode checks of "xn--" labels, without the bidi and joiner-context rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::query_shape {

// The scheme in lower case when `text` parses as an absolute URL (no base), else none.
std::optional<std::string> absolute_url_scheme(std::string_view text);

}  // namespace qor::query_shape
