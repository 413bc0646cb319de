/*
 * Checks the path from a new text to a file on disk: write, syntax check, possible rollback and
 * optional full validation, with the outcome's fields compared against the bytes left behind. The
 * later tests take the syntax check by itself, including the verdicts remembered per path, which
 * are tied to the exact text they were given for.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "storage_test_support.h"
#include "write_pipeline/pipeline.h"
#include "write_pipeline/syntax.h"

namespace qor::write_pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.project_root = tmp.path();
    // Formatting is off so that the bytes on disk can be compared with the text passed in.
    config.format_on_edit = false;
  }
  fs::path file(std::string_view name) const { return tmp / name; }
  test::TempDir tmp;
  config::Config config;
};

struct EditCase {
  const char* name;
  const char* file;
  std::optional<std::string> old_text;  // nothing: no file before
  std::string new_text;
  std::string on_disk;                  // after the step
  // Nothing means that no grammar covers the file; otherwise it is the verdict on the new text,
  // even when that text was rolled back.
  std::optional<bool> syntax_valid;
  bool rolled_back;
};

// A rollback needs an old text that parsed and a new one that does not. So "def (:" is undone over
// "x = 1", but stays where the old text was already broken, did not exist or is not UTF-8.
TEST_F(PipelineTest, RollsBackOnlyFilesThatParsedBefore) {
  const EditCase cases[] = {
      {"valid python made invalid", "a.py", "x = 1\n", "def (:\n", "x = 1\n", false, true},
      {"valid python stays valid", "b.py", "x = 1\n", "x = 2\n", "x = 2\n", true, false},
      {"already invalid stays edited", "c.py", "def (:\n", "def ((:\n", "def ((:\n", false, false},
      {"new invalid file stays", "d.py", std::nullopt, "def (:\n", "def (:\n", false, false},
      {"no grammar, never rolled back", "e.txt", "a", "b", "b", std::nullopt, false},
      {"json missing brace", "f.json", "{}", "{\"a\": 1", "{}", false, true},
      {"old text not UTF-8 has no protection", "g.py", "x = '\xff'\n", "def (:\n", "def (:\n", false, false},
  };
  for (const auto& c : cases) {
    const fs::path p = file(c.file);
    if (c.old_text) test::write_file(p, *c.old_text);
    auto out = write_format_validate(p, c.new_text, config, json::object());
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(test::read_file(p), c.on_disk) << c.name;
    EXPECT_EQ(out->syntax_valid, c.syntax_valid) << c.name;
    EXPECT_EQ(out->rolled_back, c.rolled_back) << c.name;
    EXPECT_FALSE(out->full_validation) << c.name;
  }
}

TEST_F(PipelineTest, ValidationModeOfTheRequestOverridesTheConfiguration) {
  struct ModeCase {
    std::optional<std::string> configured;
    json params;
    bool full;
  };
  // A text value in the request wins over the configuration, and the match is exact, so "Full"
  // does not select full validation.
  const ModeCase cases[] = {
      {std::nullopt, {{"validate", "full"}}, true},
      {"full", {{"validate", "syntax"}}, false},
      {"full", {{"validate", true}}, true},  // not a text: the configuration decides
      {"full", json::object(), true},
      {std::nullopt, {{"validate", "Full"}}, false},
  };
  // Full validation does not support this file type, so it ends in a skip reason instead of
  // errors, and that reason shows the mode was reached.
  const fs::path p = file("notes.md");
  for (const auto& c : cases) {
    config.validate_on_edit = c.configured;
    auto out = write_format_validate(p, "# Title\n", config, c.params);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->full_validation, c.full) << c.params.dump();
    if (c.full) {
      EXPECT_TRUE(out->validation_errors.empty());
      EXPECT_EQ(out->validate_skipped_reason, std::optional<std::string>("unsupported_language"));
    } else {
      EXPECT_FALSE(out->validate_skipped_reason);
    }
  }
}

TEST_F(PipelineTest, WriteFailureIsAnInvalidRequestNamingTheOsError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write read-only files";
  const fs::path p = file("ro.py");
  test::write_file(p, "x = 1\n");
  ::chmod(p.c_str(), 0444);
  auto out = write_format_validate(p, "x = 2\n", config, json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "invalid_request");
  EXPECT_EQ(out.error().message(), "invalid request: failed to write file: Permission denied (os error 13)");
}

TEST(CheckSyntaxTest, AnswersTrueFalseNothingOrError) {
  test::TempDir tmp;
  test::write_file(tmp / "ok.json", "{}");
  test::write_file(tmp / "bad.json", "{");
  // The same byte as in bad.json: the file name decides which grammar applies, and with none the
  // answer is nothing, not false.
  test::write_file(tmp / "a.txt", "{");
  EXPECT_EQ(check_syntax(tmp / "ok.json").value(), std::optional<bool>(true));
  EXPECT_EQ(check_syntax(tmp / "bad.json").value(), std::optional<bool>(false));
  EXPECT_EQ(check_syntax(tmp / "a.txt").value(), std::nullopt);
  // A missing file is an error, which is kept apart from the empty answer above.
  EXPECT_FALSE(check_syntax(tmp / "gone.json"));
  // A verdict kept for a path never answers for other bytes at that path.
  test::write_file(tmp / "ok.json", "{");
  EXPECT_EQ(check_syntax(tmp / "ok.json").value(), std::optional<bool>(false));
  test::write_file(tmp / "ok.json", "{}");
  EXPECT_EQ(check_syntax(tmp / "ok.json").value(), std::optional<bool>(true));
}

// A command that knows the verdicts of the text before and after its edit hands both over; each
// answers for its own bytes (a remembered verdict is taken without parsing, which the deliberately
// false verdicts below show), and a third text pushes out the older.
TEST(CheckSyntaxTest, KeepsTwoRememberedVerdictsPerPath) {
  test::TempDir tmp;
  // No file is created at this path; check_syntax_of is given the text itself.
  const auto p = tmp / "r.json";
  remember_syntax_verdict(p, "{}", false);
  remember_syntax_verdict(p, "{", true);
  EXPECT_EQ(check_syntax_of(p, "{}").value(), std::optional<bool>(false));
  EXPECT_EQ(check_syntax_of(p, "{").value(), std::optional<bool>(true));
  remember_syntax_verdict(p, "[", true);
  EXPECT_EQ(check_syntax_of(p, "[").value(), std::optional<bool>(true));
  // A real parse of "{" would give false, so true shows that its verdict is still remembered after
  // the third text came in.
  EXPECT_EQ(check_syntax_of(p, "{").value(), std::optional<bool>(true));
  EXPECT_EQ(check_syntax_of(p, "{}").value(), std::optional<bool>(true)) << "parsed again once pushed out";
}

}  // namespace
}  // namespace qor::write_pipeline
