// grep's walking road against the ordered search it replaces: the walk's files sorted newest first
// and searched in that order. Many directories (so the parallel walk meets files out of order),
// groups of files sharing one modification time, files that are no text, and limits that cut
// inside a file, at a file's end and nowhere. Then the two fast paths under it: the substring
// finder against a plain search, and the regular-expression prefilter, which may never turn away
// a text the expression matches.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "lexical/file_search.h"
#include "lexical/literal_finder.h"
#include "lexical/path_scope.h"
#include "lexical/pattern.h"
#include "lexical/regex_prefilter.h"
#include "lexical/walking_search.h"

namespace qor::lexical {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void set_mtime(const fs::path& p, long sec, long usec) {
  struct timeval t[2] = {{sec, usec}, {sec, usec}};
  ASSERT_EQ(::utimes(p.c_str(), t), 0) << p;
}

// 30 directories of 9 or 37 files (more than one thread takes at a time); file k holds k % 4 lines with "hit" (the first one twice), some
// files are binary or not UTF-8, an ignored directory holds hits that must never count. Times
// come in a few shared values, so most order decisions fall to the path.
fs::path build_tree(const fs::path& root) {
  std::ofstream(root / ".ignore") << "skipped/\n";
  fs::create_directories(root / "skipped");
  std::ofstream(root / "skipped/x.txt") << "hit\n";
  int k = 0;
  for (int d = 0; d < 30; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d % 3)) / ("sub" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < (d % 5 == 0 ? 37 : 9); ++f, ++k) {
      const fs::path p = dir / ("f" + std::to_string(f) + (f % 2 ? ".c" : ".txt"));
      std::string body = "head\n";
      for (int l = 0; l < k % 4; ++l) body += l == 0 ? "a hit and hit\n" : "x\nhit " + std::to_string(l) + "\n";
      if (k % 17 == 5) body = std::string("hit\0bin", 7);
      if (k % 19 == 7) body += "hit \xff\n";
      std::ofstream(p, std::ios::binary) << body;
      set_mtime(p, 1000 + (k * 7) % 5, k % 11 == 0 ? 500 : 0);
    }
  }
  return root;
}

// The ordered search the walking road must answer like.
GrepResult ordered(const fs::path& root, const GlobScope& scope, const CompiledPattern& pattern,
                   std::uint64_t max_results) {
  WalkOutcome walk = walk_project_files(root, root, scope, false);
  return search_files_in_order(walk.files, pattern, max_results);
}

void expect_same(const GrepResult& got, const GrepResult& want) {
  EXPECT_EQ(got.total_matches, want.total_matches);
  EXPECT_EQ(got.files_searched, want.files_searched);
  EXPECT_EQ(got.files_with_matches, want.files_with_matches);
  EXPECT_EQ(got.truncated, want.truncated);
  EXPECT_EQ(got.stopped_early, want.stopped_early);
  ASSERT_EQ(got.matches.size(), want.matches.size());
  for (std::size_t i = 0; i < got.matches.size(); ++i) {
    const GrepMatch& a = got.matches[i];
    const GrepMatch& b = want.matches[i];
    EXPECT_EQ(a.file, b.file) << i;
    EXPECT_EQ(a.line, b.line) << i;
    EXPECT_EQ(a.column, b.column) << i;
    EXPECT_EQ(a.line_text, b.line_text) << i;
    EXPECT_EQ(a.match_text, b.match_text) << i;
  }
}

TEST(SearchWalkedFiles, AnswersAsTheOrderedSearch) {
  TempDir dir;
  const fs::path root = build_tree(dir.path());
  const std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* pattern;
    std::vector<std::string> include;
    std::uint64_t max_results;
  } cases[] = {
      {"hit", {}, kAll},   {"hit", {}, 1000}, {"hit", {}, 0},  {"hit", {}, 1},  {"hit", {}, 2},
      {"hit", {}, 3},      {"hit", {}, 7},    {"hit", {}, 40}, {"hit", {}, 150}, {"hit [0-9]", {}, 5},
      {"hit", {"**/*.c"}, 9}, {"hit", {"d1/**"}, kAll}, {"nowhere", {}, 10}, {"", {}, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " max " + std::to_string(c.max_results));
    const GlobScope scope = build_globsets(c.include, {}).value();
    const CompiledPattern pattern = *compile_pattern(c.pattern, CompileOptions{});
    const GrepResult want = ordered(root, scope, pattern, c.max_results);
    // Repeated: the walk's threads meet the files in a different order each time.
    for (int round = 0; round < 3; ++round) {
      expect_same(search_walked_files(root, root, scope, pattern, c.max_results), want);
    }
  }
}

