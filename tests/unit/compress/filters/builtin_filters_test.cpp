// The built-in filters: their names, order and exact texts, rebuilt here from the values and the
// layout every text follows, and what the texts mean once compiled.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compress/filters/builtin_filters.h"
#include "compress/filters/toml_filter.h"

namespace qor::compress {
namespace {

using toml_filter::CapKeep;
using toml_filter::kNoLimit;

// Stands for a setting the filter's text leaves out: layout then writes no section for it, and the
// compiled filter is expected to hold kNoLimit. No limit in the table is negative, so it cannot
// clash with one.
constexpr std::int64_t kNone = -1;

// What one built-in filter is expected to hold. Rows are matched to kBuiltinFilters by index, not
// by name, so a filter added or moved there needs the same change in kValues.
struct Values {
  const char* name;
  // Size of the whole text in bytes, not characters: in uv's patterns ■ takes three bytes of
  // UTF-8. It is written down apart from the other values, so an edit made alike in the text and
  // in a row still shows here when it changes the length.
  std::size_t bytes;
  std::vector<std::string> matches;
  const char* description;
  std::int64_t line_max;
  std::int64_t max_lines;
  // Must be set whenever max_lines is, since layout appends it as a C string. It is null just for
  // curl, which has no cap.
  const char* keep;
  // Null when the filter has no [shortcircuit] section; replacement is then null too and is not
  // read. Written without the quotes that layout puts round it.
  const char* when;
  const char* replacement;
  std::vector<std::string> strip;
};

// The 22 filters in table order.
const std::vector<Values> kValues = {
    {"make", 458, {"make", "gmake"}, "Compact GNU make output; short-circuit silent success.",
     500, 80, "tail", R"re(\A\s*\z)re", "make: ok",
     {R"re(^make\[\d+\]: Entering directory)re",
      R"re(^make\[\d+\]: Leaving directory)re",
      R"re(^make: Entering directory)re",
      R"re(^make: Leaving directory)re",
      R"re(^make\[\d+\]: Nothing to be done)re",
      R"re(^make: Nothing to be done)re"}},
    {"ls", 154, {"ls"}, "Compact ls listings; cap long directory output.", 300, 100, "tail", nullptr, nullptr, {}},
    {"tree", 154, {"tree"}, "Compact tree output; keep top-level structure.", 300, 80, "head", nullptr, nullptr, {}},
    {"df", 131, {"df"}, "Compact disk-free tables.", 200, 50, "tail", nullptr, nullptr, {}},
    {"du", 134, {"du"}, "Compact disk-usage listings.", 250, 60, "tail", nullptr, nullptr, {}},
    {"find", 222, {"find"}, "Compact find path output; report empty matches.",
     400, 100, "tail", R"re(\A\s*\z)re", "find: no matches", {}},
    {"wc", 119, {"wc"}, "Compact wc output; keep trailing totals.", kNone, 50, "tail", nullptr, nullptr, {}},
    {"gradle", 428, {"gradle", "gradlew"}, "Compact Gradle output; strip daemon and download chatter.",
     kNone, 100, "tail", R"re(\A\s*\z)re", "gradle: ok",
     {R"re(^Downloading)re",
      R"re(^Download )re",
      R"re(Daemon process)re",
      R"re(^Picked up _JAVA_OPTIONS)re",
      R"re(^> Configure project)re",
      R"re(^> Configure root project)re",
      R"re(^Welcome to Gradle)re",
      R"re(^BUILD SUCCESSFUL.*%$)re"}},
    {"xcodebuild", 670, {"xcodebuild"}, "Compact xcodebuild output; strip routine build steps.",
     kNone, 100, "tail", R"re(\A\s*\z)re", "xcodebuild: ok",
     {R"re(^Build settings)re",
      R"re(^=== )re",
      R"re(^\s+CompileC)re",
      R"re(^\s+CompileSwift)re",
      R"re(^\s+Ld)re",
      R"re(^\s+CodeSign)re",
      R"re(^\s+Touch)re",
      R"re(^\s+ProcessInfoPlistFile)re",
      R"re(^\s+CreateBuildDirectory)re",
      R"re(^\s+MkDir)re",
      R"re(^\s+Validate)re",
      R"re(^\s+CopySwiftLibs)re",
      R"re(^\s+RegisterExecutionPolicyException)re",
      R"re(^\s+SetMode)re",
      R"re(^\s+SetOwnerAndGroup)re",
      R"re(^\s+CompileMaterials)re",
      R"re(^\s+ProcessProductPackaging)re",
      R"re(^\s+RegisterWithLaunchServices)re",
      R"re(^\s+CompileXIB)re",
      R"re(^\s+ProcessPCH)re",
      R"re(^\s+WriteAuxiliaryFile)re"}},
    {"terraform", 617, {"terraform"}, "Compact Terraform output; preserve plan/apply signals.",
     kNone, 120, "tail",
     R"re(\A(?:[^\n]*: (?:Refreshing state\.\.\.|Reading\.\.\.|Read complete after )[^\n]*\n)*No changes\.[^\n]*(?:\n(?:Terraform has compared|and found no differences)[^\n]*)*\n?\z)re",
     "terraform: no changes",
     {R"re(^Refreshing state)re",
      R"re(^Initializing)re",
      R"re(^Downloading)re",
      R"re(^[a-zA-Z_]+\.[a-zA-Z_]+: Refreshing state)re",
      R"re(^- )re",
      R"re(^Provider registry)re",
      R"re(^Terraform has been successfully initialized)re",
      R"re(^\s*-+\s*$)re",
      R"re(^\s*$)re"}},
    {"helm", 196, {"helm"}, "Compact Helm output; cap long status or template output.",
     kNone, 150, "tail", R"re(\A\s*\z)re", "helm: ok", {}},
    {"docker", 513, {"docker"}, "Compact Docker output; strip BuildKit progress chatter.",
     300, 100, "tail", R"re(\A\s*\z)re", "docker: ok",
     {R"re(^#\d+ DONE)re",
      R"re(^#\d+ CACHED)re",
      R"re(^#\d+ \[)re",
      R"re(^#\d+ writing image)re",
      R"re(^#\d+ DONE \d)re",
      R"re(^#\d+ resolve )re",
      R"re(^#\d+ extracting)re",
      R"re(^#\d+ sha256:)re",
      R"re(^#\d+ naming)re",
      R"re(^#\d+ exporting)re",
      R"re(^#\d+ transferring)re",
      R"re(^Step \d+/\d+ : )re",
      R"re(^ ---> )re",
      R"re(^Removing intermediate container)re"}},
    {"kubectl", 228, {"kubectl"}, "Compact kubectl output; cap wide tables.",
     300, 80, "tail", R"re(\A\s*\z)re", "kubectl: no resources found", {}},
    {"gh", 148, {"gh"}, "Compact GitHub CLI output; cap long lists.", 400, 80, "tail", nullptr, nullptr, {}},
    {"ansible-playbook", 369, {"ansible-playbook"}, "Compact ansible-playbook output; strip successful task chatter.",
     kNone, 100, "tail", R"re(\A\s*\z)re", "ansible-playbook: ok",
     {R"re(^PLAY \[)re",
      R"re(^TASK \[)re",
      R"re(^META: )re",
      R"re(^ok: )re",
      R"re(^skipping: )re",
      R"re(^changed: \[.*\] => \(item=)re",
      R"re(^changed: )re"}},
    {"aws", 245, {"aws"}, "Compact AWS CLI output with conservative truncation for large JSON/table results.",
     500, 200, "middle", nullptr, nullptr,
     {R"re(^Initializing AWS CLI .*$)re"}},
    {"curl", 338, {"curl"}, "Compact curl output; strip progress meter and verbose connection decoration.",
     1000, kNone, nullptr, nullptr, nullptr,
     {R"re(%\s+\|\s+Total\s+%)re",
      R"re(^\s*%\s+Total\s+%.*$)re",
      R"re(^\* Connected to .*$)re",
      R"re(^\* Trying .*$)re",
      R"re(^\* TLS.*$)re",
      R"re(^\* SSL connection.*$)re",
      R"re(^\* using HTTP.*$)re"}},
    {"deno", 397, {"deno"}, "Compact Deno output; strip download/watch noise and summarize clean checks.",
     240, 150, "middle", R"re(^Check file://.* OK$)re", "deno check: ok",
     {R"re(^Download https?://.*$)re",
      R"re(^Watcher Process started\.$)re",
      R"re(^Watcher File change detected! Restarting!$)re"}},
    {"pip", 470, {"pip", "pip3"}, "Compact pip install output; preserve summaries, warnings, and errors.",
     240, 100, "tail", R"re(\ARequirement already satisfied: .*?(\nRequirement already satisfied: .*?)*\z)re", "pip: already satisfied",
     {R"re(^Looking in indexes: .*$)re",
      R"re(^Collecting\s+\S+.*$)re",
      R"re(^\s+Downloading\s+.*$)re",
      R"re(^\s*\[[= >.-]+\]\s+\S+/\S+.*$)re"}},
    {"psql", 299, {"psql"}, "Compact psql output; remove ASCII table borders and summarize empty results.",
     240, 200, "middle", R"re(\A\(0 rows\)\z)re", "psql: (0 rows)",
     {R"re(^\+-[-+]+\+$)re"}},
    {"uv", 361, {"uv"}, "Compact uv output; strip progress decoration and summarize clean audits.",
     240, 100, "tail", R"re(\AAudited (\d+) packages\z)re", "uv: audited packages",
     {R"re(^[■▢▤].*$)re",
      R"re(^\s*[■▢▤].*$)re",
      R"re(^Downloading\s+.*$)re"}},
    {"wget", 911, {"wget"}, "Compact wget output; strip progress and connection decoration.",
     240, 50, "tail",
     R"re(\A(?:(?:--[^\n]*--  [^\n]*|Location: [^\n]*|Reusing existing connection[^\n]*|Length: [^\n]*|Saving to: [^\n]*|[ \t]*\d+K[ .]*\d+%[^\n]*|[^\n]* saved \[\d+/\d+\]|FINISHED --[^\n]*|Total wall clock time: [^\n]*|Downloaded: [^\n]*|[ \t]*)\n)*[^\n]* saved \[\d+/\d+\](?:\n(?:--[^\n]*--  [^\n]*|Location: [^\n]*|Reusing existing connection[^\n]*|Length: [^\n]*|Saving to: [^\n]*|[ \t]*\d+K[ .]*\d+%[^\n]*|[^\n]* saved \[\d+/\d+\]|FINISHED --[^\n]*|Total wall clock time: [^\n]*|Downloaded: [^\n]*|[ \t]*))*\z)re",
     "wget: downloaded",
     {R"re(^\s*\[\s*[<=>. ]+\].*$)re",
      R"re(K/s\s+eta)re",
      R"re(^Resolving .+\.\.\..*$)re",
      R"re(^Connecting to .+\.\.\..*$)re",
      R"re(^HTTP request sent, awaiting response\.\.\..*$)re"}},
};

// Puts open and close round each item and ", " between items, none after the last: {"pip", "pip3"}
// with double quotes gives "pip", "pip3". Items are not escaped, so none may contain its closing
// quote.
std::string quoted_list(const std::vector<std::string>& items, const char* open, const char* close) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += open + items[i] + close;
  }
  return out;
}

