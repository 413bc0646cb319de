// The built-in filters on what real tools print, run here on small fixtures: GNU make with a
// sub-make, find, ls, tree, du, wc, and curl -v and wget against a local HTTP server. Each output
// goes through the whole pipeline as a task's output would, its command line included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "compress/pipeline.h"
#include "loopback_server.h"
#include "support/process.h"
#include "support/text.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace qor::compress {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class RealOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto enabled = std::make_shared<std::atomic<bool>>(true);
    auto slot = std::make_shared<FilterSlot>();
    slot->replace(load_filter_registry({}));
    pipeline_ = std::make_unique<CompressionPipeline>(builtin_compressors(), enabled, slot);
  }

  // Runs `command` in `cwd` the way a task does, standard error into the same capture.
  std::string run(const std::string& command, const fs::path& cwd, std::optional<int>* exit_code = nullptr) {
    process::Options o;
    o.cwd = cwd;
    auto r = process::run("/bin/sh", {"-c", command + " 2>&1"}, o);
    EXPECT_TRUE(r && !r->timed_out) << command;
    if (exit_code) *exit_code = r ? r->exit_code : std::nullopt;
    return r ? r->out : std::string();
  }

  // The task's output compressed, its exit status told.
  CompressResult compress(const std::string& command, const fs::path& cwd) {
    std::optional<int> exit_code;
    std::string out = run(command, cwd, &exit_code);
    TaskFacts facts;
    facts.exit_code = exit_code;
    return pipeline_->compress_command_output(command, std::move(out), facts);
  }

  test::TempDir dir_;
  std::unique_ptr<CompressionPipeline> pipeline_;
};

TEST_F(RealOutput, MakeIsOkWhenSilentAndKeepsItsErrors) {
  put_file(dir_ / "Makefile", "all:\n\t@$(MAKE) -C sub\n");
  put_file(dir_ / "sub/Makefile", "all:\n\t@true\n");
  const std::string raw = run("make", dir_.path());
  ASSERT_NE(raw.find("make[1]: Entering directory"), std::string::npos) << raw;
  EXPECT_EQ(compress("FOO=1 make", dir_.path()).text, "make: ok");

  put_file(dir_ / "sub/Makefile", "all:\n\t@echo 'src.c:3: error: boom' >&2; exit 1\n");
  const CompressResult failed = compress("cd . && make -j2", dir_.path());
  EXPECT_NE(failed.text.find("src.c:3: error: boom"), std::string::npos) << failed.text;
  // A question answered "out of date" silently is no success.
  put_file(dir_ / "q/Makefile", "all:\n\t@true\n");
  EXPECT_EQ(compress("cd q && make -q", dir_.path()).text, "no output; exit 1");
  EXPECT_NE(failed.text.find("make: *** [Makefile:2: all] Error 2"), std::string::npos) << failed.text;
  EXPECT_EQ(failed.text.find("directory"), std::string::npos) << failed.text;
  EXPECT_FALSE(failed.omitted);
}

TEST_F(RealOutput, ListingsAreCappedAsTheirFiltersSay) {
  for (int i = 0; i < 120; ++i) put_file(dir_ / fmt::format("tree/d{:02}/f{:03}.txt", i / 10, i), "x\n");

  EXPECT_EQ(compress("find tree -name '*.none'", dir_.path()).text, "find: no matches");
  CompressResult found = compress("find tree -name 'f00*.txt'", dir_.path());
  EXPECT_EQ(text::split_lines(found.text).size(), 10u) << found.text;

  // 120 names: ls keeps the last 100, from the 21st line on.
  std::string all_names;
  for (int i = 0; i < 120; ++i) all_names += fmt::format("tree/d{:02}/f{:03}.txt ", i / 10, i);
  CompressResult ls = compress("ls -1 " + all_names, dir_.path());
  const auto ls_lines = text::split_lines(ls.text);
  ASSERT_EQ(ls_lines.size(), 100u);
  EXPECT_EQ(ls_lines.front(), "tree/d02/f020.txt");
  EXPECT_EQ(ls.tail_from_line, 21u);
  EXPECT_TRUE(ls.tail_resumable);

  // tree keeps the top of its drawing.
  const std::string raw_tree = run("tree tree", dir_.path());
  CompressResult tree = pipeline_->compress_command_output("tree tree", raw_tree);
  const auto tree_lines = text::split_lines(tree.text);
  ASSERT_EQ(tree_lines.size(), 80u);
  EXPECT_EQ(tree_lines.front(), "tree");
  EXPECT_EQ(raw_tree.rfind(tree.text, 0), 0u);
  EXPECT_TRUE(tree.omitted);
  EXPECT_FALSE(tree.tail_resumable);

  // Short tables pass whole, without their final line feed.
  for (const char* command : {"du -a tree/d03", "wc -l tree/d04/*", "df -P ."}) {
    const std::string raw = run(command, dir_.path());
    CompressResult r = pipeline_->compress_command_output(command, raw);
    EXPECT_EQ(r.text + "\n", raw) << command;
    EXPECT_FALSE(r.omitted) << command;
  }
}

