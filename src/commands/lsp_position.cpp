/*
 * Carries a position command from raw parameters to a server's answer and back into the agent's
 * terms. The usual path is read_and_prepare, which decodes the parameters and calls prepare for a
 * Target, then request, which sends that Target's params to its client. The remaining functions
 * shape what comes back, adding the one that the wire position lacks. Nothing is kept between
 * calls; the manager reached through the context holds the shared server state.
 */
#include "commands/lsp_position.h"

#include <fmt/format.h>

#include "context/context.h"
#include "lsp/document_sync.h"
#include "lsp/position.h"
#include "lsp/post_edit.h"
#include "support/text.h"
#include "lsp/module.h"

namespace qor::commands::lsp_position {

using nlohmann::json;
using protocol::BridgeResponse;

namespace {

// Does nothing once the reader has failed, so the first fault is the one reported. The value is
// read as 64 bits under the kU32 bound and narrowed only when that read succeeds; otherwise out
// keeps its value.
void read_u32(params::Reader& in, std::string_view key, std::uint32_t& out) {
  if (!in) return;
  if (!in.has(key)) {
    in.missing({std::string(key)});
    return;
  }
  std::uint64_t v = 0;
  if (in.optional(key, v, params::kU32)) out = static_cast<std::uint32_t>(v);
}

BridgeResponse fail(const protocol::RawRequest& req, std::string_view command, const char* code,
                    const std::string& text) {
  return BridgeResponse::error(req.id, code, fmt::format("{}: {}", command, text));
}

}  // namespace

void read_position(params::Reader& in, PositionParams& out) {
  in.required("file", out.file);
  read_u32(in, "line", out.line);
  read_u32(in, "character", out.character);
}

// The argument checks come first, so a bad line or column is refused before the path is validated
// or a server is involved.
tl::expected<Target, BridgeResponse> prepare(const protocol::RawRequest& req, context::AppContext& ctx,
                                             std::string_view command, const PositionParams& p, ZeroColumn zero) {
  if (p.line == 0) return tl::unexpected(fail(req, command, "invalid_request", "'line' must be >= 1"));
  if (p.character == 0 && zero == ZeroColumn::Refuse)
    return tl::unexpected(fail(req, command, "invalid_request", "'character' must be >= 1"));
  auto path = ctx.validate_path(req.id, p.file);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto& manager = *ctx.module<lsp::Module>().manager;
  auto keys = lsp::manager::ensure_file_open(manager, *path, ctx.config);
  if (!keys) return tl::unexpected(fail(req, command, "lsp_error", "failed to open file: " + keys.error().message()));
  // No server serving the file and no running client further down share the code "no_server"; only
  // the message tells them apart.
  if (keys->empty()) return tl::unexpected(fail(req, command, "no_server", "no LSP server available for this file"));
  std::error_code ec;
  // The same canonical path goes into the request's document position and into the client lookup,
  // so both speak of one file.
  auto canonical = std::filesystem::canonical(*path, ec);
  if (ec) return tl::unexpected(fail(req, command, "lsp_error", "cannot canonicalize path: " + ec.message()));
  auto wire = lsp::position::text_document_position(canonical, p.line, p.character == 0 ? 1 : p.character);
  if (!wire) return tl::unexpected(fail(req, command, "lsp_error", "failed to build position: " + wire.error().message()));
  (void)lsp::manager::drain_events(manager);
  // Chosen after the pending events are applied, so the choice rests on the manager's current
  // state. The pointer is borrowed from the manager, not owned by the Target.
  auto* client = lsp::manager::active_client_for_file(manager, canonical, ctx.config);
  if (!client) return tl::unexpected(fail(req, command, "no_server", "no active LSP client for file"));
  return Target{std::move(canonical), std::move(*wire), client};
}

tl::expected<Target, BridgeResponse> read_and_prepare(const protocol::RawRequest& req, context::AppContext& ctx,
                                                      std::string_view command, ZeroColumn zero,
                                                      const std::function<void(params::Reader&)>& more,
                                                      const std::function<std::optional<std::string>(const PositionParams&)>& check) {
  params::Reader in(req.params, std::string(command), params::Wording::Decoder);
  PositionParams p;
  read_position(in, p);
  if (more) more(in);
  if (!in) return tl::unexpected(in.error(req.id));
  // The command's own check comes after the position's, before the path is looked at.
  const bool position_ok = p.line != 0 && (p.character != 0 || zero == ZeroColumn::AsOne);
  // A bad position skips the command's check and falls through to prepare, whose message for the
  // line or column is then the answer.
  if (check && position_ok) {
    if (auto refused = check(p)) return tl::unexpected(fail(req, command, "invalid_request", *refused));
  }
  return prepare(req, ctx, command, p, zero);
}

BridgeResponse request_failed(const protocol::RawRequest& req, std::string_view command, const lsp::LspError& error) {
  return fail(req, command, "lsp_error", "request failed: " + error.message());
}

tl::expected<json, lsp::LspError> request(Target& target, const std::string& method) {
  return target.client->send_request(method, target.params, kRequestTimeoutSecs);
}

// Widened to 64 bits before adding one: a wire line of 0 becomes 1, and 4294967295 becomes
// 4294967296 instead of wrapping to 0.
json range_json(const lsp::edits::Range& r) {
  return json{{"start_line", std::uint64_t{r.start.line} + 1},
              {"start_column", std::uint64_t{r.start.character} + 1},
              {"end_line", std::uint64_t{r.end.line} + 1},
              {"end_column", std::uint64_t{r.end.character} + 1}};
}

json place_json(const std::string& uri, const lsp::edits::Range& r) {
  auto path = lsp::position::uri_to_path(uri);
  return json{{"file", path ? text::to_utf8_lossy(path->string()) : uri},
              {"line", std::uint64_t{r.start.line} + 1},
              {"column", std::uint64_t{r.start.character} + 1},
              {"end_line", std::uint64_t{r.end.line} + 1},
              {"end_column", std::uint64_t{r.end.character} + 1}};
}

// A missing or non-string uri, or a range that cannot be decoded, yields nothing, never a
// half-filled Location.
std::optional<Location> decode_location(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto u = v.find("uri");
  auto r = v.find("range");
  if (u == v.end() || !u->is_string() || r == v.end()) return std::nullopt;
  auto range = lsp::edits::decode_range(*r);
  if (!range) return std::nullopt;
  return Location{u->get<std::string>(), *range};
}

}  // namespace qor::commands::lsp_position
