// Completions and their delivery, the bounding of capture files, and the status snapshot: real
// shells through the registry and the watchdog, and hand-built tasks over real capture files where
// a state must be set up exactly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "bash_background/cap_capture.h"
#include "bash_background/output/read_output.h"
#include "bash_background/registry.h"
#include "bash_background/snapshot.h"
#include "bash_background/task_table.h"
#include "db/state_db.h"
#include "task_test_support.h"
#include "temp_dir.h"

namespace qor::bash_background {
namespace {
namespace fs = std::filesystem;
using namespace test_support;
using Clock = BgTaskRegistry::Clock;

void write_capture(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A registry whose frames are kept, with tasks started by real shells or built by hand.
struct Delivery {
  test::TempDir dir;
  std::shared_ptr<bridge::FrameSinkSlot> slot = std::make_shared<bridge::FrameSinkSlot>();
  std::shared_ptr<BgTaskRegistry> registry = std::make_shared<BgTaskRegistry>(slot);
  SpawnSettings settings;
  std::mutex mu;
  std::vector<nlohmann::ordered_json> frames;
  Clock::time_point clock = Clock::now();

  Delivery() {
    fs::create_directories(dir / "proj");
    settings.project_root = dir / "proj";
    settings.storage_root = dir / "store";
    registry->set_harness(config::Harness::OpenCode);
    slot->install([this](bridge::PushFrame f) {
      std::lock_guard lk(mu);
      frames.push_back(nlohmann::ordered_json::parse(f.line));
    });
    registry->set_clock_for_test([this] {
      std::lock_guard lk(mu);
      return clock;
    });
  }
  ~Delivery() { registry->shutdown(); }

  std::vector<nlohmann::ordered_json> sent() {
    std::lock_guard lk(mu);
    return frames;
  }
  std::string spawn(std::string command, std::string session = "__default__", bool notify = true) {
    SpawnRequest r;
    r.command = std::move(command);
    r.session_id = std::move(session);
    r.notify_on_completion = notify;
    r.compressed = false;
    auto spawned = registry->spawn(r, settings);
    EXPECT_TRUE(spawned);
    return spawned ? spawned->task_id : "";
  }
  bool ended(const std::string& id) {
    auto t = registry->get(id);
    std::lock_guard lk(t->mu);
    return is_terminal(t->metadata.status);
  }
  // A task of `mode` whose capture files hold `out` and `err`, registered nowhere.
  std::shared_ptr<BgTask> hand_built(std::string id, BgTaskStatus status, BgTaskMode mode, std::string_view out,
                                     std::string_view err = "") {
    const TaskPaths paths = task_file_paths(dir / "store", "__default__", id);
    fs::create_directories(paths.dir);
    PersistedTask r = PersistedTask::create(id, "__default__", "make all", dir / "proj", {}, 1000, true, false);
    r.status = status;
    r.mode = mode;
    CaptureFiles capture = PipeCaptureFiles{paths.stdout, paths.stderr};
    if (mode == BgTaskMode::Pty) {
      write_capture(paths.pty, out);
      capture = PtyCaptureFile{paths.pty};
    } else {
      write_capture(paths.stdout, out);
      write_capture(paths.stderr, err);
    }
    return std::make_shared<BgTask>(id, "__default__", paths, registry->now(), std::move(r), capture,
                                    std::monostate{});
  }
};

std::vector<std::string> ids(const std::vector<BgCompletion>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.task_id);
  return out;
}

TEST(Completions, OneFrameAndOneQueueEntryPerTask) {
  Delivery f;
  const std::string id = f.spawn("printf 'out\\n'; printf 'err\\n' >&2; exit 3");
  ASSERT_TRUE(eventually([&] { return !f.sent().empty(); }));
  // A second road to the same end (a kill after the watchdog) neither queues nor frames again.
  ASSERT_TRUE(f.registry->kill_task(id, "__default__", KillReason::Killed));
  ASSERT_TRUE(f.registry->complete_if_terminal(f.registry->get(id)));
  const auto frames = f.sent();
  ASSERT_EQ(frames.size(), 1u);
  const auto& frame = frames[0];
  std::vector<std::string> keys;
  for (const auto& item : frame.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "task_id", "session_id", "status", "exit_code", "command",
                                            "output_preview", "output_truncated", "original_tokens",
                                            "compressed_tokens", "tokens_skipped"}));
  EXPECT_EQ(frame["type"], "bash_completed");
  EXPECT_EQ(frame["status"], "failed");
  EXPECT_EQ(frame["exit_code"], 3);
  EXPECT_EQ(frame["output_preview"], "out\nerr\n");
  EXPECT_EQ(frame["output_truncated"], false);
  // The raw output is both streams joined by a line feed; the agent reads them without it.
  EXPECT_EQ(frame["original_tokens"], 5);
  EXPECT_EQ(frame["compressed_tokens"], 4);
  EXPECT_EQ(frame["tokens_skipped"], false);

