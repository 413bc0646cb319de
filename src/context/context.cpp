#include "context/context.h"

#include <map>
#include <set>
#include <tuple>

#include <stdexcept>
#include <thread>

#include "callgraph/resolve_js_import.h"
#include "context/paths.h"
#include "ignore/excluded.h"
#include "ignore/matcher.h"
#include "storage/cache_root.h"
#include "storage/layout.h"

namespace qor::context {

AppContext::AppContext() : AppContext(parser::FileParser(), config::Config{}) {}

ConfigureWarnings::ConfigureWarnings() {
  auto [sender, receiver] = make_channel<ConfigureWarningsMessage>();
  tx = std::move(sender);
  rx = std::move(receiver);
}

AppContext::AppContext(parser::FileParser file_parser, config::Config cfg)
    : config(std::move(cfg)),
      parser(std::move(file_parser)),
      symbol_cache(parser.symbol_cache()),
      // The call graph owns module resolution; the parser's re-export following borrows it.
      resolver(std::make_unique<parser::ParserSymbolResolver>(parser, callgraph::resolve_js_import)),
      inspect_pool(std::make_unique<inspect::WorkerPool>(inspect::pool_size_for(std::thread::hardware_concurrency()))),
      lsp_child_registry(std::make_shared<lsp::manager::ChildRegistry>()),
      lsp_manager(std::make_unique<lsp::manager::LspManager>(lsp_child_registry)),
      stdout_writer(std::make_shared<bridge::StdoutWriter>(1)),
      frame_sink_slot(std::make_shared<bridge::FrameSinkSlot>()),
      status_notifier(frame_sink_slot) {}

void AppContext::count_diagnostics(std::uint64_t& errors, std::uint64_t& warnings) const {
  using lsp::diagnostics::StoredSeverity;
  auto count = [&](const lsp::diagnostics::StoredDiagnostic& d) {
    if (d.severity == StoredSeverity::Error) ++errors;
    if (d.severity == StoredSeverity::Warning) ++warnings;
  };
  const auto all = lsp_manager->diagnostics.all_diagnostics();
  if (!project.root) {
    for (const auto* d : all) count(*d);
    return;
  }
  // Under a root, two servers reporting the same finding count once, and files their tsconfig.json
  // leaves out do not count.
  auto key = [](const lsp::diagnostics::StoredDiagnostic& d) {
    return std::tuple(lsp::diagnostics::normal_components(d.file).native(), d.line, d.column, d.end_line,
                      d.end_column, d.severity, d.message, d.source);
  };
  std::set<decltype(key(*all.front()))> seen;
  std::map<std::filesystem::path, bool, lsp::diagnostics::PathLess> excluded;
  for (const auto* d : all) {
    if (!lsp::diagnostics::path_under(d->file, *project.root)) continue;
    auto ex = excluded.find(d->file);
    if (ex == excluded.end())
      ex = excluded.emplace(d->file, lsp::tsconfig_membership::is_excluded_by_tsconfig(tsconfig_cache, d->file)).first;
    if (ex->second || !seen.insert(key(*d)).second) continue;
    count(*d);
  }
}

std::optional<nlohmann::json> AppContext::status_bar() const {
  const auto& c = inspect_counters;
  if (!c.dead_code || !c.unused_exports || !c.duplicates) return std::nullopt;
  std::uint64_t errors = 0, warnings = 0;
  count_diagnostics(errors, warnings);
  return nlohmann::json{{"dead_code", *c.dead_code}, {"duplicates", *c.duplicates}, {"errors", errors},
                        {"tier2_stale", c.tier2_stale}, {"todos", c.todos.value_or(0)},
                        {"unused_exports", *c.unused_exports}, {"warnings", warnings}};
}

std::filesystem::path AppContext::storage_root() const { return storage::default_cache_root(config.storage_dir); }

std::filesystem::path AppContext::harness_storage_dir() const {
  if (!project.harness) throw std::logic_error("harness set by configure before any tool call");
  return storage::harness_dir(storage_root(), *project.harness);
}

void AppContext::rebuild_ignore_matcher() {
  if (!project.root) {
    ignore_matcher.reset();
    return;
  }
  ignore_matcher = ignore::IgnoreMatcher::build({*project.root, project.git_common_dir, std::nullopt});
}

bool AppContext::is_ignored_path(const std::filesystem::path& path) const {
  // Without a matcher there is still a root to judge the excluded names below.
  if (ignore::has_excluded_component_below(path, project.root)) return true;
  return ignore_matcher && ignore::is_ignored_path(ignore_matcher, path);
}

std::uint64_t AppContext::clear_symbol_cache() {
  symbol_cache->clear();
  return symbol_cache->generation();
}

tl::expected<std::filesystem::path, protocol::BridgeResponse> AppContext::validate_path(std::string_view request_id,
                                                                                        std::string_view path) const {
  return context::validate_path(path_policy(), request_id, path);
}

}  // namespace qor::context

namespace qor::context {

tl::expected<std::filesystem::path, protocol::BridgeResponse> AppContext::validate_path_keep_link(
    std::string_view request_id, std::string_view path) const {
  auto checked = validate_path(request_id, path);
  if (!checked) return checked;
  const std::filesystem::path given = resolve_unchecked(path);
  std::error_code ec;
  if (!std::filesystem::is_symlink(given, ec)) return checked;
  return backup::BackupStore::normalize_backup_key(given);
}

tl::expected<std::filesystem::path, protocol::BridgeResponse> AppContext::validate_path_no_follow(
    std::string_view request_id, std::string_view path) const {
  const std::filesystem::path normal = paths::normalize_path(resolve_unchecked(path));
  const std::filesystem::path name = normal.filename();
  if (name.empty() || name == "." || name == ".." || !normal.has_parent_path() || normal.parent_path() == normal) {
    return validate_path(request_id, path);
  }
  auto parent = validate_path(request_id, normal.parent_path().native());
  if (parent) return *parent / name;
  // The refusal names the path as given whenever the whole path is refused too.
  auto whole = validate_path(request_id, path);
  return whole ? parent : whole;
}

std::filesystem::path AppContext::resolve_unchecked(std::string_view path) const {
  // Never refused with the restriction off.
  return *context::validate_path({false, config.project_root}, "", path);
}

}  // namespace qor::context
