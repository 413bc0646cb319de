/*
 * Finds the file an import specifier refers to by probing the disk. resolve_import first tries
 * resolve_module, which joins a relative specifier to the importing file's directory or looks a
 * package up in node_modules under the root. An answer inside the project is taken at once;
 * otherwise the callgraph resolver is asked, and its canonical path is rewritten under the root as
 * given. Both branches of resolve_module draw their guesses from probe_candidates and take the
 * first that is a regular file, so the order of that list decides which file wins.
 */
#include "inspect/categories/unused_exports/resolve.h"

#include <array>
#include <memory>
#include <utility>

#include "callgraph/fs_probe.h"
#include "callgraph/resolution_cache.h"
#include "callgraph/resolve_js_import.h"
#include "inspect/scanners/shared.h"
#include "support/fs_atomic.h"
#include "support/paths.h"

namespace qor::inspect::scanners::unused_exports {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Order is precedence: with both a.ts and a.js on disk, ./a resolves to a.ts. The list also
// decides which written extensions may be swapped for another.
constexpr std::array<std::string_view, 8> kExtensions = {"ts", "tsx", "js", "jsx", "mts", "cts", "mjs", "cjs"};

// How a ".." meets the component before it. Relative specifiers fold it into any kept component but
// the root; package entries fold it only into an ordinary name, so "../x" at a manifest's start
// keeps its "..".
enum class DotDot { FoldAnyButRoot, FoldNamesOnly };

// Works on the text alone, so symlinks are not followed and the path need not exist:
// /p/src/../lib/./a.ts becomes /p/lib/a.ts.
fs::path normalise(const fs::path& path, DotDot rule) {
  std::vector<std::string> kept;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      const bool after_root = !kept.empty() && kept.back() == "/";
      const bool fold = rule == DotDot::FoldAnyButRoot ? !kept.empty() && !after_root
                                                       : !kept.empty() && !after_root && kept.back() != "..";
      if (fold) {
        kept.pop_back();
      } else {
        kept.push_back(text);
      }
      continue;
    }
    kept.push_back(text);
  }
  fs::path out;
  for (const std::string& part : kept) out /= part;
  return out;
}

bool is_relative_specifier(std::string_view s) {
  return s == "." || s == ".." || s.starts_with("./") || s.starts_with("../");
}

// An unreadable file and invalid JSON both give null, which resolve_package takes as no package.
// The document is shared and const because a cached one may have several holders.
std::shared_ptr<const json> read_manifest(const fs::path& path) {
  auto read = [&]() -> std::shared_ptr<const json> {
    auto text = fs_atomic::read_file(path);
    if (!text) return nullptr;
    json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return nullptr;
    return std::make_shared<const json>(std::move(value));
  };
  if (callgraph::ProbeCache* cache = callgraph::ProbeScope::current()) return cache->json.get(path.native(), read);
  return read();
}

// The package name of a bare specifier: its first piece, or its first two for a scope.
std::optional<std::string_view> package_name(std::string_view specifier) {
  // pkg/sub gives pkg and @scope/pkg/sub gives @scope/pkg; @scope, @scope/ and @scope//x give
  // none. The view points into the specifier, so it must not outlive that text.
  const std::size_t slash = specifier.find('/');
  if (!specifier.starts_with('@')) return specifier.substr(0, slash);
  if (slash == std::string_view::npos) return std::nullopt;
  const std::size_t second = specifier.find('/', slash + 1);
  if (second == slash + 1 || slash + 1 == specifier.size()) return std::nullopt;
  return specifier.substr(0, second);
}

