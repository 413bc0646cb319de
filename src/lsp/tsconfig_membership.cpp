/*
 * Decides membership in two stages: a tsconfig.json is loaded and resolved into file lists and
 * globs, then a path is tested against them. is_excluded_by_tsconfig climbs from the file to the
 * nearest configuration and, on a cache miss, calls resolve. That runs load_tsconfig, which
 * recurses through "extends" and pairs every inherited value with the directory of the
 * configuration that set it, and then build_globs. Those directories must travel with the values,
 * because relative entries mean different places in different configurations. Failures end as a
 * result without `files`, which the final test reads as "not excluded".
 */
#include "lsp/tsconfig_membership.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ignore/dir_names.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::lsp::tsconfig_membership {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "qor::lsp::tsconfig_membership";
// The first file is loaded at depth 0, so a chain may hold 17 files; the next one is refused.
constexpr unsigned kMaxExtendsDepth = 16;
// Written without the leading dot; the test in is_excluded_by_tsconfig checks for the dot
// separately.
constexpr std::array<std::string_view, 11> kSuffixes = {"ts",  "tsx", "d.ts", "js",    "jsx",  "mjs",
                                                        "cjs", "mts", "cts",  "d.mts", "d.cts"};

bool stat_ok(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Used to pick an "extends" target: a directory with the wanted name must be passed over so that
// the next candidate gets its turn.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Whitespace as a JSON-with-comments reader sees it: ASCII and the common Unicode spaces.
std::size_t whitespace_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
  static constexpr std::array<std::string_view, 5> kWide = {"\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                          "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.substr(i, w.size()) == w) return w.size();
  // These eleven spaces share their first two bytes and differ in the third, so a range test
  // replaces eleven table entries.
  if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

// A value that is missing, not a string or blank after trimming counts as absent, so a blank
// "extends" means no parent and a blank "outDir" leaves the inherited one in place.
std::optional<std::string> string_field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string v = trim(it->get<std::string>());
  if (v.empty()) return std::nullopt;
  return v;
}

// Elements that are not strings or are blank are dropped, but an array left empty is still
// returned as a list. The difference matters: "exclude": [] replaces the inherited or default
// exclusions, while a missing "exclude" keeps them.
std::optional<std::vector<std::string>> list_field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    std::string v = trim(e.get<std::string>());
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

// {a,b}x -> ax, bx; nested and repeated groups expand too. The wildcard engine has no braces.
std::vector<std::string> expand_braces(const std::string& p) {
  std::size_t open = p.find('{');
  if (open == std::string::npos) return {p};
  int depth = 0;
  std::vector<std::size_t> commas;
  std::size_t close = std::string::npos;
  // Commas count at depth 1 only: in "{a,{b,c}}d" the outer group splits into "a" and "{b,c}", and
  // the recursion turns the second into bd and cd.
  for (std::size_t i = open; i < p.size(); ++i) {
    if (p[i] == '{') ++depth;
    else if (p[i] == '}' && --depth == 0) {
      close = i;
      break;
    } else if (p[i] == ',' && depth == 1) commas.push_back(i);
  }
  if (close == std::string::npos) return {p};
  std::vector<std::string> out;
  std::size_t start = open + 1;
  // The closing brace ends the last alternative just as a comma ends the others, so one loop
  // handles them all; "{a}" yields the single alternative "a".
  commas.push_back(close);
  for (std::size_t c : commas) {
    for (auto& tail : expand_braces(p.substr(start, c - start) + p.substr(close + 1)))
      out.push_back(p.substr(0, open) + tail);
    start = c + 1;
  }
  return out;
}

// Turns the merged configuration of `dir` into absolute files and globs. A load error is logged
// here and comes back as a result whose `files` is empty of a value, which is what the caller
// tests for.
ResolvedTsconfig resolve(const fs::path& dir) {
  ResolvedTsconfig unresolved;
  const fs::path config = dir / "tsconfig.json";
  std::set<fs::path> chain;
  auto data = load_tsconfig(config, 0, chain);
  if (!data) {
    log::warn(kTarget, "[inspect:diagnostics] unable to resolve {}: {}", config.string(), data.error());
    return unresolved;
  }
  ResolvedTsconfig r;
  // Given a value even when the configuration has no "files", since an absent `files` is the sign
  // of a failed resolution.
  r.files.emplace();
  if (data->files)
    for (const auto& f : data->files->second) r.files->push_back(paths::canonical_or_root_clamped(data->files->first / f));
  // Without "include" everything below `dir` is a candidate; an inherited "include" is matched
  // from its own directory instead.
  auto include = data->include ? build_globs(data->include->first, data->include->second) : build_globs(dir, {"**/*"});
  std::vector<std::string> exclude_patterns;
  fs::path exclude_base = dir;
  if (data->exclude) {
    exclude_patterns = data->exclude->second;
    exclude_base = data->exclude->first;
  } else {
    // The default exclusions and the output directory apply only when no configuration in the
    // chain sets "exclude"; an explicit list replaces both.
    exclude_patterns.assign(ignore::dir_names::kTsconfigDefaultExclude.begin(),
                            ignore::dir_names::kTsconfigDefaultExclude.end());
    if (data->out_dir) {
      fs::path out = paths::canonical_or_root_clamped(data->out_dir->first / data->out_dir->second);
      fs::path d = paths::canonical_or_root_clamped(dir);
      std::string text = diagnostics::path_under(out, d) ? out.lexically_relative(d).generic_string() : out.string();
      std::replace(text.begin(), text.end(), '\\', '/');
      exclude_patterns.push_back(text);
    }
  }
  auto exclude = build_globs(exclude_base, exclude_patterns);
  if (!include || !exclude) return unresolved;
  r.include.push_back(std::move(*include));
  r.exclude.push_back(std::move(*exclude));
  return r;
}

}  // namespace

