/*
 * Resolves a call to the file and symbol that define it, working from the caller's import records
 * and, for Rust callers, from the path written in the call. resolve_through_imports tries its
 * lookups in a fixed order and stops at the first answer. The JavaScript lookups get an import's
 * module file from ImportModules and then, in most cases, walk that module's re-exports to the
 * file holding the name. Questions about what a file exports go through ExportFacts, so the walk
 * itself does not depend on a graph. One VisitedExports set goes with each walk and ends its
 * cycles.
 */
#include "callgraph/call_target.h"

#include <memory>
#include <utility>

#include "callgraph/call_graph.h"
#include "callgraph/cargo_packages.h"
#include "callgraph/default_export.h"
#include "callgraph/fs_probe.h"
#include "callgraph/resolve_js_import.h"
#include "callgraph/rust_paths.h"
#include "parser/file_stamp.h"
#include "parser/fresh_parse.h"
#include "parser/languages.h"
#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::callgraph {
namespace {

namespace fs = std::filesystem;

// An unreadable file and one that is not valid UTF-8 both give nothing, so read_export_surface
// treats them alike.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto source = parser::read_source_file(path);
  if (!source || !text::is_valid_utf8(source->bytes)) return std::nullopt;
  return std::move(source->bytes);
}

// A bare file name such as "a.ts" has an empty parent; "." keeps module specifiers resolvable
// against a real directory.
fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// One file of a re-export walk: its export-from statements still to try and, while a hop below it
// is followed, what that hop's answer means for this file.
struct Frame {
  fs::path path;
  std::string name;
  fs::path base_dir;
  std::shared_ptr<const ExportSurface> surface;
  // Index of the next statement of surface->exports_from. It moves past a statement before that
  // statement's hop is followed, so a frame resumed after a hop goes on with the one after it.
  std::size_t next = 0;
  // Set while a hop is pending: a brace-list hop answers (target, orig) when the hop finds
  // nothing; an `export *` hop that finds nothing passes on to the next statement.
  bool pending_is_star = false;
  // Meaningful only while pending_is_star is false.
  Resolved pending_fallback;
};

// The answer of a file that needs no walk of its own, or the frame to walk.
using Entered = std::variant<std::optional<Resolved>, std::unique_ptr<Frame>>;

// The first statement listing the name wins, and the answer is the name used inside the file: for
// `export { a as b }`, asking for b gives a. It is a template so that both a surface's stored list
// and local_export_alias's string views can be searched.
template <class Texts>
std::optional<std::string> first_local_alias(const Texts& statements, std::string_view name) {
  for (const auto& statement : statements) {
    if (auto local = parse_export_specifier(statement, name)) return local;
  }
  return std::nullopt;
}

bool has_source_field(TSNode statement) {
  return !ts_node_is_null(ts_node_child_by_field_name(statement, "source", 6));
}

// The first "string" node below `statement`, in document order, a node before its children.
std::optional<TSNode> first_string_below(TSNode statement, std::string_view text) {
  // A string literal holds its opening quote: a statement without any (most exported functions of
  // plain code) has none below it, and its body need not be walked.
  if (node_text(statement, text).find_first_of("\"'") == std::string_view::npos) return std::nullopt;
  std::optional<TSNode> found;
  parser::walk_tree(statement, parser::WalkOptions{}, [&](TSNode node, const parser::WalkPlace& at) {
    // Depth 0 is the statement itself, which does not count as being below it.
    if (at.depth > 0 && std::string_view(ts_node_type(node)) == "string") {
      found = node;
      return parser::Walk::Stop;
    }
    return parser::Walk::Descend;
  });
  return found;
}

// What the file answers by itself, following no re-export. A "default" that default_export cannot
// settle falls through to the brace lists, so `export { run as default }` still answers run. The
// plain exported name comes last because an alias has to be turned into its local name first.
std::optional<Resolved> own_export(const fs::path& path, std::string_view name, const ExportSurface& surface,
                                   const ExportFacts& facts) {
  if (name == "default") {
    if (auto def = facts.default_export(path)) return Resolved{path, *def};
  }
  if (auto local = first_local_alias(surface.local_exports, name)) return Resolved{path, *local};
  if (facts.exports_name(path, name)) return Resolved{path, std::string(name)};
  return std::nullopt;
}

