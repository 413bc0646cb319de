/*
 * Turns a request's paths and globs into one list of source files chosen by extension, and words a
 * note for what selected nothing. collect_files leads: the texts become labelled roots, roots that
 * are the same place are merged, a missing root refuses the request, and the rest are walked in
 * order with the globs as override rules. The notes come last because they are judged against the
 * finished list. The globs are read twice, turned round for the walk and as written for the notes,
 * and both readings must measure a file from the same base directory.
 */
#include "lexical/language_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "ignore/gitignore.h"
#include "ignore/project_walk.h"
#include "ignore/walk.h"
#include "lexical/path_scope.h"
#include "lexical/search_roots.h"
#include "support/paths.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace qor::lexical {
namespace {

// One root of the scope, with the text that named it (none for the project root by default).
struct SearchEntry {
  // As resolved, not made canonical; the walk starts from this spelling and the notes compare
  // files with it.
  fs::path root;
  std::optional<std::string> label;
};

// Compared one component at a time, so repeated separators make no difference: "a//b" equals
// "a/b".
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The gitignore lines of the override globs with the sense turned round: a selecting glob
// re-includes (whitelists), a "!" glob ignores.
std::function<ignore::Override(const ignore::Entry&)> override_rule(const std::string& anchor,
                                                                     const std::vector<std::string>& globs) {
  // For {"*.py", "!test_*"} the lines are "!*.py" and "test_*": a.py is whitelisted and taken,
  // while test_a.py meets both lines and the later one refuses it, by gitignore's rule that the
  // last match decides.
  std::string lines;
  bool selects = false;
  for (const std::string& g : globs) {
    if (!g.empty() && g[0] == '!') {
      lines += g.substr(1);
    } else {
      lines += "!" + g;
      selects = true;
    }
    lines += '\n';
  }
  auto overrides = std::make_shared<const ignore::Gitignore>(ignore::Gitignore::from_text(anchor, lines));
  // The shared pointer keeps the parsed rules alive after this function returns, and copies of the
  // std::function share them.
  return [overrides, selects](const ignore::Entry& e) {
    bool is_dir = e.type == ignore::FileType::Dir;
    switch (overrides->matched(e.path, is_dir)) {
      case ignore::Match::Whitelist: return ignore::Override::Take;
      case ignore::Match::Ignore: return ignore::Override::Refuse;
      case ignore::Match::None: break;
    }
    // Once a glob selects, a file that matches nothing is refused, but a directory is left to the
    // other rules, since files below it may still match.
    return (!is_dir && selects) ? ignore::Override::Refuse : ignore::Override::None;
  };
}

// Every path of the request as roots: a path that does not exist may be several paths separated
// by white space.
tl::expected<std::vector<SearchEntry>, error::QorError> named_entries(const fs::path& project_root,
                                                                      const std::vector<std::string>& paths,
                                                                      const paths::PathCheck& check) {
  std::vector<SearchEntry> entries;
  if (paths.empty()) entries.push_back({project_root, std::nullopt});
  for (const std::string& text : paths) {
    auto validated = check(text);
    if (!validated) return tl::unexpected(validated.error());
    fs::path root = resolve_search_root(project_root, validated->string()).path;
    // The whole text is tried first, so an existing path with a space in its name is not split.
    if (path_exists(root)) {
      entries.push_back({root, text});
      continue;
    }
    auto split = split_space_separated_paths(project_root, text, check);
    if (!split) return tl::unexpected(split.error());
    // A single piece keeps the request's text as its label; several are labelled by their own
    // paths, so a note can tell which of them was empty. A text that yields no pieces keeps its
    // missing root, which collect_files then refuses by name.
    if (*split && (*split)->size() == 1) {
      entries.push_back({(**split)[0], text});
    } else if (*split && !(*split)->empty()) {
      for (const fs::path& r : **split) entries.push_back({r, r.string()});
    } else {
      entries.push_back({root, text});
    }
  }
  return entries;
}

// One entry per canonical root; the first keeps its label.
std::vector<SearchEntry> unique_entries(std::vector<SearchEntry> entries) {
  std::vector<SearchEntry> unique;
  std::vector<fs::path> keys;
  for (SearchEntry& e : entries) {
    // The canonical form serves for comparison alone. Of two spellings of one directory, the first
    // in the request survives with its own root and label.
    fs::path key = paths::canonical_or_same(e.root);
    bool seen = std::any_of(keys.begin(), keys.end(), [&](const fs::path& k) { return same_components(k, key); });
    if (seen) continue;
    keys.push_back(key);
    unique.push_back(std::move(e));
  }
  return unique;
}

// "{label} → no files" for each named path under which no file was taken.
void note_empty_paths(const fs::path& project_root, const std::vector<SearchEntry>& entries,
                      const std::vector<std::string_view>& extensions, const std::vector<std::string>& globs,
                      const std::vector<std::string>& files, std::vector<std::string>& notes) {
  // An empty glob counts as selecting, as it does in override_rule. With "!" globs alone this is
  // false, and an emptied path gets its note here, because note_empty_globs passes over "!" globs.
  const bool globs_select =
      std::any_of(globs.begin(), globs.end(), [](const std::string& g) { return g.empty() || g[0] != '!'; });
  auto any_file_under = [&](const fs::path& root) {
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return paths::is_under(fs::path(f), root); });
  };
  for (const SearchEntry& e : entries) {
    // The default project root has no label and so gets no note. The second walk below, made
    // without globs, is spent just on paths that came up empty.
    if (!e.label || any_file_under(e.root)) continue;
    // When the globs emptied a path that does hold files of the language, the globs' own notes say so.
    if (globs_select && !walk_language_files(project_root, e.root, extensions, {}).empty()) continue;
    notes.push_back(fmt::format("{} → no files", *e.label));
  }
}

