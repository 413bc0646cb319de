/*
 * Deletes the requested paths one at a time through delete_path, which checks the path, inspects
 * what kind of entry it is, and then either removes the file, hands a directory to
 * delete_directory, or refuses. Helpers return failures as finished BridgeResponses: handle passes
 * one on unchanged for a single file, but for a list reduces it to a reason beside the path. Both
 * forms share one write_pipeline::Operation per request, reached through Request.
 */
#include "commands/delete_file.h"

#include <filesystem>

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "support/log.h"
#include "write_pipeline/removal.h"

namespace qor::commands::delete_file {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::delete_file";
constexpr std::size_t kOffendingShown = 5;

// Bundles what the deletion helpers share. It holds references only, so it must not outlive the
// handle call that owns `op`.
struct Request {
  const protocol::RawRequest& req;
  context::AppContext& ctx;
  write_pipeline::Operation& op;
};

BridgeResponse io_error(const Request& r, std::string message) {
  return BridgeResponse::error(r.req.id, "io_error", std::move(message));
}

// Scans the whole tree before removing anything, so a single entry that cannot be restored refuses
// the request while the tree is still intact. `dir` is the resolved path the work is done on;
// `shown` is the caller's spelling and serves the messages and the answer.
tl::expected<json, BridgeResponse> delete_directory(const Request& r, const fs::path& dir, const std::string& shown) {
  const write_pipeline::TreeScan scan = write_pipeline::scan_tree(dir);
  if (scan.failure) {
    return tl::unexpected(io_error(r, fmt::format("delete_file: failed to validate directory '{}': {}", shown, *scan.failure)));
  }
  if (!scan.offending.empty()) {
    return tl::unexpected(
        BridgeResponse::error(r.req.id, "unsupported_directory_contents", offending_message(scan.offending)));
  }
  auto removed = write_pipeline::remove_tree(r.op, dir, scan.files, "delete_file: pre-delete backup (directory contents)");
  // A failed removal comes in two kinds. With `backup` set, the backup of one file failed, and the
  // answer keeps that error's own code and names the file; without it, the removal itself failed
  // and os_text below says why.
  if (!removed && removed.error().backup) {
    const error::QorError& e = *removed.error().backup;
    return tl::unexpected(BridgeResponse::error_str(
        r.req.id, e.code(),
        fmt::format("delete_file: backup failed for '{}' inside '{}': {}", removed.error().backed_up, shown, e.message())));
  }
  if (!removed) {
    return tl::unexpected(
        io_error(r, fmt::format("delete_file: failed to remove directory '{}': {}", shown, removed.error().os_text)));
  }
  log::debug(kLogTarget, "delete_file: recursively removed directory '{}' ({} file(s))", shown, scan.files.size());
  return json{{"file", shown},
              {"deleted", true},
              {"is_directory", true},
              {"files_deleted", scan.files.size()},
              {"backup_ids", *removed}};
}

// The refusal of what a deletion could not bring back, or of a directory without "recursive".
std::optional<BridgeResponse> refuse_entry(const Request& r, write_pipeline::EntryKind kind, const std::string& shown) {
  using write_pipeline::EntryKind;
  switch (kind) {
    case EntryKind::Missing:
      return BridgeResponse::error(r.req.id, "file_not_found", "delete_file: file not found: " + shown);
    case EntryKind::Symlink:
      return BridgeResponse::error(
          r.req.id, "invalid_request",
          fmt::format("delete_file: refusing to delete symlink '{}'; symlink undo is not supported", shown));
    // Reached only when `recursive` is false, since delete_path sends recursive directories to
    // delete_directory before asking here.
    case EntryKind::Directory:
      return BridgeResponse::error(
          r.req.id, "invalid_request",
          fmt::format("delete_file: '{}' is a directory. Pass recursive: true to delete it with all contents.", shown));
    case EntryKind::Other:
      return BridgeResponse::error(
          r.req.id, "unsupported_directory_contents",
          fmt::format("delete_file: refusing to delete unsupported non-regular file '{}'; undo cannot restore this "
                      "file type",
                      shown));
    case EntryKind::HardLinked:
      return BridgeResponse::error(
          r.req.id, "unsupported_directory_contents",
          fmt::format("delete_file: refusing to delete hard-linked file '{}'; undo cannot restore hard-link topology",
                      shown));
    // The only kind that may go on to remove_file. The switch has no default, so a compiler that
    // warns about unhandled enumerators points out a newly added kind, which would otherwise reach
    // the nullopt below and be deleted.
    case EntryKind::Regular: break;
  }
  return std::nullopt;
}

// Deletes one path and returns its JSON entry, or the complete error answer. The order matters:
// the path check comes before the entry is inspected, and the kind is settled before any backup or
// removal starts.
tl::expected<json, BridgeResponse> delete_path(const Request& r, const std::string& shown, bool recursive) {
  // The directory is resolved; the final name is not, so a link is examined as a link.
  auto resolved = r.ctx.validate_path_no_follow(r.req.id, shown);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  const fs::path& path = *resolved;
  auto kind = write_pipeline::inspect_entry(path);
  if (!kind) return tl::unexpected(io_error(r, fmt::format("delete_file: failed to inspect '{}': {}", shown, kind.error())));
  if (*kind == write_pipeline::EntryKind::Directory && recursive) return delete_directory(r, path, shown);
  if (auto refused = refuse_entry(r, *kind, shown)) return tl::unexpected(std::move(*refused));
  auto removed = write_pipeline::remove_file(r.op, path, "delete_file: pre-delete backup");
  if (!removed && removed.error().backup) return tl::unexpected(removed.error().backup->to_response(r.req.id));
  if (!removed) return tl::unexpected(io_error(r, "delete_file: failed to delete: " + removed.error().os_text));
  log::debug(kLogTarget, "delete_file: {}", shown);
  json out{{"file", shown}, {"deleted", true}};
  // `*removed` is the success value, itself optional. Without a backup id the key is left out
  // rather than set to null.
  if (*removed) out["backup_id"] = **removed;
  return out;
}

}  // namespace