std::optional<Resolved> own_export(const Frame& frame, const ExportFacts& facts) {
  return own_export(frame.path, frame.name, *frame.surface, facts);
}

// `file` is canonical already when it comes from module resolution, which answers canonical
// paths whenever canonicalisation succeeds.
Entered enter(const fs::path& file, std::string_view name, const ExportFacts& facts, VisitedExports& visited,
              bool canonical) {
  fs::path path = canonical ? file : canonical_or_self(file);
  // Each (file, name) pair is entered once per walk, so files that re-export from each other end
  // with an empty answer instead of looping. The same file may still be entered for another name,
  // as happens when a hop renames the export.
  if (!visited.emplace(path.native(), std::string(name)).second) return std::optional<Resolved>{};
  // Without a surface supplier the file is read and parsed here. The surface is dereferenced
  // unchecked, so a supplier must not return null.
  std::shared_ptr<const ExportSurface> surface = facts.surface ? facts.surface(path) : read_export_surface(path);
  switch (surface->kind) {
    case ExportSurface::Kind::Nothing:
      return std::optional<Resolved>{};
    // No JavaScript export statements to follow here: the facts alone answer, under the name asked
    // for.
    case ExportSurface::Kind::OtherLanguage:
      if (name == "default") {
        auto def = facts.default_export(path);
        return def ? std::optional<Resolved>(Resolved{path, *def}) : std::nullopt;
      }
      return facts.exports_name(path, name) ? std::optional<Resolved>(Resolved{path, std::string(name)})
                                            : std::nullopt;
    case ExportSurface::Kind::Statements:
      break;
  }
  // A file that re-exports nothing answers at once, without a frame of its own.
  if (surface->exports_from.empty()) return own_export(path, name, *surface, facts);
  auto frame = std::make_unique<Frame>();
  frame->path = std::move(path);
  frame->name = std::string(name);
  // Read from frame->path because `path` was moved from just above.
  frame->base_dir = parent_or_dot(frame->path);
  frame->surface = std::move(surface);
  return frame;
}

}  // namespace

ExportSurface export_surface_of(const parser::Tree& tree, std::string_view text) {
  ExportSurface surface;
  const TSNode root = tree.root();
  // A root without children keeps the surface's default kind, the same one read_export_surface
  // gives for a file it cannot use.
  if (ts_node_child_count(root) == 0) return surface;
  surface.kind = ExportSurface::Kind::Statements;
  // Only direct children of the root are considered; an export statement nested deeper, say inside
  // a namespace block, is not recorded.
  parser::walk_preorder(root, 2, [&](TSNode child, std::uint32_t depth) {
    if (depth == 0) return parser::Walk::Descend;
    if (std::string_view(ts_node_type(child)) != "export_statement") return parser::Walk::SkipChildren;
    const TSNode source = ts_node_child_by_field_name(child, "source", 6);
    // With a source field both specifiers come from it. Without one these two hold a null node
    // until the branch below replaces them, which must happen before they are read as literals.
    std::optional<TSNode> direct = source;
    std::optional<TSNode> nested = source;
    if (ts_node_is_null(source)) {
      surface.local_exports.emplace_back(node_text(child, text));
      // These two can differ: in `export const a = "x"` the string is not a child of the statement
      // itself, so only the nested search finds it. The re-export walk follows `specifier` alone
      // and so does not take "x" for a module.
      direct = parser::first_child_of_kind(child, "string");
      nested = first_string_below(child, text);
    }
    ExportFrom statement;
    if (direct) statement.specifier = string_literal_value(*direct, text);
    if (nested) statement.nested_specifier = string_literal_value(*nested, text);
    // A statement without any string literal names no module; it stays in local_exports only.
    if (!statement.specifier && !statement.nested_specifier) return parser::Walk::SkipChildren;
    statement.statement = std::string(node_text(child, text));
    statement.line = ts_node_start_point(child).row + 1;
    statement.star = statement.statement.find('*') != std::string::npos;
    surface.exports_from.push_back(std::move(statement));
    return parser::Walk::SkipChildren;
  });
  return surface;
}

