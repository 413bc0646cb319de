/*
 * Turns one listed file into a row saying what it exports and what it imports. file_result finds
 * and stamps the file, parses TypeScript, TSX or JavaScript, and gives the same parse to
 * collect_exports and collect_imports; contribution_json then writes both lists as JSON. A file in
 * another language, or one that does not parse, still gets a stamped row, with empty lists.
 * Re-exports count on both sides: as exports of this file and as imports from the module they
 * name. In the name lists, "default" stands for the default export and "*" for the whole module.
 */
#include "inspect/categories/unused_exports/extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "inspect/categories/unused_exports/category.h"
#include "callgraph_store/keys.h"
#include "callgraph/fs_probe.h"
#include "imports/mod/registry.h"
#include "imports/mod/specifiers.h"
#include "inspect/scanners/shared.h"
#include "inspect/scanners/skipped_language.h"
#include "parser/extract.h"
#include "parser/tree_walk.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::inspect::scanners::unused_exports {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The node must not be null, since ts_node_type reads through it; code that looks up a field tests
// ts_node_is_null first.
bool is(TSNode node, const char* kind) { return std::strcmp(ts_node_type(node), kind) == 0; }

// Gives a null node when the field is absent.
TSNode field(TSNode node, const char* name) {
  return ts_node_child_by_field_name(node, name, static_cast<std::uint32_t>(std::strlen(name)));
}

// Tree-sitter counts rows from 0, the report counts lines from 1.
std::uint32_t line_of(TSNode node) { return ts_node_start_point(node).row + 1; }

std::string_view text_of(TSNode node, std::string_view source) { return parser::node_text(node, source); }

std::string_view trim(std::string_view s) { return text::trim_whitespace(s); }
std::string_view trim_start(std::string_view s) { return s.substr(text::leading_whitespace(s).size()); }

// The kind word of an exported declaration; none for a node that declares nothing by name.
std::optional<std::string_view> declaration_kind(TSNode node) {
  // Variable declarations are missing on purpose: one statement can bind several names, so
  // collect_exports sends them to variable_exports instead.
  static constexpr std::array<std::pair<const char*, std::string_view>, 9> kKinds = {{
      {"internal_module", "namespace"},
      {"enum_declaration", "enum"},
      {"class_declaration", "class"},
      {"abstract_class_declaration", "class"},
      {"function_declaration", "function"},
      {"function_signature", "function"},  // `export declare function f(): T;`
      {"generator_function_declaration", "function"},
      {"interface_declaration", "interface"},
      {"type_alias_declaration", "type"},
  }};
  const char* type = ts_node_type(node);
  for (const auto& [kind, word] : kKinds) {
    if (std::strcmp(type, kind) == 0) return word;
  }
  return std::nullopt;
}

// Works on the statement's text: for "export  default x" the 6 letters of "export" are cut, the
// blanks skipped, and "default" found. `export { default } from "./m"` has a brace there, so it is
// read as a clause.
bool is_default_export(std::string_view statement) {
  std::string_view rest = trim_start(statement);
  if (!rest.starts_with("export")) return false;
  return trim_start(rest.substr(6)).starts_with("default");
}

// Only direct children are looked at, so a class or function nested inside a default-exported
// expression does not set the kind. `export default foo;` gives "default".
std::string_view default_kind(TSNode statement) {
  const std::uint32_t count = ts_node_named_child_count(statement);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_named_child(statement, i);
    if (is(child, "class_declaration") || is(child, "abstract_class_declaration")) return "class";
    if (is(child, "function_declaration") || is(child, "generator_function_declaration")) return "function";
  }
  return "default";
}

// Adds one entry per declarator, so `export const a = 1, b = 2;` gives both a and b, each with its
// own declarator's line.
void variable_exports(TSNode node, std::string_view source, std::vector<ExportContribution>& out) {
  parser::walk_tree(node, parser::WalkOptions{}, [&](TSNode n, const parser::WalkPlace&) {
    if (!is(n, "variable_declarator")) return parser::Walk::Descend;
    const TSNode name = field(n, "name");
    // A destructuring pattern binds names no importer can tell apart from the pattern's source.
    if (!ts_node_is_null(name) && (is(name, "identifier") || is(name, "shorthand_property_identifier_pattern"))) {
      out.push_back({std::string(text_of(name, source)), "variable", line_of(n)});
    }
    // An initialiser can hold declarators of its own, as in `const f = () => { const x = 1; }`.
    // Going down into it would list x as an export.
    return parser::Walk::SkipChildren;
  });
}

