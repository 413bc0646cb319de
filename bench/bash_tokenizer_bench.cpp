// The rewrite rules' tokenizer over every line of the shell scripts in the Linux sources
// (scripts/linux_corpus unpacks them; QOR_BENCH_CORPUS names another tree): files ending in .sh and
// files whose first line starts a sh or bash interpreter. Lines are read into memory first; lines
// that are not valid UTF-8 are left out. One thread.
//   Tokenize        tokenize on every line; counters lines/s and the share accepted
//   SplitToStrings  the floor: every line split at blanks with find_first_of into a vector of
//                   strings, the kind of result the tokenizer builds
//   SplitToViews    the same split into a vector of views, which copies no text
// Each over every line (/all) and over only the lines the tokenizer accepts (/accepted): a refused
// line usually ends at its first special character, an accepted one is read to its end. The ratios
// to both floors are printed after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bash_rewrite/shell_tokenizer.h"
#include "bench_inputs.h"
#include "bench_times.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;

struct Lines {
  std::vector<std::string> lines;
  std::vector<std::string> accepted;
  std::size_t scripts = 0;
  std::size_t bytes = 0;
};

bool is_shell_script(const fs::path& path, const std::string& bytes) {
  if (path.extension() == ".sh") return true;
  if (!bytes.starts_with("#!")) return false;
  std::string_view first(bytes);
  first = first.substr(0, first.find('\n'));
  for (std::string_view shell : {"/sh", "/bash", "env sh", "env bash"}) {
    const auto at = first.find(shell);
    if (at == std::string_view::npos) continue;
    const auto end = at + shell.size();
    if (end == first.size() || first[end] == ' ' || first[end] == '\t') return true;
  }
  return false;
}

const Lines& corpus() {
  static const Lines c = [] {
    Lines out;
    auto root = qor::bench::linux_corpus(QOR_SOURCE_DIR);
    if (!root) return out;
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(*root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(in), {});
      if (!is_shell_script(path, bytes)) continue;
      ++out.scripts;
      for (std::string_view line : qor::text::split_lines(bytes)) {
        if (!qor::text::is_valid_utf8(line)) continue;
        out.lines.emplace_back(line);
        out.bytes += line.size();
        if (qor::bash_rewrite::shell_tokenizer::tokenize(line)) out.accepted.emplace_back(line);
      }
    }
    return out;
  }();
  return c;
}

bool have_corpus(benchmark::State& state) {
  if (!corpus().lines.empty()) return true;
  state.SkipWithError("no corpus: run scripts/linux_corpus or set QOR_BENCH_CORPUS");
  return false;
}

// The lines a run reads: every line (range 0) or the accepted ones (range 1).
const std::vector<std::string>& lines_of(const benchmark::State& state) {
  return state.range(0) == 0 ? corpus().lines : corpus().accepted;
}

void report(benchmark::State& state) {
  const auto& lines = lines_of(state);
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Tokenize(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto& lines = lines_of(state);
  std::size_t accepted = 0;
  for (auto _ : state) {
    accepted = 0;
    for (const auto& line : lines) {
      auto parsed = qor::bash_rewrite::shell_tokenizer::tokenize(line);
      accepted += parsed.has_value();
      benchmark::DoNotOptimize(parsed);
    }
  }
  report(state);
  state.counters["accepted"] = static_cast<double>(accepted) / static_cast<double>(lines.size());
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["scripts"] = static_cast<double>(corpus().scripts);
}

template <class Word>
std::vector<Word> split_at_blanks(std::string_view line) {
  std::vector<Word> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
    if (end > pos) words.emplace_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

template <class Word>
void Split(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    for (const auto& line : lines_of(state)) {
      auto words = split_at_blanks<Word>(line);
      benchmark::DoNotOptimize(words);
    }
  }
  report(state);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto* b : {benchmark::RegisterBenchmark("Tokenize", Tokenize),
                  benchmark::RegisterBenchmark("SplitToStrings", Split<std::string>),
                  benchmark::RegisterBenchmark("SplitToViews", Split<std::string_view>)}) {
    b->ArgName("accepted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
  }
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  for (const char* set : {"/accepted:0", "/accepted:1"}) {
    for (const char* floor : {"SplitToStrings", "SplitToViews"}) {
      const std::string ours = std::string("Tokenize") + set;
      const std::string theirs = floor + std::string(set);
      if (t.count(ours) && t.count(theirs) && t[theirs] > 0) {
        std::cout << (set == std::string("/accepted:0") ? "every line" : "accepted lines") << ": tokenize / "
                  << floor << " = " << t[ours] / t[theirs] << "\n";
      }
    }
  }
  return 0;
}
