/*
 * Finds a call path from a symbol in one file to a symbol of a given name. The handler checks both
 * paths before it asks for the store, then confirms that the start symbol resolves, collects the
 * nodes bearing the target's name and lets the target check refuse them, and only then runs the
 * search. The order decides which error a caller sees when several things are wrong at once.
 */
#include "commands/trace_to_symbol.h"

#include <filesystem>
#include <optional>

#include "callgraph_store/gate.h"
#include "callgraph_store/queries.h"
#include "callgraph_store/targets.h"
#include "callgraph_store/trace_to_symbol.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::trace_to_symbol {
namespace {

namespace fs = std::filesystem;
using protocol::BridgeResponse;
constexpr std::string_view kCommand = "trace_to_symbol";

tl::expected<fs::path, BridgeResponse> check_path(const protocol::RawRequest& req, context::AppContext& ctx,
                                                  const std::string& path) {
  return callgraph_store::check_callgraph_path(req.id, path, ctx.validate_path(req.id, path), ctx.config.project_root);
}

// The checked `toFile`, when given; it must exist.
tl::expected<std::optional<fs::path>, BridgeResponse> check_to_file(const protocol::RawRequest& req,
                                                                    context::AppContext& ctx,
                                                                    const std::optional<std::string>& to_file) {
  // This empty optional is a success. The caller's !to_file therefore tests for a refused path
  // only, and *to_file is the optional itself, empty when the search is not tied to a file.
  if (!to_file) return std::nullopt;
  auto checked = check_path(req, ctx, *to_file);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  if (auto missing = callgraph_store::refuse_missing_to_file(req.id, *to_file, ctx.config.project_root)) {
    return tl::unexpected(std::move(*missing));
  }
  return std::move(*checked);
}

}  // namespace

tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req) {
  auto p = params::read_callgraph_params(req, kCommand);
  // An error has to leave here, because the code below writes through p.
  if (!p) return p;
  // The target's file is this command's alone: a text narrows the search, anything else is absent.
  const nlohmann::json* nested = json_reader::member_or_null(req.params, "params");
  // Parameters may sit in a nested "params" member or directly in the request; the nested ones win
  // when present.
  params::Reader in(nested ? *nested : req.params, std::string(kCommand), params::Wording::Required);
  if (const std::string* to_file = in.loose_string("toFile")) p->to_file = *to_file;
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                      context::AppContext& ctx) {
  auto path = check_path(req, ctx, p.file);
  if (!path) return std::move(path.error());
  auto to_file = check_to_file(req, ctx, p.to_file);
  if (!to_file) return std::move(to_file.error());
  auto store = callgraph_store::ready_store(ctx.callgraph_store(), req.id, kCommand, ctx.project.worktree_bridge);
  if (!store) return std::move(store.error());

  // Only the failure matters here: the resolved start is dropped and find_path gets the symbol's
  // text again. Resolving it first makes an unknown start symbol the reported error, ahead of
  // trouble with the target.
  if (auto start = callgraph_store::resolve_target(**store, path->string(), p.symbol); !start) {
    return callgraph_store::store_error_response(req.id, kCommand, start.error());
  }
  const std::string& target = p.third;
  auto candidates = callgraph_store::nodes_by_name(**store, target);
  if (!candidates) return callgraph_store::store_error_response(req.id, kCommand, candidates.error());
  // The check gets the target file twice: as the checked path, and as the text the caller sent,
  // which is empty when none was given.
  if (auto refused = callgraph_store::refuse_target(req.id, target, *candidates, ctx.config.project_root, *to_file,
                                                    p.to_file.value_or(""))) {
    return std::move(*refused);
  }
  return callgraph_store::answer(
      req.id, kCommand,
      callgraph_store::find_path(**store, path->string(), p.symbol, target, *to_file, p.depth));
}

}  // namespace qor::commands::trace_to_symbol