std::optional<fs::path> resolve_relative(std::string_view specifier, const fs::path& importing_file,
                                         const fs::path& root) {
  const fs::path dir = importing_file.parent_path();
  if (dir.empty()) return std::nullopt;
  // Candidates are normalised by the same rule, so a root written with "." or ".." still compares
  // component by component.
  const fs::path lexical_root = normalise(root, DotDot::FoldAnyButRoot);
  // A declaration file names the modules it describes by their shipped names (./types.js) and
  // means their declarations (types.d.ts).
  if (is_declaration_file(importing_file.native())) {
    if (auto declaration = callgraph::declaration_for(dir / fs::path(std::string(specifier)))) {
      fs::path normal = normalise(*declaration, DotDot::FoldAnyButRoot);
      if (paths::is_under(normal, lexical_root)) return normal;
    }
  }
  for (const fs::path& candidate : probe_candidates(dir / fs::path(std::string(specifier)))) {
    fs::path normal = normalise(candidate, DotDot::FoldAnyButRoot);
    // The root test comes before the disk probe: from /p/src/a.ts with root /p, ../../x normalises
    // to /x and is dropped without being looked up.
    if (paths::is_under(normal, lexical_root) && callgraph::regular_file_at(normal)) return normal;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_package(std::string_view specifier, const fs::path& root) {
  auto name = package_name(specifier);
  if (!name) return std::nullopt;
  const fs::path pkg = root / "node_modules" / fs::path(std::string(*name));
  const std::shared_ptr<const json> manifest = read_manifest(pkg / "package.json");
  if (!manifest) return std::nullopt;
  // The main entry goes first and so wins over the strings from exports. With neither, the list
  // stays empty and the result is none; the package's index files are not tried by default.
  std::vector<std::string> entries;
  if (manifest->is_object()) {
    if (auto main = manifest->find("main"); main != manifest->end() && main->is_string()) {
      entries.push_back(main->get<std::string>());
    }
    if (auto exports = manifest->find("exports"); exports != manifest->end()) package_entry_strings(*exports, entries);
  }
  for (std::string_view entry : entries) {
    if (entry.starts_with("node:") || entry.find("://") != std::string_view::npos) continue;
    // Joining a path that starts with '/' would replace the package directory instead of extending
    // it, so /dist/a.js is cut to dist/a.js first.
    if (!is_relative_specifier(entry)) {
      while (entry.starts_with('/')) entry.remove_prefix(1);
    }
    for (const fs::path& candidate : probe_candidates(pkg / fs::path(std::string(entry)))) {
      fs::path normal = normalise(candidate, DotDot::FoldNamesOnly);
      if (callgraph::regular_file_at(normal)) return normal;
    }
  }
  return std::nullopt;
}

bool has_node_modules(const fs::path& relative) {
  for (const fs::path& part : relative) {
    if (part.native() == "node_modules") return true;
  }
  return false;
}

// The path of `file` below `root`, outside node_modules; none otherwise.
std::optional<fs::path> project_part(const fs::path& file, const fs::path& root) {
  // Only the part below the root is searched for node_modules, so a project that itself sits
  // inside such a directory still counts as project code.
  auto below = paths::relative_below(file, root);
  if (!below || below->empty() || has_node_modules(*below)) return std::nullopt;
  return below;
}

}  // namespace

ProjectRoot ProjectRoot::of(const fs::path& root) {
  // Three spellings of one root: results are built on the given one, resolve_module's answers are
  // compared with the lexical one, and the callgraph resolver's with the canonical one.
  return ProjectRoot{root, normalise(root, DotDot::FoldAnyButRoot), callgraph::canonical_or_self(root)};
}

std::optional<fs::path> resolve_module(std::string_view specifier, const fs::path& importing_file,
                                       const fs::path& root) {
  if (specifier.size() > 4 && specifier.starts_with("node:")) return std::nullopt;
  if (is_relative_specifier(specifier)) return resolve_relative(specifier, importing_file, root);
  return resolve_package(specifier, root);
}

std::optional<fs::path> resolve_import(std::string_view specifier, const fs::path& importing_file,
                                       const ProjectRoot& root) {
  std::optional<fs::path> plain = resolve_module(specifier, importing_file, root.given);
  // A hit in node_modules or outside the root is not final: it is kept as the fallback while the
  // second resolver looks for a project file.
  if (plain && project_part(*plain, root.lexical)) return plain;
  if (specifier.size() > 4 && specifier.starts_with("node:")) return plain;
  const fs::path dir = importing_file.has_parent_path() ? importing_file.parent_path() : fs::path(".");
  // The resolver answers canonical paths; the scan knows its files under the root as given.
  std::optional<fs::path> found = callgraph::resolve_js_import(dir, specifier);
  if (!found) return plain;
  std::optional<fs::path> part = project_part(*found, root.canonical);
  if (!part) return plain;
  // Beside a relative specifier the resolver may swap an extension (./styles.css for styles.ts),
  // which no bundler does; its answer counts only where it appends one (./user.service).
  if (is_relative_specifier(specifier)) {
    // The file name must be the last piece plus a dot and more: user.service.ts passes for
    // ./user.service, styles.ts fails for ./styles.css. For "." and ".." rfind finds no slash, and
    // npos + 1 wraps to 0, which keeps the whole specifier.
    const std::string_view last = std::string_view(specifier).substr(specifier.rfind('/') + 1);
    if (last.empty() || last == "." || last == ".." || !found->filename().native().starts_with(std::string(last) + ".")) {
      return plain;
    }
  }
  // With /link/app given and /real/app canonical, /real/app/src/a.ts comes back as
  // /link/app/src/a.ts, the spelling the scan uses.
  return normalise(root.given / *part, DotDot::FoldAnyButRoot);
}

std::vector<fs::path> probe_candidates(const fs::path& module_path) {
  std::vector<fs::path> out;
  out.reserve(17);
  out.push_back(module_path);
  fs::path last;
  // A trailing '/' makes the final component empty, so the last non-empty one is taken as the
  // name.
  for (const fs::path& part : module_path) {
    if (!part.empty()) last = part;
  }
  const std::string& name = last.native();
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a name, not an extension: .env is treated as having none and also yields
  // .env.ts.
  const bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
  bool known = !has_extension;
  if (has_extension) {
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    for (std::string_view e : kExtensions) known = known || ext == e;
  }
  // An unlisted extension gets no siblings, so user.service yields only itself and its index files
  // here. A listed one is swapped, which lets ./a.js reach a.ts.
  if (known) {
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    fs::path parent = module_path;
    while (!parent.empty() && parent.filename().empty()) parent = parent.parent_path();  // trailing '/'
    parent = parent.parent_path();
    for (std::string_view e : kExtensions) out.push_back(parent / (stem + "." + std::string(e)));
  }
  // Index files come last, so src/a.ts wins over src/a/index.ts. Nothing here touches the disk;
  // callers test each candidate.
  for (std::string_view e : kExtensions) out.push_back(module_path / ("index." + std::string(e)));
  return out;
}

// Collects string values at any depth and ignores the keys, so export conditions are not
// evaluated. {"import": "./a.mjs", "default": "./a.js"} appends ./a.js and then ./a.mjs, since
// default sorts before import. Nulls, numbers and booleans add nothing.
void package_entry_strings(const json& value, std::vector<std::string>& out) {
  // Explicit stack: a manifest nested arbitrarily deep costs no call stack.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* next = pending.back();
    pending.pop_back();
    if (next->is_string()) {
      out.push_back(next->get<std::string>());
    } else if (next->is_array() || next->is_object()) {
      // Children go on the stack last first, so they come off in order (objects in key order).
      std::vector<const json*> children;
      children.reserve(next->size());
      for (const json& child : *next) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
  }
}

}  // namespace qor::inspect::scanners::unused_exports