// The name before any "as", which is the one the source module knows: "a as b" gives "a". Without
// a "name" field, the first word of the cleaned text is taken instead.
std::optional<std::string> specifier_local_name(TSNode specifier, std::string_view source) {
  const TSNode name = field(specifier, "name");
  std::string local;
  if (!ts_node_is_null(name)) {
    local = normalize_specifier_text(text_of(name, source));
  } else {
    const std::string whole = normalize_specifier_text(text_of(specifier, source));
    auto words = text::split_whitespace(whole);
    if (!words.empty()) local = std::string(words.front());
  }
  if (local.empty()) return std::nullopt;
  return local;
}

// Records the name importers see, the one after "as", unlike reexport_names, which wants the name
// before it. `export { x as default }` therefore yields the symbol "default".
void clause_exports(TSNode clause, std::string_view source, std::string_view kind,
                    std::vector<ExportContribution>& out) {
  parser::walk_tree(clause, parser::WalkOptions{}, [&](TSNode n, const parser::WalkPlace& at) {
    if (at.depth == 0 || !is(n, "export_specifier")) return parser::Walk::Descend;
    const std::string text = normalize_specifier_text(text_of(n, source));
    std::optional<std::string> exported;
    // In "a as b" the match is at 1, so the new name starts at 1 + 4 = 5 and is "b". With no "as",
    // or nothing after it, the local name is used.
    if (const std::size_t as = text.find(" as "); as != std::string::npos) {
      std::string_view after = trim(std::string_view(text).substr(as + 4));
      if (!after.empty()) exported = std::string(after);
    }
    if (!exported) exported = specifier_local_name(n, source);
    if (exported) out.push_back({std::move(*exported), std::string(kind), line_of(n)});
    return parser::Walk::SkipChildren;
  });
}

// Looks at direct children only: in `export const a = "x";` the string sits deeper, inside the
// declaration, and is not taken for a module path.
std::optional<std::string> export_source(TSNode statement, std::string_view source) {
  const std::uint32_t count = ts_node_named_child_count(statement);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_named_child(statement, i);
    if (is(child, "string")) return std::string(strip_quotes(text_of(child, source)));
  }
  return std::nullopt;
}

// Names are given as the source module spells them, because the statement acts as an import from
// there: `export { a as b } from "./m"` uses a of "./m", not b.
std::vector<std::string> reexport_names(TSNode statement, std::string_view source) {
  std::vector<std::string> names;
  parser::walk_tree(statement, parser::WalkOptions{}, [&](TSNode n, const parser::WalkPlace&) {
    if (!is(n, "export_specifier")) return parser::Walk::Descend;
    if (auto local = specifier_local_name(n, source)) names.push_back(std::move(*local));
    return parser::Walk::SkipChildren;
  });
  // `export * from "./m"` and `export * as n from "./m"` hold no specifier, so the star in the
  // text is what shows that the whole module is taken.
  if (names.empty() && text_of(statement, source).find('*') != std::string_view::npos) names.emplace_back("*");
  return names;
}

// None means the name cannot be read from the source, as for the index "a" + b; namespace_members
// then records "*", so that no member is wrongly held to be unused.
std::optional<std::string> member_name(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return std::nullopt;
  const std::string_view text = trim(text_of(node, source));
  if (text.empty()) return std::nullopt;
  if (is(node, "string") || is(node, "string_fragment")) {
    const std::string_view stripped = strip_quotes(text);
    if (stripped.empty()) return std::nullopt;
    return std::string(stripped);
  }
  if (is(node, "identifier") || is(node, "property_identifier") || is(node, "shorthand_property_identifier")) {
    return std::string(text);
  }
  return std::nullopt;
}

