// Runs the rewrite rules: the first rule that recognises a shell line calls its tool's handler
// in-process, on the caller's thread, with a request built in memory (never through the command
// table), and shapes the tool's answer as the shell's. The only part of the rules that reaches up
// to the command handlers.
//
// Main thread: the handlers borrow the application context for the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bash_rewrite/rules.h"

namespace qor::context {
class AppContext;
}

namespace qor::bash_rewrite::tool_runner {

// Which rule took the line and what came of it.
struct RuleOutcome {
  const rules::RewriteRule* rule;
  rules::RewriteOutcome outcome;
};

// The directory the rules judge relative paths against: where the tools resolve them.
std::filesystem::path rule_base(const context::AppContext& ctx);

// The rule's rewrite of `command`: declined with the rule's refusal when it does not recognise
// the line, else the tool's answer as the rule's outcome.
rules::RewriteOutcome rewrite(const rules::RewriteRule& rule, std::string_view command,
                              const std::optional<std::string>& session_id, context::AppContext& ctx);

// The first rule that recognises `command`, run; nothing when no rule does.
std::optional<RuleOutcome> try_rewrite(std::string_view command, const std::optional<std::string>& session_id,
                                       context::AppContext& ctx);

}  // namespace qor::bash_rewrite::tool_runner