  const auto queued = f.registry->drain_completions("__default__");
  ASSERT_EQ(ids(queued), std::vector<std::string>{id});
  EXPECT_EQ(completion_json(queued[0]).dump(),
            R"({"command":"printf 'out\\n'; printf 'err\\n' >&2; exit 3","compressed_tokens":4,"exit_code":3,)"
            R"("original_tokens":5,"output_preview":"out\nerr\n","status":"failed","task_id":")" + id + R"("})");
}

// A watched task's end is told through its watches alone: a match stands for it, and a task whose
// watch never matched gets one task-end notice. Neither is framed as completed nor queued.
TEST(Completions, WatchedTasksEndThroughTheirWatches) {
  Delivery f;
  // A watch reads only what is written after it is added: the tasks print once both are watched,
  // however slow the machine.
  const fs::path gate = f.dir / "go";
  const std::string wait = "until [ -e '" + gate.string() + "' ]; do sleep 0.02; done; ";
  const std::string matched = f.spawn(wait + "printf 'server ready\\n'; sleep 0.4");
  const std::string silent = f.spawn(wait + "printf 'nothing to see\\n'");
  ASSERT_TRUE(f.registry->add_output_watch(matched, std::string("ready"), std::nullopt, true));
  ASSERT_TRUE(f.registry->add_output_watch(silent, std::string("ready"), std::nullopt, true));
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return f.ended(matched) && f.ended(silent); }));
  // The last sweep's frames are written after the tasks are marked ended.
  ASSERT_TRUE(eventually([&] { return f.sent().size() >= 2; }));
  std::vector<std::string> seen;
  for (const auto& frame : f.sent()) {
    seen.push_back(frame["type"].get<std::string>() + " " + frame["task_id"].get<std::string>() + " " +
                   frame.value("reason", ""));
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want{"bash_pattern_match " + matched + " pattern_match",
                                "bash_pattern_match " + silent + " task_exit"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(f.registry->drain_completions("__default__").empty());
}

TEST(Completions, QueueIsPerSessionUntilAcknowledged) {
  Delivery f;
  const std::string a1 = f.spawn("true", "A"), a2 = f.spawn("exit 1", "A"), b = f.spawn("true", "B");
  ASSERT_TRUE(eventually([&] { return f.sent().size() == 3; }));
  // Draining twice gives the same list; B never sees A's.
  const auto first = ids(f.registry->drain_completions("A"));
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(ids(f.registry->drain_completions("A")), first);
  EXPECT_EQ(ids(f.registry->drain_completions("B")), std::vector<std::string>{b});
  EXPECT_EQ(f.registry->drain_completions(std::nullopt).size(), 3u);

  // Nothing named, nothing removed; another session's id is not removed through A.
  EXPECT_TRUE(f.registry->ack_completions("A", {}).empty());
  EXPECT_TRUE(f.registry->ack_completions("A", {b}).empty());
  EXPECT_EQ(f.registry->drain_completions(std::nullopt).size(), 3u);
  const auto removed = f.registry->ack_completions("A", {a1, "bash-00000000"});
  EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::string>>{{a1, "A"}}));
  EXPECT_EQ(ids(f.registry->drain_completions("A")), std::vector<std::string>{a2});

  // bash_notify's road: the queued completion is taken out.
  ASSERT_TRUE(f.registry->take_completion(a2));
  EXPECT_TRUE(f.registry->drain_completions("A").empty());
  EXPECT_FALSE(f.registry->take_completion(a2));
}

