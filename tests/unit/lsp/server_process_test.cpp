// The texts made from a server's error output and the tail kept of it.

#include "lsp/server_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qor::lsp::client {
namespace {

TEST(StderrTail, KeepsLast64LinesAndCutsLongOnes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input;
  for (int i = 1; i <= 99; ++i) input += "line " + std::to_string(i) + "\r\n";
  // 5000 bytes ending in a two-byte character that the 4096-byte cut falls into.
  std::string long_line = std::string(4998 - 4096, 'a') + "\xc3\xa9" + std::string(4096 - 1, 'b');
  // 902 + 2 + 4095 bytes. The last 4096 begin at offset 903, the second byte of "é", so the cut
  // moves forward by one byte and 4095 letters b remain after the dots.
  ASSERT_EQ(long_line.size(), 4999u);
  input += long_line + "\n";
  // Writing from a second thread keeps a full pipe from blocking the test. Closing the write end
  // gives the loop its end of input. `input` is captured by reference and must live until the
  // join.
  std::thread w([&] {
    (void)::write(fds[1], input.data(), input.size());
    ::close(fds[1]);
  });
  auto tail = std::make_shared<StderrTail>();
  stderr_tail_loop(tail, fds[0]);
  w.join();
  ASSERT_EQ(tail->lines.size(), 64u);
  EXPECT_EQ(tail->lines.front(), "line 37");
  EXPECT_EQ(tail->lines.back(), "..." + std::string(4095, 'b'));
  EXPECT_TRUE(stderr_tail_text(*tail).starts_with("line 37\nline 38\n"));
}

// Each line is indented by two spaces and loses its \r. In the long text the newline at byte 100
// falls into the part cut away, so one line is left: three dots and 2045 letters, 2048 bytes
// before the indent.
TEST(FormatStderrTail, IndentsAndKeepsTheEnd) {
  EXPECT_EQ(format_stderr_tail("a\r\nb\n"), "  a\n  b");
  std::string big(3000, 'x');
  big[100] = '\n';
  std::string got = format_stderr_tail(big);
  EXPECT_EQ(got, "  ..." + std::string(2045, 'x'));
}

// A missing module leads to pnpm, yarn or, with neither named, npm; "YARN" shows that case does
// not matter. The rustup hint takes the component from the quoted name in the text, not from
// "srv", and without the words about the toolchain the general hint is given.
TEST(PackageManagerHint, Rules) {
  struct Case {
    std::string text, expected_start;
  };
  const Case cases[] = {
      {"Error: Cannot find module '/h/.pnpm/x/s.js'", "Your package-manager shim resolves to a missing file. Try reinstalling: pnpm install -g srv --force."},
      {"MODULE_NOT_FOUND /h/.yarn/x", "Your package-manager shim resolves to a missing file. Try reinstalling: yarn install -g srv"},
      {"Cannot find module x (YARN berry)", "Your package-manager shim resolves to a missing file. Try reinstalling: yarn"},
      {"Cannot find module x", "Your package-manager shim resolves to a missing file. Try reinstalling: npm install -g srv --force. Common cause: hard-link breakage from fs migration or store prune."},
      {"error: Unknown binary 'foo-server' in official toolchain 'stable'",
       "'foo-server' is a rustup proxy but the component is not installed. Install it: rustup component add foo-server"},
      {"error: Unknown binary 'foo-server'", "Hint: see stderr above for 'srv' failure details."},
  };
  for (const auto& c : cases) EXPECT_TRUE(package_manager_hint("srv", c.text).starts_with(c.expected_start)) << c.text;
}

}  // namespace
}  // namespace qor::lsp::client
