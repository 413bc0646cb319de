// Arguments of the migrate-storage mode: accepted forms, and the exact error text printed for
// each refusal (the process prints it verbatim and exits 2).

#include "migrate_storage/migrate_storage.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qor::migrate_storage {
namespace {

// Written out a second time instead of being taken from kUsage, so a change to the printed text
// fails here until both copies agree. There is no newline after the last line.
const std::string kExpectedUsage =
    "Usage: qor migrate-storage --from <legacy_root> --to <new_root> --harness <opencode|pi> --log <log_file>\n"
    "       qor migrate-storage --status --to <new_root> --harness <opencode|pi>\n"
    "\n"
    "Blocking one-shot migration from legacy QOR storage into the Quillbern-rooted layout.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (including idempotent already-migrated/no-op; missing legacy source is a no-op)\n"
    "  1  source unreadable\n"
    "  2  insufficient disk space during preflight\n"
    "  3  migration lock contention\n"
    "  4  migration in progress / partial marker state\n"
    "  5  migration failed; inspect the log file";

TEST(Usage, ExactText) {
  EXPECT_EQ(kUsage, kExpectedUsage);
  EXPECT_EQ(kUsage.size(), 567u);
}

struct Refused {
  const char* name;
  // What parse_args gets to see: an empty list is a call with no options, and a bare word such as
  // `now` is refused as unknown.
  std::vector<std::string> args;
  // The whole text, compared for equality. It takes three shapes: the usage alone for help, a
  // message followed by U, and a bare message when an option lacks its value.
  std::string error;
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class ParseArgsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseArgsRefused, ErrorText) {
  auto r = parse_args(GetParam().args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
}

// The blank line and usage that follow a refusal's message. It copies kExpectedUsage during static
// initialisation, which runs in order of definition within a file, so it must stay below that
// string.
const std::string U = "\n\n" + kExpectedUsage;

std::string bad_harness(const std::string& value) {
  return "invalid harness: unsupported harness '" + value + "'; expected 'opencode' or 'pi'" + U;
}

// Arguments are read left to right and the first problem ends the reading: `--help` before
// `--bogus` prints the usage, while `--bogus` before `--help` is an unknown argument. A harness is
// judged as soon as it is read, so `x` is refused although `pi` follows. Required options are
// looked at after that; with nothing given, `--to` is the one reported. `--statuz` has as many
// characters as `--status`, so matching by length would not pass.
INSTANTIATE_TEST_SUITE_P(
    Args, ParseArgsRefused,
    ::testing::Values(
        Refused{"no_arguments", {}, "missing required --to" + U},
        Refused{"help", {"--help"}, kExpectedUsage},
        Refused{"short_help", {"-h"}, kExpectedUsage},
        Refused{"help_stops_at_once", {"--to", "/n", "--help", "--bogus"}, kExpectedUsage},
        Refused{"unknown_before_help", {"--bogus", "--help"}, "unknown argument: --bogus" + U},
        Refused{"eight_chars_not_status", {"--statuz"}, "unknown argument: --statuz" + U},
        Refused{"case_differs", {"--Status"}, "unknown argument: --Status" + U},
        Refused{"flag_with_equals", {"--to=/n", "--harness", "pi"}, "unknown argument: --to=/n" + U},
        Refused{"positional", {"now"}, "unknown argument: now" + U},
        Refused{"empty_argument", {""}, "unknown argument: " + U},
        Refused{"harness_unknown", {"--to", "/n", "--harness", "claude"}, bad_harness("claude")},
        Refused{"harness_case", {"--harness", "OpenCode", "--to", "/n"}, bad_harness("OpenCode")},
        Refused{"harness_checked_at_once", {"--harness", "x", "--harness", "pi"}, bad_harness("x")},
        Refused{"from_last", {"--to", "/n", "--from"}, "missing value for --from"},
        Refused{"to_last", {"--to"}, "missing value for --to"},
        Refused{"log_last", {"--status", "--log"}, "missing value for --log"},
        Refused{"harness_last", {"--harness"}, "missing value for --harness"},
        Refused{"missing_to_checked_first", {"--harness", "pi", "--status"}, "missing required --to" + U},
        Refused{"missing_harness", {"--to", "/n", "--from", "/o", "--log", "/l"}, "missing required --harness" + U},
        Refused{"missing_from", {"--to", "/n", "--harness", "pi", "--log", "/l"}, "missing required --from" + U},
        Refused{"missing_log", {"--to", "/n", "--harness", "pi", "--from", "/o"}, "missing required --log" + U}),
    [](const auto& info) { return std::string(info.param.name); });

struct Accepted {
  const char* name;
  std::vector<std::string> args;
  // Plain because parsing fails without it; from and log are optional because --status lets them
  // be left out, and nullopt stands for not given.
  std::string to;
  std::optional<std::string> from;
  std::optional<std::string> log;
  config::Harness harness;
  bool status;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class ParseArgsAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseArgsAccepted, Fields) {
  const auto& c = GetParam();
  auto r = parse_args(c.args);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->to, c.to);
  EXPECT_EQ(r->from, c.from);
  EXPECT_EQ(r->log, c.log);
  EXPECT_EQ(r->harness, c.harness);
  EXPECT_EQ(r->status, c.status);
}

using config::Harness;

// An option that takes a value takes the next argument whatever it looks like: in `--to --status`
// the second word is the value, so `to` is "--status" and `status` stays false. A repeated option
// keeps its last value, `/b` after `/a`, and a repeated `--status` is accepted. `--status` lifts
// the need for --from and --log but does not drop them when they are given.
INSTANTIATE_TEST_SUITE_P(
    Args, ParseArgsAccepted,
    ::testing::Values(
        Accepted{"full", {"--from", "/o", "--to", "/n", "--harness", "opencode", "--log", "/l"}, "/n", "/o", "/l",
                 Harness::OpenCode, false},
        Accepted{"status_without_from_and_log", {"--status", "--to", "/n", "--harness", "pi"}, "/n", std::nullopt,
                 std::nullopt, Harness::Pi, true},
        Accepted{"status_last_and_repeated", {"--status", "--to", "/n", "--harness", "pi", "--status"}, "/n",
                 std::nullopt, std::nullopt, Harness::Pi, true},
        Accepted{"status_passes_from_and_log_on", {"--to", "/n", "--log", "/l", "--harness", "pi", "--from", "/o", "--status"},
                 "/n", "/o", "/l", Harness::Pi, true},
        Accepted{"value_may_look_like_a_flag", {"--to", "--status", "--harness", "pi", "--from", "--log", "--log", "-h"},
                 "--status", "--log", "-h", Harness::Pi, false},
        Accepted{"last_value_wins", {"--to", "/a", "--to", "/b", "--harness", "pi", "--harness", "opencode", "--from", "/o",
                                     "--log", "/l"},
                 "/b", "/o", "/l", Harness::OpenCode, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::migrate_storage
