/*
 * Recognises a few simple shell commands that a tool can answer instead, and shapes the tool's
 * answer as bash output. The parsers take tokenised words and return the tool's JSON parameters,
 * or nothing when the words do not fit the form they know; the overloads taking text tokenise
 * first. RewriteRule::recognise picks the parser by its kind, and tool_request wraps the
 * parameters in a request. Afterwards tool_outcome or search_outcome turns the response into
 * Handled output ending in a hint, or into Declined with a reason. parse_ls also looks at the file
 * system.
 */
#include "bash_rewrite/rules.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "bash_rewrite/basic_regex.h"
#include "lexical/pattern.h"

namespace qor::bash_rewrite::rules {

namespace {

using nlohmann::json;
using shell_tokenizer::TokenizedCommand;

constexpr std::uint64_t kSearchMaxResults = 100;

// The parsers other than parse_cat_append require this, because their parameters have no place for
// a here-document or an append target; ignoring one would drop part of what the line does.
bool plain(const TokenizedCommand& cmd) { return !cmd.heredoc && !cmd.append_target; }

bool starts_with_dash(const std::string& word) { return !word.empty() && word[0] == '-'; }

// ASCII letters, digits and "_" only: an rg pattern whose every match begins and ends with a word
// character.
bool is_plain_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Decimal digits only, at most 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit: value is at most 4294967295 before the multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Whether "**/" + `name` picks the files whose last component find's -name takes. The glob's "*",
// "?" and classes also match "/" and it expands braces: only a plain name, or one "*" followed by
// plain characters ("*.rs"), cannot reach across a directory ("a*" would take "a/b/c.md").
bool glob_matches_as_name(std::string_view name) {
  // Drops one leading star at most: "*.rs" leaves ".rs" and passes, "*" leaves nothing and passes,
  // "**" still holds a star and is refused.
  if (name.starts_with('*')) name.remove_prefix(1);
  return name.find_first_of("*?[]\\/{}") == std::string_view::npos;
}

// What the search flags ask for; nothing when a flag is not understood.
struct SearchFlags {
  bool case_insensitive = false;
  bool whole_word = false;
};
// Reads one group of short flags, such as "-in", after its dash; the group must not be empty.
// Flags add up over several groups. A long option or "--" has a dash as its second byte, which
// lands in the default case and refuses the line.
bool read_search_flags(std::string_view group, bool is_rg, SearchFlags& flags) {
  for (char c : group.substr(1)) {
    switch (c) {
      case 'i':
        flags.case_insensitive = true;
        break;
      case 'n':
        break;
      case 'r':
        // rg's -r is --replace and takes the rest of the group, or the next word, as its value.
        if (is_rg) return false;
        break;
      case 'w':
        flags.whole_word = true;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// Accepts the command word, flag groups, a pattern and at most one path. For "grep -rn foo src"
// the flag loop stops at i = 2, so foo is the pattern and src the path; a fourth word after the
// flags or a flag after the pattern that makes the count too high gives nothing.
std::optional<json> parse_search(const TokenizedCommand& cmd, std::string_view command_word) {
  const auto& args = cmd.args;
  if (!plain(cmd) || args.size() < 2 || args[0] != command_word) return std::nullopt;
  const bool is_rg = command_word == "rg";
  SearchFlags flags;
  std::size_t i = 1;
  // A lone "-" is not a flag group and is taken as the pattern.
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (!read_search_flags(args[i], is_rg, flags)) return std::nullopt;
  }
  if (i >= args.size() || args.size() > i + 2) return std::nullopt;
  const std::string& written = args[i];
  // Both tools take a line feed in the pattern as the end of one pattern (grep) or refuse it (rg).
  if (written.find('\n') != std::string::npos) return std::nullopt;
  std::optional<std::string> pattern;
  bool word_edges = false;
  if (is_rg) {
    // An rg pattern is passed on as written, so with -w it is accepted only when it is one plain
    // word; a grep pattern is translated and brings its own word_edges.
    pattern = written;
    word_edges = is_plain_word(written);
  } else if (auto translated = translate_basic_regex(written)) {
    pattern = std::move(translated->pattern);
    word_edges = translated->word_edges;
  }
  if (!pattern) return std::nullopt;
  // "\b" on both sides matches as -w does only when the match begins and ends with a word
  // character; "-w '.'" would otherwise take the blank between two words.
  if (flags.whole_word) {
    if (!word_edges) return std::nullopt;
    // The group keeps alternatives together: foo|bar becomes \b(?:foo|bar)\b, where without it
    // each \b would bind to one alternative only.
    pattern = fmt::format("\\b(?:{})\\b", *pattern);
  }

  lexical::CompileOptions options;
  options.case_insensitive = flags.case_insensitive;
  // Compiled here with the same case option only to see whether it is valid; a pattern that does
  // not compile leaves the line unrecognised.
  if (!lexical::compile_pattern(*pattern, options)) return std::nullopt;

  json params = {{"pattern", std::move(*pattern)},
                 {"case_sensitive", !flags.case_insensitive},
                 {"max_results", kSearchMaxResults}};
  if (i + 1 < args.size()) params["path"] = args[i + 1];
  return params;
}

std::optional<json> parse_find(const TokenizedCommand& cmd) {
  const auto& args = cmd.args;
  if (!plain(cmd) || (args.size() != 4 && args.size() != 6) || args[0] != "find") return std::nullopt;
  const std::string& dir = args[1];
  // "/" (or "//") names the whole file system; without its slashes it would name the project.
  if (dir.find_first_not_of('/') == std::string::npos) return std::nullopt;
  std::optional<std::string> name;
  bool type_seen = false;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    const std::string& option = args[i];
    const std::string& value = args[i + 1];
    if (option == "-name" && !name) {
      name = value;
    } else if (option == "-type" && !type_seen && value == "f") {
      type_seen = true;
    } else {
      return std::nullopt;
    }
  }
  if (!name || !glob_matches_as_name(*name)) return std::nullopt;
  json params = {{"pattern", "**/" + *name}};
  if (dir != ".") {
    // Cuts trailing slashes only: for "src//" the last other byte is at 2, so the first 3 bytes
    // stay.
    std::string path = dir.substr(0, dir.find_last_not_of('/') + 1);
    params["path"] = std::move(path);
  }
  return params;
}

std::optional<json> parse_cat(const TokenizedCommand& cmd) {
  if (!plain(cmd) || cmd.args.size() != 2 || cmd.args[0] != "cat") return std::nullopt;
  return json{{"file", cmd.args[1]}};
}

// Handles two forms that append to a file: cat with a here-document, whose body is the content,
// and echo with words. The echo must have at least one word, and the first may not start with a
// dash, since -n or -e would change what is printed.
std::optional<json> parse_cat_append(const TokenizedCommand& cmd) {
  if (!cmd.append_target) return std::nullopt;
  const auto& args = cmd.args;
  std::string content;
  if (cmd.heredoc) {
    if (args.size() != 1 || args[0] != "cat") return std::nullopt;
    content = *cmd.heredoc;
  } else {
    if (args.size() < 2 || args[0] != "echo" || starts_with_dash(args[1])) return std::nullopt;
    for (std::size_t i = 1; i < args.size(); ++i) {
      // As echo prints them: the words a and b become "a b" and a line feed, however many blanks
      // stood between them.
      if (i > 1) content += ' ';
      content += args[i];
    }
    content += '\n';
  }
  // No directories are created, just as a shell redirect fails when the parent is absent.
  return json{{"op", "append"},
              {"file", *cmd.append_target},
              {"append_content", std::move(content)},
              {"create_dirs", false}};
}

std::optional<json> parse_sed(const TokenizedCommand& cmd) {
  const auto& args = cmd.args;
  if (!plain(cmd) || args.size() != 4 || args[0] != "sed" || args[1] != "-n") return std::nullopt;
  std::string_view range = args[2];
  if (!range.ends_with('p')) return std::nullopt;
  range.remove_suffix(1);
  const std::size_t comma = range.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // sed refuses a "+N" start; a "+N" end means N lines after the start.
  const std::optional<std::uint32_t> start = read_u32(range.substr(0, comma));
  std::string_view end_text = range.substr(comma + 1);
  const bool relative = end_text.starts_with('+');
  if (relative) end_text.remove_prefix(1);
  const std::optional<std::uint32_t> end_value = read_u32(end_text);
  if (!start || !end_value || *start < 1) return std::nullopt;
  // Added in 64 bits, so a relative end past the 32-bit range is seen by the next check instead of
  // wrapping round. An end before the start is refused too, because sed would still print the
  // start line.
  const std::uint64_t end = relative ? std::uint64_t{*start} + *end_value : *end_value;
  if (end > std::numeric_limits<std::uint32_t>::max() || *start > end) return std::nullopt;
  return json{{"file", args[3]}, {"start_line", *start}, {"end_line", end}};
}

// Accepts ls with at most one path and flags made only of the letter a, such as -a or -aa; a lone
// "-" or any other letter is refused. The result names the path as written, while the check below
// resolves it against base.
std::optional<json> parse_ls(const TokenizedCommand& cmd, const std::filesystem::path& base) {
  const auto& args = cmd.args;
  if (!plain(cmd) || args.empty() || args[0] != "ls") return std::nullopt;
  std::optional<std::string> path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (starts_with_dash(word)) {
      // -R would list every level below; the read tool lists one.
      if (word.size() == 1 || word.find_first_not_of('a', 1) != std::string::npos) return std::nullopt;
    } else if (path) {
      return std::nullopt;
    } else {
      path = word;
    }
  }
  const std::string listed = path ? *path : default_path().string();
  std::error_code ec;
  // An absolute path replaces base in the join, so both kinds of path work. A named path must
  // exist and be a directory; the default path may be missing, but not be something other than a
  // directory.
  const std::filesystem::file_status st = std::filesystem::status(base / listed, ec);
  if (ec || !std::filesystem::exists(st)) {
    if (path) return std::nullopt;
  } else if (!std::filesystem::is_directory(st)) {
    return std::nullopt;
  }
  return json{{"file", listed}};
}

namespace {

// Tokenises once and runs the recogniser on the words; text the tokeniser gives nothing for is
// unrecognised.
template <typename Recogniser>
std::optional<json> on_text(std::string_view command, Recogniser&& recognise) {
  const std::optional<TokenizedCommand> cmd = shell_tokenizer::tokenize(command);
  if (!cmd) return std::nullopt;
  return recognise(*cmd);
}

}  // namespace

std::optional<json> parse_search(std::string_view command, std::string_view command_word) {
  return on_text(command, [&](const TokenizedCommand& c) { return parse_search(c, command_word); });
}
std::optional<json> parse_find(std::string_view command) {
  return on_text(command, [](const TokenizedCommand& c) { return parse_find(c); });
}
std::optional<json> parse_cat(std::string_view command) {
  return on_text(command, [](const TokenizedCommand& c) { return parse_cat(c); });
}
std::optional<json> parse_cat_append(std::string_view command) {
  return on_text(command, [](const TokenizedCommand& c) { return parse_cat_append(c); });
}
std::optional<json> parse_sed(std::string_view command) {
  return on_text(command, [](const TokenizedCommand& c) { return parse_sed(c); });
}
std::optional<json> parse_ls(std::string_view command, const std::filesystem::path& base) {
  return on_text(command, [&](const TokenizedCommand& c) { return parse_ls(c, base); });
}

std::optional<json> RewriteRule::recognise(const TokenizedCommand& cmd, const std::filesystem::path& base) const {
  switch (kind) {
    case RuleKind::Grep:
      return parse_search(cmd, "grep");
    case RuleKind::Rg:
      return parse_search(cmd, "rg");
    case RuleKind::Find:
      return parse_find(cmd);
    case RuleKind::Cat:
      return parse_cat(cmd);
    case RuleKind::CatAppend:
      return parse_cat_append(cmd);
    case RuleKind::Sed:
      return parse_sed(cmd);
    case RuleKind::Ls:
      return parse_ls(cmd, base);
  }
  return std::nullopt;
}

std::optional<json> RewriteRule::recognise(std::string_view command, const std::filesystem::path& base) const {
  return on_text(command, [&](const TokenizedCommand& c) { return recognise(c, base); });
}

// Keeps the original command text next to the params, which hold what the parser read from it. The
// id is the same for every request made here.
protocol::RawRequest tool_request(std::string_view command, json params, const std::optional<std::string>& session_id) {
  protocol::RawRequest req;
  req.id = "bash_rewrite";
  req.command = std::string(command);
  req.session_id = session_id;
  req.params = std::move(params);
  return req;
}

// Prefers the message to the code, and falls back to "error" when neither is a string or the body
// is no object.
std::string failure_reason(const json& body) {
  if (body.is_object()) {
    for (const char* key : {"message", "code"}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return "error";
}

namespace {

// A failure declines with "{label} declined: {reason}"; a success is handled with its text, a blank
// line and `hint`.
RewriteOutcome outcome_with_hint(protocol::BridgeResponse response, std::string_view label, std::string_view hint) {
  if (!response.is_success) return Declined{fmt::format("{} declined: {}", label, failure_reason(response.data))};
  // The text is built before the response is moved from, as response_text reads its data.
  std::string text = fmt::format("{}\n\n{}", response_text(response.data), hint);
  return Handled{to_bash_output(std::move(response), std::move(text))};
}

}  // namespace

// The label serves both as the prefix of a decline and as the tool name in the hint.
RewriteOutcome tool_outcome(protocol::BridgeResponse response, std::string_view label) {
  return outcome_with_hint(std::move(response), label, fmt::format("Prefer `{}` tool over bash.", label));
}

// Declines carry the label "grep" whichever tool the hint recommends.
RewriteOutcome search_outcome(protocol::BridgeResponse response, bool search_tool_registered) {
  const std::string_view hint =
      search_tool_registered
          ? "DO NOT search code by running grep/rg in bash — it is unindexed, unranked, and serial. Use the "
            "`qor_search` tool instead (it auto-routes concepts, identifiers, regex, and literals)."
          : "DO NOT search code by running grep/rg in bash — it is unindexed, unranked, and serial. Use the "
            "`grep` tool instead (indexed and ranked).";
  return outcome_with_hint(std::move(response), "grep", hint);
}

// Takes the first of the four keys that holds a string, in this order; failing that, the string
// entries of a list joined by line feeds, skipping entries of other types. Anything else is
// printed as indented JSON.
std::string response_text(const json& body) {
  if (body.is_object()) {
    for (const char* key : {"output", "text", "content", "message"}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    if (auto it = body.find("entries"); it != body.end() && it->is_array()) {
      std::string joined;
      bool first = true;
      for (const json& entry : *it) {
        if (!entry.is_string()) continue;
        if (!first) joined += '\n';
        // The first flag, not an empty check on joined, decides the separator, so a leading empty
        // entry still gets its line.
        joined += entry.get_ref<const std::string&>();
        first = false;
      }
      return joined;
    }
  }
  try {
    // dump throws on strings that are not valid UTF-8; the error's own text then stands in for the
    // output.
    return body.dump(2);
  } catch (const json::exception& e) {
    return e.what();
  }
}

// Leaves the rest of an object body in place and sets "output" to the text. The first string among
// text, content and message is overwritten as well, so that it does not disagree with the output;
// a body that is no object is replaced.
protocol::BridgeResponse to_bash_output(protocol::BridgeResponse response, std::string text) {
  json& body = response.data;
  if (!body.is_object()) {
    body = json{{"output", std::move(text)}};
    return response;
  }
  for (const char* key : {"text", "content", "message"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) {
      *it = text;
      break;
    }
  }
  // Moved only here, after the loop has made its copy.
  body["output"] = std::move(text);
  return response;
}

}  // namespace qor::bash_rewrite::rules
