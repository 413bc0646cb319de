/*
 * Turns a module specifier into a source file. A specifier that starts with a dot is probed as a
 * path and nothing else, while a bare one tries the nearest tsconfig mappings, then the enclosing
 * package's own name, then the packages of the workspace above. These routes end in
 * probe_js_candidate, which settles extensions and index files, and a miss is an empty optional
 * that lets the next step run. Manifests are read through json_at, which shares parsed trees while
 * a probe scope is active. Workspace answers also go into a process-wide cache and stay there
 * until they are replaced or cleared.
 */
#include "callgraph/resolve_js_import.h"

#include <array>
#include <mutex>
#include <string>

#include "callgraph/fs_probe.h"
#include "ignore/dir_names.h"
#include "ignore/walk.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::callgraph {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The order settles ties: when a.ts and a.js both exist, first_regular tries "ts" first and
// returns a.ts.
constexpr std::array<std::string_view, 8> kProbeExtensions = {"ts", "tsx", "mts", "cts", "js", "jsx", "mjs", "cjs"};
// Highest priority first. resolve_export_condition pushes these in reverse onto its stack, so
// reordering them changes which target a manifest yields.
constexpr std::array<std::string_view, 5> kExportConditions = {"source", "import", "module", "default", "types"};

// The parsed file shared, null when it cannot be read or parsed; once per run inside a probe scope.
std::shared_ptr<const json> json_at(const fs::path& path) {
  auto parse = [&]() -> std::shared_ptr<const json> {
    auto value = read_json_file(path);
    // A shared pointer lets callers hold references into the tree without copying it, as long as
    // they keep the pointer alive.
    return value ? std::make_shared<const json>(std::move(*value)) : nullptr;
  };
  if (ProbeCache* cache = ProbeScope::current()) return cache->json.get(path.native(), parse);
  return parse();
}

// The upward searches need an absolute start, because the parent of a relative path soon becomes
// empty and the climb would end below the real ancestors. If the conversion fails, the path is
// used as given and those loops still stop at the empty path.
fs::path absolute_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

// The path without its trailing "." components, whose last component is the final name; absent
// when there is no final name (empty, "/" or "..").
std::optional<fs::path> strip_to_final_name(const fs::path& candidate) {
  fs::path p = candidate;
  // A trailing slash gives an empty filename, so it is dropped like a dot: "src/util/./" becomes
  // "src/util/." and then "src/util".
  while (!p.empty() && (p.filename() == "." || p.filename().empty())) {
    fs::path parent = p.parent_path();
    // The root is its own parent, so without this break "/" would loop forever.
    if (parent == p) break;
    p = parent;
  }
  fs::path name = p.filename();
  if (name.empty() || name == "/" || name == ".." || name == ".") return std::nullopt;
  return p;
}

// The final name's stem: its text before the last dot, unless that dot is its first character.
std::string stem_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  // "a.b.ts" gives "a.b" and ".eslintrc.js" gives ".eslintrc", while ".eslintrc" was already
  // returned whole above.
  return name.substr(0, dot);
}

std::optional<fs::path> first_regular(const fs::path& dir, const std::string& base) {
  // The candidates are spelled as `dir / name` would, in one buffer: most of them do not exist, and
  // a path object for each would cost more than looking it up.
  std::string probe = dir.native();
  // An empty directory gets no slash, since adding one would turn a relative lookup into one at
  // the file system root.
  if (!probe.empty() && probe.back() != '/') probe.push_back('/');
  probe += base;
  probe.push_back('.');
  // This length includes the dot, so resizing to it removes the previous extension and nothing
  // else: "src/util.ts" goes back to "src/util." before "tsx" is added.
  const std::size_t stem = probe.size();
  for (auto ext : kProbeExtensions) {
    probe.resize(stem);
    probe += ext;
    // The mode must be that of a regular file, so a directory that happens to be called "util.ts"
    // is passed over.
    if (S_ISREG(file_mode_at(std::string_view(probe)))) return canonical_or_self(fs::path(probe));
  }
  return std::nullopt;
}

