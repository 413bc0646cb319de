#include "commands/move_symbol.h"
#include "support/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "checkpoint/store.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "lsp_hints/lsp_hints.h"
#include "move_symbol/rewrite.h"
#include "parser/fresh_parse.h"
#include "parser/languages.h"
#include "ignore/project_walk.h"
#include "support/log.h"
#include "support/text.h"
#include "callgraph/slash_path.h"
#include "callgraph/symbol_name.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/road.h"

namespace qor::commands::move_symbol {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::move_symbol";
constexpr std::string_view kBackupDescription = "move_symbol: pre-move backup";
constexpr std::string_view kTombstoneDescription = "move_symbol: destination file created during move";

BridgeResponse invalid(const std::string& id, const std::string& message) {
  return BridgeResponse::error(id, "invalid_request", "move_symbol: " + message);
}

bool is_script(std::optional<parser::LangId> lang) {
  return lang == parser::LangId::TypeScript || lang == parser::LangId::Tsx || lang == parser::LangId::JavaScript;
}

std::optional<BridgeResponse> refuse_language(const std::string& id, const fs::path& path) {
  const auto lang = parser::detect_lang_from_path(path.native());
  if (is_script(lang)) return std::nullopt;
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

bool on_char_boundary(std::string_view text, std::size_t offset) {
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view node_kind(TSNode node) { return ts_node_is_null(node) ? std::string_view() : ts_node_type(node); }

// What the syntax says about the declaration being moved.
struct DeclarationShape {
  bool exported = false;                // written inside an export statement
  std::optional<std::size_t> keyword;   // where its own keyword starts, past doc comments and decorators
  std::vector<std::string> other_names; // further names one variable statement binds
};

// The top-level statement overlapping [start, end) that is not a comment.
DeclarationShape shape_of(parser::LangId lang, std::string_view text, std::size_t start, std::size_t end,
                          std::string_view symbol) {
  DeclarationShape shape;
  auto tree = parser::parse_with_fresh_parser(lang, text, "move_symbol");
  if (!tree || !*tree) return shape;
  TSNode root = tree->root();
  TSNode decl{};
  bool found = false;
  for (std::uint32_t i = 0, n = ts_node_named_child_count(root); i < n; ++i) {
    TSNode child = ts_node_named_child(root, i);
    if (ts_node_end_byte(child) <= start || ts_node_start_byte(child) >= end) continue;
    if (node_kind(child) == "comment") continue;
    decl = child;
    found = true;
    break;
  }
  if (!found) return shape;
  TSNode inner = decl;
  if (node_kind(decl) == "export_statement") {
    shape.exported = true;
    TSNode d = ts_node_child_by_field_name(decl, "declaration", 11);
    if (!ts_node_is_null(d)) inner = d;
  } else {
    // Decorators come before the keyword inside the declaration itself.
    std::size_t keyword = ts_node_start_byte(decl);
    for (std::uint32_t i = 0, n = ts_node_child_count(decl); i < n; ++i) {
      TSNode c = ts_node_child(decl, i);
      if (node_kind(c) != "decorator" && node_kind(c) != "comment") {
        keyword = ts_node_start_byte(c);
        break;
      }
    }
    if (keyword >= start) shape.keyword = keyword;
  }
  const std::string_view kind = node_kind(inner);
  if (kind == "lexical_declaration" || kind == "variable_declaration") {
    for (std::uint32_t i = 0, n = ts_node_named_child_count(inner); i < n; ++i) {
      TSNode declarator = ts_node_named_child(inner, i);
      if (node_kind(declarator) != "variable_declarator") continue;
      TSNode name = ts_node_child_by_field_name(declarator, "name", 4);
      if (ts_node_is_null(name)) continue;
      const std::string_view written =
          text.substr(ts_node_start_byte(name), ts_node_end_byte(name) - ts_node_start_byte(name));
      if (written != symbol) shape.other_names.emplace_back(written);
    }
  }
  return shape;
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

// Restores the files written so far from the checkpoint, under the cross-process lock; the error
// text when it could not. Files the move never wrote are left alone: writing their old text back
// changes nothing and can only fail.
std::optional<std::string> rollback_checkpoint(context::AppContext& ctx, const std::string& session,
                                              const std::string& name, const std::vector<fs::path>& written) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    log::debug(kLogTarget, "move_symbol rollback: failed to restore checkpoint '{}': {}", name, why);
    return why;
  };
  auto lock = checkpoint::acquire_mutation_lock(ctx.checkpoints);
  if (!lock) return fail(lock.error().message());
  auto cp = ctx.checkpoints.get(session, name);
  if (!cp) return fail(cp.error().message());
  std::vector<fs::path> paths;
  for (const fs::path& path : (*cp)->file_paths()) {
    if (std::find(written.begin(), written.end(), path) != written.end()) paths.push_back(path);
  }
  sort_paths(paths);
  if (auto restored = checkpoint::restore_files(**cp, paths); !restored) return fail(restored.error().message());
  log::info("qor::checkpoint", "checkpoint restored: {}", name);
  return std::nullopt;
}

// Deletes the files the move created; the error text of each that could not be deleted.
std::map<fs::path, std::string> delete_created_files(const std::vector<fs::path>& paths) {
  std::map<fs::path, std::string> failed;
  for (const fs::path& path : paths) {
    if (!present(path)) continue;
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
      const std::string why = ec ? ec.message() : "not removed";
      log::debug(kLogTarget, "move_symbol rollback: failed to delete new file {}: {}", path.native(), why);
      failed.emplace(path, why);
    }
  }
  return failed;
}

struct MoveState {
  std::string session;
  std::string op_id;
  std::string checkpoint_name;
  std::vector<std::pair<fs::path, std::string>> written;  // existed before: resolved path, shown name
  std::vector<std::pair<fs::path, std::string>> created;
};

// Undoes the writes done so far and answers move_symbol_failed, saying what became of each file.
BridgeResponse roll_back(const protocol::RawRequest& req, context::AppContext& ctx, const MoveState& state,
                         const std::string& failed_file, std::string message) {
  std::vector<fs::path> written;
  for (const auto& [path, shown] : state.written) written.push_back(path);
  const std::optional<std::string> restore_error =
      rollback_checkpoint(ctx, state.session, state.checkpoint_name, written);
  std::vector<fs::path> created;
  for (const auto& [path, shown] : state.created) created.push_back(path);
  const auto delete_errors = delete_created_files(created);
  // With the files back as they were, the move's backups would only let undo "undo" nothing.
  if (!restore_error) {
    write_pipeline::Operation({ctx.backups, ctx.config, ctx.edit_notices}, state.session, state.op_id).take_back();
  }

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

}  // namespace

void retain_symbols_in_scope(std::vector<parser::SymbolMatch>& candidates, std::string_view scope) {
  std::erase_if(candidates, [&](const parser::SymbolMatch& c) {
    const auto& chain = c.symbol.scope_chain;
    const bool in_chain = std::find(chain.begin(), chain.end(), scope) != chain.end();
    return !in_chain && c.symbol.parent != std::optional<std::string>(std::string(scope));
  });
}

json candidates_json(const std::vector<parser::SymbolMatch>& candidates) {
  json out = json::array();
  for (const auto& c : candidates) {
    const auto& s = c.symbol;
    const std::string qualified =
        s.scope_chain.empty() ? s.name : fmt::format("{}::{}", fmt::join(s.scope_chain, "::"), s.name);
    out.push_back({{"name", s.name},
                   {"qualified", qualified},
                   {"line", std::uint64_t{s.range.start_line} + 1},
                   {"kind", std::string(parser::symbol_kind_name(s.kind))}});
  }
  return out;
}

std::optional<std::size_t> find_export_keyword(std::string_view text, std::size_t start) {
  start = std::min(start, text.size());
  const std::size_t w = start >= 200 ? start - 200 : 0;
  if (start == 0 || start - w <= 5) return std::nullopt;
  const auto word_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
  };
  for (std::size_t pos = start - 6 + 1; pos-- > w;) {
    if (text.substr(pos, 6) != "export") continue;
    const std::size_t after = pos + 6;
    if (after >= start) continue;
    const char next = text[after];
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;
    if (pos > w && word_byte(text[pos - 1])) continue;
    const std::string_view between = text.substr(after, start - after);
    if (!text::is_valid_utf8(between)) return std::nullopt;
    const std::string_view trimmed = text::trim_whitespace(between);
    if (trimmed.empty() || trimmed == "default") return pos;
  }
  return std::nullopt;
}

