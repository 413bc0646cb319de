/*
 * Finds the definitions a name stands for by searching a file's cached symbols first and its
 * export statements second. resolve_symbol starts resolve_reexported at depth 0 with an empty
 * visited set; that function recurses over the (file, name) pairs reexport_targets reads from the
 * syntax tree. Inside the recursion an empty list means nothing was found on this path, and
 * resolve_symbol alone turns it into an error. Read and parse failures travel up and end the
 * search.
 */
#include "parser/resolver.h"

#include <fmt/format.h>

#include <cstring>
#include <unordered_set>

#include "support/log.h"
#include "parser/extract.h"
#include "parser/symbol_cache.h"
#include "support/text.h"
#include "support/paths.h"

namespace qor::parser {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "qor::parser";

std::string display(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

// Lets two spellings of one file, such as a symlink and its target, share one visited entry. A
// path that can't be made canonical serves as its own key.
std::string canonical_key(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.native() : c.native();
}

// Two names asked of one file can end at one definition: `export { default as W } from './w'` and
// `export { Widget as W } from './w'` may both yield Widget. The range keeps a second definition
// of the same name apart from such a repeat.
std::string result_key(const SymbolMatch& m) {
  const SymbolRange& r = m.symbol.range;
  return fmt::format("{}:{}:{}:{}:{}:{}", m.file, m.symbol.name, r.start_line, r.start_col, r.end_line, r.end_col);
}

// Appends the candidates whose key is new.
void append_unique(std::vector<SymbolMatch>& out, std::unordered_set<std::string>& seen,
                   std::vector<SymbolMatch> more) {
  for (auto& m : more) {
    if (seen.insert(result_key(m)).second) out.push_back(std::move(m));
  }
}

bool is_ecmascript(LangId lang) { return lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript; }

bool is_kind(TSNode node, std::string_view kind) { return !ts_node_is_null(node) && ts_node_type(node) == kind; }

TSNode field(TSNode node, const char* name) {
  return ts_node_child_by_field_name(node, name, static_cast<std::uint32_t>(std::strlen(name)));
}

std::string_view trimmed(TSNode node, std::string_view text) { return text::trim_whitespace(node_text(node, text)); }


// Compares the whole text of direct children, which separates similar forms: in `export * as ns
// from './x'` the star sits inside a child reading `* as ns`, so a search for `*` fails.
bool has_child_with_text(TSNode node, std::string_view text, std::string_view wanted) {
  const std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (trimmed(ts_node_child(node, i), text) == wanted) return true;
  }
  return false;
}

// The module specifier of a source node: its text without every leading and trailing quote.
std::string_view unquote(std::string_view s) {
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  return s;
}

// Without the restriction or a root, nothing counts as outside. The target is resolved before it
// is compared, so a link is judged by where it leads.
bool leads_outside_root(const fs::path& target, const paths::PathPolicy& policy) {
  if (!policy.restrict_to_project_root || !policy.project_root) return false;
  const fs::path& root = *policy.project_root;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  const fs::path resolved = paths::canonical_or_parent_joined(target);
  // The root counts both as given and in canonical form: with root /a linked to /b, the target
  // /b/x.ts passes only the second test. If the root has no canonical path, failing the first test
  // is enough to refuse.
  if (paths::is_under(resolved, root)) return false;
  return ec || !paths::is_under(resolved, canonical_root);
}

// Takes the name from the tree and then looks it up in the symbols, so a default export of
// something the list lacks, such as an import, gives nothing.
std::vector<SymbolMatch> default_export_matches(const ParsedSource& parsed, const fs::path& file,
                                                const std::vector<Symbol>& symbols) {
  std::vector<SymbolMatch> out;
  if (!is_ecmascript(parsed.lang)) return out;
  std::unordered_set<std::string> seen;
  const std::string_view text = parsed.source.bytes;
  const TSNode root = parsed.tree.root();
  const std::uint32_t count = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode statement = ts_node_child(root, i);
    if (!is_kind(statement, "export_statement") || !ts_node_is_null(field(statement, "source"))) continue;
    if (!has_child_with_text(statement, text, "default")) continue;
    // Tries the value field, the declaration field, then each child. `export default make()` gives
    // no name in any of them, since a call is not a kind default_export_name knows, and the
    // statement is skipped.
    std::optional<std::string> name;
    if (TSNode value = field(statement, "value"); !ts_node_is_null(value)) name = default_export_name(text, value);
    if (!name) {
      if (TSNode decl = field(statement, "declaration"); !ts_node_is_null(decl)) name = default_export_name(text, decl);
    }
    if (!name) {
      const std::uint32_t parts = ts_node_child_count(statement);
      for (std::uint32_t j = 0; j < parts && !name; ++j) name = default_export_name(text, ts_node_child(statement, j));
    }
    if (!name) continue;
    append_unique(out, seen, matches_in_file(file, symbols, *name));
  }
  return out;
}

