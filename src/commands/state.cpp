/*
 * Reads and writes string values by key in the state database, either in one harness's scope or in
 * the scope shared by the host. One parser serves all the commands, and the handlers differ in the
 * scope, the fallback file and the checks made first. Each handler takes a state handle for the
 * one call and passes a callback that names the key's fallback file. The store's result then goes
 * through get_answer or set_answer to become the response.
 */
#include "commands/state.h"

#include <fmt/format.h>

#include "commands/params.h"
#include "compress/filters/trust_list.h"
#include "context/context.h"
#include "db/key_value_state.h"

namespace qor::commands::state {
namespace {

using protocol::BridgeResponse;
using protocol::RawRequest;

BridgeResponse not_configured(const RawRequest& req, std::string_view command) {
  return BridgeResponse::error(
      req.id, "not_configured",
      fmt::format("{}: configure must be called before harness-scoped state is available", command));
}

// An absent key is a success with a null value, not an error: a stored "x" gives {"value": "x"},
// nothing stored gives {"value": null}. Only a failed read becomes an error answer.
BridgeResponse get_answer(const RawRequest& req, tl::expected<std::optional<std::string>, error::QorError> value) {
  if (!value) return value.error().to_response(req.id);
  return BridgeResponse::success(req.id, nlohmann::json{{"value", *value ? nlohmann::json(**value) : nlohmann::json()}});
}

BridgeResponse set_answer(const RawRequest& req, tl::expected<void, error::QorError> done) {
  if (!done) return done.error().to_response(req.id);
  return BridgeResponse::success(req.id, nlohmann::json{{"ok", true}});
}

}  // namespace

tl::expected<StateParams, BridgeResponse> parse_state_params(const RawRequest& req, std::string_view command) {
  // The parameters may come wrapped in a "params" object.
  const nlohmann::json* source = &req.params;
  if (source->is_object()) {
    // The inner object replaces the outer one and is not merged with it: {"key": "a", "params":
    // {"key": "b"}} reads key "b".
    if (auto it = source->find("params"); it != source->end()) source = &*it;
  }
  params::Reader in(*source, std::string(command), params::Wording::Decoder);
  StateParams p;
  in.expect_object("StateParams");
  in.required("key", p.key);
  // Optional even for the set commands, since the parser is shared; their handlers refuse a
  // missing value themselves.
  in.optional("value", p.value);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

tl::expected<StateParams, BridgeResponse> read_db_get_state_params(const RawRequest& req) {
  return parse_state_params(req, "db_get_state");
}

tl::expected<StateParams, BridgeResponse> read_db_set_state_params(const RawRequest& req) {
  return parse_state_params(req, "db_set_state");
}

tl::expected<StateParams, BridgeResponse> read_db_get_host_state_params(const RawRequest& req) {
  return parse_state_params(req, "db_get_host_state");
}

tl::expected<StateParams, BridgeResponse> read_db_set_host_state_params(const RawRequest& req) {
  return parse_state_params(req, "db_set_host_state");
}

BridgeResponse handle_db_get_state(const RawRequest& req, const StateParams& p, context::AppContext& ctx) {
  // Must come before the harness is dereferenced, here for the scope and in the callback for the
  // fallback path.
  if (!ctx.project.harness) return not_configured(req, "db_get_state");
  const std::string harness(config::harness_name(*ctx.project.harness));
  // Kept in a local so that the handle outlives the call that uses its raw pointer.
  const db::StateDbHandle state_db = ctx.state_db();
  return get_answer(req, db::get_state(state_db.get(), db::harness_scope(harness), p.key, [&] {
                      return db::harness_fallback_path(ctx.storage_root(), *ctx.project.harness, p.key);
                    }));
}

BridgeResponse handle_db_set_state(const RawRequest& req, const StateParams& p, context::AppContext& ctx) {
  // Checked before the harness, so a request lacking both is told about the value first.
  if (!p.value) return params::missing(req.id, "db_set_state", {"value"});
  if (!ctx.project.harness) return not_configured(req, "db_set_state");
  const std::string harness(config::harness_name(*ctx.project.harness));
  const db::StateDbHandle state_db = ctx.state_db();
  return set_answer(req, db::set_state(state_db.get(), db::harness_scope(harness), p.key, *p.value, [&] {
                      return db::harness_fallback_path(ctx.storage_root(), *ctx.project.harness, p.key);
                    }));
}

BridgeResponse handle_db_get_host_state(const RawRequest& req, const StateParams& p, context::AppContext& ctx) {
  const db::StateDbHandle state_db = ctx.state_db();
  return get_answer(req, db::get_state(state_db.get(), db::host_scope(), p.key, [&] {
                      return compress::trust_list::state_fallback_file(ctx.storage_root(), p.key);
                    }));
}

BridgeResponse handle_db_set_host_state(const RawRequest& req, const StateParams& p, context::AppContext& ctx) {
  if (!p.value) return params::missing(req.id, "db_set_host_state", {"value"});
  // Taken before the write and held in a local until the handler returns, so that whatever the
  // guard holds covers set_state as well.
  auto trust_lock = compress::trust_list::guard_state_write(ctx.storage_root(), p.key, *p.value);
  if (!trust_lock) return trust_lock.error().to_response(req.id);
  const db::StateDbHandle state_db = ctx.state_db();
  return set_answer(req, db::set_state(state_db.get(), db::host_scope(), p.key, *p.value, [&] {
                      return compress::trust_list::state_fallback_file(ctx.storage_root(), p.key);
                    }));
}

}  // namespace qor::commands::state
