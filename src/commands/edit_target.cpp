/*
 * Resolves the requested file through the path check, confirms that it exists, then reads it
 * whole, stopping at the first step that fails.
 */
#include "commands/edit_target.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "context/context.h"
#include "write_pipeline/file_write.h"

namespace qor::commands {

tl::expected<EditTarget, protocol::BridgeResponse> read_edit_target(const protocol::RawRequest& req,
                                                                    const context::AppContext& ctx,
                                                                    const std::string& file) {
  auto resolved = ctx.validate_path(req.id, file);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  // Any stat failure, a dangling symlink included, is answered as a missing file; a file that
  // exists but can't be read gets the same code below, with the read's reason.
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    return tl::unexpected(error::QorError(error::FileNotFound{file}).to_response(req.id));
  }
  auto text = write_pipeline::read_user_text(*resolved);
  if (!text) {
    return tl::unexpected(
        protocol::BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: {}", file, text.error())));
  }
  return EditTarget{std::move(*resolved), std::move(*text)};
}

}  // namespace qor::commands
