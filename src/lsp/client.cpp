/*
 * Pairs each outgoing request with its answer across two threads. `exchange` files a channel under
 * a fresh id, writes the frame and sleeps on the channel; `reader_loop` decodes what comes back
 * and `deliver` moves it into the channel filed under that id. The pending map, the registration
 * set and the write end are shared, each under its own mutex, while `state_` and `exit_status_`
 * have no lock and belong to the calling thread. Process death is noticed separately, by
 * `has_exited` polling `waitpid`, and both `shutdown` and the destructor build on that.
 */
#include "lsp/client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "support/log.h"
#include "support/process.h"

namespace qor::lsp::client {

using nlohmann::json;

const char* state_name(ClientState s) {
  switch (s) {
    case ClientState::Starting: return "Starting";
    case ClientState::Initializing: return "Initializing";
    case ClientState::Ready: return "Ready";
    case ClientState::ShuttingDown: return "ShuttingDown";
    case ClientState::Exited: return "Exited";
  }
  return "?";
}

Writer::~Writer() {
  if (fd >= 0) ::close(fd);
}

namespace {

// False for an absent value, JSON null, arrays, scalars and `{}`, so callers may go straight to
// `find` on the object.
bool is_nonempty_object(const std::optional<json>& v) { return v && v->is_object() && !v->empty(); }

}  // namespace

// Touches no client state except `registrations`, which the main thread reads too, hence the lock
// around the loop. Malformed params never produce an error: the entries that can't be read are
// skipped and the reply keeps its usual shape.
json server_request_result(const std::string& method, const std::optional<json>& params,
                           WatchedFileRegistrations& registrations) {
  if (method == "client/registerCapability" || method == "client/unregisterCapability") {
    const bool add = method == "client/registerCapability";
    // The protocol itself spells this member "unregisterations"; with the spelling corrected,
    // unregistering would find nothing and the ids would stay in the set.
    const char* member = add ? "registrations" : "unregisterations";
    if (is_nonempty_object(params)) {
      auto it = params->find(member);
      if (it != params->end() && it->is_array()) {
        std::lock_guard lk(registrations.mu);
        for (const auto& r : *it) {
          if (!r.is_object()) continue;
          auto m = r.find("method");
          auto id = r.find("id");
          // Only file-watching registrations are kept; one for another method still gets its null
          // reply but leaves no trace. Because ids form a set, registering one twice counts once,
          // and erasing an unknown one does nothing.
          if (m == r.end() || !m->is_string() || *m != "workspace/didChangeWatchedFiles") continue;
          if (id == r.end() || !id->is_string()) continue;
          if (add)
            registrations.ids.insert(id->get<std::string>());
          else
            registrations.ids.erase(id->get<std::string>());
        }
      }
    }
    return nullptr;
  }
  if (method == "workspace/configuration") {
    if (is_nonempty_object(params)) {
      auto it = params->find("items");
      // The reply must line up with the items by position: three items give `[null,null,null]` and
      // an empty list gives `[]`. Without a readable list the fallback below is a single null.
      if (it != params->end() && it->is_array()) return json(json::array_t(it->size(), nullptr));
    }
    return json::array({nullptr});
  }
  return nullptr;
}

namespace {

// Hands `r` to the request waiting for it; an answer nobody waits for (timed out, never asked)
// is dropped.
void deliver(PendingMap& pending, Response&& r) {
  std::lock_guard lk(pending.mu);
  auto it = pending.map.find(r.id);
  if (it == pending.map.end()) return;
  // Both the lookup and this erase need `r.id`, so they come before `r` is moved into the channel.
  // Only integer ids can be in `places`.
  if (auto* n = std::get_if<std::int64_t>(&r.id)) pending.places.erase(*n);
  if (!it->second.send(std::move(r))) log::debug("qor::lsp::client", "response channel closed");
  pending.map.erase(it);
}

// The body as the answer of places to a request waiting for one; nothing for any other body.
std::optional<Response> places_response(PendingMap& pending, const std::string& body) {
  {
    // A cheap way out for ordinary traffic: while no places request is outstanding, no body is
    // scanned twice. The lock is released before decoding, so the main thread can file or forget
    // requests meanwhile.
    std::lock_guard lk(pending.mu);
    if (pending.places.empty()) return std::nullopt;
  }
  auto answer = decode_places_answer(body);
  if (!answer) return std::nullopt;
  std::lock_guard lk(pending.mu);
  // Checked again because the request may have timed out during decoding, and because the id may
  // belong to a request that wants plain JSON. Returning nothing leaves the body to the general
  // decoder.
  if (!pending.places.count(answer->id)) return std::nullopt;
  return Response{answer->id, std::nullopt, std::nullopt, std::move(answer->places)};
}

}  // namespace

void reader_loop(Sender<LspEvent> events, ServerKey key, std::shared_ptr<PendingMap> pending,
                 std::shared_ptr<WatchedFileRegistrations> registrations, std::shared_ptr<Writer> writer,
                 int stdout_fd) {
  MessageReader reader(stdout_fd);
  while (true) {
    auto framed = reader.read_body();
    // Stops on a read error as well as on a clean end of the stream; an undecodable message
    // further down ends the loop too.
    if (!framed || !*framed) break;
    // The places attempt goes first, while the raw body is still there. Only when it succeeds is
    // the body released here; otherwise `decode_body` takes over the same bytes.
    if (auto places = places_response(*pending, reader.body())) {
      reader.done_with_body();
      deliver(*pending, std::move(*places));
      continue;
    }
    auto msg = reader.decode_body();
    if (!msg) break;
    if (auto* r = std::get_if<Response>(&*msg)) {
      deliver(*pending, std::move(*r));
    } else if (auto* n = std::get_if<IncomingNotification>(&*msg)) {
      events.send(EventNotification{key, std::move(n->method), std::move(n->params)});
    } else {
      auto& req = std::get<IncomingRequest>(*msg);
      // The reply is built while `req` is still whole, since the event below moves its method, id
      // and params away. Registrations are therefore already updated when the event is sent.
      const std::string body = encode_response(req.id, server_request_result(req.method, req.params, *registrations));
      {
        std::lock_guard lk(writer->mu);
        (void)write_message(writer->fd, body);  // a server that stopped reading is its own problem
      }
      events.send(EventServerRequest{key, std::move(req.method), std::move(req.id), std::move(req.params)});
    }
  }
  {
    std::lock_guard lk(pending->mu);
    // Dropping the senders closes their channels, which wakes a waiting `exchange` with its
    // "disconnected" error instead of letting it run to the time-out.
    pending->map.clear();
    pending->places.clear();
  }
  events.send(EventExited{key});
  ::close(stdout_fd);
}

// Members of an unexpected type are ignored, leaving the defaults. A boolean `diagnosticProvider`
// decides document pull alone, whereas an object turns it on by its mere presence, even `{}`. For
// example `{"diagnosticProvider":{"identifier":"x","workspaceDiagnostics":true}}` gives document
// and workspace pull with identifier "x", and refresh stays false.
PullDiagnosticsSupport pull_diagnostics_support(const json& caps) {
  PullDiagnosticsSupport out;
  if (!caps.is_object() || caps.empty()) return out;
  if (auto it = caps.find("diagnosticProvider"); it != caps.end()) {
    if (it->is_boolean()) {
      out.document_pull = it->get<bool>();
    } else if (it->is_object()) {
      out.document_pull = true;
      if (auto w = it->find("workspaceDiagnostics"); w != it->end() && w->is_boolean()) out.workspace_pull = w->get<bool>();
      if (auto id = it->find("identifier"); id != it->end() && id->is_string()) out.identifier = id->get<std::string>();
    }
  }
  if (auto ws = caps.find("workspace"); ws != caps.end() && ws->is_object()) {
    if (auto d = ws->find("diagnostic"); d != ws->end() && d->is_object()) {
      if (auto r = d->find("refreshSupport"); r != d->end() && r->is_boolean()) out.refresh_support = r->get<bool>();
    }
  }
  return out;
}

LspClient::LspClient(ServerKey key, pid_t pid, std::shared_ptr<Writer> writer, std::shared_ptr<PendingMap> pending,
                     std::shared_ptr<WatchedFileRegistrations> registrations, std::shared_ptr<StderrTail> tail,
                     std::shared_ptr<manager::ChildRegistry> registry)
    : key_(std::move(key)),
      pid_(pid),
      writer_(std::move(writer)),
      pending_(std::move(pending)),
      registrations_(std::move(registrations)),
      stderr_tail_(std::move(tail)),
      child_registry_(std::move(registry)) {}

LspClient::~LspClient() {
  // Taken out of the registry before the process is reaped, because the system may give the pid to
  // another process afterwards.
  if (child_registry_) child_registry_->unregister(pid_);
  process::terminate_process_group(pid_, [this] { return has_exited(); });
  // Gives up only this holder's share; the descriptor closes once the reader thread has dropped
  // its own.
  writer_.reset();
  if (!exit_status_) {
    // The group got SIGKILL or the leader exited: this wait is short.
    int status = 0;
    // Skipped when `has_exited` already reaped the child, as a child can be waited for only once.
    // A signal interrupting the wait just restarts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool LspClient::has_exited() {
  // The kept status answers every later call, since `waitpid` would no longer find the child.
  if (exit_status_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // This is the raw wait status, to be read with `WIFEXITED` and its relatives, not the exit
    // code itself.
    exit_status_ = status;
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    exit_status_ = 0;  // reaped elsewhere: gone all the same
    return true;
  }
  return false;
}

// Starting and Initializing pass, because the handshake has to go through the same send functions
// before the client is Ready.
tl::expected<void, LspError> LspClient::check_open() const {
  if (state_ == ClientState::ShuttingDown || state_ == ClientState::Exited)
    return tl::unexpected(LspError::not_ready(
        fmt::format("language server {} is not ready (state: {})", key_.kind.debug(), state_name(state_))));
  return {};
}

tl::expected<void, LspError> LspClient::write_locked(const std::string& body) {
  std::lock_guard lk(writer_->mu);
  if (auto w = write_message(writer_->fd, body); !w) return tl::unexpected(LspError::io(w.error().message()));
  return {};
}

// Clears both containers under one lock, so no id stays marked for places without a waiter.
void LspClient::forget_pending(const RequestId& id) {
  std::lock_guard lk(pending_->mu);
  pending_->map.erase(id);
  if (auto* n = std::get_if<std::int64_t>(&id)) pending_->places.erase(*n);
}

// Writes directly, without `check_open`, and files nothing in the pending map because a
// notification has no answer.
tl::expected<void, LspError> LspClient::cancel_request(const RequestId& id) {
  return write_locked(encode_notification(
      "$/cancelRequest", Params::object([&](json_writer::ObjectWriter& p) { p.member("id", request_id_to_json(id)); })));
}

tl::expected<json, LspError> LspClient::send_request(const std::string& method, const Params& params,
                                                     std::uint32_t timeout_secs) {
  auto got = exchange(method, params, timeout_secs, false);
  if (!got) return tl::unexpected(std::move(got.error()));
  // An answer without a `result` member is handed on as JSON null rather than as an error.
  return got->result ? std::move(*got->result) : json(nullptr);
}

tl::expected<LspClient::PlacesOrJson, LspError> LspClient::send_places_request(const std::string& method,
                                                                               const Params& params,
                                                                               std::uint32_t timeout_secs) {
  auto got = exchange(method, params, timeout_secs, true);
  if (!got) return tl::unexpected(std::move(got.error()));
  if (got->places) return PlacesOrJson(std::move(*got->places));
  return PlacesOrJson(got->result ? std::move(*got->result) : json(nullptr));
}

tl::expected<Response, LspError> LspClient::exchange(const std::string& method, const Params& params,
                                                     std::uint32_t timeout_secs, bool places) {
  if (auto ok = check_open(); !ok) return tl::unexpected(ok.error());
  // Ids start at 1 and are not reused, so a late answer to an abandoned request can't be taken for
  // a newer one's.
  const auto n = static_cast<std::int64_t>(next_id_.fetch_add(1));
  RequestId id = n;
  auto [tx, rx] = make_channel<Response>();
  {
    std::lock_guard lk(pending_->mu);
    // Filed before the write: a fast server could answer before this thread runs again, and
    // `deliver` drops answers whose id it can't find.
    pending_->map.insert_or_assign(id, std::move(tx));
    if (places) pending_->places.insert(n);
  }
  std::string body;
  try {
    body = encode_request(id, method, params);
  } catch (const json::exception& e) {
    // Serialising can throw, for instance on strings that aren't valid UTF-8. Nothing has been
    // sent by then, so removing the entry is all the cleanup needed.
    forget_pending(id);
    return tl::unexpected(LspError::io(e.what()));
  }
  if (auto w = write_locked(body); !w) {
    forget_pending(id);
    return tl::unexpected(w.error());
  }
  std::optional<Response> got;
  // The clock starts after the write, so time spent blocked in writing is not counted against
  // `timeout_secs`. The steady clock keeps wall-clock changes out of the wait.
  auto status = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs), got);
  if (status == RecvStatus::Value) {
    if (got->error) return tl::unexpected(LspError::server(got->error->code, got->error->message));
    return std::move(*got);
  }
  // Forgotten before the cancel goes out, so an answer crossing it on the way is dropped by
  // `deliver`. If the cancel can't be written, that write error is returned in place of the
  // time-out.
  forget_pending(id);
  if (status == RecvStatus::Timeout) {
    if (auto c = cancel_request(id); !c) return tl::unexpected(c.error());
    return tl::unexpected(
        LspError::timeout(fmt::format("timed out waiting for '{}' response from {}", method, key_.kind.debug())));
  }
  return tl::unexpected(LspError::not_ready(
      fmt::format("language server {} disconnected while waiting for '{}'", key_.kind.debug(), method)));
}

tl::expected<void, LspError> LspClient::send_notification(const std::string& method,
                                                         const std::optional<Params>& params) {
  if (auto ok = check_open(); !ok) return tl::unexpected(ok.error());
  std::string body;
  try {
    body = encode_notification(method, params);
  } catch (const json::exception& e) {
    return tl::unexpected(LspError::io(e.what()));
  }
  return write_locked(body);
}

tl::expected<void, LspError> LspClient::send_initialized() {
  return send_notification("initialized", Params(json::object()));
}

bool LspClient::has_watched_file_registrations() {
  std::lock_guard lk(registrations_->mu);
  return !registrations_->ids.empty();
}

tl::expected<void, LspError> LspClient::shutdown() {
  if (state_ == ClientState::Exited) return {};
  if (has_exited()) {
    state_ = ClientState::Exited;
    return {};
  }
  // Sent while the state still lets requests through; setting ShuttingDown first would make
  // `check_open` refuse it.
  auto r = send_request("shutdown", nullptr, 30);
  state_ = ClientState::ShuttingDown;
  // A server that quits instead of answering has done what was wanted, so a failed request is not
  // reported in that case.
  if (has_exited()) {
    state_ = ClientState::Exited;
    return {};
  }
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace qor::lsp::client
