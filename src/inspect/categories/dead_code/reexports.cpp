/*
 * Finds the names a file passes on from other modules and records each as a call from the exported
 * name to the symbol that defines it, so that a re-export links the two like a use. TypeScript and
 * JavaScript files go through the export statements the resolver supplies; Rust files are read as
 * text, where `mod` lines give a map of module files and `pub use` statements are looked up in it.
 * Both ways end in add_resolved, which asks the resolver for the defining file and symbol and adds
 * nothing when there is no answer. The resolver is shared by all steps and also supplies the table
 * of names by file that the Rust side filters with.
 */
#include "inspect/categories/dead_code/reexports.h"

#include <map>
#include <set>
#include <utility>

#include "callgraph/fs_probe.h"
#include "imports/mod/specifiers.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"
#include "inspect/scanners/shared.h"
#include "support/text.h"

namespace qor::inspect::scanners::dead_code {
namespace {

namespace fs = std::filesystem;

// A bare file name such as "index.ts" has an empty parent; "." makes it a usable directory for
// resolving relative specifiers.
fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string_view trim(std::string_view s) { return text::trim_whitespace(s); }

std::string_view trim_start(std::string_view s) { return s.substr(text::leading_whitespace(s).size()); }

// Removes the whole run, not just one: "a;;" becomes "a".
std::string_view without_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Calls `piece` for every piece of `s` between occurrences of `separator`.
template <class Piece>
void for_each_piece(std::string_view s, std::string_view separator, Piece&& piece) {
  // Empty pieces are passed on too: "a,,b" gives "a", "" and "b", and an empty `s` gives one empty
  // piece. So each callback has to deal with an empty piece itself.
  while (true) {
    const std::size_t at = s.find(separator);
    piece(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + separator.size());
  }
}

// `caller` is the name as exported here and `name` the one asked of `target`. The recorded file
// and symbol are the resolver's answer, which may differ from both `target` and `name`.
void add_resolved(ExportResolver& resolver, std::string_view caller, const fs::path& target, std::string_view name,
                  std::uint32_t line, std::vector<InternalCall>& out) {
  if (auto found = resolver.resolve_imported_export(target, name)) {
    out.push_back({std::string(caller), std::move(found->file), std::move(found->symbol), line});
  }
}

// export { a as b, c } from: (a, b) and (c, c), a leading "type " dropped; pieces with an empty
// name or alias are passed over.
void named_reexports(ExportResolver& resolver, std::string_view text, const fs::path& target, std::uint32_t line,
                     std::vector<InternalCall>& out) {
  const std::size_t open = text.find('{');
  // A star export has no braces and leaves here with nothing added, which lets the caller run this
  // on every statement before it looks for a star.
  if (open == std::string_view::npos) return;
  const std::size_t close = text.find('}', open + 1);
  if (close == std::string_view::npos) return;
  for_each_piece(text.substr(open + 1, close - open - 1), ",", [&](std::string_view piece) {
    const std::string_view name = trim(imports::specifier_name(piece));
    const std::string_view alias = trim(imports::specifier_alias(piece));
    if (name.empty() || alias.empty()) return;
    // A re-exported name is one of the file's exports whether or not the file declares it.
    add_resolved(resolver, alias, target, name, line, out);
  });
}

// export * from, or export * as ns from: the namespace name, none for a plain star.
std::optional<std::string_view> star_namespace(std::string_view text, std::size_t star) {
  // For "export * as ns from './m'" the text after the star begins with "as" and the first word
  // after that is "ns". For "export * from './m'" it begins with "from", so there is no namespace.
  std::string_view after = trim_start(text.substr(star + 1));
  if (!after.starts_with("as")) return std::nullopt;
  std::string_view rest = trim_start(after.substr(2));
  const std::vector<std::string_view> words = text::split_whitespace(rest);
  std::string_view ns = words.empty() ? std::string_view() : words.front();
  // Cuts off punctuation written against the name, so "ns;" gives "ns". A word made of nothing
  // else counts as no namespace.
  auto stray = [](char c) { return c == '{' || c == '}' || c == ',' || c == ';'; };
  while (!ns.empty() && stray(ns.front())) ns.remove_prefix(1);
  while (!ns.empty() && stray(ns.back())) ns.remove_suffix(1);
  if (ns.empty()) return std::nullopt;
  return ns;
}

// The modules that `mod` lines declare: name → name.rs, else name/mod.rs, beside the file. A later
// declaration of a name replaces an earlier one; one whose file is missing is passed over.
std::map<std::string, fs::path, std::less<>> rust_module_map(const fs::path& dir,
                                                            const std::vector<std::string_view>& lines) {
  std::map<std::string, fs::path, std::less<>> modules;
  for (std::string_view line : lines) {
    std::string_view t = trim(line);
    // At most one visibility prefix is taken off, so "pub mod a;" and "mod a;" are treated alike
    // from here on.
    for (std::string_view visibility : {"pub ", "pub(crate) ", "pub(super) "}) {
      if (t.starts_with(visibility)) {
        t = trim_start(t.substr(visibility.size()));
        break;
      }
    }
    if (!t.starts_with("mod ")) continue;
    const std::vector<std::string_view> words = text::split_whitespace(without_trailing(t.substr(4), ';'));
    if (words.empty()) continue;
    const std::string name(trim(words.front()));
    // Passes over an inline module whose brace touches its name, as in "mod a{", since its code is
    // in this file and not in one of its own.
    if (name.empty() || name.find('{') != std::string::npos) continue;
    fs::path file = dir / (name + ".rs");
    if (!callgraph::regular_file_at(file)) {
      file = dir / name / "mod.rs";
      if (!callgraph::regular_file_at(file)) continue;
    }
    modules.insert_or_assign(name, std::move(file));
  }
  return modules;
}

// `text` is the statement on a single line, and `line` the 1-based number of the line it starts
// on, which becomes the line of every call made from it.
struct UseStatement {
  std::string text;
  std::uint32_t line = 0;
};

// `pub use` and `pub(crate) use` statements, each from its first line to the line that ends in
// ';', joined with one blank; one still open at the end is dropped.
std::vector<UseStatement> rust_use_statements(const std::vector<std::string_view>& lines) {
  std::vector<UseStatement> out;
  std::optional<UseStatement> open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim(lines[i]);
    if (open) {
      open->text += ' ';
      open->text += t;
    } else if (t.starts_with("pub use ") || t.starts_with("pub(crate) use ")) {
      open = UseStatement{std::string(t), static_cast<std::uint32_t>(i + 1)};
    } else {
      continue;
    }
    // Also runs for the line that opened the statement, so a one-line `pub use` is complete at
    // once.
    if (t.ends_with(';')) {
      out.push_back(std::move(*open));
      open.reset();
    }
  }
  return out;
}

// Splits one joined statement into its items. "pub use a::{b, c as d};" gives b and c as d, both
// with prefix "a"; "pub use a::b::c;" gives c with prefix "a::b".
std::vector<UseItem> use_items(std::string_view statement) {
  std::vector<UseItem> items;
  // The ';' has to go before the group is cut, because the closing '}' is stripped only from the
  // very end of the text.
  std::string_view body = without_trailing(trim(statement), ';');
  if (body.starts_with("pub(crate) use ")) {
    // 15 and 8 are the lengths of the two prefixes tested, trailing blank included; change a
    // prefix and its number together.
    body = body.substr(15);
  } else if (body.starts_with("pub use ")) {
    body = body.substr(8);
  }
  body = trim(body);
  if (body.empty()) return items;
  if (const std::size_t group = body.find("::{"); group != std::string_view::npos) {
    const std::string_view prefix = trim(body.substr(0, group));
    // Skips the three characters of "::{". A trailing comma leaves an empty last piece, which
    // parse_use_item turns into no item.
    for_each_piece(without_trailing(body.substr(group + 3), '}'), ",", [&](std::string_view piece) {
      if (auto item = parse_use_item(prefix, trim(piece))) items.push_back(std::move(*item));
    });
    return items;
  }
  const std::size_t last = body.rfind("::");
  // A path without "::" has no module part to look up, so it yields nothing.
  if (last == std::string_view::npos) return items;
  if (auto item = parse_use_item(trim(body.substr(0, last)), trim(body.substr(last + 2)))) {
    items.push_back(std::move(*item));
  }
  return items;
}

// Every name `file` exports: its own, and those of the modules it star re-exports, followed
// through barrels (each file once).
void star_names(ExportResolver& resolver, const fs::path& file, std::set<fs::path>& visited,
                std::set<std::string>& out) {
  // The visited set ends the recursion when barrels re-export each other in a circle, and saves
  // reading a file twice when two barrels lead to it.
  if (!visited.insert(file).second) return;
  if (auto entry = resolver.exports_of_file(file)) out.insert(entry->names->begin(), entry->names->end());
  auto statements = resolver.export_statements(file);
  // The file's own names have been added by now; without readable statements only the search
  // through its barrels stops.
  if (!statements || statements->kind != callgraph::ExportSurface::Kind::Statements) return;
  for (const callgraph::ExportFrom& statement : statements->exports_from) {
    if (!statement.nested_specifier) continue;
    const std::string_view text = trim(statement.statement);
    const std::size_t star = text.find('*');
    // Only a plain star hands on the target's names. "export * as ns" binds them all under one
    // name, so its target is not followed.
    if (star == std::string_view::npos || star_namespace(text, star)) continue;
    // The specifier is relative to the barrel it is written in, so it is resolved from that file's
    // directory and not from the one where the walk began.
    if (auto target = resolver.resolve_local_import(parent_or_dot(file), *statement.nested_specifier,
                                                    is_declaration_file(file.native()))) {
      star_names(resolver, *target, visited, out);
    }
  }
}

}  // namespace

