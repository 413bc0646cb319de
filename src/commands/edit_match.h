// "edit_match": finds a piece of text in a file (exactly, else by the fuzzy line passes) and puts
// other text in its place, through the write pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "support/protocol.h"
#include "write_pipeline/options.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::edit_match {

struct EditMatchParams {
  std::string file;         // required: the file (a glob pattern selects several files)
  std::string match;        // required, not empty: the text to find
  std::string replacement;  // required, may be empty: the text put in its place
  // 0-based index of the match to replace when there are several; any JSON integer counts
  // (a negative one is always out of range), anything else is absent.
  std::optional<std::int64_t> occurrence;
  // Replace every match: a JSON true under "replace_all" or its alias "replaceAll".
  bool replace_all = false;
};
tl::expected<EditMatchParams, protocol::BridgeResponse> read_edit_match_params(const protocol::RawRequest& req);

// The append mode's parameters ("op": "append"). A snake_case key decides whenever it is present;
// its camel-case alias is read only in its absence.
struct AppendParams {
  std::string file;            // "file" or "filePath", required; glob characters are plain
  std::string append_content;  // "append_content" or "appendContent", required, may be empty
  // "create_dirs" or "createDirs": a boolean's value; any other value counts as true.
  bool create_dirs = true;
};
tl::expected<AppendParams, protocol::BridgeResponse> read_append_params(const protocol::RawRequest& req);

// What the handler receives: the mode's parameters (the append mode's when "op" is the string
// "append") and the edit's options. The command table runs the reader before it.
struct Params {
  std::variant<EditMatchParams, AppendParams> mode;
  write_pipeline::EditOptions options;
};
tl::expected<Params, protocol::BridgeResponse> read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx);

// The append as the shell's ">>" makes it, for a shell line answered in-process: the bytes and
// nothing else. No directory is made (a missing one fails the open), nothing formats the file and
// no syntax test can fail the answer once the bytes are written; the backup or tombstone is kept,
// so undo takes the append back. The answer holds "ok", "file", "created", "bytes_written" and
// "backup_id".
protocol::BridgeResponse append_as_shell(const protocol::RawRequest& req, const AppendParams& p,
                                         context::AppContext& ctx);

}  // namespace qor::commands::edit_match
