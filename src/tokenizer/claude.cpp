#include "tokenizer/claude.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "tokenizer/byte_pair_merge.h"
#include "tokenizer/pattern.h"
#include "tokenizer/vocabulary_index.h"

namespace qor::tokenizer::claude {

namespace {

// The pattern's `\s` means Unicode White_Space. PCRE2's `\s` adds U+180E, which stopped being a
// space in Unicode 6.3, so the compiled form spells the set out; otherwise it is
// pretokenizer_pattern character for character.
#define QOR_WHITE_SPACE R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
constexpr const char* kCompiledPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^)" QOR_WHITE_SPACE R"(\p{L}\p{N}]+|[)" QOR_WHITE_SPACE
    R"(]+(?![^)" QOR_WHITE_SPACE R"(])|[)" QOR_WHITE_SPACE R"(]+)";
#undef QOR_WHITE_SPACE
static_assert(pretokenizer_pattern.size() == 74);

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

struct Pattern {
  pcre2_code* code = nullptr;  // lives as long as the process
  bool jit = false;
};

const Pattern& pattern() {
  static const Pattern p = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    Pattern compiled;
    compiled.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCompiledPattern), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!compiled.code) throw std::logic_error("Claude pre-tokenizer regex: " + pcre2_message(error));
    compiled.jit = pcre2_jit_compile(compiled.code, PCRE2_JIT_COMPLETE) == 0;
    return compiled;
  }();
  return p;
}

// Each thread matches with its own match data and JIT stack; neither may be shared.
class Matcher {
 public:
  Matcher() {
    data_ = pcre2_match_data_create(1, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    // Each alternative repeats one class, which the JIT backtracks without frames; the larger
    // stack only guards against a future pattern that needs more.
    stack_ = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (!data_ || !context_ || !stack_) throw std::bad_alloc();
    pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~Matcher() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // The next piece at or after `from`, as [start, end).
  std::pair<std::size_t, std::size_t> next(std::string_view text, std::size_t from) {
    const Pattern& p = pattern();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // The text was checked for UTF-8 once, before splitting.
    int rc = p.jit ? pcre2_jit_match(p.code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, data_, context_)
                   : pcre2_match(p.code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, data_, context_);
    if (rc < 0) {
      // Every character is a letter, a number, white space or none of them: something matches.
      throw std::logic_error("Claude pre-tokenizer regex should not fail: " + pcre2_message(rc));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    if (ov[1] <= from) throw std::logic_error("Claude pre-tokenizer regex should not fail: empty piece");
    return {ov[0], ov[1]};
  }

 private:
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[i + 1]);
  if (c < lo || c > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      if (!(v & 0x8080'8080'8080'8080ull)) {
        i += 8;
        continue;
      }
    }
    std::size_t len = utf8_sequence(s, i);
    if (!len) return false;
    i += len;
  }
  return true;
}

// U+FFFD for each maximal invalid subpart, the way a lossy decoding of captured bytes shows them.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = utf8_sequence(s, i);
    if (len) {
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the lead byte and the continuation bytes that were still valid after it.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
    std::size_t j = i + 1;
    if (want > 1 && j < s.size()) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      auto c = static_cast<unsigned char>(s[j]);
      if (c >= lo && c <= hi && b <= 0xF4) {
        ++j;
        while (j < i + want && j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      }
    }
    i = j;
  }
  return out;
}

// Whether the text is shorter than 10 UTF-16 code units (a character beyond U+FFFF counts 2).
bool shorter_than_ten_units(std::string_view s) {
  if (s.size() >= 30) return false;  // at most 3 bytes per unit
  std::size_t units = 0;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  return units < 10;
}

std::uint64_t count_valid(std::string_view text) {
  if (text.empty()) return 0;
  if (shorter_than_ten_units(text) && text_id(text) != no_id) return 1;
  thread_local Matcher matcher;
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto [start, end] = matcher.next(text, at);
    std::string_view piece = text.substr(start, end - start);
    count += text_id(piece) != no_id ? 1 : merge_count(piece);
    at = end;
  }
  return count;
}

}  // namespace

std::uint64_t count_tokens(std::string_view text) {
  if (valid_utf8(text)) return count_valid(text);
  return count_valid(lossy_utf8(text));
}

}  // namespace qor::tokenizer::claude
