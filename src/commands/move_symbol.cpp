#include "commands/move_symbol.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "callgraph/call_graph.h"
#include "commands/params.h"
#include "context/context.h"
#include "format/checker.h"
#include "lsp/manager.h"
#include "lsp_hints/lsp_hints.h"
#include "move_symbol/consumers.h"
#include "move_symbol/declaration.h"
#include "move_symbol/plan.h"
#include "move_symbol/rewrite.h"
#include "parser/languages.h"
#include "parser/symbol_choice.h"
#include "support/data_parallel.h"
#include "support/log.h"
#include "support/paths.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/road.h"
#include "write_pipeline/syntax.h"
#include "write_pipeline/transaction.h"
#include "callgraph/module.h"
#include "checkpoint/module.h"
#include "support/error.h"

namespace qor::commands::move_symbol {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "move_symbol";
constexpr std::string_view kLogTarget = "qor::commands::move_symbol";
constexpr std::string_view kBackupDescription = "move_symbol: pre-move backup";
constexpr std::string_view kTombstoneDescription = "move_symbol: destination file created during move";

BridgeResponse invalid(const std::string& id, const std::string& message) {
  return BridgeResponse::error(id, "invalid_request", "move_symbol: " + message);
}

std::optional<BridgeResponse> refuse_language(const std::string& id, const fs::path& path) {
  const auto lang = parser::detect_lang_from_path(path.native());
  if (qor::move_symbol::is_script(lang)) return std::nullopt;
  return BridgeResponse::error(id, "unsupported_language",
                               fmt::format("move_symbol currently supports TypeScript/JavaScript only; got {}",
                                           lang ? parser::lang_name(*lang) : std::string_view("unknown")));
}

std::string_view kind_display(parser::SymbolKind kind) {
  switch (kind) {
    case parser::SymbolKind::Function: return "Function";
    case parser::SymbolKind::Class: return "Class";
    case parser::SymbolKind::Method: return "Method";
    case parser::SymbolKind::Struct: return "Struct";
    case parser::SymbolKind::Interface: return "Interface";
    case parser::SymbolKind::Enum: return "Enum";
    case parser::SymbolKind::TypeAlias: return "TypeAlias";
    case parser::SymbolKind::Variable: return "Variable";
    case parser::SymbolKind::Heading: return "Heading";
    case parser::SymbolKind::FileSummary: return "FileSummary";
  }
  return "Function";
}

bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One write of the move, and what the answer says about it.
struct WriteStep {
  fs::path path;
  std::string text;
  std::string shown;  // the name the answer gives the file
  bool created = false;
};

// Why a write counts as failed although the write step returned: it took the edit back, or it
// left a new file that does not parse (a new file has no old text to go back to).
std::optional<std::string> failed_write(const write_pipeline::WriteOutcome& outcome, const WriteStep& step) {
  if (outcome.rolled_back) {
    return fmt::format("{}: the new text would produce invalid syntax; the write was rolled back", step.shown);
  }
  if (step.created && outcome.syntax_valid == false) {
    return fmt::format("{}: the new file does not parse", step.shown);
  }
  return std::nullopt;
}

struct MoveState {
  MoveState(write_pipeline::Operation operation, write_pipeline::EditOptions edit_options)
      : op(std::move(operation)), options(edit_options) {}

