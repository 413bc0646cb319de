// Runs the rewrite rules: the first rule that recognises a shell line has its tool's request built
// in memory and handed to the runner the caller lends, which passes it through the bridge's command
// table (its NUL check and gates apply as to any request); the tool's answer is then shaped as the
// shell's. Nothing here names a command handler or the application context.
//
// Main thread, like the handlers the runner reaches.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bash_rewrite/rules.h"
#include "config/config.h"
#include "support/protocol.h"

namespace qor::bash_rewrite::tool_runner {

// Runs a built request through the command table on the caller's thread; the command's answer.
using RequestRunner = std::function<protocol::BridgeResponse(const protocol::RawRequest&)>;

// Which rule took the line and what came of it.
struct RuleOutcome {
  const rules::RewriteRule* rule;
  rules::RewriteOutcome outcome;
};

// The directory the rules judge relative paths against: where the tools resolve them (the project
// root; empty for the working directory).
std::filesystem::path rule_base(const config::Config& config);

// The rule's rewrite of `command`: declined with the rule's refusal when it does not recognise
// the line, else the tool's answer as the rule's outcome.
rules::RewriteOutcome rewrite(const rules::RewriteRule& rule, std::string_view command,
                              const std::optional<std::string>& session_id, const config::Config& config,
                              const RequestRunner& run);

// The first rule that recognises `command`, run; nothing when no rule does.
std::optional<RuleOutcome> try_rewrite(std::string_view command, const std::optional<std::string>& session_id,
                                       const config::Config& config, const RequestRunner& run);

}  // namespace qor::bash_rewrite::tool_runner