// Prefix "crate::a" with item "b as c" gives name "b", alias "c" and segments {"a"}. Without " as
// " the alias equals the name, which also holds for "*".
std::optional<UseItem> parse_use_item(std::string_view prefix, std::string_view item) {
  if (item.empty()) return std::nullopt;
  UseItem out;
  if (const std::size_t as = item.find(" as "); as != std::string_view::npos) {
    out.name = std::string(trim(item.substr(0, as)));
    out.alias = std::string(trim(item.substr(as + 4)));
  } else {
    out.name = out.alias = std::string(item);
  }
  if (out.name.empty() || out.alias.empty()) return std::nullopt;
  for_each_piece(prefix, "::", [&](std::string_view piece) {
    piece = trim(piece);
    // Dropping "self" and "crate" puts the module name first, where rust_reexport_calls looks. A
    // prefix of "crate" alone leaves no segments.
    if (!piece.empty() && piece != "self" && piece != "crate") out.segments.emplace_back(piece);
  });
  return out;
}

// A file that is not in the table is treated as exporting nothing. Both lookups take the view
// directly, as the containers compare with std::less<>.
bool exports_contain(const NamesByFile& names, std::string_view display, std::string_view name) {
  auto it = names.find(display);
  return it != names.end() && it->second.find(name) != it->second.end();
}