// Never returns null. A file that cannot be read or parsed, or whose language is unknown, shares
// one constant surface, and every file outside the JavaScript family shares another, so neither
// case allocates per file.
std::shared_ptr<const ExportSurface> read_export_surface(const fs::path& file) {
  static const auto kNothing = std::make_shared<const ExportSurface>();
  static const auto kOtherLanguage = std::make_shared<const ExportSurface>(ExportSurface{ExportSurface::Kind::OtherLanguage, {}, {}});
  auto text = read_utf8(file);
  if (!text) return kNothing;
  auto lang = parser::detect_lang_from_path(file.native());
  if (!lang) return kNothing;
  if (!is_js_family(*lang)) return kOtherLanguage;
  auto tree = parser::parse_with_fresh_parser(*lang, *text, file.native());
  if (!tree) return kNothing;
  return std::make_shared<const ExportSurface>(export_surface_of(*tree, *text));
}

// Each turn of the loop does one of two things: it settles a finished answer against the frame on
// top, or it moves that frame on to its next hop. A frame leaves the stack exactly when its own
// answer is known, and the answer of the first file ends the walk.
std::optional<Resolved> resolve_exported_symbol_with(const fs::path& file, std::string_view name,
                                                     const ExportFacts& facts, VisitedExports& visited) {
  // Each hop is a frame on this explicit stack rather than a nested call, so a generated chain of
  // thousands of barrel files cannot exhaust the thread's stack.
  std::vector<std::unique_ptr<Frame>> stack;
  std::optional<Resolved> answer;
  bool answered = false;  // `answer` is the finished answer of the frame just popped

  auto push = [&](const fs::path& next, std::string_view next_name, bool canonical) {
    Entered entered = enter(next, next_name, facts, visited, canonical);
    if (auto* done = std::get_if<std::optional<Resolved>>(&entered)) {
      answer = std::move(*done);
      answered = true;
    } else {
      // Frames are held by pointer so that growing the vector does not move them: the statement
      // loop below still reads its `frame` reference in its condition after push returns.
      stack.push_back(std::move(std::get<std::unique_ptr<Frame>>(entered)));
    }
  };

  push(file, name, false);
  while (true) {
    if (answered) {
      answered = false;
      if (stack.empty()) return answer;
      Frame& parent = *stack.back();
      // A brace list names the export outright, so its hop settles the parent whether or not it
      // found anything, and the parent's later statements are not tried.
      if (!parent.pending_is_star) {
        if (!answer) answer = std::move(parent.pending_fallback);
        stack.pop_back();
        answered = true;
        continue;
      }
      // An `export *` hop that found the name passes its answer up unchanged.
      if (answer) {
        stack.pop_back();
        answered = true;
        continue;
      }
      // An `export *` that led nowhere: try the parent's next statement.
    }
    Frame& frame = *stack.back();
    bool hopped = false;
    while (frame.next < frame.surface->exports_from.size() && !hopped) {
      const ExportFrom& statement = frame.surface->exports_from[frame.next++];
      // Statements recorded only for a nested string carry no module to follow.
      if (!statement.specifier) continue;
      // The text decides first: a barrel's statements that do not name the export are passed
      // over without resolving their modules.
      auto orig = parse_export_specifier(statement.statement, frame.name);
      if (!orig && !statement.star) continue;
      std::optional<fs::path> target;
      // From a declaration file the specifier is tried as another declaration file first, and by
      // ordinary import resolution only when that finds none. The declaration's path is made
      // canonical here because push is told below that its target already is.
      if (is_declaration_path(frame.path.native())) {
        if (auto declaration = declaration_for(frame.base_dir / fs::path(*statement.specifier)))
          target = canonical_or_self(*declaration);
      }
      if (!target) target = resolve_js_import(frame.base_dir, *statement.specifier);
      if (!target) continue;
      // Too long a chain gives up the whole walk: fallbacks waiting on the frames below are
      // dropped too, and the caller gets no answer. The size includes the file being walked now.
      if (stack.size() > kMaxReexportHops) return std::nullopt;
      // For example, b looked up in a file with `export { a as b } from "./x"` gives orig = a: the
      // hop asks x for a, and if x finds nothing the answer is (x, a). With `export * from "./x"`
      // there is no orig, so x is asked for b itself and no fallback is set.
      frame.pending_is_star = !orig;
      std::string next_name = orig ? *orig : frame.name;
      if (orig) frame.pending_fallback = Resolved{*target, *orig};
      hopped = true;
      push(*target, next_name, true);
    }
    if (hopped) continue;
    // Reached only when no re-export statement settled the name, so the file's own exports are
    // asked last.
    answer = own_export(*stack.back(), facts);
    stack.pop_back();
    answered = true;
  }
}

