#include "bridge/request_loop.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "bridge/dispatch.h"
#include "bridge/idle_tick.h"
#include "context/context.h"
#include "support/log.h"
#include "support/log_ctx.h"
#include "support/text.h"

namespace qor::bridge {
namespace {

using protocol::BridgeResponse;
using protocol::RawRequest;

constexpr auto kReceiveWait = std::chrono::milliseconds(250);
// The parse-error log line echoes at most this much of the offending line.
constexpr std::size_t kLoggedInputMax = 200;

// A decoration joins an object body; any other body (null included) is replaced by an object.
void put_member(nlohmann::json& body, const char* key, nlohmann::json value) {
  if (!body.is_object()) body = nlohmann::json::object();
  body[key] = std::move(value);
}

// The modules' decorations (a session's finished background tasks), then the status bar, as far as
// the command's facts ask; a command no module registered gets both.
void decorate(context::AppContext& ctx, const RawRequest& req, BridgeResponse& resp) {
  const module::CommandFacts* facts = command_table(ctx).facts(req.command);
  const module::Decorations wanted = facts ? facts->decorations : module::Decorations::All;
  if (wanted == module::Decorations::None) return;
  nlohmann::json added = nlohmann::json::object();
  module::Env env = ctx.env();
  ctx.modules.decorate(env, req.command, req.session_or_default(), added);
  for (auto& item : added.items()) put_member(resp.data, item.key().c_str(), std::move(item.value()));
  if (wanted == module::Decorations::All) {
    if (auto bar = ctx.status_bar()) put_member(resp.data, "status_bar", std::move(*bar));
  }
}

BridgeResponse run_guarded(context::AppContext& ctx, const RawRequest& req, const Dispatcher& dispatcher, bool& panicked) {
  std::string failure;
  try {
    return dispatcher(req, ctx);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown panic payload";
  }
  panicked = true;
  log::error("qor", "command '{}' panicked: {}; shutting down bridge", req.command, failure);
  return BridgeResponse::error(req.id, "internal_error", fmt::format("command '{}' panicked: {}", req.command, failure));
}

}  // namespace

tl::expected<void, std::string> write_response(StdoutWriter& writer, const BridgeResponse& response) {
  std::string line;
  if (auto r = protocol::append_response_line(response, line); !r) return r;
  StdoutWriter::Lock lock(writer);
  if (lock.poisoned()) return tl::unexpected(std::string("stdout writer lock poisoned"));
  return lock.write_line(line);
}

std::optional<BridgeResponse> handle_line(context::AppContext& ctx, std::string_view raw_line, bool& panicked,
                                          const Dispatcher& dispatcher) {
  if (!text::is_valid_utf8(raw_line)) {
    // One undecodable line is answered and skipped; it does not end the stream.
    std::string_view line = text::trim_whitespace(raw_line);
    if (line.empty()) return std::nullopt;
    const std::string fault = "stream did not contain valid UTF-8";
    log::error("qor", "parse error: {} — input: {}", fault, text::truncate_utf8(line, kLoggedInputMax));
    return protocol::parse_error_response(fault);
  }
  std::string_view line = text::trim_whitespace(raw_line);
  if (line.empty()) return std::nullopt;

  auto parsed = protocol::parse_request(line);
  if (!parsed) {
    log::error("qor", "parse error: {} — input: {}", parsed.error(), text::truncate_utf8(line, kLoggedInputMax));
    return protocol::parse_error_response(parsed.error(), protocol::unambiguous_id(line));
  }
  RawRequest req = std::move(*parsed);

  idle_tick(ctx);

  auto kept = log_ctx::current_session();
  log_ctx::set_session(req.session_id);
  bool failed = false;
  BridgeResponse resp = run_guarded(ctx, req, dispatcher, failed);
  log_ctx::set_request_session(kept);
  if (failed) {
    panicked = true;
    return resp;  // the failure answer gets no decorations
  }
  decorate(ctx, req, resp);
  return resp;
}

// Every module's shutdown, the last started first: the language servers are asked to shut down
// one after the other before the background task registry stops.
void shutdown_bridge(context::AppContext& ctx) {
  module::Env env = ctx.env();
  ctx.modules.shutdown(env);
  log::info("qor", "stdin closed, shutting down");
}

int run_request_loop(context::AppContext& ctx, Receiver<StdinItem> lines, const ShutdownFlag& shutdown,
                     const Dispatcher& dispatcher) {
  bool panicked = false;
  while (true) {
    std::optional<StdinItem> item;
    RecvStatus st = lines.recv_until(std::chrono::steady_clock::now() + kReceiveWait, item);
    if (st == RecvStatus::Timeout) {
      idle_tick(ctx);
      if (shutdown->load()) break;
      continue;
    }
    if (st == RecvStatus::Closed) break;
    if (auto* err = std::get_if<ReadError>(&*item)) {
      log::error("qor", "stdin read error: {}", err->message);
      break;
    }
    auto resp = handle_line(ctx, std::get<std::string>(*item), panicked, dispatcher);
    if (!resp) {
      if (shutdown->load()) break;
      continue;
    }
    if (auto w = write_response(*ctx.stdout_writer, *resp); !w) {
      log::error("qor", "stdout write error: {}", w.error());
      break;
    }
    deliver_configure_warnings(ctx);
    if (panicked || shutdown->load()) break;
  }
  shutdown_bridge(ctx);
  // A handler failure leaves the bridge in an unknown state; say so in the exit status.
  return panicked ? 1 : 0;
}

}  // namespace qor::bridge
