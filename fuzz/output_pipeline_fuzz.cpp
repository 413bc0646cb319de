// The output compression per command line: the first input byte picks one of the command lines
// the built-in compressors and filters answer to (past the list's end, the command is the input's
// first NUL-separated part instead), and the rest is the command's output. The pipeline, with
// compression on and the built-in filters, compresses it, and so does every built-in compressor
// that takes the command line or recognises the output, given them as the pipeline gives them (the
// command normalised, the output without terminal escapes).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "compress/compressors/compressor_table.h"
#include "compress/filters/registry.h"
#include "compress/normalize.h"
#include "compress/output_text.h"
#include "compress/pipeline.h"
#include "fuzz_support.h"

namespace {

namespace compress = qor::compress;

constexpr std::array<std::string_view, 30> kCommands = {
    "git status",         "git diff",       "git log --oneline", "git push",        "cargo build",
    "cargo test",         "tsc --noEmit",   "npm install",       "npm test",        "bun test",
    "pnpm install",       "pytest -q",      "eslint .",          "npx jest",        "vitest run",
    "biome check .",      "prettier -c .",  "ruff check .",      "mypy src",        "go test ./...",
    "go build ./...",     "golangci-lint run", "npx playwright test", "next build",  "make -j4",
    "docker build .",     "terraform plan", "wget https://example.com/f", "kubectl get pods", "ls -la",
};

struct Setup {
  compress::CompressorTable compressors = compress::builtin_compressors();
  std::unique_ptr<compress::CompressionPipeline> pipeline;

  Setup() {
    auto slot = std::make_shared<compress::FilterSlot>();
    slot->replace(compress::load_filter_registry(compress::FilterPlaces{}));
    pipeline = std::make_unique<compress::CompressionPipeline>(compressors, std::make_shared<std::atomic<bool>>(true),
                                                               std::move(slot));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Setup setup;
  if (size == 0) return 0;
  std::string_view rest = qor::fuzz::as_text(data + 1, size - 1);
  const std::string_view command = data[0] < kCommands.size() ? kCommands[data[0]] : qor::fuzz::next_part(rest);
  (void)compress::filter_key(command);
  (void)setup.pipeline->compress_command_output(command, std::string(rest));
  const std::string output = compress::output_text::has_escape(rest) ? compress::output_text::strip_ansi(rest) : std::string(rest);
  const std::string selection = compress::normalize_command(command).value_or(std::string(command));
  for (const auto& compressor : setup.compressors) {
    if (compressor->matches(selection)) (void)compressor->compress(selection, output);
    if (compressor->matches_output(output)) (void)compressor->compress_output(output);
  }
  return 0;
}
