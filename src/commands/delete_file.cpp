#include "commands/delete_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "backup/files.h"
#include "commands/params.h"
#include "context/context.h"
#include "context/lsp_sync.h"
#include "ignore/walk.h"
#include "support/log.h"
#include "write_pipeline/steps.h"

namespace qor::commands::delete_file {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::delete_file";
constexpr std::size_t kOffendingShown = 5;

using backup::files::os_error_text;

struct Request {
  const protocol::RawRequest& req;
  context::AppContext& ctx;
  std::string session;
  std::string op_id;
};

BridgeResponse io_error(const Request& r, std::string message) {
  return BridgeResponse::error(r.req.id, "io_error", std::move(message));
}

// Every entry below `dir`, links never followed, hidden names and ignored files included.
ignore::Walker tree_walker(const fs::path& dir) {
  ignore::WalkOptions opts;
  opts.rules.git_ignore = opts.rules.git_exclude = opts.rules.git_global = opts.rules.dot_ignore = false;
  opts.global_excludes.emplace();
  opts.skip_hidden = false;
  opts.parents = false;
  return ignore::Walker(dir, std::move(opts));
}

struct TreeScan {
  std::vector<std::string> offending;  // what a restore could not bring back
  std::vector<std::string> files;      // the regular files, in walk order
  std::optional<std::string> failure;  // the first listing or inspection failure
};

TreeScan scan_tree(const fs::path& dir) {
  TreeScan scan;
  // Directories on the way down, each with whether anything was found in it yet: a directory is
  // known to be empty when the walk leaves it.
  struct Open {
    std::string path;
    std::size_t depth;
    bool has_entries;
  };
  std::vector<Open> open;
  auto close_to = [&](std::size_t depth) {
    while (!open.empty() && open.back().depth >= depth) {
      if (!open.back().has_entries) scan.offending.push_back(open.back().path);
      open.pop_back();
    }
  };
  tree_walker(dir).run(
      [&](const ignore::Entry& e) {
        if (scan.failure) return false;
        close_to(e.depth);
        if (!open.empty()) open.back().has_entries = true;
        switch (e.type) {
          case ignore::FileType::Dir: open.push_back({e.path, e.depth, false}); break;
          case ignore::FileType::File: {
            struct stat st;
            if (::lstat(e.path.c_str(), &st) != 0) {
              scan.failure = os_error_text(errno);
              return false;
            }
            if (!S_ISREG(st.st_mode) || st.st_nlink >= 2) {
              scan.offending.push_back(e.path);
            } else {
              scan.files.push_back(e.path);
            }
            break;
          }
          case ignore::FileType::Symlink:
          case ignore::FileType::Other: scan.offending.push_back(e.path); break;
        }
        return true;
      },
      [&](const ignore::WalkError& err) {
        if (!scan.failure) scan.failure = err.message;
      });
  if (!scan.failure) close_to(0);
  return scan;
}

tl::expected<json, BridgeResponse> delete_directory(const Request& r, const fs::path& dir, const std::string& shown) {
  TreeScan scan = scan_tree(dir);
  if (scan.failure) {
    return tl::unexpected(io_error(r, fmt::format("delete_file: failed to validate directory '{}': {}", shown, *scan.failure)));
  }
  if (!scan.offending.empty()) {
    return tl::unexpected(
        BridgeResponse::error(r.req.id, "unsupported_directory_contents", offending_message(scan.offending)));
  }
  json backup_ids = json::array();
  for (const auto& file : scan.files) {
    auto backed = write_pipeline::backup_before_edit(r.ctx.backups, r.session, file,
                                                     "delete_file: pre-delete backup (directory contents)", r.op_id);
    if (!backed) {
      return tl::unexpected(BridgeResponse::error_str(
          r.req.id, backed.error().code(),
          fmt::format("delete_file: backup failed for '{}' inside '{}': {}", file, shown, backed.error().message())));
    }
    if (*backed) backup_ids.push_back(**backed);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    return tl::unexpected(
        io_error(r, fmt::format("delete_file: failed to remove directory '{}': {}", shown, os_error_text(ec))));
  }
  for (const auto& file : scan.files) context::notify_watched_file_change(r.ctx, file, context::kFileDeleted);
  log::debug(kLogTarget, "delete_file: recursively removed directory '{}' ({} file(s))", shown, scan.files.size());
  return json{{"file", shown},
              {"deleted", true},
              {"is_directory", true},
              {"files_deleted", scan.files.size()},
              {"backup_ids", std::move(backup_ids)}};
}

tl::expected<json, BridgeResponse> delete_path(const Request& r, const std::string& shown, bool recursive) {
  // The directory is resolved; the final name is not, so a link is examined as a link.
  auto resolved = r.ctx.validate_path_no_follow(r.req.id, shown);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  const fs::path& path = *resolved;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return tl::unexpected(BridgeResponse::error(r.req.id, "file_not_found", "delete_file: file not found: " + shown));
    }
    return tl::unexpected(io_error(r, fmt::format("delete_file: failed to inspect '{}': {}", shown, os_error_text(errno))));
  }
  if (S_ISLNK(st.st_mode)) {
    return tl::unexpected(BridgeResponse::error(
        r.req.id, "invalid_request",
        fmt::format("delete_file: refusing to delete symlink '{}'; symlink undo is not supported", shown)));
  }
  if (S_ISDIR(st.st_mode)) {
    if (recursive) return delete_directory(r, path, shown);
    return tl::unexpected(BridgeResponse::error(
        r.req.id, "invalid_request",
        fmt::format("delete_file: '{}' is a directory. Pass recursive: true to delete it with all contents.", shown)));
  }
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(BridgeResponse::error(
        r.req.id, "unsupported_directory_contents",
        fmt::format("delete_file: refusing to delete unsupported non-regular file '{}'; undo cannot restore this file "
                    "type",
                    shown)));
  }
  if (st.st_nlink >= 2) {
    return tl::unexpected(BridgeResponse::error(
        r.req.id, "unsupported_directory_contents",
        fmt::format("delete_file: refusing to delete hard-linked file '{}'; undo cannot restore hard-link topology",
                    shown)));
  }
  auto backed = write_pipeline::backup_before_edit(r.ctx.backups, r.session, path, "delete_file: pre-delete backup",
                                                   r.op_id);
  if (!backed) return tl::unexpected(backed.error().to_response(r.req.id));
  if (::unlink(path.c_str()) != 0) return tl::unexpected(io_error(r, "delete_file: failed to delete: " + os_error_text(errno)));
  context::notify_watched_file_change(r.ctx, path, context::kFileDeleted);
  log::debug(kLogTarget, "delete_file: {}", shown);
  json out{{"file", shown}, {"deleted", true}};
  if (*backed) out["backup_id"] = **backed;
  return out;
}

}  // namespace

