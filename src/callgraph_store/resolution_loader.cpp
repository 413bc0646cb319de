#include "callgraph_store/resolution_loader.h"

#include <optional>
#include <utility>
#include <vector>

#include "callgraph_store/module_refs.h"
#include "callgraph_store/node.h"
#include "callgraph_store/statement_rows.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

using NullableText = std::optional<std::string>;
using NullableInt = std::optional<std::int64_t>;

std::optional<parser::LangId> lang_of_store_name(std::string_view name) {
  for (std::size_t i = 0; i < parser::kLangCount; ++i) {
    const auto lang = static_cast<parser::LangId>(i);
    if (lang_store_name(lang) == name) return lang;
  }
  return std::nullopt;
}

// Runs a statement bound to one text to its end, handing each row over; true when there was one.
template <class OnRow>
tl::expected<bool, CallgraphStoreError> for_each_row(db::Statement& st, std::string_view key, OnRow&& on_row) {
  bool any = false;
  auto done = each_row(st, key, [&](db::Statement&) {
    any = true;
    return on_row();
  });
  if (!done) return tl::unexpected(done.error());
  return any;
}

struct ModuleRef {
  std::string module_path;
  std::optional<std::string> full_ref;
  bool wildcard = false;
};

// A file's import and re-export rows, in the order read.
struct ModuleRefs {
  std::vector<ModuleRef> imports, reexports;
};

// The file's language from its files row; false when it has none.
tl::expected<bool, CallgraphStoreError> read_lang(db::Statement& files, const std::string& key,
                                                  FileResolutionEntry& entry) {
  return for_each_row(files, key, [&]() -> tl::expected<void, CallgraphStoreError> {
    auto lang = files.text(0);
    if (!lang) return tl::unexpected(lang.error());
    if (*lang) {
      if (auto parsed = lang_of_store_name(**lang)) entry.lang = *parsed;
    }
    return {};
  });
}

// The file's node ids by name and scoped name, its exported names and default export; false when
// it has no node.
tl::expected<bool, CallgraphStoreError> read_nodes(db::Statement& nodes, const std::string& key,
                                                   FileResolutionEntry& entry) {
  struct Node {
    std::string id, name, scoped;
  };
  std::vector<Node> read;
  auto found = for_each_row(nodes, key, [&]() -> tl::expected<void, CallgraphStoreError> {
    auto values = nodes.row<NullableText, NullableText, NullableText, NullableInt, NullableInt>();
    if (!values) return tl::unexpected(values.error());
    const auto& [id, name, scoped, exported, is_default] = *values;
    Node& node = read.emplace_back(Node{id.value_or(""), name.value_or(""), scoped.value_or("")});
    // A node is exported when its own symbol is, or when its name is one the file exports, and the
    // default export is marked on every node of that name: the exported names and the default
    // export are the names, as extraction lists them.
    if (exported.value_or(0) == 1) entry.exported_names.insert(node.name);
    if (is_default.value_or(0) == 1) entry.default_export = node.name;
    return {};
  });
  if (!found || read.empty()) return found;
  std::vector<NodeIdEntry> ids;
  ids.reserve(read.size());
  for (const Node& node : read) ids.push_back({node.id, node.name, node.scoped});
  set_node_ids(entry, ids);
  return found;
}

// The file's export aliases into the entry, its imports and re-exports into `out`.
tl::expected<void, CallgraphStoreError> read_module_refs(db::Statement& refs, const std::string& key,
                                                         FileResolutionEntry& entry, ModuleRefs& out) {
  auto done = for_each_row(refs, key, [&]() -> tl::expected<void, CallgraphStoreError> {
    auto values = refs.row<NullableText, NullableText, NullableText, NullableInt, NullableText, NullableText>();
    if (!values) return tl::unexpected(values.error());
    auto& [kind, module, full_ref, wildcard, local, requested] = *values;
    if (kind == "export_alias") {
      // Exported name -> local name, as the build keys it; the later statement wins.
      if (local && requested) entry.export_aliases.insert_or_assign(std::move(*requested), std::move(*local));
      return {};
    }
    if (!module) return {};
    ModuleRef r{std::move(*module), std::move(full_ref), wildcard.value_or(0) != 0};
    (*kind == "reexport" ? out.reexports : out.imports).push_back(std::move(r));
    return {};
  });
  if (!done) return tl::unexpected(done.error());
  return {};
}