// "{glob} → no files" for each selecting glob that matches none of the files taken (nor any of
// their directories), each file taken relative to the root that found it.
void note_empty_globs(const fs::path& project_root, const std::vector<SearchEntry>& entries,
                      const std::vector<std::string>& globs, const std::vector<std::string>& files,
                      std::vector<std::string>& notes) {
  std::set<std::string> rel_texts;
  for (const std::string& f : files) {
    fs::path file(f);
    // The first root that holds the file decides the base, by the same choice as in
    // walk_language_files: with project /p and root /p/src, /p/src/a.py is matched as "src/a.py",
    // while a file under a root outside the project is matched relative to that root.
    fs::path base = project_root;
    for (const SearchEntry& e : entries) {
      if (!paths::is_under(file, e.root)) continue;
      base = paths::is_under(e.root, project_root) ? project_root : e.root;
      break;
    }
    auto rel = paths::relative_below(file, base);
    rel_texts.insert(text::to_utf8_lossy(rel && !rel->empty() ? rel->string() : f));
  }
  for (const std::string& g : globs) {
    if (!g.empty() && g[0] == '!') continue;
    // Parsed as written, without the turn that override_rule makes, so a hit is reported here as
    // Ignore.
    ignore::Gitignore one = ignore::Gitignore::from_text("/", g);
    bool matched = false;
    for (const std::string& t : rel_texts) {
      // The text itself, then each of its parent directories.
      if (!one.empty() && one.matched_relative(t, false) == ignore::Match::Ignore) matched = true;
      // For "a/b/c.py" this tries "a" and then "a/b" as directories, so a glob that names a
      // directory counts as matched by the files below it.
      for (std::size_t slash = t.find('/'); !matched && slash != std::string::npos; slash = t.find('/', slash + 1)) {
        matched = one.matched_relative(std::string_view(t).substr(0, slash), true) == ignore::Match::Ignore;
      }
      if (matched) break;
    }
    if (!matched) notes.push_back(fmt::format("{} → no files", g));
  }
}

}  // namespace

std::vector<std::string> walk_language_files(const fs::path& project_root, const fs::path& search_root,
                                             const std::vector<std::string_view>& extensions,
                                             const std::vector<std::string>& globs) {
  fs::path override_root = paths::is_under(search_root, project_root) ? project_root : search_root;
  // Trailing slashes go but a lone "/" stays: "/p//" becomes "/p".
  std::string anchor = override_root.string();
  while (anchor.size() > 1 && anchor.back() == '/') anchor.pop_back();

  ignore::WalkOptions options = ignore::project_walk_options();
  if (!globs.empty()) options.override_rule = override_rule(anchor, globs);
  std::vector<std::string> files;
  ignore::Walker walker(search_root, std::move(options));
  walker.run([&](const ignore::Entry& e) {
    if (e.type != ignore::FileType::File) return true;
    std::string_view name = e.file_name();
    std::size_t dot = name.rfind('.');
    // A name without a dot, or whose last dot is its first character, such as ".py", has no
    // extension. "a.test.py" counts as "py", and the comparison heeds case.
    if (dot == std::string_view::npos || dot == 0) return true;
    std::string_view ext = name.substr(dot + 1);
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) files.push_back(e.path);
    return true;
  });
  return files;
}

tl::expected<CollectedFiles, error::QorError> collect_files(std::string_view command, const fs::path& project_root,
                                                            const std::vector<std::string_view>& extensions,
                                                            const std::vector<std::string>& paths,
                                                            const std::vector<std::string>& globs,
                                                            const paths::PathCheck& check) {
  auto named = named_entries(project_root, paths, check);
  if (!named) return tl::unexpected(named.error());
  const std::vector<SearchEntry> entries = unique_entries(std::move(*named));
  // The roots are checked before the first walk, so one missing path refuses the whole request
  // instead of giving a partial list.
  for (const SearchEntry& e : entries) {
    if (!path_exists(e.root)) {
      return tl::unexpected(error::Refusal{
          "path_not_found", fmt::format("{}: search path does not exist: {}", command, e.root.string())});
    }
  }

  CollectedFiles out;
  std::unordered_set<std::string> taken;
  for (const SearchEntry& e : entries) {
    for (std::string& f : walk_language_files(project_root, e.root, extensions, globs)) {
      if (taken.insert(paths::canonical_or_same(f).string()).second) out.files.push_back(std::move(f));
    }
  }

  std::vector<std::string> notes;
  note_empty_paths(project_root, entries, extensions, globs, out.files, notes);
  note_empty_globs(project_root, entries, globs, out.files, notes);
  // std::unique drops adjacent repeats, so equal notes, such as those of a glob given twice, must
  // first be sorted together.
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  out.scope_warnings = std::move(notes);
  out.no_files_matched_scope = out.files.empty();
  return out;
}

}  // namespace qor::lexical