// A pattern line's separator, with the few lists that are spaced or end differently.
std::string strip_separator(const std::string& name, std::size_t i, std::size_t count) {
  // Indexes 2 to 5 are the third to sixth of curl's seven patterns; the seventh, index 6, falls
  // through to the rule for last items and gets no comma.
  if (name == "curl" && i >= 2 && i <= 5) return " ,";
  if (name == "pip" && i == 0) return " ,";
  // These four lists end without a comma, the others with one. TOML allows both, but the texts are
  // compared byte for byte. aws and psql have a single pattern, so their lists hold no separator
  // at all.
  if ((name == "aws" || name == "psql" || name == "wget" || name == "curl") && i + 1 == count) return "";
  return ",";
}

// Rebuilds a filter's text from its values: sections in a fixed order, the absent ones left out, a
// blank line between neighbours. For ls that is 90 bytes of [filter], 26 of [truncate] and 36 of
// [cap] plus two separating newlines, 154 in all, the number in its row.
std::string layout(const Values& v) {
  std::vector<std::string> sections;
  sections.push_back("[filter]\nmatches = [" + quoted_list(v.matches, "\"", "\"") + "]\ndescription = \"" +
                     v.description + "\"\n");
  if (!v.strip.empty()) {
    std::string s = "[strip]\npatterns = [\n";
    const std::string name = v.name;
    // These two texts hold their patterns on one indented line with a comma after the last; the
    // others give each pattern a line of its own.
    if (name == "xcodebuild" || name == "docker") {
      s += "  " + quoted_list(v.strip, "'", "'") + ",\n";
    } else {
      for (std::size_t i = 0; i < v.strip.size(); ++i) {
        s += "  '" + v.strip[i] + "'" + strip_separator(name, i, v.strip.size()) + "\n";
      }
    }
    sections.push_back(s + "]\n");
  }
  if (v.line_max != kNone) sections.push_back("[truncate]\nline_max = " + std::to_string(v.line_max) + "\n");
  if (v.max_lines != kNone) {
    sections.push_back("[cap]\nmax_lines = " + std::to_string(v.max_lines) + "\nkeep = \"" + v.keep + "\"\n");
  }
  if (v.when != nullptr) {
    // The pattern goes between single quotes, a TOML literal string, so its backslashes need no
    // doubling; the replacement is an ordinary double-quoted string.
    sections.push_back(std::string("[shortcircuit]\nwhen = '") + v.when + "'\nreplacement = \"" + v.replacement + "\"\n");
  }
  std::string text;
  for (std::size_t i = 0; i < sections.size(); ++i) text += (i > 0 ? "\n" : "") + sections[i];
  return text;
}

