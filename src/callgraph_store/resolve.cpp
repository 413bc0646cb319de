#include "callgraph_store/resolve.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "callgraph_store/cold_build.h"
#include "callgraph_store/ordered_handoff.h"

#include "callgraph/symbol_name.h"
#include "imports/mod/specifiers.h"
#include "support/blake3.h"
#include "support/hash.h"
#include "support/text.h"

namespace qor::callgraph_store {

namespace {

// Every piece between "::" separators, empty ones kept.
std::vector<std::string> split_path(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t sep = text.find("::");
    pieces.emplace_back(text.substr(0, sep));
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 2);
  }
  return pieces;
}

// The caller's path below its crate's source directory.
std::string_view module_relative_path(std::string_view caller_file) {
  if (auto src = caller_file.find("/src/"); src != std::string_view::npos) return caller_file.substr(src + 5);
  if (caller_file.starts_with("src/")) return caller_file.substr(4);
  return caller_file;
}

std::string crate_src_dir(std::string_view caller_file) {
  if (auto src = caller_file.find("/src/"); src != std::string_view::npos) {
    return std::string(caller_file.substr(0, src)) + "/src";
  }
  return "src";
}

// A cache this large is emptied before the next top-level lookup, never during one: within one
// lookup every answer stays remembered, which is what bounds its work.
constexpr std::size_t kExportCacheLimit = 500000;

// Answers point at `file` itself only where `file` was found directly; everything the caches keep
// came through a re-export, whose target lives in the index that names it. `index` is the index
// of `file`, none when the context has none.
std::optional<ExportTargetRef> resolve_export_cached(const ResolutionContext& context, const std::string& file,
                                                     const FileResolutionIndex* index, const ExportAnswers::Name& name,
                                                     int depth, ExportCache& cache) {
  if (depth > kMaxExportDepth || !index) return std::nullopt;
  if (name.text == "default") {
    if (index->default_export) return ExportTargetRef{&file, *index->default_export, index};
  } else {
    if (auto alias = index->export_aliases.find(name); alias != index->export_aliases.end()) {
      return ExportTargetRef{&file, alias->second, index};
    }
    if (auto own = index->exported_names.find(name); own != index->exported_names.end()) {
      return ExportTargetRef{&file, *own, index};
    }
  }
  if (index->reexports.empty()) return std::nullopt;

  // Every cached answer is the answer, wherever it was found: the threads' shared answers, and
  // this thread's own, which hold only what the shared ones had no room for. An answer is kept
  // once: most are asked for once or twice, and a second copy per thread cost more to make and
  // to free than the lock it spares.
  if (cache.shared) {
    if (auto seen = cache.shared->known(index, name, depth)) return *seen;
  }
  if (cache.answers.size() > 0) {
    if (auto seen = cache.answers.known(index, name, depth)) return *seen;
  }

  // A leaf (a target that re-exports nothing) can only export the name itself: when none of the
  // leaves does, they are passed over unread.
  const ResolutionContext::ReexportLinks* links = context.reexport_links(*index);
  const bool leaves_may_export = !links || links->leaf_names.contains(name);
  std::optional<ExportTargetRef> found;
  for (std::size_t e = 0; e < index->reexports.size(); ++e) {
    const ReexportEntry& entry = index->reexports[e];
    if (!entry.target) continue;
    // Past the deepest file no index is read: a context with a loader reads indexes on demand.
    auto follow = [&](const ExportAnswers::Name& requested) -> std::optional<ExportTargetRef> {
      if (depth + 1 > kMaxExportDepth) return std::nullopt;
      const FileResolutionIndex* target = links ? links->targets[e].index : context.index(*entry.target);
      return resolve_export_cached(context, *entry.target, target, requested, depth + 1, cache);
    };
    if (entry.wildcard) {
      if (links && links->targets[e].leaf && !leaves_may_export) continue;
      found = follow(name);
    } else if (auto mapped = entry.names.find(std::string(name.text)); mapped != entry.names.end()) {
      const ExportAnswers::Name requested(mapped->second);
      if (!context.may_export(requested)) continue;
      found = follow(requested);
    }
    if (found) break;
  }
  if (found) {
    if (!cache.shared || !cache.shared->add_found(index, name, depth, *found)) {
      cache.answers.add_found(index, name, depth, *found);
    }
  } else if (!cache.shared || !cache.shared->add_missing(index, name, depth)) {
    cache.answers.add_missing(index, name, depth);
  }
  return found;
}