std::optional<Resolved> resolve_exported_symbol(const fs::path& file, std::string_view name, CallGraph& graph,
                                                VisitedExports& visited) {
  return resolve_exported_symbol_with(file, name, building_export_facts(graph), visited);
}

// Returns the name as the module exports it, together with the module's file. Only the raw import
// text is searched, so the record's parsed names play no part.
std::optional<std::pair<std::string, fs::path>> find_aliased_import(std::string_view name, ImportModules& modules) {
  const std::string needle = " as " + std::string(name);
  const auto& imports = modules.imports();
  for (std::size_t i = 0; i < imports.size(); ++i) {
    const auto& record = imports[i];
    const std::size_t at = record.raw_text.find(needle);
    if (at == std::string::npos) continue;
    // The imported name is the last word before " as ", words being split at white space, ","
    // and "{".
    std::string_view before(record.raw_text.data(), at);
    // Overwritten by each word in turn, so the last one stays. For `import {read as r} from
    // "./io"` and the name r, the text before " as r" is `import {read`; its words are import and
    // read, and read is kept.
    std::string imported;
    for (std::string_view piece : text::split_whitespace(before)) {
      std::size_t start = 0;
      // Runs one step past the end so that the piece's last word is closed as well: in "{read" the
      // brace at 0 moves start to 1, and i = 5 yields "read".
      for (std::size_t i = 0; i <= piece.size(); ++i) {
        if (i == piece.size() || piece[i] == ',' || piece[i] == '{') {
          if (i > start) imported = std::string(piece.substr(start, i - start));
          start = i + 1;
        }
      }
    }
    if (imported.empty()) continue;
    // Resolved only after the text has matched, which spares unrelated imports the module lookup.
    // An import that does not resolve leaves the search to the later ones.
    if (const auto& file = modules.of(i)) return std::pair{imported, *file};
  }
  return std::nullopt;
}

