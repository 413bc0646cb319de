#include "commands/status.h"

#include <system_error>

#include "context/context.h"
#include "storage/layout.h"
#include "storage/project_key.h"
#include "support/version.h"

namespace qor::commands::status {
namespace {

using json = nlohmann::json;

json search_index_block(const context::AppContext& ctx) {
  if (!ctx.search.index) return json{{"status", ctx.config.search_index ? "loading" : "disabled"}};
  const auto& index = *ctx.search.index;
  if (!index.ready) return json{{"status", "building"}};
  return json{{"files", index.path_ids.size()}, {"status", "ready"}, {"trigrams", index.postings.size()}};
}

json optional_count(const std::optional<std::uint64_t>& n) { return n ? json(*n) : json(nullptr); }

json semantic_index_block(const context::AppContext& ctx) {
  using State = semantic_index::SemanticIndexStatus::State;
  const auto& status = ctx.semantic.status;
  json block{{"backend", config::semantic_backend_name(ctx.config.semantic.backend)},
             {"model", ctx.config.semantic.model}};
  const std::size_t refreshing = status.is(State::Ready) ? status.refreshing.size() : 0;
  std::string name;
  if (const auto index = ctx.semantic.current_index()) {
    name = status.is(State::Ready) || !index->entries.empty() ? "ready" : "empty";
    block["refreshing_count"] = refreshing;
    block["entries"] = index->entries.size();
    block["dimension"] = index->dimension;
    if (index->fingerprint && !index->fingerprint->backend.empty()) block["backend"] = index->fingerprint->backend;
    if (index->fingerprint && !index->fingerprint->model.empty()) block["model"] = index->fingerprint->model;
  } else {
    name = std::string(status.status_name());
    block["refreshing_count"] = refreshing;
    if (status.is(State::Building)) {
      block["stage"] = status.stage;
      block["files"] = optional_count(status.files);
      block["entries_done"] = optional_count(status.entries_done);
      block["entries_total"] = optional_count(status.entries_total);
    } else if (status.is(State::Unavailable)) {
      block["error"] = status.reason;
    }
  }
  block["state"] = name;
  block["status"] = name;
  return block;
}

struct Counts {
  std::uint64_t events = 0, original = 0, compressed = 0;
};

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
    return v && *v && **v > 0 ? static_cast<std::uint64_t>(**v) : 0;
  };
  c.events = read(0);
  c.original = read(1);
  c.compressed = read(2);
  return c;
}

constexpr std::string_view kProjectQuery =
    "SELECT COUNT(*), COALESCE(SUM(original_tokens), 0), COALESCE(SUM(compressed_tokens), 0) "
    "FROM compression_events WHERE harness = ?1 AND project_key = ?2";
constexpr std::string_view kSessionQuery =
    "SELECT COUNT(*), COALESCE(SUM(original_tokens), 0), COALESCE(SUM(compressed_tokens), 0) "
    "FROM compression_events WHERE harness = ?1 AND project_key = ?2 AND session_id = ?3";

}  // namespace

std::uint64_t dir_size(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto status = it->symlink_status(ec);
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      total += dir_size(it->path());
    } else if (std::filesystem::is_regular_file(status)) {
      auto size = it->file_size(ec);
      if (!ec) total += size;
    }
  }
  return total;
}

void compression_block(json& map, std::string_view key, std::uint64_t events, std::uint64_t original,
                       std::uint64_t compressed) {
  map[std::string(key)] = json{{"compressed_tokens", compressed},
                               {"events", events},
                               {"original_tokens", original},
                               {"savings_tokens", original > compressed ? original - compressed : 0}};
}

