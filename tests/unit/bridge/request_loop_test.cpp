// The request loop over a channel, with the context's writer on a pipe: what each line is
// answered with, which lines get no answer, how the loop ends and with which status, what is
// logged, and the session tags around a dispatch.
//
// Every loop runs on a fresh thread: session tags are thread-local and must not leak into other
// tests that run on the main thread.

#include "bridge/request_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.h"
#include "context/context.h"
#include "support/log_ctx.h"

namespace qor::bridge {
namespace {

using protocol::BridgeResponse;
using protocol::RawRequest;
using test::LogCapture;

// Each test drives the real loop from end to end: run() queues input items on a channel, the loop
// hands parsed requests to dispatcher(), and answers pass through the context's writer into `out`,
// where written() picks them up. googletest builds a fresh fixture for each test, but a test that
// calls run() twice keeps the same context, flag, logs and `dispatched`, so it must clear what it
// compares again.
struct LoopFixture : ::testing::Test {
  test::Pipe out;
  context::AppContext ctx;
  // Shared ownership lets the loop and the test look at one flag: run() passes a copy of the
  // pointer, so a store made by the test is what the loop reads.
  ShutdownFlag shutdown = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> dispatched;  // command names that reached the dispatcher
  LogCapture logs;

  // `out` is declared before `ctx`, so the pipe exists when the writer takes its descriptor and is
  // closed only after the context is gone.
  LoopFixture() { ctx.stdout_writer = std::make_shared<StdoutWriter>(out.write_fd); }

  // The real command table, except: "x" throws a std::exception, "y" throws something else,
  // "s" answers with a body that cannot be written.
  Dispatcher dispatcher() {
    // The lambda holds `this`, which is sound because run() joins its thread before the fixture
    // can go away. The name is recorded before any throw, so a failing command still shows up in
    // `dispatched`.
    return [this](const RawRequest& req, context::AppContext& c) {
      dispatched.push_back(req.command);
      if (req.command == "x") throw std::runtime_error("boom");
      if (req.command == "y") throw 42;
      // A success body is flattened into the answer object beside `id` and `success`; a bare
      // string has no fields to flatten, so writing it fails.
      if (req.command == "s") return BridgeResponse::success(req.id, "text");
      return dispatch(req, c);
    };
  }

  // Queues `items`, ends the input, and runs the loop to its end.
  int run(std::vector<StdinItem> items) {
    int status = -1;
    // The join comes before `status`, `dispatched` or the pipe are looked at, so the test thread
    // reads them without a lock.
    std::thread([&] {
      auto [tx, rx] = make_channel<StdinItem>();
      for (auto& item : items) tx.send(std::move(item));
      // Replacing the only sender closes the channel. The loop still receives what was queued and
      // then sees end of input; with the sender left open it would keep waiting and the join would
      // hang.
      tx = Sender<StdinItem>();
      status = run_request_loop(ctx, std::move(rx), shutdown, dispatcher());
    }).join();
    return status;
  }

