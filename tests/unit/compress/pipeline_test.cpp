// The compression pipeline with fake compressors and filters written for each case: the order in
// which compressors, filters and the generic fallback are chosen, the filter key, every filter
// stage with its outcome, and a reload racing a running compression.
#include "compress/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qor::compress {
namespace {

using toml_filter::CompiledFilter;
using toml_filter::FilterSource;

// The output's first line: the fakes keep no more, so that what they hand back is shorter.
std::string first_line(std::string_view output) { return std::string(output.substr(0, output.find('\n'))); }

// Lines a fake drops, behind the first.
const std::string kChatter = [] {
  std::string s = "\n";
  for (int i = 0; i < 200; ++i) s += "word" + std::to_string(i) + " ";
  return s + "\n";
}();

// A compressor that takes a command containing `word`, or an output containing `marker`, and
// keeps the output's first line.
class FakeCompressor final : public Compressor {
 public:
  FakeCompressor(std::string name, bool fallback, std::string word, std::string marker)
      : name_(std::move(name)), fallback_(fallback), word_(std::move(word)), marker_(std::move(marker)) {}
  bool matches(std::string_view command) const override {
    return !word_.empty() && command.find(word_) != std::string_view::npos;
  }
  CompressResult compress(std::string_view command, std::string_view output) const override {
    CompressResult r;
    r.text = name_ + " by command [" + std::string(command) + "]: " + first_line(output);
    return r;
  }
  bool is_fallback() const override { return fallback_; }
  bool matches_output(std::string_view output) const override {
    return !marker_.empty() && output.find(marker_) != std::string_view::npos;
  }
  CompressResult compress_output(std::string_view output) const override {
    CompressResult r;
    r.text = name_ + " by output: " + first_line(output);
    return r;
  }

 private:
  std::string name_;
  bool fallback_;
  std::string word_, marker_;
};

CompiledFilter filter(std::string_view name, std::string_view toml) {
  auto f = toml_filter::parse_filter(name, toml, FilterSource::builtin());
  EXPECT_TRUE(f) << (f ? "" : f.error());
  return f ? *f : CompiledFilter{};
}

std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

struct Fixture {
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FilterSlot> slot = std::make_shared<FilterSlot>();