// A "*" pattern matches when the text starts with the part before its first star and ends with the
// part after it, without the two overlapping; the capture is what lies between. Without a star the
// pattern matches only itself.
std::optional<std::string> match_star_pattern(std::string_view pattern, std::string_view text) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) {
    // An exact match is an engaged optional holding an empty string, so callers must test for
    // presence and not for a non-empty capture.
    if (pattern == text) return std::string();
    return std::nullopt;
  }
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = pattern.substr(star + 1);
  // For the pattern "a*a" and the text "a", both the prefix and the suffix test would succeed on
  // the same letter, and the unsigned length computed below would wrap around. The sizes 1 + 1 > 1
  // rule that out here.
  if (text.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return std::nullopt;
  return std::string(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
}

std::string replace_stars(std::string_view text, std::string_view capture) {
  std::string out;
  for (char c : text) {
    if (c == '*') {
      out += capture;
    } else {
      out += c;
    }
  }
  return out;
}

// The nearest directory at or above `dir` that holds a regular "tsconfig.json".
std::optional<fs::path> nearest_tsconfig(const fs::path& dir) {
  for (fs::path d = absolute_or_self(dir);; d = d.parent_path()) {
    fs::path file = d / "tsconfig.json";
    if (regular_file_at(file)) return file;
    // Tested after the lookup, so the root directory itself is searched before the climb ends.
    if (d.parent_path() == d || d.empty()) return std::nullopt;
  }
}

// Only the nearest tsconfig counts. If it cannot be parsed or has no "paths" object, the search
// does not climb to another one; the result is none and the caller goes on to package lookup.
std::optional<fs::path> resolve_tsconfig_paths(const fs::path& from_dir, std::string_view specifier) {
  auto file = nearest_tsconfig(from_dir);
  if (!file) return std::nullopt;
  auto config = json_at(*file);
  if (!config || !config->is_object()) return std::nullopt;
  auto options = config->find("compilerOptions");
  if (options == config->end() || !options->is_object()) return std::nullopt;
  auto paths = options->find("paths");
  if (paths == options->end() || !paths->is_object()) return std::nullopt;
  fs::path base = file->parent_path();
  auto base_url = options->find("baseUrl");
  base = base / (base_url != options->end() && base_url->is_string() ? base_url->get<std::string>() : ".");
  // nlohmann's objects are std::maps: iteration is already in byte order of the pattern.
  for (const auto& [pattern, targets] : paths->items()) {
    auto capture = match_star_pattern(pattern, specifier);
    if (!capture || !targets.is_array()) continue;
    for (const json& target : targets) {
      if (!target.is_string()) continue;
      // A matching pattern does not end the search by itself: when none of its targets leads to a
      // file, the following patterns are still tried.
      if (auto found = probe_js_candidate(base / replace_stars(target.get_ref<const std::string&>(), *capture))) {
        return found;
      }
    }
  }
  return std::nullopt;
}

struct PackageRequest {
  std::string name;
  std::string subpath;  // empty for none
};

// Separates the package name from the path inside it: "lib/a/b" gives "lib" and "a/b", while
// "@scope/lib/a" gives "@scope/lib" and "a". Malformed names give none.
std::optional<PackageRequest> split_package_specifier(std::string_view specifier) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    auto slash = specifier.find('/', start);
    segments.push_back(specifier.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The loop above pushes at least one segment even for an empty specifier, so index 0 exists. It
  // is empty for "" and for text with a leading slash.
  if (segments[0].empty()) return std::nullopt;
  PackageRequest request;
  std::size_t rest = 1;
  if (segments[0].front() == '@') {
    // A scope on its own, such as "@scope" or "@scope/", names no package.
    if (segments.size() < 2 || segments[1].empty()) return std::nullopt;
    request.name = std::string(segments[0]) + "/" + std::string(segments[1]);
    rest = 2;
  } else {
    request.name = std::string(segments[0]);
  }
  for (std::size_t i = rest; i < segments.size(); ++i) {
    if (i > rest) request.subpath += '/';
    request.subpath += segments[i];
  }
  return request;
}

// Climbs from the importing directory to the nearest package with this name. Packages with other
// names do not stop the climb, and a missing manifest yields an empty optional, which never equals
// the name.
std::optional<fs::path> self_reference_package(const fs::path& from_dir, const std::string& name) {
  for (fs::path d = absolute_or_self(from_dir);; d = d.parent_path()) {
    if (read_package_name(d) == name) return canonical_or_self(d);
    if (d.parent_path() == d || d.empty()) return std::nullopt;
  }
}

std::optional<fs::path> workspace_root_above(const fs::path& from_dir) {
  for (fs::path d = absolute_or_self(from_dir);; d = d.parent_path()) {
    auto manifest = json_at(d / "package.json");
    // An empty package list does not make a directory a workspace root, so the climb continues
    // past it. Either manifest kind is enough.
    if ((manifest && !package_json_workspaces(*manifest).empty()) || !pnpm_workspace_packages(d).empty()) {
      // The canonical path becomes part of the cache key, so the same root reached through
      // different spellings shares its entries when canonicalisation succeeds.
      return canonical_or_self(d);
    }
    if (d.parent_path() == d || d.empty()) return std::nullopt;
  }
}

std::string_view trim(std::string_view s) { return text::trim_whitespace(s); }

// Every package of the workspace by name, the first candidate in collection order winning: one
// walk answers every name, rather than one walk per name asked.
std::map<std::string, fs::path> find_workspace_packages(const fs::path& root) {
  std::vector<std::string> patterns;
  if (auto manifest = json_at(root / "package.json")) patterns = package_json_workspaces(*manifest);
  // Patterns from both manifest kinds are merged, so a directory may carry both files.
  for (std::string& p : pnpm_workspace_packages(root)) patterns.push_back(std::move(p));
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  for (const std::string& raw : patterns) {
    std::string_view p = trim(raw);
    if (p.empty()) continue;
    // "!packages/old" excludes "packages/old". Exclusions form a set of their own, so they apply
    // to inclusions listed before or after them. A lone "!" is dropped.
    if (p.front() == '!') {
      std::string_view rest = trim(p.substr(1));
      if (!rest.empty()) exclude.emplace_back(rest);
    } else {
      include.emplace_back(p);
    }
  }
  std::vector<fs::path> candidates;
  collect_workspace_packages(root, root, build_glob_set(include), build_glob_set(exclude), candidates);
  std::map<std::string, fs::path> packages;
  for (const fs::path& dir : candidates) {
    // Packages without a string name cannot be imported by name and are left out. The contains
    // test keeps the earlier directory when two share a name.
    if (auto name = read_package_name(dir); name && !packages.contains(*name)) {
      packages.emplace(std::move(*name), canonical_or_self(dir));
    }
  }
  return packages;
}

std::optional<fs::path> cached_workspace_package(const fs::path& root, const std::string& name) {
  WorkspacePackageCache& cache = WorkspacePackageCache::instance();
  WorkspacePackageCache::Key key{root.string(), name};
  // The outer optional says whether an answer is stored and the inner one whether the package
  // exists, so a remembered miss returns here without another walk.
  if (auto hit = cache.lookup(key)) return *hit;
  std::map<std::string, fs::path> packages = find_workspace_packages(root);
  std::optional<fs::path> found;
  // Copied out before the update below, which moves the directories out of the map.
  if (auto it = packages.find(name); it != packages.end()) found = it->second;
  // The walk answered every other name of the workspace too: keep those answers beside this one.
  cache.update_exclusive([&](std::map<WorkspacePackageCache::Key, WorkspacePackageCache::Value>& entries) {
    for (auto& [other, dir] : packages) entries.try_emplace({key.first, other}, std::move(dir));
    // Stores the requested name even when the walk did not find it, which is how a miss is
    // remembered. The result is returned below whether or not the cache accepted the update.
    entries.insert_or_assign(key, found);
  });
  return found;
}

// Finds the target text for a key such as "." or "./a/b" in an "exports" value: the exact key
// first, then star keys, then the whole object as a set of conditions. The text is not yet checked
// against the disk.
std::optional<std::string> export_target(const json& exports, const std::string& request_key) {
  if (exports.is_string()) {
    // A plain string describes the package entry only, so a subpath request gets nothing from it.
    if (request_key == ".") return exports.get<std::string>();
    return std::nullopt;
  }
  if (!exports.is_object()) return std::nullopt;
  if (auto exact = exports.find(request_key); exact != exports.end()) {
    // An exact key whose value yields no string falls through to the star keys.
    if (auto target = resolve_export_condition(*exact)) return target;
  }
  for (const auto& [key, value] : exports.items()) {
    if (key.find('*') == std::string::npos) continue;
    auto capture = match_star_pattern(key, request_key);
    if (!capture) continue;
    if (auto target = resolve_export_condition(value)) return replace_stars(*target, *capture);
  }
  if (request_key == ".") {
    // An object such as {"import": "./a.js"} has conditions as its keys and describes the entry
    // directly. One key that is "." or starts with "./" marks it as a subpath map instead, which
    // must not be read as conditions.
    bool has_subpath_keys = false;
    for (const auto& [key, value] : exports.items()) {
      if (key == "." || key.starts_with("./")) {
        has_subpath_keys = true;
        break;
      }
    }
    if (!has_subpath_keys) return resolve_export_condition(exports);
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_inside_package(const fs::path& package_dir, const std::string& subpath) {
  static const json kEmptyManifest = json::object();
  // This pointer must live as long as the function, because `manifest` below is a reference into
  // the tree it owns. The static empty object stands in when there is no usable manifest, so the
  // lookups need no null checks.
  const std::shared_ptr<const json> read = json_at(package_dir / "package.json");
  const json& manifest = read && read->is_object() ? *read : kEmptyManifest;
  const std::string request_key = subpath.empty() ? "." : "./" + subpath;
  if (auto exports = manifest.find("exports"); exports != manifest.end()) {
    if (auto target = export_target(*exports, request_key)) {
      // "exports" is not final here: a target that leads to no file falls through to the fields
      // and fallback locations below.
      if (auto found = resolve_package_target(package_dir, *target)) return found;
    }
  }
  if (subpath.empty()) {
    // "module" is preferred to "main", and a field whose file is missing does not stop the next
    // one from being tried.
    for (const char* field : {"module", "main"}) {
      auto value = manifest.find(field);
      if (value == manifest.end() || !value->is_string()) continue;
      if (auto found = resolve_package_target(package_dir, value->get_ref<const std::string&>())) return found;
    }
    if (auto found = probe_js_candidate(package_dir / "src" / "index")) return found;
    return probe_js_candidate(package_dir / "index");
  }
  if (auto found = probe_js_candidate(package_dir / subpath)) return found;
  // The subpath "util/date" is thus tried as "util/date" in the package directory first and as
  // "src/util/date" second.
  return probe_js_candidate(package_dir / "src" / subpath);
}

}  // namespace

std::optional<fs::path> with_final_extension(const fs::path& path, std::string_view ext) {
  auto named = strip_to_final_name(path);
  if (!named) return std::nullopt;
  // `ext` comes without its dot. Only the last extension is replaced: "src/a.d.ts" with "js"
  // becomes "src/a.d.js".
  return named->parent_path() / (stem_of(named->filename().native()) + "." + std::string(ext));
}

bool is_declaration_path(std::string_view path) {
  return path.ends_with(".d.ts") || path.ends_with(".d.mts") || path.ends_with(".d.cts");
}

std::optional<fs::path> declaration_for(const fs::path& joined) {
  auto named = strip_to_final_name(joined);
  if (!named) return std::nullopt;
  const std::string name = named->filename().native();
  static constexpr std::pair<std::string_view, std::string_view> kTwins[] = {
      {".js", ".d.ts"}, {".mjs", ".d.mts"}, {".cjs", ".d.cts"}};
  for (const auto& [js, declaration] : kTwins) {
    // The size test keeps a file called just ".js" from being reduced to an empty stem; it is
    // handled as a name without an extension.
    if (name.size() <= js.size() || !std::string_view(name).ends_with(js)) continue;
    fs::path twin = named->parent_path() / (name.substr(0, name.size() - js.size()) + std::string(declaration));
    if (regular_file_at(twin)) return twin;
    // A JavaScript extension decides the matter: when "x.d.ts" is missing for "x.js", "x.js.d.ts"
    // is not tried.
    return std::nullopt;
  }
  for (fs::path candidate : {named->parent_path() / (name + ".d.ts"), *named / "index.d.ts"}) {
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> probe_index_file(const fs::path& dir) { return first_regular(dir, "index"); }

std::optional<fs::path> probe_js_candidate(const fs::path& candidate) {
  // An exact file wins over everything below, so "./util.js" yields util.js when it exists, and
  // util.ts only when it does not.
  if (regular_file_at(candidate)) return canonical_or_self(candidate);
  auto named = strip_to_final_name(candidate);
  if (named) {
    if (auto found = first_regular(named->parent_path(), stem_of(named->filename().native()))) return found;
  }
  // Comes after the extension probe, so util.ts beats util/index.ts. It does not need a final
  // name, which lets an import of ".." reach the parent's index file.
  if (directory_at(candidate)) {
    if (auto found = probe_index_file(candidate)) return found;
  }
  // A name with a dot of its own (user.service, app.module) lost that part to the extension
  // probe above: try the whole name with each extension appended.
  if (named) {
    const std::string name = named->filename().native();
    // When the stem equals the name, the first probe already tried these spellings.
    if (stem_of(name) != name) return first_regular(named->parent_path(), name);
  }
  return std::nullopt;
}

namespace {

std::optional<fs::path> resolve_js_import_uncached(const fs::path& from_dir, std::string_view specifier) {
  if (!specifier.empty() && specifier.front() == '/') return std::nullopt;
  if (!specifier.empty() && specifier.front() == '.') {
    // The result is final: a relative specifier that leads to no file is not retried as a mapped
    // path or a package.
    return probe_js_candidate(from_dir / fs::path(std::string(specifier)));
  }
  // Mapped paths come first, so a mapping that leads to a file hides a workspace package with the
  // same name.
  if (auto mapped = resolve_tsconfig_paths(from_dir, specifier)) return mapped;
  return resolve_package_specifier(from_dir, specifier);
}

}  // namespace

std::optional<fs::path> resolve_js_import(const fs::path& from_dir, std::string_view specifier) {
  // The importing directory is part of the key because one specifier can lead to different files
  // from different directories.
  return memoized_path(&ProbeCache::js_modules, from_dir.native(), specifier,
                       [&] { return resolve_js_import_uncached(from_dir, specifier); });
}

std::optional<fs::path> resolve_package_specifier(const fs::path& from_dir, std::string_view specifier) {
  auto request = split_package_specifier(specifier);
  if (!request) return std::nullopt;
  // The enclosing package is tried first and needs no workspace, so a standalone package can
  // import itself by name.
  std::optional<fs::path> package_dir = self_reference_package(from_dir, request->name);
  if (!package_dir) {
    auto root = workspace_root_above(from_dir);
    if (!root) return std::nullopt;
    package_dir = cached_workspace_package(*root, request->name);
    if (!package_dir) return std::nullopt;
  }
  return resolve_inside_package(*package_dir, request->subpath);
}

std::optional<json> read_json_file(const fs::path& path) {
  auto text = fs_atomic::read_file(path);
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, a syntax error comes back as a discarded value. A file holding
  // just `null` is valid JSON and passes, which is why callers check for an object themselves.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> read_package_name(const fs::path& dir) {
  auto manifest = json_at(dir / "package.json");
  if (!manifest || !manifest->is_object()) return std::nullopt;
  auto name = manifest->find("name");
  if (name == manifest->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::vector<std::string> package_json_workspaces(const json& manifest) {
  std::vector<std::string> out;
  if (!manifest.is_object()) return out;
  auto workspaces = manifest.find("workspaces");
  if (workspaces == manifest.end()) return out;
  const json* list = &*workspaces;
  if (workspaces->is_object()) {
    auto packages = workspaces->find("packages");
    if (packages == workspaces->end()) return out;
    list = &*packages;
  }
  if (!list->is_array()) return out;
  for (const json& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

std::vector<std::string> read_pnpm_workspace_packages(const fs::path& dir) {
  std::vector<std::string> out;
  auto text = fs_atomic::read_file(dir / "pnpm-workspace.yaml");
  if (!text) return out;
  // True while the lines read belong to the "packages:" list. Blank and comment-only lines leave
  // it as it is.
  bool in_packages = false;
  for (std::string_view line : text::split_lines(*text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view content = trim(line.substr(0, line.find('#')));
    if (content == "packages:") {
      in_packages = true;
    } else if (content.empty()) {
      continue;
    } else if (content.front() == '-') {
      // Items of another key's list are ignored. The dash is tested before the indentation, so
      // items written at the left margin still belong to "packages:".
      if (!in_packages) continue;
      std::string_view item = trim(content.substr(1));
      while (!item.empty() && item.front() == '"') item.remove_prefix(1);
      while (!item.empty() && item.back() == '"') item.remove_suffix(1);
      while (!item.empty() && item.front() == '\'') item.remove_prefix(1);
      while (!item.empty() && item.back() == '\'') item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
    } else if (!line.starts_with(' ') && !line.starts_with('\t')) {
      // An unindented line that is neither blank nor an item starts another key and closes the
      // list; an indented one does not.
      in_packages = false;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> pnpm_workspace_packages(const fs::path& dir) {
  ProbeCache* cache = ProbeScope::current();
  if (!cache) return read_pnpm_workspace_packages(dir);
  // The cached list is copied out, so callers own their strings and may move from them, as
  // find_workspace_packages does.
  return *cache->pnpm_packages.get(dir.native(), [&] {
    return std::make_shared<const std::vector<std::string>>(read_pnpm_workspace_packages(dir));
  });
}

lexical::GlobSet build_glob_set(const std::vector<std::string>& patterns) {
  std::vector<std::string> usable;
  for (const std::string& p : patterns) {
    // Each pattern is tried alone first, so one that does not compile costs only itself and not
    // the whole set.
    if (lexical::glob_to_regex(p)) usable.push_back(p);
  }
  if (usable.empty()) return lexical::GlobSet{};
  return lexical::GlobSet::build(usable).value_or(lexical::GlobSet{});
}

void collect_workspace_packages(const fs::path& root, const fs::path& dir, const lexical::GlobSet& include,
                                const lexical::GlobSet& exclude, std::vector<fs::path>& out) {
  // The one walker with every ignore rule off: it lists each directory in byte order of the
  // names, so the first package of a name is the same on every machine.
  ignore::WalkOptions options;
  options.rules.git_ignore = false;
  options.rules.git_exclude = false;
  options.rules.git_global = false;
  options.rules.dot_ignore = false;
  options.global_excludes.emplace(std::nullopt);
  options.skip_hidden = false;
  options.parents = false;
  // Accepting directories only keeps plain files out of the walk; manifests are looked up directly
  // in the callback.
  options.filter = [](const ignore::Entry& e) {
    return e.type == ignore::FileType::Dir &&
           !ignore::dir_names::contains(ignore::dir_names::kJsWorkspaceSkipped, e.file_name());
  };
  ignore::Walker(dir, std::move(options)).run([&](const ignore::Entry& e) {
    // Depth 0 is the starting directory itself. Each exit of this callback returns true, so
    // finding a package does not end the search for others.
    if (e.depth == 0 || e.type != ignore::FileType::Dir) return true;
    const fs::path package_dir(e.path);
    if (!regular_file_at(package_dir / "package.json")) return true;
    std::string rel = fs::path(e.path).lexically_relative(root).generic_string();
    if (rel.empty() || rel.starts_with("..")) rel = e.path;
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    if (include.matches(rel) && !exclude.matches(rel)) out.push_back(package_dir);
    return true;
  });
}

std::optional<std::string> resolve_export_condition(const json& value) {
  // Depth-first in condition order with an explicit stack: the first string met wins.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) return v->get<std::string>();
    if (!v->is_object()) continue;
    // Pushing in reverse puts the preferred condition on top. For {"import": A, "default": B}, B
    // is pushed before A, so A is explored completely first and B is reached only if A holds no
    // usable string.
    for (auto it = kExportConditions.rbegin(); it != kExportConditions.rend(); ++it) {
      auto child = v->find(std::string(*it));
      if (child != v->end()) pending.push_back(&*child);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_package_target(const fs::path& package_dir, std::string_view target) {
  // Removed first so that "./dist/index.js" and "dist/index.js" both pass the test below.
  if (target.starts_with("./")) target.remove_prefix(2);
  if (target.starts_with("dist/")) {
    // "dist/index.js" becomes "src/index.js", and the probe's extension replacement then finds
    // "src/index.ts" if there is no such JavaScript file.
    if (auto found = probe_js_candidate(package_dir / "src" / std::string(target.substr(5)))) return found;
  }
  return probe_js_candidate(package_dir / std::string(target));
}

WorkspacePackageCache& WorkspacePackageCache::instance() {
  // Never destroyed: an inspection worker may still be using it while the process exits.
  static WorkspacePackageCache& cache = *new WorkspacePackageCache;
  return cache;
}

std::optional<WorkspacePackageCache::Value> WorkspacePackageCache::lookup(const Key& key) const {
  if (failed()) return std::nullopt;
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The copy is made while the shared lock is held, so the caller's answer stays valid when the
  // entry is later replaced or cleared.
  return it->second;
}

void WorkspacePackageCache::store(const Key& key, Value value) {
  update_exclusive([&](std::map<Key, Value>& entries) { entries.insert_or_assign(key, std::move(value)); });
}

void WorkspacePackageCache::clear() {
  update_exclusive([](std::map<Key, Value>& entries) { entries.clear(); });
}

// `update` runs with the mutex held, and that mutex is not recursive, so it must not call lookup,
// store or clear on this cache.
void WorkspacePackageCache::update_exclusive(const std::function<void(std::map<Key, Value>&)>& update) {
  if (failed()) return;
  std::unique_lock lock(mutex_);
  try {
    update(entries_);
  } catch (...) {
    // The exception stops here, so a caller still gets the answer it has computed. Changes made
    // before the throw remain in the map, and the flag keeps later calls away from them; this
    // release store pairs with the acquire load in failed().
    failed_.store(true, std::memory_order_release);
  }
}

}  // namespace qor::callgraph
