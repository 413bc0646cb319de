/*
 * Keeps the filter registry current and reports how many tokens compression saved. Loading swaps
 * new contents into a slot that pipelines hold by shared pointer, so a pipeline made earlier sees
 * later reloads too. For the status, two queries sum the recorded events, by project and by
 * session, and the sums become JSON blocks; what cannot be read shows as zero.
 */
#include "compress/module.h"

#include <initializer_list>
#include <vector>

#include "db/state_db.h"
#include "storage/project_key.h"

namespace qor::compress {
namespace {

struct Counts {
  std::uint64_t events = 0, original = 0, compressed = 0;
};

// SUM over no rows is NULL, hence the COALESCE. Both queries must return the same three columns in
// the order query_counts reads them.
constexpr std::string_view kProjectQuery =
    "SELECT COUNT(*), COALESCE(SUM(original_tokens), 0), COALESCE(SUM(compressed_tokens), 0) "
    "FROM compression_events WHERE harness = ?1 AND project_key = ?2";
constexpr std::string_view kSessionQuery =
    "SELECT COUNT(*), COALESCE(SUM(original_tokens), 0), COALESCE(SUM(compressed_tokens), 0) "
    "FROM compression_events WHERE harness = ?1 AND project_key = ?2 AND session_id = ?3";

// A failed statement counts as no events: the status never fails.
Counts query_counts(db::Connection& conn, std::string_view sql, std::initializer_list<db::Param> params) {
  Counts c;
  auto st = conn.prepare(sql);
  if (!st) return c;
  std::vector<db::Param> p(params);
  if (!st->bind_all(p)) return c;
  auto row = st->step();
  if (!row || !*row) return c;
  auto read = [&](int col) -> std::uint64_t {
    auto v = st->int64(col);
    // A failed read, a NULL and a negative number all give 0, so the cast cannot wrap: -5 would
    // otherwise become 18446744073709551611.
    return v && *v && **v > 0 ? static_cast<std::uint64_t>(**v) : 0;
  };
  c.events = read(0);
  c.original = read(1);
  c.compressed = read(2);
  return c;
}

}  // namespace

void compression_block(nlohmann::json& map, std::string_view key, std::uint64_t events, std::uint64_t original,
                       std::uint64_t compressed) {
  // The counts are unsigned, so the saving stops at zero: 1000 against 300 gives 700, while 300
  // against 320 gives 0 instead of wrapping.
  map[std::string(key)] = nlohmann::json{{"compressed_tokens", compressed},
                                         {"events", events},
                                         {"original_tokens", original},
                                         {"savings_tokens", original > compressed ? original - compressed : 0}};
}

FilterPlaces Module::places(const module::Env& env) {
  return {env.config.storage_dir, env.project.harness, env.config.project_root};
}

void Module::reload_filters(const module::Env& env) {
  filters_->replace(load_filter_registry(places(env)));
  // From here on load_filters_once does nothing, so a start-up load after configure does not
  // repeat the work.
  filters_loaded_ = true;
}

std::shared_ptr<const CompressionPipeline> Module::make_pipeline() const {
  return std::make_shared<const CompressionPipeline>(builtin_compressors(), enabled_, filters_);
}

void Module::status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const {
  Counts project, own;
  if (env.config.project_root && env.project.harness && env.state_db) {
    const std::string key = storage::project_cache_key(*env.config.project_root);
    // One lock covers both queries; when it is not obtained, both counts stay zero and the blocks
    // are still written.
    if (auto guard = env.state_db->lock()) {
      std::string_view harness = config::harness_name(*env.project.harness);
      project = query_counts(guard->conn(), kProjectQuery, {harness, std::string_view(key)});
      own = query_counts(guard->conn(), kSessionQuery, {harness, std::string_view(key), session});
    }
  }
  nlohmann::json compression = nlohmann::json::object();
  compression_block(compression, "project", project.events, project.original, project.compressed);
  compression_block(compression, "session", own.events, own.original, own.compressed);
  snapshot["compression"] = std::move(compression);
}

}  // namespace qor::compress