  explicit Fixture(std::vector<CompiledFilter> filters = {}) {
    FilterRegistry r;
    for (const auto& f : filters) register_filters(r, f);
    slot->replace(std::move(r));
  }
  CompressResult run(std::string_view command, std::string output, CompressorTable table = {}) const {
    return CompressionPipeline(std::move(table), enabled, slot).compress_command_output(command, std::move(output));
  }
};

CompressResult plain(std::string text) {
  CompressResult r;
  r.text = std::move(text);
  return r;
}

TEST(CompressionPipeline, FlagOffReturnsTheBytesUnchanged) {
  Fixture fx({filter("make", "[shortcircuit]\nwhen = '.'\nreplacement = 'never'\n")});
  fx.enabled->store(false);
  const std::string out = "\x1b[31mred\x1b[0m\na\na\na\na\na\n";
  EXPECT_EQ(fx.run("make", out), plain(out));
}

TEST(CompressionPipeline, ChoosesCompressorsInPassOrder) {
  auto git = std::make_shared<FakeCompressor>("git", false, "git", "");
  auto cargo = std::make_shared<FakeCompressor>("cargo", false, "cargo", "Compiling");
  auto npm = std::make_shared<FakeCompressor>("npm", true, "npm", "");
  auto bun = std::make_shared<FakeCompressor>("bun", true, "bun", "bun test v");
  auto jest = std::make_shared<FakeCompressor>("jest", false, "jest", "Tests:");
  const CompressorTable table = {git, cargo, npm, bun, jest};
  Fixture fx({filter("npm", "[shortcircuit]\nwhen = '.'\nreplacement = 'filtered'\n")});
  struct Case {
    const char* command;
    const char* output;
    std::string want;
  } cases[] = {
      // A tool recognised by its output beats a package manager recognised by its command.
      {"npm test", "Tests: 3 passed", "jest by output: Tests: 3 passed"},
      // Then a package manager by its output, before one by its command.
      {"npm test", "bun test v1.1", "bun by output: bun test v1.1"},
      {"npm test", "ok", "npm by command [npm test]: ok"},
      // A tool's command line wins over every output test; the normalised line is passed.
      {"cd x && FOO=1 cargo build", "Tests: 1", "cargo by command [cargo build]: Tests: 1"},
      // The compressors see the cleaned output.
      {"git status", "\x1b[1mclean\x1b[0m", "git by command [git status]: clean"},
  };
  for (const auto& c : cases) EXPECT_EQ(fx.run(c.command, c.output + kChatter, table).text, c.want) << c.command;
  // Without the package manager the command's filter applies.
  EXPECT_EQ(fx.run("npm test", "ok", {git}).text, "filtered");
}

TEST(CompressionPipeline, FilterKeyIsTheProgramsBaseName) {
  const struct {
    const char* command;
    const char* key;
  } cases[] = {
      {"FOO=1 BAR=2 /usr/bin/make -j4", "make"},
      {"C:\\tools\\make.exe", "make.exe"},
      {"a/b\\c/d arg", "d"},
      {"1X=a make", "make"},  // unlike normalisation, a leading digit still makes an assignment
      {"=x make", "=x"},
      {"", ""},
      {" \t ", ""},
      {"A=1 B=2", ""},
      {"./build/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_key(c.command), c.key) << c.command;
  // The built-in set keys make and not make.exe.
  FilterRegistry builtins = load_filter_registry({});
  EXPECT_NE(builtins.find("make"), nullptr);
  EXPECT_EQ(builtins.find("make.exe"), nullptr);
}

TEST(CompressionPipeline, CommandsWithoutAProgramFallBack) {
  // A filter under every key but a program's could only be reached by mistake.
  Fixture fx({filter("any", "[filter]\nmatches = ['make', 'A', 'build']\n[shortcircuit]\nwhen = '.'\nreplacement = 'x'\n")});
  const std::string out = "\x1b[32mok\x1b[0m\nr\nr\nr\nr\nr\n";
  for (const char* command : {"", "   ", "A=1 B=2", "./build/", "C:\\build\\"}) {
    EXPECT_EQ(fx.run(command, out), plain("ok\nr\n... (4 more)\n")) << command;
  }
  EXPECT_EQ(fx.run("FOO=1 BAR=2 /usr/bin/make -j4", out).text, "x");
}

TEST(CompressionPipeline, GenericFallbackStripsTwiceAndCollapses) {
  Fixture fx;
  EXPECT_EQ(fx.run("unknown-tool", "same\nsame\nsame\nsame\nsame"), plain("same\n... (4 more)"));
  // The second pass removes a sequence the first one joined together.
  EXPECT_EQ(fx.run("unknown-tool", "\x1b\x1b[0m[0mX\n"), plain("X\n"));
}

TEST(ApplyFilter, ShortcircuitSeesTheStrippedOutput) {
  const auto f = filter("quiet", R"(
[strip]
patterns = ['^make\[\d+\]: (Entering|Leaving)', '^\s*$']
[shortcircuit]
when = '\A\s*\z'
replacement = "quiet: ok"
)");
  for (const char* out : {"", "\n"}) EXPECT_EQ(apply_filter(f, out), plain("quiet: ok")) << out;
  // Lines it stands for are output left out, which the note then points to.
  CompressResult left_out = plain("quiet: ok");
  left_out.omitted = true;
  left_out.tail_resumable = false;
  EXPECT_EQ(apply_filter(f, "make[1]: Entering directory '/x'\n\nmake[1]: Leaving directory '/x'\n"), left_out);
  EXPECT_EQ(apply_filter(f, "cc -c a.c\n"), plain("cc -c a.c"));
  // Only a success is summed up.
  EXPECT_EQ(apply_filter(f, "", false), plain(""));
  EXPECT_EQ(apply_filter(f, "make[1]: Entering directory '/x'\n", false), plain(""));
}

TEST(CompressionPipeline, TheExitStatusDecidesTheShortcircuit) {
  Fixture fx({filter("make", "[shortcircuit]\nwhen = '\\A\\s*\\z'\nreplacement = 'make: ok'\n")});
  const struct {
    std::optional<std::int32_t> exit_code;
    const char* text;
  } cases[] = {{0, "make: ok"}, {2, "no output; exit 2"}, {1, "no output; exit 1"}, {std::nullopt, "no output; no exit status"}};
  for (const auto& c : cases) {
    TaskFacts facts;
    facts.exit_code = c.exit_code;
    const CompressResult r =
        CompressionPipeline({}, fx.enabled, fx.slot).compress_command_output("make -q", "", facts);
    EXPECT_EQ(r.text, c.text) << c.exit_code.value_or(-1);
  }
}

TEST(CompressionPipeline, AJsonReportIsReadFromStandardOutputAlone) {
  auto biome = std::make_shared<FakeCompressor>("biome", false, "biome", "");
  const CompressionPipeline pipeline({biome}, std::make_shared<std::atomic<bool>>(true), std::make_shared<FilterSlot>());
  const std::string report = "{\"diagnostics\": [],\n \"summary\": \"" + kChatter.substr(1, 300) + "\"}\n";
  const std::string joined = report + "The --json option is unstable.\n" + kChatter;
  TaskFacts facts;
  facts.stdout_end = report.size();
  const CompressResult r = pipeline.compress_command_output("biome lint --reporter=json", joined, facts);
  EXPECT_EQ(r.text, "biome by command [biome lint --reporter=json]: {\"diagnostics\": [],");
  // What standard error said is left out, and the note says so.
  EXPECT_TRUE(r.omitted);
  EXPECT_FALSE(r.tail_resumable);
  // No compressor takes the report: the whole output goes on.
  EXPECT_EQ(pipeline.compress_command_output("cat report.json", joined, facts), plain(joined));
  // Text that is no JSON value, or nothing behind it, keeps the whole output.
  for (const auto& [out, end] : {std::pair<std::string, std::size_t>{"not json\n" + kChatter, 9},
                                 std::pair<std::string, std::size_t>{report + " \n", report.size()}}) {
    facts.stdout_end = end;
    const CompressResult whole = pipeline.compress_command_output("biome lint", out, facts);
    EXPECT_FALSE(whole.omitted) << out;
  }
}

TEST(CompressionPipeline, ATextLongerThanTheOutputGivesWayToTheGenericRoad) {
  auto wordy = std::make_shared<FakeCompressor>("a compressor that says much more than the tool did", false, "tool", "");
  Fixture fx;
  // "tool" alone: the compressor's text would cost more than the output.
  EXPECT_EQ(fx.run("tool", "short\nshort\nshort\nshort\nshort\n", {wordy}), plain("short\n... (4 more)\n"));
  // A blank output may still be summed up.
  EXPECT_EQ(fx.run("tool", "\n", {wordy}).text, "a compressor that says much more than the tool did by command [tool]: ");
  EXPECT_EQ(fx.run("tool", "x" + kChatter, {wordy}).text,
            "a compressor that says much more than the tool did by command [tool]: x");
}

TEST(ApplyFilter, TruncatesLongLinesAroundAnEllipsis) {
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::string ten = "0123456789";
  const std::string wide = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 10 é
  const auto f10 = filter("t", "[truncate]\nline_max = 10\n");
  const std::string in = twenty + "\n" + ten + "\n" + wide + "\n";
  EXPECT_EQ(apply_filter(f10, in).text, "abc\u2026rst\n" + ten + "\n" + wide);
  const auto f2 = filter("t", "[truncate]\nline_max = 2\n");
  EXPECT_EQ(apply_filter(f2, in).text, "\u2026\n\u2026\n\u2026");
  const auto f7 = filter("t", "[truncate]\nline_max = 7\n");
  EXPECT_EQ(apply_filter(f7, wide + "\n").text, "\xc3\xa9\xc3\xa9\u2026\xc3\xa9\xc3\xa9");
}

TEST(ApplyFilter, CapsKeepTheirLinesWithTheirOutcome) {
  const auto tail = filter("t", "[cap]\nmax_lines = 5\nkeep = 'tail'\n");
  const std::string twelve = numbered_lines(1, 12);
  CompressResult r = apply_filter(tail, twelve);
  EXPECT_EQ(r.text, "line 8\nline 9\nline 10\nline 11\nline 12");
  EXPECT_EQ(r.tail_from_line, 8u);
  EXPECT_TRUE(r.omitted);
  EXPECT_TRUE(r.tail_resumable);

  const auto stripped_tail = filter("t", "[strip]\npatterns = ['^line 3$']\n[cap]\nmax_lines = 5\nkeep = 'tail'\n");
  r = apply_filter(stripped_tail, twelve);
  EXPECT_EQ(r.text, "line 8\nline 9\nline 10\nline 11\nline 12");
  EXPECT_EQ(r.tail_from_line, std::nullopt);
  EXPECT_TRUE(r.omitted);
  EXPECT_FALSE(r.tail_resumable);

  // Carriage returns and a missing final line feed do not change the count of lines.
  const std::string crlf = "a\r\nb\r\nc\r\nd";
  r = apply_filter(filter("t", "[cap]\nmax_lines = 2\n"), crlf);
  EXPECT_EQ(r.text, "c\nd");
  EXPECT_EQ(r.tail_from_line, 3u);

  const std::string twenty = numbered_lines(1, 20);
  r = apply_filter(filter("t", "[cap]\nmax_lines = 5\nkeep = 'middle'\n"), twenty);
  EXPECT_EQ(r.text, "line 1\nline 2\nline 18\nline 19\nline 20");
  EXPECT_EQ(r.tail_from_line, std::nullopt);
  EXPECT_TRUE(r.omitted);
  EXPECT_FALSE(r.tail_resumable);

  r = apply_filter(filter("t", "[cap]\nmax_lines = 2\nkeep = 'head'\n"), twenty);
  EXPECT_EQ(r.text, "line 1\nline 2");
  EXPECT_FALSE(r.tail_resumable);

  r = apply_filter(filter("t", "[cap]\nmax_lines = 0\n"), twenty);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.omitted);
  EXPECT_FALSE(r.tail_resumable);

  // Within the cap: the plain outcome; zero lines are within any cap.
  EXPECT_EQ(apply_filter(filter("t", "[cap]\nmax_lines = 20\n"), twenty), plain(numbered_lines(1, 20).substr(0, twenty.size() - 1)));
  EXPECT_EQ(apply_filter(filter("t", "[cap]\nmax_lines = 0\n"), ""), plain(""));
  // One empty line is a line, unlike no output at all.
  r = apply_filter(filter("t", "[cap]\nmax_lines = 0\n"), "\n");
  EXPECT_TRUE(r.omitted);

  // Stripped lines close up around the kept ones, empty kept lines included.
  const auto strip = filter("s", "[strip]\npatterns = ['^drop']\n[cap]\nmax_lines = 2\n");
  r = apply_filter(strip, "keep a\r\ndrop1\n\ndrop2\r\nkeep b\ndrop3");
  EXPECT_EQ(r.text, "\nkeep b");
  EXPECT_FALSE(r.tail_resumable);
  EXPECT_EQ(apply_filter(filter("s", "[strip]\npatterns = ['^drop']\n"), "drop0\nkeep a\r\ndrop1\n\nkeep b\ndrop3\n"),
            plain("keep a\n\nkeep b"));
}

TEST(ApplyFilter, ClassCapCountsItsClassAndEndsTheStages) {
  const auto f = filter("c", "[class_cap]\nclass = 'error'\nmax = 2\npatterns = ['^error']\n[cap]\nmax_lines = 1\n");
  const std::string out = "error a\nx  \n\nerror b\nerror c\n";
  CompressResult want;
  want.text = "error a\nx\nerror b";
  want.omitted_by_class[LineClass::error] = 1;
  want.omitted = true;
  want.tail_resumable = false;
  EXPECT_EQ(apply_filter(f, out), want);
  // Nothing left out: no class counts, the lines still trimmed and the blank ones dropped.
  const auto all = filter("c", "[class_cap]\nclass = 'warnings'\nmax = 5\n");
  EXPECT_EQ(apply_filter(all, out), plain("error a\nx\nerror b\nerror c"));
}

TEST(CompressionPipeline, AnsiStripSwitchedOffGivesTheFilterTheRawOutput) {
  const std::string raw = "\x1b[31mE1\x1b[0m\nok\n";
  const std::string cleaned = "E1\nok\n";
  Fixture fx({filter("keep", "[ansi]\nstrip = false\n[strip]\npatterns = ['^E1']\n"),
              filter("drop", "[strip]\npatterns = ['^E1']\n")});
  EXPECT_EQ(fx.run("keep", raw).text, "\x1b[31mE1\x1b[0m\nok");
  EXPECT_EQ(fx.run("drop", raw).text, "ok");
  EXPECT_EQ(fx.run("drop", cleaned).text, "ok");
}

TEST(KeptLines, ManyStripPatternsActAsOne) {
  std::string toml = "[strip]\npatterns = [";
  for (int i = 0; i < 256; ++i) toml += (i ? ", " : "") + std::string("'^drop") + std::to_string(i) + "\\b'";
  toml += "]\n";
  const auto f = filter("many", toml);
  const std::string out = "keep a\ndrop7 x\ndrop255\ndrop2550\n\nkeep b\r\ndrop0";
  KeptLines lines(f, out);
  std::vector<std::string> got;
  while (auto l = lines.next_kept_line()) got.emplace_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{"keep a", "drop2550", "", "keep b"}));
}

