#include "commands/lsp_diagnostics.h"

#include <optional>

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "lsp/diagnostics_report.h"
#include "lsp/module.h"

namespace qor::commands::lsp_diagnostics {

using nlohmann::json;
using protocol::BridgeResponse;
namespace report = lsp::diagnostics_report;

namespace {
constexpr std::string_view kCommand = "lsp_diagnostics";
}  // namespace

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Decoder);
  std::optional<std::string> file, directory, severity;
  std::uint64_t wait_ms = 0;
  in.optional("file", file);
  in.optional("directory", directory);
  in.optional("severity", severity);
  if (const json* w = in.member("wait_ms"); w && !w->is_null()) in.optional("wait_ms", wait_ms);
  if (!in) return in.error(req.id);
  if (file && directory)
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("{}: provide either 'file' or 'directory', not both", kCommand));
  if (wait_ms > report::kMaxWaitMs)
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("{}: wait_ms must be <= {}", kCommand, report::kMaxWaitMs));
  auto filter = report::parse_severity(severity.value_or("all"));
  if (!filter)
    return BridgeResponse::error(
        req.id, "invalid_request",
        fmt::format("{}: invalid severity '{}' (expected error, warning, information, hint, or all)", kCommand,
                    *severity));
  report::Servers servers{*ctx.module<lsp::Module>().manager, ctx.config, params::path_check(ctx, req.id)};
  if (!file && !directory) return BridgeResponse::success(req.id, report::stored_report(*ctx.module<lsp::Module>().manager, *filter));
  auto result = file ? report::file_report(servers, *file, *filter, wait_ms)
                     : report::directory_report(servers, *directory, *filter);
  if (!result) return result.error().to_response(req.id);
  return BridgeResponse::success(req.id, std::move(*result));
}

}  // namespace qor::commands::lsp_diagnostics
