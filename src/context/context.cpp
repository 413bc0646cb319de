/*
 * Assembles the bridge's state, lends parts of it to modules and request services, and resolves
 * the paths that commands name. validate_path applies the configured policy; its two link-aware
 * variants build on it and differ in how they treat a final symbolic link. The bundles handed out
 * borrow from the context, so they must not outlive it.
 */
#include "context/context.h"

#include <cstdlib>
#include <stdexcept>

#include "backup/module.h"
#include "callgraph/resolve_js_import.h"
#include "callgraph_store/gate.h"
#include "callgraph_store/module.h"
#include "context/paths.h"
#include "inspect/module.h"
#include "lsp/module.h"
#include "semantic_index/state.h"
#include "storage/cache_root.h"
#include "storage/layout.h"
#include "write_pipeline/road.h"

namespace qor::context {

AppContext::AppContext() : AppContext(parser::FileParser(), config::Config{}) {}

// Members are initialised in the order the class declares them, whatever the order here. The
// symbol cache and the resolver read the member `parser`, not the moved-from argument, and the
// notifier reads frame_sink_slot, so those two must stay declared ahead of their users.
AppContext::AppContext(parser::FileParser file_parser, config::Config cfg)
    : config(std::move(cfg)),
      parser(std::move(file_parser)),
      symbol_cache(parser.symbol_cache()),
      // The call graph owns module resolution; the parser's re-export following borrows it.
      resolver(std::make_unique<parser::ParserSymbolResolver>(parser, callgraph::resolve_js_import)),
      stdout_writer(std::make_shared<bridge::StdoutWriter>(1)),
      frame_sink_slot(std::make_shared<bridge::FrameSinkSlot>()),
      status_notifier(frame_sink_slot) {
  // Comes last, when every member of the context has been constructed.
  add_modules(*this);
}

AppContext::~AppContext() = default;

module::Env AppContext::env() {
  // Refreshed on each call so that a step sees the current storage directory; keeping it in a
  // member gives the lent path a lifetime beyond this function.
  storage_root_ = storage_root();
  return module::Env{config, project, storage_root_, ignore, symbol_cache, symbol_prewarms, state_db_, *frame_sink_slot};
}

callgraph_store::CallgraphStoreHandle AppContext::callgraph_store() {
  return module<callgraph_store::Module>().request(
      env(), semantic_index::parse_backoff_ms(std::getenv("QOR_CALLGRAPH_BUILD_WAIT_MS")));
}

callgraph_store::StoreAccess AppContext::callgraph_store_access() {
  // The store is requested only when the lambda runs, so building this bundle starts no cold
  // build.
  return {config.project_root, project.worktree_bridge, [this] { return callgraph_store(); }};
}

write_pipeline::EditServices AppContext::edit_services() {
  return {module<backup::Module>().store, config, module<lsp::Module>().edit_notices};
}

std::optional<nlohmann::json> AppContext::status_bar() const {
  const auto& c = module<inspect::Module>().counters;
  if (!c.tier2_known()) return std::nullopt;
  std::uint64_t errors = 0, warnings = 0;
  module<lsp::Module>().count_diagnostics(project.root, errors, warnings);
  return nlohmann::json{{"dead_code", c.dead_code ? nlohmann::json(*c.dead_code) : nlohmann::json(nullptr)}, {"duplicates", *c.duplicates}, {"errors", errors},
                        {"tier2_stale", c.tier2_stale}, {"todos", c.todos.value_or(0)},
                        {"unused_exports", *c.unused_exports}, {"warnings", warnings}};
}

std::filesystem::path AppContext::storage_root() const { return storage::default_cache_root(config.storage_dir); }

std::filesystem::path AppContext::harness_storage_dir() const {
  if (!project.harness) throw std::logic_error("harness set by configure before any tool call");
  return storage::harness_dir(storage_root(), *project.harness);
}

std::uint64_t AppContext::clear_symbol_cache() {
  // Cleared before the generation is read, so the number returned belongs to the emptied cache.
  symbol_cache->clear();
  return symbol_cache->generation();
}

tl::expected<std::filesystem::path, protocol::BridgeResponse> AppContext::validate_path(std::string_view request_id,
                                                                                        std::string_view path) const {
  return context::validate_path(path_policy(), request_id, path);
}

tl::expected<std::filesystem::path, protocol::BridgeResponse> AppContext::validate_path_keep_link(
    std::string_view request_id, std::string_view path) const {
  auto checked = validate_path(request_id, path);
  if (!checked) return checked;
  // The link test needs the path as named, because the checked one may already point at the
  // target.
  const std::filesystem::path given = resolve_unchecked(path);
  std::error_code ec;
  // On an error is_symlink returns false, so a path that cannot be examined keeps the ordinary
  // checked result.
  if (!std::filesystem::is_symlink(given, ec)) return checked;
  return backup::BackupStore::normalize_backup_key(given);
}

tl::expected<std::filesystem::path, protocol::BridgeResponse> AppContext::validate_path_no_follow(
    std::string_view request_id, std::string_view path) const {
  // For "dir/link" under root /p, the parent /p/dir is validated and "link" is appended to the
  // result, so the link itself is never resolved.
  const std::filesystem::path normal = paths::normalize_path(resolve_unchecked(path));
  const std::filesystem::path name = normal.filename();
  // A path such as "/" has no final name to set aside, so it gets the ordinary check of the whole
  // path.
  if (name.empty() || name == "." || name == ".." || !normal.has_parent_path() || normal.parent_path() == normal) {
    return validate_path(request_id, path);
  }
  auto parent = validate_path(request_id, normal.parent_path().native());
  if (parent) return *parent / name;
  // The refusal names the path as given whenever the whole path is refused too.
  auto whole = validate_path(request_id, path);
  // If the whole path would pass, the parent's refusal still stands: a link in a refused directory
  // is not let through because its target is allowed.
  return whole ? parent : whole;
}

std::filesystem::path AppContext::resolve_unchecked(std::string_view path) const {
  // Never refused with the restriction off.
  return *context::validate_path({false, config.project_root}, "", path);
}

}  // namespace qor::context
