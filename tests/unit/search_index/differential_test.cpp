// The index may only narrow the files a search reads: for every pattern, each file that a plain
// scan of the whole tree finds must be among the index's candidates.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "search_index/candidates.h"
#include "search_index/index.h"
#include "search_index/query.h"
#include "search_index/trigram.h"
#include "search_index_test_support.h"

namespace qor::search_index {
namespace {

using test::TempDir;
using test::write_tree;

// The contents are chosen to fit the patterns below. The Kelvin sign and the long s fold to plain
// k and s when case is ignored, though their bytes differ. Some literals are split because a hex
// escape would otherwise swallow the following `e` as another digit.
const std::map<std::string, std::string> kTree = {
    {"semi.txt", "foo;\n"},
    {"foobar.txt", "x foobar y\n"},
    {"upper.txt", "FOO BAR Baz\n"},
    {"kelvin.txt", "temperature in \xE2\x84\xAA" "elvin\n"},
    {"longs.txt", "cla\xC5\xBF\xC5\xBF names\n"},
    {"latin1.txt", "caf\xE9 cr\xE8me br\xFBl\xE9" "e\n"},
    {"crlf.txt", "line one\r\nline two\r\r\n"},
    {"getter.rs", "fn get_user_by_id() {}\nfn get_account_by_id() {}\n"},
    {"main.rs", "fn   main() {}\n"},
    {"unicode.txt", "R\xC3\xA9sum\xC3\xA9 and R\xC3\x89SUM\xC3\x89\n"},
    {"cafe.txt", "CAF\xC3\x89 au lait\n"},
    {"nul.bin", std::string("foo\0bar", 7)},
    {"big.txt", std::string(300, 'z') + " needle_in_big\n"},
    {"cat.txt", "foo dog dog qux\n"},
    {"empty.txt", ""},
};

struct Pattern {
  const char* text;
  bool regex;
  bool case_insensitive;
};

// Several patterns tempt a query to demand too much. In `foo|foobar` the shorter branch alone is
// enough, and the tail of `foo(cat|dog)*` may be missing, so "foo;" has to stay a candidate. The
// last pattern matches no file at all.
const Pattern kPatterns[] = {
    {"foo|foobar", true, false},
    {"foobar|foo", true, false},
    {"foo;", false, false},
    {"foo", false, true},
    {"FOO", false, true},
    {"foo bar", true, true},
    {"KELVIN", true, true},
    {"kelvin", true, true},
    {"CLASS", true, true},
    {"class", true, true},
    {"caf.", true, false},
    {"cr\\xE8me", true, false},
    {"line two", true, false},
    {"two\\r", true, false},
    {"get_(user|account)_by_id", true, false},
    {"^fn\\s+main\\b", true, false},
    {"R\xC3\xA9sum\xC3\xA9", true, true},
    {"R\xC3\xA9sum\xC3\xA9", true, false},
    {"caf\\xE9 au", true, true},  // an escaped letter outside ASCII folds to other bytes
    {"[fF]oo", true, false},
    {"foo(cat|dog)*", true, false},
    {"(dog)+ qux", true, false},
    {"needle_in_big", false, false},
    {"bar", true, false},
    {"(?i)baz", true, false},
    {"x{2,}yz", true, false},
};

// The plain scan that serves as the reference, working on the raw content without the index.
bool scan_matches(const std::string& content, const Pattern& p) {
  if (p.regex) {
    RE2::Options options;
    options.set_case_sensitive(!p.case_insensitive);
    options.set_log_errors(false);
    RE2 re(p.text, options);
    // A pattern that did not compile would match nothing, and the test would then pass without
    // having checked it.
    EXPECT_TRUE(re.ok()) << p.text;
    return RE2::PartialMatch(content, re);
  }
  auto fold = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(fold_byte(static_cast<std::uint8_t>(c)));
    return s;
  };
  // A literal is compared byte by byte, with both sides folded when case is ignored.
  return p.case_insensitive ? fold(content).find(fold(p.text)) != std::string::npos
                            : content.find(p.text) != std::string::npos;
}

TEST(IndexedCandidates, NeverMissAFileThatAScanFinds) {
  TempDir dir;
  write_tree(dir.path(), kTree);
  SearchIndex index = SearchIndex::cold_build(dir.path(), 256);  // big.txt is held without content
  std::size_t narrowed = 0;
  for (const auto& p : kPatterns) {
    SCOPED_TRACE(p.text);
    std::string needle = p.text;
    // A literal that ignores case is folded before the query is built. A regex is passed on
    // unchanged, since folding its text could alter an escape, turning \S into \s.
    if (!p.regex && p.case_insensitive) {
      for (auto& c : needle) c = static_cast<char>(fold_byte(static_cast<std::uint8_t>(c)));
    }
    const TrigramQuery q = build_query(
        {p.regex ? PatternText::Kind::Regex : PatternText::Kind::Literal, needle, p.case_insensitive});
    const Candidates c = evaluate_query(index, q);
    std::set<std::string> candidates;
    for (auto id : c.ids) candidates.insert(index.files[id].path);
    std::set<std::string> found;
    // Scans every file, including those the index holds without content. `needle_in_big` is found
    // only in such a file, so these have to be offered as candidates too.
    for (const auto& [rel, content] : kTree) {
      if (scan_matches(content, p)) found.insert((dir / rel).native());
    }
    // The check goes one way only: candidates that do not match cost time, but a missing one would
    // lose a result.
    for (const auto& f : found) EXPECT_TRUE(candidates.contains(f)) << "missed " << f;
    // Counts the patterns for which at least one file was ruled out. Without this an index that
    // always returned the whole tree would pass.
    if (candidates.size() < kTree.size()) ++narrowed;
  }
  EXPECT_GT(narrowed, 10u);  // the index is doing its job, not reading everything
}

// Candidates come from probing long posting lists for a few ids at a time: they must be exactly
// the files whose postings pass every required key (and one key of each group), masks included,
// as a plain intersection of the whole lists says; removed files never come back.
TEST(IndexedCandidates, ProbingEqualsIntersectingWholeLists) {
  SearchIndex index;
  index.root = "/p";
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo"};
  for (int i = 0; i < 600; ++i) {
    std::string content = "x" + std::to_string(i) + "\n";
    for (int w = 0; w < 5; ++w) {
      // Word w goes into every file whose number divides by w + 2, so `alpha` is in every second
      // file and `echo` in every sixth plus a few strays. File 10 gets "alpha!" and "delta!", as
      // 10 is not a multiple of 3. The sign after the word gives the next-byte masks something to
      // tell apart.
      if (i % (w + 2) == 0 || (w == 4 && i % 97 == 5)) content += std::string(words[w]) + (i % 3 ? "!" : "?") + "\n";
    }
    index.index_file_content("/p/f" + std::to_string(i) + ".txt", content);
  }
  // Takes out 55 files, from 0 to 594, spread over all the lists.
  for (int i = 0; i < 600; i += 11) index.remove_file("/p/f" + std::to_string(i) + ".txt");

  auto passing = [&](std::uint32_t key, std::uint8_t mask) {
    std::set<std::uint32_t> out;
    for (const Posting& p : index.postings.find(key)) {
      // A mask of 0 sets no condition on the byte that follows. Otherwise one shared bit is
      // enough. Removed files are left out explicitly, so a posting that might linger does not
      // count.
      if (index.files[p.file_id].live() && (mask == 0 || (p.next_mask & mask) != 0)) out.insert(p.file_id);
    }
    return out;
  };
  for (const char* pattern : {"echo", "alpha!", "bravo\\?", "charlie.*delta", "(alpha|echo)!", "delta|echo",
                              "(bravo|charlie)\\?\\s+(delta|echo)", "zulu", "alph"}) {
    SCOPED_TRACE(pattern);
    const TrigramQuery q = build_query({PatternText::Kind::Regex, pattern, false});
    std::optional<std::set<std::uint32_t>> expected;
    auto keep = [&](const std::set<std::uint32_t>& s) {
      // The first set is taken as it is and later ones are intersected with it. The optional keeps
      // "no set yet" apart from an intersection that has become empty.
      if (!expected) {
        expected = s;
        return;
      }
      std::erase_if(*expected, [&](std::uint32_t id) { return !s.contains(id); });
    };
    for (std::uint32_t key : q.required_trigrams) keep(passing(key, q.required_masks.at(key)));
    for (const GroupQuery& g : q.group_queries) {
      std::set<std::uint32_t> any;
      // Within a group any one key will do, so its sets are united first and the union then counts
      // as a single condition.
      for (std::uint32_t key : g.keys) any.merge(passing(key, g.masks.at(key)));
      keep(any);
    }
    // Every pattern here must yield at least one key or group, or there would be nothing to
    // compare. `zulu` does yield keys, and its expected set is simply empty.
    ASSERT_TRUE(expected.has_value());
    const Candidates c = evaluate_query(index, q);
    EXPECT_EQ(std::set<std::uint32_t>(c.ids.begin(), c.ids.end()), *expected);
    // The set comparison above hides the order, so it is checked separately.
    EXPECT_TRUE(std::is_sorted(c.ids.begin(), c.ids.end()));
  }
}

TEST(IndexedCandidates, ScopeKeepsFilesUnderTheRootAndInScope) {
  TempDir dir;
  write_tree(dir.path(), {{"a/x.txt", "needle"}, {"b/x.txt", "needle"}, {"a/y.md", "needle"}});
  SearchIndex index = SearchIndex::cold_build(dir.path(), kDefaultMaxFileSize);
  const auto c = evaluate_query(index, build_query({PatternText::Kind::Literal, "needle", false}));
  EXPECT_FALSE(c.full_scan);
  // Both conditions must hold: b/x.txt fails on the root and a/y.md on the predicate, which leaves
  // one file.
  auto kept = kept_entries(index, c.ids, dir / "a", [](std::string_view p) { return p.ends_with(".txt"); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->path, (dir / "a/x.txt").native());
  // Two bytes hold no trigram, so the index cannot narrow anything and offers all three files,
  // flagged as a full scan.
  const auto all = evaluate_query(index, build_query({PatternText::Kind::Literal, "ne", false}));
  EXPECT_TRUE(all.full_scan);
  EXPECT_EQ(all.ids.size(), 3u);
  const auto none = evaluate_query(index, build_query({PatternText::Kind::Literal, "absent", false}));
  EXPECT_TRUE(none.ids.empty());
}

}  // namespace
}  // namespace qor::search_index