TEST(BuiltinFilters, NamesOrderAndTextsFollowTheValuesAndLayout) {
  // Has to stop the test on a mismatch, since the loop uses one index for both tables.
  ASSERT_EQ(kBuiltinFilters.size(), kValues.size());
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    SCOPED_TRACE(kValues[i].name);
    EXPECT_EQ(kBuiltinFilters[i].name, kValues[i].name);
    EXPECT_EQ(kBuiltinFilters[i].text.size(), kValues[i].bytes);
    EXPECT_EQ(kBuiltinFilters[i].text, layout(kValues[i]));
  }
  const auto& wc = kBuiltinFilters[6];
  // Index 6 counts on the table order; the name check keeps the count below from being made on
  // another filter.
  ASSERT_EQ(wc.name, "wc");
  // Seven newlines: three lines of [filter], the blank line, three lines of [cap].
  EXPECT_EQ(std::count(wc.text.begin(), wc.text.end(), '\n'), 7);
}

// Parses the real texts and compares the compiled fields with the rows, so a text that has the
// right bytes but reads differently as TOML fails here.
TEST(BuiltinFilters, EveryTextCompilesToItsValues) {
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    const Values& v = kValues[i];
    SCOPED_TRACE(v.name);
    auto f = toml_filter::parse_filter(kBuiltinFilters[i].name, kBuiltinFilters[i].text,
                                       toml_filter::FilterSource::builtin());
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->name, v.name);
    EXPECT_EQ(f->match_keywords, v.matches);
    EXPECT_EQ(f->description, std::optional<std::string>(v.description));
    // Just the number of patterns is compared here; what they match is tested by
    // StripPatternsDropTheirLinesOnly on sample lines.
    EXPECT_EQ(f->strip.size(), v.strip.size());
    // kNone is replaced before the cast, which would turn -1 into the largest std::uint64_t.
    EXPECT_EQ(f->line_max, v.line_max == kNone ? kNoLimit : static_cast<std::uint64_t>(v.line_max));
    EXPECT_EQ(f->max_lines, v.max_lines == kNone ? kNoLimit : static_cast<std::uint64_t>(v.max_lines));
    // A text without a keep line must compile to tail, the case of curl.
    const std::string keep = v.keep ? v.keep : "tail";
    EXPECT_EQ(f->keep, keep == "head" ? CapKeep::head : keep == "middle" ? CapKeep::middle : CapKeep::tail);
    ASSERT_EQ(f->shortcircuit.has_value(), v.when != nullptr);
    if (v.when) {
      EXPECT_EQ(f->shortcircuit->replacement, v.replacement);
    }
    // No text built by layout has a key for either of these, so the two lines check what the
    // parser sets by default: no class cap, and ansi_strip on.
    EXPECT_FALSE(f->class_cap.has_value());
    EXPECT_TRUE(f->ansi_strip);
  }
}

