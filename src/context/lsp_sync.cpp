#include "context/lsp_sync.h"

#include <algorithm>

#include "context/context.h"

namespace qor::context {

namespace {

constexpr std::chrono::milliseconds kDefaultDiagnosticsWait{3000};
constexpr std::chrono::milliseconds kMaxDiagnosticsWait{10000};

bool servers_running(const AppContext& ctx) { return ctx.lsp_manager && !ctx.lsp_manager->clients.empty(); }

std::chrono::milliseconds diagnostics_wait(const nlohmann::json& params) {
  auto it = params.find("wait_ms");
  if (it == params.end()) return kDefaultDiagnosticsWait;
  // A negative, fractional or non-numeric wait counts as absent.
  if (!it->is_number_unsigned()) return kDefaultDiagnosticsWait;
  const std::uint64_t ms = std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxDiagnosticsWait.count());
  return std::chrono::milliseconds(ms);
}

}  // namespace

void lsp_notify_file_changed(AppContext& ctx, const std::filesystem::path&, std::string_view) {
  if (!servers_running(ctx)) return;
}

std::vector<std::string> custom_server_extensions(const AppContext& ctx) {
  std::vector<std::string> out;
  for (const auto& server : ctx.config.lsp_servers) out.insert(out.end(), server.extensions.begin(), server.extensions.end());
  return out;
}

std::optional<std::vector<std::string>> multi_file_write_paths(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("multi_file_write_paths");
  if (it == params.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : *it) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<WatchedFileChange>> multi_file_write_events(const nlohmann::json&,
                                                                      const std::vector<std::string>&) {
  // Which files servers watch is the servers' side's to say; until then none is.
  return std::nullopt;
}

void notify_written_files(AppContext& ctx, const std::vector<std::string>&) {
  if (!servers_running(ctx)) return;
}

void notify_watched_file_change(AppContext& ctx, const std::filesystem::path&, std::uint32_t) {
  if (!servers_running(ctx)) return;
}

void notify_watched_files_changed(AppContext& ctx, const std::vector<WatchedFileChange>& changes) {
  if (changes.empty() || !servers_running(ctx)) return;
}

write_pipeline::PostEditDiagnostics collect_post_edit_diagnostics(AppContext& ctx, const std::filesystem::path&,
                                                                  std::string_view, std::chrono::milliseconds) {
  // No server was told of the change, so there is nothing to wait for.
  if (!servers_running(ctx)) return {};
  return {};
}

std::optional<write_pipeline::PostEditDiagnostics> post_edit_lsp_step(AppContext& ctx,
                                                                      const std::filesystem::path& path,
                                                                      std::string_view text,
                                                                      const nlohmann::json& params) {
  const auto extensions = custom_server_extensions(ctx);
  if (auto paths = multi_file_write_paths(params)) {
    notify_written_files(ctx, *paths);
  } else if (auto events = multi_file_write_events(params, extensions)) {
    notify_watched_files_changed(ctx, *events);
  }
  if (params.is_object()) {
    auto it = params.find("diagnostics");
    if (it != params.end() && it->is_boolean() && it->get<bool>()) {
      return collect_post_edit_diagnostics(ctx, path, text, diagnostics_wait(params));
    }
  }
  lsp_notify_file_changed(ctx, path, text);
  return std::nullopt;
}

}  // namespace qor::context