TEST_F(RealOutput, CurlAndWgetLoseTheirConnectionDecoration) {
  put_file(dir_ / "www/hello.txt", "hello from the fixture\n");
  test::LoopbackServer server((fs::path(test::unit_test_dir()) / "compress/static_server.py").string(),
                              {(dir_ / "www").string()});
  ASSERT_GT(server.port(), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/hello.txt", server.port());

  const std::string curl = "curl -v " + url;
  const std::string raw_curl = run(curl, dir_.path());
  ASSERT_NE(raw_curl.find("* Connected to 127.0.0.1"), std::string::npos) << raw_curl;
  CompressResult r = pipeline_->compress_command_output(curl, raw_curl);
  EXPECT_EQ(r.text.find("* Connected to"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("% Total"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("< HTTP/1.0 200 OK"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("hello from the fixture"), std::string::npos) << r.text;

  const std::string wget = "wget -O got.txt " + url;
  EXPECT_EQ(compress(wget, dir_.path()).text, "wget: downloaded");
  // A failed download is not a download.
  const std::string missing = fmt::format("wget -O none.txt http://127.0.0.1:{}/missing.txt", server.port());
  CompressResult failed = compress(missing, dir_.path());
  EXPECT_NE(failed.text.find("404"), std::string::npos) << failed.text;
  EXPECT_EQ(failed.text.find("Connecting to"), std::string::npos) << failed.text;
  // One download saved and the next one missing: the error stays, and so does the note.
  const std::string both = fmt::format("wget -O both.txt {} http://127.0.0.1:{}/missing.txt", url, server.port());
  CompressResult half = compress(both, dir_.path());
  EXPECT_NE(half.text.find("saved ["), std::string::npos) << half.text;
  EXPECT_NE(half.text.find("ERROR 404"), std::string::npos) << half.text;
  std::optional<int> exit_code;
  const std::string raw_both = run(both, dir_.path(), &exit_code);
  EXPECT_EQ(exit_code, 8);
  TaskFacts succeeded;
  EXPECT_NE(pipeline_->compress_command_output(both, raw_both, succeeded).text, "wget: downloaded");
}

TEST_F(RealOutput, TerraformKeepsAnErrorBesideNoChanges) {
  if (!process::run("/bin/sh", {"-c", "command -v terraform"}, {})->success()) GTEST_SKIP() << "no terraform";
  put_file(dir_ / "home/.keep", "");
  put_file(dir_ / "tf/main.tf", "locals {\n  x = 1\n}\n");
  const std::string env = fmt::format("HOME={} TF_CLI_CONFIG_FILE=/dev/null TF_IN_AUTOMATION=1 ", (dir_ / "home").string());
  const CompressResult clean = compress(env + "terraform -chdir=tf plan -no-color", dir_.path());
  EXPECT_EQ(clean.text, "terraform: no changes");
  EXPECT_TRUE(clean.omitted);
  // A plan whose provider cannot be found fails after printing its own words.
  put_file(dir_ / "tf/main.tf",
           "terraform {\n  required_providers {\n    nothere = { source = \"example.invalid/x/nothere\" }\n  }\n}\n");
  const CompressResult failed =
      compress(env + "terraform -chdir=tf init -no-color; echo 'No changes.'; terraform -chdir=tf plan -no-color", dir_.path());
  EXPECT_NE(failed.text.find("Error: "), std::string::npos) << failed.text;
}

}  // namespace
}  // namespace qor::compress