TEST(Completions, DeliveredRecordsReplayAndPseudoTerminals) {
  Delivery f;
  // Nobody awaits it: built but neither queued nor framed.
  const std::string quiet = f.spawn("true", "__default__", false);
  ASSERT_TRUE(eventually([&] { return f.ended(quiet); }));
  // A replayed record: queued from its bundle's files, without a frame.
  auto replayed = f.hand_built("bash-00000001", BgTaskStatus::Completed, BgTaskMode::Pipes, "from disk\n");
  f.registry->finalize_completion(replayed->metadata, std::nullopt, &replayed->paths, false, std::nullopt);
  // A pseudo-terminal task: no preview, no counts.
  auto pty = f.hand_built("bash-00000002", BgTaskStatus::Killed, BgTaskMode::Pty, "screen");
  ASSERT_TRUE(f.registry->complete_if_terminal(pty));
  // A live task: nothing.
  auto live = f.hand_built("bash-00000003", BgTaskStatus::Running, BgTaskMode::Pipes, "half");
  ASSERT_TRUE(f.registry->complete_if_terminal(live));

  const auto queued = f.registry->drain_completions("__default__");
  ASSERT_EQ(ids(queued), (std::vector<std::string>{"bash-00000001", "bash-00000002"}));
  EXPECT_EQ(queued[0].output_preview, "from disk\n");
  EXPECT_EQ(queued[1].output_preview, "");
  EXPECT_TRUE(queued[1].tokens_skipped);
  EXPECT_EQ(queued[1].status, BgTaskStatus::Killed);
  const auto frames = f.sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["task_id"], "bash-00000002");
  EXPECT_FALSE(f.registry->completion_for_task(pty));
  EXPECT_FALSE(f.registry->completion_for_task(live));
}

TEST(Completions, CapturedOutputIsBuiltOnceAndShownBySnapshotAndNotice) {
  Delivery f;
  auto task = f.hand_built("bash-00000004", BgTaskStatus::Completed, BgTaskMode::Pipes, std::string(60'000, 'x'));
  const auto first = f.registry->completion_for_task(task);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->truncated);
  // Later changes to the files do not reach the cached output.
  write_capture(task->paths.stdout, "changed");
  EXPECT_EQ(f.registry->completion_for_task(task), first);
  const TaskSnapshot snap = task_snapshot(*f.registry, task);
  EXPECT_EQ(snap.output_preview, first->text);
  EXPECT_TRUE(snap.output_truncated);
  // Nothing queued: the notice builds the completion itself, with the task's session.
  const BgCompletion notice = take_or_build_completion(*f.registry, task);
  EXPECT_EQ(notice.session_id, "__default__");
  EXPECT_EQ(notice.output_preview, output::task_output_preview(*first).text);
  EXPECT_TRUE(notice.output_truncated);
  EXPECT_FALSE(notice.tokens_skipped);
  EXPECT_LE(notice.output_preview.size(), 4096u);
}

// The flag is written to the file, the row and memory together, and a running task marked so ends
// without being reported; a file that cannot be read or written leaves memory as it was.
TEST(Completions, DeliveredMarkReachesFileRowAndMemory) {
  Delivery f;
  db::StateDbHandle handle = db::open_shared(f.dir / "store");
  ASSERT_TRUE(handle);
  f.registry->set_db(handle);
  auto row_flag = [&](const std::string& id) {
    auto g = handle->lock();
    auto st = g->conn().prepare("SELECT completion_delivered FROM bash_tasks WHERE task_id = ?1");
    const db::Param p[] = {std::string_view(id)};
    EXPECT_TRUE(st && st->bind_all(p) && *st->step());
    return *st->int64(0).value();
  };

  const std::string running = f.spawn("sleep 0.5");
  auto task = f.registry->get(running);
  ASSERT_TRUE(f.registry->set_completion_delivered(task));
  EXPECT_TRUE(read_task_json(task->paths.json)->completion_delivered);
  EXPECT_EQ(row_flag(running), 1);
  {
    std::lock_guard lk(task->mu);
    EXPECT_TRUE(task->metadata.completion_delivered);
  }
  ASSERT_TRUE(eventually([&] { return f.ended(running); }));
  ASSERT_TRUE(f.registry->complete_if_terminal(task));
  EXPECT_TRUE(f.registry->drain_completions(std::nullopt).empty());
  EXPECT_TRUE(f.sent().empty());

  struct Case {
    const char* name;
    std::function<void(BgTask&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"record file gone", [](BgTask& t) { fs::remove(t.paths.json); },
       "failed to update completion delivery: No such file or directory (os error 2)"},
      {"record unwritable",
       [&](BgTask&) {
         f.registry->set_record_writer_for_test([](const fs::path&, const PersistedTask&)
                                                    -> tl::expected<void, TaskFileError> {
           return tl::unexpected(TaskFileError{TaskFileError::Kind::Io,
                                               std::make_error_code(std::errc::no_space_on_device), ""});
         });
       },
       "failed to update completion delivery: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = f.spawn("true");
    auto t = f.registry->get(id);
    ASSERT_TRUE(eventually([&] { return f.ended(id); }));
    c.spoil(*t);
    const auto marked = f.registry->set_completion_delivered(t);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), c.message);
    std::lock_guard lk(t->mu);
    EXPECT_FALSE(t->metadata.completion_delivered);
    EXPECT_EQ(row_flag(id), 0);
  }
}

