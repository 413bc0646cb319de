/*
 * Assembles the status JSON by letting each contributor write into one shared object. The modules
 * write first and the context's own parts follow, so a key assigned here replaces a module's value
 * of the same name. publish_status passes the same object, built for the default session, to the
 * notifier.
 */
#include "context/status.h"

#include <system_error>

#include "context/context.h"
#include "storage/layout.h"
#include "storage/project_key.h"
#include "support/version.h"

namespace qor::context {
namespace {

using json = nlohmann::json;

// Fields start as null or 0, so the object keeps its shape without a storage directory or project
// key. The sizes come from walking both directories anew for each snapshot.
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

std::uint64_t dir_size(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the walk of this directory but keeps the total so far.
    if (ec) break;
    // Asks about the entry itself, not a link's target. A link is then neither directory nor
    // regular file, so it adds nothing and cannot lead the recursion in circles.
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

json build_snapshot(AppContext& ctx, std::string_view session) {
  std::optional<std::string> key;
  if (ctx.config.project_root) key = storage::project_cache_key(*ctx.config.project_root);

  // Keys are written in byte order whatever the order of the parts.
  json snap = json::object();
  const module::Env env = ctx.env();
  ctx.modules.status(env, session, snap);
  // Creates the session object if no module wrote one, and otherwise adds the id to it.
  snap["session"]["id"] = std::string(session);
  add_disk_status(snap, ctx.config, key);
  ctx.project.add_status(snap);
  auto bar = ctx.status_bar();
  snap["status_bar"] = bar ? *bar : json(nullptr);
  add_configuration_status(snap, ctx.config);
  snap["version"] = kVersion;
  return snap;
}

void publish_status(AppContext& ctx) { ctx.status_notifier.publish(build_snapshot(ctx, protocol::kDefaultSession)); }

}  // namespace qor::context
