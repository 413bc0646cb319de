// The shell tool's permission scan over every non-blank line of the Linux sources' shell scripts
// (*.sh and files with a sh/bash #! line), beside the floor: the bare tree-sitter parse of the
// same line with a parser made for it, as the scan makes its own. Both are timed line by line,
// interleaved, in the same run; each line's time is its fastest of a few rounds. Prints the total
// of each, their ratio, and the 50th and 99th percentile per line.
//
//   bench/bash_permissions_bench.py unpacks the corpus (scripts/linux_corpus) and runs this;
//   or: qor_bash_permissions_bench [DIR]   (DIR, else QOR_BENCH_CORPUS, else the unpacked corpus)
//
// The scan runs with the corpus root as project root and working directory, so its file-system
// calls meet a real tree.
//
// Then the worst lines: a few lines built to make the scan work hard (the 126,003-byte
// `cat /usr/*/*` line among them), each timed beside `bash -n` reading the same line (its syntax
// check, a floor no scan of the line can go below by much), with the ratio per line.
#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bash_permissions/scan.h"
#include "bench_inputs.h"
#include "parser/languages.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool is_shell_script(const fs::path& path) {
  if (path.extension() == ".sh") return true;
  if (path.has_extension()) return false;
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  return first.rfind("#!", 0) == 0 && (first.find("/sh") != std::string::npos || first.find("bash") != std::string::npos);
}

std::vector<std::string> corpus_lines(const fs::path& root) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && is_shell_script(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const fs::path& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    }
  }
  std::cerr << files.size() << " shell scripts\n";
  return lines;
}

double nanos(Clock::duration d) { return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Lines that make the scan read much: globs over big system directories repeated up to the
// line length limit, many path words, deep nesting.
std::vector<std::pair<std::string, std::string>> worst_lines() {
  std::vector<std::pair<std::string, std::string>> out;
  std::string globs = "cat";
  for (int i = 0; i < 14000; ++i) globs += " /usr/*/*";
  out.emplace_back("cat /usr/*/* x14000", globs);
  std::string distinct = "ls";
  for (int i = 0; i < 6000; ++i) distinct += " /usr/*/" + std::to_string(i) + "*";
  out.emplace_back("ls /usr/*/N* x6000", distinct);
  std::string words = "touch";
  for (int i = 0; i < 12000; ++i) words += " src/f" + std::to_string(i);
  out.emplace_back("touch 12000 project files", words);
  std::string chain;
  for (int i = 0; i < 3000; ++i) chain += "cd src && ls ../x" + std::to_string(i) + "; ";
  out.emplace_back("3000 cd && ls", chain);
  out.emplace_back("find /usr -name", "find /usr -name '*.h' | xargs grep -l foo > /dev/null 2>&1");
  return out;
}

void run_worst_lines(const std::string& project, const qor::bash_permissions::scan::TaskEnv& env) {
  std::printf("worst lines, scan beside `bash -n` of the same line (fastest of 3)\n");
  for (const auto& [name, line] : worst_lines()) {
    double scan = 1e300;
    double floor = 1e300;
    std::size_t asks = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      qor::process::Options options;
      options.stdin_text = line;
      options.timeout = std::chrono::seconds(120);
      const auto checked = qor::process::run("bash", {"-n"}, options);
      auto t1 = Clock::now();
      const auto requests = qor::bash_permissions::scan::scan_command(line, project, project, env);
      auto t2 = Clock::now();
      if (!checked) std::printf("  bash -n failed: %s\n", checked.error().message.c_str());
      asks = requests.size();
      floor = std::min(floor, nanos(t1 - t0));
      scan = std::min(scan, nanos(t2 - t1));
    }
    std::printf("  %-28s %7zu bytes  scan %9.2f ms  bash -n %8.2f ms  ratio %6.2fx  (%zu requests)\n", name.c_str(),
                line.size(), scan / 1e6, floor / 1e6, scan / floor, asks);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> root;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') root = fs::path(argv[i]);  // benchmark flags from scripts/bench are ignored
  }
  if (!root) root = qor::bench::linux_corpus(QOR_SOURCE_DIR);
  if (!root || !fs::exists(*root)) {
    std::cout << "bash_permissions: no corpus: run bench/bash_permissions_bench.py (or scripts/linux_corpus)\n";
    qor::bash_permissions::scan::TaskEnv env;
    env.home = fs::current_path().string();
    run_worst_lines(fs::current_path().string(), env);
    return 0;
  }
  const std::vector<std::string> lines = corpus_lines(*root);
  const std::string project = fs::canonical(*root).string();
  const TSLanguage* bash = qor::parser::grammar_for_lang(qor::parser::LangId::Bash);
  qor::bash_permissions::scan::TaskEnv env;
  env.home = project;

  constexpr int kRounds = 5;
  std::vector<double> floor(lines.size(), 1e300);
  std::vector<double> scan(lines.size(), 1e300);
  std::size_t asks = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      auto t0 = Clock::now();
      TSParser* parser = ts_parser_new();
      ts_parser_set_language(parser, bash);
      TSTree* tree = ts_parser_parse_string(parser, nullptr, line.data(), static_cast<std::uint32_t>(line.size()));
      ts_tree_delete(tree);
      ts_parser_delete(parser);
      auto t1 = Clock::now();
      const auto requests = qor::bash_permissions::scan::scan_command(line, project, project, env);
      auto t2 = Clock::now();
      if (round == 0) asks += requests.size();
      floor[i] = std::min(floor[i], nanos(t1 - t0));
      scan[i] = std::min(scan[i], nanos(t2 - t1));
    }
  }
  double floor_total = 0;
  double scan_total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    floor_total += floor[i];
    scan_total += scan[i];
  }
  std::printf("bash_permissions over %zu lines (%zu requests), fastest of %d rounds per line\n", lines.size(), asks,
              kRounds);
  std::printf("  %-22s total %9.1f ms   p50 %7.2f us/line   p99 %7.2f us/line\n", "bare parse (floor)",
              floor_total / 1e6, percentile(floor, 0.50) / 1e3, percentile(floor, 0.99) / 1e3);
  std::printf("  %-22s total %9.1f ms   p50 %7.2f us/line   p99 %7.2f us/line\n", "scan_command", scan_total / 1e6,
              percentile(scan, 0.50) / 1e3, percentile(scan, 0.99) / 1e3);
  std::printf("  ratio scan / floor: total %.2fx   p50 %.2fx   p99 %.2fx   (goal <= 1.5x)\n", scan_total / floor_total,
              percentile(scan, 0.50) / percentile(floor, 0.50), percentile(scan, 0.99) / percentile(floor, 0.99));
  run_worst_lines(project, env);
  return 0;
}
