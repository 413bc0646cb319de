/*
 * Turns the manifests found below a root into sets of existing source files. One walk gathers the
 * manifests; Cargo manifests are handled first, then the tsconfigs become BuildMaps, and the
 * package manifests come last because they need those maps to lead a built file back to its
 * source. The handlers share one EntryPointFiles, and every addition passes through
 * insert_entry_point, so both sets hold paths in the same form and repeated finds collapse. A
 * Cargo or package manifest that cannot be read or parsed leaves a warning and the others go on.
 * Conventional file names decide when these steps have found no file.
 */
#include "callgraph/entry_points.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <optional>

#include "callgraph/fs_probe.h"
#include "callgraph/resolve_js_import.h"
#include "ignore/dir_names.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::callgraph {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A membership test over a fixed list of names; the same one the directory-name lists use.
using ignore::dir_names::contains;

// The order is a precedence: resolve_entry_target takes the first file that exists, so for a
// target "lib/a" with both lib/a.ts and lib/a.js present, the .ts file wins.
constexpr std::array<std::string_view, 8> kTargetExtensions = {"ts", "tsx", "js", "jsx", "mts", "cts", "mjs", "cjs"};
// Compared with the first component of a target alone: "dist/cjs/a.js" is retried as
// "src/cjs/a.js", not "src/a.js". Deeper output directories are the business of source_targets.
constexpr std::array<std::string_view, 6> kBuildOutputDirs = {"out", "esm", "cjs", "dist", "build", "output"};
constexpr std::array<std::string_view, 5> kLibraryNames = {"lib.rs", "index.ts", "index.js", "index.tsx", "index.jsx"};
constexpr std::array<std::string_view, 7> kMainNames = {"main.rs", "main.ts",  "main.js", "main.py",
                                                        "main.go", "main.tsx", "main.jsx"};

// The extension of the path's final name (trailing "/" and "." components dropped): the text
// behind its last dot unless that dot is the name's first character. None without one.
std::optional<std::string> final_extension(std::string_view path) {
  // Repeats because removing one kind of tail can expose the other: "dist/./" becomes "dist/.",
  // then "dist/", then "dist".
  for (;;) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".eslintrc" has no extension. "a.d.ts" gives "ts", and
  // "a." gives an empty string, which callers see as an extension that is in no list.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool has_target_extension(std::string_view path) {
  auto ext = final_extension(path);
  return ext && contains(kTargetExtensions, *ext);
}

// The manifest's text, or a "failed to read" warning (invalid UTF-8 counts as unreadable).
std::optional<std::string> read_manifest(const fs::path& manifest, EntryPointFiles& out) {
  auto text = fs_atomic::read_file(manifest);
  if (!text) {
    out.warnings.push_back(fmt::format("failed to read {}: {}", manifest.string(), text.error().message()));
    return std::nullopt;
  }
  if (!text::is_valid_utf8(*text)) {
    out.warnings.push_back(fmt::format("failed to read {}: stream did not contain valid UTF-8", manifest.string()));
    return std::nullopt;
  }
  return std::move(*text);
}