// std::unique drops only neighbouring duplicates, hence the sort first. It also makes the stored
// list independent of the order of names in the source.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Yields one entry per import statement, then one per top-level `export … from`. Both kinds use
// names of another module, so both must count as imports.
std::vector<ImportEntry> collect_imports(const imports::FileImports& parsed, const fs::path& path,
                                         const ProjectRoot& root) {
  const std::string_view source = parsed.source;
  const TSNode tree_root = parsed.tree.root();
  // Gathered before the main loop so that a single walk of the tree can find the member uses of
  // all namespaces at once.
  std::set<std::string> namespaces;
  for (const imports::ImportStatement& statement : parsed.block.imports) {
    if (statement.namespace_import) namespaces.insert(*statement.namespace_import);
  }
  std::map<std::string, std::set<std::string>> members;
  if (!namespaces.empty()) members = namespace_members(source, tree_root, namespaces);

  std::vector<ImportEntry> out;
  out.reserve(parsed.block.imports.size());
  for (const imports::ImportStatement& statement : parsed.block.imports) {
    ImportEntry entry;
    entry.module = statement.module_path;
    if (statement.default_import) entry.names.emplace_back("default");
    if (statement.namespace_import) {
      // For `import * as ns`, the names are the members used: ns.a and ns.b add "a" and "b", and
      // passing ns itself to a function adds "*". A namespace that is never used has no entry here
      // and adds nothing.
      if (auto used = members.find(*statement.namespace_import); used != members.end()) {
        entry.names.insert(entry.names.end(), used->second.begin(), used->second.end());
      }
    }
    for (const std::string& named : statement.names) entry.names.emplace_back(imports::specifier_name(named));
    sort_unique(entry.names);
    entry.resolved = resolve_import(entry.module, path, root);
    out.push_back(std::move(entry));
  }

  const std::uint32_t count = ts_node_named_child_count(tree_root);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode statement = ts_node_named_child(tree_root, i);
    if (!is(statement, "export_statement")) continue;
    std::optional<std::string> from = export_source(statement, source);
    // An export without a source, such as `export { a };`, takes nothing from another module.
    if (!from) continue;
    ImportEntry entry;
    entry.names = reexport_names(statement, source);
    sort_unique(entry.names);
    // Must come before the next line, which moves the module text out of `from`.
    entry.resolved = resolve_import(*from, path, root);
    entry.module = std::move(*from);
    out.push_back(std::move(entry));
  }
  return out;
}

// The JSON row is built from exports and imports, and type_ref_names is read back from that JSON.
// After a change to either list this has to run again, or the row keeps the old contents.
void fill_row(FileResult& result, const fs::path& root) {
  result.row.contribution = contribution_json(root, result.display, result.exports, result.imports);
  result.row.type_ref_names = read_type_ref_names(result.row.contribution);
}

}  // namespace

// Removes quotes at each end independently, without checking that they pair up; `'./m'` gives ./m
// and `''` gives an empty view. The result points into the caller's text, which must outlive it.
std::string_view strip_quotes(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return text;
}

// Brings a specifier to its bare form, so "type Foo as Bar" becomes "Foo as Bar" and "{ a }"
// becomes "a". The leading "type" has to go first, or it would be taken for the name where only
// the first word is read.
std::string normalize_specifier_text(std::string_view text) {
  text = trim(text);
  while (text.starts_with("type ")) text.remove_prefix(5);
  text = trim(text);
  while (!text.empty() && text.front() == '{') text.remove_prefix(1);
  while (!text.empty() && text.back() == '{') text.remove_suffix(1);
  while (!text.empty() && text.front() == '}') text.remove_prefix(1);
  while (!text.empty() && text.back() == '}') text.remove_suffix(1);
  return std::string(trim(text));
}

