/*
 * Renames a symbol by asking the language server for a workspace edit and carrying that edit out
 * on disk. The handler checks the parameters, opens the file, waits for the project to load, sends
 * the request and passes the answer to apply_workspace_edit. That function works in strict stages:
 * decode the edit, resolve and group its documents by path, compute every new text, back up, then
 * write. A failure at one stage ends the rename before the next begins, and a failed write also
 * tells the servers about the texts put back.
 */
#include "commands/lsp_rename.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "context/paths.h"
#include "lsp/diagnostics.h"
#include "lsp/position_request.h"
#include "lsp/position.h"
#include "lsp/text_edits.h"
#include "support/text.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/road.h"
#include "write_pipeline/transaction.h"
#include "lsp/module.h"
#include "support/error.h"

namespace qor::commands::lsp_rename {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "lsp_rename";
constexpr std::string_view kBackupDescription = "lsp_rename";

// Failures of the rename itself carry this fixed prefix, while parameter faults begin with the
// command's name.
BridgeResponse rename_failed(std::string_view request_id, const std::string& text) {
  return BridgeResponse::error(std::string(request_id), "lsp_error", "rename failed: " + text);
}

// One document's edits as the server listed them.
struct DocumentEdits {
  // Kept as the server wrote it; two spellings of one file only meet later, when their resolved
  // paths are the same.
  std::string uri;
  std::vector<lsp::edits::TextEdit> edits;
};

// The parts of a WorkspaceEdit a rename uses.
struct WorkspaceEdit {
  std::vector<DocumentEdits> changes;           // "changes", in no particular order
  std::vector<DocumentEdits> document_changes;  // "documentChanges", in list order
  // The number of text-document edits before the first file operation in "documentChanges".
  std::optional<std::size_t> file_operation_at;
};

// Names the JSON type found, so a number in place of the edit list reads "invalid type: number,
// expected a sequence".
std::string shape_text(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", v.type_name(), expected);
}

// All or nothing: one unreadable element refuses the whole list, so a document is never edited in
// part. An empty array gives an empty list.
tl::expected<std::vector<lsp::edits::TextEdit>, std::string> decode_edits(const json& v) {
  if (!v.is_array()) return tl::unexpected(shape_text(v, "a sequence"));
  std::vector<lsp::edits::TextEdit> out;
  for (const auto& e : v) {
    auto edit = lsp::edits::decode_text_edit(e);
    if (!edit) return tl::unexpected(shape_text(e, "struct TextEdit"));
    out.push_back(std::move(*edit));
  }
  return out;
}

// Only these three kinds count as file operations; an entry with another "kind", or none, is
// decoded as a text-document edit.
bool is_file_operation(const json& v) {
  auto k = v.find("kind");
  return k != v.end() && k->is_string() && (*k == "create" || *k == "rename" || *k == "delete");
}

// A missing or null member is the same as an empty one. Both members are decoded whenever present,
// so a malformed "documentChanges" fails the rename even if "changes" would have been enough.
tl::expected<WorkspaceEdit, std::string> decode_workspace_edit(const json& v) {
  if (!v.is_object()) return tl::unexpected(shape_text(v, "struct WorkspaceEdit"));
  WorkspaceEdit out;
  if (auto c = v.find("changes"); c != v.end() && !c->is_null()) {
    if (!c->is_object()) return tl::unexpected(shape_text(*c, "a map"));
    for (const auto& [uri, edits] : c->items()) {
      auto decoded = decode_edits(edits);
      if (!decoded) return tl::unexpected(decoded.error());
      out.changes.push_back({uri, std::move(*decoded)});
    }
  }
  if (auto d = v.find("documentChanges"); d != v.end() && !d->is_null()) {
    if (!d->is_array()) return tl::unexpected(shape_text(*d, "a sequence"));
    for (const auto& op : *d) {
      if (!op.is_object()) return tl::unexpected(shape_text(op, "struct TextDocumentEdit"));
      if (is_file_operation(op)) {
        // Only the first operation is recorded. For edit A, a create, then edit B the value is 1,
        // and document_changes still holds both A and B.
        if (!out.file_operation_at) out.file_operation_at = out.document_changes.size();
        continue;
      }
      auto doc = op.find("textDocument");
      auto edits = op.find("edits");
      if (doc == op.end() || !doc->is_object() || edits == op.end())
        return tl::unexpected(std::string("data did not match any variant of untagged enum DocumentChanges"));
      auto uri = doc->find("uri");
      if (uri == doc->end() || !uri->is_string()) return tl::unexpected(std::string("missing field `uri`"));
      auto decoded = decode_edits(*edits);
      if (!decoded) return tl::unexpected(decoded.error());
      out.document_changes.push_back({uri->get<std::string>(), std::move(*decoded)});
    }
  }
  return out;
}

// A document URI as a path inside `confine_root`, or the complete refusal.
tl::expected<fs::path, BridgeResponse> resolve_uri_path(const std::string& uri, std::string_view request_id,
                                                        const fs::path& confine_root) {
  auto local = lsp::position::uri_to_path(uri);
  if (!local) return tl::unexpected(rename_failed(request_id, fmt::format("failed to resolve file path from URI '{}'", uri)));
  // A server may name any file; a rename writes only inside the project, whatever the option
  // that confines the agent's own paths says.
  return context::validate_path(paths::PathPolicy{true, confine_root}, request_id, local->string());
}

// Files in component order ("a/b.rs" before "a-b.rs"), the order of backups, writes and the answer.
struct ComponentLess {
  // Comparing whole path strings would put "a-b.rs" first, because '-' sorts before '/'. Paths
  // that compare equal share one map entry, which is how a file's edits are brought together.
  bool operator()(const fs::path& a, const fs::path& b) const { return a.compare(b) < 0; }
};
using EditsByFile = std::map<fs::path, std::vector<lsp::edits::TextEdit>, ComponentLess>;

// One file's step from old text to new. Its index in the plan is also its index in the
// transaction, so the two lists must keep the same order.
struct PlannedFile {
  fs::path path;
  std::string before, after;
  std::size_t edits = 0;
};

}  // namespace