// Looks `name` up among the exported names of the first brace list and returns the name on the
// inner side. In `{ a as b, type C }`, b gives a, C gives C, and a gives nothing because it is
// exported only as b. Text without a complete brace pair, such as `export * from "./x"`, gives
// nothing.
std::optional<std::string> parse_export_specifier(std::string_view text, std::string_view name) {
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find('}', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view list = text.substr(open + 1, close - open - 1);
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view piece = text::trim_whitespace(list.substr(0, comma));
    if (!piece.empty()) {
      // Drops the type modifier, so "type C" is compared as "C". An export called just "type" has
      // no space after it and is left alone.
      if (piece.size() > 4 && piece.starts_with("type ")) piece = text::trim_whitespace(piece.substr(5));
      if (const std::size_t as = piece.find(" as "); as != std::string_view::npos) {
        if (text::trim_whitespace(piece.substr(as + 4)) == name) {
          return std::string(text::trim_whitespace(piece.substr(0, as)));
        }
      } else if (piece == name) {
        return std::string(name);
      }
    }
    // No comma means the piece just checked was the last. A trailing comma leaves an empty piece,
    // which is skipped above.
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

// Works on source text handed in, not on the file's contents on disk; the path serves to pick the
// language and is passed on to the parser. Statements with a source field are left out, since
// their names belong to another module.
std::optional<std::string> local_export_alias(std::string_view source, const fs::path& file, std::string_view name) {
  auto lang = parser::detect_lang_from_path(file.native());
  if (!lang) return std::nullopt;
  auto tree = parser::parse_with_fresh_parser(*lang, source, file.native());
  if (!tree) return std::nullopt;
  const TSNode root = tree->root();
  const std::uint32_t count = ts_node_child_count(root);
  // Views into `source`, valid only while the caller's text is.
  std::vector<std::string_view> statements;
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(root, i);
    if (std::string_view(ts_node_type(child)) == "export_statement" && !has_source_field(child)) {
      statements.push_back(node_text(child, source));
    }
  }
  return first_local_alias(statements, name);
}

// Builds the file into the graph when it is not cached yet. A failed build reads as having no
// default export, so its error goes no further.
std::optional<std::string> file_default_export(CallGraph& graph, const fs::path& file) {
  auto data = graph.build_file(file);
  if (!data) return std::nullopt;
  return (*data)->default_export;
}

// Builds on demand in the same way; a file that cannot be built exports nothing.
bool file_exports_name(CallGraph& graph, const fs::path& file, std::string_view name) {
  auto data = graph.build_file(file);
  if (!data) return false;
  for (const std::string& exported : (*data)->exported_symbols) {
    if (exported == name) return true;
  }
  return false;
}

// Takes off the quotes and leaves escapes as written: './a' gives ./a, and '' gives an empty
// string rather than no value. Template literals in backquotes give nothing. The length test
// matters because a lone quote would be both first and last character.
std::optional<std::string> string_literal_value(TSNode node, std::string_view source) {
  std::string_view value = text::trim_whitespace(node_text(node, source));
  if (value.size() < 2) return std::nullopt;
  const char quote = value.front();
  if ((quote != '"' && quote != '\'') || value.back() != quote) return std::nullopt;
  return std::string(value.substr(1, value.size() - 2));
}

// --- CallGraph::resolve_call_target ------------------------------------------------------------

namespace {

// A Rust path (crate::util::parse) whose module file exports its last segment.
std::optional<Resolved> rust_qualified_path(const ExportFacts& facts, const fs::path& caller, std::string_view full_ref) {
  if (full_ref.find("::") == std::string_view::npos) return std::nullopt;
  auto segments = parse_rust_path(full_ref);
  if (!segments || segments->size() < 2) return std::nullopt;
  std::string module;
  // Joins everything but the last segment: crate::util::parse asks for parse in the module
  // crate::util.
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    if (i > 0) module += "::";
    module += (*segments)[i];
  }
  auto file = resolve_rust_module_path(caller, module);
  if (file && facts.exports_name(*file, segments->back())) return Resolved{*file, segments->back()};
  return std::nullopt;
}

// The use tree of a `use` declaration's text: after the first "use ", without one trailing ";".
std::string_view use_tree_text(std::string_view raw) {
  // The text must contain "use ", which the caller checks: with no match, at + 4 would wrap round
  // to a small offset. `pub use crate::util::parse;` gives `crate::util::parse`.
  const std::size_t at = raw.find("use ");
  std::string_view rest = text::trim_whitespace(raw.substr(at + 4));
  if (rest.ends_with(';')) rest.remove_suffix(1);
  return text::trim_whitespace(rest);
}

std::optional<Resolved> rust_use_declarations(const ExportFacts& facts, const fs::path& caller, std::string_view full_ref,
                                              std::string_view short_name,
                                              const std::vector<imports::ImportStatement>& imports) {
  // A reference that does not parse as a Rust path leaves no segments, and the lookup then goes by
  // short_name among the item bindings.
  const std::vector<std::string> segments = parse_rust_path(full_ref).value_or(std::vector<std::string>{});
  const std::string_view lookup = segments.size() == 1 ? std::string_view(segments[0]) : short_name;
  std::vector<UseEntry> entries;
  for (const auto& record : imports) {
    if (record.raw_text.find("use ") == std::string::npos) continue;
    const std::string_view tree = use_tree_text(record.raw_text);
    if (tree.empty()) continue;
    // The vector is reused from one declaration to the next, so the previous one's entries must go
    // first.
    entries.clear();
    expand_use_tree(tree, entries);
    for (const UseEntry& entry : entries) {
      if (!entry.item) {
        // A module binding: util::parse() through `use crate::util;`.
        if (segments.size() < 2 || segments.front() != entry.local_name) continue;
        std::string module = entry.path;
        // The first segment is already covered by the entry's path and the last is the symbol.
        // With `use crate::util;`, a call util::text::parse looks for parse in crate::util::text.
        for (std::size_t i = 1; i + 1 < segments.size(); ++i) module += "::" + segments[i];
        auto file = resolve_rust_module_path(caller, module);
        if (file && facts.exports_name(*file, segments.back())) return Resolved{*file, segments.back()};
      } else {
        // An item binding answers only calls without a path. The result carries the item's own
        // name, so with `use crate::util::parse as p;` a call to p gives parse.
        if (segments.size() >= 2 || entry.local_name != lookup) continue;
        auto file = resolve_rust_module_path(caller, entry.path);
        if (file && facts.exports_name(*file, *entry.item)) return Resolved{*file, *entry.item};
      }
    }
  }
  return std::nullopt;
}

// resolve_exported_symbol_with from a fresh start, through the run's answers when it keeps them.
std::optional<Resolved> fresh_export_walk(const fs::path& file, std::string_view name, const ExportFacts& facts) {
  // Every walk needs an empty visited set: pairs left over from an earlier lookup would answer
  // nothing here.
  auto walk = [&] {
    VisitedExports visited;
    return resolve_exported_symbol_with(file, name, facts, visited);
  };
  if (!facts.answers) return walk();
  return facts.answers->get_ref(pair_key(file.native(), name), walk);
}

std::optional<Resolved> namespace_member(const ExportFacts& facts, std::string_view full_ref, ImportModules& modules) {
  // Split at the first dot: api.load looks up load in the module imported as api, while a.b.c
  // looks up "b.c" as one name.
  const std::size_t dot = full_ref.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ns = full_ref.substr(0, dot);
  const std::string_view member = full_ref.substr(dot + 1);
  const auto& imports = modules.imports();
  for (std::size_t i = 0; i < imports.size(); ++i) {
    if (imports[i].namespace_import != ns) continue;
    const auto& file = modules.of(i);
    if (!file) continue;
    // Nothing found leaves the search open. Unlike a named import, a namespace import does not
    // fall back to the module itself.
    if (auto found = fresh_export_walk(*file, member, facts)) return found;
  }
  return std::nullopt;
}

// The module's answer for `name`, or the module itself under that name when its exports do not
// settle it.
Resolved exported_or_module(const ExportFacts& facts, const fs::path& module, std::string_view name) {
  if (auto found = fresh_export_walk(module, name, facts)) return *found;
  return Resolved{module, std::string(name)};
}

std::optional<Resolved> named_or_default_import(const ExportFacts& facts, std::string_view short_name,
                                                ImportModules& modules) {
  const auto& imports = modules.imports();
  for (std::size_t i = 0; i < imports.size(); ++i) {
    const auto& record = imports[i];
    for (const std::string& name : record.names) {
      if (name != short_name) continue;
      // Once the module resolves this always answers, so later imports and later lookups are not
      // reached.
      if (const auto& file = modules.of(i)) return exported_or_module(facts, *file, short_name);
      // Leaves only the loop over names: the record's default import is still checked below.
      break;
    }
    if (record.default_import != short_name) continue;
    const auto& file = modules.of(i);
    if (!file) continue;
    // The local name of a default import is the importer's choice, so the module is asked for
    // "default" instead. If the walk finds nothing, the module's own default export is used, and
    // after that a name derived from its file.
    if (auto found = fresh_export_walk(*file, "default", facts)) return found;
    if (auto name = facts.default_export(*file)) return Resolved{*file, *name};
    return Resolved{*file, default_export_name(*file)};
  }
  return std::nullopt;
}

// Asks each module for its own exported names only and follows no re-exports. It may resolve every
// import of the caller.
std::optional<Resolved> exporting_module(const ExportFacts& facts, std::string_view short_name, ImportModules& modules) {
  for (std::size_t i = 0; i < modules.imports().size(); ++i) {
    const auto& file = modules.of(i);
    if (file && facts.exports_name(*file, short_name)) return Resolved{*file, std::string(short_name)};
  }
  return std::nullopt;
}

}  // namespace