// Works in two ways. With `only_own` false, every name of the target is called from `caller`: for
// "ns" and a target exporting a and b, ns calls a and ns calls b. With `only_own` true, `caller`
// is ignored, each name calls its own definition, and names that `display` does not export are
// left out.
std::vector<InternalCall> glob_reexport_calls(ExportResolver& resolver, std::string_view display,
                                              std::string_view caller, const fs::path& target, std::uint32_t line,
                                              bool only_own) {
  std::vector<InternalCall> out;
  auto entry = resolver.exports_of_file(target);
  if (!entry) return out;
  for (const std::string& name : *entry->names) {
    if (only_own && !exports_contain(resolver.names_by_file(), display, name)) continue;
    add_resolved(resolver, only_own ? std::string_view(name) : caller, target, name, line, out);
  }
  return out;
}

std::vector<InternalCall> export_statement_calls(ExportResolver& resolver, const fs::path& path,
                                                 std::string_view display,
                                                 const callgraph::ExportSurface& statements) {
  std::vector<InternalCall> out;
  const fs::path dir = parent_or_dot(path);
  for (const callgraph::ExportFrom& statement : statements.exports_from) {
    // An export without a source module, such as "export { a }", passes on nothing from another
    // file.
    if (!statement.nested_specifier) continue;
    auto target = resolver.resolve_local_import(dir, *statement.nested_specifier, is_declaration_file(path.native()));
    if (!target) continue;
    const std::string_view text = trim(statement.statement);
    named_reexports(resolver, text, *target, statement.line, out);
    const std::size_t star = text.find('*');
    if (star == std::string_view::npos) continue;
    std::vector<InternalCall> glob;
    if (auto ns = star_namespace(text, star)) {
      glob = glob_reexport_calls(resolver, display, *ns, *target, statement.line, false);
    } else {
      // Every name the target exports, its own and its barrels', is exported here under that name.
      std::set<fs::path> visited;
      // The set keeps a name reached through several barrels to a single call, and gives the calls
      // a stable, sorted order.
      std::set<std::string> names;
      star_names(resolver, *target, visited, names);
      // Each name is asked of the direct target, not of the barrel where the walk met it; finding
      // the definition is left to the resolver.
      for (const std::string& name : names) add_resolved(resolver, name, *target, name, statement.line, glob);
    }
    out.insert(out.end(), std::make_move_iterator(glob.begin()), std::make_move_iterator(glob.end()));
  }
  return out;
}

