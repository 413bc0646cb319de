/*
 * Replaces or creates one file and reports the change. The handler first settles whether the file
 * exists, because that decides between recording a creation and taking a backup. It then makes
 * missing parent directories, writes, and compares the old text with the new one for the answer.
 * The order matters: the old text and the backup must be taken before the write replaces the
 * content.
 */
#include "commands/write.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "backup/files.h"
#include "commands/params.h"
#include "context/context.h"
#include "support/log.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/road.h"
#include "support/error.h"

namespace qor::commands::write {
namespace fs = std::filesystem;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::write";

// Since stat follows symbolic links, a link whose target is missing counts as absent. So does a
// path for which stat fails for another reason, such as a directory that may not be searched.
bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

tl::expected<WriteParams, BridgeResponse> read_write_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "write", params::Wording::Required);
  WriteParams p;
  in.required("file", p.file);
  in.required("content", p.content);
  if (!in) return tl::unexpected(in.error(req.id));
  // Anything but a JSON false keeps the default.
  if (const auto* v = in.member("create_dirs"); v && v->is_boolean()) p.create_dirs = v->get<bool>();
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  return write_pipeline::with_edit_options(read_write_params(req), req.params);
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  const fs::path& path = *resolved;

  // Must be asked before the write, after which the file exists in both cases.
  const bool created = !exists_following_links(path);
  std::string old_text;
  write_pipeline::FileEdit file_edit(op, p.options, path);
  if (created) {
    file_edit.record_creation("write: file created by write");
  } else {
    // The old text serves only the diff and the no_op mark, so a failed read is logged and the
    // write goes on. A failed backup, in contrast, ends the request before the file is touched.
    if (auto text = write_pipeline::read_user_text(path)) {
      old_text = std::move(*text);
    } else {
      log::warn(kLogTarget, "write: failed to read existing file before diff for {}: {}", p.file, text.error());
    }
    if (auto backed = file_edit.back_up("write: pre-write backup"); !backed) return backed.error().to_response(req.id);
  }

  if (p.create_dirs && path.has_parent_path()) {
    // The overloads that take an error code report a failure there instead of throwing, which lets
    // it become an ordinary error answer.
    std::error_code ec;
    const fs::path parent = path.parent_path();
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        // The edit has already been recorded or backed up, so it is given up here, as no write
        // will follow.
        file_edit.abandon();
        return BridgeResponse::error(req.id, "invalid_request",
                                     "write: failed to create directories: " + error::os_error_text(ec));
      }
    }
  }

  auto written = file_edit.write(p.content, write_pipeline::FileEdit::Watched::Report);
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "write: {}", p.file);

  nlohmann::json body{{"file", p.file}, {"created", created}};
  write_pipeline::add_result_fields(*written, body);
  // A text reported by the pipeline takes precedence over the requested content, and both the
  // no_op test and the diff go by it.
  const std::string new_text = written->text_after.value_or(p.content);
  // Creating an empty file also has equal old and new texts, both empty, but it is a change; hence
  // the test of `created`.
  if (!created && new_text == old_text) body["no_op"] = true;
  write_pipeline::add_diff(p.options, old_text, new_text, body);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::write