// Numbered lines, so that any byte of a cut file tells where it came from.
std::string capture_lines(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + "\n";
  out.resize(bytes);
  return out;
}

// Whether every page of [from, to) of the file is in memory.
bool resident(const fs::path& p, std::uint64_t from, std::uint64_t to) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = from / page * page;
  const std::size_t length = static_cast<std::size_t>(to - start);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  ::close(fd);
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> pages((length + page - 1) / page);
  const bool ok = ::mincore(map, length, pages.data()) == 0;
  ::munmap(map, length);
  return ok && std::all_of(pages.begin(), pages.end(), [](unsigned char v) { return (v & 1) != 0; });
}

std::size_t file_block(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::size_t>(st.st_blksize);
}

TEST(CaptureBound, KeepsTheHeadAMarkerAndTheTail) {
  using Writer = CaptureBound::Writer;
  struct Case {
    const char* name;
    std::size_t size;  // in blocks, plus 123 bytes
    Writer writer;
    bool cut;
  };
  // Head 2 blocks, tail 3 blocks: a file is cut once it is longer than 6 blocks.
  const Case cases[] = {
      {"at the bound", 6, Writer::Gone, false},
      {"ended writer", 40, Writer::Gone, true},
      {"live writer", 40, Writer::Live, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "bash-1.stdout";
    write_capture(file, "");
    const std::size_t block = file_block(file);
    const std::string original = capture_lines(c.size * block + (c.cut ? 123 : 0));
    write_capture(file, original);
    const CaptureBound bound{2 * block, 3 * block, 0, c.writer};
    const auto cut = bound_capture_file(file, bound);
    const bool tail_in_memory = resident(file, original.size() - 3 * block, original.size());
    const std::string now = read_all(file);
    if (!c.cut) {
      EXPECT_FALSE(cut);
      EXPECT_EQ(now, original);
      continue;
    }
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->marker_at, 2 * block);
    EXPECT_EQ(cut->from, 3 * block);
    // The head exactly, then one marker block, then the output from a block boundary at least the
    // tail before its end.
    EXPECT_EQ(now.substr(0, 2 * block), original.substr(0, 2 * block));
    const std::uint64_t cut_end = (original.size() - 3 * block) / block * block;
    EXPECT_EQ(now.substr(2 * block, block), cut_marker_block(cut_end - 2 * block, block));
    EXPECT_EQ(cut_marker_count(now.substr(2 * block, block)), cut_end - 2 * block);
    if (c.writer == Writer::Live) {
      // A hole where the bytes were, the offsets of the rest unchanged, and the tail still in
      // memory: it was neither written to the device nor dropped, as collapsing the range does.
      EXPECT_TRUE(tail_in_memory);
      EXPECT_EQ(cut->removed, 0u);
      EXPECT_EQ(cut->gone_to, cut_end);
      EXPECT_EQ(now.size(), original.size());
      EXPECT_EQ(now.substr(3 * block, cut_end - 3 * block), std::string(cut_end - 3 * block, '\0'));
      EXPECT_EQ(now.substr(cut_end), original.substr(cut_end));
    } else {
      EXPECT_EQ(cut->removed, cut_end - 3 * block);
      EXPECT_EQ(now.substr(3 * block), original.substr(cut_end));
    }
    EXPECT_FALSE(fs::exists(cap_staging_path(file)));
  }
}

