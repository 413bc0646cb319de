/*
 * Makes one const instance of each tool's compressor and returns them as a list whose order
 * settles which one gets a command that several accept. A compressor that reports itself as a
 * fallback is asked after the others, wherever it stands here.
 */
#include "compress/compressors/compressor_table.h"

#include "compress/compressors/biome/compressor.h"
#include "compress/compressors/bun/compressor.h"
#include "compress/compressors/cargo/compressor.h"
#include "compress/compressors/eslint/compressor.h"
#include "compress/compressors/git/compressor.h"
#include "compress/compressors/go/compressor.h"
#include "compress/compressors/go/golangci.h"
#include "compress/compressors/jest_vitest/compressor.h"
#include "compress/compressors/mypy/compressor.h"
#include "compress/compressors/next/compressor.h"
#include "compress/compressors/npm/compressor.h"
#include "compress/compressors/playwright/compressor.h"
#include "compress/compressors/pnpm/compressor.h"
#include "compress/compressors/prettier/compressor.h"
#include "compress/compressors/pytest/compressor.h"
#include "compress/compressors/ruff/compressor.h"
#include "compress/compressors/tsc/compressor.h"

namespace qor::compress {

CompressorTable builtin_compressors() {
  // Position counts between two that are not fallbacks: "cargo run eslint" is accepted by cargo
  // for its first word and by eslint for its last, and cargo stands earlier. For "bun x eslint ."
  // the place of bun before eslint does not count, since bun is a fallback and eslint is asked
  // first.
  return {
      std::make_shared<const git::GitCompressor>(),
      std::make_shared<const cargo::CargoCompressor>(),
      std::make_shared<const tsc::TscCompressor>(),
      std::make_shared<const npm::NpmCompressor>(),
      std::make_shared<const bun::BunCompressor>(),
      std::make_shared<const pnpm::PnpmCompressor>(),
      std::make_shared<const pytest::PytestCompressor>(),
      std::make_shared<const eslint::EslintCompressor>(),
      std::make_shared<const jest_vitest::JestVitestCompressor>(),
      std::make_shared<const biome::BiomeCompressor>(),
      std::make_shared<const prettier::PrettierCompressor>(),
      std::make_shared<const ruff::RuffCompressor>(),
      std::make_shared<const mypy::MypyCompressor>(),
      std::make_shared<const go::GoCompressor>(),
      std::make_shared<const go::GolangciCompressor>(),
      std::make_shared<const playwright::PlaywrightCompressor>(),
      std::make_shared<const next::NextCompressor>(),
  };
}

}  // namespace qor::compress
