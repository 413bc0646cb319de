// The token counter against the tokenizer package itself (oracle.js under Node) over one corpus:
// this repository's sources, English prose, CJK, emoji, whitespace runs, a minified script and
// 1,000 random strings. Every text is one NFKC leaves unchanged, so the package's normalisation
// does not come between the two.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "test_paths.h"
#include "tokenizer/claude.h"

namespace qor::tokenizer::claude {
namespace {

namespace fs = std::filesystem;

// The kind labels failures, and its prefix "file " also carries meaning: the test lets only such
// texts go uncompared.
struct Text {
  std::string kind;
  std::string text;
};

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Encodes one code point without checking for surrogates or values above U+10FFFF, so the caller
// must pass valid ones. U+4E00 takes the three-byte branch: E0 | 4, 80 | 38 and 80 | 0 give E4 B8
// 80.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// Random strings from pools of characters NFKC keeps as they are, assigned long before either
// side's Unicode tables: words, numbers, punctuation, apostrophes, every kind of white space the
// pattern distinguishes, CJK, emoji, and some rare bytes of the byte index.
std::vector<std::string> random_strings(std::size_t n) {
  const std::vector<std::vector<std::string>> pools = {
      {"a", "e", "i", "o", "n", "t", "s", "r", "h", "l", "A", "T", "Z", "q", "x"},
      {"0", "1", "2", "7", "9", "\u0661", "\u0663", "\u0967"},
      {"'", "'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "\u2019"},
      {".", ",", ";", "(", ")", "{", "}", "=", "+", "-", "_", "/", "\\", "\"", "#", "@", "!", "?", "<", ">"},
      {" ", "  ", "\t", "\n", "\r\n", "\n\n", "   ", "\u0085", "\u2028", "\u1680", "\u180E", "\x0B", "\x0C"},
      {"\u00E9", "\u00FC", "\u00DF", "\u00F1", "\u03B1", "\u03A9", "\u0436", "\u042F", "\u05D0", "\u0628", "\u0915"},
      {"\u4E2D", "\u6587", "\u5B57", "\u3042", "\u30AB", "\uAC00", "\uD55C", "\u3002", "\u3001", "\u4E00"},
      {"\U0001F600", "\U0001F44D\U0001F3FD", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F1EB\U0001F1F7",
       "\u2764\uFE0F", "\u2603"},
      {"\x01", "\x7F", "\u00AD", "\u200B", "\uFEFF", "\U0001D11E"},
  };
  // The standard fixes this generator's output for a given seed, and plain remainders are used
  // instead of library distributions, so the same strings come back on every run and "random 17"
  // can be reproduced.
  std::mt19937 rng(20109);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    // Counts picks from the pools, 1 to 80, not characters or bytes: one pick may be "'re" or a
    // whole emoji sequence.
    std::size_t len = 1 + rng() % 80;
    // Most strings lean on one or two pools, so runs of one class form.
    std::size_t main_pool = rng() % pools.size();
    for (std::size_t k = 0; k < len; ++k) {
      // Two picks in three come from the main pool and the rest from any of the nine, the main one
      // included, so it supplies about 19 in 27.
      const auto& pool = rng() % 3 ? pools[main_pool] : pools[rng() % pools.size()];
      s += pool[rng() % pool.size()];
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Text> corpus() {
  std::vector<Text> texts;
  // Two steps up from tests/unit is the repository root. This needs a path without a trailing
  // slash, which would use up one step.
  fs::path root = fs::path(::qor::test::unit_test_dir()).parent_path().parent_path();
  // The iteration order is unspecified, which does no harm: counts are matched to this same vector
  // by index.
  for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) texts.push_back({"file " + e.path().string(), read_file(e.path())});
  }
  texts.push_back({"file README.md", read_file(root / "README.md")});
  texts.push_back({"prose", "It was the best of times, it was the worst of times; we'd all been told it couldn't "
                            "last. \"Really?\" she asked -- and then, after 3.5 seconds: \"I'll believe it when "
                            "I see it.\"\n\nChapter II\n\n    The morning's post brought 12 letters, 1,024 bills "
                            "and one telegram (unopened)."});
  texts.push_back({"cjk", "\u4ECA\u65E5\u306F\u3044\u3044\u5929\u6C17\u3067\u3059\u306D\u3002\u79C1\u306F\u6771"
                          "\u4EAC\u306B\u4F4F\u3093\u3067\u3044\u307E\u3059\u3002\n\u6211\u4EEC\u4ECA\u5929\u53BB"
                          "\u5317\u4EAC\u3001\u660E\u5929\u56DE\u6765\u3002\n\uC548\uB155\uD558\uC138\uC694, "
                          "\uBC18\uAC11\uC2B5\uB2C8\uB2E4. \uD55C\uAD6D\uC5B4 \uD14D\uC2A4\uD2B8 123\uAC1C"});
  texts.push_back({"emoji", "\U0001F600\U0001F603 great job \U0001F44D\U0001F3FD\U0001F44D\U0001F3FF "
                            "family: \U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 flags "
                            "\U0001F1EF\U0001F1F5\U0001F1FA\U0001F1F8 \u2764\uFE0F\u2764\uFE0F\u2764\uFE0F!!"});
  std::string ws = "begin";
  const char* runs[] = {" ", "  ", "\t\t", "\n", "\n\n\n", " \n ", "\r\n\r\n", "        ", "\u0085", " \u2028 ", "\u1680x"};
  // The cycles of 11, 3 and 7 share no factor, so all 40 rounds differ. Round 3 adds "\n", "42"
  // and three spaces, and round 4's newlines follow directly, giving mixed runs that no single
  // entry of the list has.
  for (int i = 0; i < 40; ++i) ws += std::string(runs[i % 11]) + (i % 3 ? "word" : "42") + std::string(i % 7, ' ');
  texts.push_back({"whitespace", ws + "   \n\t  "});
  texts.push_back({"whitespace only", std::string(2000, ' ') + "\n" + std::string(1500, '\t')});
  texts.push_back({"minified", read_file(fs::path(::qor::test::tools_node_modules()) / "lodash" / "lodash.min.js")});
  texts.push_back({"one letter", std::string(6000, 'a')});
  texts.push_back({"digits", std::string(500, '7') + " " + std::string(333, '0')});
  std::string long_piece;
  // U+4E00 to U+59B7 without a break: 3,000 different characters, 9,000 bytes.
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) long_piece += utf8(c);
  texts.push_back({"one CJK piece", long_piece});
  std::size_t i = 0;
  for (std::string& s : random_strings(1000)) texts.push_back({"random " + std::to_string(i++), std::move(s)});
  return texts;
}

TEST(TokenOracleTest, CountsEqualTheTokenizerPackage) {
  std::vector<Text> texts = corpus();
  nlohmann::json batch = nlohmann::json::array();
  // The order here is the only link between a text and its count. dump() throws on invalid UTF-8,
  // so every text, source files included, must be valid.
  for (const Text& t : texts) batch.push_back(t.text);

  process::Options o;
  o.stdin_text = batch.dump();
  fs::path root = fs::path(::qor::test::unit_test_dir()).parent_path().parent_path();
  // Node also searches NODE_PATH when it resolves a package that the script requires.
  o.env = {{"NODE_PATH", (root / "deps" / "node_modules").string()}};
  o.timeout = std::chrono::seconds(300);
  auto r = process::run("node", {std::string(::qor::test::unit_test_dir()) + "/tokenizer/oracle.js"}, o);
  // r is tested first because a run that could not be carried out has no err to read, only
  // error().
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
  nlohmann::json counts = nlohmann::json::parse(r->out);
  // Must stop the test on a mismatch: indexing a non-const JSON array past its end fills it with
  // nulls, which the loop below would take for skipped texts.
  ASSERT_EQ(counts.size(), texts.size());

  std::size_t compared = 0, files = 0, files_compared = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool file = texts[i].kind.starts_with("file ");
    files += file;
    // Null in place of a count marks a text that is not compared.
    if (counts[i].is_null()) {
      // Only a file of this repository may hold a character NFKC changes (an ellipsis).
      EXPECT_TRUE(file) << texts[i].kind << " is not NFKC-stable";
      continue;
    }
    ++compared;
    files_compared += file;
    EXPECT_EQ(count_tokens(texts[i].text), counts[i].get<std::uint64_t>()) << texts[i].kind;
  }
  // Nine files in ten must be compared, written as products to avoid integer division: of 200
  // files, 180 pass (1,800 against 1,800) and 179 do not.
  EXPECT_GE(files_compared * 10, files * 9) << "too few files are NFKC-stable to compare";
  // The random strings alone make exactly 1,000, so at least one other text must have been
  // compared too.
  EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace qor::tokenizer::claude