using Target = std::pair<fs::path, std::string>;

// The (file, name) pairs the root-level export statements lead to for `name`, in statement order.
std::vector<Target> reexport_targets(const ParsedSource& parsed, const fs::path& file, std::string_view name,
                                     const paths::PathPolicy& policy, ModuleResolver resolve_module) {
  std::vector<Target> targets;
  const std::string_view text = parsed.source.bytes;
  const TSNode root = parsed.tree.root();
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::uint32_t count = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode statement = ts_node_child(root, i);
    if (!is_kind(statement, "export_statement")) continue;
    std::optional<TSNode> clause = first_child_of_kind(statement, "export_clause");
    TSNode source = field(statement, "source");
    // Without a source the clause exports something of this same file: for `export { Foo as Bar }`
    // and the name Bar the target is (file, Foo). A plain `export { Foo }` gives back the pair
    // being examined, which the visited set then ends.
    if (ts_node_is_null(source)) {
      if (!clause) continue;
      if (auto local = find_in_export_clause(text, *clause, name)) targets.emplace_back(file, std::move(*local));
      continue;
    }
    std::string_view source_text = node_text(source, text);
    if (source_text.size() <= 1) continue;
    auto module = resolve_module(dir, unquote(source_text));
    if (!module) continue;
    if (leads_outside_root(*module, policy)) {
      log::debug(kLogTarget, "not following re-export of {} to {}: outside the project root", display(file),
                 display(*module));
      continue;
    }
    if (clause) {
      if (auto local = find_in_export_clause(text, *clause, name)) targets.emplace_back(*module, std::move(*local));
    } else if (has_child_with_text(statement, text, "*")) {
      // A star export names nothing itself, so the module is searched for the same name and may
      // well come back empty.
      targets.emplace_back(*module, std::string(name));
    }
  }
  return targets;
}

}  // namespace

std::vector<SymbolMatch> matches_in_file(const fs::path& file, const std::vector<Symbol>& symbols,
                                         std::string_view name) {
  std::vector<SymbolMatch> out;
  for (const Symbol& s : symbols) {
    if (s.name == name) out.push_back(SymbolMatch{s, display(file)});
  }
  return out;
}

tl::expected<ParsedSource, error::QorError> parse_source_file(FileParser& parser, const fs::path& file) {
  auto parsed = parser.parse_source(file);
  if (!parsed) return parsed;
  if (!text::is_valid_utf8(parsed->source.bytes)) {
    return tl::unexpected(unreadable_file_error(file, "stream did not contain valid UTF-8"));
  }
  return parsed;
}

// Compares the outward name and returns the inward one: in `{ Foo as Bar, Baz }` Bar gives Foo,
// Baz gives Baz and Foo gives nothing.
std::optional<std::string> find_in_export_clause(std::string_view text, TSNode clause, std::string_view name) {
  const std::uint32_t count = ts_node_child_count(clause);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode specifier = ts_node_child(clause, i);
    if (!is_kind(specifier, "export_specifier")) continue;
    std::string local, exported;
    if (TSNode name_node = field(specifier, "name"); !ts_node_is_null(name_node)) {
      local = std::string(node_text(name_node, text));
      TSNode alias = field(specifier, "alias");
      exported = ts_node_is_null(alias) ? local : std::string(node_text(alias, text));
    } else {
      // Without a name field the parts are told by kind, the first being local and the second
      // exported: `default as Widget` collects default and Widget, while `as` drops out.
      std::vector<std::string_view> names;
      const std::uint32_t parts = ts_node_child_count(specifier);
      for (std::uint32_t j = 0; j < parts; ++j) {
        TSNode part = ts_node_child(specifier, j);
        std::string_view kind = ts_node_type(part);
        std::string_view part_text = trimmed(part, text);
        if (kind == "identifier" || kind == "type_identifier" || kind == "property_identifier" ||
            part_text == "default") {
          names.push_back(part_text);
        }
      }
      if (names.empty()) return std::nullopt;
      local = std::string(names[0]);
      exported = std::string(names.size() > 1 ? names[1] : names[0]);
    }
    if (exported == name) return local;
  }
  return std::nullopt;
}