// Returns the changed files in path order, each with its number of edits.
tl::expected<std::vector<ChangedFile>, BridgeResponse> apply_workspace_edit(context::AppContext& ctx, const json& edit,
                                                                            std::string_view session_id,
                                                                            std::string_view request_id,
                                                                            const fs::path& confine_root) {
  write_pipeline::Operation op(ctx.edit_services(), std::string(session_id));
  auto decoded = decode_workspace_edit(edit);
  if (!decoded) return tl::unexpected(rename_failed(request_id, lsp::LspError::json(decoded.error()).message()));

  EditsByFile by_file;
  // Adds the edits of the first limit documents to by_file and stops at the first path refused.
  // Edits for a file named more than once are appended in the order met. A document with an empty
  // edit list still gets an entry, with 0 edits.
  auto collect = [&](const std::vector<DocumentEdits>& docs, std::size_t limit) -> std::optional<BridgeResponse> {
    for (std::size_t i = 0; i < docs.size() && i < limit; ++i) {
      auto path = resolve_uri_path(docs[i].uri, request_id, confine_root);
      if (!path) return std::move(path.error());
      auto& list = by_file[*path];
      list.insert(list.end(), docs[i].edits.begin(), docs[i].edits.end());
    }
    return std::nullopt;
  };
  if (auto refused = collect(decoded->changes, decoded->changes.size())) return tl::unexpected(std::move(*refused));
  // "documentChanges" is a fallback, consulted only when "changes" named no document; the two are
  // never merged, so an edit sent in both forms is not applied twice.
  if (by_file.empty()) {
    // Documents before the first file operation are resolved before that operation is refused. For
    // edit A, a create, then edit B the limit is 1: a refused path for A is the answer, otherwise
    // the unsupported operation is, and B is not looked at.
    const std::size_t limit = decoded->file_operation_at.value_or(decoded->document_changes.size());
    if (auto refused = collect(decoded->document_changes, limit)) return tl::unexpected(std::move(*refused));
    if (decoded->file_operation_at)
      return tl::unexpected(rename_failed(request_id, "workspace edit contains unsupported file operation"));
  }
  if (by_file.empty())
    return tl::unexpected(rename_failed(request_id, "workspace edit did not contain any text edits"));

  // Every new text is worked out before anything is backed up or written, so a bad range or an
  // unreadable file leaves the project and the undo history untouched.
  std::vector<PlannedFile> plan;
  for (const auto& [path, edits] : by_file) {
    auto before = write_pipeline::read_user_text(path);
    if (!before) return tl::unexpected(rename_failed(request_id, lsp::LspError::io(before.error()).message()));
    // All edits gathered for the path go in together against the text just read, not one after
    // another against changing text.
    auto after = lsp::edits::apply_text_edits(*before, edits);
    if (!after) return tl::unexpected(rename_failed(request_id, after.error().message()));
    plan.push_back({path, std::move(*before), std::move(*after), edits.size()});
  }

  std::vector<write_pipeline::PlannedText> texts;
  // The transaction gets a pointer to the old text inside plan, so plan must not grow, shrink or
  // be moved while the transaction is in use.
  for (const auto& f : plan) texts.push_back({f.path, f.path.string(), &f.before, f.after, false});
  write_pipeline::Transaction tx(op, std::move(texts), {.description = std::string(kBackupDescription)});
  // Backups come before the first write, so a failure here returns with no file rewritten.
  if (auto backed = tx.back_up(); !backed) {
    return tl::unexpected(rename_failed(
        request_id, lsp::LspError::not_found(fmt::format("failed to snapshot '{}': {}", backed.error().path.string(),
                                                         backed.error().error.message()))
                        .message()));
  }

  std::vector<ChangedFile> out;
  // The callback's index picks the matching plan entry: the servers are told the new text and the
  // file joins the result. On failure the partly filled result is dropped.
  auto written = tx.write_each([&](std::size_t i) {
    op.sync(plan[i].path, plan[i].after);
    out.emplace_back(plan[i].path, plan[i].edits);
  });
  if (!written) {
    // The servers heard of the new texts: they hear of the old ones put back.
    for (std::size_t i : written.error().rollback.restored) {
      // The file whose write failed is left out. If index 2 failed and 0, 1 and 2 were restored,
      // only 0 and 1 are announced again with their old text.
      if (i != written.error().index) op.sync(plan[i].path, plan[i].before);
    }
    return tl::unexpected(
        rename_failed(request_id, lsp::LspError::io(error::os_error_text(written.error().error)).message()));
  }
  return out;
}