std::vector<InternalCall> rust_reexport_calls(ExportResolver& resolver, const fs::path& path, std::string_view display,
                                              std::string_view text) {
  std::vector<InternalCall> out;
  // The lines are views into `text`, which must therefore outlive this call; the joined statements
  // and their items hold copies.
  const std::vector<std::string_view> lines = text::split_lines(text);
  const auto modules = rust_module_map(parent_or_dot(path), lines);
  for (const UseStatement& statement : rust_use_statements(lines)) {
    for (const UseItem& item : use_items(statement.text)) {
      // Nothing is left to look up when the path was only "crate" or "self", as in "pub use
      // crate::a;".
      if (item.segments.empty()) continue;
      auto module = modules.find(item.segments.front());
      // Only modules declared by a `mod` line of this same file are followed, so a re-export from
      // an external crate ends here. The first segment alone picks the file.
      if (module == modules.end()) continue;
      // A glob has no alias of its own, so the caller is passed empty and `only_own` makes each
      // name its own caller.
      if (item.name == "*") {
        auto glob = glob_reexport_calls(resolver, display, {}, module->second, statement.line, true);
        out.insert(out.end(), std::make_move_iterator(glob.begin()), std::make_move_iterator(glob.end()));
      } else if (exports_contain(resolver.names_by_file(), display, item.alias)) {
        // The alias is what this file exports and the name is what the module defines: "pub use
        // a::b as c" needs c among this file's names and records a call from c to b.
        add_resolved(resolver, item.alias, module->second, item.name, statement.line, out);
      }
    }
  }
  return out;
}

// The entry point, which picks the method by the language detected from the path. An unknown
// language, or one without a case here, gives an empty list, the same result as a file with no
// re-exports.
std::vector<InternalCall> reexport_calls(ExportResolver& resolver, const fs::path& path, std::string_view display) {
  auto lang = parser::detect_lang_from_path(path.native());
  if (!lang) return {};
  switch (*lang) {
    case parser::LangId::TypeScript:
    case parser::LangId::Tsx:
    case parser::LangId::JavaScript: {
      auto statements = resolver.export_statements(path);
      if (statements->kind != callgraph::ExportSurface::Kind::Statements) return {};
      return export_statement_calls(resolver, path, display, *statements);
    }
    case parser::LangId::Rust: {
      auto source = parser::read_source_file(path);
      // The Rust side scans raw text, so a file that cannot be read or is not valid UTF-8 gives no
      // calls. `source` owns the bytes and stays alive until the scan returns.
      if (!source || !text::is_valid_utf8(source->bytes)) return {};
      return rust_reexport_calls(resolver, path, display, source->bytes);
    }
    default:
      return {};
  }
}

}  // namespace qor::inspect::scanners::dead_code
