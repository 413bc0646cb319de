// The rewrite rules run with the real read, glob, grep and edit_match handlers, through the
// bridge's command table, over a scratch project: what a handled line answers, and which tool
// failures make a rule step aside.

#include "bash_rewrite/tool_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bridge/dispatch.h"
#include "context/context.h"
#include "storage_test_support.h"
#include "temp_dir.h"

namespace qor::bash_rewrite::tool_runner {
namespace {

using nlohmann::json;

constexpr std::string_view kGrepHint =
    "DO NOT search code by running grep/rg in bash — it is unindexed, unranked, and serial. Use the `grep` tool "
    "instead (indexed and ranked).";
constexpr std::string_view kSearchToolHint =
    "DO NOT search code by running grep/rg in bash — it is unindexed, unranked, and serial. Use the `qor_search` "
    "tool instead (it auto-routes concepts, identifiers, regex, and literals).";

class RuleToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ctx_.project.root = root_;
    ctx_.config.project_root = root_;
    ctx_.config.restrict_to_project_root = true;
    std::filesystem::create_directories(root_ / "src");
    test::write_file(root_ / "a.txt", "alpha\nbeta\n");
    test::write_file(root_ / "src" / "m.rs", "fn main() {}\n// TODO one\n");
    test::write_file(root_ / "src" / "n.rs", "// FIXME two\n");
  }

  std::optional<RuleOutcome> run(std::string_view line) {
    return try_rewrite(line, std::string("s1"), ctx_.config, runner_);
  }

  json handled_body(const std::optional<RuleOutcome>& tried) {
    if (!tried || !std::holds_alternative<rules::Handled>(tried->outcome)) {
      ADD_FAILURE() << "not handled: " << (tried ? std::get<rules::Declined>(tried->outcome).reason : "no rule");
      return nullptr;
    }
    const auto& response = std::get<rules::Handled>(tried->outcome).response;
    EXPECT_TRUE(response.is_success);
    EXPECT_EQ(response.id, "bash_rewrite");
    return response.data;
  }

  std::string declined_reason(const std::optional<RuleOutcome>& tried) {
    if (!tried || !std::holds_alternative<rules::Declined>(tried->outcome)) {
      ADD_FAILURE() << "not declined";
      return "";
    }
    return std::get<rules::Declined>(tried->outcome).reason;
  }

  test::TempDir dir_;
  std::filesystem::path root_;
  context::AppContext ctx_;
  // Through the bridge's command table, as the shell command's handler runs the tools.
  RequestRunner runner_ = [this](const protocol::RawRequest& req) {
    return *bridge::command_table(ctx_).run_in_process(req, ctx_);
  };
};

TEST_F(RuleToolRunner, CatAnswersWithTheReadersTextAndHint) {
  auto tried = run("cat a.txt");
  ASSERT_TRUE(tried);
  EXPECT_EQ(tried->rule->name, "cat");
  const json body = handled_body(tried);
  const std::string text = body.value("output", "");
  EXPECT_EQ(text.substr(text.size() - 31), "\n\nPrefer `read` tool over bash.");
  EXPECT_NE(text.find("alpha"), std::string::npos) << text;
  EXPECT_EQ(body.value("content", ""), text);
  EXPECT_EQ(body.value("total_lines", 0), 2);
}

TEST_F(RuleToolRunner, SedWindowAndLsListing) {
  const std::string sed = handled_body(run("sed -n '2,+0p' a.txt")).value("output", "");
  EXPECT_NE(sed.find("beta"), std::string::npos) << sed;
  EXPECT_EQ(sed.find("alpha"), std::string::npos) << sed;

  const json ls = handled_body(run("ls src"));
  EXPECT_EQ(ls.value("output", ""), "m.rs\nn.rs\n\nPrefer `read` tool over bash.");
}

