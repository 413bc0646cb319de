/*
 * Reads a manifest into a table, folding an unreadable file and a parse error into the same empty
 * result; the counter rises before the read, so failed attempts count too.
 */
#include "callgraph/toml_file.h"

#include <atomic>
#include <string>

#include "support/fs_atomic.h"

namespace qor::callgraph {

namespace {
std::atomic<std::size_t> g_reads{0};
}  // namespace

std::optional<toml::table> read_toml_file(const std::filesystem::path& path) {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) return std::nullopt;
  try {
    return toml::parse(*bytes, path.string());
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::size_t toml_file_reads() { return g_reads.load(std::memory_order_relaxed); }

}  // namespace qor::callgraph