// A bare file name has an empty parent path, which cannot be opened as a directory; "." names the
// same place and can.
fs::path manifest_dir(const fs::path& manifest) {
  fs::path dir = manifest.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The last step for targets taken literally: no other extension and no index file is tried, and a
// missing file adds neither an entry nor a warning.
void add_if_file(EntryPointFiles& out, const fs::path& dir, std::string_view target, bool library) {
  fs::path p = dir / std::string(target);
  if (regular_file_at(p)) insert_entry_point(out, p, library);
}

// Accepts null, so the result of a lookup can be passed straight in; an absent key and a value
// that is not a table both come out as null.
const toml::table* table_of(const toml::node* node) { return node ? node->as_table() : nullptr; }

// A value of another type counts as absent, so `path = 3` lets the caller go on to its default.
std::optional<std::string> string_of(const toml::table& table, std::string_view key) {
  if (const auto* s = table.get_as<std::string>(key)) return s->get();
  return std::nullopt;
}

// Handles the declared library, then the declared binaries, then the ones found by convention. The
// last step needs a [package] table, so a manifest that only describes a workspace adds nothing by
// convention.
void handle_cargo_manifest(const fs::path& manifest, EntryPointFiles& out) {
  auto text = read_manifest(manifest, out);
  if (!text) return;
  toml::table doc;
  try {
    doc = toml::parse(*text, manifest.string());
  } catch (const toml::parse_error& e) {
    out.warnings.push_back(fmt::format("failed to parse {}: {} (line {}, column {})", manifest.string(), e.description(),
                                       e.source().begin.line, e.source().begin.column));
    return;
  }
  if (doc.empty()) return;
  const fs::path dir = manifest_dir(manifest);
  const toml::table* package = table_of(doc.get("package"));

  // The presence of the "lib" key is what counts here: without a usable path it means src/lib.rs,
  // and `autolib` is not asked, since that setting concerns a library nobody declared.
  if (const toml::node* lib = doc.get("lib")) {
    const toml::table* lib_table = lib->as_table();
    auto path = lib_table ? string_of(*lib_table, "path") : std::nullopt;
    add_if_file(out, dir, path ? *path : "src/lib.rs", true);
  } else if (package) {
    const auto* autolib = package->get_as<bool>("autolib");
    // Only an explicit `autolib = false` turns the default off; a missing or non-boolean value
    // leaves it on.
    if (!(autolib && !autolib->get())) add_if_file(out, dir, "src/lib.rs", true);
  }

  if (const toml::array* bins = doc.get_as<toml::array>("bin"); bins && !bins->empty()) {
    for (const toml::node& element : *bins) {
      const toml::table* bin = element.as_table();
      if (bin && !bin->empty()) {
        // A path settles the matter even when no such file exists; the name is looked at only
        // without one.
        if (auto path = string_of(*bin, "path")) {
          add_if_file(out, dir, *path, false);
          continue;
        }
        if (auto name = string_of(*bin, "name")) {
          // For the name "tool" this is src/bin/tool.rs; when that file is missing, the binary is
          // taken to live in src/main.rs.
          fs::path named = dir / "src" / "bin" / (*name + ".rs");
          if (regular_file_at(named)) {
            insert_entry_point(out, named, false);
          } else {
            add_if_file(out, dir, "src/main.rs", false);
          }
          continue;
        }
      }
      // Reached by an element that is no table, an empty table, or one with neither a path nor a
      // name as a string.
      add_if_file(out, dir, "src/main.rs", false);
    }
  }

  if (package) {
    const auto* autobins = package->get_as<bool>("autobins");
    // Leaves before the search by convention only; the binaries listed under "bin" have already
    // been added above.
    if (autobins && !autobins->get()) return;
    add_if_file(out, dir, "src/main.rs", false);
    std::error_code ec;
    // A missing src/bin sets the error code and yields the end iterator, so the loop body does not
    // run and nothing is thrown or reported.
    for (fs::directory_iterator it(dir / "src" / "bin", ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".rs" && regular_file_at(p)) insert_entry_point(out, p, false);
    }
  }
}

// Shell punctuation that may touch a file name without a space. Without these breaks
// "src/a.ts&&node" would stay one word and its last dot would give the extension "ts&&node".
bool script_separator(char c) {
  return c == '&' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>' || c == '|';
}

// Does not interpret the command: any word that has a source extension and names an existing file
// below the manifest's directory counts as run. For "tsc&&node src/cli.ts;" the pieces are "tsc",
// "", "node", "src/cli.ts" and "", of which only src/cli.ts can pass.
void scan_script(const fs::path& dir, std::string_view command, EntryPointFiles& out) {
  auto take = [&](std::string_view piece) {
    piece = text::trim_whitespace(piece);
    // Each end is stripped separately, because splitting at whitespace can leave a quote on one
    // side only, as in `src/a.ts"` from the end of a quoted command.
    auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!piece.empty() && quote(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && quote(piece.back())) piece.remove_suffix(1);
    // An option is dropped whole, including a file attached to it: "--require=./setup.ts" begins
    // with "-" and adds nothing.
    if (piece.empty() || piece.front() == '-' || piece.find("node_modules") != std::string_view::npos) return;
    if (!has_target_extension(piece)) return;
    add_if_file(out, dir, piece, false);
  };
  for (std::string_view word : text::split_whitespace(command)) {
    std::size_t start = 0;
    // Runs one step past the last character so that the final piece is taken by the same branch as
    // the others; the empty pieces between adjacent separators are dropped by `take`.
    for (std::size_t i = 0; i <= word.size(); ++i) {
      if (i == word.size() || script_separator(word[i])) {
        take(word.substr(start, i - start));
        start = i + 1;
      }
    }
  }
}

// Whether the entry-point walk enters a directory of this name.
bool entry_walk_filter_name(std::string_view name) {
  // The plain directory iterator of add_pattern_targets knows nothing of WalkOptions, so the
  // hidden-name and skipped-directory rules of walk_project_files are applied here by hand. Ignore
  // files are not consulted on this route.
  return !name.starts_with('.') && !contains(ignore::dir_names::kEntryWalkSkipped, name);
}

// A subpath pattern ("./locales/*": "./dist/locales/*.js") exports every file its target matches:
// the "*" stands for any text, "/" included. The files below the target's fixed directory that
// match are library entries, links not followed.
void add_pattern_targets(const fs::path& dir, std::string_view target, EntryPointFiles& out) {
  // The leading "./" has to go because the files are compared by their path relative to `dir`,
  // which does not begin with it.
  target = text::trim_whitespace(target);
  while (target.starts_with("./")) target.remove_prefix(2);
  if (target.empty() || target.starts_with('/') || target.starts_with("../") || target.find("/../") != std::string_view::npos)
    return;
  const std::size_t star = target.find('*');
  const std::string_view prefix = target.substr(0, star);
  const std::string_view suffix = target.substr(star + 1);
  const std::size_t slash = prefix.rfind('/');
  const std::string fixed_dir = slash == std::string_view::npos ? std::string() : std::string(prefix.substr(0, slash));
  const fs::path base = fixed_dir.empty() ? dir : dir / fixed_dir;
  std::error_code ec;
  // The name filter applies to directories below `base`, not to `base` itself, so a pattern may
  // start in a directory that the project walk skips. A missing `base` sets the error code and the
  // loop ends at once.
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec) && !entry_walk_filter_name(it->path().filename().native())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // The length test keeps prefix and suffix from sharing characters: for "lib/a*a.js", the file
    // "lib/a.js" starts and ends correctly but has 8 characters where 5 + 4 are needed.
    if (rel.size() >= prefix.size() + suffix.size() && rel.starts_with(prefix) && rel.ends_with(suffix) &&
        has_target_extension(rel))
      insert_entry_point(out, it->path(), true);
  }
}

