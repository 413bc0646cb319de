/*
 * Turns the state of a call-graph request into either something to walk or a finished error
 * response. A path is checked first, then the outcome of the store request is sorted into a usable
 * store or one of the error builders. Failures travel as the unexpected side of tl::expected, so a
 * caller returns them unchanged. Nothing here opens or builds a store.
 */
#include "callgraph_store/gate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/paths.h"

namespace qor::callgraph_store {

namespace fs = std::filesystem;
using protocol::BridgeResponse;

tl::expected<fs::path, BridgeResponse> check_callgraph_path(std::string_view request_id, std::string_view given,
                                                             tl::expected<fs::path, BridgeResponse> validated,
                                                             const std::optional<fs::path>& root) {
  // A refusal passes through with its own error, and without a root there is nothing to compare
  // against, so the path is accepted as validated.
  if (!validated || !root) return validated;
  const fs::path root_form = paths::canonical_or_same(*root);
  // A relative path is joined to the root, not left to the process's working directory: with root
  // /work/app, src/a.cpp is compared as /work/app/src/a.cpp. Both sides go through
  // canonical_or_same, so that like forms are compared.
  const fs::path candidate = paths::canonical_or_same(validated->is_absolute() ? *validated : *root / *validated);
  if (!paths::is_under(candidate, root_form)) {
    return tl::unexpected(BridgeResponse::error(
        std::string(request_id), "path_outside_project_root",
        // The path as the request wrote it: the validation joins a relative one to the root.
        fmt::format("Callgraph operations require paths inside project_root. Got: {} (project_root: {})", given,
                    root->string())));
  }
  return validated;
}

BridgeResponse building_response(std::string_view request_id, std::string_view command) {
  return BridgeResponse::error(std::string(request_id), "callgraph_building",
                               fmt::format("{}: callgraph store is building in the background; retry shortly", command));
}

BridgeResponse no_store_response(std::string_view request_id, std::string_view command, bool read_only) {
  // The read-only case comes first because such a bridge builds no store itself, so telling the
  // user to configure would not help.
  if (read_only) {
    return BridgeResponse::error(
        std::string(request_id), "callgraph_unavailable",
        fmt::format("{}: persisted callgraph store is unavailable in this read-only worktree; run a callgraph "
                    "operation in the main checkout to build it first",
                    command));
  }
  return BridgeResponse::error(std::string(request_id), "not_configured",
                               fmt::format("{}: project not configured \u2014 send 'configure' first", command));
}

BridgeResponse store_error_response(std::string_view request_id, std::string_view command,
                                    const CallgraphStoreError& error) {
  using E = CallgraphStoreError;
  if (const auto* e = error.as<E::Unavailable>()) {
    return BridgeResponse::error(std::string(request_id), "callgraph_unavailable",
                                 fmt::format("{}: persisted callgraph store unavailable: {}", command, e->reason));
  }
  if (const auto* e = error.as<E::StaleFiles>()) {
    return BridgeResponse::error(
        std::string(request_id), "callgraph_stale",
        fmt::format("{}: persisted callgraph store has stale files: {}", command, fmt::join(e->keys, ", ")));
  }
  // The extraction error builds its own response from the request id alone, so the command is not
  // passed on here.
  if (const auto* e = error.as<E::Extraction>()) return e->error.to_response(request_id);
  // Any kind not matched above ends here, including one added later.
  return BridgeResponse::error(std::string(request_id), "callgraph_store_error",
                               fmt::format("{}: persisted callgraph store error: {}", command, error.message()));
}

tl::expected<StoreHandle, BridgeResponse> ready_store(CallgraphStoreHandle handle, std::string_view request_id,
                                                      std::string_view command, bool read_only) {
  using Kind = CallgraphStoreHandle::Kind;
  switch (handle.kind) {
    case Kind::Ready:
      // The handle is taken by value, so its store can be moved out; answer_from_store
      // dereferences it without a null check, so Ready must come with a store.
      return std::move(handle.store);
    case Kind::Building:
      return tl::unexpected(building_response(request_id, command));
    case Kind::Unavailable:
      return tl::unexpected(no_store_response(request_id, command, read_only));
    case Kind::Error:
      break;
  }
  // Only Kind::Error breaks out of the switch to this point, and it must carry an error, since the
  // dereference is unchecked.
  return tl::unexpected(store_error_response(request_id, command, *handle.error));
}

}  // namespace qor::callgraph_store
