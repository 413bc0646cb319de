#include "inspect/cache/cache_reads.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "inspect/cache/statements.h"
#include "inspect/cache/stored_values.h"
#include "storage/project_key.h"

namespace qor::inspect::manager {
namespace fs = std::filesystem;

namespace {

template <class T>
tl::unexpected<InspectCacheError> read_failure(const db::Result<T>& r) {
  return tl::unexpected(InspectCacheError::sqlite(r.error()));
}

// The writer creates the file before its tables; until all three exist the cache is still being
// made, which a reader takes as no cache rather than as a failure.
db::Result<bool> has_all_tables(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
      "name IN ('tier2_contributions', 'tier2_aggregates', 'tier2_meta')");
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return false;
  auto count = st->row<std::int64_t>();
  if (!count) return tl::unexpected(count.error());
  return std::get<0>(*count) == 3;
}

}  // namespace

CacheResult<std::unique_ptr<Tier2Cache>> open_cache_read_only(const fs::path& inspect_dir, const fs::path& project_root) {
  std::string key = storage::project_cache_key(project_root);
  fs::path db_path = inspect_dir / (key + ".sqlite");
  std::error_code ec;
  // Only a file is a cache; a directory in its place is set aside by the next open_cache.
  if (!fs::is_regular_file(db_path, ec)) return std::unique_ptr<Tier2Cache>();
  auto conn = db::Connection::open_read_only(db_path);
  if (!conn) return read_failure(conn);
  if (auto done = conn->execute(sql::kBusyTimeout); !done) return read_failure(done);
  // A file that cannot be read as a database still opens: its reads report why.
  if (auto complete = has_all_tables(*conn); complete && !*complete) return std::unique_ptr<Tier2Cache>();
  return std::make_unique<Tier2Cache>(project_root, std::move(key), std::move(db_path), std::move(*conn));
}

namespace {

// The first column of the one row a (category name, project key) query selects, or nothing.
template <class T>
CacheResult<std::optional<T>> first_cell(Tier2Cache& cache, std::string_view query, InspectCategory category) {
  return cache.with_connection([&](db::Connection& conn) -> CacheResult<std::optional<T>> {
    auto st = conn.prepare(query);
    if (!st) return read_failure(st);
    const db::Param params[] = {category_name(category), std::string_view(cache.project_key())};
    if (auto bound = st->bind_all(params); !bound) return read_failure(bound);
    auto row = st->step();
    if (!row) return read_failure(row);
    if (!*row) return std::nullopt;
    auto value = st->row<T>();
    if (!value) return read_failure(value);
    return std::optional<T>(std::move(std::get<0>(*value)));
  });
}

}  // namespace

CacheResult<std::optional<std::int64_t>> last_full_run(Tier2Cache& cache, InspectCategory category) {
  return first_cell<std::int64_t>(cache, sql::kSelectLastFullRun, category);
}

CacheResult<std::optional<nlohmann::json>> latest_aggregate(Tier2Cache& cache, InspectCategory category) {
  // Only the Tier-2 categories keep reports in the file.
  if (!is_tier2(category)) return std::nullopt;
  auto blob = first_cell<std::vector<std::uint8_t>>(cache, sql::kSelectLatestAggregate, category);
  if (!blob) return tl::unexpected(blob.error());
  if (!*blob) return std::nullopt;
  auto report = decode_stored_json(**blob);
  if (!report) return tl::unexpected(report.error());
  return std::optional<nlohmann::json>(std::move(*report));
}

std::optional<std::uint64_t> report_count(const nlohmann::json& report) {
  if (!report.is_object()) return std::nullopt;
  auto it = report.find("count");
  if (it == report.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> latest_aggregate_count(Tier2Cache& cache, InspectCategory category) {
  auto report = latest_aggregate(cache, category);
  if (!report || !*report) return std::nullopt;
  return report_count(**report);
}

}  // namespace qor::inspect::manager