// Where a TypeScript build puts what it compiles: the output directory (outDir, declarationDir)
// and the directories its sources lie in, all lexical and absolute.
struct BuildMap {
  fs::path out_dir;
  // Several are possible because the config may not say which one a given output came from;
  // source_targets proposes a path in each, and those without a file drop out later.
  std::vector<fs::path> source_dirs;
};

// Gives no warning, unlike read_manifest: an unreadable tsconfig just contributes no settings.
// Comments are accepted, since tsconfig files commonly hold them.
std::optional<json> read_tsconfig(const fs::path& file) {
  auto text = fs_atomic::read_file(file);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The fixed directory in front of an "include" pattern's first wildcard ("./src/**/*" → src).
fs::path include_dir(const fs::path& config_dir, std::string_view pattern) {
  const std::size_t wild = pattern.find_first_of("*?");
  std::string_view fixed = pattern.substr(0, wild);
  if (wild != std::string_view::npos) {
    const std::size_t slash = fixed.rfind('/');
    fixed = slash == std::string_view::npos ? std::string_view() : fixed.substr(0, slash);
  }
  return (config_dir / std::string(fixed)).lexically_normal();
}

// The build maps of one tsconfig: its own and inherited (relative "extends", a few levels)
// outDir, declarationDir and rootDir, each against the file that sets it; without a rootDir, the
// sources lie in the directories its "include" patterns start from, or beside the file.
std::vector<BuildMap> tsconfig_build_maps(const fs::path& config) {
  std::optional<fs::path> out_dir, declaration_dir, root_dir;
  std::optional<fs::path> include_base;
  std::optional<json> includes;
  fs::path file = config;
  // The limit also ends a cycle of files that extend each other; at most eight files are read.
  for (int depth = 0; depth < 8; ++depth) {
    auto doc = read_tsconfig(file);
    if (!doc) break;
    const fs::path dir = file.parent_path();
    if (auto options = doc->find("compilerOptions"); options != doc->end() && options->is_object()) {
      // The walk goes from the config towards its bases, so filling only empty slots lets the
      // nearest file win, as an extending config overrides what it inherits.
      auto take = [&](const char* key, std::optional<fs::path>& slot) {
        if (auto it = options->find(key); !slot && it != options->end() && it->is_string())
          slot = (dir / it->get<std::string>()).lexically_normal();
      };
      take("outDir", out_dir);
      take("declarationDir", declaration_dir);
      take("rootDir", root_dir);
    }
    // The nearest "include" list replaces inherited ones as a whole. Its directory is kept with
    // it, because the patterns are relative to the file that wrote them.
    if (auto it = doc->find("include"); !includes && it != doc->end() && it->is_array()) {
      includes = *it;
      include_base = dir;
    }
    auto extends = doc->find("extends");
    // An "extends" that is no string, or that names a package rather than a relative path, ends
    // the chain; what has been gathered so far is still used.
    if (extends == doc->end() || !extends->is_string()) break;
    std::string next = extends->get<std::string>();
    if (!next.starts_with("./") && !next.starts_with("../")) break;
    if (!next.ends_with(".json")) next += ".json";
    file = (dir / next).lexically_normal();
  }
  std::vector<fs::path> sources;
  if (root_dir) {
    sources.push_back(*root_dir);
  } else {
    if (includes) {
      for (const json& pattern : *includes)
        if (pattern.is_string()) sources.push_back(include_dir(*include_base, pattern.get<std::string>()));
    }
    // Added after the include directories as well, as a further guess. It is the directory of the
    // config the search began with, even when "include" was inherited.
    sources.push_back(config.parent_path().lexically_normal());
  }
  std::vector<BuildMap> out;
  // Each output directory that is set gets its own map over the same sources; a config with
  // neither gives no map.
  for (const auto& dir : {out_dir, declaration_dir}) {
    if (dir) out.push_back({*dir, sources});
  }
  return out;
}

// No match and an empty stem are different answers: ".js" without ".js" is an empty text, not
// none.
std::optional<std::string_view> strip_suffix(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return std::nullopt;
  return text.substr(0, text.size() - suffix.size());
}

// A manifest target inside a build's output, written as the source it is built from: the output
// directory swapped for a source directory, and the emitted extension for the source's
// (x.js, x.d.ts → x.ts; .mjs → .mts; .cjs → .cts). One per source directory.
std::vector<std::string> source_targets(const fs::path& manifest_dir, std::string_view target,
                                        const std::vector<BuildMap>& maps) {
  // With the manifest in /p, the output in /p/lib and sources in /p/src, "./lib/a/x.d.ts" has the
  // tail "a/x.d.ts", which becomes "a/x.ts" and is returned as "src/a/x.ts".
  std::vector<std::string> out;
  std::string_view rel = text::trim_whitespace(target);
  while (rel.starts_with("./")) rel.remove_prefix(2);
  const fs::path absolute = (manifest_dir / std::string(rel)).lexically_normal();
  for (const BuildMap& map : maps) {
    const fs::path below = absolute.lexically_relative(map.out_dir);
    // A relative path that begins with ".." lies outside this output directory, so the map has
    // nothing to say about the target.
    if (below.empty() || *below.begin() == "..") continue;
    std::string tail = below.generic_string();
    // The dot is part of each suffix, so ".js" does not match "x.mjs". A tail that fits none is
    // kept as it is, and a source that is really x.tsx is still found, since resolve_entry_target
    // goes on to try the other extensions.
    static constexpr std::pair<std::string_view, std::string_view> kSources[] = {
        {".d.ts", ".ts"}, {".d.mts", ".mts"}, {".d.cts", ".cts"}, {".js", ".ts"}, {".mjs", ".mts"}, {".cjs", ".cts"}};
    for (const auto& [emitted, source] : kSources) {
      if (auto stem = strip_suffix(tail, emitted)) {
        tail = std::string(*stem) + std::string(source);
        break;
      }
    }
    for (const fs::path& source_dir : map.source_dirs) {
      // Written relative to the manifest because both consumers join it to that directory. Sources
      // outside the package give a path starting with "../", which resolve_entry_target follows
      // and add_pattern_targets refuses.
      const fs::path from_manifest = (source_dir / tail).lexically_relative(manifest_dir);
      if (!from_manifest.empty()) out.push_back(from_manifest.generic_string());
    }
  }
  return out;
}

// Gathers the library and binary targets first and resolves them afterwards, then scans the
// scripts. Only library targets are led back through the build maps; binaries rely on the "src"
// guess in resolve_entry_target.
void handle_package_manifest(const fs::path& manifest, EntryPointFiles& out, const std::vector<BuildMap>& maps) {
  auto text = read_manifest(manifest, out);
  if (!text) return;
  json doc;
  try {
    doc = json::parse(*text);
  } catch (const json::exception& e) {
    // A number beyond a double's range is an out_of_range, not a parse_error: a warning all the same.
    out.warnings.push_back(fmt::format("failed to parse {}: {}", manifest.string(), e.what()));
    return;
  }
  if (!doc.is_object()) return;
  const fs::path dir = manifest_dir(manifest);

  // A set, because "main" and a branch of "exports" often name the same file.
  std::set<std::string> library_targets;
  // A package's declared types are its public surface as much as its main module.
  for (const char* key : {"main", "module", "types", "typings"}) {
    if (auto it = doc.find(key); it != doc.end() && it->is_string()) library_targets.insert(it->get<std::string>());
  }
  if (auto it = doc.find("exports"); it != doc.end()) collect_json_strings(*it, library_targets);
  std::set<std::string> bin_targets;
  if (auto it = doc.find("bin"); it != doc.end()) collect_json_strings(*it, bin_targets);

  // A target in a TypeScript build's output is built from a project source, which is the entry the
  // scans can read (the output directories are not walked).
  std::vector<std::string> targets(library_targets.begin(), library_targets.end());
  for (const std::string& t : library_targets) {
    // These forms are not file paths. resolve_entry_target refuses them by their first characters,
    // which a rewrite such as "#x.js" to "src/#x.js" would hide from it.
    if (t.find("://") == std::string::npos && !t.starts_with('#') && !t.starts_with("node:"))
      for (std::string& source : source_targets(dir, t, maps)) targets.push_back(std::move(source));
  }
  for (const std::string& t : targets) {
    // One "*" makes a subpath pattern. A target with more goes to resolve_entry_target, which
    // ignores anything holding a "*".
    if (std::count(t.begin(), t.end(), '*') == 1) {
      add_pattern_targets(dir, t, out);
    } else {
      resolve_entry_target(dir, t, out, true);
    }
  }
  // Passing false does not take back a library mark: a file that is both a main module and a
  // binary stays in both sets.
  for (const std::string& t : bin_targets) resolve_entry_target(dir, t, out, false);

  if (auto scripts = doc.find("scripts"); scripts != doc.end() && scripts->is_object()) {
    for (const auto& [name, command] : scripts->items()) {
      if (command.is_string()) scan_script(dir, command.get_ref<const std::string&>(), out);
    }
  }
}

void classify_by_name(const fs::path& root, EntryPointFiles& out) {
  const std::string root_text = root.string();
  for (const fs::path& file : walk_project_files(root)) {
    std::string rel = file.string();
    // Paths are judged below the root, or a project checked out under some "/home/bin/" would have
    // all its files taken for binaries. The test for "/" keeps the root "/a/b" from matching
    // "/a/bc".
    if (rel.size() > root_text.size() && rel.starts_with(root_text) && rel[root_text.size()] == '/') {
      rel.erase(0, root_text.size() + 1);
    } else if (root_text == "/" && rel.starts_with('/')) {
      rel.erase(0, 1);
    }
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // Any file under a "bin" directory at any depth counts, whatever its extension, and is not a
    // library entry even if it is called index.ts.
    if (rel.starts_with("bin/") || rel.find("/bin/") != std::string::npos) {
      insert_entry_point(out, file, false);
      continue;
    }
    const std::string name = file.filename().string();
    if (!text::is_valid_utf8(name)) continue;
    if (contains(kLibraryNames, name)) {
      insert_entry_point(out, file, true);
    } else if (contains(kMainNames, name)) {
      insert_entry_point(out, file, false);
    }
  }
}

}  // namespace

