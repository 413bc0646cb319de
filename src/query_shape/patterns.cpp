#include "query_shape/patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qor::query_shape {

namespace {

constexpr std::size_t kCount = static_cast<std::size_t>(Pattern::Count_);

// In the order of `Pattern`.
constexpr std::array<std::string_view, kCount> kSources = {
    R"([a-z][A-Z])",
    R"([a-z]_[a-z])",
    R"(^[A-Z][a-z]+[A-Z])",
    R"(\b[A-Z]{2,}[A-Z][a-z])",
    R"([a-zA-Z]\.[a-zA-Z])",
    R"([/\\].*\.\w{1,5}$)",
    R"(0x[A-Fa-f0-9]+)",
    R"(\bERR_\w+)",
    R"(\bE\d{4,})",
    R"(\bTS\d{4,}\b)",
    R"(\b[1-5]\d{2}\b)",
    R"(\b[A-Za-z_$][A-Za-z0-9_$]*(?:\.[A-Za-z_$][A-Za-z0-9_$]*)*\b)",
    R"(^[A-Za-z]:[\\/][A-Za-z0-9_.\-+?\\/' ]+$)",
    R"(^[A-Za-z0-9_.\-+?' ]+(\\[A-Za-z0-9_.\-+?' ]+)+$)",
    R"(^/[A-Za-z0-9_.\-+?/' ]+$)",
    R"(^[A-Za-z0-9_.\-+?' ]+(/[A-Za-z0-9_.\-+?' ]+)+$)",
    R"(^\\\\[A-Za-z0-9_.\-+?\\']+$)",
    R"(^[A-Za-z_][A-Za-z0-9_.\-+'? ]*\.[A-Za-z0-9]{1,8}$)",
    R"(\{\d+(?:,\d*)?\})",
    R"(\(\?P<[^>]+>)",
    R"([A-Za-z0-9]-[A-Za-z0-9])",
};

// Generous for a query: the cascade's patterns need a handful of steps per byte. A text long
// enough to exceed it is no query a user typed, and the limit turns it into "no match".
constexpr std::uint32_t kMatchLimit = 1'000'000;

struct Compiled {
  std::once_flag once;
  pcre2_code* code = nullptr;  // never freed: shared for the life of the process
};

std::array<Compiled, kCount>& table() {
  static std::array<Compiled, kCount> t;
  return t;
}

pcre2_code* compile(std::string_view source) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &err,
                                   &offset, cc);
  pcre2_compile_context_free(cc);
  if (!code) {
    // The sources are constants: a failure is a fault of this file, not of any input.
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::logic_error("query_shape pattern does not compile: " + std::string(source) + ": " +
                           reinterpret_cast<const char*>(msg));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  return code;
}

const pcre2_code* code_of(Pattern p) {
  Compiled& c = table()[static_cast<std::size_t>(p)];
  std::call_once(c.once, [&] { c.code = compile(kSources[static_cast<std::size_t>(p)]); });
  return c.code;
}

// One match context and match block per thread, reused by every call on it.
struct ThreadMatch {
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  ThreadMatch() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kMatchLimit);
    data = pcre2_match_data_create(4, nullptr);
  }
  ~ThreadMatch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
  ThreadMatch(const ThreadMatch&) = delete;
  ThreadMatch& operator=(const ThreadMatch&) = delete;
};

}  // namespace

std::optional<Span> find(Pattern pattern, std::string_view subject, std::size_t from) {
  if (from > subject.size()) return std::nullopt;
  thread_local ThreadMatch tm;
  int rc = pcre2_match(code_of(pattern), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                       tm.data, tm.context);
  // No match, the match limit, and any other failure all read as "no match".
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(tm.data);
  return Span{ov[0], ov[1]};
}

}  // namespace qor::query_shape