TEST(BuiltinFilters, OnlyMakeGradleAndPipAnswerToASecondKeyword) {
  // Pairs of second keyword and owning filter. A new alias in a built-in text fails the test until
  // it is listed here.
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"gmake", "make"}, {"gradlew", "gradle"}, {"pip3", "pip"}};
  for (const auto& builtin : kBuiltinFilters) {
    auto f = toml_filter::parse_filter(builtin.name, builtin.text, toml_filter::FilterSource::builtin());
    ASSERT_TRUE(f.has_value());
    std::vector<std::string> expected = {std::string(builtin.name)};
    for (const auto& [alias, owner] : aliases) {
      if (owner == builtin.name) expected.push_back(alias);
    }
    EXPECT_EQ(f->match_keywords, expected) << builtin.name;
  }
}

// Gives a compiled built-in filter by name. The list is compiled on the first call and not changed
// afterwards, so the returned references stay valid for the rest of the run. The name must be one
// from kBuiltinFilters, because the result of the search is dereferenced directly.
const toml_filter::CompiledFilter& builtin(std::string_view name) {
  static std::vector<toml_filter::CompiledFilter> compiled = [] {
    std::vector<toml_filter::CompiledFilter> out;
    for (const auto& b : kBuiltinFilters) out.push_back(*toml_filter::parse_filter(b.name, b.text, {}));
    return out;
  }();
  return *std::find_if(compiled.begin(), compiled.end(), [&](const auto& f) { return f.name == name; });
}

