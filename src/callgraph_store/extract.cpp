/*
 * Turns one source file into its store rows from a single read of its bytes. The parsed call data
 * gives the nodes first; Builder then looks callers up in those nodes while it makes calls and
 * imports, scans the raw text for export statements, and lists dispatch hints. The surface
 * fingerprint is taken once the export scan has filled its lines, and the export-list references
 * are appended last. Row ids are hashes of keys, positions and counters, so the same path and
 * content give the same ids on any thread. A failure comes back as an error, which the cold
 * build's wrapper turns into a skipped file.
 */
#include "callgraph_store/extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "callgraph_store/heuristics.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/module_refs.h"
#include "imports/mod/specifiers.h"
#include "lexical/file_search.h"
#include "support/blake3.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

using callgraph::FileCallData;
using parser::LangId;
using parser::SymbolKind;

constexpr std::string_view kLogTarget = "qor::callgraph_store";

// The hex BLAKE3 of texts joined with one zero byte between neighbours.
class JoinedId {
 public:
  JoinedId& add(std::string_view text) {
    // The separator keeps ("ab", "c") and ("a", "bc") apart, which would otherwise hash alike. The
    // explicit length 1 is needed: a view made from "\0" alone would be empty.
    if (!first_) hasher_.update(std::string_view("\0", 1));
    first_ = false;
    hasher_.update(text);
    return *this;
  }
  // Numbers are hashed as decimal text, so add(12) and add("12") give the same bytes. The
  // temporary formatter lives until the inner add has consumed its buffer.
  JoinedId& add(std::uint64_t n) { return add(std::string_view(fmt::format_int(n).c_str())); }
  std::string hex() const { return hasher_.hex(); }

 private:
  hash::Blake3 hasher_;
  bool first_ = true;
};

// Lines of the text as tree-sitter rows (broken at "\n" only), and 1-based line numbers of
// offsets.
class TextLines {
 public:
  // Keeps a view, not a copy: the text must outlive this object and the lines it hands out.
  explicit TextLines(std::string_view text) : text_(text), starts_(lexical::line_starts(text)) {}

