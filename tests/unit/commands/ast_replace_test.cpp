// ast_replace's own rules: the order and the stopping point of the rollback after a failed write,
// and which refusals of a write leave backups behind (a real context and backup store; a writer
// that can be made to fail).

#include "commands/ast_replace.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "context/context.h"
#include "storage_test_support.h"
#include "backup/module.h"

namespace qor::commands::ast_replace {
namespace {

// The restore after a failed write is the write road's transaction's.
using write_pipeline::Restore;
using write_pipeline::rollback_writes;

// Records every write; fails the writes of the paths in `failing` with EIO.
struct FakeDisk {
  std::vector<std::string> writes;
  std::map<std::string, std::string> files;
  std::vector<std::string> failing;

  FileWriter writer() {
    return [this](const std::filesystem::path& p, std::string_view text) -> tl::expected<void, std::error_code> {
      writes.push_back(p.string());
      for (const auto& f : failing) {
        if (f == p.string()) return tl::unexpected(std::error_code(EIO, std::generic_category()));
      }
      files[p.string()] = std::string(text);
      return {};
    };
  }
};

TEST(RollbackWrites, FailedFileFirstThenNewestWrittenFirst) {
  const std::string old1 = "one", old2 = "two", old3 = "three";
  const std::vector<Restore> written = {{"/p/1", "1", &old1}, {"/p/2", "2", &old2}};
  FakeDisk disk;
  EXPECT_EQ(rollback_writes({"/p/3", "3", &old3}, written, disk.writer()), std::nullopt);
  EXPECT_EQ(disk.writes, (std::vector<std::string>{"/p/3", "/p/2", "/p/1"}));
  EXPECT_EQ(disk.files, (std::map<std::string, std::string>{{"/p/1", "one"}, {"/p/2", "two"}, {"/p/3", "three"}}));
}

TEST(RollbackWrites, StopsAtTheFirstFailure) {
  const std::string old1 = "one", old2 = "two", old3 = "three";
  const std::vector<Restore> written = {{"/p/1", "shown/1", &old1}, {"/p/2", "shown/2", &old2}};
  FakeDisk disk;
  disk.failing = {"/p/2"};
  const auto err = rollback_writes({"/p/3", "shown/3", &old3}, written, disk.writer());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("shown/2: ", 0), 0u) << *err;
  EXPECT_NE(err->find("(os error 5)"), std::string::npos) << *err;
  EXPECT_EQ(disk.writes, (std::vector<std::string>{"/p/3", "/p/2"}));  // /p/1 never attempted
}

// A context whose project is a scratch directory with paths confined to it, holding a.ts and b.ts.
class WriteRewrites : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ctx_.project.root = root_;
    ctx_.config.project_root = root_;
    ctx_.config.restrict_to_project_root = true;
    test::write_file(root_ / "a.ts", "foo(1);\n");
    test::write_file(root_ / "b.ts", "foo(2);\n");
  }
  FileRewrite rw(const std::filesystem::path& p, std::string new_text = "bar(0);\n") {
    return {p.string(), test::read_file(p), std::move(new_text), 1};
  }
  std::vector<std::filesystem::path> tracked() { return ctx_.module<backup::Module>().store.tracked_files(kSession); }

  static constexpr const char* kSession = "ses_t";
  static constexpr const char* kOp = "op-1-00000001";
  test::TempDir dir_;
  std::filesystem::path root_;
  context::AppContext ctx_;
};

TEST_F(WriteRewrites, RefusalsInTheFirstPhaseLeaveNoBackup) {
  const std::filesystem::path outside = root_.parent_path() / "elsewhere.ts";
  const struct {
    const char* name;
    std::filesystem::path second;
    const char* code;
  } cases[] = {
      {"a path outside the project", outside, "path_outside_root"},
      {"a backup that fails", root_ / "gone.ts", "file_not_found"},
  };
  for (const auto& c : cases) {
    FakeDisk disk;
    const std::vector<FileRewrite> rewrites = {rw(root_ / "a.ts"), {c.second.string(), "x", "y;\n", 1}};
    auto got = write_rewrites("r", ctx_, kSession, kOp, rewrites, disk.writer());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().data["code"], c.code) << c.name << ": " << got.error().data.dump();
    EXPECT_TRUE(tracked().empty()) << c.name;
    EXPECT_TRUE(disk.writes.empty()) << c.name;
  }
}

TEST_F(WriteRewrites, AFailedRestoreKeepsTheBackups) {
  FakeDisk disk;
  const std::string a = (root_ / "a.ts").string(), b = (root_ / "b.ts").string();
  disk.failing = {b};
  auto failing_twice = [&, inner = disk.writer(), calls = 0](const std::filesystem::path& p,
                                                             std::string_view text) mutable
      -> tl::expected<void, std::error_code> {
    // The first write of a.ts succeeds; its restore fails.
    if (p.string() == a && ++calls == 2) return tl::unexpected(std::error_code(EIO, std::generic_category()));
    return inner(p, text);
  };
  auto got = write_rewrites("r", ctx_, kSession, kOp, {rw(root_ / "a.ts"), rw(root_ / "b.ts")}, failing_twice);
  ASSERT_FALSE(got);
  const auto& body = got.error().data;
  EXPECT_EQ(body["code"], "io_error");
  EXPECT_EQ(body["rolled_back"], false);
  EXPECT_EQ(body["failed_file"], b);
  EXPECT_EQ(body["rollback_error"].get<std::string>().rfind(b + ": ", 0), 0u) << body.dump();
  EXPECT_TRUE(body["message"].get<std::string>().ends_with("; rolled_back: false")) << body.dump();
  EXPECT_EQ(tracked().size(), 2u);  // undo can still put a.ts back
}

TEST_F(WriteRewrites, WritesEveryFileWithItsBackup) {
  FakeDisk disk;
  auto got = write_rewrites("r", ctx_, kSession, kOp, {rw(root_ / "a.ts"), rw(root_ / "b.ts")}, disk.writer());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1]["file"], (root_ / "b.ts").string());
  EXPECT_EQ(disk.writes, (std::vector<std::string>{(root_ / "a.ts").string(), (root_ / "b.ts").string()}));
  EXPECT_EQ(tracked().size(), 2u);
}

}  // namespace
}  // namespace qor::commands::ast_replace
