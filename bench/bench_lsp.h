// What the language-server benchmarks share: the servers and tools npm installs under tools/, and a
// configuration that finds them. The including target defines QOR_SOURCE_DIR.
#pragma once

#include <filesystem>

#include "config/config.h"

namespace qor::bench {

inline const std::filesystem::path kTools = std::filesystem::path(QOR_SOURCE_DIR) / "tools" / "node_modules" / ".bin";

// The project at `root` served by the pinned servers, without the linters that would answer too.
inline config::Config lsp_config_for(const std::filesystem::path& root) {
  config::Config cfg;
  cfg.project_root = root;
  cfg.lsp_paths_extra = {kTools};
  cfg.disabled_lsp = {"oxlint", "biome"};
  return cfg;
}

}  // namespace qor::bench
