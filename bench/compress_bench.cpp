// Output compression's shared helpers and the git compressor on large outputs.
// - Each helper on 1 MiB and 10 MiB of compiler-like output (colour escapes, CRLF endings, trailing
//   blanks, runs of repeated lines, multi-byte characters), beside a floor that only splits the
//   same bytes into lines with memchr, both timed in the same rounds: ours and floor in ms (the
//   best round), their ratio and our ms per MiB.
// - The built-in compressors on real outputs named on the command line as LABEL=FILE pairs, the
//   label's command (before any " (") choosing the compressor as the pipeline would
//   (bench/compress_bench.py makes them: git over this repository's history, the Linux sources and
//   the captured push, pull and fetch outputs; pytest, jest, vitest and Playwright runs captured
//   and scaled up): ms per MiB, bytes in and out, tokens in and out (the token counter's count),
//   the share of tokens saved, and our time over a floor timed in the same rounds on the same
//   bytes: a memchr line split, or for a JSON report a bare parse.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "compress/compressors/compressor.h"
#include "compress/compressors/compressor_table.h"
#include "compress/output_text.h"
#include "support/text.h"
#include "tokenizer/claude.h"

namespace {

namespace output_text = qor::compress::output_text;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string synthetic_output(std::size_t size) {
  std::string s;
  s.reserve(size + 256);
  for (std::size_t i = 0; s.size() < size; ++i) {
    const std::size_t repeat = i % 40 == 0 ? 6 : 1;
    const std::string line =
        i % 7 == 0 ? fmt::format("\x1b[1m\x1b[35mwarning:\x1b[0m unused variable \xe2\x80\x98x{}\xe2\x80\x99  \r\n", i % 97)
                   : fmt::format("src/module_{:03}.c:{}:{}: note: in expansion of macro \xc2\xab" "CHECK\xc2\xbb   \n", i % 500,
                                 i % 4000, i % 80);
    for (std::size_t k = 0; k < repeat; ++k) s += line;
  }
  s.resize(size);
  return s;
}

std::size_t floor_split(std::string_view text) {
  std::size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    lines += end >= pos;
    pos = end + 1;
  }
  return lines;
}

volatile std::size_t g_sink = 0;

// What a helper is handed, made before the clock starts: the output, its lines, its lines as
// class-cap items, and a result for finish_summary to consume.
struct Prepared {
  std::string input;
  std::vector<std::string_view> lines;
  std::vector<qor::compress::ClassedText> items;
  qor::compress::CompressResult result;
};

struct Helper {
  const char* name;
  // Runs the helper once and returns some size of its result.
  std::size_t (*run)(Prepared& p);
};

const Helper kHelpers[] = {
    {"strip_ansi", [](Prepared& p) { return output_text::strip_ansi(p.input).size(); }},
    {"collapse_repeated_lines", [](Prepared& p) { return output_text::collapse_repeated_lines(p.input).size(); }},
    {"truncate_middle", [](Prepared& p) {
       const std::size_t n = p.input.size();
       return output_text::truncate_middle(p.input, n / 2, n / 4, n / 4).size();
     }},
    {"split_trimmed_lines", [](Prepared& p) { return output_text::split_trimmed_lines(p.input).size(); }},
    {"join_trimmed_lines", [](Prepared& p) { return output_text::join_trimmed_lines(p.input).size(); }},
    {"join_nonempty_trimmed_lines", [](Prepared& p) { return output_text::join_nonempty_trimmed_lines(p.lines).size(); }},
    {"cap_lines_by_class", [](Prepared& p) { return qor::compress::cap_lines_by_class(p.items).text.size(); }},
    {"finish_summary", [](Prepared& p) { return qor::compress::finish_summary(std::move(p.result)).text.size(); }},
};

