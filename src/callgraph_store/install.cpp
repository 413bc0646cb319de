#include "callgraph_store/install.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "support/text.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void remove_with_side_files(const fs::path& path) {
  remove_quietly(path);
  remove_sqlite_side_files(path);
}

}  // namespace

tl::expected<void, CallgraphStoreError> seal_and_install(StoreHandle store, const fs::path& dir, std::string_view key,
                                                         std::string_view generation) {
  const fs::path build_file = store->path();
  {
    auto guard = store->lock();
    auto sealed = guard.conn().exec_batch("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
    if (!sealed) return tl::unexpected(sealed.error());
  }
  store.reset();  // the connection must be closed before the file moves
  const fs::path target = dir / std::string(generation);
  remove_with_side_files(target);
  std::error_code ec;
  fs::rename(build_file, target, ec);
  if (ec) return tl::unexpected(ec);
  remove_sqlite_side_files(target);
  return install_pointer(dir, key, generation);
}

void remove_leftovers(const fs::path& dir, std::string_view key, std::string_view current_generation,
                      fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string k(key);
  const std::string generation_prefix = k + ".g";
  std::vector<std::pair<fs::file_time_type, fs::path>> previous;
  for (const auto& entry : it) {
    const std::string name = text::to_utf8_lossy(entry.path().filename().string());
    std::error_code time_ec;
    fs::file_time_type mtime = entry.last_write_time(time_ec);
    if (time_ec) mtime = now;  // unknown age: never old
    const bool old = now - mtime >= kLeftoverAge;
    if (name.find(".tmp.") != std::string::npos) {
      const bool ours = starts_with(name, generation_prefix) || starts_with(name, k + ".current.") ||
                        starts_with(name, k + ".sqlite.tmp.");
      if (ours && old) remove_quietly(entry.path());
    } else if (name == k + ".sqlite") {
      remove_with_side_files(entry.path());
    } else if (starts_with(name, generation_prefix) && name.ends_with(".sqlite") && name != current_generation) {
      previous.emplace_back(mtime, entry.path());
    }
  }
  std::stable_sort(previous.begin(), previous.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 1; i < previous.size(); ++i) {
    if (now - previous[i].first >= kLeftoverAge) remove_with_side_files(previous[i].second);
  }
}

}  // namespace qor::callgraph_store