std::optional<std::string> default_export_name(std::string_view text, TSNode node) {
  std::string_view kind = ts_node_type(node);
  if (kind == "class" || kind == "class_declaration" || kind == "function_expression" ||
      kind == "function_declaration" || kind == "generator_function" || kind == "generator_function_declaration") {
    TSNode name = field(node, "name");
    return ts_node_is_null(name) ? std::string("default") : std::string(node_text(name, text));
  }
  if (kind == "enum_declaration" || kind == "interface_declaration" || kind == "type_alias_declaration") {
    TSNode name = field(node, "name");
    if (ts_node_is_null(name)) return std::nullopt;
    return std::string(node_text(name, text));
  }
  if (kind == "identifier" || kind == "type_identifier") {
    std::string_view own = node_text(node, text);
    // default_export_matches may pass every child of the statement, so an identifier spelling one
    // of its keywords must not be taken for the exported name.
    if (own == "export" || own == "default") return std::nullopt;
    return std::string(own);
  }
  // Several variables answer with the first named one: `const a = 1, b = 2` gives a.
  if (kind == "lexical_declaration") {
    const std::uint32_t count = ts_node_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(node, i);
      if (!is_kind(child, "variable_declarator")) continue;
      TSNode name = field(child, "name");
      if (!ts_node_is_null(name)) return std::string(node_text(name, text));
    }
  }
  return std::nullopt;
}

tl::expected<std::vector<SymbolMatch>, error::QorError> resolve_default_export(FileParser& parser, const fs::path& file,
                                                                               const std::vector<Symbol>& symbols) {
  auto parsed = parse_source_file(parser, file);
  if (!parsed) return tl::unexpected(parsed.error());
  return default_export_matches(*parsed, file, symbols);
}

tl::expected<std::vector<SymbolMatch>, error::QorError> resolve_reexported(FileParser& parser, const fs::path& file,
                                                                           std::string_view name, unsigned depth,
                                                                           VisitedSet& visited,
                                                                           const paths::PathPolicy& policy,
                                                                           ModuleResolver resolve_module) {
  // The starting file has depth 0, so depth 10 is still examined and 11 gives an empty list. A cut
  // chain is no error, since another export statement may still lead to the name.
  if (depth > kMaxReexportDepth) return std::vector<SymbolMatch>{};
  // The name belongs to the key because a local alias returns to the same file under another name.
  // The pair is recorded before the search, so a cycle from a to b and back to a comes back empty
  // instead of recursing on.
  if (!visited.emplace(canonical_key(file), std::string(name)).second) return std::vector<SymbolMatch>{};

  auto symbols = SymbolCache::shared_symbols_for_file(parser, file);
  if (!symbols) return tl::unexpected(symbols.error());
  if (auto own = matches_in_file(file, **symbols, name); !own.empty()) return own;

  // Only ECMAScript files have export statements to follow (a default export included).
  auto lang = detect_lang_from_path(file.native());
  if (!lang || !is_ecmascript(*lang)) return std::vector<SymbolMatch>{};
  // One read and parse serves both the default export and the export statements.
  auto parsed = parse_source_file(parser, file);
  if (!parsed) return tl::unexpected(parsed.error());
  // Falls through when the default export has no symbol here, as in `export { default } from
  // './w'`, so the export statements below get their turn.
  if (name == "default") {
    if (auto found = default_export_matches(*parsed, file, **symbols); !found.empty()) return found;
  }

  std::vector<SymbolMatch> out;
  std::unordered_set<std::string> seen;
  for (const auto& [target_file, target_name] : reexport_targets(*parsed, file, name, policy, resolve_module)) {
    // Sibling targets share visited, so a pair reached by two routes contributes its matches once.
    // An error from one target discards what the others found.
    auto found = resolve_reexported(parser, target_file, target_name, depth + 1, visited, policy, resolve_module);
    if (!found) return found;
    append_unique(out, seen, std::move(*found));
  }
  return out;
}

tl::expected<std::vector<SymbolMatch>, error::QorError> ParserSymbolResolver::resolve_symbol(
    const fs::path& file, std::string_view name, const paths::PathPolicy& policy) {
  // Must start empty for each call: a pair left from an earlier resolution would be skipped as
  // already examined.
  VisitedSet visited;
  auto found = resolve_reexported(*parser_, file, name, 0, visited, policy, resolve_module_);
  if (!found) return found;
  if (found->empty()) return tl::unexpected(error::SymbolNotFound{std::string(name), display(file)});
  return found;
}

tl::expected<std::vector<Symbol>, error::QorError> ParserSymbolResolver::file_symbols(const fs::path& file) {
  // Hands out a copy, which the caller may change without touching the cached list.
  return SymbolCache::symbols_for_file(*parser_, file);
}

}  // namespace qor::parser