// A compressor whose command test stops until it is released, holding the call inside the
// pipeline's read lock.
class BlockingCompressor final : public Compressor {
 public:
  bool matches(std::string_view) const override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return false;
  }
  CompressResult compress(std::string_view, std::string_view) const override { return {}; }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool entered = false;
  bool released = false;
};

TEST(CompressionPipeline, AReloadWaitsForARunningCompression) {
  Fixture fx({filter("make", "[shortcircuit]\nwhen = '.'\nreplacement = 'old registry'\n")});
  auto blocker = std::make_shared<BlockingCompressor>();
  const CompressionPipeline pipeline({blocker}, fx.enabled, fx.slot);
  std::string big;
  while (big.size() < (10u << 20)) big += "gcc -c some/file.c -o some/file.o\n";

  CompressResult result;
  std::thread compressing([&] { result = pipeline.compress_command_output("make", std::move(big)); });
  {
    std::unique_lock lk(blocker->mu);
    blocker->cv.wait(lk, [&] { return blocker->entered; });
  }
  std::atomic<bool> replaced{false};
  std::thread reloading([&] {
    fx.slot->replace(FilterRegistry{});
    replaced = true;
  });
  // Whenever the reload gets to run, it cannot replace the registry under the running call.
  EXPECT_FALSE(replaced.load());
  {
    std::lock_guard lk(blocker->mu);
    blocker->released = true;
  }
  blocker->cv.notify_all();
  compressing.join();
  reloading.join();
  EXPECT_EQ(result.text, "old registry");
  EXPECT_TRUE(replaced.load());
  EXPECT_EQ(fx.run("make", "a\n").text, "a\n");
}

}  // namespace
}  // namespace qor::compress