void bench_helpers() {
  std::cout << fmt::format("{:<28} {:>6} {:>9} {:>9} {:>6} {:>8}\n", "helper", "MiB", "ours_ms", "floor_ms", "ratio",
                           "ms/MiB");
  for (std::size_t mib : {1, 10}) {
    Prepared p;
    p.input = synthetic_output(mib << 20);
    for (std::string_view l : qor::text::split_lines(p.input)) p.lines.push_back(l);
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
      p.items.push_back({p.lines[i], static_cast<qor::compress::LineClass>(i % 8)});
    }
    const int rounds = mib == 1 ? 30 : 8;
    for (const Helper& h : kHelpers) {
      double ours = 1e300, floor = 1e300;
      for (int r = 0; r < rounds; ++r) {
        p.result = qor::compress::compressor_result(p.input);
        auto t0 = Clock::now();
        g_sink = g_sink + floor_split(p.input);
        floor = std::min(floor, ms_since(t0));
        t0 = Clock::now();
        g_sink = g_sink + h.run(p);
        ours = std::min(ours, ms_since(t0));
      }
      std::cout << fmt::format("{:<28} {:>6} {:>9.3f} {:>9.3f} {:>6.2f} {:>8.3f}\n", h.name, mib, ours, floor,
                               ours / floor, ours / static_cast<double>(mib));
    }
  }
}

// The built-in compressor that takes the command line, package managers last, as the pipeline
// picks it.
const qor::compress::Compressor* compressor_for(const qor::compress::CompressorTable& table,
                                                         std::string_view command) {
  for (bool fallback : {false, true}) {
    for (const auto& c : table) {
      if (c->is_fallback() == fallback && c->matches(command)) return c.get();
    }
  }
  return nullptr;
}

void bench_outputs(int argc, char** argv) {
  const qor::compress::CompressorTable table = qor::compress::builtin_compressors();
  bool header = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (arg.starts_with("-") || eq == std::string::npos) continue;
    const std::string label = arg.substr(0, eq);
    // "command (what)": the command is what picks the compressor.
    const std::string command = label.substr(0, label.find(" ("));
    const auto* compressor = compressor_for(table, command);
    if (!compressor) continue;
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string output = buf.str();
    // An empty output (a clean run's) has no speed or savings to show.
    if (output.empty()) continue;
    if (!header) {
      std::cout << fmt::format("\n{:<44} {:>9} {:>9} {:>9} {:>9} {:>8} {:>7} {:>5} {:>7} {:>8}\n", "output", "bytes_in",
                               "bytes_out", "tokens_in", "tokens_out", "ms/MiB", "saved", "floor", "x_floor", "floor_ms");
      header = true;
    }
    // A JSON report's floor is parsing it; any other output's is splitting it into lines.
    const bool json_report = !output.empty() && output.front() == '{';
    double best = 1e300, floor = 1e300;
    std::string text;
    const int rounds = output.size() > (16u << 20) ? 5 : 10;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      if (json_report) {
        g_sink = g_sink + nlohmann::json::parse(output, nullptr, false).size();
      } else {
        g_sink = g_sink + floor_split(output);
      }
      floor = std::min(floor, ms_since(t0));
      t0 = Clock::now();
      text = compressor->compress(command, output).text;
      best = std::min(best, ms_since(t0));
    }
    const double mib = static_cast<double>(output.size()) / (1 << 20);
    const auto tokens_in = qor::tokenizer::claude::count_tokens(output);
    const auto tokens_out = qor::tokenizer::claude::count_tokens(text);
    std::cout << fmt::format("{:<44} {:>9} {:>9} {:>9} {:>9} {:>8.3f} {:>6.1f}% {:>5} {:>7.2f} {:>8.3f}\n", label,
                             output.size(), text.size(), tokens_in, tokens_out, best / mib,
                             100.0 * (1.0 - static_cast<double>(tokens_out) / static_cast<double>(tokens_in)),
                             json_report ? "json" : "split", best / floor, floor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench_helpers();
  bench_outputs(argc, argv);
  return 0;
}