  // Row `row` without its "\n" and one "\r" before it; none beyond the text.
  std::optional<std::string_view> row(std::uint32_t row) const {
    if (row >= starts_.size()) return std::nullopt;
    const std::size_t start = starts_[row];
    // A row ends one byte before the next row's start, which drops its "\n"; the last row has no
    // next start and runs to the end of the text.
    const std::size_t end = row + 1 < starts_.size() ? starts_[row + 1] - 1 : text_.size();
    std::string_view line = text_.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  // 1 plus the number of "\n" before `offset`.
  std::uint32_t line_of(std::uint64_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return static_cast<std::uint32_t>(it - starts_.begin());
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Cuts after the last "::", then after the last "." of what remains, then after the last "#":
// "a::b.c" becomes "b.c", then "c". A name with none of them comes back whole.
std::string_view last_segment(std::string_view scoped) {
  if (auto p = scoped.rfind("::"); p != std::string_view::npos) scoped.remove_prefix(p + 2);
  if (auto p = scoped.rfind('.'); p != std::string_view::npos) scoped.remove_prefix(p + 1);
  if (auto p = scoped.rfind('#'); p != std::string_view::npos) scoped.remove_prefix(p + 1);
  return scoped;
}

bool is_type_like(SymbolKind kind) {
  return kind == SymbolKind::Class || kind == SymbolKind::Struct || kind == SymbolKind::Interface ||
         kind == SymbolKind::Enum || kind == SymbolKind::TypeAlias;
}

std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
  // Added in 64 bits, since a 32-bit sum would wrap to a small column before the limit could be
  // tested.
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

// The node rows, by scoped name. Each marks the symbol's name on its first line, so an edit inside
// a body moves no node.
std::vector<NodeRow> node_rows(const FileCallData& data, std::string_view key, const TextLines& lines) {
  const std::string top_level(callgraph::kTopLevel);
  const std::unordered_set<std::string_view> exported_names(data.exported_symbols.begin(), data.exported_symbols.end());
  // Counts the symbols already met at each position. Because the walk goes in scoped-name order,
  // the ordinals do not depend on the order in which the parser found the symbols.
  std::map<std::array<std::uint32_t, 4>, std::uint32_t> seen_positions;
  std::vector<NodeRow> nodes;
  nodes.reserve(data.symbol_metadata.size());
  for (const auto& [scoped, meta] : data.symbol_metadata) {
    NodeRow row;
    row.file_path = std::string(key);
    row.scoped_name = scoped;
    row.name = scoped == top_level ? top_level : std::string(last_segment(scoped));
    // The top-level node has no declaration to point at, so it keeps the position a fresh NodeRow
    // starts with.
    if (scoped != top_level) {
      if (auto line = lines.row(meta.range.start_line)) {
        // Searching from the symbol's own column passes over the same text earlier on the line: in
        // "int a; void a() {}" with start column 7, "a" is found at 12, not 4, and the end column
        // becomes 13. Only when nothing follows that column is the whole line searched.
        std::size_t col = line->find(row.name, std::min<std::size_t>(meta.range.start_col, line->size()));
        if (col == std::string_view::npos) col = line->find(row.name);
        // A name that is not on the line at all is placed at the symbol's start column, still with
        // the name's length as its width.
        row.start_col = col == std::string_view::npos ? meta.range.start_col : static_cast<std::uint32_t>(col);
        row.start_line = row.end_line = meta.range.start_line;
        row.end_col = saturating_add(row.start_col, row.name.size());
      } else {
        // The row lies beyond the text, so there is no line to search and the parser's range is
        // taken unchanged.
        row.start_line = meta.range.start_line;
        row.start_col = meta.range.start_col;
        row.end_line = meta.range.end_line;
        row.end_col = meta.range.end_col;
      }
    }
    // The first symbol at a position gets 0, the next 1, and so on. Without the ordinal, two
    // symbols at one position would share an id.
    row.range_ordinal = seen_positions[{row.start_line, row.start_col, row.end_line, row.end_col}]++;
    if (scoped == top_level) {
      // Made from the file's key alone, so no edit to the content changes the top-level node's id.
      row.id = "top:" + hash::blake3_hex(key);
    } else {
      // The scoped name is not part of the id, the position is: a line inserted above a
      // declaration gives its node a new id, while an edit further down leaves it alone.
      row.id = "pos:" + hash::blake3_hex(fmt::format("{}:{}:{}:{}:{}:{}", key, row.start_line, row.start_col,
                                                     row.end_line, row.end_col, row.range_ordinal));
    }
    row.kind = std::string(parser::symbol_kind_name(meta.kind));
    row.signature = meta.signature;
    // Either source is enough: the symbol's own flag, or its short name among the file's exported
    // names.
    row.exported = meta.exported || exported_names.contains(row.name);
    row.is_default_export = data.default_export && (*data.default_export == scoped || *data.default_export == row.name);
    row.is_type_like = is_type_like(meta.kind);
    // Reads row.exported, so it has to follow the line that sets it.
    row.is_callgraph_entry_point = is_entry_point_name(scoped, meta.kind, row.exported, data.lang);
    nodes.push_back(std::move(row));
  }
  // The map walk already gave scoped-name order, and every row has the same file: the rows are in
  // (file_path, scoped_name) order as they stand.
  return nodes;
}

// {"a", "b"} gives "a,b". No parts, or a single empty one, gives none, so that an absent name is
// not stored as an empty text.
std::optional<std::string> join_nonempty(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The per-language detail of an import, as a fixed text naming the variant and every field.
struct DetailText {
  // The quoted form keeps a missing value, None, apart from a value spelled "None", and escapes
  // tabs and newlines, which separate fields and lines in the fingerprint. Changing any of these
  // texts changes the fingerprint of files with such imports.
  static std::string opt(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }
  static std::string list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + fmt::format("{:?}", v[i]);
    return out + "]";
  }
  std::string operator()(const imports::ImportDetail::Es& d) const {
    return fmt::format("Es{{default_import: {}, namespace_import: {}, named: {}, type_only: {}, side_effect: {}}}",
                       opt(d.default_import), opt(d.namespace_import), list(d.named), d.type_only, d.side_effect);
  }
  std::string operator()(const imports::ImportDetail::Python& d) const {
    return fmt::format("Python{{from_import: {}, named: {}}}", d.from_import, list(d.named));
  }
  std::string operator()(const imports::ImportDetail::RustUse& d) const {
    return fmt::format("RustUse{{visibility: {}, named: {}}}", opt(d.visibility), list(d.named));
  }
  std::string operator()(const imports::ImportDetail::Go& d) const {
    return fmt::format("Go{{alias: {}}}", opt(d.alias));
  }
  std::string operator()(const imports::ImportDetail::Solidity& d) const {
    return fmt::format("Solidity{{named: {}, namespace: {}, alias: {}}}", list(d.named), opt(d.namespace_),
                       opt(d.alias));
  }
  std::string operator()(const imports::ImportDetail::Structured& d) const {
    return fmt::format("Structured{{named: {}, namespace: {}, alias: {}, modifiers: {}, import_kind: {}}}",
                       list(d.named), opt(d.namespace_), opt(d.alias), list(d.modifiers), opt(d.import_kind));
  }
};

// Everything a file's extraction builds beside its nodes.
struct Builder {
  Builder(const fs::path& root, const fs::path& abs_path, const std::string& key, std::string_view text,
          const FileCallData& data, const TextLines& lines, const std::vector<NodeRow>& nodes, std::vector<RawRef>& refs)
      : root(root), abs_path(abs_path), key(key), text(text), data(data), lines(lines), nodes(nodes), refs(refs) {
    // The map holds views of the scoped names and pointers to the ids inside `nodes`, so that
    // vector must be complete before this runs and must not change while lookups are made.
    node_ids.reserve(nodes.size());
    for (const NodeRow& n : nodes) node_ids.emplace(n.scoped_name, &n.id);
  }

  const fs::path& root;
  const fs::path& abs_path;
  const std::string& key;
  std::string_view text;
  const FileCallData& data;
  const TextLines& lines;
  const std::vector<NodeRow>& nodes;

  std::unordered_map<std::string_view, const std::string*> node_ids;  // scoped name -> id
  // Calls, imports and re-exports go straight into the file's list, in that order; export-list
  // entries, found by the same scan as re-exports, wait here to go last. A reference is a few
  // hundred bytes and a bundled file has hundreds of thousands: each is built in place, once.
  std::vector<RawRef>& refs;
  // Moved to the end of the file's list by extract_file_rows, after the fingerprint is taken.
  std::vector<RawRef> export_aliases;
  std::vector<DispatchHintRow> hints;
  // Filled in text order by the export scan and read by surface_fingerprint.
  std::vector<std::string> reexport_lines, export_alias_lines;

  // None when the call data names a caller that has no symbol row; each user decides what that
  // means.
  std::optional<std::string> node_of(std::string_view scoped) const {
    auto it = node_ids.find(scoped);
    if (it == node_ids.end()) return std::nullopt;
    return *it->second;
  }

  void imports_and_calls() {
    // An import is matched against the candidate files of its own module path, while a call may be
    // served by any import and so carries the union of them all. Both are held through Shared, as
    // one union serves every call in the file.
    std::vector<Shared<KeySet>> per_statement;
    per_statement.reserve(data.import_block.imports.size());
    KeySet dependencies;
    for (const imports::ImportStatement& s : data.import_block.imports) {
      // The union takes its copy first, because the set is moved away two lines below.
      KeySet keys = module_target_candidates(root, abs_path, s.module_path);
      dependencies.insert(keys.begin(), keys.end());
      per_statement.emplace_back(std::move(keys));
    }
    const Shared<KeySet> shared_dependencies(std::move(dependencies));

    std::size_t total = 0;
    for (const auto& [caller, sites] : data.calls_by_symbol) total += sites.size();
    // Room for all calls and imports at once, so that the long list is not moved while it grows.
    // Re-exports are not counted, their number being unknown until the scan.
    refs.reserve(total + data.import_block.imports.size());
    std::uint64_t counter = 0;
    for (const auto& [caller, sites] : data.calls_by_symbol) {
      const std::optional<std::string> caller_node = node_of(caller);
      for (const calls::CallSite& site : sites) {
        // Runs on across callers, starting at 1, and goes into the id: two sites that agree in
        // every other field still get different ids.
        ++counter;
        RawRef& r = refs.emplace_back();
        // The kind word is part of the hash, so references of different kinds cannot share an id
        // just because their positions and texts agree.
        r.ref_id = JoinedId()
                       .add(key).add("call").add(caller).add(site.line).add(site.byte_start).add(site.byte_end)
                       .add(site.full_ref).add(counter)
                       .hex();
        r.caller_file = key;
        r.kind = "call";
        // May be none. The reference is kept even so, with its caller named by scope, whereas
        // dispatch_hints drops such a caller.
        r.caller_node = caller_node;
        r.caller_scope = caller;
        r.short_name = site.short_name;
        r.full_ref = site.full_ref;
        r.local_name = site.short_name;
        r.requested_name = site.short_name;
        // The text before the first dot: "fs.path.join" gives "fs". A path call such as "A::b" has
        // no dot and gets no alias.
        if (auto dot = site.full_ref.find('.'); dot != std::string::npos) r.namespace_alias = site.full_ref.substr(0, dot);
        r.byte_start = site.byte_start;
        r.byte_end = site.byte_end;
        r.line = site.line;
        r.candidate_files = shared_dependencies;
      }
    }

    // Starts at 0, unlike the other counters, because it is also the index into per_statement,
    // which was filled in this same order.
    std::uint64_t number = 0;
    for (const imports::ImportStatement& s : data.import_block.imports) {
      RawRef& r = refs.emplace_back();
      r.ref_id = JoinedId()
                     .add(key).add("import").add(s.byte_range.start).add(s.byte_range.end).add(s.module_path).add(number)
                     .hex();
      r.caller_file = key;
      r.kind = "import";
      r.full_ref = s.raw_text;
      r.module_path = s.module_path;
      r.import_kind = std::string(imports::import_kind_name(s.kind));
      // Default and namespace names exist only on the local side, so the two lists cannot be
      // paired by index: a default import with two named ones gives three locals and two requested
      // names.
      std::vector<std::string_view> locals, requested;
      if (s.default_import) locals.push_back(*s.default_import);
      if (s.namespace_import) locals.push_back(*s.namespace_import);
      for (const std::string& spec : s.names) {
        locals.push_back(imports::specifier_alias(spec));
        requested.push_back(imports::specifier_name(spec));
      }
      r.local_name = join_nonempty(locals);
      r.requested_name = join_nonempty(requested);
      r.namespace_alias = s.namespace_import;
      // A "*" anywhere in the statement's text counts, which covers wildcard imports that bind no
      // namespace name.
      r.wildcard = s.namespace_import.has_value() || s.raw_text.find('*') != std::string::npos;
      r.byte_start = s.byte_range.start;
      r.byte_end = s.byte_range.end;
      r.line = lines.line_of(s.byte_range.start);
      r.candidate_files = per_statement[number];
      ++number;
    }
  }

  // Both raw-text scans in one pass: each statement runs from an "export" (inside longer words
  // too, so CommonJS `module.exports` counts) through the next ";". One with " from " and a quoted
  // specifier is a re-export; one without " from " holding braces is an export list.
  void export_statements() {
    // Each counter advances only for references actually recorded. The alias counter goes to
    // export_list by reference, since one statement can yield several.
    std::uint64_t reexport_counter = 0, alias_counter = 0;
    std::size_t pos = 0;
    while (true) {
      const std::size_t start = text.find("export", pos);
      if (start == std::string_view::npos) break;
      const std::size_t semi = text.find(';', start);
      // Stopping is enough: with no ";" after this "export", a later one would find none either.
      if (semi == std::string_view::npos) break;
      // The scan resumes after the ";", so a second "export" within the same stretch starts no
      // statement of its own. For "export { a as b };" at offset 0 the ";" is at 17, and 18
      // becomes both the next position and the exclusive end.
      pos = semi + 1;
      const std::string_view statement = text.substr(start, semi + 1 - start);
      // Tested before the braces, because a re-export may hold a list too: `export { a } from
      // "m";` has to become one re-export, not an export list. A statement with " from " but no
      // closed quotes gives nothing.
      if (statement.find(" from ") != std::string_view::npos) {
        if (auto spec = quoted_specifier(statement)) reexport(statement, *spec, start, pos, ++reexport_counter);
      } else if (statement.find('{') != std::string_view::npos && statement.find('}') != std::string_view::npos) {
        export_list(statement, start, pos, alias_counter);
      }
    }
  }

  // The text between the first quote (single or double, whichever comes first) and the next one of
  // the same kind.
  static std::optional<std::string_view> quoted_specifier(std::string_view statement) {
    const std::size_t open = statement.find_first_of("'\"");
    if (open == std::string_view::npos) return std::nullopt;
    // Looking for the same quote character lets the other kind stand inside the specifier. An
    // unclosed quote gives none; an empty pair gives an empty specifier, not none.
    const std::size_t close = statement.find(statement[open], open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return statement.substr(open + 1, close - open - 1);
  }

  void reexport(std::string_view statement, std::string_view spec, std::uint64_t start, std::uint64_t end,
                std::uint64_t counter) {
    // Appended directly, which puts re-exports after the calls and imports as long as
    // imports_and_calls has run first.
    RawRef& r = refs.emplace_back();
    r.ref_id = JoinedId().add(key).add("reexport").add(start).add(end).add(spec).add(counter).hex();
    r.caller_file = key;
    r.kind = "reexport";
    r.full_ref = std::string(statement);
    r.module_path = std::string(spec);
    r.import_kind = "reexport";
    r.wildcard = statement.find('*') != std::string_view::npos;
    r.byte_start = start;
    r.byte_end = end;
    r.line = lines.line_of(start);
    r.candidate_files = module_target_candidates(root, abs_path, spec);
    // Carries the statement but no offsets, so moving a re-export without passing another one
    // leaves its line as it was.
    reexport_lines.push_back(fmt::format("reexport\t{}", statement));
  }

  // One reference per entry, numbered in local-name order, all sharing one copy of the statement.
  void export_list(std::string_view statement, std::uint64_t start, std::uint64_t end, std::uint64_t& counter) {
    const auto entries = export_list_entries(statement);
    // A statement whose braces hold no entries leaves the counter and both lists untouched.
    if (entries.empty()) return;
    // One statement can list thousands of names; a copy of its text in each reference would make
    // memory grow with the square of the list.
    const Shared<std::string> shared_statement{std::string(statement)};
    const std::uint32_t line = lines.line_of(start);
    for (const auto& [local, exported] : entries) {
      ++counter;
      RawRef& r = export_aliases.emplace_back();
      r.ref_id = JoinedId().add(key).add("export_alias").add(start).add(end).add(local).add(exported).add(counter).hex();
      r.caller_file = key;
      r.kind = "export_alias";
      r.full_ref = shared_statement;
      r.import_kind = "export_alias";
      r.local_name = local;
      r.requested_name = exported;
      r.byte_start = start;
      r.byte_end = end;
      r.line = line;
      // The exported name comes first here, the reverse of the order hashed into the id.
      export_alias_lines.push_back(fmt::format("export_alias\t{}\t{}", exported, local));
    }
  }

  // Calls on a receiver or a path (`a.b()`, `A::b()`), whose target a later pass may pick by type.
  void dispatch_hints() {
    std::uint64_t counter = 0;
    for (const auto& [caller, sites] : data.calls_by_symbol) {
      const auto caller_node = node_of(caller);
      // A hint has to name its caller's node, so calls from a caller without one are left out.
      if (!caller_node) continue;
      for (const calls::CallSite& site : sites) {
        // A bare call such as "f()" has no receiver or path to choose a target by.
        if (site.full_ref.find('.') == std::string::npos && site.full_ref.find("::") == std::string::npos) continue;
        // Counts hints, not calls, so it differs from the counter used for the same site's
        // reference.
        ++counter;
        DispatchHintRow h;
        h.id = JoinedId()
                   .add(key).add("dispatch").add(caller).add(site.line).add(site.byte_start).add(site.byte_end)
                   .add(counter)
                   .hex();
        h.method_name = site.short_name;
        h.caller_node = *caller_node;
        h.file = key;
        h.byte_start = site.byte_start;
        h.byte_end = site.byte_end;
        h.line = site.line;
        hints.push_back(std::move(h));
      }
    }
  }

  // What other files see of this one: declarations and their positions, exports, imports,
  // re-exports and export lists; never calls, so an edit inside a body keeps it.
  std::string surface_fingerprint() const {
    // Lines are joined without a trailing newline; a file with nothing to list hashes the empty
    // text.
    std::string out;
    auto line = [&](std::string_view l) {
      if (!out.empty()) out += '\n';
      out += l;
    };
    // Already in scoped-name order, so nodes need no sorting. Their positions are included: moving
    // a declaration to another line changes the fingerprint.
    for (const NodeRow& n : nodes) {
      line(fmt::format("node\t{}\t{}\t{}\t{}\t{}:{}:{}:{}:{}\t{}", n.scoped_name, n.name, n.kind, n.exported, n.start_line,
                       n.start_col, n.end_line, n.end_col, n.range_ordinal, n.signature.value_or("")));
    }
    std::vector<std::string_view> exported(data.exported_symbols.begin(), data.exported_symbols.end());
    // Sorting makes the result independent of the order in which the names were collected.
    std::sort(exported.begin(), exported.end());
    for (std::string_view e : exported) line(fmt::format("export\t{}", e));
    if (data.default_export) line(fmt::format("default\t{}", *data.default_export));
    std::vector<std::string> import_lines;
    import_lines.reserve(data.import_block.imports.size());
    for (const imports::ImportStatement& s : data.import_block.imports) {
      import_lines.push_back(
          fmt::format("import\t{}\t{}\t{}", s.module_path, std::visit(DetailText{}, s.detail.value), s.raw_text));
    }
    // Reordering imports does not by itself change the fingerprint. Re-exports and export lists
    // below are not sorted, so swapping two of those does.
    std::sort(import_lines.begin(), import_lines.end());
    for (const auto& l : import_lines) line(l);
    for (const auto& l : reexport_lines) line(l);
    for (const auto& l : export_alias_lines) line(l);
    return hash::blake3_hex(out);
  }
};


}  // namespace

bool is_entry_point_name(std::string_view scoped_name, SymbolKind kind, bool exported, LangId lang) {
  // Decided before any name is looked at, and for every language.
  if (exported && kind == SymbolKind::Function) return true;
  // The whole scoped name is compared, not its last segment: "Main" matches "main", but
  // "App::main" does not.
  const std::string lower = text::ascii_lower(scoped_name);
  for (std::string_view n : {"run", "main", "init", "setup", "bootstrap"}) {
    if (lower == n) return true;
  }
  switch (lang) {
    case LangId::TypeScript:
    case LangId::Tsx:
    case LangId::JavaScript:
      return lower == "it" || lower == "describe" || lower.starts_with("test") || lower.starts_with("spec");
    // The two fixture names are compared with their case kept, the test prefix without regard to
    // it.
    case LangId::Python: return lower.starts_with("test_") || scoped_name == "tearDown" || scoped_name == "setUp";
    case LangId::Rust: return lower.starts_with("test_");
    // Case matters here: "TestParse" is an entry point by this rule, "testParse" is not.
    case LangId::Go: return scoped_name.starts_with("Test");
    default: return false;
  }
}

tl::expected<FileRows, CallgraphStoreError> extract_file_rows(const fs::path& root, const fs::path& path) {
  FileRows rows;
  // The key is derived from the absolute path, so a relative path and its absolute form lead to
  // the same key.
  rows.abs_path = absolute_path(root, path);
  rows.key = relative_path(root, rows.abs_path);
  // One read: the stamp, the tree and the scans below all describe exactly these bytes.
  auto source = parser::read_source_file(rows.abs_path);
  if (!source) return tl::unexpected(CallgraphStoreError::Io{source.error()});
  // Checked before parsing, since everything below works on this text and stores pieces of it.
  if (!text::is_valid_utf8(source->bytes)) {
    return tl::unexpected(CallgraphStoreError::Io{"stream did not contain valid UTF-8"});
  }
  rows.stamp = source->stamp;
  const std::string_view text = source->bytes;
  // The heuristic pass reads receiver types out of C++, Java and Kotlin callers: found here from
  // this parse, the pass need not parse the file again.
  parser::Tree tree;
  // The callback copies the tree because it has to outlast the parse. The language is detected
  // from the path, as the call data that would tell it does not exist until the build returns.
  const auto keep_tree = [&](const parser::Tree& parsed, std::string_view) {
    const auto lang = parser::detect_lang_from_path(rows.abs_path.native());
    if (lang && rules_read_caller_file(*lang)) tree = parsed.copy();
  };
  auto data = callgraph::build_file_data_from_text(rows.abs_path, text, keep_tree);
  if (!data) return tl::unexpected(CallgraphStoreError(std::move(data.error())));
  rows.call_data = std::move(*data);
  rows.lang = rows.call_data.lang;

  const TextLines lines(text);
  // Must be finished before the Builder is made, which keeps pointers into these rows.
  rows.nodes = node_rows(rows.call_data, rows.key, lines);
  Builder b(root, rows.abs_path, rows.key, text, rows.call_data, lines, rows.nodes, rows.raw_refs);
  b.imports_and_calls();
  b.export_statements();
  b.dispatch_hints();
  // Has to follow export_statements, or the re-export and export-list lines would be missing from
  // the hash.
  rows.surface_fingerprint = b.surface_fingerprint();
  // Comes before the receiver types, which are worked out over the complete reference list.
  rows.raw_refs.insert(rows.raw_refs.end(), std::make_move_iterator(b.export_aliases.begin()),
                       std::make_move_iterator(b.export_aliases.end()));
  rows.dispatch_hints = std::move(b.hints);
  // The tree is empty unless the callback kept it, so other languages pass by without receiver
  // types.
  if (tree) rows.receiver_types = extracted_receiver_types(text, tree, rows.lang, rows.raw_refs);
  return tl::expected<FileRows, CallgraphStoreError>(std::move(rows));
}

std::variant<FileRows, SkippedFile> extract_or_skip(const fs::path& root, const fs::path& path) {
  auto rows = extract_file_rows(root, path);
  if (rows) return std::move(*rows);
  // The rows were lost with the error, so key and path are derived again from the arguments.
  const fs::path abs = absolute_path(root, path);
  SkippedFile skipped;
  skipped.key = relative_path(root, abs);
  // Taken from the file system now, not from bytes that were read; a file that is gone or cannot
  // be examined leaves the stamp unset.
  if (auto stamp = file_stamp(abs)) skipped.stamp = *stamp;
  log::debug(kLogTarget, "callgraph store: skipping {} during cold build: {}", path.native(), rows.error().message());
  return skipped;
}

}  // namespace qor::callgraph_store