TEST(BuiltinFilters, ShortcircuitsMatchWholeTextsOnly) {
  struct Case {
    const char* filter;
    std::string output;
    bool matches;
  };
  // The false cases show where a match must stop. A newline after "(0 rows)" fails because \z
  // means the very end, and "Check file:" after another line fails because ^ is not taken per
  // line. The Arabic digit in "Audited ٣ packages" must match although \d in plain RE2 covers
  // ASCII digits alone, so the filter compiler has to widen it.
  const Case cases[] = {
      {"psql", "(0 rows)", true},
      {"psql", "(0 rows)\n", false},
      {"psql", " id \n----\n(0 rows)", false},
      {"psql", "(0 rows) later", false},
      {"uv", "Audited 12 packages", true},
      {"uv", "Audited ٣ packages", true},
      {"uv", "Resolved 3 packages\nAudited 3 packages", false},
      {"uv", "Audited 3 packages\nwarning: stale", false},
      {"uv", "Audited packages", false},
      {"make", "", true},
      {"make", " \n\t\n", true},
      {"make", "cc -o a a.c\n", false},
      {"pip", "Requirement already satisfied: a\nRequirement already satisfied: b", true},
      {"pip", "Requirement already satisfied: a\nInstalling b", false},
      {"deno", "Check file:///a/main.ts OK", true},
      {"deno", "Download x\nCheck file:///a/main.ts OK", false},
      // The success texts stand for the whole text only: an error beside them keeps it.
      {"terraform", "No changes. Your infrastructure matches the configuration.", true},
      {"terraform",
       "data.x: Reading...\ndata.x: Read complete after 0s\nNo changes. Your infrastructure matches the configuration.\n"
       "Terraform has compared your real infrastructure against your configuration\n"
       "and found no differences, so no changes are needed.\n",
       true},
      {"terraform", "No changes.\nError: Failed to query available provider packages", false},
      {"terraform", "Plan: No changes. Your infrastructure matches.", false},
      {"wget", "2024 - 'a' saved [120/120]", true},
      {"wget",
       "--2026-12-18 00:09:05--  http://127.0.0.1:18763/f.txt\nLength: 6 [text/plain]\nSaving to: \u2018got.txt\u2019\n\n"
       "     0K                                                       100%  766K=0s\n\n"
       "2026-12-18 00:09:05 (766 KB/s) - \u2018got.txt\u2019 saved [6/6]\n",
       true},
      {"wget", "2024 - 'a' saved [1234/1234]\n2024 ERROR 404: Not Found.", false},
  };
  // For terraform and wget the pattern lists the lines that may surround the success line. "No
  // changes.\nError: ..." fails since an Error line is not among those allowed to follow, so the
  // output is not replaced by "terraform: no changes".
  for (const auto& c : cases) {
    const auto& f = builtin(c.filter);
    ASSERT_TRUE(f.shortcircuit.has_value()) << c.filter;
    // PartialMatch searches anywhere in the text, so it is the pattern's own anchors that make
    // this a test of the whole output.
    EXPECT_EQ(RE2::PartialMatch(c.output, *f.shortcircuit->when), c.matches) << c.filter << ": " << c.output;
  }
}