std::optional<ExportTargetRef> lookup_export(const ResolutionContext& context, const std::string& file,
                                             const FileResolutionIndex* index, std::string_view name,
                                             ExportCache& cache, int depth = 0) {
  const ExportAnswers::Name hashed(name);
  if (!context.may_export(hashed)) return std::nullopt;
  if (cache.answers.size() > kExportCacheLimit) cache.answers.clear();
  return resolve_export_cached(context, file, index, hashed, depth, cache);
}

struct Target {
  std::string_view status;
  std::string file;
  std::string symbol;
  const FileResolutionIndex* index = nullptr;  // of `file`, when the resolution read it on the way
};

// Rust: a use declaration's text, trimmed and without its trailing ";".
std::string_view rust_use_text(const imports::ImportStatement& record) {
  std::string_view use = text::trim_whitespace(record.module_path);
  while (use.ends_with(';')) use.remove_suffix(1);
  return use;
}

// Rust: the segments of a plain use path (no group) and the name it binds: its alias after " as ",
// else its last segment.
struct RustUse {
  std::vector<std::string> segments;
  std::string_view bound;
};

RustUse plain_rust_use(std::string_view use) {
  std::string_view path = use;
  std::optional<std::string_view> alias;
  if (auto as = use.find(" as "); as != std::string_view::npos) {
    path = text::trim_whitespace(use.substr(0, as));
    alias = text::trim_whitespace(use.substr(as + 4));
  }
  RustUse out{split_path(path), {}};
  out.bound = alias.value_or(std::string_view(out.segments.back()));
  return out;
}

// Rust: the path a plain use declaration binds to `name` (`use crate::utils;` binds utils to
// crate::utils, `use a::b as c;` c to a::b), as its segments; empty when no such declaration.
std::vector<std::string> rust_use_binding(const callgraph::FileCallData& data, std::string_view name) {
  for (const imports::ImportStatement& record : data.import_block.imports) {
    const std::string_view use = rust_use_text(record);
    if (use.find("::{") != std::string_view::npos) continue;
    RustUse bound = plain_rust_use(use);
    if (bound.segments.size() >= 2 && bound.bound == name) return std::move(bound.segments);
  }
  return {};
}

// The file of a module path as written in the caller: a crate of the project, else relative to
// the caller (self, super, crate, a sibling module).
std::optional<std::string> rust_path_module_file(const ResolutionContext& context, const std::string& caller,
                                                 const std::vector<std::string>& segments) {
  const std::string& first = segments.front();
  if (first != "self" && first != "crate" && first != "super") {
    const CrateMap& crates = context.crate_map();
    if (auto crate = crates.find(first); crate != crates.end()) {
      auto file = rust_module_file(context, crate->second, std::vector<std::string>(segments.begin() + 1, segments.end()));
      if (file) return file;
    }
  }
  return rust_module_file_for_caller(context, caller, rust_use_module_path(caller, segments));
}

// Rust: the scoped name of `member` of `type` in a file's index, its impl's generics included
// (`Channel<T>::new` for Channel and new); none when the file has no such member.
std::optional<std::string> rust_member_of(const FileResolutionIndex* index, std::string_view type,
                                          std::string_view member) {
  if (!index) return std::nullopt;
  const std::string plain = fmt::format("{}::{}", type, member);
  if (index->ids_by_scoped_name.contains(plain)) return plain;
  const std::string suffix = fmt::format(">::{}", member);
  std::optional<std::string> found;
  for (const auto& [scoped, id] : index->ids_by_scoped_name) {
    if (scoped.size() > type.size() && scoped.starts_with(type) && scoped[type.size()] == '<' && scoped.ends_with(suffix) &&
        (!found || scoped < *found)) {
      found = scoped;
    }
  }
  return found;
}