  write_pipeline::Operation op;
  write_pipeline::EditOptions options;
  std::string checkpoint_name;
  // Every file of the move, restored from its checkpoint when a write fails.
  std::optional<write_pipeline::Transaction> tx;
  std::vector<std::pair<fs::path, std::string>> written;  // existed before: resolved path, shown name
  std::vector<std::pair<fs::path, std::string>> created;
};

// Answers move_symbol_failed after the restore, saying what became of each file written.
BridgeResponse roll_back(const protocol::RawRequest& req, MoveState& state, const std::string& failed_file,
                         std::string message, const write_pipeline::RollBack& rollback) {
  const std::optional<std::string>& restore_error = rollback.restore_error;
  std::map<fs::path, std::string> delete_errors;
  for (const auto& [i, why] : rollback.undeleted) delete_errors.emplace(state.tx->files()[i].path, why);

  json rolled_back = json::array();
  for (const auto& [path, shown] : state.written) {
    rolled_back.push_back({{"file", shown}, {"action", restore_error ? "restore_failed" : "restored"}});
  }
  for (const auto& [path, shown] : state.created) {
    rolled_back.push_back({{"file", shown}, {"action", delete_errors.contains(path) ? "delete_failed" : "deleted"}});
  }
  if (restore_error && !state.written.empty()) message += fmt::format("; restore failed: {}", *restore_error);
  for (const auto& [path, why] : delete_errors) message += fmt::format("; failed to delete {}: {}", path.native(), why);
  log::debug(kLogTarget, "move_symbol failed at {}: {} — rolled back {} files", failed_file, message,
             rolled_back.size());
  return BridgeResponse::error_with_data(req.id, "move_symbol_failed", message,
                                         json{{"failed_file", failed_file}, {"rolled_back", std::move(rolled_back)}});
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = write_pipeline::read_user_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The two files of the move, resolved: the source canonical, the destination canonical when it
// exists, else its directory.
struct MovePaths {
  fs::path source;
  fs::path destination;
  bool destination_existed = false;
};

tl::expected<MovePaths, BridgeResponse> resolve_paths(const protocol::RawRequest& req, context::AppContext& ctx,
                                                      const MoveParams& p) {
  auto validated_source = ctx.validate_path(req.id, p.file);
  if (!validated_source) return tl::unexpected(std::move(validated_source.error()));
  auto validated_destination = ctx.validate_path(req.id, p.destination);
  if (!validated_destination) return tl::unexpected(std::move(validated_destination.error()));
  if (!present(*validated_source)) {
    return tl::unexpected(
        BridgeResponse::error(req.id, "file_not_found", fmt::format("source file not found: {}", p.file)));
  }
  MovePaths paths;
  paths.source = qor::paths::canonical_or_same(*validated_source);
  paths.destination_existed = present(*validated_destination);
  paths.destination = *validated_destination;
  if (paths.destination_existed) {
    paths.destination = qor::paths::canonical_or_same(paths.destination);
  } else if (paths.destination.has_parent_path()) {
    paths.destination =
        qor::paths::canonical_or_same(paths.destination.parent_path()) / paths.destination.filename();
  }
  if (paths.source == paths.destination) {
    return tl::unexpected(invalid(req.id, "source and destination are the same file"));
  }
  if (auto refused = refuse_language(req.id, paths.source)) return tl::unexpected(std::move(*refused));
  if (auto refused = refuse_language(req.id, paths.destination)) return tl::unexpected(std::move(*refused));
  return paths;
}

// The one top-level declaration of the symbol that the source itself defines.
tl::expected<parser::Symbol, BridgeResponse> find_target(const protocol::RawRequest& req, context::AppContext& ctx,
                                                         const MoveParams& p, const fs::path& source) {
  auto found = ctx.resolver->resolve_symbol(source, p.symbol, ctx.path_policy());
  if (!found) return tl::unexpected(found.error().to_response(req.id));
  std::vector<parser::SymbolMatch> candidates =
      lsp_hints::narrow_candidates(std::move(*found), p.scope, req.lsp_hints, ctx.config.project_root);
  if (candidates.empty()) {
    return tl::unexpected(BridgeResponse::error(req.id, "symbol_not_found",
                                                fmt::format("symbol '{}' not found in {}", p.symbol, p.file)));
  }
  if (candidates.size() > 1) {
    return tl::unexpected(BridgeResponse::error_with_data(
        req.id, "ambiguous_symbol", fmt::format("symbol '{}' is ambiguous in {}", p.symbol, p.file),
        json{{"candidates", parser::candidates_json(candidates)}}));
  }
  const parser::Symbol& target = candidates.front().symbol;
  if (!target.scope_chain.empty() || target.kind == parser::SymbolKind::Method) {
    return tl::unexpected(
        invalid(req.id, fmt::format("cannot move non-top-level symbol '{}' (kind: {}, scope: [{}]). Only top-level "
                                    "declarations can be moved.",
                                    p.symbol, kind_display(target.kind), fmt::join(target.scope_chain, ", "))));
  }
  // Reached through a re-export, the definition's range belongs to another file's text.
  if (qor::paths::canonical_or_same(fs::path(candidates.front().file)) != source) {
    return tl::unexpected(invalid(req.id, fmt::format("'{}' is not defined in {} but re-exported from {}; move it from "
                                                      "that file instead",
                                                      p.symbol, p.file, candidates.front().file)));
  }
  return target;
}

// The move's files as one transaction: a checkpoint of every file it touches, kept for the user
// (the answer names it) and taken under the lock taken while the move was planned, then their
// backups (a record for a destination the move creates).
void plan_transaction(context::AppContext& ctx, MoveState& state, const std::vector<WriteStep>& steps,
                      write_pipeline::MutationLock checkpoint_lock) {
  std::vector<write_pipeline::PlannedText> planned;
  for (const WriteStep& step : steps) planned.push_back({step.path, step.shown, nullptr, step.text, step.created});
  write_pipeline::TransactionOptions options{.description = std::string(kBackupDescription),
                                             .creation_description = std::string(kTombstoneDescription)};
  options.checkpoint.emplace(write_pipeline::Checkpointing{ctx.module<checkpoint::Module>().store,
                                                           state.checkpoint_name, true, std::move(checkpoint_lock)});
  state.tx.emplace(state.op, std::move(planned), std::move(options));
}

std::string_view step_kind(std::size_t i) { return i == 0 ? "source" : i == 1 ? "destination" : "consumer"; }

// Fails the move at step `i`, after `rollback` put every write back.
BridgeResponse fail_step(const protocol::RawRequest& req, MoveState& state, const std::vector<WriteStep>& steps,
                         std::size_t i, const std::string& failure, const write_pipeline::RollBack& rollback) {
  const WriteStep& step = steps[i];
  // A created file is deleted even when the failing write was its own.
  if (step.created) state.created.emplace_back(step.path, step.shown);
  return roll_back(req, state, step.shown, fmt::format("failed to write {}: {}", step_kind(i), failure), rollback);
}

// Fails the move at step `i`, rolling every write back.
BridgeResponse fail_step(const protocol::RawRequest& req, MoveState& state, const std::vector<WriteStep>& steps,
                         std::size_t i, const std::string& failure) {
  const write_pipeline::RollBack rollback = state.tx->roll_back(i);
  return fail_step(req, state, steps, i, failure, rollback);
}

// A written step: the servers hear of it (`text` when the file is known to hold it, else what it
// holds now), the move counts it as written, and its result. `noted`: the backups already know
// the write (note_all_written), only the servers are to hear of it.
json finish_step(MoveState& state, const std::vector<WriteStep>& steps, std::size_t index,
                 const write_pipeline::WriteOutcome& outcome, const std::string* text = nullptr, bool noted = false) {
  const WriteStep& step = steps[index];
  if (text && noted) {
    state.op.services().notices.file_changed(step.path, *text);
  } else if (text) {
    state.op.sync(step.path, *text);
  } else {
    state.op.sync_from_disk(step.path);
  }
  (step.created ? state.created : state.written).emplace_back(step.path, step.shown);
  state.tx->wrote(index);
  json result{{"file", step.shown}, {"formatted", outcome.formatted}};
  result["syntax_valid"] = outcome.syntax_valid ? json(*outcome.syntax_valid) : json(nullptr);
  return result;
}

// Writes source, destination and consumers in that order, each through the whole write pipeline;
// the first failure rolls every write back. The per-file results.
tl::expected<json, BridgeResponse> write_steps(const protocol::RawRequest& req, MoveState& state,
                                               const std::vector<WriteStep>& steps, std::size_t& consumers_updated) {
  state.tx->flush_backups();
  json results = json::array();
  // Past the source and the destination, which may be new to its directory, the move only
  // replaces files that exist: no workspace root marker comes or goes.
  std::optional<lsp::manager::WorkspaceRootMemo> roots;
  const backup::BackupStore::Batch batch(state.op.services().backups);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const WriteStep& step = steps[i];
    if (i == 2) roots.emplace();
    auto outcome = state.op.write_checked(step.path, step.text, state.options);
    if (!outcome) return tl::unexpected(fail_step(req, state, steps, i, outcome.error().message()));
    if (auto failure = failed_write(*outcome, step)) {
      return tl::unexpected(fail_step(req, state, steps, i, *failure));
    }
    results.push_back(finish_step(state, steps, i, *outcome));
    if (i >= 2) ++consumers_updated;
  }
  return results;
}

// What the write pipeline finds around one step's write when no formatter runs, known before
// anything is written: the verdict on the new text, which the file then holds as given, and when
// that text does not parse (only then does the pipeline look back), the file's text before (none
// when nothing is there or it is no text) and whether that parses cleanly.
struct Foresight {
  std::optional<std::string> old_text;
  bool old_valid = false;
  std::optional<bool> new_valid;
};

Foresight foresee(const WriteStep& step) {
  Foresight f;
  if (auto verdict = write_pipeline::check_syntax_of(step.path, step.text)) f.new_valid = *verdict;
  if (f.new_valid != std::optional<bool>(false)) return f;
  if (auto text = write_pipeline::read_user_text(step.path)) f.old_text = std::move(*text);
  if (f.old_text) {
    auto verdict = write_pipeline::check_syntax_of(step.path, *f.old_text);
    f.old_valid = verdict && *verdict == std::optional<bool>(true);
  }
  return f;
}

// write_steps when no formatter runs, with the same answers and the same files left behind: each
// file's checks are foreseen on the pool, so every write up to the step the pipeline would stop at
// goes in one batch, its flushes paid once (old text or new in each file after a kill, as before).
tl::expected<json, BridgeResponse> write_batched(const protocol::RawRequest& req, MoveState& state,
                                                 const std::vector<WriteStep>& steps, std::size_t& consumers_updated) {
  std::vector<Foresight> seen(steps.size());
  data_parallel::for_each_index(steps.size(), [&](std::size_t i) { seen[i] = foresee(steps[i]); });
  // The pipeline stops at a write that breaks a file that parsed (and takes it back) or that
  // makes a new file that does not parse.
  std::size_t stop = 0;
  while (stop < steps.size() && !(seen[stop].new_valid == false && (seen[stop].old_valid || steps[stop].created))) {
    ++stop;
  }
  // What the writes will leave is noted beside the files' backups, and written with them while the
  // first files' flushes wait. A record whose write then never happens is harmless: it only
  // speaks for a file holding exactly the text it names.
  std::vector<std::pair<fs::path, std::string_view>> noted;
  for (std::size_t i = 0; i < stop; ++i) noted.emplace_back(steps[i].path, steps[i].text);
  const auto before_renames = [&state, &noted] { state.op.note_all_written(noted); };
  // Every write is done: no workspace root marker comes or goes while the servers hear of them,
  // which they do while the directories are flushed.
  const config::Config& config = state.op.services().config;
  const std::optional<std::string>& mode = state.options.validate ? state.options.validate : config.validate_on_edit;
  json results = json::array();
  const auto tell_servers = [&] {
    const lsp::manager::WorkspaceRootMemo roots;
    for (std::size_t i = 0; i < stop; ++i) {
      write_pipeline::WriteOutcome outcome;
      auto formatted = state.op.format(steps[i].path);
      outcome.formatted = formatted.formatted;
      outcome.syntax_valid = seen[i].new_valid;
      if (mode == std::optional<std::string>("full")) format::run_full_check(steps[i].path, config);
      // No formatter ran: the file holds the text as written.
      results.push_back(finish_step(state, steps, i, outcome, &steps[i].text, true));
      if (i >= 2) ++consumers_updated;
    }
  };
  if (auto written = state.tx->write_batch(std::min(stop + 1, steps.size()), before_renames, tell_servers); !written) {
    const std::size_t at = written.error().index;
    for (std::size_t i = 0; i < at; ++i) {
      (steps[i].created ? state.created : state.written).emplace_back(steps[i].path, steps[i].shown);
    }
    const error::QorError failure =
        error::InvalidRequest{"failed to write file: " + error::os_error_text(written.error().error)};
    return tl::unexpected(fail_step(req, state, steps, at, failure.message(), written.error().rollback));
  }
  if (stop == steps.size()) return results;
  write_pipeline::WriteOutcome outcome;
  outcome.syntax_valid = false;
  if (seen[stop].old_valid) {
    if (auto w = write_pipeline::write_user_file(steps[stop].path, *seen[stop].old_text); !w) {
      const error::QorError failure =
          error::InvalidRequest{"failed to roll back invalid edit: " + error::os_error_text(w.error())};
      return tl::unexpected(fail_step(req, state, steps, stop, failure.message()));
    }
    outcome.rolled_back = true;
  }
  return tl::unexpected(fail_step(req, state, steps, stop, failed_write(outcome, steps[stop]).value_or("")));
}

}  // namespace