TEST(BuiltinFilters, StripPatternsDropTheirLinesOnly) {
  struct Case {
    const char* filter;
    std::string line;
    bool stripped;
  };
  // Lines are tried against the patterns alone, with no truncation, cap or shortcircuit in play.
  // docker's "#5 DONE 0.1s" goes, while "#5 ERROR: failed" fits none of its patterns and stays.
  const Case cases[] = {
      {"make", "make[2]: Entering directory '/src'", true},
      {"make", "make: *** [all] Error 2", false},
      {"uv", "■■■■ 3/9", true},
      {"uv", "  ▢ resolving", true},
      {"uv", "Resolved 3 packages", false},
      {"curl", "  % Total    % Received % Xferd", true},
      {"psql", "+----+------+", true},
      {"psql", "| id | name |", false},
      {"docker", "#5 DONE 0.1s", true},
      {"docker", "#5 ERROR: failed", false},
      {"xcodebuild", "    CompileSwift normal arm64", true},
  };
  for (const auto& c : cases) {
    const auto& f = builtin(c.filter);
    // One match is enough to drop a line. The indented "  ▢ resolving" gets past uv's first
    // pattern, which wants the block character in column one, and is caught by the second, which
    // allows blanks before it.
    const bool any = std::any_of(f.strip.begin(), f.strip.end(),
                                 [&](const auto& re) { return RE2::PartialMatch(c.line, *re); });
    EXPECT_EQ(any, c.stripped) << c.filter << ": " << c.line;
  }
}

}  // namespace
}  // namespace qor::compress