// Rust: a qualified path (crate, self, super, a sibling module or another crate of the project).
// A first segment that a use declaration of the caller binds stands for the path it binds
// (`use crate::utils;` then `utils::f()`, from any module). A path whose module holds no file may
// end in a type: `flavors::never::Channel::new` is Channel<T>::new of flavors/never.rs.
std::optional<Target> rust_path_target(const ResolutionContext& context, const std::string& caller,
                                       const callgraph::FileCallData& data, const std::string& full,
                                       const std::string& short_name) {
  if (full.find("::") == std::string::npos) return std::nullopt;
  std::vector<std::string> segments = split_path(full);
  segments.pop_back();
  const std::string_view last = std::string_view(full).substr(full.rfind("::") + 2);
  std::string symbol = last.empty() ? short_name : std::string(last);
  std::vector<std::vector<std::string>> paths;
  if (std::vector<std::string> bound = rust_use_binding(data, segments.front()); !bound.empty()) {
    bound.insert(bound.end(), segments.begin() + 1, segments.end());
    paths.push_back(std::move(bound));
  }
  paths.push_back(std::move(segments));
  for (std::vector<std::string>& path : paths) {
    if (auto file = rust_path_module_file(context, caller, path)) {
      return Target{kStatusResolved, std::move(*file), std::move(symbol)};
    }
  }
  for (std::vector<std::string>& path : paths) {
    const std::string type = path.back();
    if (path.size() < 2 || type.empty() || !std::isupper(static_cast<unsigned char>(type.front()))) continue;
    path.pop_back();
    auto file = rust_path_module_file(context, caller, path);
    if (!file) continue;
    const FileResolutionIndex* index = context.index(*file);
    if (auto scoped = rust_member_of(index, type, symbol)) {
      return Target{kStatusResolved, std::move(*file), std::move(*scoped), index};
    }
  }
  return std::nullopt;
}

// Rust: the caller's use declarations, the first that leads to a file.
std::optional<Target> rust_use_target(const ResolutionContext& context, const std::string& caller,
                                      const callgraph::FileCallData& data, const std::string& short_name) {
  for (const imports::ImportStatement& record : data.import_block.imports) {
    const std::string_view use = rust_use_text(record);
    if (auto group = use.find("::{"); group != std::string_view::npos) {
      bool named = false;
      for (const std::string& n : record.names) named = named || n == short_name;
      if (!named) continue;
      auto file = rust_module_file_for_caller(context, caller, rust_use_module_path(caller, split_path(use.substr(0, group))));
      if (file) return Target{kStatusResolved, std::move(*file), short_name};
      continue;
    }
    RustUse plain = plain_rust_use(use);
    if (plain.bound != short_name || plain.segments.size() < 2) continue;
    std::vector<std::string>& segments = plain.segments;
    std::string item = std::move(segments.back());
    segments.pop_back();
    if (auto file = rust_module_file_for_caller(context, caller, rust_use_module_path(caller, segments))) {
      return Target{kStatusResolved, std::move(*file), std::move(item)};
    }
  }
  return std::nullopt;
}

// The import target the file's index records for the specifier, in place: most references only
// look at it, and a copy per record tried would cost more than the look-up.
const std::optional<std::string>* recorded_import_target(const ResolutionContext& context, const std::string& file,
                                                         const std::string& specifier) {
  const FileResolutionIndex* index = context.index(file);
  if (!index) return nullptr;
  auto it = index->import_targets.find(specifier);
  return it == index->import_targets.end() ? nullptr : &it->second;
}

// The same in the caller's own index, which every record of a reference asks.
const std::string* import_target_in_place(const FileResolutionIndex& caller, const std::string& specifier) {
  auto it = caller.import_targets.find(specifier);
  return it != caller.import_targets.end() && it->second ? &*it->second : nullptr;
}

Target resolved_at(const ExportTargetRef& target) {
  return Target{kStatusResolved, *target.file, std::string(target.name), target.index};
}

// The caller's imports, read from its call data and index when its first reference asks.
const CallerImports& caller_imports(const ResolutionContext& context, ResolverScratch::Caller& memo) {
  CallerImports& imports = memo.imports;
  if (imports.ready) return imports;
  imports.ready = true;
  const auto& records = memo.rows->call_data.import_block.imports;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const imports::ImportStatement& record = records[i];
    const std::string* module = import_target_in_place(*memo.index, record.module_path);
    imports.modules.push_back({module, module ? context.index(*module) : nullptr});
    for (const std::string& entry : record.names) {
      std::string_view local = text::trim_whitespace(entry);
      if (local.size() >= 5 && local.starts_with("type ")) local.remove_prefix(5);
      local = text::trim_whitespace(local);
      if (auto as = local.find(" as "); as != std::string_view::npos) local = text::trim_whitespace(local.substr(as + 4));
      imports.bindings.push_back({local, i, &entry});
    }
    if (record.default_import) imports.bindings.push_back({*record.default_import, i, nullptr});
  }
  return imports;
}

