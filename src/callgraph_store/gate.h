// The gate of the call-graph commands: the parameters they share, what they answer before a walk
// runs (a path outside the project, a store still building, no store at all, a store error), how a
// walk's outcome becomes the answer, and the road from a checked path to that answer. Every answer
// names the command it is given for.
//
// The gate takes what it needs of the application as values: the path as the project's path rules
// resolved it, the project root, the outcome of the one store request and whether this bridge
// only reads stores others build. It never holds the application context.
//
// Main thread, like the handlers that call it; keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/state.h"
#include "callgraph_store/store.h"
#include "support/protocol.h"

namespace qor::callgraph_store {

// The parameters every call-graph command takes (read by `commands::params::read_callgraph_params`).
struct CallgraphParams {
  std::string file;
  std::string symbol;
  std::string third;                   // toSymbol of trace_to_symbol, expression of trace_data
  std::optional<std::string> to_file;  // trace_to_symbol only
  std::uint32_t depth = 0;
};

// The path as the project's path rules left it (`validated`: the validated path, or their refusal,
// which is answered as it is), then "path_outside_project_root" for a path that does not lie under
// the canonical root. `given` is the path as the request wrote it. Yields the validated path, not
// the canonical one.
tl::expected<std::filesystem::path, protocol::BridgeResponse> check_callgraph_path(
    std::string_view request_id, std::string_view given,
    tl::expected<std::filesystem::path, protocol::BridgeResponse> validated,
    const std::optional<std::filesystem::path>& root);

protocol::BridgeResponse building_response(std::string_view request_id, std::string_view command);
// "callgraph_unavailable" in a bridge that only reads stores (`read_only`), else "not_configured".
protocol::BridgeResponse no_store_response(std::string_view request_id, std::string_view command, bool read_only);
// By kind: unavailable, stale, an extraction's own shared error, or "callgraph_store_error".
protocol::BridgeResponse store_error_response(std::string_view request_id, std::string_view command,
                                              const CallgraphStoreError& error);

// The store when the request found it ready; every other outcome as the command's answer.
tl::expected<StoreHandle, protocol::BridgeResponse> ready_store(CallgraphStoreHandle handle,
                                                                std::string_view request_id,
                                                                std::string_view command, bool read_only);

// A walk's result as the command's answer: its `to_json()` body, or its store error.
template <class Result>
protocol::BridgeResponse answer(std::string_view request_id, std::string_view command,
                                const tl::expected<Result, CallgraphStoreError>& result) {
  if (!result) return store_error_response(request_id, command, result.error());
  return protocol::BridgeResponse::success(std::string(request_id), result->to_json());
}

// What the road of a walk command needs of the application, as values and one call.
struct StoreAccess {
  std::optional<std::filesystem::path> project_root;  // the paths must lie under it
  bool read_only = false;                             // a linked worktree, which builds no store
  // The one request for the store. It may start the cold build, so it is made only once the path
  // passed.
  std::function<CallgraphStoreHandle()> request_store;
};

// The road of a walk command once its parameters are read: the path (`given` as the request wrote
// it, `validated` as the project's path rules left it) checked against the root, the store
// requested, then `walk(store, path)` answered (see `answer`).
template <class Walk>
protocol::BridgeResponse answer_from_store(std::string_view request_id, std::string_view command,
                                           std::string_view given,
                                           tl::expected<std::filesystem::path, protocol::BridgeResponse> validated,
                                           const StoreAccess& access, Walk&& walk) {
  auto path = check_callgraph_path(request_id, given, std::move(validated), access.project_root);
  if (!path) return std::move(path.error());
  auto store = ready_store(access.request_store(), request_id, command, access.read_only);
  if (!store) return std::move(store.error());
  return answer(request_id, command, walk(**store, *path));
}

}  // namespace qor::callgraph_store
