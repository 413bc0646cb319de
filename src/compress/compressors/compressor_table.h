// The built-in compressors as the compression pipeline holds and tries them. This is the one place
// where a tool's compressor joins the pipeline.
#pragma once

#include <memory>
#include <vector>

#include "compress/compressors/compressor.h"

namespace qor::compress {

// The compressors in the order they are tried; that order decides ties.
using CompressorTable = std::vector<std::shared_ptr<const Compressor>>;

// The seventeen built-in compressors in their fixed order: git, cargo, tsc, npm, bun, pnpm, pytest,
// eslint, jest and vitest, biome, prettier, ruff, mypy, go, golangci-lint, playwright, next. Made
// once at start-up; each is stateless and shared by every thread.
CompressorTable builtin_compressors();

}  // namespace qor::compress