// Only direct children of the root are examined, so exports inside a namespace body are not
// listed; the exported namespace itself is.
std::vector<ExportContribution> collect_exports(std::string_view source, TSNode root) {
  std::vector<ExportContribution> found;
  const std::uint32_t count = ts_node_named_child_count(root);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode statement = ts_node_named_child(root, i);
    if (!is(statement, "export_statement")) continue;
    // Tested first, and the statement is then finished: `export default class A {}` must be
    // recorded as "default", not also as A, since importers choose their own name for it.
    if (is_default_export(text_of(statement, source))) {
      found.push_back({"default", std::string(default_kind(statement)), line_of(statement)});
      continue;
    }
    // Tells `export { a } from "./m"`, a "re_export", from `export { a }`, an "export". A star
    // re-export has no clause and so adds no export here; it appears among the imports.
    const bool has_source = export_source(statement, source).has_value();
    auto declared = [&](TSNode child) {
      if (auto kind = declaration_kind(child)) {
        const TSNode name = field(child, "name");
        if (!ts_node_is_null(name)) found.push_back({std::string(text_of(name, source)), std::string(*kind), line_of(child)});
      } else if (is(child, "lexical_declaration") || is(child, "variable_declaration")) {
        variable_exports(child, source, found);
      }
    };
    const std::uint32_t children = ts_node_named_child_count(statement);
    for (std::uint32_t c = 0; c < children; ++c) {
      const TSNode child = ts_node_named_child(statement, c);
      if (is(child, "export_clause")) {
        clause_exports(child, source, has_source ? "re_export" : "export", found);
      } else if (is(child, "ambient_declaration")) {
        // `export declare …` in a declaration file: what follows `declare` is the export.
        const std::uint32_t inner = ts_node_named_child_count(child);
        for (std::uint32_t k = 0; k < inner; ++k) declared(ts_node_named_child(child, k));
      } else {
        declared(child);
      }
    }
  }
  // One export per (symbol, line), the first one found.
  std::set<std::pair<std::string, std::uint32_t>> seen;
  std::vector<ExportContribution> out;
  out.reserve(found.size());
  for (ExportContribution& e : found) {
    // emplace copies the symbol into the set before the entry is moved. As the line is part of the
    // key, overload signatures of one function on separate lines are all kept.
    if (seen.emplace(e.symbol, e.line).second) out.push_back(std::move(e));
  }
  return out;
}

// Maps each used namespace to the member names read from it, with "*" where the whole object is
// used or the member is not known. Namespaces without a use are absent from the result.
std::map<std::string, std::set<std::string>> namespace_members(std::string_view source, TSNode root,
                                                                const std::set<std::string>& namespaces) {
  std::map<std::string, std::set<std::string>> out;
  // The pointer refers to the caller's set, so it stays valid for the whole walk.
  auto known = [&](TSNode node) -> const std::string* {
    if (ts_node_is_null(node)) return nullptr;
    auto it = namespaces.find(std::string(trim(text_of(node, source))));
    return it == namespaces.end() ? nullptr : &*it;
  };
  std::size_t inside_import = 0;  // import statements entered and not yet left
  parser::walk_tree(
      root, parser::WalkOptions{},
      [&](TSNode node, const parser::WalkPlace& at) {
        if (is(node, "import_statement")) {
          // Undone in the leave callback. While the count is above zero, the `ns` in `import * as
          // ns` is a declaration and must not be taken for a use.
          ++inside_import;
          return parser::Walk::Descend;
        }
        const bool member = is(node, "member_expression");
        if (member || is(node, "subscript_expression")) {
          // Only a plain namespace name matches: in ns.a.b the outer object is "ns.a", which is
          // unknown, and the inner expression then records "a".
          if (const std::string* ns = known(field(node, "object"))) {
            out[*ns].insert(member_name(field(node, member ? "property" : "index"), source).value_or("*"));
          }
        } else if (is(node, "identifier") || is(node, "shorthand_property_identifier")) {
          const std::string* ns = known(node);
          if (!ns || inside_import > 0) return parser::Walk::Descend;
          const TSNode parent = at.parent;
          // The object of ns.a was already handled at its parent. Without this test every member
          // access would add "*" too, and the exact names would lose their value.
          if (!ts_node_is_null(parent) && (is(parent, "member_expression") || is(parent, "subscript_expression")) &&
              ts_node_eq(field(parent, "object"), node)) {
            return parser::Walk::Descend;
          }
          // A bare use, such as f(ns) or { ns }, can reach any member, so the whole module counts
          // as taken.
          out[*ns].insert("*");
        }
        return parser::Walk::Descend;
      },
      [&](TSNode node) {
        if (is(node, "import_statement")) --inside_import;
      });
  return out;
}

