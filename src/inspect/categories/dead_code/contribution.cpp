/*
 * Merges what one source file holds with the call-graph snapshot's records for it into a
 * contribution row. build_scan_inputs runs first and turns the snapshot into lookup tables;
 * read_source_evidence then parses a file, and assemble_contribution joins the two into exports,
 * resolved calls, followed imports and liveness roots. The order inside assembly matters, because
 * roots are decided from the exports and calls gathered before them. Tables are matched by lexical
 * key or display path, so everything must be computed against the same root. The resolver is
 * shared between files and takes over the export statements of JavaScript-family files as they are
 * parsed.
 */
#include "inspect/categories/dead_code/contribution.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "inspect/categories/dead_code/category.h"
#include "callgraph/file_data.h"
#include "callgraph/fs_probe.h"
#include "callgraph_store/keys.h"
#include "calls/call_sites.h"
#include "imports/mod/es.h"
#include "imports/mod/specifiers.h"
#include "inspect/categories/dead_code/reexports.h"
#include "inspect/scanners/shared.h"
#include "parser/extract.h"
#include "parser/file_stamp.h"
#include "parser/fresh_parse.h"
#include "parser/languages.h"
#include "support/text.h"

namespace qor::inspect::scanners::dead_code {
namespace {

namespace fs = std::filesystem;
using manager::kCalleeSeparator;

// Records of this kind go to a table of their own in build_scan_inputs, and assemble_contribution
// skips them when it copies a file's exports from the snapshot.
constexpr std::string_view kDefaultExportKind = "default_export";

// The target text before its first U+001F.
std::string_view target_text(std::string_view target) {
  // The text after the separator is the callee as written at the call; dispatched_method_name
  // reads that side.
  const std::size_t cut = target.find(kCalleeSeparator);
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

// The last component that is a name; none for a path ending in the root or in "..".
std::optional<std::string> last_name(std::string_view path) {
  std::string last;
  for (const fs::path& component : fs::path(std::string(path))) {
    // A trailing slash yields an empty component, so "src/main.ts/" still gives "main.ts".
    if (!component.native().empty() && component.native() != ".") last = component.native();
  }
  if (last.empty() || last == "/" || last == "..") return std::nullopt;
  return last;
}

// The qualified form "left::rest": the first "::" whose rest is not blank and whose left has a
// known extension or names a regular file (as written, or below the root).
std::optional<std::pair<std::string, std::string>> qualified_form(const fs::path& root, std::string_view text) {
  // Later separators are tried because a path may itself contain "::". "src/a.rs::Foo::bar" is cut
  // at the first one, as its left side has a known extension, and the symbol stays "Foo::bar".
  for (std::size_t at = text.find("::"); at != std::string_view::npos; at = text.find("::", at + 1)) {
    const std::string_view left = text.substr(0, at);
    const std::string_view rest = text::trim_whitespace(text.substr(at + 2));
    if (rest.empty()) continue;
    const fs::path left_path{std::string(left)};
    // A known extension is enough, so the named file need not exist. A left side without one has
    // to be found on disk, or a type or module qualifier such as "Foo" in "Foo::bar" would pass
    // for a path.
    if (language_for_path(left) != "unknown" || callgraph::regular_file_at(left_path) ||
        callgraph::regular_file_at(root / left_path)) {
      return std::pair{display_path(root, left_path), std::string(rest)};
    }
  }
  return std::nullopt;
}

// Decides whether read_source_evidence collects type references. A file outside this list and
// outside the JavaScript family is not parsed at all and gets a stamp only.
bool types_are_read(parser::LangId lang) {
  switch (lang) {
    case parser::LangId::TypeScript:
    case parser::LangId::Tsx:
    case parser::LangId::JavaScript:
    case parser::LangId::Python:
    case parser::LangId::Rust:
    case parser::LangId::Go:
      return true;
    default:
      return false;
  }
}

template <class T>
void sort_unique(std::vector<T>& items) {
  // std::unique drops adjacent duplicates only, so the sort must come first. decide_roots also
  // relies on the resulting order for its binary search.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Walks the tree without recursion, recording the names read outside import statements and the
// member reads through a plain name.
void collect_used_names(TSNode root, std::string_view source, SourceEvidence& out) {
  // The cursor owns memory and has to be deleted by hand; the single exit of the loop does that.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const std::string_view kind = ts_node_type(node);
    // The property in "obj.foo" is a property_identifier, so it does not count as a use of a name
    // foo; the branch below records the pair instead.
    if (kind == "identifier" || kind == "shorthand_property_identifier" || kind == "type_identifier") {
      const std::string_view name = parser::node_text(node, source);
      out.used_names.emplace(name);
      // A new name starts at 0 and is raised to 1 at once, so the count equals the number of
      // writings. assemble_contribution takes 2 or more as a read by the file itself.
      auto [it, fresh] = out.name_counts.try_emplace(std::string(name), 0);
      ++it->second;
    } else if (kind == "member_expression") {
      const TSNode object = ts_node_child_by_field_name(node, "object", 6);
      const TSNode property = ts_node_child_by_field_name(node, "property", 8);
      // For "a.b.c" the inner expression records "a.b"; the outer one has a member expression as
      // its object and records nothing. That is enough to match "ns.name" reads of a namespace
      // import.
      if (!ts_node_is_null(object) && !ts_node_is_null(property) && std::string_view(ts_node_type(object)) == "identifier") {
        std::string read(parser::node_text(object, source));
        read += '.';
        read += parser::node_text(property, source);
        out.member_reads.insert(std::move(read));
      }
    }
    // Import statements and export lists are not entered: "export { foo }" would otherwise raise
    // foo's count to 2 and make an unused declaration look read.
    if (kind != "import_statement" && kind != "export_clause" && ts_tree_cursor_goto_first_child(&cursor)) continue;
    // With no child to enter, climb until some ancestor has a next sibling. The cursor cannot
    // leave the node it was created on, so a failed step to the parent means the walk is complete.
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
    }
  }
}

// The identifiers a declaration's name or a destructuring pattern binds.
void add_bound_names(TSNode node, std::string_view source, std::set<std::string, std::less<>>& out) {
  const std::string_view kind = ts_node_type(node);
  if (kind == "identifier" || kind == "type_identifier" || kind == "shorthand_property_identifier_pattern") {
    out.emplace(parser::node_text(node, source));
    return;
  }
  // Patterns nest, so each level is searched in turn. For "{ a, b: c }" the result is a and c: b
  // is a property_identifier, which is none of the kinds accepted above.
  for (std::uint32_t i = 0, n = ts_node_named_child_count(node); i < n; ++i) {
    const TSNode child = ts_node_named_child(node, i);
    // A default value or a renamed key is no binding of its own.
    if (const char* field = ts_node_field_name_for_named_child(node, i); field && std::string_view(field) == "value" &&
                                                                         std::string_view(ts_node_type(node)) != "pair_pattern")
      continue;
    add_bound_names(child, source, out);
  }
}

// The names the file's top-level export statements export: declarations, export lists (local
// names and aliases) and a named default export.
std::set<std::string, std::less<>> top_level_export_names(TSNode root, std::string_view source) {
  std::set<std::string, std::less<>> out;
  for (std::uint32_t i = 0, n = ts_node_named_child_count(root); i < n; ++i) {
    const TSNode statement = ts_node_named_child(root, i);
    // Only direct children of the root are looked at, which is what keeps declarations inside
    // function bodies out of the set.
    if (std::string_view(ts_node_type(statement)) != "export_statement") continue;
    for (std::uint32_t j = 0, m = ts_node_named_child_count(statement); j < m; ++j) {
      const TSNode part = ts_node_named_child(statement, j);
      const std::string_view kind = ts_node_type(part);
      if (kind == "export_clause") {
        for (std::uint32_t k = 0, c = ts_node_named_child_count(part); k < c; ++k) {
          const TSNode specifier = ts_node_named_child(part, k);
          // "export { a as b }" adds both a and b, so a snapshot record under either name passes
          // the filter in assemble_contribution.
          for (const char* field : {"name", "alias"}) {
            const TSNode name = ts_node_child_by_field_name(specifier, field, static_cast<std::uint32_t>(std::strlen(field)));
            if (!ts_node_is_null(name)) out.emplace(parser::node_text(name, source));
          }
        }
      } else if (kind == "lexical_declaration" || kind == "variable_declaration") {
        // One statement may declare several names: "export const a = 1, { b } = o" adds a and b.
        for (std::uint32_t k = 0, c = ts_node_named_child_count(part); k < c; ++k) {
          const TSNode declarator = ts_node_named_child(part, k);
          const TSNode name = ts_node_child_by_field_name(declarator, "name", 4);
          if (!ts_node_is_null(name)) add_bound_names(name, source, out);
        }
      } else if (kind == "identifier") {
        out.emplace(parser::node_text(part, source));  // export default name;
      } else {
        // Covers functions, classes and other named declarations. Parts without a name field, such
        // as the module string of "export * from", add nothing.
        const TSNode name = ts_node_child_by_field_name(part, "name", 4);
        if (!ts_node_is_null(name)) out.emplace(parser::node_text(name, source));
      }
    }
  }
  return out;
}

// Per line: whether it holds only whitespace or comment text ("//", "/*", "*", "*/" lines).
std::vector<bool> comment_only_lines(std::string_view source) {
  std::vector<bool> out;
  bool in_block = false;
  // The bound includes source.size() so that the empty line after a final newline gets an entry:
  // "x\n" gives two, false then true. An empty source gives one.
  for (std::size_t at = 0; at <= source.size();) {
    const std::size_t nl = source.find('\n', at);
    const std::string_view line = text::trim_whitespace(source.substr(at, nl == std::string_view::npos ? nl : nl - at));
    // Uses in_block as the previous line left it, before the update below, so the line that closes
    // a block still counts as comment text.
    bool comment = line.empty() || in_block || line.starts_with("//") || line.starts_with("/*");
    // A block opened and closed on one line leaves in_block false, so the following line is judged
    // by itself.
    if (line.starts_with("/*") || in_block) in_block = line.find("*/") == std::string_view::npos;
    // A block comment that closes with code after it leaves a line of code.
    if (comment && !line.empty() && !line.starts_with("//")) {
      const std::size_t close = line.find("*/");
      if (close != std::string_view::npos && !text::trim_whitespace(line.substr(close + 2)).empty()) comment = false;
    }
    out.push_back(comment);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// The line of the declaration a symbol's range starts with: past the comment lines before it.
std::uint32_t declaration_line(const std::vector<bool>& comment_lines, std::uint32_t line) {
  std::uint32_t at = line;
  while (at >= 1 && at <= comment_lines.size() && comment_lines[at - 1]) ++at;
  // If nothing but comment lines follow, or there are no comment data because the file is not of
  // the JavaScript family, the recorded line is kept.
  return at >= 1 && at <= comment_lines.size() ? at : line;
}

// The imports of a JavaScript-family file followed to their defining exports; those whose binding
// the file's code reads are uses in their own right.
void add_imported_exports(ExportResolver& resolver, const fs::path& path, const SourceEvidence& evidence,
                          WrittenContribution& out) {
  // A bare file name has an empty parent path; "." stands in for it so that relative module paths
  // have a directory to start from.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto add = [&](std::vector<ImportedExportContribution>& to, std::optional<ImportedExportContribution> found,
                 bool used) {
    if (!found) return;
    // The copy for used_imports has to be taken before the value is moved into its own list.
    if (used) out.used_imports.push_back(*found);
    to.push_back(std::move(*found));
  };
  for (const imports::ImportStatement& statement : evidence.imports) {
    const auto target = resolver.resolve_local_import(dir, statement.module_path, is_declaration_file(path.native()));
    // An import that does not resolve to a local file adds nothing to the row.
    if (!target) continue;
    if (statement.namespace_import) {
      // With "import * as ns", an export foo counts as used when the code contains "ns.foo". Every
      // export goes into the list either way; the read only decides whether it also enters
      // used_imports.
      const std::string prefix = *statement.namespace_import + ".";
      if (auto entry = resolver.exports_of_file(*target)) {
        for (const std::string& name : *entry->names) {
          add(out.namespace_imported_exports, resolver.resolve_imported_export(*target, name),
              evidence.member_reads.contains(prefix + name));
        }
        // The default export is looked up separately from the names listed for the file, and its
        // use is the member read "ns.default".
        if (resolver.default_export_of_file(*target)) {
          add(out.namespace_imported_exports, resolver.resolve_imported_export(*target, "default"),
              evidence.member_reads.contains(prefix + "default"));
        }
      }
    }
    // For "a as b" the export followed is a, while the use is looked up under b, the name the
    // file's code would contain.
    for (const std::string& specifier : statement.names) {
      add(out.imported_exports, resolver.resolve_imported_export(*target, imports::specifier_name(specifier)),
          evidence.used_names.contains(imports::specifier_alias(specifier)));
    }
    if (statement.default_import) {
      add(out.imported_exports, resolver.resolve_imported_export(*target, "default"),
          evidence.used_names.contains(*statement.default_import));
    }
  }
  // Several statements can lead to the same export, for example through different re-exporting
  // modules, so duplicates are removed at the end.
  sort_unique(out.imported_exports);
  sort_unique(out.namespace_imported_exports);
  sort_unique(out.used_imports);
}

// The liveness roots and each export's is_entry_point.
void decide_roots(bool in_entry, bool in_snapshot_entry, std::string_view display,
                  const std::vector<InternalCall>& reexports, WrittenContribution& out) {
  // In a file that is no entry of either kind, nothing becomes a root here and is_entry_point
  // stays false for its exports.
  if (!in_entry && !in_snapshot_entry) return;
  std::vector<std::string> roots{std::string(kTopLevelCaller)};
  if (in_entry) {
    // A package entry's exports, declared or re-exported, are its public surface.
    for (const ExportContribution& e : out.exports) roots.push_back(e.symbol);
    for (const InternalCall& k : reexports) roots.push_back(k.caller_symbol);
  } else {
    // A file that is an entry only by the snapshot's library list does not have all its exports
    // made roots, just those with an entry-like name.
    for (const ExportContribution& e : out.exports) {
      if (is_entry_point_name(display, e.symbol)) roots.push_back(e.symbol);
    }
  }
  // The runtime calls a program's entry function (Go's and Rust's main are not exported), so in
  // any entry file a caller of an entry name is a root too, or everything it calls would be dead.
  for (const InternalCall& k : out.internal_calls) {
    if (is_entry_point_name(display, k.caller_symbol)) roots.push_back(k.caller_symbol);
  }
  // Must precede the binary_search below, which needs sorted roots.
  sort_unique(roots);
  for (ExportContribution& e : out.exports) e.is_entry_point = std::binary_search(roots.begin(), roots.end(), e.symbol);
  out.liveness_roots = std::move(roots);
}

}  // namespace

// Without a snapshot only the root and the entry-point files are filled; the tables stay empty, so
// bare-name calls cannot be resolved.
ScanInputs build_scan_inputs(const fs::path& root, std::shared_ptr<const manager::DeadCodeSnapshot> snapshot,
                             std::set<std::string> entry_point_files) {
  ScanInputs inputs;
  inputs.root = root;
  inputs.entry_point_files = std::move(entry_point_files);
  if (snapshot) {
    for (const fs::path& file : snapshot->library_entry_files) inputs.snapshot_entry_files.insert(display_path(root, file));
    // Records name their files by canonical path: a file's many records share one key computation.
    std::string last_file, last_display, last_key;
    auto file_of = [&](const std::string& file) {
      // The empty-key test forces the computation for the first record even if its file text
      // equals the initial empty string.
      if (file != last_file || last_key.empty()) {
        last_file = file;
        last_display = display_path(root, file);
        last_key = lexical_key(root, file);
      }
    };
    for (std::size_t i = 0; i < snapshot->exports.size(); ++i) {
      const manager::SnapshotExport& e = snapshot->exports[i];
      file_of(e.file);
      // Indices are filed instead of copies. They refer to the snapshot's own vectors, which
      // inputs.snapshot keeps alive.
      inputs.records_by_file[last_key].exports.push_back(i);
      if (e.kind == kDefaultExportKind) {
        // Default exports stay out of both name tables, so a bare-name call is not resolved
        // through one.
        inputs.default_export_by_file[last_display] = e.symbol;
      } else {
        inputs.names_by_file[last_display].insert(e.symbol);
        inputs.files_by_name[e.symbol].insert(last_display);
      }
    }
    for (std::size_t i = 0; i < snapshot->outbound_calls.size(); ++i) {
      file_of(snapshot->outbound_calls[i].file);
      inputs.records_by_file[last_key].calls.push_back(i);
    }
    // files and stamps are parallel lists; the loop stops at the shorter one, and a file without a
    // stamp falls back to the stamp of its own read.
    for (std::size_t i = 0; i < snapshot->files.size() && i < snapshot->stamps.size(); ++i) {
      if (snapshot->stamps[i]) inputs.snapshot_stamps.emplace(lexical_key(root, snapshot->files[i]), *snapshot->stamps[i]);
    }
  }
  // Moved last, because every loop above still reads through the pointer.
  inputs.snapshot = std::move(snapshot);
  return inputs;
}

bool same_file(const fs::path& root, const fs::path& a, const fs::path& b) {
  return lexical_key(root, a) == lexical_key(root, b);
}

bool is_entry_point_name(std::string_view display, std::string_view symbol) {
  // "Server::run" is judged by "run", so a method with a conventional name counts as well as a
  // free function.
  const std::size_t cut = symbol.rfind("::");
  const std::string_view last = cut == std::string_view::npos ? symbol : symbol.substr(cut + 2);
  if (last == kTopLevelCaller) return true;
  const std::string lowered = text::ascii_lower(last);
  for (std::string_view conventional : {"run", "main", "init", "setup", "bootstrap"}) {
    if (lowered == conventional) return true;
  }
  const auto name = last_name(display);
  if (!name || !text::is_valid_utf8(*name)) return false;
  // Only the last extension is cut: "a.test.ts" has the stem "a.test". A name whose only dot is
  // its first character is kept whole.
  const std::size_t dot = name->rfind('.');
  const std::string_view stem = dot == std::string::npos || dot == 0 ? std::string_view(*name)
                                                                     : std::string_view(*name).substr(0, dot);
  return stem == last;
}

std::optional<InternalCall> resolve_internal_call(const ScanInputs& inputs, std::string_view display,
                                                  const manager::SnapshotCall& call) {
  const std::string_view text = text::trim_whitespace(target_text(call.target));
  if (text.empty()) return std::nullopt;
  InternalCall out{call.caller, {}, {}, call.line};
  // Tried before the '#' form, so a '#' after a valid "path::" remains part of the symbol.
  if (auto qualified = qualified_form(inputs.root, text)) {
    out.file = std::move(qualified->first);
    out.symbol = std::move(qualified->second);
    return out;
  }
  // "src/a.ts#run" gives the file src/a.ts and the symbol run. The path is not checked against the
  // disk here.
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    const std::string_view symbol = text::trim_whitespace(text.substr(hash + 1));
    if (symbol.empty()) return std::nullopt;
    out.file = display_path(inputs.root, fs::path(std::string(text.substr(0, hash))));
    out.symbol = std::string(symbol);
    return out;
  }
  // The file's own export wins over equal names elsewhere. If a.ts and b.ts both export save, a
  // bare "save" in a.ts means its own, while in c.ts, which has none, the call is dropped instead
  // of guessed.
  if (auto own = inputs.names_by_file.find(display); own != inputs.names_by_file.end() && own->second.contains(text)) {
    out.file = std::string(display);
  } else if (auto files = inputs.files_by_name.find(text); files != inputs.files_by_name.end() && files->second.size() == 1) {
    out.file = *files->second.begin();
  } else {
    return std::nullopt;
  }
  out.symbol = std::string(text);
  return out;
}

std::optional<std::string> method_name_of_call_text(std::string_view text) {
  text = text::trim_whitespace(text);
  const std::size_t dot = text.rfind('.');
  // A call without a dot has no receiver, so it names no dispatched method. "svc.api.send" gives
  // "send".
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view name = text::trim_whitespace(text.substr(dot + 1));
  while (name.starts_with('?')) name.remove_prefix(1);
  name = text::trim_whitespace(name);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> dispatched_method_name(std::string_view target) {
  if (const std::size_t cut = target.find(kCalleeSeparator); cut != std::string_view::npos) {
    // The callee text is read even if the part before the separator is a path form, since it is
    // the call as written.
    return method_name_of_call_text(target.substr(cut + 1));
  }
  // In a path form the last dot may belong to the extension: "src/a.ts::run" would otherwise yield
  // the method "ts::run".
  if (target.find("::") != std::string_view::npos || target.find('#') != std::string_view::npos) return std::nullopt;
  return method_name_of_call_text(target);
}

SourceEvidence read_source_evidence(ExportResolver& resolver, const fs::path& path) {
  SourceEvidence out;
  const auto lang = parser::detect_lang_from_path(path.native());
  const bool js_family = lang && callgraph::is_js_family(*lang);
  // Files that will not be parsed still need a stamp, so that a later run can notice a change.
  if (!lang || (!js_family && !types_are_read(*lang))) {
    if (auto stamp = callgraph_store::file_stamp(path)) out.stamp = *stamp;
    return out;
  }
  auto source = parser::read_source_file(path);
  if (!source) return out;
  // Set before the UTF-8 and parse checks, so a file that fails either still has the stamp of the
  // bytes that were read.
  out.stamp = source->stamp;
  if (!text::is_valid_utf8(source->bytes)) return out;
  auto tree = parser::parse_with_fresh_parser(*lang, source->bytes, path.native());
  if (!tree) return out;
  if (js_family) {
    resolver.adopt_export_statements(path, *tree, source->bytes);
    out.imports = imports::parse_es_imports(source->bytes, *tree).imports;
    collect_used_names(tree->root(), source->bytes, out);
    out.comment_lines = comment_only_lines(source->bytes);
    // Being set, even to an empty set, is what turns on the export filter in
    // assemble_contribution; for other languages the optional stays empty and nothing is filtered.
    out.top_level_exports = top_level_export_names(tree->root(), source->bytes);
  }
  if (*lang == parser::LangId::Go) out.go = read_go_names(tree->root(), source->bytes, path.filename().native());
  if (types_are_read(*lang)) {
    calls::TypeNameSet names;
    calls::collect_type_references(tree->root(), source->bytes, *lang, names, 0);
    out.type_refs.insert(names.begin(), names.end());
  }
  return out;
}

manager::FileContribution assemble_contribution(const ScanInputs& inputs, ExportResolver& resolver,
                                                const fs::path& path, const SourceEvidence& evidence) {
  WrittenContribution c;
  c.file = display_path(inputs.root, path);
  const bool in_entry = inputs.entry_point_files.contains(c.file);
  const bool in_snapshot_entry = inputs.snapshot_entry_files.contains(c.file);

  const SnapshotRecordsOfFile* records = nullptr;
  // Found by lexical key, not display path, because the snapshot and the scan may spell the same
  // file differently.
  if (auto it = inputs.records_by_file.find(lexical_key(inputs.root, path)); it != inputs.records_by_file.end()) {
    records = &it->second;
  }
  if (records && inputs.snapshot) {
    const manager::DeadCodeSnapshot& snapshot = *inputs.snapshot;
    for (std::size_t i : records->exports) {
      const manager::SnapshotExport& e = snapshot.exports[i];
      if (e.kind == kDefaultExportKind) continue;
      // A plain name that no top-level export statement exports is a local of some function.
      if (evidence.top_level_exports && e.symbol.find('.') == std::string::npos &&
          !evidence.top_level_exports->contains(e.symbol))
        continue;
      // The last field is is_entry_point; decide_roots sets it once all exports and calls are
      // known.
      c.exports.push_back(
          {e.symbol, e.kind, declaration_line(evidence.comment_lines, e.line), is_type_like_kind(e.kind), false});
    }
    // A record can serve both loops: its target may resolve to an exported symbol and its callee
    // text may also name a method.
    for (std::size_t i : records->calls) {
      if (auto call = resolve_internal_call(inputs, c.file, snapshot.outbound_calls[i])) {
        c.internal_calls.push_back(std::move(*call));
      }
    }
    for (std::size_t i : records->calls) {
      if (auto name = dispatched_method_name(snapshot.outbound_calls[i].target)) {
        c.dispatched_method_names.push_back(std::move(*name));
      }
    }
    sort_unique(c.dispatched_method_names);
  }
  // For Go the snapshot's exports are replaced, not extended. This has to happen before
  // decide_roots, which marks the entries of c.exports.
  if (parser::detect_lang_from_path(path.native()) == parser::LangId::Go) {
    // A Go file unread gives no candidate: its names are unknown, so none can be judged unread.
    c.exports = evidence.go ? evidence.go->candidates : std::vector<ExportContribution>{};
    if (evidence.go) c.read_names.assign(evidence.go->read_names.begin(), evidence.go->read_names.end());
  }
  // Kept in a list of their own as well as merged into the calls, because decide_roots makes the
  // re-exported names of an entry file roots.
  const std::vector<InternalCall> reexports = reexport_calls(resolver, path, c.file);
  c.internal_calls.insert(c.internal_calls.end(), reexports.begin(), reexports.end());
  sort_unique(c.internal_calls);

  add_imported_exports(resolver, path, evidence, c);
  decide_roots(in_entry, in_snapshot_entry, c.file, reexports, c);
  // An export the file itself reads is in use (its declaration is the one other writing).
  bool self_read = false;
  for (const ExportContribution& e : c.exports) {
    auto it = evidence.name_counts.find(e.symbol);
    // A count of 1 is the declaration alone. "export const a = 1; use(a);" counts a twice, so a
    // becomes a root.
    if (it == evidence.name_counts.end() || it->second < 2) continue;
    // Added after decide_roots, so the export is kept alive without being flagged as an entry
    // point.
    c.liveness_roots.push_back(e.symbol);
    self_read = true;
  }
  if (self_read) sort_unique(c.liveness_roots);

  manager::FileContribution row;
  row.path = path;
  // The stamp of the oldest bytes the row was built from, so that an edit made meanwhile shows as
  // a change to the next run.
  if (auto it = inputs.snapshot_stamps.find(lexical_key(inputs.root, path)); it != inputs.snapshot_stamps.end()) {
    // The snapshot's stamp takes precedence over that of the later read, since exports and calls
    // come from the snapshot.
    row.stamp = it->second;
  } else if (evidence.stamp) {
    row.stamp = *evidence.stamp;
  }
  row.contribution = to_json(c);
  row.type_ref_names = read_type_ref_names(row.contribution);
  row.category = kCode;
  return with_type_ref_names(std::move(row), evidence.type_refs);
}

manager::FileContribution file_contribution(const ScanInputs& inputs, ExportResolver& resolver, const fs::path& path) {
  // The evidence is read before assembly starts, so the resolver already holds this file's export
  // statements when its re-exports are followed.
  return assemble_contribution(inputs, resolver, path, read_source_evidence(resolver, path));
}

manager::FileContribution with_type_ref_names(manager::FileContribution row, std::set<std::string> names) {
  // The JSON is written while names still holds its values; the next line moves them into the row,
  // so the order cannot be swapped.
  row.contribution = write_type_ref_names(std::move(row.contribution), names);
  row.type_ref_names = std::move(names);
  return row;
}

}  // namespace qor::inspect::scanners::dead_code
