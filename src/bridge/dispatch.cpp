#include "bridge/dispatch.h"

#include <fmt/format.h>

#include <unordered_map>

#include "bridge/idle_tick.h"
#include "commands/add_decorator.h"
#include "commands/add_derive.h"
#include "commands/add_import.h"
#include "commands/add_member.h"
#include "commands/add_struct_tags.h"
#include "commands/ast_replace.h"
#include "commands/ast_search.h"
#include "commands/batch.h"
#include "commands/call_tree.h"
#include "commands/callers.h"
#include "commands/checkpoint.h"
#include "commands/configure.h"
#include "commands/conflicts.h"
#include "commands/delete_file.h"
#include "commands/echo.h"
#include "commands/edit_history.h"
#include "commands/edit_match.h"
#include "commands/edit_symbol.h"
#include "commands/extract_function.h"
#include "commands/inline_symbol.h"
#include "commands/list_checkpoints.h"
#include "commands/lsp_diagnostics.h"
#include "commands/lsp_find_references.h"
#include "commands/lsp_goto_definition.h"
#include "commands/lsp_hover.h"
#include "commands/lsp_inspect.h"
#include "commands/lsp_prepare_rename.h"
#include "commands/lsp_rename.h"
#include "commands/move_file.h"
#include "commands/move_symbol.h"
#include "commands/outline.h"
#include "commands/read.h"
#include "commands/organize_imports.h"
#include "commands/remove_import.h"
#include "commands/glob.h"
#include "commands/impact.h"
#include "commands/grep.h"
#include "commands/restore_checkpoint.h"
#include "commands/semantic_search.h"
#include "commands/snapshot.h"
#include "commands/status.h"
#include "commands/trace_data.h"
#include "commands/trace_to.h"
#include "commands/trace_to_symbol.h"
#include "commands/state.h"
#include "commands/undo.h"
#include "commands/wrap_try_catch.h"
#include "commands/write.h"
#include "commands/zoom.h"
#include "context/context.h"
#include "support/log.h"
#include "support/version.h"

namespace qor::bridge {
namespace {

using protocol::BridgeResponse;
using protocol::RawRequest;

BridgeResponse handle_ping(const RawRequest& req, context::AppContext&) {
  return BridgeResponse::success(req.id, nlohmann::json{{"command", "pong"}});
}

BridgeResponse handle_version(const RawRequest& req, context::AppContext&) {
  return BridgeResponse::success(req.id, nlohmann::json{{"version", kVersion}});
}

BridgeResponse handle_echo(const RawRequest& req, context::AppContext&) { return commands::echo::handle(req); }

const std::unordered_map<std::string_view, Handler>& handlers_by_name() {
  static const auto map = [] {
    std::unordered_map<std::string_view, Handler> m;
    for (const auto& e : command_table()) {
      if (e.handler) m.emplace(e.name, e.handler);
    }
    return m;
  }();
  return map;
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      // answered by the loop itself
      {"ping", handle_ping},
      {"version", handle_version},
      {"snapshot", commands::snapshot::handle},
      {"echo", handle_echo},
      // project context
      {"configure", commands::configure::handle},
      {"status", commands::status::handle},
      // state database
      {"db_get_state", commands::state::handle_db_get_state},
      {"db_set_state", commands::state::handle_db_set_state},
      {"db_get_host_state", commands::state::handle_db_get_host_state},
      {"db_set_host_state", commands::state::handle_db_set_host_state},
      // reading
      {"read", commands::read::handle},
      {"outline", commands::outline::handle},
      {"zoom", commands::zoom::handle},
      {"git_conflicts", commands::conflicts::handle},
      // editing
      {"edit_match", commands::edit_match::handle},
      {"write", commands::write::handle},
      {"edit_symbol", commands::edit_symbol::handle},
      {"batch", commands::batch::handle},
      {"delete_file", commands::delete_file::handle},
      {"move_file", commands::move_file::handle},
      {"move_symbol", commands::move_symbol::handle},
      // backups, undo, checkpoints
      {"undo", commands::undo::handle},
      {"undo_preview", commands::undo::handle_undo_preview},
      {"edit_history", commands::edit_history::handle},
      {"checkpoint", commands::checkpoint::handle},
      {"checkpoint_paths", commands::checkpoint::handle_checkpoint_paths},
      {"list_checkpoints", commands::list_checkpoints::handle},
      {"restore_checkpoint", commands::restore_checkpoint::handle},
      // language servers
      {"lsp_diagnostics", commands::lsp_diagnostics::handle},
      {"lsp_hover", commands::lsp_hover::handle},
      {"lsp_goto_definition", commands::lsp_goto_definition::handle},
      {"lsp_find_references", commands::lsp_find_references::handle},
      {"lsp_prepare_rename", commands::lsp_prepare_rename::handle},
      {"lsp_rename", commands::lsp_rename::handle},
      {"lsp_inspect", commands::lsp_inspect::handle},
      // search
      {"grep", commands::grep::handle},
      {"glob", commands::glob::handle},
      {"ast_search", commands::ast_search::handle},
      {"ast_replace", commands::ast_replace::handle},
      {"semantic_search", commands::semantic_search::handle},
      // imports
      {"add_import", commands::add_import::handle},
      {"remove_import", commands::remove_import::handle},
      {"organize_imports", commands::organize_imports::handle},
      // refactorings
      {"inline_symbol", commands::inline_symbol::handle},
      {"extract_function", commands::extract_function::handle},
      {"wrap_try_catch", commands::wrap_try_catch::handle},
      {"add_member", commands::add_member::handle},
      {"add_derive", commands::add_derive::handle},
      {"add_decorator", commands::add_decorator::handle},
      {"add_struct_tags", commands::add_struct_tags::handle},
      // call graph
      {"callers", commands::callers::handle},
      {"call_tree", commands::call_tree::handle},
      {"trace_to", commands::trace_to::handle},
      {"trace_to_symbol", commands::trace_to_symbol::handle},
      {"trace_data", commands::trace_data::handle},
      {"impact", commands::impact::handle},
      // shell tasks
      {"bash", nullptr},
      {"bash_kill", nullptr},
      {"bash_status", nullptr},
      {"bash_write", nullptr},
      {"bash_notify", nullptr},
      {"bash_unnotify", nullptr},
      {"bash_promote", nullptr},
      {"bash_ack_completions", nullptr},
      {"bash_drain_completions", nullptr},
      // output filters
      {"list_filters", nullptr},
      {"trust_filter_project", nullptr},
      {"untrust_filter_project", nullptr},
      // inspections
      {"inspect", nullptr},
      {"inspect_tier2_run", nullptr},
  };
  return table;
}

BridgeResponse dispatch(const RawRequest& req, context::AppContext& ctx) {
  const auto& handlers = handlers_by_name();
  if (req.command == "semantic_search") {
    if (auto refused = wait_for_semantic_ready(req.id, ctx)) return std::move(*refused);
  }
  if (auto it = handlers.find(req.command); it != handlers.end()) return it->second(req, ctx);
  log::warn("qor", "unknown command: {}", req.command);
  return BridgeResponse::error(req.id, "unknown_command", fmt::format("unknown command: {}", req.command));
}

}  // namespace qor::bridge