// JavaScript and TypeScript: namespace members, named and default imports, then names an imported
// module exports.
std::optional<Target> js_import_target(const ResolutionContext& context, ExportCache& cache,
                                       ResolverScratch::Caller& memo, const std::string& full,
                                       const std::string& short_name) {
  const auto& records = memo.rows->call_data.import_block.imports;
  const CallerImports& imports = caller_imports(context, memo);
  if (auto dot = full.find('.'); dot != std::string::npos) {
    const std::string_view ns = std::string_view(full).substr(0, dot);
    const std::string_view member = std::string_view(full).substr(dot + 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].namespace_import != ns) continue;
      if (const CallerImports::Module& module = imports.modules[i]; module.file) {
        if (auto target = lookup_export(context, *module.file, module.index, member, cache)) return resolved_at(*target);
      }
    }
  }
  for (const CallerImports::Binding& binding : imports.bindings) {
    if (binding.local != short_name) continue;
    const CallerImports::Module& module = imports.modules[binding.statement];
    if (!module.file) continue;
    if (binding.specifier) {
      const std::string_view imported = imports::specifier_name(*binding.specifier);
      if (auto target = lookup_export(context, *module.file, module.index, imported, cache)) return resolved_at(*target);
      return Target{kStatusResolved, *module.file, std::string(imported), module.index};
    }
    if (auto target = lookup_export(context, *module.file, module.index, "default", cache)) return resolved_at(*target);
    ExportTarget target = default_export_or(std::nullopt, context, *module.file).value_or(synthetic_default_target(*module.file));
    return Target{kStatusResolved, std::move(target.file), std::move(target.name), module.index};
  }
  // Most calls that reach here name no export of any file (locals, members, globals): they are
  // told apart by one look-up rather than one per imported module.
  const callgraph::HashedText name(short_name);
  if (!context.may_export(name)) return std::nullopt;
  for (const CallerImports::Module& module : imports.modules) {
    if (module.index && module.index->exported_names.contains(name)) {
      return Target{kStatusResolved, *module.file, short_name, module.index};
    }
  }
  return std::nullopt;
}

// The candidates of `resolve_symbol_name` over `data` that can match `query`: the same answers,
// while a file with thousands of symbols and calls is indexed once rather than scanned per call.
const std::vector<std::string_view>& local_candidates(LocalNameIndex& names, const std::string& caller,
                                                     const callgraph::FileCallData& data, std::string_view query) {
  if (names.file != caller) {
    names.file = caller;
    names.by_name.clear();
    auto add = [&](std::string_view name) {
      names.by_name[name].push_back(name);
      if (auto cut = name.rfind("::"); cut != std::string_view::npos) names.by_name[name.substr(cut + 2)].push_back(name);
    };
    for (const auto& [name, meta] : data.symbol_metadata) add(name);
    for (const auto& [name, calls] : data.calls_by_symbol) add(name);
    for (const auto& name : data.exported_symbols) add(name);
  }
  static const std::vector<std::string_view> kNone;
  auto it = names.by_name.find(query);
  return it == names.by_name.end() ? kNone : it->second;
}

std::optional<Target> same_file_target(LocalNameIndex& names, const std::string& caller,
                                       const callgraph::FileCallData& data,
                                       const std::string& full, const std::string& short_name) {
  const bool plain = full == short_name || (full.find('.') == std::string::npos && full.find("::") == std::string::npos);
  if (!plain) return std::nullopt;
  auto name =
      callgraph::resolve_symbol_name_among(local_candidates(names, caller, data, short_name), caller, short_name);
  if (!name) return std::nullopt;
  return Target{kStatusResolvedLocal, caller, std::move(*name)};
}

// The node id in place in the file's index; null when none.
const std::string_view* node_of(const FileResolutionIndex* index, const std::string& symbol) {
  if (!index) return nullptr;
  if (auto it = index->ids_by_scoped_name.find(symbol); it != index->ids_by_scoped_name.end()) return &it->second;
  if (auto it = index->ids_by_name.find(symbol); it != index->ids_by_name.end()) return &it->second;
  return nullptr;
}

}  // namespace