EntryPointFiles collect_entry_point_files(const fs::path& root_in) {
  // Canonicalised before the walk so that manifests and tsconfigs share one spelling of the root;
  // source_targets compares their paths as text, without asking the file system.
  const fs::path root = canonical_or_self(root_in);
  EntryPointFiles out;
  const ManifestFiles manifests = find_manifest_files(root);
  for (const fs::path& m : manifests.cargo_manifests) handle_cargo_manifest(m, out);
  // The maps of all tsconfigs are pooled and offered to each package manifest, so a config in one
  // directory can explain the output of a package in another. Maps that do not cover a target are
  // passed over.
  std::vector<BuildMap> maps;
  for (const fs::path& config : manifests.tsconfigs) {
    for (BuildMap& map : tsconfig_build_maps(config)) maps.push_back(std::move(map));
  }
  for (const fs::path& m : manifests.package_manifests) handle_package_manifest(m, out, maps);
  // A tsconfig does not count as a manifest here, as it declares no entries of its own. Manifests
  // whose targets all fail to resolve lead to the fallback too, and their warnings are kept.
  const bool no_manifest = manifests.cargo_manifests.empty() && manifests.package_manifests.empty();
  if (no_manifest || out.entry_files.empty()) {
    out.by_name = true;
    classify_by_name(root, out);
  }
  return out;
}

