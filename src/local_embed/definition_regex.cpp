/*
 * Compiles a pattern with Oniguruma and reports its matches as character ranges of UTF-32 text.
 * Both factories go through compile, differing only in the syntax they pass. A search encodes the
 * text as UTF-8, runs the engine over the bytes and maps byte offsets back through a table built
 * during encoding; find_matches then fills the gaps between those ranges.
 */
#include "local_embed/definition_regex.h"

#include <fmt/format.h>
#include <oniguruma.h>

#include <mutex>

namespace qor::local_embed {

// Owns the engine's pattern. Copies of a DefinitionRegex share it through a shared_ptr, so it is
// freed once, with the last copy.
struct DefinitionRegex::Compiled {
  regex_t* reg = nullptr;
  ~Compiled() {
    if (reg) onig_free(reg);
  }
};

namespace {

// compile calls this before onig_new; call_once makes threads that arrive together wait until the
// library is set up.
void initialise_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// Fills char_at_byte with the character index of every byte. For "aé" the bytes are 61 C3 A9 and
// the table is 0, 1, 1, 2.
std::string to_utf8(std::u32string_view s, std::vector<std::size_t>& char_at_byte) {
  std::string out;
  out.reserve(s.size());
  char_at_byte.clear();
  char_at_byte.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<std::uint32_t>(s[i]);
    char buf[4];
    std::size_t n;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    for (std::size_t k = 0; k < n; ++k) char_at_byte.push_back(i);
    out.append(buf, n);
  }
  // One entry past the last byte, because a match may end at, or be empty at, the end of the text.
  char_at_byte.push_back(s.size());
  return out;
}

tl::expected<std::shared_ptr<DefinitionRegex::Compiled>, std::string> compile(std::string_view pattern,
                                                                              OnigSyntaxType* syntax) {
  initialise_once();
  auto c = std::make_shared<DefinitionRegex::Compiled>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&c->reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, syntax, &info);
  if (r != ONIG_NORMAL) {
    // Keeps ~Compiled from freeing a pattern that failed to compile when c is dropped on return.
    c->reg = nullptr;
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, r, &info);
    return tl::unexpected(fmt::format("invalid pattern '{}': {}", pattern, reinterpret_cast<const char*>(msg)));
  }
  return c;
}

}  // namespace

tl::expected<DefinitionRegex, std::string> DefinitionRegex::regex(std::string_view pattern) {
  auto c = compile(pattern, ONIG_SYNTAX_RUBY);
  if (!c) return tl::unexpected(c.error());
  return DefinitionRegex(std::move(*c));
}

// Under the ASIS syntax no character is an operator, so "a.b" does not match "axb".
tl::expected<DefinitionRegex, std::string> DefinitionRegex::literal(std::string_view text) {
  auto c = compile(text, ONIG_SYNTAX_ASIS);
  if (!c) return tl::unexpected(c.error());
  return DefinitionRegex(std::move(*c));
}

std::vector<std::pair<std::size_t, std::size_t>> DefinitionRegex::find_all(std::u32string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<std::size_t> char_at;
  std::string bytes = to_utf8(text, char_at);
  const auto* begin = reinterpret_cast<const OnigUChar*>(bytes.data());
  const auto* end = begin + bytes.size();
  OnigRegion* region = onig_region_new();
  std::size_t from = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  // The bound is inclusive so that an empty match at the very end is found. With x* over "axb" the
  // results are (0,0), (1,2) and (3,3).
  while (from <= bytes.size()) {
    // The text start stays at begin while only the search start moves, so anchors and look-behind
    // still see what precedes from.
    int r = onig_search(compiled_->reg, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // no match, or a search error (the retry limit): nothing more matches
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_end == e) {
      // An empty match where the previous one ended: step over one character and look again.
      if (from >= bytes.size()) break;
      // Continuation bytes have the form 10xxxxxx; skipping them puts the next search at the start
      // of a character, so from byte 0 of "é" it moves to 2.
      std::size_t next = from + 1;
      while (next < bytes.size() && (static_cast<unsigned char>(bytes[next]) & 0xC0) == 0x80) ++next;
      from = next;
      continue;
    }
    out.emplace_back(char_at[s], char_at[e]);
    from = e;
    have_last = true;
    last_end = e;
  }
  onig_region_free(region, 1);
  return out;
}

std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> DefinitionRegex::find_matches(
    std::u32string_view text) const {
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> out;
  // Without this case an empty text would give no piece at all when the pattern does not match it.
  if (text.empty()) {
    out.push_back({{0, 0}, false});
    return out;
  }
  std::size_t prev = 0;
  for (auto [s, e] : find_all(text)) {
    // Adjacent matches leave no empty piece between them. Matching the space in "a b" gives (0,1)
    // false, (1,2) true, (2,3) false.
    if (prev != s) out.push_back({{prev, s}, false});
    out.push_back({{s, e}, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({{prev, text.size()}, false});
  return out;
}

}  // namespace qor::local_embed