EdgeRow EdgeRow::for_ref(std::string_view ref_id) {
  // The digest of the id followed by "\0edge", fed in two pieces rather than joined first.
  const auto digest = hash::Blake3().update(ref_id).update(std::string_view("\0edge", 5)).digest();
  static_assert(std::tuple_size_v<decltype(digest)> * 2 == std::tuple_size_v<decltype(EdgeRow::id)>);
  EdgeRow edge;
  hash::to_hex(digest, edge.id.data());
  return edge;
}

KeySet ResolvedRef::dependency_files() const {
  KeySet keys = row.candidate_files.get();
  if (target_file) keys.insert(*target_file);
  return keys;
}

std::optional<ExportTarget> resolve_export(const ResolutionContext& context, const std::string& file,
                                           std::string_view name, int depth) {
  auto found = lookup_export(context, file, context.index(file), name, context.scratch().exports, depth);
  if (!found) return std::nullopt;
  return ExportTarget{*found->file, std::string(found->name)};
}

std::optional<std::string> import_target_of(const ResolutionContext& context, const std::string& file,
                                            const std::string& specifier) {
  const std::optional<std::string>* target = recorded_import_target(context, file, specifier);
  return target ? *target : std::nullopt;
}

std::optional<ExportTarget> default_export_or(std::optional<ExportTarget> found, const ResolutionContext& context,
                                              const std::string& file) {
  if (found) return found;
  const FileResolutionIndex* index = context.index(file);
  if (index && index->default_export) return ExportTarget{file, *index->default_export};
  return std::nullopt;
}

