/*
 * Turns the path and glob arguments of a search into the list of files to read for one language.
 * Each path text becomes one or more roots, the roots are reduced to distinct ones, and each is
 * walked under the ignore rules with the globs laid over them. The files found are merged without
 * duplicates. A second pass then finds which paths and globs contributed nothing, so the answer
 * can warn about them. An invalid or missing path fails the whole call.
 */
#include "commands/multi_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>

#include "context/context.h"
#include "ignore/gitignore.h"
#include "ignore/project_walk.h"
#include "ignore/walk.h"
#include "lexical/path_scope.h"
#include "sorvel_lang/lang.h"
#include "support/paths.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace qor::commands::multi_path {

namespace {

// Giving both ends makes a mere prefix unequal. Comparing by component makes "/a//b" equal to
// "/a/b".
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Three results are possible: an empty optional when the text has no separate pieces, the
// collapsed roots when every piece exists, or an error at the first piece that is refused or
// missing.
tl::expected<std::optional<std::vector<fs::path>>, protocol::BridgeResponse> split_space_separated_paths(
    const context::AppContext& ctx, std::string_view request_id, const fs::path& project_root,
    std::string_view path_text) {
  std::vector<std::string_view> pieces = text::split_whitespace(path_text);
  // Two or more pieces imply white space; a text without any stays one path.
  if (pieces.size() < 2) return std::optional<std::vector<fs::path>>{};
  std::vector<fs::path> roots;
  for (std::string_view piece : pieces) {
    auto validated = ctx.validate_path(request_id, piece);
    if (!validated) return tl::unexpected(validated.error());
    fs::path resolved = lexical::resolve_search_root(project_root, validated->string()).path;
    if (!lexical::path_exists(resolved)) {
      return tl::unexpected(protocol::BridgeResponse::error_str(
          request_id, "path_not_found",
          fmt::format("path does not exist: {} (interpreted as one of {} space-separated paths; if this was meant as "
                      "a single path containing a space, quote it)",
                      resolved.string(), pieces.size())));
    }
    roots.push_back(std::move(resolved));
  }
  return std::optional<std::vector<fs::path>>(lexical::collapse_roots(roots));
}

// Null means the name is not a known language, so test the result before using it.
const std::vector<std::string_view>* language_extensions(std::string_view language) {
  const sorvel_lang::AstLang lang = sorvel_lang::lang_from_name(language);
  return lang == sorvel_lang::AstLang::Unknown ? nullptr : &lang.extensions();
}

std::vector<std::string> walk_language_files(const fs::path& project_root, const fs::path& search_root,
                                             const std::vector<std::string_view>& extensions,
                                             const std::vector<std::string>& globs) {
  fs::path override_root = paths::is_under(search_root, project_root) ? project_root : search_root;
  std::string anchor = override_root.string();
  while (anchor.size() > 1 && anchor.back() == '/') anchor.pop_back();

  ignore::WalkOptions options;
  options.skip_hidden = true;
  options.parents = true;
  options.rules.custom_names = {".qorignore"};
  options.filter = ignore::skip_heavy_dir;
  if (!globs.empty()) {
    // Overrides read as gitignore lines with the sense turned round: a selecting glob
    // re-includes (whitelists), a "!" glob ignores.
    std::string lines;
    bool selects = false;
    for (const std::string& g : globs) {
      // For example, the globs "*.ts" and "!gen/" become the lines "!*.ts" and "gen/": a.ts is
      // then whitelisted and the directory gen is ignored.
      if (!g.empty() && g[0] == '!') {
        lines += g.substr(1);
      } else {
        lines += "!" + g;
        selects = true;
      }
      lines += '\n';
    }
    auto overrides = std::make_shared<const ignore::Gitignore>(ignore::Gitignore::from_text(anchor, lines));
    options.override_rule = [overrides, selects](const ignore::Entry& e) {
      bool is_dir = e.type == ignore::FileType::Dir;
      switch (overrides->matched(e.path, is_dir)) {
        case ignore::Match::Whitelist: return ignore::Override::Take;
        case ignore::Match::Ignore: return ignore::Override::Refuse;
        case ignore::Match::None: break;
      }
      // Once one glob selects, a file that no glob matches is refused. An unmatched directory gets
      // no verdict, since files deeper down may still match. With only "!" globs, unmatched files
      // are left to the ordinary ignore rules.
      return (!is_dir && selects) ? ignore::Override::Refuse : ignore::Override::None;
    };
  }
  std::vector<std::string> files;
  ignore::Walker walker(search_root, std::move(options));
  walker.run([&](const ignore::Entry& e) {
    if (e.type != ignore::FileType::File) return true;
    std::string_view name = e.file_name();
    std::size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".ts", has no extension; "a.d.ts" has the
    // extension "ts".
    if (dot == std::string_view::npos || dot == 0) return true;
    std::string_view ext = name.substr(dot + 1);
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) files.push_back(e.path);
    return true;
  });
  return files;
}