std::string offending_message(const std::vector<std::string>& offending) {
  // The min keeps the end iterator inside the list when it holds fewer than five paths.
  std::vector<std::string> shown(offending.begin(), offending.begin() + std::min(offending.size(), kOffendingShown));
  std::string out = fmt::format(
      "qor_delete with recursive: true does not yet support directory trees containing symlinks, empty directories, "
      "hard links, sockets, device nodes, or other non-regular files. Restore would not recover these entries "
      "atomically. Offending path(s): {}",
      fmt::join(shown, ", "));
  // With 7 offending paths the first 5 are listed and ", ... and 2 more" follows; with exactly 5
  // nothing is added.
  if (offending.size() > kOffendingShown) out += fmt::format(", ... and {} more", offending.size() - kOffendingShown);
  return out;
}

tl::expected<DeleteFileParams, BridgeResponse> read_delete_file_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "delete_file", params::Wording::Required);
  DeleteFileParams p;
  // An empty array still selects the list form: handle then answers with `complete` true and two
  // empty lists. A `files` of another type is passed over and `file` is tried instead.
  if (const json* files = in.member("files"); files && files->is_array()) {
    p.files = files->get<std::vector<json>>();
  } else if (const std::string* file = in.loose_string("file")) {
    p.file = *file;
  } else {
    return tl::unexpected(params::missing(req.id, "delete_file", {"file", "files"}));
  }
  p.recursive = in.loose_flag("recursive");
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const DeleteFileParams& p, context::AppContext& ctx) {
  // Built once, before the paths are walked, so that all removals of a list go through the same
  // operation and session.
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  Request r{req, ctx, op};
  if (!p.files) {
    auto one = delete_path(r, p.file, p.recursive);
    if (!one) return std::move(one.error());
    return BridgeResponse::success(req.id, std::move(*one));
  }
  // Each path on its own: a failure skips that path and leaves the deletions before it standing.
  json deleted = json::array(), skipped = json::array();
  for (const auto& element : *p.files) {
    if (!element.is_string()) {
      // The element goes back as the JSON value it was, so the caller can tell which one was
      // meant: 7 is reported as the number 7.
      skipped.push_back({{"file", element}, {"reason", "not a string"}});
      continue;
    }
    const std::string shown = element.get<std::string>();
    auto one = delete_path(r, shown, p.recursive);
    if (one) {
      deleted.push_back(std::move(*one));
      continue;
    }
    // A failed deletion arrives as a whole error answer; only its message is kept here, and a
    // generic text stands in when the data holds no string under that key.
    const json& data = one.error().data;
    const json* message = json_reader::member_or_null(data, "message");
    skipped.push_back({{"file", shown}, {"reason", message && message->is_string() ? *message : json("delete failed")}});
  }
  // Read before `skipped` is moved into the answer, since a moved-from array would look empty. The
  // list form answers success even when paths failed, so callers must look at `complete`: for
  // ["a.txt", 7] with a.txt deleted it is false, with one entry in each list.
  const bool complete = skipped.empty();
  return BridgeResponse::success(
      req.id, json{{"complete", complete}, {"deleted", std::move(deleted)}, {"skipped_files", std::move(skipped)}});
}

}  // namespace qor::commands::delete_file
