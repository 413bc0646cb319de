/*
 * Builds the table of built-in compressors, one object for each supported tool, with Go's own
 * commands and golangci handled by two separate entries.
 */
#include "compress/compressor_table.h"

#include "compress/biome/compressor.h"
#include "compress/bun/compressor.h"
#include "compress/cargo/compressor.h"
#include "compress/eslint/compressor.h"
#include "compress/git/compressor.h"
#include "compress/go/compressor.h"
#include "compress/go/golangci.h"
#include "compress/jest_vitest/compressor.h"
#include "compress/mypy/compressor.h"
#include "compress/next/compressor.h"
#include "compress/npm/compressor.h"
#include "compress/playwright/compressor.h"
#include "compress/pnpm/compressor.h"
#include "compress/prettier/compressor.h"
#include "compress/pytest/compressor.h"
#include "compress/ruff/compressor.h"
#include "compress/tsc/compressor.h"

namespace qor::compress {

// A call makes a new set of objects, so a caller that wants to share them keeps the table it got.
// The objects are created const, which means that a compressor can be used only through its const
// methods and cannot gather state between outputs through ordinary members. A new built-in
// compressor needs its header included above and an entry in this list; without the entry it is
// not part of the returned table.
CompressorTable builtin_compressors() {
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
