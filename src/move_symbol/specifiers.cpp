/*
 * Decides whether an import's specifier leads to a given file, and writes the specifier that leads
 * from one file to another. Paths are split into components and normalised as text, and matching,
 * relative writing and re-basing all build on that one normal form, so they agree on what "." and
 * ".." mean. Bare specifiers leave this lexical path and go to the project's resolver. The two
 * tree helpers at the end cut import statements into the byte range of their string and the pieces
 * between their braces.
 */
#include "move_symbol/specifiers.h"

#include <array>
#include <filesystem>

#include "callgraph/fs_probe.h"
#include "callgraph/resolve_js_import.h"
#include "imports/mod/nodes.h"
#include "imports/mod/specifiers.h"
#include "support/text.h"

namespace qor::move_symbol {

namespace {

constexpr std::array<std::string_view, 4> kExtensions = {"ts", "tsx", "js", "jsx"};

// The components of a "/"-separated path; a leading "/" is the root component "/". Empty
// components (a doubled or trailing slash) are no components.
std::vector<std::string_view> components(std::string_view path) {
  // The pieces are views into `path`, so its characters must outlive the result: "/a//b/" gives
  // "/", "a", "b".
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) out.push_back(path.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

bool is_plain(std::string_view c) { return c != "/" && c != "." && c != ".."; }

std::vector<std::string_view> normalized(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view c : components(path)) {
    if (c == ".") continue;
    // A ".." with no plain name before it is kept, so "../../a" stays distinct from "a", while
    // "x/../a" becomes "a".
    if (c == ".." && !kept.empty() && is_plain(kept.back())) {
      kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  return kept;
}

// The plain, valid UTF-8 names of a directory path once normalised; the root and any ".." left
// above the path's start are left out.
std::vector<std::string_view> plain_names(std::string_view dir) {
  std::vector<std::string_view> out;
  for (std::string_view c : normalized(dir))
    if (is_plain(c) && text::is_valid_utf8(c)) out.push_back(c);
  return out;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `path` with its last component's extension set to `ext`: the text after that component's last
// "." is replaced, unless the component has no "." or only a leading one, where ".ext" is
// appended. A last component ".." stays.
std::string with_extension(std::string_view path, std::string_view ext) {
  const std::string_view last = last_component(path);
  std::string out(path);
  if (last == "..") return out;
  // Replacing the extension is what lets "./util.js" find util.ts. For "src/util.js" the dot is at
  // 4 in a last component of 7 bytes, so the resize keeps 11 - 7 + 4 + 1 = 9 bytes, "src/util.",
  // and `ext` follows.
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    out += '.';
    out += ext;
    return out;
  }
  out.resize(path.size() - last.size() + dot + 1);
  out += ext;
  return out;
}

std::string joined(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  out += '/';
  out += rest;
  return out;
}

bool resolves_through_project(std::string_view specifier, std::string_view importer, std::string_view target) {
  namespace fs = std::filesystem;
  const std::string_view dir = directory_of(importer);
  const auto found = callgraph::resolve_js_import(dir.empty() ? fs::path(".") : fs::path(dir), specifier);
  if (!found) return false;
  // The target is compared as given and in canonical form, so that a target reached through a link
  // still matches when the resolver answers with the real path.
  return same_path(found->native(), target) ||
         same_path(found->native(), callgraph::canonical_or_self(fs::path(target)).native());
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return normalized(a) == normalized(b); }

std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

bool specifier_resolves_to(std::string_view specifier, std::string_view importer, std::string_view target) {
  if (specifier.empty()) return false;
  if (!specifier.starts_with('.')) return resolves_through_project(specifier, importer, target);
  const std::string base = joined(directory_of(importer), specifier);
  if (same_path(base, target)) return true;
  for (std::string_view ext : kExtensions)
    if (same_path(with_extension(base, ext), target)) return true;
  // The index name has no dot, so `with_extension` appends here instead of replacing: "./sub" is
  // tried as sub/index.ts and so on.
  const std::string index = base + "/index";
  for (std::string_view ext : kExtensions)
    if (same_path(with_extension(index, ext), target)) return true;
  // A dotted file name (user.service) is more often the whole name than a stem with an extension.
  for (std::string_view ext : kExtensions) {
    std::string whole = base + ".";
    whole += ext;
    if (same_path(whole, target)) return true;
  }
  return false;
}

std::string relative_specifier(std::string_view from, std::string_view to) {
  const std::vector<std::string_view> f = plain_names(directory_of(from));
  const std::vector<std::string_view> t = plain_names(directory_of(to));
  // The shared leading directories cancel out. From /p/src/lib/b.ts to /p/src/util/d.ts, k stops
  // at 2, "lib" becomes "..", "util" is added, and the result is "../util/d".
  std::size_t k = 0;
  while (k < f.size() && k < t.size() && f[k] == t[k]) ++k;
  std::string rel;
  for (std::size_t i = k; i < f.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (std::size_t i = k; i < t.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += t[i];
  }
  std::string_view name = last_component(to);
  if (!text::is_valid_utf8(name)) name = {};
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes, so user.service.ts is written as user.service; a name whose only
  // dot is the leading one is kept whole.
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  // Without the "./" in front, a path in the same directory or below it would read as a bare
  // specifier.
  if (rel.empty()) return "./" + std::string(stem);
  if (rel.starts_with("..")) return rel + "/" + std::string(stem);
  return "./" + rel + "/" + std::string(stem);
}

std::string rebase_specifier(std::string_view specifier, std::string_view from, std::string_view to) {
  if (!specifier.starts_with('.')) return std::string(specifier);
  // The module's path, normalised; its last component is kept as written (extension or none).
  const std::string path = joined(directory_of(from), specifier);
  const std::vector<std::string_view> target = normalized(path);
  // A path that climbs to the root or ends in ".." has no module name to keep, so the specifier is
  // returned as written.
  if (target.empty() || !is_plain(target.back())) return std::string(specifier);
  std::string target_path;
  for (std::string_view c : target) {
    // The root component is itself a slash, so no second one is put after it: "/", "p", "src" join
    // to "/p/src".
    if (!target_path.empty() && target_path != "/") target_path += '/';
    target_path += c;
  }
  // relative_specifier drops the last extension; a dotless placeholder name keeps it intact.
  return relative_specifier(to, target_path + ".x");
}

std::optional<imports::ByteRange> string_content_range(TSNode node, std::string_view text) {
  std::optional<imports::ByteRange> found;
  imports::nodes::for_each_child(node, [&](TSNode child) {
    // The visitor cannot end the walk early, so `found` makes it ignore the children after the
    // first match.
    if (found || !imports::nodes::is(child, "string")) return;
    const std::string_view s = imports::nodes::text(text, child);
    const auto quote = [](char c) { return c == '\'' || c == '"'; };
    // The range is in offsets of the whole text, not of the node, so a caller can splice a new
    // specifier in without touching the quotes.
    if (s.size() >= 2 && quote(s.front()) && quote(s.back()))
      found = imports::ByteRange{ts_node_start_byte(child) + 1, ts_node_end_byte(child) - 1};
  });
  return found;
}

std::optional<NamedPieces> split_named_imports(TSNode node, std::string_view text,
                                               const std::function<bool(std::string_view piece)>& picks) {
  const std::string_view s = imports::nodes::text(text, node);
  const std::size_t open = s.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = s.find('}', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  NamedPieces out;
  std::string_view inner = s.substr(open + 1, close - open - 1);
  for (;;) {
    const std::size_t comma = inner.find(',');
    const std::string_view piece = text::trim_whitespace(inner.substr(0, comma));
    // Empty pieces are dropped, so the trailing comma in "{ a, b as c, }" adds nothing and the
    // pieces are "a" and "b as c".
    if (!piece.empty()) (picks(piece) ? out.first : out.second).emplace_back(piece);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<NamedPieces> split_named_imports(TSNode node, std::string_view text, std::string_view name) {
  return split_named_imports(node, text, [name](std::string_view piece) {
    // Either side of an alias matches: "fmt as f" is picked for "fmt" and also for "f".
    return imports::specifier_name(piece) == name || imports::specifier_alias(piece) == name;
  });
}

}  // namespace qor::move_symbol