// Imports first, then re-exports, a later row replacing the specifier's target: the build's
// order. A target is the first candidate on disk, as the build finds it.
void add_import_targets(const fs::path& root, CandidateCache& candidates, const std::string& key, ModuleRefs& refs,
                        FileResolutionEntry& entry) {
  auto target_of = [&](const std::string& specifier) -> std::optional<std::string> {
    if (auto known = entry.import_targets.find(specifier); known != entry.import_targets.end()) return known->second;
    return first_existing_candidate(root, module_candidates_for(root, key, specifier), &candidates);
  };
  for (const ModuleRef& r : refs.imports) entry.import_targets.insert_or_assign(r.module_path, target_of(r.module_path));
  for (ModuleRef& r : refs.reexports) {
    std::optional<std::string> target = target_of(r.module_path);
    entry.import_targets.insert_or_assign(r.module_path, target);
    RawRef raw;
    if (r.full_ref) raw.full_ref = std::move(*r.full_ref);
    raw.wildcard = r.wildcard;
    entry.reexports.push_back(build_reexport_entry(raw, std::move(target)));
  }
}

}  // namespace

std::set<std::string> module_candidates_for(const fs::path& root, std::string_view caller_key,
                                            std::string_view specifier) {
  return module_target_candidates(root, root / fs::path(std::string(caller_key)), specifier);
}

tl::expected<std::set<std::string>, CallgraphStoreError> dependencies_of(db::Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT dep_file FROM file_dependencies WHERE file_path = ?1 ORDER BY dep_file");
  if (!st) return tl::unexpected(st.error());
  std::set<std::string> deps;
  auto done = for_each_row(*st, key, [&]() -> tl::expected<void, CallgraphStoreError> {
    auto dep = st->text(0);
    if (!dep) return tl::unexpected(dep.error());
    if (*dep) deps.insert(std::move(**dep));
    return {};
  });
  if (!done) return tl::unexpected(done.error());
  return deps;
}

tl::expected<ResolutionEntryReader, CallgraphStoreError> ResolutionEntryReader::prepare(db::Connection& conn,
                                                                                        fs::path root) {
  auto files = conn.prepare("SELECT lang FROM files WHERE path = ?1");
  if (!files) return tl::unexpected(files.error());
  auto nodes = conn.prepare(
      "SELECT id, name, scoped_name, exported, is_default_export FROM nodes WHERE file_path = ?1 ORDER BY rowid");
  if (!nodes) return tl::unexpected(nodes.error());
  // Source order: a dependent file whose references were written again keeps the order its
  // extraction gave them although their rows are newer.
  auto refs = conn.prepare(
      "SELECT kind, module_path, full_ref, wildcard, local_name, requested_name FROM refs "
      "WHERE caller_file = ?1 AND kind IN ('import', 'reexport', 'export_alias') ORDER BY byte_start, rowid");
  if (!refs) return tl::unexpected(refs.error());
  return ResolutionEntryReader(std::move(root), std::move(*files), std::move(*nodes), std::move(*refs));
}

tl::expected<std::optional<FileResolutionEntry>, CallgraphStoreError> ResolutionEntryReader::read(
    const std::string& key) {
  FileResolutionEntry entry;
  auto has_file = read_lang(files_, key, entry);
  if (!has_file) return tl::unexpected(has_file.error());
  auto has_nodes = read_nodes(nodes_, key, entry);
  if (!has_nodes) return tl::unexpected(has_nodes.error());
  if (!*has_file && !*has_nodes) return std::nullopt;
  ModuleRefs refs;
  if (auto done = read_module_refs(refs_, key, entry, refs); !done) return tl::unexpected(done.error());
  add_import_targets(root_, *candidates_, key, refs, entry);
  return entry;
}

tl::expected<ResolutionIndex, CallgraphStoreError> load_resolution_index(db::Connection& conn, const fs::path& root) {
  std::set<std::string> keys;
  {
    auto st = conn.prepare("SELECT path FROM files UNION SELECT file_path FROM nodes");
    if (!st) return tl::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      auto key = st->text(0);
      if (!key) return tl::unexpected(key.error());
      keys.insert(key->value_or(""));
    }
  }
  auto reader = ResolutionEntryReader::prepare(conn, root);
  if (!reader) return tl::unexpected(reader.error());
  ResolutionIndex index;
  index.reserve(keys.size());
  for (const std::string& key : keys) {
    auto entry = reader->read(key);
    if (!entry) return tl::unexpected(entry.error());
    if (*entry) index.emplace(key, std::move(**entry));
  }
  return index;
}

}  // namespace qor::callgraph_store