  // The write end is still open here, so reading to end of input would block. Each call also
  // empties the pipe, so a second run() in one test sees only its own answers.
  std::vector<std::string> written() { return test::split_lines(out.read_available()); }
};

// `answer` is the complete output line without its newline, so field order and escaping are part
// of what is checked.
struct AnswerCase {
  const char* name;
  std::string line;
  std::string answer;
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// The parameter interface is mixed in separately because LoopFixture already derives from
// ::testing::Test, which TestWithParam would bring in a second time.
class Answers : public LoopFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, OneLineInOneLineOut) {
  EXPECT_EQ(run({GetParam().line}), 0);
  EXPECT_EQ(written(), std::vector<std::string>{GetParam().answer});
  EXPECT_TRUE(LogCapture::has_line("[qor] stdin closed, shutting down\n"));
}

// Answer to a ping with id 7. Other tests queue that ping after their own input to show whether
// the loop was still running.
const std::string kPong = R"({"id":"7","success":true,"command":"pong"})";

INSTANTIATE_TEST_SUITE_P(
    Lines, Answers,
    ::testing::Values(
        AnswerCase{"ping", R"({"id":"7","command":"ping"})", kPong},
        AnswerCase{"ping_with_cr_and_blanks", " \t{\"id\":\"7\",\"command\":\"ping\"}\r", kPong},
        AnswerCase{"ping_with_unicode_spaces", "\xC2\xA0{\"id\":\"7\",\"command\":\"ping\"}\xE3\x80\x80", kPong},
        AnswerCase{"ping_by_method", R"({"method":"ping","id":"7"})", kPong},
        AnswerCase{"version", R"({"id":"v","command":"version"})", R"({"id":"v","success":true,"version":"0.36.1"})"},
        AnswerCase{"escaped_id_echoed_as_text", R"({"id":"\u0041\\","command":"ping"})",
                   R"({"id":"A\\","success":true,"command":"pong"})"},
        AnswerCase{"unknown_command_case_differs", R"({"id":"2","command":"Ping"})",
                   R"({"id":"2","success":false,"code":"unknown_command","message":"unknown command: Ping"})"},
        AnswerCase{"unknown_command_kept_as_sent", R"({"id":"2","command":"no such\tthing"})",
                   R"({"id":"2","success":false,"code":"unknown_command","message":"unknown command: no such\tthing"})"},
        AnswerCase{"echo", R"({"id":"3","command":"echo","message":"hi é","extra":[1]})",
                   R"({"id":"3","success":true,"message":"hi é"})"},
        AnswerCase{"echo_missing_message", R"({"id":"4","command":"echo","msg":"hi"})",
                   R"({"id":"4","success":false,"code":"invalid_request","message":"echo: invalid params: missing field `message`"})"},
        AnswerCase{"echo_message_not_text", R"({"id":"5","command":"echo","message":5})",
                   R"({"id":"5","success":false,"code":"invalid_request","message":"echo: invalid params: invalid type: integer `5`, expected a string"})"},
        AnswerCase{"invalid_utf8", "{\"id\":\"\xff\",\"command\":\"ping\"}",
                   R"({"id":"_parse_error","success":false,"code":"parse_error","message":"failed to parse request: stream did not contain valid UTF-8"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopFixture, UnparsableLinesAreAnsweredAndTheLoopGoesOn) {
  // `bad`, `fault` and `id` are matched by index. The second row names both `method` and
  // `command`, which count as one field given twice. The fifth holds a valid object followed by
  // another, so its id is not used. In the last, C3 opens a two-byte character that 28 cannot
  // continue.
  const std::vector<std::string> bad = {R"({"id":5,"command":"ping"})", R"({"method":"a","command":"b","id":"r9"})",
                                        R"({"command":"ping"})", R"([1])", R"({"id":"1","command":"ping"}{})",
                                        "{\"id\":\"\xC3\x28\"}"};
  const std::vector<std::string> fault = {"invalid type: integer `5`, expected a string", "duplicate field `command`",
                                          "missing field `id`", "invalid type: sequence, expected struct RawRequest",
                                          "trailing characters", "stream did not contain valid UTF-8"};
  // A line that is still one object with a single string id is answered under that id.
  const std::vector<std::string> id = {"_parse_error", "r9", "_parse_error", "_parse_error", "_parse_error",
                                       "_parse_error"};
  std::vector<StdinItem> items(bad.begin(), bad.end());
  items.emplace_back(R"({"id":"7","command":"ping"})");
  EXPECT_EQ(run(std::move(items)), 0);
  auto lines = written();
  ASSERT_EQ(lines.size(), bad.size() + 1);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // Only the start of the answer is compared, so whatever follows the fault text is left open.
    const std::string head = R"({"id":")" + id[i] + R"(","success":false,"code":"parse_error","message":"failed to parse request: )" + fault[i];
    EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    EXPECT_TRUE(LogCapture::any_contains("[qor] parse error: " + fault[i])) << fault[i];
  }
  EXPECT_EQ(lines.back(), kPong);
  EXPECT_EQ(dispatched, std::vector<std::string>{"ping"});  // no fault reaches a handler
}

// The limit cuts the first case to 1 + 199 = 200 bytes. In the second each é takes two bytes: 1 +
// 99 × 2 = 199, and one more would reach 201, so the echo stops a byte short.
TEST_F(LoopFixture, ParseErrorLogEchoesAtMost200BytesEscaped) {
  struct Case {
    std::string line;
    std::string logged;  // what follows " — input: "
  } cases[] = {
      {"{" + std::string(300, 'x'), "{" + std::string(199, 'x')},
      {"[" + [] { std::string s; for (int i = 0; i < 150; ++i) s += "é"; return s; }(),
       "[" + [] { std::string s; for (int i = 0; i < 99; ++i) s += "é"; return s; }()},  // never splits a character
      {"{\"id\":\"a\x01\x1b[2J\",\"command\":\"ping\"}", "{\"id\":\"a\\x01\\x1b[2J\",\"command\":\"ping\"}"},
      {"{\"id\":\"\xff\"}", "{\"id\":\"\\xff\"}"},
  };
  std::vector<StdinItem> items;
  for (const auto& c : cases) items.emplace_back(c.line);
  run(std::move(items));
  for (const auto& c : cases) {
    const std::string tail = " — input: " + c.logged + "\n";
    bool found = false;
    for (const auto& l : LogCapture::lines()) {
      // The size test must come first, since the unsigned subtraction after it would wrap on a
      // shorter line. The tail starts at the input marker, so an echo that is too long does not
      // match either.
      if (l.rfind("[qor] parse error: ", 0) == 0 && l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
        found = true;
        EXPECT_EQ(l.find('\n'), l.size() - 1);  // one record, one line
      }
    }
    EXPECT_TRUE(found) << c.logged;
  }
}

// The last two blank inputs are U+00A0 and U+2003 followed by U+3000. The ping comes last, so its
// single answer shows that the loop passed over each blank line without replying or stopping.
TEST_F(LoopFixture, BlankLinesGetNoAnswer) {
  EXPECT_EQ(run({"", "   ", "\t\r", "\xC2\xA0", "\xE2\x80\x83\xE3\x80\x80", R"({"id":"7","command":"ping"})"}), 0);
  EXPECT_EQ(written(), std::vector<std::string>{kPong});
  EXPECT_EQ(dispatched, std::vector<std::string>{"ping"});
}

// A thrown std::exception contributes its what() text; the thrown int has none, so a fixed phrase
// takes its place.
TEST_F(LoopFixture, HandlerFailureIsAnsweredThenEndsTheBridge) {
  struct Case {
    const char* command;
    const char* message;
  } cases[] = {{"x", "command 'x' panicked: boom"}, {"y", "command 'y' panicked: unknown panic payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Both cases share one fixture, so leftovers of the first run would otherwise satisfy or spoil
    // the checks of the second.
    LogCapture::clear();
    dispatched.clear();
    const std::string line = std::string(R"({"id":"1","session_id":"s","command":")") + c.command + "\"}";
    // Status 1 sets a handler failure apart from end of input, a read error or a failed write,
    // which all return 0.
    EXPECT_EQ(run({line, R"({"id":"7","command":"ping"})"}), 1);
    EXPECT_EQ(written(), std::vector<std::string>{std::string(R"({"id":"1","success":false,"code":"internal_error","message":")") +
                                                  c.message + "\"}"});
    EXPECT_EQ(dispatched, std::vector<std::string>{c.command});  // nothing after the failure is handled
    EXPECT_TRUE(LogCapture::any_contains(std::string(c.message) + "; shutting down bridge\n"));
  }
}

// The ping queued behind the error is never dispatched: a read error is treated as the end of
// input, not as one bad line.
TEST_F(LoopFixture, ReadErrorEndsTheBridgeUnanswered) {
  EXPECT_EQ(run({ReadError{"Input/output error (os error 5)"}, R"({"id":"7","command":"ping"})"}), 0);
  EXPECT_EQ(written(), std::vector<std::string>{});
  EXPECT_TRUE(dispatched.empty());
  EXPECT_TRUE(LogCapture::has_line("[qor] stdin read error: Input/output error (os error 5)\n"));
  EXPECT_TRUE(LogCapture::has_line("[qor] stdin closed, shutting down\n"));
}

// The first ping reaches its handler because the closed pipe is noticed only when the answer is
// written; the second is not taken up.
TEST_F(LoopFixture, ClosedOutputEndsTheBridgeAtTheFirstAnswer) {
  out.close_read();
  EXPECT_EQ(run({R"({"id":"1","command":"ping"})", R"({"id":"2","command":"ping"})"}), 0);
  EXPECT_EQ(dispatched, std::vector<std::string>{"ping"});
  EXPECT_TRUE(LogCapture::has_line("[qor] stdout write error: Broken pipe (os error 32)\n"));
}

// Nothing at all reaches the pipe, not even the start of an answer, and the failure ends the loop
// as an output error with status 0 rather than as a handler failure.
TEST_F(LoopFixture, BodyThatCannotBeWrittenEndsTheBridge) {
  EXPECT_EQ(run({R"({"id":"1","command":"s"})", R"({"id":"2","command":"ping"})"}), 0);
  EXPECT_EQ(written(), std::vector<std::string>{});
  EXPECT_EQ(dispatched, std::vector<std::string>{"s"});
  EXPECT_TRUE(LogCapture::any_contains("[qor] stdout write error: can only flatten structs and maps"));
}

TEST_F(LoopFixture, PoisonedWriterEndsTheBridge) {
  try {
    // The exception unwinds through the held lock, which leaves the writer poisoned. Later writes
    // are refused, since a frame may have been cut off halfway.
    StdoutWriter::Lock held(*ctx.stdout_writer);
    throw std::runtime_error("frame producer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run({R"({"id":"1","command":"ping"})", R"({"id":"2","command":"ping"})"}), 0);
  EXPECT_EQ(written(), std::vector<std::string>{});
  EXPECT_TRUE(LogCapture::has_line("[qor] stdout write error: stdout writer lock poisoned\n"));
}

// The flag is set before the loop starts, yet the first line is still answered: queued input is
// handled first and the flag looked at afterwards. A blank line leads to the same check, so the
// ping behind it is not dispatched.
TEST_F(LoopFixture, ShutdownFlagEndsTheLoopAfterAnswerOrBlankLine) {
  shutdown->store(true);
  EXPECT_EQ(run({R"({"id":"1","command":"ping"})", R"({"id":"2","command":"ping"})"}), 0);
  EXPECT_EQ(written(), std::vector<std::string>{R"({"id":"1","success":true,"command":"pong"})"});

  dispatched.clear();
  EXPECT_EQ(run({"  ", R"({"id":"2","command":"ping"})"}), 0);
  EXPECT_TRUE(dispatched.empty());
  EXPECT_EQ(written(), std::vector<std::string>{});
}

TEST_F(LoopFixture, ShutdownFlagEndsAnIdleLoop) {
  shutdown->store(true);
  int status = -1;
  std::thread([&] {
    // `tx` lives until the loop has returned, so the loop has to look at the flag while it waits
    // for input; if it did not, the join would never finish.
    auto [tx, rx] = make_channel<StdinItem>();  // input stays open: only the flag can end the loop
    status = run_request_loop(ctx, std::move(rx), shutdown, dispatcher());
  }).join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(LogCapture::has_line("[qor] stdin closed, shutting down\n"));
}

// Two tags are involved: the request-scoped one, which current_session() returns, and a
// thread-wide one that session_prefix() falls back to when the first is empty. All rows run on one
// thread, so each depends on the rows before it.
TEST_F(LoopFixture, SessionTagsDuringAndAfterDispatch) {
  struct Seen {
    log_ctx::Tag during;
    std::string prefix_during;
    log_ctx::Tag after;
    std::string prefix_after;
  };
  struct Case {
    const char* line;
    Seen expected;
  } cases[] = {
      {R"({"id":"1","command":"t","session_id":"s1"})", {"s1", "[ses_s1] ", "outer", "[ses_outer] "}},
      // no session: the request-scoped tag is cleared, the thread tag of the last named session shows
      {R"({"id":"2","command":"t"})", {std::nullopt, "[ses_s1] ", "outer", "[ses_outer] "}},
      {R"({"id":"3","command":"t","session_id":null})", {std::nullopt, "[ses_s1] ", "outer", "[ses_outer] "}},
      {R"({"id":"4","command":"t","session_id":"ses_b"})", {"ses_b", "[ses_b] ", "outer", "[ses_outer] "}},
      {R"({"id":"5","command":"x","session_id":"s2"})", {"s2", "[ses_s2] ", "outer", "[ses_outer] "}},
  };
  std::vector<Seen> seen;
  Dispatcher recording = [&](const RawRequest& req, context::AppContext&) -> BridgeResponse {
    // The entry is stored before the throw, with the `after` fields empty; the calling loop fills
    // them in once handle_line returns.
    seen.push_back({log_ctx::current_session(), log_ctx::session_prefix(), {}, {}});
    if (req.command == "x") throw std::runtime_error("boom");
    return BridgeResponse::success(req.id, nullptr);
  };
  std::thread([&] {
    // Setting a known outer tag makes a restored tag distinguishable from one that was merely
    // cleared.
    log_ctx::set_session(std::string("outer"));
    for (const auto& c : cases) {
      bool panicked = false;
      handle_line(ctx, c.line, panicked, recording);
      // Guards the back() calls below. A failed assertion here leaves only the lambda, so the size
      // check after the join also catches rows that did not run.
      ASSERT_FALSE(seen.empty());
      seen.back().after = log_ctx::current_session();
      seen.back().prefix_after = log_ctx::session_prefix();
    }
  }).join();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(seen[i].during, cases[i].expected.during);
    EXPECT_EQ(seen[i].prefix_during, cases[i].expected.prefix_during);
    EXPECT_EQ(seen[i].after, cases[i].expected.after);
    EXPECT_EQ(seen[i].prefix_after, cases[i].expected.prefix_after);
  }
}

// The second request names no session, yet the closing line is still tagged `ses_a`: the
// thread-wide tag stays until another request names a session.
TEST_F(LoopFixture, LinesBetweenRequestsCarryTheLastNamedSession) {
  run({R"({"id":"1","command":"Nope","session_id":"a"})", R"({"id":"2","command":"ping"})"});
  EXPECT_TRUE(LogCapture::has_line("[qor] [ses_a] unknown command: Nope\n"));
  EXPECT_TRUE(LogCapture::has_line("[qor] [ses_a] stdin closed, shutting down\n"));
}

}  // namespace
}  // namespace qor::bridge
