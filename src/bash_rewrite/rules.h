// The shell tool's rewrite rules: the commonest read-only shell lines (grep, rg, find, cat, sed -n,
// ls) and appends (cat with a heredoc, echo) recognised word by word and turned into a request for
// one of the bridge's own tools, whose answer is then shaped as the shell's. A rule takes a line
// only when it understands every word of it; anything else (an unknown flag, a second path, a
// pipe, an expansion) is left to the shell. Running the tool is apart (bash_rewrite/tool_runner.h):
// what is here reads the command text and shapes answers, and runs nothing.
//
// Pure but for parse_ls, which looks at the directory it would list; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bash_rewrite/shell_tokenizer.h"
#include "support/protocol.h"

namespace qor::bash_rewrite::rules {

// ".": the working directory, as the relative path that commands show. ls lists it when named no
// path; ast_replace takes it as its base directory when no project root is configured.
inline std::filesystem::path default_path() { return "."; }

// --- Recognisers: the target tool's parameters, or nothing when the line is not understood ---

// `grep` or `rg` (`command_word`) with the flags -i -n -r -w, a pattern and at most one path; for
// grep the pattern is a basic regular expression, carried over to the tool's dialect. The final
// pattern must compile as the grep tool compiles it.
std::optional<nlohmann::json> parse_search(std::string_view command, std::string_view command_word);
// find DIR -name P, optionally with -type f before or after.
std::optional<nlohmann::json> parse_find(std::string_view command);
// cat FILE.
std::optional<nlohmann::json> parse_cat(std::string_view command);
// cat >> FILE with a heredoc, or echo WORDS >> FILE.
std::optional<nlohmann::json> parse_cat_append(std::string_view command);
// sed -n 'A,Bp' FILE, B also written +N (N lines after A).
std::optional<nlohmann::json> parse_sed(std::string_view command);
// ls with -a flags and at most one directory. The directory is judged where the read tool will look
// for it: a relative path under `base` (the project root; empty for the working directory).
std::optional<nlohmann::json> parse_ls(std::string_view command, const std::filesystem::path& base);

// The same recognisers over a command already tokenized, so that trying every rule reads the line
// once.
std::optional<nlohmann::json> parse_search(const shell_tokenizer::TokenizedCommand& cmd, std::string_view command_word);
std::optional<nlohmann::json> parse_find(const shell_tokenizer::TokenizedCommand& cmd);
std::optional<nlohmann::json> parse_cat(const shell_tokenizer::TokenizedCommand& cmd);
std::optional<nlohmann::json> parse_cat_append(const shell_tokenizer::TokenizedCommand& cmd);
std::optional<nlohmann::json> parse_sed(const shell_tokenizer::TokenizedCommand& cmd);
std::optional<nlohmann::json> parse_ls(const shell_tokenizer::TokenizedCommand& cmd, const std::filesystem::path& base);

// --- Outcome of one rewrite ---

// The tool answered: its response, shaped as the shell's (the caller puts its own id on it).
struct Handled {
  protocol::BridgeResponse response;
};
// The tool failed, or the line is no longer recognised: why, for the log; the shell runs the line.
struct Declined {
  std::string reason;
};
using RewriteOutcome = std::variant<Handled, Declined>;

// --- The rule table ---

enum class RuleKind { Grep, Rg, Find, Cat, CatAppend, Sed, Ls };

// One rule: a constant value, shared freely.
struct RewriteRule {
  RuleKind kind;
  std::string_view name;     // the rule's name in logs
  std::string_view target;   // the tool command it runs
  std::string_view label;    // the tool's short name in answers and refusals
  std::string_view refusal;  // the reason when the line is not this rule's

  // The target's parameters for the line, or nothing. `base` is where relative paths lead, as for
  // parse_ls.
  std::optional<nlohmann::json> recognise(const shell_tokenizer::TokenizedCommand& cmd,
                                          const std::filesystem::path& base) const;
  std::optional<nlohmann::json> recognise(std::string_view command, const std::filesystem::path& base) const;
  bool matches(std::string_view command, const std::filesystem::path& base) const {
    return recognise(command, base).has_value();
  }
};

// In the order they are tried; the first that recognises a line is the only one run.
inline constexpr std::array<RewriteRule, 7> kRules = {{
    {RuleKind::Grep, "grep", "grep", "grep", "not a grep rewrite"},
    {RuleKind::Rg, "rg", "grep", "grep", "not an rg rewrite"},
    {RuleKind::Find, "find", "glob", "glob", "not a find rewrite"},
    {RuleKind::Cat, "cat", "read", "read", "not a cat rewrite"},
    {RuleKind::CatAppend, "cat_append", "shell_append", "edit", "not an append rewrite"},
    {RuleKind::Sed, "sed", "read", "read", "not a sed rewrite"},
    {RuleKind::Ls, "ls", "read", "read", "not an ls rewrite"},
}};

// --- Requests and answers ---

// The request a rule hands its tool: id "bash_rewrite", the bash request's session when it had one.
protocol::RawRequest tool_request(std::string_view command, nlohmann::json params,
                                  const std::optional<std::string>& session_id);

// A tool's answer as a rule's outcome: a failure declines with "{label} declined: {reason}"; a
// success is handled with its text and a line pointing at the tool.
RewriteOutcome tool_outcome(protocol::BridgeResponse response, std::string_view label);

// The grep tool's answer to a grep or rg line, as tool_outcome shapes it, but the line after the
// matches sends the agent to the search tool the harness registered: "qor_search" when
// `search_tool_registered`, else "grep".
RewriteOutcome search_outcome(protocol::BridgeResponse response, bool search_tool_registered);

// A tool body as plain text: its "output", "text", "content" or "message" string, else its
// "entries" strings one a line, else the body as indented JSON.
std::string response_text(const nlohmann::json& body);

// The response with `text` as its "output", and in the first of "text", "content", "message" that
// holds a string; a body that is no object becomes {"output": text}. Id and success stay.
protocol::BridgeResponse to_bash_output(protocol::BridgeResponse response, std::string text);

// The reason a failed tool gives: its "message", else its "code", else "error".
std::string failure_reason(const nlohmann::json& body);

}  // namespace qor::bash_rewrite::rules