ImportModules::ImportModules(const fs::path& caller_file, const std::vector<imports::ImportStatement>& imports)
    : caller_dir_(parent_or_dot(caller_file)), imports_(imports), found_(imports.size()) {}

// `statement` is an index into imports() and is not checked. The returned reference points into
// this object, so it must not outlive it.
const std::optional<fs::path>& ImportModules::of(std::size_t statement) {
  auto& slot = found_[statement];
  // An empty slot means not asked yet. A failed resolution fills the slot with an empty path, so
  // it is not tried again either.
  if (!slot) slot.emplace(resolve_js_import(caller_dir_, imports_[statement].module_path));
  return *slot;
}

std::optional<Resolved> resolve_through_imports(const fs::path& caller_file, std::string_view full_ref,
                                                std::string_view short_name,
                                                const std::vector<imports::ImportStatement>& imports,
                                                const ExportFacts& facts) {
  // The resolved modules last for this one call. A caller with many calls to resolve from the same
  // file can keep one ImportModules and use the other overload.
  ImportModules modules(caller_file, imports);
  return resolve_through_imports(caller_file, full_ref, short_name, facts, modules);
}

std::optional<Resolved> resolve_through_imports(const fs::path& caller_file, std::string_view full_ref,
                                                std::string_view short_name, const ExportFacts& facts,
                                                ImportModules& modules) {
  const auto& imports = modules.imports();
  if (caller_file.extension().native() == ".rs") {
    if (auto found = rust_qualified_path(facts, caller_file, full_ref)) return found;
    if (auto found = rust_use_declarations(facts, caller_file, full_ref, short_name, imports)) return found;
  }
  // Rust callers come through here too when the lookups above found nothing.
  if (auto found = namespace_member(facts, full_ref, modules)) return found;
  if (auto found = named_or_default_import(facts, short_name, modules)) return found;
  if (auto alias = find_aliased_import(short_name, modules)) {
    // The pair holds the imported name first and the module's file second. The walk is asked for
    // the imported name, as the module does not know the alias.
    return exported_or_module(facts, alias->second, alias->first);
  }
  // Comes last because it is the loosest match: here no import has to mention the name, it is
  // enough that an imported module exports it.
  return exporting_module(facts, short_name, modules);
}

// The callbacks hold the graph by reference, so it must outlive the facts. They may add files to
// it, so they belong on the graph's own thread. No surfaces are supplied, which makes the walk
// read and parse each file's export statements itself.
ExportFacts building_export_facts(CallGraph& graph) {
  return {
      [&graph](const fs::path& p) { return file_default_export(graph, p); },
      [&graph](const fs::path& p, std::string_view n) { return file_exports_name(graph, p, n); },
      {},
  };
}

CallTarget CallGraph::resolve_call_target(const fs::path& caller_file, std::string_view full_ref,
                                          std::string_view short_name,
                                          const std::vector<imports::ImportStatement>& imports) {
  if (auto found = resolve_through_imports(caller_file, full_ref, short_name, imports, building_export_facts(*this))) {
    return *found;
  }
  // Keeps the bare name, so the caller can still tell which callee was not found.
  return Unresolved{std::string(short_name)};
}

}  // namespace qor::callgraph
