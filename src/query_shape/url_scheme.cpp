/*
 * Decides whether a text parses as an absolute URL and yields its lower-case scheme, without
 * building a URL. absolute_url_scheme cleans the text, cuts off the scheme and takes one of three
 * routes: file hosts, special schemes, which need an authority, and other schemes, whose authority
 * is checked only after "//". Authorities are split into host and port. A special or file host is
 * percent-decoded, turned into ASCII form, searched for forbidden characters and, if its last
 * label looks numeric, held to the IPv4 rules. That order matters, since each step judges the
 * output of the one before. No state outlives a call.
 */
#include "query_shape/url_scheme.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/text.h"

namespace qor::query_shape {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares exactly, so the scheme must already be in lower case.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss" ||
         scheme == "file";
}

bool forbidden_host_char(char32_t c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The percent sign is refused because this runs after percent-decoding: one that is left came from
// a malformed escape or from "%25".
bool forbidden_domain_char(char32_t c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// A byte that starts no valid sequence becomes one U+FFFD and the scan moves on by one byte, so
// the loop ends on any input. map_domain relies on that marker to refuse bad text.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  utf8proc_ssize_t i = 0;
  const auto n = static_cast<utf8proc_ssize_t>(s.size());
  while (i < n) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i, n - i, &cp);
    if (len <= 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += len;
  }
  return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A "%" without two hex digits after
// it is copied as it stands. The result may be invalid UTF-8.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An IPv4 part: decimal, "0x" hexadecimal or "0" octal; none when it is not a number. Values
// beyond 2^40 saturate there: any of them fails the range checks anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // The size test keeps a lone "0" decimal. A bare "0x" loses its prefix, skips the loop and
  // counts as 0, while "08" fails because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    // Capping after each digit also keeps the next step from wrapping: 2^40 * 16 + 15 is far below
    // 2^64.
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
  }
  return v;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. Empty parts
// are kept: "a..b" gives "a", "" and "b". The parts are views into the argument and must not
// outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit labels count even when ipv4_number rejects them. "a.09" must reach valid_ipv4 and
  // fail there instead of passing as a name.
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, as in "1.2.3.4."; any other empty part fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  // The last number fills all the bytes the earlier ones leave. With three parts, as in "1.2.3",
  // the limit is 2^(8 * 2) = 65536; with a single part it is 2^32.
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// RFC 3492 decoding; none on malformed input.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint32_t maxint = 0x7FFFFFFF;
  // Recomputes the bias after each inserted code point, from the distance just decoded and the new
  // length. The first distance is damped much more strongly than later ones.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::u32string out;
  // The last hyphen ends the literal ASCII characters; what follows encodes the insertions.
  // Without a hyphen the whole input is encoded.
  std::size_t delim = in.rfind('-');
  std::size_t pos = 0;
  if (delim != std::string_view::npos) {
    for (std::size_t j = 0; j < delim; ++j) out.push_back(static_cast<unsigned char>(in[j]));
    pos = delim + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= in.size()) return std::nullopt;
      char c = in[pos++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
      else if (is_digit(c)) digit = static_cast<std::uint32_t>(c - '0') + 26;
      else return std::nullopt;
      // Both limits are tested by division before the multiplication, so i and w cannot wrap.
      if (digit > (maxint - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > maxint / (base - t)) return std::nullopt;
      w *= base - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() + 1);
    // Must run before i is reduced below, because it needs the full distance from oldi.
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > maxint - n) return std::nullopt;
    // i counts through every position for every code point, so the quotient advances the code
    // point and the remainder is the position. For "mnchen-3ya", i reaches 869 with len 7: 869 / 7
    // = 124 makes n 252 (u with diaeresis), and the remainder 1 inserts it after the "m".
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // The next insertion counts from just after this one.
    ++i;
  }
  return out;
}

