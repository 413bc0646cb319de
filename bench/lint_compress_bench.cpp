// The lint and type-check compressors (eslint, biome, prettier, mypy, ruff) on large real reports
// named on the command line as TOOL:LAYOUT[@LABEL]=FILE pairs (bench/compress_lint_bench.py makes them by
// running the real tools on generated projects). Each report is compressed beside the floor its
// layout allows in the same rounds: a bare nlohmann parse of the same bytes for a JSON report, a
// memchr line split for every other. Prints ours and floor in ms (the best round), their ratio, our
// ms per MB, and the tokens in and out (the token counter's count) with the share saved.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compress/compressors/biome/compressor.h"
#include "compress/compressors/eslint/compressor.h"
#include "compress/compressors/mypy/compressor.h"
#include "compress/compressors/prettier/compressor.h"
#include "compress/compressors/ruff/compressor.h"
#include "tokenizer/claude.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace compress = qor::compress;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

volatile std::size_t g_sink = 0;

std::size_t line_split_floor(std::string_view text) {
  std::size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    lines += end >= pos;
    pos = end + 1;
  }
  return lines;
}

std::size_t json_floor(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  return value.size();
}

std::unique_ptr<compress::Compressor> compressor_for(std::string_view tool) {
  if (tool == "eslint") return std::make_unique<compress::eslint::EslintCompressor>();
  if (tool == "biome") return std::make_unique<compress::biome::BiomeCompressor>();
  if (tool == "prettier") return std::make_unique<compress::prettier::PrettierCompressor>();
  if (tool == "mypy") return std::make_unique<compress::mypy::MypyCompressor>();
  if (tool == "ruff") return std::make_unique<compress::ruff::RuffCompressor>();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << fmt::format("{:<28} {:>9} {:>9} {:>8} {:>8} {:>6} {:>7} {:>9} {:>10} {:>7}\n", "report", "bytes_in",
                           "bytes_out", "ours_ms", "floor_ms", "ratio", "ms/MB", "tokens_in", "tokens_out", "saved");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::size_t colon = arg.find(':');
    if (eq == std::string::npos || colon == std::string::npos || colon > eq) continue;
    const std::string name = arg.substr(0, eq);
    // TOOL:LAYOUT or TOOL:LAYOUT@LABEL; the label tells reports of one layout apart.
    const std::size_t layout_end = std::min(eq, arg.find('@'));
    const std::string layout = arg.substr(colon + 1, layout_end - colon - 1);
    const auto compressor = compressor_for(arg.substr(0, colon));
    if (!compressor) continue;
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string output = buf.str();
    const bool json = layout == "json";
    double ours = 1e300, floor = 1e300;
    std::string text;
    for (int r = 0; r < 15; ++r) {
      auto t0 = Clock::now();
      g_sink = g_sink + (json ? json_floor(output) : line_split_floor(output));
      floor = std::min(floor, ms_since(t0));
      t0 = Clock::now();
      text = compressor->compress_output(output).text;
      ours = std::min(ours, ms_since(t0));
    }
    const auto tokens_in = qor::tokenizer::claude::count_tokens(output);
    const auto tokens_out = qor::tokenizer::claude::count_tokens(text);
    std::cout << fmt::format("{:<28} {:>9} {:>9} {:>8.3f} {:>8.3f} {:>6.2f} {:>7.3f} {:>9} {:>10} {:>6.1f}%\n", name,
                             output.size(), text.size(), ours, floor, ours / floor,
                             ours / (static_cast<double>(output.size()) / 1e6), tokens_in, tokens_out,
                             100.0 * (1.0 - static_cast<double>(tokens_out) / static_cast<double>(tokens_in)));
  }
  return 0;
}
