/*
 * Reads C# `using` directives into import statements and writes such directives from a request.
 * Each directive found is flattened into tokens, one per direct child; modifiers and an alias are
 * picked out of them, and the first name left over becomes the module path. That path alone
 * decides the group. The tokens are views, so what a statement keeps of them is copied into
 * strings.
 */
#include "imports/csharp/csharp.h"

#include <algorithm>
#include <array>

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::csharp {
namespace {

bool has_kind(std::span<const Token> tokens, std::string_view kind) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) { return t.kind == kind; });
}

// Gives none when no name is left after the keywords, the alias and the punctuation.
std::optional<ImportStatement> using_statement(std::string_view source, TSNode directive) {
  std::vector<Token> tokens;
  nodes::for_each_child(directive, [&](TSNode child) {
    tokens.push_back({ts_node_type(child), nodes::text(source, child)});
  });
  const std::span<const Token> all(tokens);

  // Modifiers are recorded in the order of this list, not in the order they have in the source.
  std::vector<std::string> modifiers;
  for (const char* keyword : {"global", "static", "unsafe"})
    if (has_kind(all, keyword)) modifiers.emplace_back(keyword);

  std::optional<std::string> alias;
  std::span<const Token> module_tokens = all;
  const auto equals = std::find_if(all.begin(), all.end(), [](const Token& t) { return t.kind == "="; });
  if (equals != all.end()) {
    // Searching backwards from `=` finds the identifier nearest to it. In `using A = B.C;` the
    // alias is `A`, and the tokens after `=` go on to the name search. Without such an identifier
    // the alias stays unset, but the module is still read from the right side.
    const auto before = std::find_if(std::make_reverse_iterator(equals), all.rend(),
                                     [](const Token& t) { return t.kind == "identifier"; });
    if (before != all.rend()) {
      const std::string_view name = text::trim_whitespace(before->text);
      if (!name.empty()) alias = std::string(name);
    }
    module_tokens = all.subspan(static_cast<std::size_t>(equals - all.begin()) + 1);
  } else {
    const auto last_keyword = std::find_if(all.rbegin(), all.rend(),
                                           [](const Token& t) { return t.kind == "using" || t.kind == "static"; });
    // The distance from a reverse iterator to `rend()` is the element's index plus one, so the
    // span starts just after the keyword. For `using`, `static`, `System.Math`, `;` the last
    // keyword has index 1 and the span starts at index 2, the name.
    if (last_keyword != all.rend()) module_tokens = all.subspan(static_cast<std::size_t>(all.rend() - last_keyword));
  }
  const std::optional<std::string_view> module = first_name_token(module_tokens);
  if (!module) return std::nullopt;

  ImportStatement st;
  st.module_path = std::string(*module);
  st.detail.value = ImportDetail::Structured{{}, std::nullopt, alias, std::move(modifiers), std::nullopt};
  st.kind = ImportKind::Value;
  // Needs `module_path`, so it has to follow that assignment.
  st.group = csharp_group(st.module_path);
  walk::take_node(st, source, directive, "/");
  return st;
}

bool starts_with_namespace(std::string_view path, std::string_view ns) {
  // The character after the prefix must be a dot: `System` and `System.Text` match "System",
  // `SystemX.Core` does not. The size test keeps that index in range.
  return path == ns || (path.size() > ns.size() && path.starts_with(ns) && path[ns.size()] == '.');
}

}  // namespace

std::optional<std::string_view> first_name_token(std::span<const Token> tokens) {
  static constexpr std::array<std::string_view, 6> kNotNames = {"=", ";", "using", "global", "static", "unsafe"};
  for (const Token& t : tokens) {
    // Tokens are skipped by node kind, not by text.
    if (std::find(kNotNames.begin(), kNotNames.end(), t.kind) != kNotNames.end()) continue;
    const std::string_view name = text::trim_whitespace(t.text);
    // An empty name ends the search; later tokens are not tried in its place.
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

void collect_using_directives(std::string_view source, TSNode node, std::vector<ImportStatement>& out) {
  const walk::KeywordOccurrences keyword(source, "using", false);
  walk::collect_at_any_depth(node, "using_directive", keyword, out,
                             [&](TSNode directive) { return using_statement(source, directive); });
}

ImportBlock parse_csharp_usings(std::string_view source, const parser::Tree& tree) {
  ImportBlock block;
  if (!tree) return block;
  collect_using_directives(source, tree.root(), block.imports);
  nodes::close_block(block);
  return block;
}

// The keywords come out in a fixed order whatever their order in the request. With "static" and
// "global" and the module `System.Math` the line is `global using static System.Math;`; with the
// alias `M` added it is `global using M = System.Math;`.
std::string generate_csharp_using_line(const ImportSpec& spec) {
  const auto has = [&](std::string_view m) {
    return std::find(spec.modifiers.begin(), spec.modifiers.end(), m) != spec.modifiers.end();
  };
  std::string line;
  if (has("global")) line += "global ";
  line += "using ";
  if (!spec.alias && has("static")) line += "static ";
  if (has("unsafe")) line += "unsafe ";
  if (spec.alias) {
    line += *spec.alias;
    line += " = ";
  }
  line += spec.module;
  line += ';';
  return line;
}

ImportGroup csharp_group(std::string_view module_path) {
  return starts_with_namespace(module_path, "System") || starts_with_namespace(module_path, "Microsoft")
             ? ImportGroup::Stdlib
             : ImportGroup::External;
}

}  // namespace qor::imports::csharp