std::string offending_message(const std::vector<std::string>& offending) {
  std::vector<std::string> shown(offending.begin(), offending.begin() + std::min(offending.size(), kOffendingShown));
  std::string out = fmt::format(
      "qor_delete with recursive: true does not yet support directory trees containing symlinks, empty directories, "
      "hard links, sockets, device nodes, or other non-regular files. Restore would not recover these entries "
      "atomically. Offending path(s): {}",
      fmt::join(shown, ", "));
  if (offending.size() > kOffendingShown) out += fmt::format(", ... and {} more", offending.size() - kOffendingShown);
  return out;
}

tl::expected<DeleteFileParams, BridgeResponse> read_delete_file_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "delete_file", params::Wording::Required);
  DeleteFileParams p;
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

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  Request r{req, ctx, req.session_or_default(), write_pipeline::new_op_id()};
  auto p = read_delete_file_params(req);
  if (!p) return std::move(p.error());
  if (!p->files) {
    auto one = delete_path(r, p->file, p->recursive);
    if (!one) return std::move(one.error());
    return BridgeResponse::success(req.id, std::move(*one));
  }
  // Each path on its own: a failure skips that path and leaves the deletions before it standing.
  json deleted = json::array(), skipped = json::array();
  for (const auto& element : *p->files) {
    if (!element.is_string()) {
      skipped.push_back({{"file", element}, {"reason", "not a string"}});
      continue;
    }
    const std::string shown = element.get<std::string>();
    auto one = delete_path(r, shown, p->recursive);
    if (one) {
      deleted.push_back(std::move(*one));
      continue;
    }
    const json& data = one.error().data;
    const json* message = params::member(data, "message");
    skipped.push_back({{"file", shown}, {"reason", message && message->is_string() ? *message : json("delete failed")}});
  }
  const bool complete = skipped.empty();
  return BridgeResponse::success(
      req.id, json{{"complete", complete}, {"deleted", std::move(deleted)}, {"skipped_files", std::move(skipped)}});
}

}  // namespace qor::commands::delete_file