std::string destination_text(std::string_view declaration, std::optional<std::size_t> keyword) {
  const std::string_view trimmed = text::trim_whitespace(declaration);
  std::string out(trimmed);
  if (keyword) {
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - declaration.data());
    const std::size_t at = *keyword >= lead ? std::min(*keyword - lead, out.size()) : 0;
    out.insert(at, "export ");
  }
  return out;
}

tl::expected<std::string, error::QorError> remove_declaration(std::string_view text, std::size_t start,
                                                              std::size_t end) {
  start = std::min(start, text.size());
  std::size_t line_start = text.substr(0, start).rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  const std::size_t cut_start =
      text::trim_whitespace(text.substr(line_start, start - line_start)).empty() ? line_start : start;
  std::size_t cut_end = std::min(end, text.size());
  while (cut_end < text.size() && (text[cut_end] == ' ' || text[cut_end] == '\t')) ++cut_end;
  const auto take_line_end = [&] {
    if (cut_end < text.size() && text[cut_end] == '\r') {
      ++cut_end;
      if (cut_end < text.size() && text[cut_end] == '\n') ++cut_end;
      return;
    }
    if (cut_end < text.size() && text[cut_end] == '\n') ++cut_end;
  };
  take_line_end();
  take_line_end();
  return edit::replace_byte_range(text, cut_start, cut_end, "");
}

