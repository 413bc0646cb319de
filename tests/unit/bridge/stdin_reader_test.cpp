// The stdin reader over a pipe: how bytes become lines (line ends, the last line, empty lines,
// very long lines, bytes that are not UTF-8) and when it stops.

#include "bridge/stdin_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.h"

namespace qor::bridge {
namespace {

// Feeds `input` through a pipe (from a thread, since it may exceed the pipe's capacity) and
// returns the items the reader sent before the channel closed.
std::vector<StdinItem> read_through_pipe(const std::string& input) {
  test::Pipe pipe;
  std::thread writer([&] {
    pipe.write_all(input);
    pipe.close_write();
  });
  auto [tx, rx] = make_channel<StdinItem>();
  read_lines(pipe.read_fd, tx);
  tx = Sender<StdinItem>();
  writer.join();
  std::vector<StdinItem> items;
  while (auto item = rx.recv()) items.push_back(std::move(*item));
  return items;
}

std::vector<std::string> as_lines(const std::vector<StdinItem>& items) {
  std::vector<std::string> lines;
  for (const auto& item : items) {
    if (const auto* line = std::get_if<std::string>(&item)) {
      lines.push_back(*line);
    } else {
      ADD_FAILURE() << "read error: " << std::get<ReadError>(item).message;
    }
  }
  return lines;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineSplitting : public ::testing::TestWithParam<Case> {};

TEST_P(LineSplitting, DeliversEachLine) {
  EXPECT_EQ(as_lines(read_through_pipe(GetParam().input)), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LineSplitting,
    ::testing::Values(Case{"nothing", "", {}},
                      Case{"two_lines", "a\nb\n", {"a", "b"}},
                      Case{"last_line_without_newline", "a\nb", {"a", "b"}},
                      Case{"crlf", "a\r\nb\r\n", {"a", "b"}},
                      Case{"cr_cr_lf_keeps_one_cr", "a\r\r\n", {"a\r"}},
                      Case{"inner_cr_kept", "a\rb\n", {"a\rb"}},
                      Case{"last_line_cr_without_newline_kept", "a\nb\r", {"a", "b\r"}},
                      Case{"empty_lines", "\n\nx\n\r\n", {"", "", "x", ""}},
                      Case{"invalid_utf8_as_is", "\xff\xfe\n{\"id\":\"\xc3\x28\"}\n", {"\xff\xfe", "{\"id\":\"\xc3\x28\"}"}},
                      Case{"nul_byte_kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSplitting, MultiMegabyteLineArrivesWhole) {
  std::string big(3 * 1024 * 1024 + 17, 'x');
  big[12345] = '\r';  // a carriage return inside a line is not a line end
  EXPECT_EQ(as_lines(read_through_pipe(big + "\nafter")), (std::vector<std::string>{big, "after"}));
}

TEST(LineSplitting, ManyLinesAcrossReadBoundaries) {
  // Lengths chosen so that line ends (and "\r\n" pairs) fall on every offset of the read buffer.
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    std::string line(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    expected.push_back(line);
    input += line + (i % 3 == 0 ? "\r\n" : "\n");
  }
  EXPECT_EQ(as_lines(read_through_pipe(input)), expected);
}

TEST(Stop, ReaderStopsWhenTheReceiverIsGone) {
  test::Pipe pipe;
  ASSERT_TRUE(pipe.write_all("a\nb\n"));  // the write end stays open: only the dropped receiver can stop it
  auto [tx, rx] = make_channel<StdinItem>();
  { Receiver<StdinItem> gone = std::move(rx); }
  read_lines(pipe.read_fd, tx);
  SUCCEED();
}

TEST(Stop, InputThatIsNotOpenIsEndOfInput) {
  auto [tx, rx] = make_channel<StdinItem>();
  read_lines(-1, tx);
  tx = Sender<StdinItem>();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

}  // namespace
}  // namespace qor::bridge
