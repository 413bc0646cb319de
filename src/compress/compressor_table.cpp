#include "compress/compressor_table.h"

#include "compress/biome/compressor.h"
#include "compress/eslint/compressor.h"
#include "compress/git/compressor.h"
#include "compress/mypy/compressor.h"
#include "compress/prettier/compressor.h"
#include "compress/ruff/compressor.h"

namespace qor::compress {
namespace {

// Holds the place of a tool whose compressor is not written yet: it recognises nothing, so the
// pipeline goes on to the filters and the generic fallback as if the slot were empty.
class NotYetBuilt final : public generic::Compressor {
 public:
  explicit NotYetBuilt(bool fallback) : fallback_(fallback) {}
  bool matches(std::string_view) const override { return false; }
  CompressResult compress(std::string_view, std::string_view output) const override {
    std::string text = generic::strip_ansi(output);
    generic::collapse_repeated_lines_in_place(text);
    return generic::compressor_result(std::move(text));
  }
  bool is_fallback() const override { return fallback_; }

 private:
  bool fallback_;
};

std::shared_ptr<const generic::Compressor> not_yet_built(bool fallback = false) {
  return std::make_shared<const NotYetBuilt>(fallback);
}

}  // namespace

CompressorTable builtin_compressors() {
  return {
      std::make_shared<const git::GitCompressor>(),
      not_yet_built(),      // cargo
      not_yet_built(),      // tsc
      not_yet_built(true),  // npm
      not_yet_built(true),  // bun
      not_yet_built(true),  // pnpm
      not_yet_built(),      // pytest
      std::make_shared<const eslint::EslintCompressor>(),
      not_yet_built(),      // jest and vitest
      std::make_shared<const biome::BiomeCompressor>(),
      std::make_shared<const prettier::PrettierCompressor>(),
      std::make_shared<const ruff::RuffCompressor>(),
      std::make_shared<const mypy::MypyCompressor>(),
      not_yet_built(),      // go
      not_yet_built(),      // golangci-lint
      not_yet_built(),      // playwright
      not_yet_built(),      // next
  };
}

}  // namespace qor::compress