namespace {

// Each part adds its members to the snapshot (keys are written in byte order whatever the order of
// the parts). A subsystem's part moves into its folder when the subsystem lands.

void add_search_index_status(json& snap, const context::AppContext& ctx) {
  snap["search_index"] = search_index_block(ctx);
}

void add_semantic_index_status(json& snap, const context::AppContext& ctx) {
  snap["semantic_index"] = semantic_index_block(ctx);
}

void add_disk_status(json& snap, const config::Config& cfg, const std::optional<std::string>& key) {
  json disk = json{{"project_cache_key", nullptr}, {"semantic_disk_bytes", 0}, {"storage_dir", nullptr},
                   {"trigram_disk_bytes", 0}};
  if (cfg.storage_dir) {
    disk["storage_dir"] = cfg.storage_dir->string();
    if (key) {
      disk["project_cache_key"] = *key;
      disk["semantic_disk_bytes"] = dir_size(storage::semantic_index_dir(*cfg.storage_dir, *key));
      disk["trigram_disk_bytes"] = dir_size(storage::trigram_index_dir(*cfg.storage_dir, *key));
    }
  }
  snap["disk"] = disk;
  snap["storage_dir"] = cfg.storage_dir ? json(cfg.storage_dir->string()) : json(nullptr);
}

void add_lsp_status(json& snap, const context::AppContext& ctx) {
  snap["lsp_servers"] = ctx.lsp_manager ? ctx.lsp_manager->clients.size() : 0;
}

void add_backup_status(json& snap, const context::AppContext& ctx, std::string_view session) {
  snap["checkpoints_total"] = ctx.checkpoints.total();
  snap["session"] = json{{"checkpoints", ctx.checkpoints.count(session)},
                         {"id", std::string(session)},
                         {"tracked_files", ctx.backups.tracked_files(session).size()}};
}

void add_compression_status(json& snap, const context::AppContext& ctx, const std::optional<std::string>& key,
                            std::string_view session) {
  Counts project, own;
  if (ctx.config.project_root && ctx.project.harness && key) {
    if (auto db = ctx.state_db()) {
      if (auto guard = db->lock()) {
        std::string_view harness = config::harness_name(*ctx.project.harness);
        project = query_counts(guard->conn(), kProjectQuery, {harness, std::string_view(*key)});
        own = query_counts(guard->conn(), kSessionQuery, {harness, std::string_view(*key), session});
      }
    }
  }
  json compression = json::object();
  compression_block(compression, "project", project.events, project.original, project.compressed);
  compression_block(compression, "session", own.events, own.original, own.compressed);
  snap["compression"] = compression;
}

void add_status_bar(json& snap, const context::AppContext& ctx) {
  auto bar = ctx.status_bar();
  snap["status_bar"] = bar ? *bar : json(nullptr);
}

void add_configuration_status(json& snap, const config::Config& cfg) {
  snap["project_root"] = cfg.project_root ? json(cfg.project_root->string()) : json(nullptr);
  snap["features"] = json{{"callgraph_store", cfg.callgraph_store},
                          {"format_on_edit", cfg.format_on_edit},
                          {"restrict_to_project_root", cfg.restrict_to_project_root},
                          {"search_index", cfg.search_index},
                          {"semantic_search", cfg.semantic_search},
                          {"validate_on_edit", cfg.validate_on_edit.value_or("off")}};
}

}  // namespace

json build_snapshot(const context::AppContext& ctx, std::string_view session) {
  std::optional<std::string> key;
  if (ctx.config.project_root) key = storage::project_cache_key(*ctx.config.project_root);

  json snap = json::object();
  add_search_index_status(snap, ctx);
  add_semantic_index_status(snap, ctx);
  add_disk_status(snap, ctx.config, key);
  ctx.symbol_cache->add_status(snap);
  add_lsp_status(snap, ctx);
  add_backup_status(snap, ctx, session);
  add_compression_status(snap, ctx, key, session);
  ctx.project.add_status(snap);
  add_status_bar(snap, ctx);
  add_configuration_status(snap, ctx.config);
  snap["version"] = kVersion;
  return snap;
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  return protocol::BridgeResponse::success(req.id, build_snapshot(ctx, req.session_or_default()));
}

}  // namespace qor::commands::status
