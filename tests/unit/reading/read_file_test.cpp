// The streamed window of the read tool over files larger than one read of the stream: lines and
// characters split between two reads, carriage returns, a last line without a line feed, and the
// count of every line of the file.
#include "reading/read_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>

#include "bridge_test_support.h"

namespace qor::reading {
namespace {

// The stream is read 1 MiB at a time.
constexpr std::size_t kChunk = 1 << 20;

struct Case {
  const char* name;
  std::string bytes;
  std::uint32_t start, end;
  std::uint32_t total_lines;
  std::string content;
};

Case split_line() {
  // "hello" starts three bytes before the first read ends.
  std::string first(kChunk - 4, 'a');
  return {"line_split_between_reads", first + "\nhello\r\nworld", 2, 3, 3, "2: hello\n3: world\n"};
}

Case split_character() {
  // The two bytes of "é" fall on both sides of the first read's end.
  std::string first(kChunk - 2, 'a');
  return {"character_split_between_reads", first + "\n" + "\xC3\xA9t\xC3\xA9\n", 2, 2, 2, "2: \xC3\xA9t\xC3\xA9\n"};
}

Case many_lines() {
  std::string bytes;
  for (int i = 0; i < 600'000; ++i) bytes += "l\n";
  bytes += "end";
  return {"window_at_the_end_of_many_reads", bytes, 600'000, 600'001, 600'001, "600000: l\n600001: end\n"};
}

Case line_feed_at_read_end() {
  std::string first(kChunk - 1, 'a');
  return {"line_feed_is_the_last_byte_of_a_read", first + "\nnext\n", 2, 5, 2, "2: next\n"};
}

class StreamedWindow : public ::testing::TestWithParam<Case> {};

TEST_P(StreamedWindow, ShowsTheWindowAndCountsEveryLine) {
  const Case& c = GetParam();
  test::TempDir dir;
  const auto path = dir / "big.txt";
  std::ofstream(path, std::ios::binary) << c.bytes;
  auto read = read_line_range(path, c.bytes.size(), c.start, c.end, 2000);
  ASSERT_TRUE(read) << read.error().message();
  const auto* page = std::get_if<TextPage>(&*read);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->total_lines, c.total_lines);
  EXPECT_EQ(page->content, c.content);
  EXPECT_EQ(page->start_line, c.start);
  EXPECT_EQ(page->byte_size, c.bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Files, StreamedWindow,
                         ::testing::Values(split_line(), split_character(), many_lines(), line_feed_at_read_end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::reading
