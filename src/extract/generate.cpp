/*
 * Turns an analysed extraction into source text: the definition of the new function and the call
 * that replaces the selected lines. Both generators join the parameter list they are given in its
 * own order, so the same list on both sides lines arguments up with parameters. Both also branch
 * on the return kind: a Variable becomes a final `return` in the definition and an assignment at
 * the call, while an Expression adds nothing to the definition and returns the result at the call.
 * The inliner shares the two indentation helpers.
 */
#include "extract/generate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "support/text.h"

namespace qor::extract {

using parser::LangId;

namespace {

// Lines split at "\n", each without one trailing "\r"; a final "\n" starts no further line.
std::vector<std::string_view> body_lines(std::string_view text) {
  std::vector<std::string_view> lines = text::split_lines(text);
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return lines;
}

bool is_blank(std::string_view line) { return text::trim_whitespace(line).empty(); }

std::string join(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

std::string_view leading_whitespace(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

std::string common_indent(std::string_view text) {
  // No value means that no non-blank line has been seen yet, which is not the same as a shared
  // prefix that came out empty.
  std::optional<std::string_view> common;
  for (std::string_view line : body_lines(text)) {
    if (is_blank(line)) continue;
    std::string_view lead = leading_whitespace(line);
    if (!common) {
      common = lead;
    } else {
      // Characters are compared, not widths: "    a" and "  b" share two spaces, but a tab line
      // and a space line share nothing.
      std::size_t n = 0;
      while (n < common->size() && n < lead.size() && (*common)[n] == lead[n]) ++n;
      common = common->substr(0, n);
    }
    if (common->empty()) break;
  }
  return common ? std::string(*common) : std::string();
}

std::string generate_function(std::string_view name, const std::vector<std::string>& parameters,
                              const ReturnKind& returns, std::string_view body, std::string_view base_indent,
                              LangId lang, edit::IndentStyle style) {
  const bool python = lang == LangId::Python;
  const std::string unit = edit::indent_unit(style);
  std::vector<std::string> lines;
  lines.push_back(python ? fmt::format("{}def {}({}):", base_indent, name, join(parameters))
                         : fmt::format("{}function {}({}) {{", base_indent, name, join(parameters)));
  const std::string common = common_indent(body);
  for (std::string_view line : body_lines(body)) {
    if (is_blank(line)) {
      lines.emplace_back();
      continue;
    }
    if (line.substr(0, common.size()) == common) line.remove_prefix(common.size());
    lines.push_back(fmt::format("{}{}{}", base_indent, unit, line));
  }
  // An Expression body already carries its own return, so only a Variable needs a line added here.
  if (returns.kind == ReturnKind::Kind::Variable)
    lines.push_back(fmt::format("{}{}return {}{}", base_indent, unit, returns.text, python ? "" : ";"));
  if (!python) lines.push_back(fmt::format("{}}}", base_indent));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string generate_call(std::string_view name, const std::vector<std::string>& parameters,
                          const ReturnKind& returns, std::string_view call_indent, LangId lang) {
  const bool python = lang == LangId::Python;
  const std::string args = join(parameters);
  const std::string_view end = python ? "" : ";";
  switch (returns.kind) {
    case ReturnKind::Kind::Expression:
      return fmt::format("{}return {}({}){}", call_indent, name, args, end);
    case ReturnKind::Kind::Variable: {
      // Python has no declaration keywords: every variable is assigned.
      std::string_view keyword;
      // A Const `x` gives `const x = f(a);`, and in Python `x = f(a)`.
      switch (python ? DeclKind::Assignment : returns.decl) {
        case DeclKind::Const:
          keyword = "const ";
          break;
        case DeclKind::Let:
          keyword = "let ";
          break;
        case DeclKind::Var:
          keyword = "var ";
          break;
        case DeclKind::Assignment:
          break;
      }
      return fmt::format("{}{}{} = {}({}){}", call_indent, keyword, returns.text, name, args, end);
    }
    // Void leaves the switch for the bare call below.
    case ReturnKind::Kind::Void:
      break;
  }
  return fmt::format("{}{}({}){}", call_indent, name, args, end);
}

}  // namespace qor::extract