// The international-domain mapping, approximated: compatibility decomposition, composition and
// case folding, default-ignorable code points dropped. None when the text holds a code point no
// domain may hold.
std::optional<std::u32string> map_domain(std::string_view utf8) {
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                                      static_cast<utf8proc_ssize_t>(utf8.size()), &mapped,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                                     UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                                                     UTF8PROC_IGNORE));
  if (len < 0) return std::nullopt;
  // utf8proc_map allocates the buffer and the caller owns it, so the bytes are copied out before
  // it is freed.
  std::string bytes(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(len));
  std::free(mapped);
  std::u32string out;
  for (char32_t c : decode(bytes)) {
    if (c == 0x3002) c = '.';  // the ideographic full stop separates labels too
    if (c == 0xFFFD) return std::nullopt;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
      case UTF8PROC_CATEGORY_CN:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_CS:
        return std::nullopt;
      case UTF8PROC_CATEGORY_CC:
        // ASCII control characters pass here; parse_host refuses them later through
        // forbidden_domain_char.
        if (c >= 0x80) return std::nullopt;
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

bool is_mark(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

// A non-ASCII label is valid when mapping leaves it unchanged and it does not start with a mark.
bool valid_unicode_label(const std::u32string& label) {
  if (label.empty() || is_mark(label.front())) return false;
  auto again = map_domain(to_utf8(label));
  // A "xn--" label that decodes to, say, an upper-case letter fails here, since mapping would fold
  // it to another label.
  return again && *again == label;
}

// The ASCII form of a domain, or none. Labels that become Punycode are written "xn--" (their
// encoded text is never needed: only whether the domain is valid and whether it ends in a number).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool has_xn = false;
  for (std::string_view label : split_dots(domain)) {
    has_xn = has_xn || (label.size() >= 4 && text::ascii_lower(label.substr(0, 4)) == "xn--");
  }
  // Plain ASCII without a "xn--" label needs only lower-casing, so the Unicode mapping is skipped.
  if (ascii && !has_xn) return text::ascii_lower(domain);
  // Has to come before map_domain, which drops ignorable code points and would hide the joiners.
  for (char32_t c : decode(domain)) {
    if (c == 0x200C || c == 0x200D) return std::nullopt;  // joiners: valid only in contexts not judged here
  }
  auto mapped = map_domain(domain);
  if (!mapped) return std::nullopt;
  std::string out;
  std::u32string label;
  // Checks the collected label, appends its ASCII form to out and clears it for the next one. An
  // empty label counts as ASCII and adds nothing, so label.front() below is reached only for a
  // non-empty label.
  auto finish_label = [&]() -> bool {
    bool label_ascii = true;
    for (char32_t c : label) label_ascii = label_ascii && c < 0x80;
    std::string ascii_label;
    for (char32_t c : label) {
      if (c < 0x80) ascii_label.push_back(static_cast<char>(c));
    }
    if (label_ascii && ascii_label.size() >= 4 && ascii_label.compare(0, 4, "xn--") == 0) {
      auto decoded = punycode_decode(std::string_view(ascii_label).substr(4));
      if (!decoded || decoded->empty()) return false;
      bool all_ascii = true;
      for (char32_t c : *decoded) all_ascii = all_ascii && c < 0x80;
      // Punycode that decodes to pure ASCII is refused, as such a label never needed encoding.
      if (all_ascii || !valid_unicode_label(*decoded)) return false;
      out += ascii_label;
    } else if (label_ascii) {
      out += ascii_label;
    } else {
      if (is_mark(label.front())) return false;
      if (ascii_label.size() >= 4 && ascii_label.compare(0, 4, "xn--") == 0) return false;
      // The encoded label is "xn--" and the Punycode of the label; keep its ASCII code points so
      // that forbidden ones are still seen.
      out += "xn--" + ascii_label;
    }
    label.clear();
    return true;
  };
  for (char32_t c : *mapped) {
    if (c == '.') {
      if (!finish_label()) return std::nullopt;
      out.push_back('.');
    } else {
      label.push_back(c);
    }
  }
  // No dot follows the last label, so it is finished here.
  if (!finish_label()) return std::nullopt;
  return out;
}

bool parse_host(std::string_view input, bool special) {
  // Bracketed hosts are not recognised (see the header).
  if (!input.empty() && input.front() == '[') return false;
  // Hosts of other schemes are neither decoded nor mapped, so a "%" may stay in them.
  if (!special) {
    for (char32_t c : decode(input)) {
      if (forbidden_host_char(c)) return false;
    }
    return true;
  }
  std::string domain = text::to_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  // Mapping can leave nothing, for example when the host is only a soft hyphen ("%C2%AD").
  if (!ascii || ascii->empty()) return false;
  for (char c : *ascii) {
    // Testing after decoding catches hidden delimiters: "a%2Fb" has become "a/b" and is refused.
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return false;
  }
  // Once the last label looks numeric, the whole host must be IPv4, so "a.1" is refused.
  if (ends_in_number(*ascii)) return valid_ipv4(*ascii);
  return true;
}

bool valid_port(std::string_view port) {
  std::uint64_t v = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

// The authority (userinfo, host and port) of a URL with one; `authority` runs up to the first
// character that ends it.
bool parse_authority(std::string_view authority, bool special) {
  // The last "@" ends the userinfo, so earlier ones belong to it.
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return false;
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      colon = i;
      // The first colon outside brackets starts the port, so "h:1:2" yields the port "1:2", which
      // valid_port refuses.
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  if (colon != std::string_view::npos && host.empty()) return false;
  if (special && host.empty()) return false;
  if (!host.empty() && !parse_host(host, special)) return false;
  return colon == std::string_view::npos || valid_port(host_port.substr(colon + 1));
}

std::size_t authority_end(std::string_view rest, bool special) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) return i;
  }
  return rest.size();
}

// A host exists only after two slashes of either kind; anything else is a path and is accepted.
bool parse_file_rest(std::string_view rest) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.empty() || !slash(rest[0])) return true;  // a path
  rest.remove_prefix(1);
  if (rest.empty() || !slash(rest[0])) return true;  // a path
  rest.remove_prefix(1);
  std::string_view host = rest.substr(0, authority_end(rest, true));
  // A drive such as "C:" has to be recognised first, because parse_host refuses the colon. For the
  // same reason a file host cannot carry a port.
  if (host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|')) return true;  // a drive
  return host.empty() || parse_host(host, true);
}

}  // namespace

std::optional<std::string> absolute_url_scheme(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they stand, even inside the scheme. rest below is a
  // view into this copy.
  std::string s;
  s.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  std::string scheme = text::ascii_lower(std::string_view(s).substr(0, colon));
  std::string_view rest = std::string_view(s).substr(colon + 1);
  if (scheme == "file") {
    if (!parse_file_rest(rest)) return std::nullopt;
    return scheme;
  }
  if (is_special(scheme)) {
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    if (!parse_authority(rest.substr(0, authority_end(rest, true)), true)) return std::nullopt;
    return scheme;
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    if (!parse_authority(rest.substr(0, authority_end(rest, false)), false)) return std::nullopt;
  }
  // Without "//" nothing after the colon is checked. "C:\dir" therefore yields "c" and
  // "std::vector" yields "std", so callers must not take a result as proof of a web address.
  return scheme;
}

}  // namespace qor::query_shape