// The position members and new_name go through one reader, which is tested once at the end. An
// empty new_name passes here and is refused by the handler.
tl::expected<RenameParams, BridgeResponse> read_params(const protocol::RawRequest& req) {
  params::Reader in(req, req.params, std::string(kCommand), params::Wording::Decoder);
  RenameParams p;
  lsp::position_request::read_position(in, p.position);
  in.required("new_name", p.new_name);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const RenameParams& p, context::AppContext& ctx) {
  namespace position_request = lsp::position_request;
  // The position and the new name are both checked before open_target, so a request that cannot
  // succeed does not open the file on a server.
  if (auto fault = position_request::position_fault(kCommand, p.position, position_request::ZeroColumn::Refuse)) {
    return fault->to_response(req.id);
  }
  // A name of blanks is the server's to judge; only an empty one cannot mean anything.
  if (p.new_name.empty()) {
    return BridgeResponse::error(req.id, "invalid_request", fmt::format("{}: 'new_name' must not be empty", kCommand));
  }
  position_request::Servers servers{*ctx.module<lsp::Module>().manager, ctx.config, params::path_check(ctx, req.id)};
  auto target = position_request::open_target(servers, kCommand, p.position);
  if (!target) return target.error().to_response(req.id);
  // Never a rename of the files the server happens to have loaded so far.
  if (auto loaded = position_request::await_project_load(servers, *target); !loaded)
    return rename_failed(req.id, loaded.error().message());
  // A rename request needs the new name beside the document and position, so it must be added
  // before the request is sent.
  target->params = target->params.then([&](json_writer::ObjectWriter& w) { w.member("newName", p.new_name); });
  // Without a project root, the root of the workspace the chosen client serves bounds the files
  // that may be written.
  const fs::path confine_root = ctx.project_root() ? *ctx.project_root() : target->client->key().root;
  auto result = position_request::request(*target, "textDocument/rename");
  if (!result) return rename_failed(req.id, result.error().message());
  // Unlike in hover or prepare-rename, a null answer is an error here: the agent asked for a
  // change and none was made.
  if (result->is_null()) return rename_failed(req.id, "LSP returned no edits");
  auto changed = apply_workspace_edit(ctx, *result, req.session_or_default(), req.id, confine_root);
  if (!changed) return std::move(changed.error());
  json changes = json::array();
  std::size_t total_edits = 0;
  for (const auto& [path, edits] : *changed) {
    changes.push_back(json{{"file", text::to_utf8_lossy(path.string())}, {"edits", edits}});
    total_edits += edits;
  }
  // Counted before changes is moved into the answer. It counts files, while total_edits sums their
  // edits: two files with 3 and 1 edits give 2 and 4.
  const std::size_t total_files = changes.size();
  return BridgeResponse::success(req.id, json{{"renamed", true},
                                              {"changes", std::move(changes)},
                                              {"total_files", total_files},
                                              {"total_edits", total_edits}});
}

}  // namespace qor::commands::lsp_rename
