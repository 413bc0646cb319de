/*
 * Turns paths and report items into the forms the scanners share: root-relative paths with forward
 * slashes, path classes, language names, and ranked and capped item lists. Ranking starts in
 * sort_and_cap_items, which asks item_priority for each item's class; that tests the path's pieces
 * and file name first and then measures the path against the manifest directories. No state is
 * kept between calls. The classification works on the path's text alone, while relative_path
 * canonicalises both of its arguments first.
 */
#include "inspect/scanners/shared.h"

#include <algorithm>
#include <array>
#include <utility>

#include "callgraph/resolve_js_import.h"
#include "support/json_reader.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::inspect::scanners {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kFixtureDirs = {"corpora",   "fixtures",     "testdata",     "test-data",
                                                          "__mocks__", "__fixtures__", "__snapshots__"};
constexpr std::array<std::string_view, 3> kTestDirs = {"test", "tests", "__tests__"};
// Consulted by item_priority only when no manifest directory covers the path.
constexpr std::array<std::string_view, 5> kAuxiliaryDirs = {"bench", "scripts", "examples", "benchmark", "benchmarks"};

template <std::size_t N>
bool is_one_of(std::string_view piece, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), piece) != names.end();
}

std::string with_forward_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Whether a '/'-separated piece of the path is one of the names (empty pieces included).
template <std::size_t N>
bool has_piece(std::string_view path, const std::array<std::string_view, N>& names) {
  // Pieces must equal a name exactly, case included: "src/tests/a.rs" is tried as "src", "tests"
  // and "a.rs", and "mytests" would not match. The last piece is tried as well, so a file named
  // just "scripts" counts.
  for (;;) {
    const std::size_t slash = path.find('/');
    if (is_one_of(path.substr(0, slash), names)) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// Expects the last path component only. "a.test.ts" and "test_util.py" count, but "test.ts" does
// not, because ".test." needs the dot in front.
bool is_test_file_name(std::string_view name) {
  if (name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos) return true;
  if (name.size() >= 8 && (name.ends_with("_test.rs") || name.ends_with("_test.go"))) return true;
  return name.size() >= 5 && name.starts_with("test_");
}

}  // namespace

// Both sides are canonicalised so that a root reached through a symlink still lines up with its
// files. This happens on each call; a loop that already holds canonical paths can use
// relative_canonical_path directly.
std::string relative_path(const fs::path& root, const fs::path& path) {
  return relative_canonical_path(paths::canonical_or_same(root), paths::canonical_or_same(path));
}

std::string relative_canonical_path(const fs::path& canonical_root, const fs::path& canonical_path) {
  std::optional<fs::path> below = paths::relative_below(canonical_path, canonical_root);
  // A path that is not below the root is shown whole, so callers can get a path here that is not
  // relative.
  const fs::path& shown = below ? *below : canonical_path;
  return with_forward_slashes(text::to_utf8_lossy(shown.native()));
}

std::set<std::string> relative_paths(const std::set<fs::path>& paths, const fs::path& root) {
  std::set<std::string> out;
  // Paths that canonicalise to the same file collapse into one entry, so the result may be smaller
  // than the input.
  for (const fs::path& p : paths) out.insert(relative_path(root, p));
  return out;
}

bool is_fixture_path(std::string_view path) { return has_piece(with_forward_slashes(path), kFixtureDirs); }

bool is_test_path(std::string_view path_in) {
  const std::string path = with_forward_slashes(path_in);
  if (has_piece(path, kTestDirs)) return true;
  const std::size_t slash = path.rfind('/');
  return is_test_file_name(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
}

ItemPriority item_priority(const ManifestEntryPoints& entry_points, const nlohmann::json& item) {
  const std::string path = with_forward_slashes(json_reader::string_member_or(item, "file"));
  // Decided before the manifests, so a test inside a package with entry points still ranks as a
  // test.
  if (has_piece(path, kFixtureDirs) || is_test_path(path)) return ItemPriority::TestOrFixture;

  const auto with_entry = longest_dir_match(entry_points.entry_point_dirs, path);
  const auto without_entry = longest_dir_match(entry_points.no_entry_point_dirs, path);
  // With entry points in "packages" (8 characters) and none in "packages/docs" (13), a file under
  // packages/docs gives 8 < 13 and is Auxiliary; with the two roles swapped it is Primary.
  if (with_entry && without_entry) {
    // The nearer package (the longer directory) decides; a tie counts as ordinary code.
    return *with_entry < *without_entry ? ItemPriority::Auxiliary : ItemPriority::Primary;
  }
  // A covering package outranks directory names: "crates/app/scripts/gen.rs" is Primary when
  // crates/app has entry points.
  if (with_entry) return ItemPriority::Primary;
  if (without_entry) return ItemPriority::Auxiliary;
  return has_piece(path, kAuxiliaryDirs) ? ItemPriority::Auxiliary : ItemPriority::Primary;
}

std::optional<std::size_t> longest_dir_match(const std::vector<std::string>& dirs, std::string_view path) {
  std::optional<std::size_t> best;
  for (const std::string& d : dirs) {
    // The slash test keeps "crates/app" from claiming "crates/app2/x.rs", whose character at index
    // 10 is '2'. The size comparison has to come first, as it keeps that index in range.
    const bool matches = path == d || (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/');
    // Lengths are compared here, so the result does not depend on the order of the list.
    if (matches && (!best || d.size() > *best)) best = d.size();
  }
  return best;
}

std::vector<nlohmann::json> sort_and_cap_items(std::vector<nlohmann::json> items, const ManifestEntryPoints& entry_points,
                                               bool cap) {
  if (items.size() < 2) return items;
  // Each item's class once, then a stable sort of (class, position) pairs.
  std::vector<std::pair<ItemPriority, std::size_t>> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(item_priority(entry_points, items[i]), i);
  // Only the class is compared, so the enumerator order of ItemPriority is the ranking, and items
  // of one class keep the order the scanner gave them.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The cap applies after the sort, so what it cuts is the lowest-ranked tail.
  const std::size_t keep = cap ? std::min(items.size(), kItemCap) : items.size();
  std::vector<nlohmann::json> out;
  out.reserve(keep);
  // Each position occurs once in the order, so no item is moved from twice.
  for (std::size_t k = 0; k < keep; ++k) out.push_back(std::move(items[order[k].second]));
  return out;
}

// Takes items from the front, so the caller's order decides which are shown; no items give an
// empty array, not null.
nlohmann::json sample_items(const std::vector<nlohmann::json>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < std::min(items.size(), kSampleCount); ++i) {
    // Two pairs that each begin with a string become one JSON object, not a nested array.
    out.push_back({{"file", std::string(json_reader::string_member_or(items[i], "file"))},
                   {"symbol", std::string(json_reader::string_member_or(items[i], "symbol"))}});
  }
  return out;
}

bool is_declaration_file(std::string_view path) { return callgraph::is_declaration_path(path); }

std::string_view language_for_path(std::string_view path) {
  const fs::path as_path{std::string(path)};
  std::string name;
  for (const fs::path& component : as_path) {
    // Skipping empty and "." components lets "src/a.rs/" still yield "a.rs".
    if (!component.native().empty() && component.native() != ".") name = component.native();
  }
  if (name.empty() || name == ".." || name == "/") return "unknown";
  const std::size_t dot = name.rfind('.');
  // A leading dot alone starts no extension, so ".bashrc" is unknown; "a.tar.sh" is judged by
  // "sh".
  if (dot == std::string::npos || dot == 0) return "unknown";
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.empty() || !text::is_valid_utf8(extension)) return "unknown";
  static constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
      {"c", "c"},           {"h", "c"},           {"cc", "cpp"},          {"hh", "cpp"},      {"cpp", "cpp"},
      {"cxx", "cpp"},       {"hpp", "cpp"},       {"cs", "csharp"},       {"go", "go"},       {"rs", "rust"},
      {"ts", "typescript"}, {"tsx", "typescript"}, {"mts", "typescript"}, {"cts", "typescript"},
      {"js", "javascript"}, {"jsx", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"},
      {"py", "python"},     {"rb", "ruby"},       {"kt", "kotlin"},       {"kts", "kotlin"},  {"pl", "perl"},
      {"pm", "perl"},       {"sh", "bash"},       {"zsh", "bash"},        {"bash", "bash"},   {"fish", "bash"},
      {"md", "markdown"},   {"markdown", "markdown"}, {"htm", "html"},    {"html", "html"},   {"sol", "solidity"},
      {"vue", "vue"},       {"php", "php"},       {"lua", "lua"},         {"zig", "zig"},     {"json", "json"},
      {"java", "java"},     {"scala", "scala"},   {"swift", "swift"},
  };
  // Lowered because the table is in lower case: "Main.RS" is found as rust.
  const std::string lowered = text::ascii_lower(extension);
  for (const auto& [ext, language] : kLanguages) {
    if (ext == lowered) return language;
  }
  return "unknown";
}

// A missing or misshapen list reads as no names, and a bad entry is skipped without losing the
// others. Trimming makes " Foo " and "Foo" one name.
std::set<std::string> read_type_ref_names(const nlohmann::json& contribution) {
  std::set<std::string> out;
  if (!contribution.is_object()) return out;
  auto it = contribution.find("type_ref_names");
  if (it == contribution.end() || !it->is_array()) return out;
  for (const nlohmann::json& name : *it) {
    if (!name.is_string()) continue;
    const std::string_view trimmed = text::trim_whitespace(name.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace(trimmed);
  }
  return out;
}

nlohmann::json write_type_ref_names(nlohmann::json contribution, const std::set<std::string>& names) {
  // Both erasing by key and setting a member throw on JSON such as an array, so anything but an
  // object goes back untouched.
  if (!contribution.is_object()) return contribution;
  if (names.empty()) {
    // No names means no key, not an empty list; read_type_ref_names returns the same empty set for
    // both.
    contribution.erase("type_ref_names");
  } else {
    contribution["type_ref_names"] = nlohmann::json(names);
  }
  return contribution;
}

}  // namespace qor::inspect::scanners
