// ast_replace: the agent's codemod. Every match of a structural pattern in the scope is replaced
// by a template filled with the match's meta-variables. A dry run (the default) answers with a
// unified diff per changed file; a write is all or nothing: every new text must parse and every
// file is backed up (all under the request's operation id, so one undo takes the request back)
// and opened for writing before the first file is written, and a failed write puts back every
// file already written.
//
// The handler runs on the main thread and does all checking, backing up and writing there, one
// file after the other; only the rewriting itself (structural/rewrite.h) runs on the data-parallel
// pool's workers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "structural/rewrite.h"
#include "support/protocol.h"
#include "write_pipeline/transaction.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::ast_replace {

struct AstReplaceParams {
  std::string pattern;              // required
  std::string rewrite;              // required; empty deletes every match
  std::optional<std::string> lang;  // required, but the template is checked before its absence
  std::vector<std::string> paths;   // string elements only; none: the project
  std::vector<std::string> globs;   // "!" excludes
  bool dry_run = true;              // false only for a JSON false
};

tl::expected<AstReplaceParams, protocol::BridgeResponse> read_ast_replace_params(const protocol::RawRequest& req);

using structural::FileRewrite;

using write_pipeline::FileWriter;

// The write of the rewritten files, in phases: check every path and parse every new text; refuse
// when any did not parse; back up every file; open every file for writing; write them in order
// with `write`, as one transaction (write_pipeline/transaction.h). The write entries ({file,
// replacements, backup_id}), or the refusal.
tl::expected<nlohmann::json, protocol::BridgeResponse> write_rewrites(const std::string& id,
                                                                      context::AppContext& ctx,
                                                                      const std::string& session,
                                                                      const std::string& op_id,
                                                                      const std::vector<FileRewrite>& rewrites,
                                                                      const FileWriter& write);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const AstReplaceParams& p, context::AppContext& ctx);

}  // namespace qor::commands::ast_replace