// Whether the walk met a file the walk rules admit, the request's globs aside: the probe's answer.
TEST(SearchWalkedFiles, TellsWhetherTheWalkMetAFile) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "heavy/node_modules");
  std::ofstream(dir / "heavy/node_modules/x.js") << "hit\n";
  fs::create_directories(dir / "plain");
  std::ofstream(dir / "plain/a.txt") << "miss\n";
  const CompiledPattern pattern = *compile_pattern("hit", CompileOptions{});
  struct Case {
    const char* root;
    std::vector<std::string> include;
    bool saw_files;
  } cases[] = {{"empty", {}, false}, {"heavy", {}, false}, {"plain", {}, true}, {"plain", {"*.rs"}, true}};
  for (const Case& c : cases) {
    const GlobScope scope = build_globsets(c.include, {}).value();
    EXPECT_EQ(search_walked_files(dir.path(), dir / c.root, scope, pattern, 10).saw_files, c.saw_files) << c.root;
  }
}

TEST(SearchWalkedFiles, ScopeIsRelativeToTheScopeRoot) {
  TempDir dir;
  const fs::path root = build_tree(dir.path());
  const GlobScope scope = build_globsets({"d2/sub5/**"}, {}).value();
  const CompiledPattern pattern = *compile_pattern("hit", CompileOptions{});
  WalkOutcome walk = walk_project_files(root, root / "d2", scope, false);
  ASSERT_FALSE(walk.files.empty());
  expect_same(search_walked_files(root, root / "d2", scope, pattern, 100), search_files_in_order(walk.files, pattern, 100));
}

// A plain search for the first occurrence, folding "A".."Z" when asked.
std::size_t plain_find(std::string_view text, const std::string& needle, bool fold, std::size_t from) {
  auto low = [&](char c) { return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t h = from; h + needle.size() <= text.size(); ++h) {
    bool same = true;
    for (std::size_t i = 0; i < needle.size() && same; ++i) same = low(text[h + i]) == needle[i];
    if (same) return h;
  }
  return from <= text.size() && needle.empty() ? from : std::string_view::npos;
}

TEST(LiteralFinder, FindsWhatAPlainSearchFinds) {
  std::mt19937 rng(7);
  const std::string alphabet = "abAB_ \n\xc3\xa9z";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 70, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const bool fold = round % 2 == 1;
    std::string needle;
    if (round % 3 == 0 && !text.empty()) {
      // A piece of the text itself, often near its end where the blocks stop.
      std::size_t at = rng() % text.size();
      needle = text.substr(at, 1 + rng() % 20);
    } else {
      needle.resize(rng() % 4);
      for (char& c : needle) c = alphabet[rng() % alphabet.size()];
    }
    if (fold) {
      for (char& c : needle) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    const LiteralFinder finder(needle, fold);
    for (std::size_t from = 0; from <= text.size() + 1; ++from) {
      ASSERT_EQ(finder.find(text, from), plain_find(text, needle, fold, from))
          << "needle '" << needle << "' text '" << text << "' from " << from << " fold " << fold;
    }
  }
}

TEST(RegexPrefilter, NeverTurnsAwayAMatchingText) {
  struct Case {
    const char* pattern;
    bool case_insensitive;
    bool filtered;  // whether a prefilter is built at all
  } cases[] = {
      {"rcu_read_[a-z]+_sched", false, true},
      {"kmalloc_array|kcalloc|kvzalloc", false, true},
      {"Hello.*World", false, true},
      {"foo\\s+bar", false, true},
      {"Ärger\\w+ zone", false, true},
      {"(?i)kelvin", false, false},
      {"x(?i:sig)y", false, false},
      {"Hello.*World", true, false},
      {"[a-z]+", false, false},
      {"(?P<name>abc)def", false, true},
  };
  const char* texts[] = {
      "rcu_read_lock_sched();",     "RCU_READ_lock_SCHED",  "kcalloc(", "x = kvzalloc;",   "Hello, World",
      "hello world",                "foo \n bar",           "foo bar",  "Ärgernis zone",   "ärgernis",
      "\xe2\x84\xaa" "elvin",       "xSIGy", "x\xc5\xbfigy", "abcdef", "nothing at all",  "",
  };
  for (const Case& c : cases) {
    CompileOptions o;
    o.case_insensitive = c.case_insensitive;
    auto compiled = compile_pattern(c.pattern, o);
    ASSERT_TRUE(compiled) << c.pattern;
    const auto* rx = std::get_if<RegexPattern>(&*compiled);
    ASSERT_NE(rx, nullptr) << c.pattern;
    EXPECT_EQ(rx->prefilter != nullptr, c.filtered) << c.pattern;
    if (!rx->prefilter) continue;
    for (const char* t : texts) {
      if (RE2::PartialMatch(t, *rx->regex)) {
        EXPECT_TRUE(rx->prefilter->may_match(t)) << c.pattern << " / " << t;
      }
    }
    EXPECT_FALSE(rx->prefilter->may_match("nothing at all")) << c.pattern;
  }
}

}  // namespace
}  // namespace qor::lexical
