/*
 * Works out store keys and name pairs from the text of import and export statements. Candidate
 * keys come from two sources joined in one set: what module resolution finds, and what a relative
 * specifier could name by its spelling alone. The two export readers share one brace scanner and
 * differ in which side of "a as b" becomes the map key.
 */
#include "callgraph_store/module_refs.h"

#include "callgraph/resolve_js_import.h"
#include "callgraph_store/keys.h"
#include "support/text.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModuleExtensions[] = {"ts", "tsx", "mts", "cts", "js", "jsx", "mjs", "cjs"};

}  // namespace

std::set<std::string> module_target_candidates(const fs::path& root, const fs::path& referring_file,
                                               std::string_view specifier) {
  std::set<std::string> keys;
  const fs::path dir = referring_file.has_parent_path() ? referring_file.parent_path() : fs::path(".");
  if (auto resolved = callgraph::resolve_js_import(dir, specifier)) keys.insert(relative_path(root, *resolved));
  // A specifier such as "pkg/util" does not start with a dot, so the resolver's answer is its only
  // possible key.
  if (!specifier.starts_with('.')) return keys;

  const fs::path spec{std::string(specifier)};
  // Folding is done on the text alone, so the target need not exist: "../lib/x" from /r/src
  // becomes /r/lib/x.
  fs::path joined = (dir / spec).lexically_normal();
  if (spec.filename().has_extension() && spec.filename() != "..") {
    keys.insert(relative_path(root, joined));
    return keys;
  }
  // "./dir/" and "." name a directory: drop the empty last component before adding extensions.
  std::string base = joined.native();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // For "./x" in /r/src/a.ts the two loops add src/x.ts and its seven siblings, then
  // src/x/index.ts and its seven. The set absorbs the one the resolver already gave.
  for (std::string_view ext : kModuleExtensions) keys.insert(relative_path(root, base + "." + std::string(ext)));
  for (std::string_view ext : kModuleExtensions) {
    keys.insert(relative_path(root, fs::path(base) / ("index." + std::string(ext))));
  }
  return keys;
}

namespace {

// Calls `entry(left, right)` for each piece between the statement's first "{" and the next "}":
// "a as b" gives (a, b), a plain "a" gives (a, a); empty pieces are skipped.
template <class F>
void for_each_brace_entry(std::string_view statement, F&& entry) {
  const std::size_t open = statement.find('{');
  if (open == std::string_view::npos) return;
  const std::size_t close = statement.find('}', open + 1);
  if (close == std::string_view::npos) return;
  std::string_view list = statement.substr(open + 1, close - open - 1);
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = text::trim_whitespace(list.substr(0, comma));
    if (!piece.empty()) {
      // The blanks around "as" keep a name like "class" whole. In "a as b" the match is at 1, so
      // the left part is "a" and the right part starts at 5.
      if (auto as = piece.find(" as "); as != std::string_view::npos) {
        entry(text::trim_whitespace(piece.substr(0, as)), text::trim_whitespace(piece.substr(as + 4)));
      } else {
        entry(piece, piece);
      }
    }
    // Checked after the piece is handled, because the last entry has no comma behind it.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::map<std::string, std::string> export_list_entries(std::string_view statement) {
  std::map<std::string, std::string> entries;
  for_each_brace_entry(statement, [&](std::string_view local, std::string_view exported) {
    entries.insert_or_assign(std::string(local), std::string(exported));
  });
  return entries;
}

std::map<std::string, std::string> parse_reexport_names(std::string_view statement) {
  std::map<std::string, std::string> names;
  for_each_brace_entry(statement, [&](std::string_view source, std::string_view exported) {
    // Keyed by exported name, "{ a, a as b }" keeps both a and b; export_list_entries keeps only a
    // -> b for the same text.
    names.insert_or_assign(std::string(exported), std::string(source));
  });
  return names;
}

}  // namespace qor::callgraph_store