TEST(CaptureBound, ACutFileCutAgainKeepsOneMarkerWithTheSum) {
  for (const auto writer : {CaptureBound::Writer::Live}) {
    test::TempDir dir;
    const fs::path file = dir / "bash-1.stdout";
    write_capture(file, "");
    const std::size_t block = file_block(file);
    const std::string first = capture_lines(20 * block);
    write_capture(file, first);
    const CaptureBound bound{block, 2 * block, 0, writer};
    ASSERT_TRUE(bound_capture_file(file, bound));
    // The command writes on at the end.
    const std::string more(10 * block, 'x');
    std::ofstream(file, std::ios::binary | std::ios::app).write(more.data(), static_cast<std::streamsize>(more.size()));
    ASSERT_TRUE(bound_capture_file(file, bound));
    const std::string now = read_all(file);
    EXPECT_EQ(now.substr(0, block), first.substr(0, block));
    // Every byte but the head and the last two blocks of 30 is gone, the marker's own block too.
    EXPECT_EQ(cut_marker_count(now.substr(block, block)), 27 * block);
    EXPECT_EQ(now.substr(now.size() - 2 * block), std::string(2 * block, 'x'));
    // A live file keeps its size: what it may grow by before the next cut counts from the output
    // after the holes, not from the size.
    std::ofstream(file, std::ios::binary | std::ios::app).write(more.data(), static_cast<std::streamsize>(block));
    EXPECT_FALSE(bound_capture_file(file, CaptureBound{block, 2 * block, block, writer}));
    EXPECT_TRUE(bound_capture_file(file, CaptureBound{block, 2 * block, 0, writer}));
  }
}

