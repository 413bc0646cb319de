// LspClient: the connection to one running language server.
//
// The main thread sends requests and notifications and waits for answers, each wait bounded by the
// request's time-out. One reader thread per client takes every message off the server's output:
// answers go to the waiting request, the few requests servers make of their client are answered
// at once, and everything else reaches the manager as an `LspEvent` on its channel. A second thread
// keeps the tail of the server's error output (server_process.h).
//
// Threading: every member function runs on the main thread; the reader thread touches only the
// shared writer, pending map and registration set. Frames never interleave: one message is
// written under the writer lock. Destroying the client ends the server's process group (SIGTERM,
// SIGKILL after 2 s) and reaps it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "lsp/jsonrpc.h"
#include "lsp/server_process.h"
#include "lsp/servers.h"
#include "support/channel.h"

namespace qor::lsp::client {

using manager::ServerKey;

enum class ClientState : std::uint8_t { Starting, Initializing, Ready, ShuttingDown, Exited };
const char* state_name(ClientState s);

struct EventNotification {
  ServerKey server;
  std::string method;
  std::optional<nlohmann::json> params;
};
// A request the server made of us; it has been answered already.
struct EventServerRequest {
  ServerKey server;
  std::string method;
  RequestId id;
  std::optional<nlohmann::json> params;
};
// The server's output ended or failed.
struct EventExited {
  ServerKey server;
};
using LspEvent = std::variant<EventNotification, EventServerRequest, EventExited>;

struct PullDiagnosticsSupport {
  std::optional<std::string> identifier;
  bool document_pull = false;
  bool workspace_pull = false;
  bool refresh_support = false;
};

// The server's standard input; closed when the last holder (client or reader thread) lets go.
struct Writer {
  explicit Writer(int f) : fd(f) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  std::mutex mu;
  int fd;
};

// Requests waiting for their answer: id -> the sending end of a one-answer channel; `places`
// holds the ids of those among them that take an answer of places as `Response::places`.
struct PendingMap {
  std::mutex mu;
  std::map<RequestId, Sender<Response>> map;
  std::set<std::int64_t> places;
};

struct WatchedFileRegistrations {
  std::mutex mu;
  std::set<std::string> ids;
};

// Body of the reader thread: reads `stdout_fd` until the stream ends, then clears the pending
// map (every waiter sees its channel close at once), sends EventExited and closes the fd.
void reader_loop(Sender<LspEvent> events, ServerKey key, std::shared_ptr<PendingMap> pending,
                 std::shared_ptr<WatchedFileRegistrations> registrations, std::shared_ptr<Writer> writer, int stdout_fd);

// The answer we give to a server's request: null, or one null per "workspace/configuration" item.
nlohmann::json server_request_result(const std::string& method, const std::optional<nlohmann::json>& params,
                                     WatchedFileRegistrations& registrations);

PullDiagnosticsSupport pull_diagnostics_support(const nlohmann::json& capabilities);

class LspClient {
 public:
  // Takes over the server process `pid` (already registered in `registry`), its stdin and the
  // shared parts its reader thread also holds.
  LspClient(ServerKey key, pid_t pid, std::shared_ptr<Writer> writer, std::shared_ptr<PendingMap> pending,
            std::shared_ptr<WatchedFileRegistrations> registrations, std::shared_ptr<StderrTail> tail,
            std::shared_ptr<manager::ChildRegistry> registry);
  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;
  ~LspClient();

  // Sends a request (params always present: JSON null when the method takes none) and waits at
  // most `timeout_secs` for its answer. On time-out the request is cancelled on the server.
  tl::expected<nlohmann::json, LspError> send_request(const std::string& method, const Params& params,
                                                      std::uint32_t timeout_secs);
  // `send_request` for a method answered by a list of Locations (references): such an answer
  // comes back as its places, read on the reader thread without a tree when its text is plain
  // (`decode_places_answer`), else as its JSON like any other.
  using PlacesOrJson = std::variant<WirePlaces, nlohmann::json>;
  tl::expected<PlacesOrJson, LspError> send_places_request(const std::string& method, const Params& params,
                                                           std::uint32_t timeout_secs);
  tl::expected<void, LspError> send_notification(const std::string& method, const std::optional<Params>& params);
  // "initialized" with params {}.
  tl::expected<void, LspError> send_initialized();
  // The polite end: "shutdown" (30 s at most) unless the process is gone. The group is ended
  // when the client is destroyed.
  tl::expected<void, LspError> shutdown();

  bool has_watched_file_registrations();
  // Non-blocking: true once the server process has exited (its status is then kept).
  bool has_exited();
  // The wait status once `has_exited` saw the process end.
  std::optional<int> exit_status() const { return exit_status_; }

  const ServerKey& key() const { return key_; }
  pid_t pid() const { return pid_; }
  ClientState state() const { return state_; }
  void set_state(ClientState s) { state_ = s; }
  StderrTail& stderr_tail() { return *stderr_tail_; }

  std::optional<PullDiagnosticsSupport> pull_diagnostics;
  bool watched_files_supported = false;

 private:
  tl::expected<void, LspError> check_open() const;
  tl::expected<void, LspError> write_locked(const std::string& body);
  tl::expected<void, LspError> cancel_request(const RequestId& id);
  tl::expected<Response, LspError> exchange(const std::string& method, const Params& params, std::uint32_t timeout_secs,
                                            bool places);
  void forget_pending(const RequestId& id);

  ServerKey key_;
  pid_t pid_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<PendingMap> pending_;
  std::shared_ptr<WatchedFileRegistrations> registrations_;
  std::shared_ptr<StderrTail> stderr_tail_;
  std::shared_ptr<manager::ChildRegistry> child_registry_;
  std::atomic<std::uint64_t> next_id_{1};
  std::optional<int> exit_status_;
  ClientState state_ = ClientState::Starting;
};

}  // namespace qor::lsp::client