namespace {

// Where the string literal starting at the quote `i` ends (one past its closing quote).
std::size_t string_end(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
  return std::min(j + 1, s.size());
}

}  // namespace

std::string strip_jsonc(std::string_view s) {
  // Comments first, then trailing commas, each outside strings.
  std::string no_comments;
  no_comments.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      std::size_t j = string_end(s, i);
      no_comments.append(s.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      std::size_t stop = end == std::string_view::npos ? s.size() : end + 2;
      // Line breaks inside a block comment are kept, so the line numbers in parse errors still fit
      // the file.
      for (std::size_t k = i; k < stop; ++k)
        if (s[k] == '\n') no_comments += '\n';
      i = stop;
    } else {
      no_comments += c;
      ++i;
    }
  }
  std::string out;
  out.reserve(no_comments.size());
  std::string_view t = no_comments;
  for (std::size_t i = 0; i < t.size();) {
    char c = t[i];
    if (c == '"') {
      std::size_t j = string_end(t, i);
      out.append(t.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < t.size()) {
        std::size_t w = whitespace_len(t, j);
        if (!w) break;
        j += w;
      }
      // Only the comma is dropped; the whitespace after it is copied by the following rounds. A
      // comma at the end of the text stays.
      if (j < t.size() && (t[j] == '}' || t[j] == ']')) {
        ++i;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Loads `file` over its parent, found by recursion. `chain` holds the files now being loaded, from
// the first configuration down to this one, and meeting one of them again is a cycle. An error in
// a parent fails the child too.
tl::expected<TsconfigData, std::string> load_tsconfig(const fs::path& file, unsigned depth, std::set<fs::path>& chain) {
  if (depth > kMaxExtendsDepth)
    return tl::unexpected(fmt::format("tsconfig extends depth exceeded {} at {}", kMaxExtendsDepth, file.string()));
  const fs::path k = paths::canonical_or_root_clamped(file);
  if (!chain.insert(k).second) return tl::unexpected(fmt::format("tsconfig extends cycle involving {}", k.string()));
  // The work sits in a lambda so that every return inside it still reaches the erase below.
  auto result = [&]() -> tl::expected<TsconfigData, std::string> {
    std::ifstream in(k, std::ios::binary);
    if (!in) return tl::unexpected(fmt::format("read {}: {}", k.string(), std::strerror(errno)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json v;
    try {
      v = json::parse(strip_jsonc(text));
    } catch (const json::exception& e) {
      return tl::unexpected(fmt::format("parse {}: {}", k.string(), e.what()));
    }
    // Valid JSON that is not an object is treated as an empty configuration, so the defaults
    // apply.
    if (!v.is_object()) v = json::object();
    const fs::path base = k.has_parent_path() ? k.parent_path() : fs::path(".");
    TsconfigData data;
    if (auto e = string_field(v, "extends")) {
      fs::path target;
      if (e->starts_with("/")) target = *e;
      else if (*e == "." || *e == ".." || e->starts_with("./") || e->starts_with("../")) target = base / *e;
      else return tl::unexpected(fmt::format("unsupported or missing tsconfig extends '{}' from {}", *e, k.string()));
      // Tried in order, first regular file wins: "./base" means base, then base.json, then
      // base/tsconfig.json, while "./base.json" means just itself.
      std::vector<fs::path> candidates{target};
      if (target.extension() != ".json") candidates.push_back(fs::path(target.string() + ".json"));
      if (target.extension().empty()) candidates.push_back(target / "tsconfig.json");
      auto found = std::find_if(candidates.begin(), candidates.end(), is_regular);
      if (found == candidates.end())
        return tl::unexpected(fmt::format("unsupported or missing tsconfig extends '{}' from {}", *e, k.string()));
      auto parent = load_tsconfig(paths::canonical_or_root_clamped(*found), depth + 1, chain);
      if (!parent) return parent;
      // The parent's fields are the starting point, and the assignments below replace whole
      // fields. Lists are never merged: a child's "include" discards the parent's, together with
      // its base directory.
      data = std::move(*parent);
    }
    if (auto f = list_field(v, "files")) data.files = std::pair{base, std::move(*f)};
    if (auto f = list_field(v, "include")) data.include = std::pair{base, std::move(*f)};
    if (auto f = list_field(v, "exclude")) data.exclude = std::pair{base, std::move(*f)};
    if (auto co = v.find("compilerOptions"); co != v.end() && co->is_object())
      if (auto o = string_field(*co, "outDir")) data.out_dir = std::pair{base, std::move(*o)};
    return data;
  }();
  // Leaves `chain` as it was on entry, on success and failure alike.
  chain.erase(k);
  return result;
}

// Normalises the patterns so they can be matched against "/"-separated paths relative to `base`.
// No patterns give no globs, which match nothing.
std::optional<TsconfigGlobs> build_globs(const fs::path& base, const std::vector<std::string>& patterns) {
  TsconfigGlobs out;
  out.base = paths::canonical_or_root_clamped(base);
  for (const auto& raw : patterns) {
    std::string p = trim(raw);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.starts_with("./")) p.erase(0, 2);
    while (p.ends_with("/")) p.pop_back();
    if (p.empty()) p = "**/*";
    if (p.find_first_of("*?") == std::string::npos) {
      std::string last = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
      const bool names_file = last != ".." && last.find('.', 1) != std::string::npos;
      if (!names_file) p = fmt::format("{}/**/*", p);
    }
    for (const auto& alt : expand_braces(p)) out.globs.emplace_back(alt, /*pathname=*/true);
  }
  return out;
}

// Paths outside a matcher's base are skipped, since its globs describe relative paths below that
// base only.
bool matches_any(const std::vector<TsconfigGlobs>& matchers, const fs::path& path) {
  for (const auto& m : matchers) {
    if (!diagnostics::path_under(path, m.base)) continue;
    const std::string rel = diagnostics::normal_components(path).lexically_relative(diagnostics::normal_components(m.base)).generic_string();
    for (const auto& g : m.globs)
      if (g.matches(rel)) return true;
  }
  return false;
}

bool is_excluded_by_tsconfig(TsconfigCache& cache, const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) return false;
  const std::string file_name = name.string();
  if (!text::is_valid_utf8(file_name)) return false;
  const std::string lower = text::ascii_lower(file_name);
  // The dot must stand right before the suffix: "a.ts" passes, but "parts" does not although it
  // ends in "ts". This runs before any disk access, so other files cost little.
  const bool ts_js = std::any_of(kSuffixes.begin(), kSuffixes.end(),
                                 [&](std::string_view s) { return lower.size() > s.size() && lower.ends_with(s) &&
                                                                  lower[lower.size() - s.size() - 1] == '.'; });
  if (!ts_js) return false;
  std::error_code ec;
  // The search starts from the real location, so a linked file is judged by the configuration near
  // its target. A path that cannot be resolved, such as a file not yet written, is used as given.
  fs::path q = fs::canonical(path, ec);
  if (ec) q = path;
  fs::path dir = fs::is_directory(q, ec) ? q : q.parent_path();
  if (dir.empty()) return false;
  std::optional<fs::path> config_dir;
  // The nearest tsconfig.json settles the matter: if it fails to resolve, the climb does not go on
  // to an outer one.
  for (fs::path d = dir;; d = d.parent_path()) {
    if (stat_ok(d / "tsconfig.json")) {
      config_dir = d;
      break;
    }
    if (!d.has_parent_path() || d.parent_path() == d) break;
  }
  if (!config_dir) return false;
  auto it = cache.find(*config_dir);
  if (it == cache.end()) it = cache.emplace(*config_dir, resolve(*config_dir)).first;
  const ResolvedTsconfig& r = it->second;
  if (!r.files) return false;
  // Put through the same function as the listed files and glob bases, so that both sides are
  // compared in one form.
  const fs::path n = paths::canonical_or_root_clamped(path);
  const bool listed = std::any_of(r.files->begin(), r.files->end(), [&](const fs::path& f) { return diagnostics::same_path(f, n); });
  // A file listed in "files" is a member even when "exclude" matches it; exclusions only take away
  // from "include".
  const bool member = listed || (matches_any(r.include, n) && !matches_any(r.exclude, n));
  return !member;
}

}  // namespace qor::lsp::tsconfig_membership