std::string append_declaration(std::string_view existing, std::string_view declaration) {
  if (existing.empty()) return std::string(declaration) + "\n";
  std::size_t keep = existing.size();
  while (keep > 0 && is_space(existing[keep - 1])) --keep;
  return fmt::format("{}\n\n{}\n", existing.substr(0, keep), declaration);
}

tl::expected<std::vector<CallerGroup>, error::QorError> find_consumers(callgraph::CallGraph& graph,
                                                                       const fs::path& source,
                                                                       std::string_view symbol,
                                                                       std::size_t file_limit) {
  const fs::path resolved = graph.normalize_path(source);
  auto data = graph.build_file(resolved);
  if (!data) return tl::unexpected(std::move(data.error()));
  auto name = callgraph::resolve_symbol_name(**data, resolved.native(), symbol);
  if (!name) return tl::unexpected(std::move(name.error()));
  if (!graph.reverse_index()) {
    if (auto built = graph.build_reverse_index(file_limit); !built) return tl::unexpected(std::move(built.error()));
  }
  std::map<std::string, std::vector<callgraph::Consumer>> by_file;
  for (const callgraph::Consumer& c : graph.consumers_of(qor::paths::canonical_or_same(resolved), *name)) {
    by_file[callgraph::relative_slash_path(graph.root(), *c.file)].push_back(c);
  }
  std::vector<CallerGroup> groups;
  for (auto& [file, callers] : by_file) groups.push_back({file, std::move(callers)});
  return groups;
}

bool walk_dir_filter(const ignore::Entry& entry) { return ignore::skip_heavy_dir(entry); }

std::vector<fs::path> consumer_paths(const std::vector<CallerGroup>& groups, const fs::path& root,
                                     const fs::path& source, const fs::path& destination) {
  std::vector<fs::path> out;
  for (const CallerGroup& g : groups) {
    fs::path p = g.file.starts_with('/') ? fs::path(g.file) : root / g.file;
    if (p == source || p == destination) continue;
    out.push_back(std::move(p));
  }
  return out;
}

