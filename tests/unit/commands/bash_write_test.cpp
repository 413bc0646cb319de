// bash_write's lookup against task states the bridge cannot set up on demand: a terminal task
// whose kill is under way (its terminal still open) is typed into, one whose terminal is closed
// is not.
#include "commands/bash_write.h"

#include <gtest/gtest.h>

#include <functional>

#include "bash_background/module.h"
#include "context/context.h"
#include "temp_dir.h"

namespace qor::commands::bash_write {
namespace {
namespace fs = std::filesystem;
namespace bb = bash_background;

// Starts one real terminal task and then edits its recorded state under its mutex before each
// write, so the handler meets states that would be hard to time with a real kill.
TEST(BashWrite, KillingIsWrittenToAndAClosedTerminalIsNot) {
  test::TempDir dir;
  fs::create_directories(dir / "proj");
  context::AppContext ctx;
  const auto& registry = ctx.module<bb::Module>().registry;
  bb::SpawnRequest spawn;
  // With no arguments cat waits for input, so the process stays alive while the rows change only
  // what the task's record says.
  spawn.command = "cat";
  spawn.pty = true;
  bb::SpawnSettings settings;
  settings.background_enabled = true;
  settings.project_root = dir / "proj";
  settings.storage_root = dir / "store";
  auto started = registry->spawn(spawn, settings);
  ASSERT_TRUE(started);
  const auto task = registry->get(started->task_id);

  protocol::RawRequest req;
  req.id = "w";
  req.command = "bash_write";
  const BashWriteParams p{started->task_id, std::string("hi")};
  struct Case {
    const char* name;
    std::function<void(bb::BgTask&)> set;
    const char* code;  // empty: written
  };
  // The order matters, because edits pile up on the same task. The open-terminal row must come
  // first, since child_gone stays true once set. The last row still has status Killed and
  // child_gone true, yet expects task_not_pty, so the mode is checked before whether the task has
  // ended.
  const Case cases[] = {
      {"killing, terminal open", [](bb::BgTask& t) { t.metadata.status = bb::BgTaskStatus::Killing; }, ""},
      {"terminal closed", [](bb::BgTask& t) { t.child_gone = true; }, "task_exited"},
      {"ended", [](bb::BgTask& t) { t.metadata.status = bb::BgTaskStatus::Killed; }, "task_exited"},
      {"started on pipes", [](bb::BgTask& t) { t.metadata.mode = bb::BgTaskMode::Pipes; }, "task_not_pty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the mutex before handle runs on this same thread, leaving the
      // handler free to lock it.
      std::lock_guard lk(task->mu);
      c.set(*task);
    }
    const auto resp = handle(req, p, ctx);
    if (*c.code == '\0') {
      ASSERT_TRUE(resp.is_success) << resp.data.dump();
      EXPECT_EQ(resp.data["bytes_written"], 2);
    } else {
      EXPECT_EQ(resp.data["code"], c.code);
    }
  }
  // Puts the record back in line with the process, which is still running on its terminal, before
  // the context is torn down. The lock is declared after the context and so is released first.
  std::lock_guard lk(task->mu);
  task->metadata.mode = bb::BgTaskMode::Pty;
  task->metadata.status = bb::BgTaskStatus::Running;
  task->child_gone = false;
}

}  // namespace
}  // namespace qor::commands::bash_write
