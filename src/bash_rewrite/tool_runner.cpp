#include "bash_rewrite/tool_runner.h"

#include <fmt/format.h>

namespace qor::bash_rewrite::tool_runner {

namespace {

using protocol::BridgeResponse;
using protocol::RawRequest;

// A regular file, or nothing yet. Appending in-process to anything else would act on the bridge
// itself: /dev/stdout is its protocol stream, and opening a FIFO nobody reads stops it.
bool appendable(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return true;
  return !ec && std::filesystem::is_regular_file(st);
}

rules::RewriteOutcome run_rule(const rules::RewriteRule& rule, nlohmann::json params,
                               const std::optional<std::string>& session_id, const config::Config& config,
                               const RequestRunner& run) {
  const RawRequest req = rules::tool_request(rule.target, std::move(params), session_id);
  switch (rule.kind) {
    case rules::RuleKind::Grep:
    case rules::RuleKind::Rg:
      return rules::search_outcome(run(req), config.qor_search_registered);
    case rules::RuleKind::Find:
    case rules::RuleKind::Ls:
      return rules::tool_outcome(run(req), rule.label);
    case rules::RuleKind::CatAppend: {
      const std::string file = req.params.value("file", "");
      // Where the edit will open it: relative paths under the project root.
      if (!appendable(rule_base(config) / file)) {
        return rules::Declined{fmt::format("{} declined: not a regular file: {}", rule.label, file)};
      }
      return rules::tool_outcome(run(req), rule.label);
    }
    case rules::RuleKind::Cat:
    case rules::RuleKind::Sed: {
      BridgeResponse read = run(req);
      // The reader lists a directory; cat and sed refuse one.
      if (read.is_success && read.data.is_object() && read.data.contains("entries")) {
        return rules::Declined{fmt::format("{} declined: not a file: {}", rule.label, req.params.value("file", ""))};
      }
      return rules::tool_outcome(std::move(read), rule.label);
    }
  }
  return rules::Declined{std::string(rule.refusal)};
}

}  // namespace

std::filesystem::path rule_base(const config::Config& config) {
  return config.project_root.value_or(std::filesystem::path());
}

rules::RewriteOutcome rewrite(const rules::RewriteRule& rule, std::string_view command,
                              const std::optional<std::string>& session_id, const config::Config& config,
                              const RequestRunner& run) {
  std::optional<nlohmann::json> params = rule.recognise(command, rule_base(config));
  if (!params) return rules::Declined{std::string(rule.refusal)};
  return run_rule(rule, std::move(*params), session_id, config, run);
}

std::optional<RuleOutcome> try_rewrite(std::string_view command, const std::optional<std::string>& session_id,
                                       const config::Config& config, const RequestRunner& run) {
  // One reading of the line serves every rule.
  const std::optional<shell_tokenizer::TokenizedCommand> cmd = shell_tokenizer::tokenize(command);
  if (!cmd) return std::nullopt;
  const std::filesystem::path base = rule_base(config);
  for (const rules::RewriteRule& rule : rules::kRules) {
    std::optional<nlohmann::json> params = rule.recognise(*cmd, base);
    if (params) return RuleOutcome{&rule, run_rule(rule, std::move(*params), session_id, config, run)};
  }
  return std::nullopt;
}

}  // namespace qor::bash_rewrite::tool_runner