TEST(CaptureBound, EndedCapturesAreCutToTheirDefaultBound) {
  test::TempDir dir;
  const fs::path over = dir / "bash-1.stdout", exact = dir / "bash-1.stderr";
  write_capture(over, "");
  const std::size_t block = file_block(over);
  const std::uint64_t bound = kCaptureHeadBytes + block + kCaptureKeepBytes;
  // Cuts are made in whole blocks: one block and a byte over the bound lose that one block.
  for (const auto& [path, size] : {std::pair{over, bound + block + 1}, std::pair{exact, bound}}) {
    // Sparse but for the bytes that tell where the kept parts begin and end.
    std::ofstream(path).close();
    fs::resize_file(path, size);
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    io.write("AB", 2);
    io.seekp(static_cast<std::streamoff>(size - 1));
    io.write("Z", 1);
  }
  struct stat before{};
  ASSERT_EQ(::stat(exact.c_str(), &before), 0);
  cap_capture_files(PipeCaptureFiles{over, exact});
  EXPECT_EQ(fs::file_size(over), bound + 1);
  std::ifstream in(over, std::ios::binary);
  EXPECT_EQ(in.get(), 'A');
  in.seekg(-1, std::ios::end);
  EXPECT_EQ(in.get(), 'Z');
  struct stat after{};
  ASSERT_EQ(::stat(exact.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::file_size(exact), bound);
  EXPECT_FALSE(fs::exists(cap_staging_path(over)));
  cap_capture_files(PtyCaptureFile{dir / "missing.pty"});  // a missing file is left alone

  EXPECT_EQ(cap_staging_path("/d/bash-1.stdout"), "/d/bash-1.stdout.tmp");
  EXPECT_EQ(cap_staging_path("/d/capture"), "/d/capture.out.tmp");
  EXPECT_EQ(cap_staging_path("/d/.capture"), "/d/.capture.out.tmp");
}

TEST(CaptureBound, MarkerBlocks) {
  EXPECT_EQ(cut_marker_block(12, 40), "\n...<truncated 12 bytes>...            \n");
  EXPECT_EQ(cut_marker_count(cut_marker_block(12, 40)), 12u);
  EXPECT_EQ(cut_marker_count(cut_marker_block(123456789012, 4096)), 123456789012u);
  for (std::string_view not_one : {"\n...<truncated 12 bytes>... x\n", "...<truncated 12 bytes>...\n",
                                   "\n...<truncated  bytes>...\n", "\n...<truncated 12 bytes>...", ""})
    EXPECT_FALSE(cut_marker_count(not_one)) << not_one;
}

TEST(TaskSnapshots, SnapshotTable) {
  Delivery f;
  // Running: no duration; the last 8,192 bytes of stdout and stderr joined, stderr on a line of
  // its own.
  auto running = f.hand_built("bash-00000005", BgTaskStatus::Running, BgTaskMode::Pipes, std::string(5000, 'o'),
                              std::string(5000, 'e'));
  const TaskSnapshot r = task_snapshot(*f.registry, running);
  EXPECT_FALSE(r.duration_ms);
  EXPECT_EQ(r.output_preview, std::string(3191, 'o') + "\n" + std::string(5000, 'e'));
  EXPECT_TRUE(r.output_truncated);
  const nlohmann::json rj = snapshot_json(r);
  EXPECT_FALSE(rj.contains("pty_rows"));
  EXPECT_FALSE(rj.contains("pty_cols"));
  EXPECT_TRUE(rj["duration_ms"].is_null());
  EXPECT_EQ(rj["mode"], "pipes");
  EXPECT_EQ(rj["status"], "running");
  EXPECT_EQ(rj["stderr_path"], running->paths.stderr.string());
  EXPECT_EQ(rj["workdir"], (f.dir / "proj").string());
  EXPECT_EQ(rj.size(), 13u);

  // Running with unreadable captures: nothing, not truncated.
  fs::remove(running->paths.stdout);
  fs::remove(running->paths.stderr);
  const TaskSnapshot gone = task_snapshot(*f.registry, running);
  EXPECT_EQ(gone.output_preview, "");
  EXPECT_FALSE(gone.output_truncated);

  // Finished without a recorded duration: the time since it was registered.
  auto done = f.hand_built("bash-00000006", BgTaskStatus::Completed, BgTaskMode::Pipes, "all\n");
  {
    std::lock_guard lk(f.mu);
    f.clock += std::chrono::milliseconds(5000);
  }
  const TaskSnapshot d = task_snapshot(*f.registry, done);
  EXPECT_EQ(d.duration_ms, 5000u);
  EXPECT_EQ(d.output_preview, "all\n");
  EXPECT_FALSE(d.output_truncated);

  // A pseudo-terminal task: no output, its size (the defaults when unrecorded), no stderr.
  auto pty = f.hand_built("bash-00000007", BgTaskStatus::Running, BgTaskMode::Pty, "screen");
  const nlohmann::json pj = snapshot_json(task_snapshot(*f.registry, pty));
  EXPECT_EQ(pj["output_preview"], "");
  EXPECT_EQ(pj["output_truncated"], false);
  EXPECT_EQ(pj["pty_rows"], 24);
  EXPECT_EQ(pj["pty_cols"], 80);
  EXPECT_TRUE(pj["stderr_path"].is_null());
  EXPECT_EQ(pj["mode"], "pty");
}

}  // namespace
}  // namespace qor::bash_background
