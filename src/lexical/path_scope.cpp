/*
 * Decides which files a search looks at and in what order. Glob lists are compiled into a scope,
 * and a caller's path becomes a search root flagged as inside or outside the project. A walk then
 * tests the path of each regular file relative to the scope root, and the files that pass are
 * streamed to a callback or collected and sorted newest first. Scope tests try a plain string
 * prefix before the costlier path objects. File times are gathered before sorting, so the order
 * rests on fixed values.
 */
#include "lexical/path_scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <system_error>
#include <unordered_map>

#include "ignore/project_walk.h"
#include "support/paths.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace qor::lexical {

tl::expected<std::optional<GlobSet>, std::string> build_globset(const std::vector<std::string>& patterns) {
  // An empty list is a success holding an empty optional, which text_in_scope reads as no
  // restriction. A failure travels in the expected instead, so the two cannot be confused.
  if (patterns.empty()) return std::optional<GlobSet>{};
  auto set = GlobSet::build(patterns);
  if (!set) return tl::unexpected(set.error());
  return std::optional<GlobSet>(std::move(*set));
}

tl::expected<GlobScope, std::string> build_globsets(const std::vector<std::string>& include,
                                                    const std::vector<std::string>& exclude) {
  GlobScope scope;
  auto inc = build_globset(include);
  if (!inc) return tl::unexpected(inc.error());
  auto exc = build_globset(exclude);
  if (!exc) return tl::unexpected(exc.error());
  scope.include = std::move(*inc);
  scope.exclude = std::move(*exc);
  return scope;
}