void walk_project_sources(const fs::path& root, std::vector<fs::path>& out, const fs::path& source,
                          const fs::path& destination) {
  ignore::WalkOptions options;
  options.skip_hidden = false;
  options.parents = true;
  options.follow_links = false;
  options.rules.custom_names = {".qorignore"};
  options.filter = walk_dir_filter;
  ignore::Walker(root, std::move(options)).run([&](const ignore::Entry& e) {
    if (e.type != ignore::FileType::File || !is_script(parser::detect_lang_from_path(e.path))) return true;
    fs::path p = qor::paths::canonical_or_same(fs::path(e.path));
    if (p != source && p != destination) out.push_back(std::move(p));
    return true;
  });
}

void sort_paths(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  MoveState state;
  write_pipeline::Operation op({ctx.backups, ctx.config, ctx.edit_notices}, req.session_or_default());
  state.op_id = op.id();
  state.session = op.session();
  const write_pipeline::EditOptions options = write_pipeline::read_edit_options(req.params);

  const auto param = [&](std::string_view key) -> const std::string* {
    if (!req.params.is_object()) return nullptr;
    auto it = req.params.find(key);
    return it != req.params.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* file_p = param("file");
  if (!file_p) return invalid(req.id, "missing required param 'file'");
  const std::string* symbol_p = param("symbol");
  if (!symbol_p) return invalid(req.id, "missing required param 'symbol'");
  const std::string* destination_p = param("destination");
  if (!destination_p) return invalid(req.id, "missing required param 'destination'");
  const std::string& file = *file_p;
  const std::string& symbol = *symbol_p;
  const std::string& destination = *destination_p;
  const std::string* scope = param("scope");

  auto validated_source = ctx.validate_path(req.id, file);
  if (!validated_source) return std::move(validated_source.error());
  auto validated_destination = ctx.validate_path(req.id, destination);
  if (!validated_destination) return std::move(validated_destination.error());
  if (!present(*validated_source)) {
    return BridgeResponse::error(req.id, "file_not_found", fmt::format("source file not found: {}", file));
  }
  const fs::path source = qor::paths::canonical_or_same(*validated_source);
  const bool destination_existed = present(*validated_destination);
  fs::path dest_path = *validated_destination;
  if (destination_existed) {
    dest_path = qor::paths::canonical_or_same(dest_path);
  } else if (dest_path.has_parent_path()) {
    dest_path = qor::paths::canonical_or_same(dest_path.parent_path()) / dest_path.filename();
  }
  if (source == dest_path) return invalid(req.id, "source and destination are the same file");
  if (auto refused = refuse_language(req.id, source)) return std::move(*refused);
  if (auto refused = refuse_language(req.id, dest_path)) return std::move(*refused);
  if (!ctx.callgraph) {
    return BridgeResponse::error(req.id, "not_configured", "move_symbol: project not configured — send 'configure' first");
  }
  callgraph::CallGraph& graph = *ctx.callgraph;

  auto found = ctx.resolver->resolve_symbol(source, symbol, ctx.path_policy());
  if (!found) return found.error().to_response(req.id);
  std::vector<parser::SymbolMatch> candidates = std::move(*found);
  if (candidates.size() > 1 && scope) retain_symbols_in_scope(candidates, *scope);
  if (auto hints = lsp_hints::parse_lsp_hints(req.lsp_hints)) {
    candidates = lsp_hints::disambiguate_candidates(std::move(candidates), *hints, ctx.config.project_root);
  }
  if (candidates.empty()) {
    return BridgeResponse::error(req.id, "symbol_not_found", fmt::format("symbol '{}' not found in {}", symbol, file));
  }
  if (candidates.size() > 1) {
    return BridgeResponse::error_with_data(req.id, "ambiguous_symbol",
                                           fmt::format("symbol '{}' is ambiguous in {}", symbol, file),
                                           json{{"candidates", candidates_json(candidates)}});
  }
  const parser::Symbol& target = candidates.front().symbol;
  if (!target.scope_chain.empty() || target.kind == parser::SymbolKind::Method) {
    return invalid(req.id, fmt::format("cannot move non-top-level symbol '{}' (kind: {}, scope: [{}]). Only top-level "
                                       "declarations can be moved.",
                                       symbol, kind_display(target.kind), fmt::join(target.scope_chain, ", ")));
  }
  // Reached through a re-export, the definition's range belongs to another file's text.
  if (qor::paths::canonical_or_same(fs::path(candidates.front().file)) != source) {
    return invalid(req.id, fmt::format("'{}' is not defined in {} but re-exported from {}; move it from that file "
                                       "instead",
                                       symbol, file, candidates.front().file));
  }

  auto read = write_pipeline::read_user_text(source);
  if (!read) return BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: {}", file, read.error()));
  const std::string source_text = std::move(*read);
  const auto source_lang = *parser::detect_lang_from_path(source.native());

  std::size_t start = edit::line_col_to_offset(source_text, target.range.start_line, target.range.start_col);
  const std::size_t end = edit::line_col_to_offset(source_text, target.range.end_line, target.range.end_col);
  if (target.exported) {
    if (auto keyword = find_export_keyword(source_text, start)) start = *keyword;
  }
  if (start > end || end > source_text.size() || !on_char_boundary(source_text, start) ||
      !on_char_boundary(source_text, end)) {
    return invalid(req.id, fmt::format("symbol byte range [{}..{}) is not on UTF-8 boundaries", start, end));
  }
  const std::string_view declaration = std::string_view(source_text).substr(start, end - start);
  const std::string_view leading = text::trim_whitespace(declaration);
  const bool is_default = leading.size() >= 14 && leading.starts_with("export default");

  const DeclarationShape shape = shape_of(source_lang, source_text, start, end, symbol);
  if (!shape.other_names.empty()) {
    return invalid(req.id, fmt::format("the declaration of '{}' also binds {}; declare '{}' on its own first", symbol,
                                       fmt::join(shape.other_names, ", "), symbol));
  }
  std::optional<std::size_t> keyword;
  if (!shape.exported && !is_default && shape.keyword) keyword = *shape.keyword - start;
  const std::string moved = destination_text(declaration, keyword);
  auto cut = remove_declaration(source_text, start, end);
  if (!cut) return cut.error().to_response(req.id);
  std::string new_source = std::move(*cut);

  const std::string existing_destination = destination_existed ? read_text(dest_path).value_or("") : std::string();
  const qor::move_symbol::Move move{source.native(), dest_path.native(), symbol, source_lang, is_default};
  std::vector<std::string> unrewritable;
  if (auto conflict = qor::move_symbol::destination_conflict(existing_destination, move)) {
    unrewritable.push_back(std::move(*conflict));
  }
  std::string new_destination = append_declaration(existing_destination, moved);
  {
    const auto answer = qor::move_symbol::rewrite_destination_imports(source_text, {start, end}, new_destination, move);
    if (answer.kind == qor::move_symbol::FileAnswer::Kind::Rewritten) new_destination = answer.text;
    if (answer.kind == qor::move_symbol::FileAnswer::Kind::CannotRewrite) unrewritable.push_back(answer.reason);
  }

  if (auto built = graph.build_file(source); !built) return built.error().to_response(req.id);
  std::vector<fs::path> consumers;
  auto groups = find_consumers(graph, source, symbol, ctx.config.max_callgraph_files);
  if (!groups && groups.error().as<error::ProjectTooLarge>()) return groups.error().to_response(req.id);
  if (groups) consumers = consumer_paths(*groups, graph.root(), source, dest_path);
  walk_project_sources(graph.root(), consumers, source, dest_path);
  sort_paths(consumers);
  consumers.erase(std::unique(consumers.begin(), consumers.end()), consumers.end());

  std::size_t consumers_updated = 0;
  {
    const auto answer = qor::move_symbol::rewrite_consumer_imports(new_source, source.native(), move);
    if (answer.kind == qor::move_symbol::FileAnswer::Kind::Rewritten) {
      new_source = answer.text;
      consumers_updated = 1;
    }
    if (answer.kind == qor::move_symbol::FileAnswer::Kind::CannotRewrite) unrewritable.push_back(answer.reason);
  }
  std::vector<WriteStep> updates;
  for (const fs::path& consumer : consumers) {
    if (!present(consumer)) continue;
    auto text = read_text(consumer);
    if (!text) continue;
    auto answer = qor::move_symbol::rewrite_consumer_imports(*text, consumer.native(), move);
    if (answer.kind == qor::move_symbol::FileAnswer::Kind::Rewritten) {
      updates.push_back({consumer, std::move(answer.text), consumer.native(), false});
    } else if (answer.kind == qor::move_symbol::FileAnswer::Kind::CannotRewrite) {
      unrewritable.push_back(std::move(answer.reason));
    }
  }
  // Half a move breaks the files that still expect the symbol where it was: refuse it whole.
  if (!unrewritable.empty()) {
    return BridgeResponse::error_with_data(
        req.id, "invalid_request",
        fmt::format("move_symbol: cannot move '{}': {}", symbol, fmt::join(unrewritable, "; ")),
        json{{"unrewritable", unrewritable}});
  }

  state.checkpoint_name = "move_symbol:" + symbol;
  std::vector<fs::path> touched{source};
  if (destination_existed) touched.push_back(dest_path);
  for (const WriteStep& u : updates) touched.push_back(u.path);
  if (auto created = ctx.checkpoints.create(state.session, state.checkpoint_name, touched, ctx.backups); !created) {
    return created.error().to_response(req.id);
  }
  sort_paths(touched);
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<std::string> backup_ids;
  for (const fs::path& path : touched) {
    auto id = op.back_up_existing(path, kBackupDescription);
    if (!id) {
      // Nothing was written: backups of this move would let undo take back a change never made.
      op.take_back();
      return id.error().to_response(req.id);
    }
    backup_ids.push_back(std::move(*id));
  }
  if (!destination_existed) {
    backup_ids.push_back(op.record_creation(dest_path, kTombstoneDescription));
  }

  std::vector<WriteStep> steps;
  steps.push_back({source, std::move(new_source), file, false});
  steps.push_back({dest_path, std::move(new_destination), destination, !destination_existed});
  for (WriteStep& u : updates) steps.push_back(std::move(u));

  json results = json::array();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const WriteStep& step = steps[i];
    const std::string_view what = i == 0 ? "source" : i == 1 ? "destination" : "consumer";
    auto outcome = op.write_checked(step.path, step.text, options);
    std::optional<std::string> failure;
    if (!outcome) {
      failure = outcome.error().message();
    } else {
      failure = failed_write(*outcome, step);
    }
    if (failure) {
      // A created file is deleted even when the failing write was its own.
      if (step.created) state.created.emplace_back(step.path, step.shown);
      return roll_back(req, ctx, state, step.shown, fmt::format("failed to write {}: {}", what, *failure));
    }
    op.sync_from_disk(step.path);
    (step.created ? state.created : state.written).emplace_back(step.path, step.shown);
    json result{{"file", step.shown}, {"formatted", outcome->formatted}};
    result["syntax_valid"] = outcome->syntax_valid ? json(*outcome->syntax_valid) : json(nullptr);
    results.push_back(std::move(result));
    if (i >= 2) ++consumers_updated;
  }

  log::debug(kLogTarget, "move_symbol: {} from {} to {} ({} consumers updated)", symbol, file, destination,
             consumers_updated);
  json body{{"ok", true},
            {"files_modified", results.size()},
            {"consumers_updated", consumers_updated},
            {"checkpoint_name", state.checkpoint_name},
            {"backup_ids", backup_ids},
            {"results", std::move(results)}};
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::move_symbol
