#include "bash_rewrite/tool_runner.h"

#include <fmt/format.h>

// A rule answers with the read, glob, grep or edit_match handler in-process (see check_layers).
#include "commands/edit_match.h"
#include "commands/glob.h"
#include "commands/grep.h"
#include "commands/read.h"
#include "context/context.h"

namespace qor::bash_rewrite::tool_runner {

namespace {

using protocol::BridgeResponse;
using protocol::RawRequest;

// A handler as the command table would run it: its parameter reader first.
template <typename Read, typename Handle>
BridgeResponse call(const RawRequest& req, Read read, Handle handle, context::AppContext& ctx) {
  auto params = read(req);
  if (!params) return std::move(params.error());
  return handle(req, *params, ctx);
}

// A regular file, or nothing yet. Appending in-process to anything else would act on the bridge
// itself: /dev/stdout is its protocol stream, and opening a FIFO nobody reads stops it.
bool appendable(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return true;
  return !ec && std::filesystem::is_regular_file(st);
}

rules::RewriteOutcome run(const rules::RewriteRule& rule, nlohmann::json params,
                          const std::optional<std::string>& session_id, context::AppContext& ctx) {
  const RawRequest req = rules::tool_request(rule.target, std::move(params), session_id);
  switch (rule.kind) {
    case rules::RuleKind::Grep:
    case rules::RuleKind::Rg:
      return commands::grep::bash_grep_output(
          call(req, commands::grep::read_grep_params, commands::grep::handle, ctx), ctx);
    case rules::RuleKind::Find:
      return rules::tool_outcome(call(req, commands::glob::read_glob_params, commands::glob::handle, ctx),
                                 rule.label);
    case rules::RuleKind::CatAppend: {
      const std::string file = req.params.value("file", "");
      if (!appendable(ctx.resolve_unchecked(file))) {
        return rules::Declined{fmt::format("{} declined: not a regular file: {}", rule.label, file)};
      }
      // The shell's ">>": exactly the bytes, and an open that fails where a directory is missing.
      return rules::tool_outcome(
          call(req, commands::edit_match::read_append_params, commands::edit_match::append_as_shell, ctx),
          rule.label);
    }
    case rules::RuleKind::Cat:
    case rules::RuleKind::Sed: {
      BridgeResponse read = call(req, commands::read::read_read_params, commands::read::handle, ctx);
      // The reader lists a directory; cat and sed refuse one.
      if (read.is_success && read.data.is_object() && read.data.contains("entries")) {
        return rules::Declined{fmt::format("{} declined: not a file: {}", rule.label, req.params.value("file", ""))};
      }
      return rules::tool_outcome(std::move(read), rule.label);
    }
    case rules::RuleKind::Ls:
      return rules::tool_outcome(call(req, commands::read::read_read_params, commands::read::handle, ctx),
                                 rule.label);
  }
  return rules::Declined{std::string(rule.refusal)};
}

}  // namespace

std::filesystem::path rule_base(const context::AppContext& ctx) {
  return ctx.config.project_root.value_or(std::filesystem::path());
}

rules::RewriteOutcome rewrite(const rules::RewriteRule& rule, std::string_view command,
                              const std::optional<std::string>& session_id, context::AppContext& ctx) {
  std::optional<nlohmann::json> params = rule.recognise(command, rule_base(ctx));
  if (!params) return rules::Declined{std::string(rule.refusal)};
  return run(rule, std::move(*params), session_id, ctx);
}

std::optional<RuleOutcome> try_rewrite(std::string_view command, const std::optional<std::string>& session_id,
                                       context::AppContext& ctx) {
  // One reading of the line serves every rule.
  const std::optional<shell_tokenizer::TokenizedCommand> cmd = shell_tokenizer::tokenize(command);
  if (!cmd) return std::nullopt;
  const std::filesystem::path base = rule_base(ctx);
  for (const rules::RewriteRule& rule : rules::kRules) {
    std::optional<nlohmann::json> params = rule.recognise(*cmd, base);
    if (params) return RuleOutcome{&rule, run(rule, std::move(*params), session_id, ctx)};
  }
  return std::nullopt;
}

}  // namespace qor::bash_rewrite::tool_runner