// A path outside the root is kept whole. The lossy conversion matters because the JSON library
// throws on invalid UTF-8 when it writes text out, and file names may hold any bytes.
std::string display_path(const fs::path& root, const fs::path& path) {
  auto below = paths::relative_below(path, root);
  std::string out = text::to_utf8_lossy(below ? below->native() : path.native());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

json contribution_json(const fs::path& root, std::string_view display, std::span<const ExportContribution> exports,
                       std::span<const ImportEntry> imports) {
  json exported = json::array();
  for (const ExportContribution& e : exports) {
    exported.push_back({{"kind", e.kind}, {"line", e.line}, {"symbol", e.symbol}});
  }
  json imported = json::array();
  for (const ImportEntry& i : imports) {
    // Written in the same form as "file", relative to the same root, so an import can be matched
    // to the file it reaches. An import that resolved to nothing becomes null.
    json resolved = i.resolved ? json(display_path(root, *i.resolved)) : json(nullptr);
    imported.push_back({{"from_module", i.module}, {"named", i.names}, {"resolved_file", std::move(resolved)}});
  }
  return {{"exports", std::move(exported)}, {"file", display}, {"imports", std::move(imported)}};
}

FileResult unanalysed_file_result(const fs::path& path, std::string display, const parser::FileStamp& stamp,
                                  std::optional<std::string> language) {
  FileResult result;
  result.row.path = path;
  result.row.stamp = stamp;
  result.row.category = kCode;
  // Reads `display` before the next line moves it away.
  result.row.contribution = {{"exports", json::array()}, {"file", display}, {"imports", json::array()}};
  result.display = std::move(display);
  result.skipped_language = std::move(language);
  return result;
}

// Keeps a pointer to the caller's set, so entry_points must outlive the index. The device and
// inode pairs let contains turn down ordinary files without comparing paths.
EntryPointIndex::EntryPointIndex(const callgraph::EntryPointFiles& entry_points) : set_(&entry_points.entry_files) {
  for (const fs::path& entry : *set_) {
    struct stat st;
    if (::stat(entry.c_str(), &st) != 0) {
      // With one entry missing, absence from files_ would no longer prove anything, so contains
      // must then rely on the path check alone.
      exact_only_ = true;
      return;
    }
    files_.emplace(st.st_dev, st.st_ino);
  }
}

bool EntryPointIndex::contains(const fs::path& path) const {
  if (set_->empty()) return false;
  if (!exact_only_) {
    // A path in the set, or one whose canonical form is, names the same file as that entry.
    struct stat st;
    // This can only rule a file out. A match still goes to the path check, since a hard link
    // shares an entry's inode without being in the set, and so does a path whose stat fails.
    if (::stat(path.c_str(), &st) == 0 && !files_.contains({st.st_dev, st.st_ino})) return false;
  }
  return callgraph::path_set_contains(*set_, path);
}

// None when the path is not a regular file or cannot be stamped; otherwise there is a result, even
// if nothing could be analysed.
std::optional<FileResult> file_result(const ProjectRoot& root, const EntryPointIndex& entry_points,
                                      const fs::path& listed) {
  const fs::path path = listed.native().starts_with('/') ? listed : root.given / listed;
  if (!callgraph::regular_file_at(path)) return std::nullopt;
  std::string display = display_path(root.given, path);
  // Taken before the file is parsed: if the file is changed in between, the row carries the older
  // stamp and not one that vouches for contents it never saw.
  auto stamp = callgraph_store::file_stamp(path);
  if (!stamp) return std::nullopt;

  FileResult result;
  const std::optional<parser::LangId> lang = parser::detect_lang_from_path(path.native());
  const bool analysed =
      lang && (*lang == parser::LangId::TypeScript || *lang == parser::LangId::Tsx || *lang == parser::LangId::JavaScript);
  if (!analysed) {
    std::optional<std::string> name;
    if (lang) {
      // Only a detected language can be named as skipped; an unknown file type leaves the name
      // empty, as does a failed parse below.
      if (auto skipped = skipped_language_of(*lang, SkippedLanguageSetting::UnusedExports)) name = std::string(*skipped);
    }
    result = unanalysed_file_result(path, std::move(display), *stamp, std::move(name));
  } else if (auto parsed = imports::parse_file_imports(path.native(), *lang); !parsed) {
    result = unanalysed_file_result(path, std::move(display), *stamp, std::nullopt);
  } else {
    result.row.path = path;
    result.row.stamp = *stamp;
    result.row.category = kCode;
    result.display = std::move(display);
    result.exports = collect_exports(parsed->source, parsed->tree.root());
    result.imports = collect_imports(*parsed, path, root);
    fill_row(result, root.given);
  }
  // An entry point is used from outside the project: it offers nothing to report, while its own
  // imports still count.
  if (!result.exports.empty() && entry_points.contains(path)) {
    // The row was already built with these exports, so clearing the list is not enough and the row
    // is filled again.
    result.exports.clear();
    fill_row(result, root.given);
  }
  return result;
}

}  // namespace qor::inspect::scanners::unused_exports