TEST_F(RuleToolRunner, ReadsThatFailStepAside) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Row {
    std::string_view line;
    std::string_view reason_start;
  };
  const Row rows[] = {
      // Neither a FIFO nor a device is a file the reader opens: the shell gets them.
      {"cat pipe", "read declined: read: file not found: "},
      {"cat /dev/null", "read declined: "},
      {"sed -n '1,2p' /dev/zero", "read declined: "},
      {"cat missing.txt", "read declined: read: file not found: "},
      {"cat /etc/hostname", "read declined: "},
      // The reader would list a directory; cat and sed refuse one.
      {"cat src", "read declined: not a file: src"},
      {"sed -n '1,2p' src/", "read declined: not a file: src/"},
      // An append to anything but a file would act on the bridge: a device, a FIFO that
      // stops it until someone reads.
      {"echo x >> pipe", "edit declined: not a regular file: pipe"},
      {"echo x >> /dev/null", "edit declined: not a regular file: /dev/null"},
      {"cat >> src << EOF\nx\nEOF", "edit declined: not a regular file: src"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    const std::string reason = declined_reason(run(r.line));
    EXPECT_EQ(reason.rfind(r.reason_start, 0), 0u) << reason;
  }
}

TEST_F(RuleToolRunner, GrepTranslatesTheBasicExpressionAndPicksItsHint) {
  const json body = handled_body(run("grep -rn 'TODO\\|FIXME' src"));
  ASSERT_TRUE(body.contains("matches"));
  EXPECT_EQ(body["matches"].size(), 2u) << body.dump();
  const std::string output = body.value("output", "");
  EXPECT_TRUE(output.ends_with(std::string("\n\n") + std::string(kGrepHint))) << output;
  EXPECT_EQ(body.value("text", ""), output);

  ctx_.config.qor_search_registered = true;
  const std::string registered = handled_body(run("rg FIXME")).value("output", "");
  EXPECT_TRUE(registered.ends_with(std::string(kSearchToolHint))) << registered;

  EXPECT_EQ(declined_reason(run("grep x /nowhere/at/all")).rfind("grep declined: ", 0), 0u);
}

TEST_F(RuleToolRunner, AppendsLeaveTheBytesTheShellLeaves) {
  const json body = handled_body(run("echo hello  world >> notes.txt"));
  EXPECT_EQ(test::read_file(root_ / "notes.txt"), "hello world\n");
  const std::string output = body.value("output", "");
  EXPECT_TRUE(output.ends_with("\n\nPrefer `edit` tool over bash.")) << output;
  // The edit's body has no text of its own: its JSON is the text.
  EXPECT_EQ(output.rfind("{\n  \"", 0), 0u) << output;

  handled_body(run("cat >> notes.txt << EOF\nmore\nEOF"));
  EXPECT_EQ(test::read_file(root_ / "notes.txt"), "hello world\nmore\n");

  // A file the formatter of edits would rewrite keeps every byte it had.
  const std::string go = "package main\nfunc main( ) {\n}\n";
  test::write_file(root_ / "go.mod", "module m\n");
  test::write_file(root_ / "m.go", go);
  ctx_.config.formatter["go"] = "gofmt";
  handled_body(run("echo '// note' >> m.go"));
  EXPECT_EQ(test::read_file(root_ / "m.go"), go + "// note\n");
}

TEST_F(RuleToolRunner, AnAppendIntoAMissingDirectoryIsLeftToTheShell) {
  // The shell makes no directory and fails; the rule steps aside having made none either.
  const std::string reason = declined_reason(run("echo hello >> src/new/deep/file.txt"));
  EXPECT_EQ(reason.rfind("edit declined: edit_match append: failed to open src/new/deep/file.txt: ", 0), 0u)
      << reason;
  EXPECT_FALSE(std::filesystem::exists(root_ / "src" / "new"));
}

TEST_F(RuleToolRunner, RewriteDeclinesLinesNotItsOwnAndNoRuleTakesOthers) {
  const rules::RewriteRule& sed = rules::kRules[5];
  ASSERT_EQ(sed.name, "sed");
  const auto outcome = rewrite(sed, "cat a.txt", std::nullopt, ctx_.config, runner_);
  ASSERT_TRUE(std::holds_alternative<rules::Declined>(outcome));
  EXPECT_EQ(std::get<rules::Declined>(outcome).reason, "not a sed rewrite");

  EXPECT_FALSE(run("git status"));
  EXPECT_FALSE(run("cat a.txt | head"));
  EXPECT_FALSE(run("ls -R"));
}

}  // namespace
}  // namespace qor::bash_rewrite::tool_runner