tl::expected<MoveParams, BridgeResponse> read_move_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  MoveParams p;
  in.required("file", p.file);
  in.required("symbol", p.symbol);
  in.required("destination", p.destination);
  if (!in) return tl::unexpected(in.error(req.id));
  if (const std::string* scope = in.loose_string("scope")) p.scope = *scope;
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_move_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  MoveState state(write_pipeline::Operation(ctx.edit_services(), req.session_or_default()), p.options);

  auto paths = resolve_paths(req, ctx, p);
  if (!paths) return std::move(paths.error());
  if (!ctx.module<callgraph::Module>().graph) {
    return BridgeResponse::error(req.id, "not_configured",
                                 "move_symbol: project not configured — send 'configure' first");
  }
  auto target = find_target(req, ctx, p, paths->source);
  if (!target) return std::move(target.error());

  auto read = write_pipeline::read_user_text(paths->source);
  if (!read) return BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: {}", p.file, read.error()));
  const std::string source_text = std::move(*read);
  const auto source_lang = *parser::detect_lang_from_path(paths->source.native());
  auto cut = qor::move_symbol::cut_declaration(source_text, source_lang, *target, p.symbol);
  if (!cut) {
    if (cut.error().error) return cut.error().error->to_response(req.id);
    return invalid(req.id, cut.error().reason);
  }

  const std::string existing_destination =
      paths->destination_existed ? read_text(paths->destination).value_or("") : std::string();
  const qor::move_symbol::Move move{paths->source.native(), paths->destination.native(), p.symbol, source_lang,
                                    cut->is_default};
  write_pipeline::MutationLock checkpoint_lock = write_pipeline::take_mutation_lock(ctx.module<checkpoint::Module>().store);
  auto plan = qor::move_symbol::plan_move(*ctx.module<callgraph::Module>().graph, move, source_text, *cut, existing_destination,
                                          ctx.config.max_callgraph_files, read_text,
                                          write_pipeline::remember_syntax_verdict);
  if (!plan) return plan.error().to_response(req.id);
  // Half a move breaks the files that still expect the symbol where it was: refuse it whole.
  if (!plan->unrewritable.empty()) {
    return BridgeResponse::error_with_data(
        req.id, "invalid_request",
        fmt::format("move_symbol: cannot move '{}': {}", p.symbol, fmt::join(plan->unrewritable, "; ")),
        json{{"unrewritable", plan->unrewritable}});
  }

  std::vector<WriteStep> steps;
  steps.push_back({paths->source, std::move(plan->source_text), p.file, false});
  steps.push_back({paths->destination, std::move(plan->destination_text), p.destination, !paths->destination_existed});
  for (auto& u : plan->consumers) steps.push_back({u.path, std::move(u.text), u.path.native(), false});
  state.checkpoint_name = "move_symbol:" + p.symbol;
  plan_transaction(ctx, state, steps, std::move(checkpoint_lock));
  if (auto backed = state.tx->back_up(); !backed) return backed.error().error.to_response(req.id);

  std::size_t consumers_updated = plan->source_rewritten ? 1 : 0;
  auto results = ctx.config.format_on_edit ? write_steps(req, state, steps, consumers_updated)
                                           : write_batched(req, state, steps, consumers_updated);
  if (!results) return std::move(results.error());

  log::debug(kLogTarget, "move_symbol: {} from {} to {} ({} consumers updated)", p.symbol, p.file, p.destination,
             consumers_updated);
  json body{{"ok", true},
            {"files_modified", results->size()},
            {"consumers_updated", consumers_updated},
            {"checkpoint_name", state.checkpoint_name},
            {"backup_ids", state.tx->backup_ids()},
            {"results", std::move(*results)}};
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::move_symbol
