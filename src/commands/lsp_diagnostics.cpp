/*
 * Checks a diagnostics request and picks one of three reports: one file, one directory, or what is
 * already stored. Reading covers only the parameter types; the handler checks the combination, the
 * wait limit and the severity before it touches the language server manager. A report that fails
 * becomes an error response, otherwise its JSON is the whole answer.
 */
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

tl::expected<DiagnosticsParams, BridgeResponse> read_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Decoder);
  DiagnosticsParams p;
  in.optional("file", p.file);
  in.optional("directory", p.directory);
  in.optional("severity", p.severity);
  // An explicit null is skipped here, which leaves the default of 0.
  if (const json* w = in.member("wait_ms"); w && !w->is_null()) in.optional("wait_ms", p.wait_ms);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const DiagnosticsParams& p, context::AppContext& ctx) {
  if (p.file && p.directory)
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("{}: provide either 'file' or 'directory', not both", kCommand));
  // Checked in every mode, though only the file report receives the wait.
  if (p.wait_ms > report::kMaxWaitMs)
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("{}: wait_ms must be <= {}", kCommand, report::kMaxWaitMs));
  // An absent severity is parsed as "all". The refusal below can therefore read p.severity
  // directly: it is reached only when the request supplied a word that did not parse.
  auto filter = report::parse_severity(p.severity.value_or("all"));
  if (!filter)
    return BridgeResponse::error(
        req.id, "invalid_request",
        fmt::format("{}: invalid severity '{}' (expected error, warning, information, hint, or all)", kCommand,
                    *p.severity));
  report::Servers servers{*ctx.module<lsp::Module>().manager, ctx.config, params::path_check(ctx, req.id)};
  // Reads stored results only, so this mode needs neither the configuration nor the path check.
  if (!p.file && !p.directory) return BridgeResponse::success(req.id, report::stored_report(*ctx.module<lsp::Module>().manager, *filter));
  auto result = p.file ? report::file_report(servers, *p.file, *filter, p.wait_ms)
                       : report::directory_report(servers, *p.directory, *filter);
  if (!result) return result.error().to_response(req.id);
  return BridgeResponse::success(req.id, std::move(*result));
}

}  // namespace qor::commands::lsp_diagnostics
