// The vocabulary table generator refuses a vocabulary that disagrees with the rows the counter
// relies on, so that such a vocabulary fails the build instead of miscounting.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "temp_dir.h"

namespace qor::tokenizer::claude {
namespace {

namespace fs = std::filesystem;

// Splits on runs of white space, so line breaks between ranks vanish and joined() puts single
// spaces back.
std::vector<std::string> words(const std::string& ranks) {
  std::istringstream in(ranks);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string joined(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(TokenTableGenerator, RefusesAVocabularyThatDisagrees) {
  std::ifstream in(QOR_CLAUDE_VOCABULARY);
  const nlohmann::json real = nlohmann::json::parse(in);
  // bpe_ranks words: "!", the first id, then the entries; entry id k is at word k - 3.
  auto swap_ids = [](std::uint32_t a, std::uint32_t b) {
    // Captured by value because the returned lambda is stored in a Case and runs after swap_ids
    // has returned, when a and b are gone. Ids 5 and 6, for example, swap words 2 and 3, the first
    // two entries.
    return [=](nlohmann::json& j) {
      auto w = words(j["bpe_ranks"]);
      std::swap(w[a - 3], w[b - 3]);
      j["bpe_ranks"] = joined(w);
    };
  };
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"as pinned", [](nlohmann::json&) {}, ""},
      {"a telling row moved", swap_ids(9381, 10002), "row 9381 differs"},
      {"the single-byte rule broken", swap_ids(5, 6), "single-byte rule broken at id 5"},
      {"an entry missing",
       [](nlohmann::json& j) {
         // Dropping the last word leaves every earlier entry at its id, so only the entry count is
         // wrong.
         auto w = words(j["bpe_ranks"]);
         w.pop_back();
         j["bpe_ranks"] = joined(w);
       },
       "expected 64995 entries"},
      {"another pattern", [](nlohmann::json& j) { j["pat_str"] = "\\s+"; }, "pat_str differs"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so one change never reaches the next case.
    nlohmann::json j = real;
    c.change(j);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the generator reads it.
    std::ofstream(dir / "claude.json") << j.dump();
    // All cases share the directory. The accepted first case leaves a tables.cpp behind, and the
    // later checks that no output exists would find that one.
    fs::remove(dir / "tables.cpp");
    process::Options o;
    o.timeout = std::chrono::seconds(120);
    auto r = process::run(QOR_TOKENIZER_GEN, {(dir / "claude.json").string(), (dir / "tables.cpp").string()}, o);
    // A generator that refuses its input still gives a value here; the refusal shows in success()
    // and its message in err.
    ASSERT_TRUE(r.has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(r->success()) << r->err;
      EXPECT_TRUE(fs::exists(dir / "tables.cpp"));
    } else {
      EXPECT_FALSE(r->success());
      EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
      EXPECT_FALSE(fs::exists(dir / "tables.cpp"));
    }
  }
}

}  // namespace
}  // namespace qor::tokenizer::claude