namespace {

// The text after `root` when `path` lies strictly below it (compared as strings of absolute,
// normalised paths), else none.
std::optional<std::string_view> fast_relative(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // Root "/" is itself the separator, so the test below, which wants a '/' after the root, would
  // miss "/a"; here it yields "a".
  if (root == "/") return path.size() > 1 && path[0] == '/' ? std::optional(path.substr(1)) : std::nullopt;
  // The '/' check keeps out siblings that share the prefix: with root "/p/app", "/p/app/x.c"
  // yields "x.c" but "/p/apple/x.c" yields nothing. At least one byte must follow the separator,
  // so the root itself yields nothing either.
  if (path.size() > root.size() + 1 && path.substr(0, root.size()) == root && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

bool text_in_scope(const GlobScope& scope, std::string_view text) {
  // Declared outside the branch because `text` may be pointed at it and is still read by both
  // matches below.
  std::string copy;
  // Most paths need neither repair; they are matched where they lie.
  if (text.find('\\') != std::string_view::npos || !text::is_valid_utf8(text)) {
    copy = text::to_utf8_lossy(text);
    std::replace(copy.begin(), copy.end(), '\\', '/');
    text = copy;
  }
  // A path must pass both tests, so one that matches both sets is out of scope.
  if (scope.include && !scope.include->matches(text)) return false;
  if (scope.exclude && scope.exclude->matches(text)) return false;
  return true;
}

}  // namespace

bool path_in_scope(const GlobScope& scope, const fs::path& root, const fs::path& path) {
  if (!scope.include && !scope.exclude) return true;
  const std::string& r = root.native();
  const std::string& p = path.native();
  // Cheapest test first. Spellings the string prefix cannot relate go to the path helper, and a
  // path outside the root is matched whole, so patterns can still select it.
  if (auto rel = fast_relative(r, p)) return text_in_scope(scope, *rel);
  if (auto rel = paths::relative_below(path, root)) return text_in_scope(scope, rel->native());
  return text_in_scope(scope, p);
}

bool path_text_in_scope(const GlobScope& scope, const fs::path& root, std::string_view path) {
  if (!scope.include && !scope.exclude) return true;
  if (auto rel = fast_relative(root.native(), path)) return text_in_scope(scope, *rel);
  return path_in_scope(scope, root, fs::path(path));
}

bool is_within_root(const fs::path& root, const fs::path& path) {
  return paths::is_under(paths::normalize_path(path), paths::normalize_path(root));
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

std::string display_path(const std::string& file, const fs::path& project_root) {
  // An empty relative path would be shown as nothing, so the file's full text is used then.
  if (auto rel = paths::relative_below(fs::path(file), project_root); rel && !rel->empty()) {
    return text::to_utf8_lossy(rel->string());
  }
  return text::to_utf8_lossy(file);
}

SearchRoot resolve_search_root(const fs::path& project_root, const std::optional<std::string>& path) {
  fs::path root = paths::canonical_or_absolute_normalized(project_root);
  SearchRoot out;
  if (!path) {
    out.path = root;
  } else if (!path->empty() && (*path)[0] == '/') {
    out.path = paths::canonical_or_absolute_normalized(fs::path(*path));
  } else {
    // Joined to the canonical root and normalised as text: with root "/w/p", "../q" gives "/w/q"
    // and inside_root false. An empty string also comes here and names the root.
    out.path = paths::normalize_path(root / *path);
  }
  out.inside_root = is_within_root(root, out.path);
  return out;
}

// Two passes, because a parent may be listed after its child: the first drops duplicates by
// canonical key, the second tests each survivor against all the others. Given directories "/p/src"
// and "/p" and the file "/p/a.c", the result is "/p" and "/p/a.c"; a file is kept even below a
// listed directory.
std::vector<fs::path> collapse_roots(const std::vector<fs::path>& roots) {
  struct Taken {
    fs::path given;
    fs::path key;
    bool is_dir;
  };
  std::vector<Taken> taken;
  for (const fs::path& r : roots) {
    fs::path key = paths::canonical_or_same(r);
    bool dup = std::any_of(taken.begin(), taken.end(), [&](const Taken& t) {
      return std::equal(t.key.begin(), t.key.end(), key.begin(), key.end());
    });
    if (dup) continue;
    std::error_code ec;
    bool is_dir = fs::is_directory(r, ec);
    // A root whose type cannot be read counts as no directory, so it neither absorbs other roots
    // nor is dropped as nested.
    taken.push_back({r, key, is_dir && !ec});
  }
  std::vector<fs::path> out;
  for (const Taken& t : taken) {
    bool nested = t.is_dir && std::any_of(taken.begin(), taken.end(), [&](const Taken& o) {
                    return &o != &t && o.is_dir && paths::is_under(t.key, o.key) &&
                           !std::equal(t.key.begin(), t.key.end(), o.key.begin(), o.key.end());
                  });
    if (!nested) out.push_back(t.given);
  }
  return out;
}

void for_each_project_file(const fs::path& scope_root, const fs::path& start, const GlobScope& scope,
                           const std::function<bool(const std::string&)>& on_file) {
  ignore::Walker walker(start, ignore::search_walk_options());
  const bool unscoped = !scope.include && !scope.exclude;
  walker.run([&](const ignore::Entry& e) {
    // Returning true only passes over this entry and lets the walk go on; the callback's own false
    // is what ends it.
    if (e.type != ignore::FileType::File) return true;
    if (!unscoped && !path_in_scope(scope, scope_root, fs::path(e.path))) return true;
    return on_file(e.path);
  });
}

WalkOutcome walk_project_files(const fs::path& scope_root, const fs::path& start, const GlobScope& scope,
                               bool stop_at_first) {
  WalkOutcome out;
  for_each_project_file(scope_root, start, scope, [&](const std::string& file) {
    out.files.push_back(file);
    if (stop_at_first) {
      out.stopped_at_first = true;
      return false;
    }
    return true;
  });
  // Here the flag alone is the answer, so the path is dropped and no file time is read. When no
  // file was found the flag stays false and the list is empty.
  if (out.stopped_at_first) {
    out.files.clear();
    return out;
  }
  sort_by_mtime(out.files);
  return out;
}

std::optional<MTime> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return MTime{static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

bool path_less(std::string_view a, std::string_view b) {
  // Comparing component by component equals a byte comparison in which '/' sorts before every
  // other byte.
  std::size_t n = std::min(a.size(), b.size());
  // Both loops share `i`: the word loop leaves it at the first differing word or at the short
  // tail, and the byte loop finds the exact place.
  std::size_t i = 0;
  // Sorted paths share long prefixes (the root at least): skip them a word at a time.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    // memcpy because the text may lie at any alignment. The words are only tested for equality, so
    // byte order does not matter.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // As a byte '/' (0x2F) sorts after '-' (0x2D), so it is ranked by hand: "a/b" and "a-b" differ
    // at index 1 and the first is less.
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // One path is a prefix of the other, so the shorter comes first; equal paths give false, as
  // std::sort requires.
  return a.size() < b.size();
}

bool newer_first(const std::optional<MTime>& ta, std::string_view a, const std::optional<MTime>& tb,
                 std::string_view b) {
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  // Here both times are known or both unknown. Seconds decide, then nanoseconds; equal or unknown
  // times fall through to the path order.
  if (ta && !(*ta == *tb)) return ta->sec != tb->sec ? ta->sec > tb->sec : ta->nsec > tb->nsec;
  return path_less(a, b);
}

void sort_by_mtime(std::vector<std::string>& paths) {
  std::unordered_map<std::string_view, std::optional<MTime>> times;
  times.reserve(paths.size());
  // Read before the sort, so a file modified meanwhile cannot make the comparison contradict
  // itself. A repeated path keeps its first time.
  for (const std::string& p : paths) times.try_emplace(p, mtime_of(p));
  std::vector<std::optional<MTime>> of_path;
  of_path.reserve(paths.size());
  for (const std::string& p : paths) of_path.push_back(times.at(p));
  times.clear();  // its keys view the strings moved below
  std::vector<std::pair<std::optional<MTime>, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) keyed.emplace_back(of_path[i], std::move(paths[i]));
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& x, const auto& y) { return newer_first(x.first, x.second, y.first, y.second); });
  for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = std::move(keyed[i].second);
}

}  // namespace qor::lexical