tl::expected<CollectedFiles, protocol::BridgeResponse> collect_files(
    std::string_view request_id, std::string_view command, const context::AppContext& ctx,
    const fs::path& project_root, const std::vector<std::string_view>& extensions,
    const std::vector<std::string>& paths, const std::vector<std::string>& globs) {
  struct SearchEntry {
    fs::path root;
    std::optional<std::string> label;
  };
  std::vector<SearchEntry> entries;
  if (paths.empty()) entries.push_back({project_root, std::nullopt});
  for (const std::string& text : paths) {
    auto validated = ctx.validate_path(request_id, text);
    if (!validated) return tl::unexpected(validated.error());
    fs::path root = lexical::resolve_search_root(project_root, validated->string()).path;
    // The whole text is tried as one path first, so an existing directory with a space in its name
    // is never split.
    if (lexical::path_exists(root)) {
      entries.push_back({root, text});
      continue;
    }
    auto split = split_space_separated_paths(ctx, request_id, project_root, text);
    if (!split) return tl::unexpected(split.error());
    // A single root left after collapsing keeps the text as the user gave it for its label;
    // several roots are each labelled with their own path.
    if (*split && (*split)->size() == 1) {
      entries.push_back({(**split)[0], text});
    } else if (*split && !(*split)->empty()) {
      for (const fs::path& r : **split) entries.push_back({r, r.string()});
    } else {
      // The text could not be split, so the missing root is kept here and reported by the
      // existence check below.
      entries.push_back({root, text});
    }
  }

  // One entry per canonical root; the first keeps its label.
  std::vector<SearchEntry> unique;
  std::vector<fs::path> keys;
  for (SearchEntry& e : entries) {
    fs::path key = lexical::canonical_key(e.root);
    bool seen = std::any_of(keys.begin(), keys.end(), [&](const fs::path& k) { return same_components(k, key); });
    if (seen) continue;
    keys.push_back(key);
    unique.push_back(std::move(e));
  }
  for (const SearchEntry& e : unique) {
    if (!lexical::path_exists(e.root)) {
      return tl::unexpected(protocol::BridgeResponse::error_str(
          request_id, "path_not_found", fmt::format("{}: search path does not exist: {}", command, e.root.string())));
    }
  }

  CollectedFiles out;
  std::unordered_set<std::string> taken;
  for (const SearchEntry& e : unique) {
    for (std::string& f : walk_language_files(project_root, e.root, extensions, globs)) {
      // Roots may overlap, so a file is keyed by its canonical path and listed once, in the
      // spelling of the first walk that reached it.
      if (taken.insert(lexical::canonical_key(f).string()).second) out.files.push_back(std::move(f));
    }
  }

  // An empty glob counts as selecting, as it does in the walk.
  const bool globs_select =
      std::any_of(globs.begin(), globs.end(), [](const std::string& g) { return g.empty() || g[0] != '!'; });
  std::vector<std::string> notes;
  auto any_file_under = [&](const fs::path& root) {
    return std::any_of(out.files.begin(), out.files.end(),
                       [&](const std::string& f) { return paths::is_under(fs::path(f), root); });
  };
  for (const SearchEntry& e : unique) {
    // The default project root has no label and so never gets a note of its own.
    if (!e.label || any_file_under(e.root)) continue;
    // When the globs emptied a path that does hold files of the language, the globs' own notes say so.
    if (globs_select && !walk_language_files(project_root, e.root, extensions, {}).empty()) continue;
    notes.push_back(fmt::format("{} → no files", *e.label));
  }

  // Paths are written relative to the same base the walk anchored its globs at, so each glob can
  // be tested again on its own. A file outside every base, or equal to it, keeps its full text.
  std::set<std::string> rel_texts;
  for (const std::string& f : out.files) {
    fs::path file(f);
    fs::path base = project_root;
    for (const SearchEntry& e : unique) {
      if (!paths::is_under(file, e.root)) continue;
      base = paths::is_under(e.root, project_root) ? project_root : e.root;
      break;
    }
    auto rel = paths::relative_below(file, base);
    rel_texts.insert(text::to_utf8_lossy(rel && !rel->empty() ? rel->string() : f));
  }
  for (const std::string& g : globs) {
    if (!g.empty() && g[0] == '!') continue;
    // The glob is read here with its plain gitignore sense, not turned round as in the walk, so
    // Ignore means that it matched.
    ignore::Gitignore one = ignore::Gitignore::from_text("/", g);
    bool matched = false;
    for (const std::string& t : rel_texts) {
      // The text itself, then each of its parent directories.
      if (!one.empty() && one.matched_relative(t, false) == ignore::Match::Ignore) matched = true;
      // For "src/a/b.ts" this tries "src" and then "src/a" as directories, so a glob such as
      // "src/" counts as matched through the files below it.
      for (std::size_t slash = t.find('/'); !matched && slash != std::string::npos; slash = t.find('/', slash + 1)) {
        matched = one.matched_relative(std::string_view(t).substr(0, slash), true) == ignore::Match::Ignore;
      }
      if (matched) break;
    }
    if (!matched) notes.push_back(fmt::format("{} → no files", g));
  }
  // Sorting brings equal notes together so that unique can drop them, for instance when a path and
  // a glob have the same text. The notes therefore do not follow the order of the request.
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  out.scope_warnings = std::move(notes);
  out.no_files_matched_scope = out.files.empty();
  return out;
}

}  // namespace qor::commands::multi_path
