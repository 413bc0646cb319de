// Push frames: each kind's exact wire text (the kinds live with their producers), lines from
// concurrent producers never mixing, and what the frame sink does when a frame cannot be written.

#include "support/push_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bash_background/frames.h"
#include "context/status_notifier.h"
#include "format/warnings_probe.h"
#include "support/stdout_writer.h"
#include "bridge_test_support.h"
#include "support/log_ctx.h"

namespace qor::bridge {
namespace {

using bash_background::BashCompletedFrame;
using bash_background::BashLongRunningFrame;
using bash_background::BashPatternMatchFrame;
using bash_background::ChunkKind;
using bash_background::OutputChunkFrame;
using bash_background::to_frame;
using context::StatusChangedFrame;
using context::to_frame;
using format::probe::ConfigureWarningsFrame;
using format::probe::to_frame;
using nlohmann::json;
using test::LogCapture;
using test::Pipe;

// Compares the JSON text that the producers' to_frame overloads build with literal lines, then
// sends frames through a real sink and reads the other end of its pipe. The shape cases look only
// at the line held in the frame; the sink tests look at the bytes that arrive, where each line has
// gained a newline. Every sink test has its own pipe, writer and shutdown flag. A failed write
// shows in that flag and in the log, so those tests check both.
struct ShapeCase {
  const char* name;
  PushFrame frame;
  // Expected text without the newline, which the sink adds when it writes.
  std::string wire;
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class FrameShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(FrameShape, ExactWireText) { EXPECT_EQ(GetParam().frame.line, GetParam().wire); }

// Varies only the exit code and the token counts. The fixed command holds quotes and the preview a
// line feed, so every case built from it also covers escaping. Both paths are absent, so their
// keys must be missing from the wire text even though the output is marked truncated.
BashCompletedFrame completed(std::optional<std::int32_t> exit_code, std::optional<std::uint32_t> original,
                             std::optional<std::uint32_t> compressed) {
  return BashCompletedFrame{"t1", "ses_1", "completed", exit_code, "make \"all\"", "ok\n", true, original, compressed,
                            false, std::nullopt, std::nullopt};
}

// Absent values follow two rules: an unknown exit code or session is written as null, while absent
// token counts and paths lose their key. 4294967295 and 18446744073709551615 are the largest
// 32-bit and 64-bit unsigned values and must appear as plain digits. JSON objects inside a frame
// come out with sorted keys, so {"z":1,"a":"w"} becomes {"a":"w","z":1}, while the frame's own
// keys keep a fixed order.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FrameShape,
    ::testing::Values(
        ShapeCase{"chunk_stdout", to_frame(OutputChunkFrame{"output_chunk", "r1", ChunkKind::Stdout, "a\tb"}),
                  R"({"type":"output_chunk","request_id":"r1","kind":"stdout","chunk":"a\tb"})"},
        ShapeCase{"chunk_stderr", to_frame(OutputChunkFrame{"chunk", "r2", ChunkKind::Stderr, "é"}),
                  R"({"type":"chunk","request_id":"r2","kind":"stderr","chunk":"é"})"},
        ShapeCase{"completed_all_keys", to_frame(completed(0, 120, 40)),
                  R"({"type":"bash_completed","task_id":"t1","session_id":"ses_1","status":"completed","exit_code":0,)"
                  R"("command":"make \"all\"","output_preview":"ok\n","output_truncated":true,"original_tokens":120,)"
                  R"("compressed_tokens":40,"tokens_skipped":false})"},
        ShapeCase{"completed_no_counts_exit_unknown", to_frame(completed(std::nullopt, std::nullopt, std::nullopt)),
                  R"({"type":"bash_completed","task_id":"t1","session_id":"ses_1","status":"completed","exit_code":null,)"
                  R"("command":"make \"all\"","output_preview":"ok\n","output_truncated":true,"tokens_skipped":false})"},
        ShapeCase{"completed_one_count", to_frame(completed(-9, std::nullopt, 4294967295u)),
                  R"({"type":"bash_completed","task_id":"t1","session_id":"ses_1","status":"completed","exit_code":-9,)"
                  R"("command":"make \"all\"","output_preview":"ok\n","output_truncated":true,)"
                  R"("compressed_tokens":4294967295,"tokens_skipped":false})"},
        ShapeCase{"completed_cut_with_paths",
                  to_frame(BashCompletedFrame{"t1", "s", "killed", std::nullopt, "yes", "y\n", true, 9, 2, false,
                                              "/s/t1.stdout", "/s/t1.stderr"}),
                  R"({"type":"bash_completed","task_id":"t1","session_id":"s","status":"killed","exit_code":null,)"
                  R"("command":"yes","output_preview":"y\n","output_truncated":true,"output_path":"/s/t1.stdout",)"
                  R"("stderr_path":"/s/t1.stderr","original_tokens":9,"compressed_tokens":2,"tokens_skipped":false})"},
        ShapeCase{"long_running", to_frame(BashLongRunningFrame{"t2", "s", "sleep 99", 18446744073709551615ull}),
                  R"({"type":"bash_long_running","task_id":"t2","session_id":"s","command":"sleep 99",)"
                  R"("elapsed_ms":18446744073709551615})"},
        ShapeCase{"pattern_match", to_frame(BashPatternMatchFrame{"t3", "s", "w1", "ERROR x", 1024, "line\nERROR x", true, "task_exit", false, std::nullopt, std::nullopt}),
                  R"({"type":"bash_pattern_match","task_id":"t3","session_id":"s","watch_id":"w1","match_text":"ERROR x",)"
                  R"("match_offset":1024,"context":"line\nERROR x","once":true,"reason":"task_exit"})"},
        ShapeCase{"task_exit_cut", to_frame(BashPatternMatchFrame{"t3", "s", "exit", "exited (killed)", 0, "task t3 exited (killed)\ny", true, "task_exit", true, "/s/t3.stdout", std::nullopt}),
                  R"js({"type":"bash_pattern_match","task_id":"t3","session_id":"s","watch_id":"exit","match_text":"exited (killed)",)js"
                  R"js("match_offset":0,"context":"task t3 exited (killed)\ny","once":true,"reason":"task_exit",)js"
                  R"js("output_truncated":true,"output_path":"/s/t3.stdout"})js"},
        ShapeCase{"configure_warnings_no_session", to_frame(ConfigureWarningsFrame{std::nullopt, "/p", 25000, true, 20000, {json{{"z", 1}, {"a", "w"}}, json("plain")}}),
                  R"({"type":"configure_warnings","session_id":null,"project_root":"/p","source_file_count":25000,)"
                  R"("source_file_count_exceeds_max":true,"max_callgraph_files":20000,"warnings":[{"a":"w","z":1},"plain"]})"},
        ShapeCase{"configure_warnings_session", to_frame(ConfigureWarningsFrame{"ses_9", "/p", 3, false, 20000, {}}),
                  R"({"type":"configure_warnings","session_id":"ses_9","project_root":"/p","source_file_count":3,)"
                  R"("source_file_count_exceeds_max":false,"max_callgraph_files":20000,"warnings":[]})"},
        ShapeCase{"status_changed_no_session", to_frame(StatusChangedFrame{std::nullopt, json{{"b", false}, {"a", {1, 2}}}}),
                  R"({"type":"status_changed","session_id":null,"snapshot":{"a":[1,2],"b":false}})"},
        ShapeCase{"status_changed_session_null_snapshot", to_frame(StatusChangedFrame{"s", nullptr}),
                  R"({"type":"status_changed","session_id":"s","snapshot":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sink over a writer on a pipe, as the bridge builds it over standard output.
struct SinkFixture : ::testing::Test {
  // Members are initialised in the order they are declared: the writer takes the pipe's
  // descriptor, and the sink takes the writer and the flag, so this order must stay.
  Pipe pipe;
  std::shared_ptr<StdoutWriter> writer = std::make_shared<StdoutWriter>(pipe.write_fd);
  // Shared with the sink, which sets it when a frame cannot be written; the tests read it through
  // this pointer.
  ShutdownFlag shutdown = std::make_shared<std::atomic<bool>>(false);
  FrameSink sink = make_frame_sink(writer, shutdown);
};

// The read follows directly after the call, so text still sitting in the writer's buffer would be
// missing here.
TEST_F(SinkFixture, WritesOneLineAndFlushesIt) {
  sink(to_frame(StatusChangedFrame{std::nullopt, json{{"k", 1}}}));
  EXPECT_EQ(pipe.read_available(), "{\"type\":\"status_changed\",\"session_id\":null,\"snapshot\":{\"k\":1}}\n");
  EXPECT_FALSE(shutdown->load());
}

// Two producers send 300 lines each through copies of one sink, and every line read back must
// equal one whole expected line.
TEST_F(SinkFixture, ConcurrentFramesNeverInterleave) {
  // Chunks longer than the writer's buffer force several writes per line.
  constexpr int kPerThread = 300;
  // At 1000 bytes over the buffer size this line cannot go out in one buffer, which gives the
  // other producer a chance to cut in if the lock did not cover the whole line.
  const std::string chunk_a(StdoutWriter::kBufferSize + 1000, 'a');
  const std::string chunk_b(3000, 'b');
  std::string output;
  // Must run while the producers write. The b lines alone carry 300 * 3000 = 900,000 bytes, more
  // than a pipe holds by default, so without a reader the writes would block and the joins below
  // would hang.
  std::thread reader([&] { output = pipe.read_all(); });
  // The tag and the counter give each frame its own request id, a0 to a299 and b0 to b299, so no
  // two lines are equal.
  auto emit = [&](const std::string& chunk, const char* tag) {
    FrameSink mine = sink;  // producers keep their own clones
    for (int i = 0; i < kPerThread; ++i) mine(to_frame(OutputChunkFrame{"chunk", tag + std::to_string(i), ChunkKind::Stdout, chunk}));
  };
  std::thread a(emit, chunk_a, "a");
  std::thread b(emit, chunk_b, "b");
  a.join();
  b.join();
  // Comes after both producers have ended, as they still need the descriptor, and before the
  // reader is joined, as it reads until the write end is closed.
  pipe.close_write();
  reader.join();

  std::set<std::string> expected;
  for (int i = 0; i < kPerThread; ++i) {
    expected.insert(to_frame(OutputChunkFrame{"chunk", "a" + std::to_string(i), ChunkKind::Stdout, chunk_a}).line);
    expected.insert(to_frame(OutputChunkFrame{"chunk", "b" + std::to_string(i), ChunkKind::Stdout, chunk_b}).line);
  }
  auto lines = test::split_lines(output);
  // The ids are distinct, so the set holds 600 lines. Equal counts here, with each line matched
  // once below, mean that none is lost; the order of arrival is left open.
  ASSERT_EQ(lines.size(), expected.size());
  // erase returns 1 only the first time a line is found, so a mixed line and a second copy both
  // give 0. The message shows 80 characters because the lines run to thousands.
  for (const auto& line : lines) ASSERT_EQ(expected.erase(line), 1u) << "mixed or repeated line: " << line.substr(0, 80);
  EXPECT_EQ(output.back(), '\n');
  EXPECT_FALSE(shutdown->load());
}

// With the read end closed, a write fails with EPIPE, the error 32 in the expected text. The
// SIGPIPE that comes with it must be ignored or blocked, or it would end the test process.
TEST_F(SinkFixture, ClosedOutputLogsAndSetsTheShutdownFlag) {
  pipe.close_read();
  // Lives outside the thread because the capture ends with the lambda; the join makes it ready to
  // read.
  std::vector<std::string> lines;
  // The error is logged on the emitting thread, with that thread's session prefix.
  std::thread([&] {
    LogCapture cap;
    log_ctx::set_session(std::string("w"));
    sink(to_frame(BashLongRunningFrame{"t", "s", "c", 1}));
    lines = LogCapture::lines();
  }).join();
  EXPECT_TRUE(shutdown->load());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[qor] [ses_w] stdout push frame write error: Broken pipe (os error 32); shutting down bridge\n"});
}

// The exception unwinds through the held lock, and that marks the writer as poisoned.
TEST_F(SinkFixture, PoisonedWriterRefusesEveryLaterFrame) {
  try {
    StdoutWriter::Lock held(*writer);
    throw std::runtime_error("producer failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  LogCapture cap;
  // Two frames show that the first refusal does not clear the mark: each one is refused and logs
  // its own line.
  for (int i = 0; i < 2; ++i) sink(to_frame(BashLongRunningFrame{"t", "s", "c", 1}));
  EXPECT_TRUE(shutdown->load());
  EXPECT_EQ(LogCapture::lines(), std::vector<std::string>(2, "[qor] stdout push frame lock poisoned; shutting down bridge\n"));
  // The refusal comes before any byte is written, so no partial line reaches the reader.
  EXPECT_EQ(pipe.read_available(), "");
}

// Counterpart of the poisoning test: the same lock is taken, but its scope ends without an
// exception. The inner block releases it before the sink needs the writer.
TEST_F(SinkFixture, LockReleasedNormallyDoesNotPoison) {
  {
    StdoutWriter::Lock held(*writer);
    EXPECT_FALSE(held.poisoned());
  }
  sink(to_frame(BashLongRunningFrame{"t", "s", "c", 1}));
  EXPECT_FALSE(shutdown->load());
  EXPECT_NE(pipe.read_available(), "");
}

}  // namespace
}  // namespace qor::bridge
