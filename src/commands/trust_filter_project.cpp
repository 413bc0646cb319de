/*
 * Serves two opposite commands with one routine, change, whose flag picks the command name, the
 * error code, the direction of the list update and the value reported back. A request is read into
 * TrustParams, the root is checked for existence, the list in the storage directory is updated,
 * and the compress module then reloads its filters. The reload comes last, so it sees the updated
 * list.
 */
#include "commands/trust_filter_project.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "compress/filters/trust_list.h"
#include "compress/module.h"
#include "context/context.h"

namespace qor::commands::trust_filter_project {
namespace {

using protocol::BridgeResponse;

// The command name serves only to word errors; both commands read the same single parameter.
tl::expected<TrustParams, BridgeResponse> read_params(const protocol::RawRequest& req, std::string_view command) {
  // A "params" member holds the parameters instead; one that is no object holds none.
  const nlohmann::json& source = req.params.contains("params") ? req.params["params"] : req.params;
  params::Reader in(source, std::string(command), params::Wording::Required);
  TrustParams p;
  in.required("project_root", p.project_root);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse change(const protocol::RawRequest& req, const TrustParams& p, context::AppContext& ctx, bool trust) {
  const std::string_view command = trust ? "trust_filter_project" : "untrust_filter_project";
  std::error_code ec;
  // canonical is used as an existence test and its result is dropped, so the update below gets the
  // path as the caller wrote it. With an error_code it reports a missing path through ec instead
  // of throwing. Taking a root off the list therefore also needs the directory to exist still.
  if (std::filesystem::canonical(p.project_root, ec).empty() || ec) {
    return BridgeResponse::error(req.id, "path_not_found", fmt::format("project_root not found: {}", p.project_root));
  }
  // storage_dir is optional and is dereferenced just below, so this refusal has to come first.
  if (!ctx.config.storage_dir) {
    return BridgeResponse::error(req.id, "invalid_request", fmt::format("{}: storage_dir is not configured", command));
  }
  // A failed update returns here, before the reload, and its error text goes to the caller as it
  // is.
  if (auto updated = compress::trust_list::update(*ctx.config.storage_dir, p.project_root, trust); !updated) {
    return BridgeResponse::error(req.id, trust ? "trust_failed" : "untrust_failed", updated.error());
  }
  ctx.module<compress::Module>().reload_filters(ctx.env());
  return BridgeResponse::success(req.id, nlohmann::json{{"trusted", trust}});
}

}  // namespace

tl::expected<TrustParams, BridgeResponse> read_trust_params(const protocol::RawRequest& req) {
  return read_params(req, "trust_filter_project");
}

tl::expected<TrustParams, BridgeResponse> read_untrust_params(const protocol::RawRequest& req) {
  return read_params(req, "untrust_filter_project");
}

BridgeResponse handle_trust(const protocol::RawRequest& req, const TrustParams& p, context::AppContext& ctx) {
  return change(req, p, ctx, true);
}

BridgeResponse handle_untrust(const protocol::RawRequest& req, const TrustParams& p, context::AppContext& ctx) {
  return change(req, p, ctx, false);
}

}  // namespace qor::commands::trust_filter_project
