#include "inspect/categories/dead_code/resolution.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "callgraph/file_data.h"
#include "callgraph/fs_probe.h"
#include "callgraph/resolution_cache.h"
#include "callgraph/resolve_js_import.h"
#include "parser/file_stamp.h"
#include "parser/fresh_parse.h"
#include "parser/languages.h"
#include "support/text.h"

namespace qor::inspect::scanners::dead_code {
namespace {

namespace fs = std::filesystem;
using callgraph::ExportSurface;

bool is_relative_specifier(std::string_view spec) {
  return spec == "." || spec == ".." || spec.starts_with("./") || spec.starts_with("../");
}

// The package a bare specifier names: "lodash" of lodash/fp, "@scope/pkg" of @scope/pkg/sub.
std::optional<std::string> package_name_of(std::string_view spec) {
  const std::size_t slash = spec.find('/');
  const std::string_view first = spec.substr(0, slash);
  if (first.empty()) return std::nullopt;
  if (first.front() != '@') return std::string(first);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = spec.substr(slash + 1);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return std::string(first) + "/" + std::string(rest);
}

// The "name" of the nearest package.json above `file` that has a string one.
std::optional<std::string> nearest_package_name(const fs::path& file) {
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (callgraph::regular_file_at(dir / "package.json")) {
      if (auto name = callgraph::read_package_name(dir)) return name;
    }
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// The last component that is a name: empty and "." components are passed over; none when the path
// ends in "..", in the root or in nothing.
std::optional<std::string> last_plain_name(const fs::path& path) {
  std::string last;
  for (const fs::path& component : path) {
    if (!component.native().empty() && component.native() != ".") last = component.native();
  }
  if (last.empty() || last == ".." || last == "/") return std::nullopt;
  return last;
}

// The canonical form of a file, or the path as given when it has none. A file that is no
// symbolic link is its canonical directory joined with its name: one status call and a directory
// the scan has met before, where a full resolution asks about every component.
fs::path canonical_file(const fs::path& file) {
  const fs::path name = file.filename();
  struct stat st;
  if (!name.empty() && name != "." && name != ".." && ::lstat(file.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    const fs::path dir = file.parent_path();
    if (auto canonical_dir = callgraph::canonical_at(dir.empty() ? fs::path(".") : dir)) return *canonical_dir / name;
  }
  return callgraph::canonical_or_self(file);
}

const std::shared_ptr<const ExportSurface>& nothing_surface() {
  static const auto kNothing = std::make_shared<const ExportSurface>();
  return kNothing;
}

const std::shared_ptr<const ExportSurface>& other_language_surface() {
  static const auto kOther = std::make_shared<const ExportSurface>(ExportSurface{ExportSurface::Kind::OtherLanguage, {}, {}});
  return kOther;
}

}  // namespace

// Named rather than file-local: the resolver's state keeps one.
namespace resolution_detail {

// A text-keyed memo whose values are computed once per key however many threads ask at once: the
// first asker computes, the others wait for its value. Slots are never removed. A key met before
// is found under a shared lock: every chase of a scan passes through the same few barrel files,
// and their keys are read by all workers at once.
template <class Value>
class ComputedOnce {
 public:
  template <class Compute>
  Value get(std::string_view key, Compute&& compute) {
    Shard& shard = shards_[callgraph::TextHash{}(key) % kShards];
    std::shared_ptr<Slot> slot;
    {
      std::shared_lock lock(shard.mutex);
      if (auto it = shard.slots.find(key); it != shard.slots.end()) slot = it->second;
    }
    if (!slot) {
      std::unique_lock lock(shard.mutex);
      auto [it, inserted] = shard.slots.try_emplace(std::string(key));
      if (inserted) it->second = std::make_shared<Slot>();
      slot = it->second;
    }
    std::call_once(slot->once, [&] { slot->value = compute(); });
    return slot->value;
  }

 private:
  struct Slot {
    std::once_flag once;
    Value value;
  };
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Slot>, callgraph::TextHash, std::equal_to<>> slots;
  };
  static constexpr std::size_t kShards = 64;
  std::array<Shard, kShards> shards_;
};

}  // namespace resolution_detail

std::optional<fs::path> typescript_source_behind(const fs::path& joined) {
  auto name = last_plain_name(joined);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(*name).substr(dot + 1);
  static constexpr std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kSources[] = {
      {"js", {"ts", "tsx"}}, {"jsx", {"tsx", "ts"}}, {"mjs", {"mts", "ts"}}, {"cjs", {"cts", "ts"}}};
  for (const auto& [js, tries] : kSources) {
    if (extension != js) continue;
    for (std::string_view replacement : {tries.first, tries.second}) {
      auto candidate = callgraph::with_final_extension(joined, replacement);
      if (candidate && callgraph::regular_file_at(*candidate)) return candidate;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_local_import(const fs::path& dir, std::string_view specifier, bool from_declaration) {
  if (is_relative_specifier(specifier)) {
    if (from_declaration) {
      if (auto declaration = callgraph::declaration_for(dir / fs::path(std::string(specifier)))) return declaration;
    }
    if (auto file = callgraph::resolve_js_import(dir, specifier)) return file;
    return typescript_source_behind(dir / fs::path(std::string(specifier)));
  }
  if (!specifier.empty() && (specifier.front() == '#' || specifier.front() == '.' || specifier.front() == '/')) {
    return std::nullopt;
  }
  auto package = package_name_of(specifier);
  if (!package) return std::nullopt;
  auto file = callgraph::resolve_js_import(dir, specifier);
  if (!file) return std::nullopt;
  // Only a file of the package that the specifier names is the project's own.
  if (nearest_package_name(*file) != package) return std::nullopt;
  return file;
}

std::optional<FileExports> exports_of_file(const fs::path& root, const fs::path& file, const NamesByFile& names) {
  if (auto it = names.find(display_path(root, file)); it != names.end()) return FileExports{&it->first, &it->second};
  auto canonical_root = callgraph::canonical_at(root);
  auto canonical_path = callgraph::canonical_at(file);
  if (!canonical_root || !canonical_path) return std::nullopt;
  if (auto it = names.find(display_path(*canonical_root, *canonical_path)); it != names.end()) {
    return FileExports{&it->first, &it->second};
  }
  return std::nullopt;
}

std::optional<std::string> default_export_of_file(const fs::path& root, const fs::path& file,
                                                  const DefaultExportByFile& defaults) {
  if (auto it = defaults.find(display_path(root, file)); it != defaults.end()) return it->second;
  auto canonical_root = callgraph::canonical_at(root);
  auto canonical_path = callgraph::canonical_at(file);
  if (!canonical_root || !canonical_path) return std::nullopt;
  if (auto it = defaults.find(display_path(*canonical_root, *canonical_path)); it != defaults.end()) return it->second;
  return std::nullopt;
}

std::shared_ptr<const ExportSurface> export_statements_of(const parser::Tree& tree, std::string_view text) {
  ExportSurface surface = callgraph::export_surface_of(tree, text);
  // The tree was made: a file with nothing at its top has no statements, yet the tables may still
  // answer for it.
  surface.kind = ExportSurface::Kind::Statements;
  return std::make_shared<const ExportSurface>(std::move(surface));
}

std::shared_ptr<const ExportSurface> read_export_statements(const fs::path& file) {
  auto source = parser::read_source_file(file);
  if (!source || !text::is_valid_utf8(source->bytes)) return nothing_surface();
  auto lang = parser::detect_lang_from_path(file.native());
  if (!lang) return nothing_surface();
  if (!callgraph::is_js_family(*lang)) return other_language_surface();
  auto tree = parser::parse_with_fresh_parser(*lang, source->bytes, file.native());
  if (!tree) return nothing_surface();
  return export_statements_of(*tree, source->bytes);
}

struct ExportResolver::State {
  // The file system's answers (module specifiers, canonical forms, manifests) for this scan.
  callgraph::ProbeCache probes;
  resolution_detail::ComputedOnce<std::shared_ptr<const ExportSurface>> statements;  // by canonical path
  resolution_detail::ComputedOnce<std::optional<FileExports>> exports;  // by path as asked
  resolution_detail::ComputedOnce<std::optional<std::string>> defaults;  // by path as asked
  // Finished answers of resolve_imported_export, by canonical path "\0" name: each starts from an
  // empty visited set, so an answer does not depend on who asked first.
  resolution_detail::ComputedOnce<std::optional<ImportedExportContribution>> answers;
  resolution_detail::ComputedOnce<std::string> canonical_files;  // by path as asked
  std::atomic<std::size_t> reads{0};
  callgraph::ExportFacts facts;

  fs::path canonical(const fs::path& file) {
    return canonical_files.get(file.native(), [&] { return canonical_file(file).native(); });
  }

  std::shared_ptr<const ExportSurface> statements_at(const fs::path& canonical) {
    return statements.get(canonical.native(), [&] {
      reads.fetch_add(1, std::memory_order_relaxed);
      return read_export_statements(canonical);
    });
  }
};

ExportResolver::ExportResolver(fs::path root, const NamesByFile& names, const DefaultExportByFile& defaults)
    : root_(std::move(root)), names_(names), defaults_(defaults), state_(std::make_unique<State>()) {
  state_->facts.default_export = [this](const fs::path& p) { return default_export_name(p); };
  state_->facts.exports_name = [this](const fs::path& p, std::string_view n) { return file_exports_name(p, n); };
  // The walk hands over canonical paths.
  state_->facts.surface = [this](const fs::path& p) { return state_->statements_at(p); };
}

ExportResolver::~ExportResolver() = default;

std::optional<fs::path> ExportResolver::resolve_local_import(const fs::path& dir, std::string_view specifier,
                                                             bool from_declaration) {
  callgraph::ProbeScope scope(state_->probes);
  return dead_code::resolve_local_import(dir, specifier, from_declaration);
}

std::optional<ImportedExportContribution> ExportResolver::resolve_imported_export(const fs::path& file,
                                                                                  std::string_view name) {
  callgraph::ProbeScope scope(state_->probes);
  std::string key = state_->canonical(file).native();
  key += '\0';
  key += name;
  return state_->answers.get(key, [&]() -> std::optional<ImportedExportContribution> {
    callgraph::VisitedExports visited;
    auto found = callgraph::resolve_exported_symbol_with(file, name, state_->facts, visited);
    if (!found) return std::nullopt;
    auto entry = exports_of_file(found->file);
    if (!entry || !entry->names->contains(found->symbol)) return std::nullopt;
    return ImportedExportContribution{*entry->key, std::move(found->symbol)};
  });
}

std::optional<callgraph::Resolved> ExportResolver::follow_reexports(const fs::path& file, std::string_view name,
                                                                    callgraph::VisitedExports& visited) {
  callgraph::ProbeScope scope(state_->probes);
  return callgraph::resolve_exported_symbol_with(file, name, state_->facts, visited);
}

std::optional<FileExports> ExportResolver::exports_of_file(const fs::path& file) {
  callgraph::ProbeScope scope(state_->probes);
  return state_->exports.get(file.native(), [&] { return dead_code::exports_of_file(root_, file, names_); });
}

std::optional<std::string> ExportResolver::default_export_of_file(const fs::path& file) {
  callgraph::ProbeScope scope(state_->probes);
  return state_->defaults.get(file.native(), [&] { return dead_code::default_export_of_file(root_, file, defaults_); });
}

std::optional<std::string> ExportResolver::default_export_name(const fs::path& file) {
  if (auto name = default_export_of_file(file)) return name;
  if (file_exports_name(file, "default")) return "default";
  return std::nullopt;
}

bool ExportResolver::file_exports_name(const fs::path& file, std::string_view name) {
  auto entry = exports_of_file(file);
  return entry && entry->names->find(name) != entry->names->end();
}

std::shared_ptr<const ExportSurface> ExportResolver::export_statements(const fs::path& file) {
  callgraph::ProbeScope scope(state_->probes);
  return state_->statements_at(state_->canonical(file));
}

std::shared_ptr<const ExportSurface> ExportResolver::adopt_export_statements(const fs::path& file,
                                                                             const parser::Tree& tree,
                                                                             std::string_view text) {
  callgraph::ProbeScope scope(state_->probes);
  return state_->statements.get(state_->canonical(file).native(), [&] {
    auto lang = parser::detect_lang_from_path(file.native());
    if (!lang) return nothing_surface();
    if (!callgraph::is_js_family(*lang)) return other_language_surface();
    return export_statements_of(tree, text);
  });
}

std::size_t ExportResolver::files_read() const { return state_->reads.load(std::memory_order_relaxed); }

}  // namespace qor::inspect::scanners::dead_code