bool path_set_contains(const std::set<fs::path>& set, const fs::path& path) {
  // The second test finds a path that was stored as given because it could not be canonicalised at
  // the time.
  return set.contains(canonical_or_self(path)) || set.contains(path);
}

ManifestFiles find_manifest_files(const fs::path& root) {
  ManifestFiles out;
  for (fs::path& file : walk_project_files(root)) {
    // A copy, so the name stays valid after `file` is moved into one of the lists.
    const fs::path name = file.filename();
    if (name == "Cargo.toml") {
      out.cargo_manifests.push_back(std::move(file));
    } else if (name == "package.json") {
      out.package_manifests.push_back(std::move(file));
    } else if (const std::string& text = name.native(); text.starts_with("tsconfig") && text.ends_with(".json")) {
      out.tsconfigs.push_back(std::move(file));
    }
  }
  for (auto* list : {&out.cargo_manifests, &out.package_manifests, &out.tsconfigs}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return out;
}

// Only directories are refused, so a regular file that shares a name with a skipped directory is
// still listed. Hidden names are left to `skip_hidden`.
bool entry_walk_filter(const ignore::Entry& entry) {
  return entry.type != ignore::FileType::Dir ||
         !contains(ignore::dir_names::kEntryWalkSkipped, entry.file_name());
}

std::vector<fs::path> walk_project_files(const fs::path& root) {
  ignore::WalkOptions options;
  options.skip_hidden = true;
  options.parents = true;
  options.follow_links = false;
  options.rules.require_git = false;
  options.rules.custom_names = {".qorignore"};
  options.filter = entry_walk_filter;
  std::vector<fs::path> files;
  ignore::Walker(root, std::move(options)).run([&](const ignore::Entry& e) {
    if (e.type == ignore::FileType::File) files.emplace_back(e.path);
    return true;
  });
  // The order of this list is the order in which manifests are handled, and so the order of the
  // warnings.
  std::sort(files.begin(), files.end());
  return files;
}

void insert_entry_point(EntryPointFiles& out, const fs::path& path, bool library) {
  fs::path p = canonical_or_self(path);
  // The copy for the library set comes first because the next line moves `p` away. Inserting into
  // both sets here is what keeps the library entries a subset.
  if (library) out.library_entry_files.insert(p);
  out.entry_files.insert(std::move(p));
}

void resolve_entry_target(const fs::path& dir, std::string_view target, EntryPointFiles& out, bool library) {
  target = text::trim_whitespace(target);
  if (target.empty() || target.front() == '#' || target.find('*') != std::string_view::npos ||
      target.starts_with("node:") || target.find("://") != std::string_view::npos) {
    return;
  }
  std::string_view rel = target;
  if (rel == "." || rel == ".." || rel.starts_with("./") || rel.starts_with("../")) {
    while (rel.starts_with("./")) rel.remove_prefix(2);
  } else {
    while (rel.starts_with('/')) rel.remove_prefix(1);
  }

  std::vector<fs::path> candidates;
  // "dist/cli.js" yields src/cli.js and then dist/cli.js. All variants of the first, such as
  // src/cli.ts, are tried before the second, so a source wins over the built file.
  auto slash = rel.find('/');
  if (slash != std::string_view::npos && contains(kBuildOutputDirs, rel.substr(0, slash))) {
    candidates.push_back(dir / ("src/" + std::string(rel.substr(slash + 1))));
  }
  candidates.push_back(dir / std::string(rel));

  for (const fs::path& p : candidates) {
    std::vector<fs::path> tries{p};
    auto ext = final_extension(p.native());
    // Other extensions are swapped only for a target without one or with a JavaScript or
    // TypeScript one; otherwise "styles.css" could end up naming an unrelated styles.ts.
    if (!ext || contains(kTargetExtensions, *ext)) {
      for (auto e : kTargetExtensions) {
        if (auto with = with_final_extension(p, e)) tries.push_back(std::move(*with));
      }
    }
    // Covers a target that names a directory: "lib" finds lib/index.ts. These come last, so a file
    // lib.ts beside the directory is preferred.
    for (auto e : kTargetExtensions) tries.push_back(p / ("index." + std::string(e)));
    for (const fs::path& t : tries) {
      if (regular_file_at(t)) {
        insert_entry_point(out, t, library);
        // TypeScript reads a JavaScript entry's types from the declaration file beside it.
        if (library) {
          if (auto declaration = declaration_for(t)) insert_entry_point(out, *declaration, true);
        }
        // Stops at the first file that exists, which makes the order of `candidates` and `tries`
        // the order of preference.
        return;
      }
    }
  }
}

void collect_json_strings(const json& value, std::set<std::string>& out) {
  // The pointers refer into `value`, which stays unchanged during the call. Children are taken
  // last first, which does not show because the result is a set; numbers, booleans and null, such
  // as a blocked "exports" path, are dropped.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      out.insert(v->get<std::string>());
    } else if (v->is_array() || v->is_object()) {
      for (const json& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace qor::callgraph