ExportTarget synthetic_default_target(std::string_view file) {
  std::string_view name = file.substr(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
  if (name.empty() || !text::is_valid_utf8(name)) name = "unknown";
  return ExportTarget{std::string(file), "<default:" + std::string(name) + ">"};
}

std::vector<std::string> rust_use_module_path(std::string_view caller_file, const std::vector<std::string>& segments) {
  if (segments.empty()) return {};
  const std::string_view rel = module_relative_path(caller_file);
  std::vector<std::string> module;
  if (rel != "main.rs" && rel != "lib.rs") {
    std::string_view dir = rel;
    if (dir.ends_with("/mod.rs")) {
      dir.remove_suffix(7);
    } else if (dir.ends_with(".rs")) {
      dir.remove_suffix(3);
    }
    while (true) {
      const std::size_t slash = dir.find('/');
      module.emplace_back(dir.substr(0, slash));
      if (slash == std::string_view::npos) break;
      dir.remove_prefix(slash + 1);
    }
  }
  const std::string& first = segments.front();
  std::vector<std::string> out;
  if (first == "self") {
    out = std::move(module);
    out.insert(out.end(), segments.begin() + 1, segments.end());
  } else if (first == "crate") {
    out.assign(segments.begin() + 1, segments.end());
  } else {
    if (!module.empty()) module.pop_back();
    out = std::move(module);
    out.insert(out.end(), first == "super" ? segments.begin() + 1 : segments.begin(), segments.end());
  }
  return out;
}

std::optional<std::string> rust_module_file(const ResolutionContext& context, std::string_view src_dir,
                                            const std::vector<std::string>& segments) {
  std::vector<std::string> candidates;
  if (segments.empty()) {
    candidates = {std::string(src_dir) + "/lib.rs", std::string(src_dir) + "/main.rs"};
  } else {
    std::string joined;
    for (const std::string& s : segments) joined += (joined.empty() ? "" : "/") + s;
    candidates = {std::string(src_dir) + "/" + joined + ".rs", std::string(src_dir) + "/" + joined + "/mod.rs"};
  }
  for (std::string& candidate : candidates) {
    if (context.has_index(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> rust_module_file_for_caller(const ResolutionContext& context, std::string_view caller_file,
                                                       const std::vector<std::string>& segments) {
  const std::string caller(caller_file);
  if (segments.empty() && module_relative_path(caller_file) == "main.rs" && context.has_index(caller)) return caller;
  return rust_module_file(context, crate_src_dir(caller_file), segments);
}

tl::expected<ResolvedRef, CallgraphStoreError> resolve_raw_ref(RawRef row, const ResolutionContext& context) {
  return resolve_raw_ref(std::move(row), context, context.scratch());
}

bool links_plain_calls_across_files(parser::LangId lang) {
  // The languages resolve_raw_ref_into follows beyond the caller's file.
  switch (lang) {
    case parser::LangId::Rust:
    case parser::LangId::TypeScript:
    case parser::LangId::Tsx:
    case parser::LangId::JavaScript:
      return true;
    default:
      return false;
  }
}

namespace {

// `row` resolved into `out`, a fresh ResolvedRef: a file's references are resolved in place in
// their list rather than moved through several temporaries each. `row` is moved from.
tl::expected<void, CallgraphStoreError> resolve_raw_ref_into(RawRef& row, const ResolutionContext& context,
                                                             ResolverScratch& scratch, ResolvedRef& out) {
  if (row.kind != "call") {
    out.row = std::move(row);
    return {};
  }
  ResolverScratch::Caller& memo = scratch.caller;
  if (!memo.rows || memo.key != row.caller_file) {
    const FileRows* rows = context.extraction(row.caller_file);
    if (!rows) return tl::unexpected(CallgraphStoreError::MissingCallerData{row.caller_file});
    memo.key = row.caller_file;
    memo.rows = rows;
    memo.index = context.index(row.caller_file);
    memo.imports.ready = false;
    memo.imports.modules.clear();
    memo.imports.bindings.clear();
  }
  const callgraph::FileCallData& data = memo.rows->call_data;
  const std::string& caller = row.caller_file;
  static const std::string kEmpty;
  const std::string& short_name = row.short_name ? *row.short_name : kEmpty;
  const std::string& full = row.full_ref ? row.full_ref.get() : kEmpty;

  std::optional<Target> target;
  if (const FileResolutionIndex* index = memo.index) {
    switch (index->lang) {
      case parser::LangId::Rust:
        target = rust_path_target(context, caller, data, full, short_name);
        if (!target) target = rust_use_target(context, caller, data, short_name);
        break;
      case parser::LangId::TypeScript:
      case parser::LangId::Tsx:
      case parser::LangId::JavaScript:
        target = js_import_target(context, scratch.exports, memo, full, short_name);
        break;
      default: break;
    }
  }
  if (!target) target = same_file_target(scratch.local_names, caller, data, full, short_name);
  if (target) {
    out.status = target->status;
    // The target's index as the resolution met it, else the caller's own where the call stays in
    // its file: most targets need no look-up by key.
    const FileResolutionIndex* target_index = target->index;
    if (!target_index) target_index = target->file == caller ? memo.index : context.index(target->file);
    if (const std::string_view* node = node_of(target_index, target->symbol)) out.target_node.emplace(*node);
    const bool recursive = target->file == caller && row.caller_scope && *row.caller_scope == target->symbol;
    if (row.caller_node && !recursive) {
      out.edge = EdgeRow::for_ref(row.ref_id);
    }
    out.target_file = std::move(target->file);
    out.target_symbol = std::move(target->symbol);
  }
  out.row = std::move(row);
  return {};
}

}  // namespace

tl::expected<ResolvedRef, CallgraphStoreError> resolve_raw_ref(RawRef row, const ResolutionContext& context,
                                                               ResolverScratch& scratch) {
  ResolvedRef out;
  if (auto done = resolve_raw_ref_into(row, context, scratch, out); !done) return tl::unexpected(std::move(done.error()));
  return out;
}

}  // namespace qor::callgraph_store

namespace qor::callgraph_store {
namespace {

using FileResult = tl::expected<std::vector<ResolvedRef>, CallgraphStoreError>;

// `out` may hold a spent list: its block is used again, rather than a new one of tens of
// kilobytes per file (each of which makes the allocator sweep its small free chunks when freed).
FileResult resolve_file(FileRows& file, const ResolutionContext& context, ResolverScratch& scratch,
                        std::vector<ResolvedRef> out = {}) {
  out.clear();
  out.reserve(file.raw_refs.size());
  for (RawRef& ref : file.raw_refs) {
    if (auto done = resolve_raw_ref_into(ref, context, scratch, out.emplace_back()); !done) {
      return tl::unexpected(std::move(done.error()));
    }
  }
  return out;
}

// Puts each reference handed over back into the file it was resolved from, and frees the rest of
// the list. The rows extraction made are then released with their file, once the run is over,
// rather than here one by one: their blocks came from the extraction threads, and freeing them on
// the resolving threads was the larger part of the resolution's own time.
void give_back(FileRows& file, std::vector<ResolvedRef>& refs) {
  const std::size_t n = std::min(file.raw_refs.size(), refs.size());
  for (std::size_t i = 0; i < n; ++i) file.raw_refs[i] = std::move(refs[i].row);
  refs.clear();
}

// Files resolved ahead of the one being handed over, per resolving thread.
constexpr std::size_t kResolveAheadPerThread = 64;
// Files the receiving thread waits for at once when it has caught up with the resolving threads:
// woken per file, it cost the run more than the handing over itself.
constexpr std::size_t kTakeAhead = 32;

}  // namespace

tl::expected<void, CallgraphStoreError> resolve_files(std::vector<FileRows*> files, const ResolutionContext& context,
                                                      std::size_t processors, const ResolvedFileSink& resolved) {
  const std::size_t count = files.size();
  if (count == 0) return {};
  const std::size_t threads = std::min(build_pool_size(processors), count);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      FileResult refs = resolve_file(*files[i], context, context.scratch());
      if (!refs) return tl::unexpected(std::move(refs.error()));
      auto go_on = resolved(i, *refs);
      if (!go_on) return tl::unexpected(std::move(go_on.error()));
      if (!*go_on) return {};
      give_back(*files[i], *refs);
    }
    return {};
  }

  // References handed over go back to the thread that made them, which frees them: not the
  // receiving thread (in a build the one writing rows), and memory goes back where it came from.
  using Made = std::pair<FileResult, std::size_t>;  // and the thread that made it
  OrderedHandoff<Made> handoff(threads * kResolveAheadPerThread);
  std::mutex spent_mutex;
  std::condition_variable all_taken_cv;
  bool all_taken = false;
  using Spent = std::pair<std::size_t, std::vector<ResolvedRef>>;  // a file and its references
  std::vector<std::vector<Spent>> spent(threads);
  std::atomic<std::size_t> next{0};
  // About a dozen answers per file where barrels re-export each other, and none where nothing
  // re-exports; the room is bounded so that a small run does not pay for a large one.
  SharedExportCache shared_exports(std::min<std::size_t>(count * 8, std::size_t{1} << 18));
  auto work = [&](std::size_t thread) {
    ResolverScratch scratch;
    scratch.exports.shared = &shared_exports;
    // Lists handed back, their references freed and their blocks kept for the next files: at most
    // the files in flight, and no block of tens of kilobytes is freed and allocated again per file.
    std::vector<std::vector<ResolvedRef>> spare;
    std::vector<Spent> returned;
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      if (!handoff.wait_for_room(i)) break;
      {
        std::lock_guard lock(spent_mutex);
        returned.swap(spent[thread]);
      }
      for (auto& [file, list] : returned) {
        give_back(*files[file], list);
        spare.push_back(std::move(list));
      }
      returned.clear();
      std::vector<ResolvedRef> reused;
      if (!spare.empty()) {
        // The largest: a list too small for the next file is grown, and each such large block
        // makes the allocator sweep the small blocks freed since (barrels have few references,
        // the modules they gather many).
        std::swap(*std::max_element(spare.begin(), spare.end(),
                                    [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); }),
                  spare.back());
        reused = std::move(spare.back());
        spare.pop_back();
      }
      handoff.put(i, Made{resolve_file(*files[i], context, scratch, std::move(reused)), thread});
    }
    // The last window of files comes back after this thread ran out of work. Given back here,
    // beside the other threads' and a share of the export answers, rather than one after the
    // other on the receiving thread once the run is over.
    {
      std::unique_lock lock(spent_mutex);
      all_taken_cv.wait(lock, [&] { return all_taken; });
      returned.swap(spent[thread]);
    }
    for (auto& [file, list] : returned) give_back(*files[file], list);
    shared_exports.clear_part(thread, threads);
  };
  auto release_workers = [&] {
    {
      std::lock_guard lock(spent_mutex);
      all_taken = true;
    }
    all_taken_cv.notify_all();
  };
  BuildPoolThread pool(threads, processors, work, [&] {
    handoff.stop();
    release_workers();
  });
  for (std::size_t i = 0; i < count; ++i) {
    auto [refs, made_by] = handoff.take(i, std::min(kTakeAhead, count - 1 - i));
    tl::expected<bool, CallgraphStoreError> go_on = refs ? resolved(i, *refs) : tl::unexpected(std::move(refs.error()));
    if (!go_on) return tl::unexpected(std::move(go_on.error()));
    if (!*go_on) return {};
    std::lock_guard lock(spent_mutex);
    spent[made_by].emplace_back(i, std::move(*refs));
  }
  pool.join();  // releases the workers, which free what came back to them
  return {};
}

}  // namespace qor::callgraph_store
