// The logging facade: which records pass the QOR_LOG filter, which prefix a target gets, the
// per-thread session prefix, and escaping that keeps one record on one line.

#include "support/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.h"
#include "support/log_ctx.h"

namespace qor::log {
namespace {

using test::LogCapture;

// One question put to the filter: does a record of this level from this target pass?
struct Probe {
  Level level;
  const char* target;
  bool enabled;
};

// The filter text is installed once, then all probes are asked under it. A case can therefore show
// that one directive opens a target while another target stays shut.
struct FilterCase {
  const char* name;
  const char* filter;
  // Whether reading the filter must leave a complaint; the parts that can be read still take
  // effect.
  bool warns;
  std::vector<Probe> probes;
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterDirectives : public ::testing::TestWithParam<FilterCase> {};

// The installed filter outlives the call, so the test ends by switching it off rather than leaving
// the case's filter to whatever runs next.
TEST_P(FilterDirectives, DecideWhichRecordsPass) {
  const auto& c = GetParam();
  std::string warnings;
  init_with_filter(c.filter, &warnings);
  // Checks both directions: a bad directive must be reported, and a good filter must not cause a
  // complaint.
  EXPECT_EQ(!warnings.empty(), c.warns) << warnings;
  for (const auto& p : c.probes) {
    EXPECT_EQ(enabled(p.level, p.target), p.enabled) << "level " << static_cast<int>(p.level) << " target " << p.target;
  }
  init_with_filter("off");
}

// A bare level is the default for targets that no directive matches; without one, even their
// errors are silent. Among matching targets the longest decides, wherever it stands in the list.
// With "qor=warn,qor::lsp=trace,info", the target qor::context matches only "qor", so Info is
// refused although the default is info, while tokio matches neither name and gets that default.
// Matching is by text, so "qor" also covers qor_lsp.
INSTANTIATE_TEST_SUITE_P(
    Filters, FilterDirectives,
    ::testing::Values(
        FilterCase{"info", "info", false,
                   {{Level::Info, "qor", true}, {Level::Warn, "qor::lsp::client", true}, {Level::Debug, "qor", false}}},
        FilterCase{"warn", "warn", false,
                   {{Level::Warn, "qor", true}, {Level::Error, "qor", true}, {Level::Info, "qor", false}}},
        FilterCase{"level_names_any_case", "WaRn", false, {{Level::Warn, "qor", true}, {Level::Info, "qor", false}}},
        FilterCase{"off", "off", false, {{Level::Error, "qor", false}}},
        FilterCase{"target_only_others_silent", "qor::lsp=debug", false,
                   {{Level::Debug, "qor::lsp::client", true},
                    {Level::Trace, "qor::lsp", false},
                    {Level::Error, "qor", false},
                    {Level::Error, "qor::context", false}}},
        FilterCase{"bare_target_enables_everything", "qor::lsp", false,
                   {{Level::Trace, "qor::lsp::manager", true}, {Level::Error, "qor", false}}},
        FilterCase{"target_is_a_text_prefix", "qor=debug", false,
                   {{Level::Debug, "qor_lsp", true}, {Level::Debug, "qor::x", true}, {Level::Info, "q", false}}},
        FilterCase{"longest_target_wins", "qor=warn,qor::lsp=trace,info", false,
                   {{Level::Trace, "qor::lsp::client", true},
                    {Level::Info, "qor::context", false},
                    {Level::Warn, "qor::context", true},
                    {Level::Info, "tokio", true},
                    {Level::Debug, "tokio", false}}},
        FilterCase{"longest_target_wins_downwards", "qor::lsp=off,qor=info", false,
                   {{Level::Error, "qor::lsp::client", false}, {Level::Info, "qor::context", true}}},
        FilterCase{"bad_level_ignored_with_warning", "info,qor=loud", true,
                   {{Level::Info, "qor", true}, {Level::Debug, "qor", false}}},
        FilterCase{"too_many_equals_ignored_with_warning", "qor=debug=x,warn", true,
                   {{Level::Warn, "qor", true}, {Level::Info, "qor", false}}},
        FilterCase{"empty_parts_skipped", "debug,,qor::lsp=error,", false,
                   {{Level::Debug, "qor", true}, {Level::Warn, "qor::lsp", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The default when QOR_LOG is unset: "info".
TEST(FilterDefault, UnsetVariableMeansInfo) {
  const char* old = std::getenv("QOR_LOG");
  // Copied before the variable is changed, because the pointer from getenv may not survive setenv
  // or unsetenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("QOR_LOG");
  init();
  EXPECT_TRUE(enabled(Level::Info, "qor"));
  EXPECT_FALSE(enabled(Level::Debug, "qor"));
  ::setenv("QOR_LOG", "warn", 1);
  // A second call must read the variable again: Info passed after the first one and is refused
  // now.
  init();
  EXPECT_FALSE(enabled(Level::Info, "qor"));
  // The environment belongs to the whole process, so the earlier value is put back, or the
  // variable removed if it was unset.
  if (saved) ::setenv("QOR_LOG", saved->c_str(), 1);
  else ::unsetenv("QOR_LOG");
  init_with_filter("off");
}

// The prefix is chosen by how the target's text begins: "qor::lsp" or "qor_lsp" gives [qor-lsp],
// with no need for a component to end there, so qor::lsp_hints counts too. Anything else gets
// [qor], including foreign targets, the empty one and "qor:lsp" with its single colon.
TEST(LineFormat, PrefixFollowsTarget) {
  struct Case {
    const char* target;
    const char* line;
  } cases[] = {
      {"qor", "[qor] m\n"},
      {"qor::context", "[qor] m\n"},
      {"qor::lsp", "[qor-lsp] m\n"},
      {"qor::lsp::client", "[qor-lsp] m\n"},
      {"qor::lsp_hints", "[qor-lsp] m\n"},
      {"qor_lsp", "[qor-lsp] m\n"},
      {"qor_lsp_extra", "[qor-lsp] m\n"},
      {"qor:lsp", "[qor] m\n"},
      {"hyper::client", "[qor] m\n"},
      {"", "[qor] m\n"},
  };
  LogCapture cap;
  for (const auto& c : cases) {
    // The capture spans the whole loop, and each case expects exactly one line, so the previous
    // case's line has to go first.
    LogCapture::clear();
    info(c.target, "m");
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{c.line}) << c.target;
  }
}

TEST(LineFormat, FilteredRecordsAreDropped) {
  // The directive applies to the target itself: Info lies below warn and is dropped, while the
  // warning is formatted and kept.
  LogCapture cap("qor=warn");
  info("qor", "quiet");
  warn("qor", "loud {}", 1);
  EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"[qor] loud 1\n"});
}

// Control characters and bytes that are not valid UTF-8 become visible escapes, while whole
// multi-byte characters pass unchanged. A message with a line break therefore cannot start a
// second line. The sequence cut short after E6 97 yields two escapes, one for each byte.
TEST(LineFormat, ControlCharactersAndInvalidBytesAreEscaped) {
  struct Case {
    // A string rather than a pointer, since one message holds a NUL; its length of 5 is given
    // there because the literal would otherwise end after "nul".
    std::string message;
    std::string line;
  } cases[] = {
      {"a\nb", "[qor] a\\nb\n"},
      {"a\r\nforged", "[qor] a\\r\\nforged\n"},
      {"tab\there", "[qor] tab\\there\n"},
      {std::string("nul\0x", 5), "[qor] nul\\x00x\n"},
      {"esc\x1b[31m", "[qor] esc\\x1b[31m\n"},
      {"del\x7f", "[qor] del\\x7f\n"},
      {"bad\xff\xfe", "[qor] bad\\xff\\xfe\n"},
      {"cut\xE6\x97", "[qor] cut\\xe6\\x97\n"},
      {"ok é 日本 \xF0\x9F\x98\x80", "[qor] ok é 日本 \xF0\x9F\x98\x80\n"},
  };
  LogCapture cap;
  for (const auto& c : cases) {
    LogCapture::clear();
    // The text goes in as an argument, so the check covers values put into a format string.
    error("qor", "{}", c.message);
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{c.line});
  }
}

// Session tags are thread-local; each case runs on a fresh thread so it starts with empty slots.
struct TagStep {
  enum Op { SetSession, SetRequest } op;
  // An absent tag is a value of its own and differs from an empty one, which still yields the
  // prefix "[ses_] ".
  log_ctx::Tag tag;
};

// The steps run in order, then both results are read. They can differ: after setting "a" and then
// an absent tag, the prefix is still "[ses_a] " while the current session is none.
struct TagCase {
  const char* name;
  std::vector<TagStep> steps;
  std::string prefix;
  log_ctx::Tag current;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class SessionPrefix : public ::testing::TestWithParam<TagCase> {};

TEST_P(SessionPrefix, FollowsTheTagRules) {
  const auto& c = GetParam();
  std::string prefix;
  log_ctx::Tag current;
  // Both getters have to run on this thread, as its tags are not visible from another. The results
  // are copied out, and the join guarantees they are written before the checks read them.
  std::thread([&] {
    for (const auto& s : c.steps) {
      if (s.op == TagStep::SetSession) log_ctx::set_session(s.tag);
      else log_ctx::set_request_session(s.tag);
    }
    prefix = log_ctx::session_prefix();
    current = log_ctx::current_session();
  }).join();
  EXPECT_EQ(prefix, c.prefix);
  EXPECT_EQ(current, c.current);
}

using S = TagStep;
const log_ctx::Tag none = std::nullopt;

// The thread remembers the last present tag given to set_session, and the prefix falls back to it.
// A request tag goes before it and never replaces it: after session "a", request "b" and an absent
// request tag, the prefix is "[ses_a] " again. A tag that does not begin with lowercase "ses_"
// gets that put in front, so "SES_x" shows as "ses_SES_x".
INSTANTIATE_TEST_SUITE_P(
    Tags, SessionPrefix,
    ::testing::Values(
        TagCase{"fresh_thread", {}, "", none},
        TagCase{"ses_tag_unchanged", {{S::SetSession, "ses_abc"}}, "[ses_abc] ", "ses_abc"},
        TagCase{"bare_tag_gets_ses", {{S::SetSession, "abc"}}, "[ses_abc] ", "abc"},
        TagCase{"prefix_test_is_case_sensitive", {{S::SetSession, "SES_x"}}, "[ses_SES_x] ", "SES_x"},
        TagCase{"empty_tag", {{S::SetSession, ""}}, "[ses_] ", ""},
        TagCase{"absent_keeps_thread_tag", {{S::SetSession, "a"}, {S::SetSession, none}}, "[ses_a] ", none},
        TagCase{"later_present_tag_replaces_thread_tag", {{S::SetSession, "a"}, {S::SetSession, "b"}, {S::SetSession, none}},
                "[ses_b] ", none},
        TagCase{"request_tag_first", {{S::SetSession, "a"}, {S::SetRequest, "b"}}, "[ses_b] ", "b"},
        TagCase{"restoring_none_falls_back", {{S::SetSession, "a"}, {S::SetRequest, "b"}, {S::SetRequest, none}},
                "[ses_a] ", none},
        TagCase{"request_tag_never_sets_thread_tag", {{S::SetRequest, "b"}, {S::SetRequest, none}}, "", none}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a thread of its own so that the tag "u1" does not stay with the thread that runs the other
// tests.
TEST(SessionPrefix, StandsBeforeTheMessage) {
  std::vector<std::string> lines;
  std::thread([&] {
    LogCapture cap;
    info("qor", "no tag");
    log_ctx::set_session(std::string("u1"));
    info("qor::lsp::client", "tagged");
    log_ctx::set_session(std::nullopt);
    warn("qor", "still thread tag");
    // Taken while the capture still exists; it ends together with the thread's function.
    lines = LogCapture::lines();
  }).join();
  EXPECT_EQ(lines, (std::vector<std::string>{"[qor] no tag\n", "[qor-lsp] [ses_u1] tagged\n",
                                             "[qor] [ses_u1] still thread tag\n"}));
}

}  // namespace
}  // namespace qor::log
