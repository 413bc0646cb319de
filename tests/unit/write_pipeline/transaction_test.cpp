// The one backup rule of a many-file write, as each command that writes several files sets up its
// transaction: a write that fails midway puts every file back and takes the backups back; a restore
// that fails keeps them. The faults are a file-size limit, set in a child once the backups are
// taken: a new text past it cannot be written, and an old text past it cannot be written back.

#include "write_pipeline/transaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quiet_fork.h"
#include "storage_test_support.h"

namespace qor::write_pipeline {
namespace {

namespace fs = std::filesystem;

class QuietNotices final : public lsp::EditNotices {
 public:
  void file_changed(const fs::path&, std::string_view) override {}
  void watched_file_changed(const fs::path&, std::uint32_t) override {}
  std::optional<lsp::PostEditDiagnostics> after_edit(const fs::path&, std::string_view,
                                                     const lsp::PostEditOptions&) override {
    return std::nullopt;
  }
};

constexpr rlim_t kLimit = 64 * 1024;
const std::string kSmall = "small\n";
const std::string kBig(2 * kLimit, 'x');

// How each command writes its files.
enum class Road { Batch, OneByOne };
enum class Checkpoint { None, Dropped, KeptWithLockTakenBefore };

struct Command {
  const char* name;
  Road road;
  Checkpoint checkpoint;
  bool creates;  // the second file is new (a moved symbol's destination)
};

const Command kCommands[] = {
    {"edit_match glob", Road::Batch, Checkpoint::Dropped, false},
    {"move_symbol", Road::Batch, Checkpoint::KeptWithLockTakenBefore, true},
    {"ast_replace", Road::OneByOne, Checkpoint::None, false},
    {"lsp_rename", Road::OneByOne, Checkpoint::None, false},
};

struct Fault {
  const char* name;
  std::string first_before;  // past the limit: it cannot be written back
  const char* expected;
};

const Fault kFaults[] = {
    {"a write that fails midway", kSmall, "restored; files as before; backups 0"},
    {"a restore that fails", kBig, "restore failed; backups 3"},
};

// Runs the transaction of `command` over a.txt, b.txt (or a new one) and c.txt, whose new text is
// past the limit, in a child; what it found, as one line. c.txt has a second name, so that even a
// batch writes it in its turn, after the files before it are in place.
std::string run(const Command& command, const Fault& fault, const fs::path& root) {
  const fs::path a = root / "proj/a.txt", b = root / "proj/b.txt", c = root / "proj/c.txt";
  test::write_file(a, fault.first_before);
  if (!command.creates) test::write_file(b, kSmall);
  test::write_file(c, kSmall);
  fs::create_hard_link(c, root / "proj/c.link");
  const fs::path report = root / "report";
  const pid_t pid = test::fork_when_quiet();
  if (pid != 0) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the child did not finish";
    return test::read_file(report);
  }
  const auto finish = [&](const std::string& text) {
    std::ofstream(report) << text;
    ::_exit(0);
  };

  backup::BackupStore backups;
  backups.set_harness("opencode");
  backups.set_storage_dir(root / "store", "opencode", 24);
  config::Config config;
  config.format_on_edit = false;
  QuietNotices notices;
  checkpoint::CheckpointStore checkpoints;
  checkpoints.set_lock_path(root / "checkpoint.lock");
  Operation op(EditServices{backups, config, notices}, "s");
  const std::string before_b = kSmall;
  TransactionOptions options{.description = "test", .creation_description = "test: created"};
  if (command.checkpoint != Checkpoint::None) {
    const bool kept = command.checkpoint == Checkpoint::KeptWithLockTakenBefore;
    options.checkpoint.emplace(Checkpointing{checkpoints, "cp", kept, std::nullopt});
    if (kept) options.checkpoint->lock = take_mutation_lock(checkpoints);
  }
  std::string out;
  {
    Transaction tx(op,
                   {{a, "a.txt", &fault.first_before, kSmall, false},
                    {b, "b.txt", command.creates ? nullptr : &before_b, kSmall, command.creates},
                    {c, "c.txt", &kSmall, kBig, false}},
                   std::move(options));
    if (!tx.back_up()) finish("the backups failed");
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = command.road == Road::Batch ? tx.write_all() : tx.write_each();
    if (written) finish("every file was written");
    const RollBack& rollback = written.error().rollback;
    out = rollback.complete() ? "restored" : "restore failed";
    const bool as_before = test::read_file(a) == fault.first_before && fs::exists(b) != command.creates &&
                           test::read_file(c) == kSmall;
    if (as_before) out += "; files as before";
    std::size_t left = 0;
    for (const fs::path& p : {a, b, c}) {
      const auto* list = backups.entries_for("s", backup::BackupStore::normalize_backup_key(p));
      left += list ? list->size() : 0;
    }
    out += fmt::format("; backups {}", left);
  }
  const bool kept = checkpoints.count("s") == 1;
  if (kept != (command.checkpoint == Checkpoint::KeptWithLockTakenBefore)) out += "; checkpoint wrongly kept or gone";
  finish(out);
  return {};
}

TEST(TransactionTest, BackupsGoOnlyWhenEveryFileIsBack) {
  for (const Command& command : kCommands) {
    for (const Fault& fault : kFaults) {
      SCOPED_TRACE(fmt::format("{}: {}", command.name, fault.name));
      test::TempDir tmp;
      fs::create_directories(tmp / "proj");
      EXPECT_EQ(run(command, fault, tmp.path()), fault.expected);
    }
  }
}

}  // namespace
}  // namespace qor::write_pipeline
