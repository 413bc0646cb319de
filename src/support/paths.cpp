/*
 * Compares paths component by component and brings them into canonical or cleaned-up forms. The
 * canonical helpers first ask the file system for the real path and differ in what they fall back
 * on: the path itself, a lexical cleanup, or an ancestor that resolves with the remaining names
 * appended. The containment checks share one walk, after_root, which normalises nothing, so
 * callers must pass both paths in the same form. Results are not cached and hold only for the
 * moment of the call.
 */
#include "support/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

namespace qor::paths {
namespace fs = std::filesystem;

namespace {

// Components of a path, without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> try_canonical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Steps through `path` along `root`'s components; where `path` goes on after them, or none.
std::optional<fs::path::iterator> after_root(const fs::path& path, const fs::path& root) {
  // The iterator returned points into path and must not outlive it. An empty root has no
  // components, so it matches every path.
  auto p = path.begin();
  for (const auto& r : root) {
    // The empty component that a trailing "/" leaves in root must not take part, or "/w/p/" would
    // not hold "/w/p/x".
    if (r.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != r) return std::nullopt;
    ++p;
  }
  return p;
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  fs::path out;
  std::size_t names = 0;  // components of `out` after its root, each removable by ".."
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    if (c == "/") {
      out = "/";
      names = 0;
    } else if (c == ".." && names > 0) {
      out = out.parent_path();
      --names;
    } else {
      out /= c;
      // A ".." kept in the result counts as a name, so a second one removes it: "../.." gives an
      // empty path, where normalize_lexically gives "../..".
      ++names;
    }
  }
  return out;
}

bool is_under(const fs::path& path, const fs::path& root) { return after_root(path, root).has_value(); }

std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  auto p = after_root(path, root);
  if (!p) return std::nullopt;
  fs::path rest;
  // A trailing "/" survives as an empty last component: "/w/p/a/" below "/w/p" gives "a/".
  for (auto it = *p; it != path.end(); ++it) rest /= *it;
  return rest;
}

std::optional<fs::path> path_of_descriptor(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::array<char, PATH_MAX> buf;
  const ssize_t len = ::readlink(link, buf.data(), buf.size());
  // readlink cuts a long target without notice, so a full buffer counts as unknown. A pipe or
  // socket reads as text such as "pipe:[7]", with no leading "/".
  if (len <= 0 || static_cast<std::size_t>(len) >= buf.size() || buf[0] != '/') return std::nullopt;
  const std::string_view target(buf.data(), static_cast<std::size_t>(len));
  if (target.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(target);
}

fs::path normalize_lexically(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    // In "a/../../b" the first ".." pops "a", the second finds nothing to remove and stays, and
    // the result is "../b".
    if (c == ".." && !parts.empty() && parts.back() != ".." && parts.back() != "/") {
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  fs::path out;
  for (auto& p : parts) out /= p;
  return out;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

fs::path canonical_or_normalized(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? normalize_path(path) : canonical;
}

fs::path canonical_or_absolute_normalized(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (!ec) return c;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) abs = path;
  return normalize_path(abs);
}

fs::path canonical_or_root_clamped(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (!ec) return p;
  fs::path out;
  for (const auto& c : path) {
    if (c == ".") continue;
    if (c.empty()) continue;
    if (c == "..") {
      // In "/a/../../x" the first ".." takes "/a" back to "/", the second finds only the root and
      // is dropped, and the result is "/x".
      if (out.has_relative_path()) out = out.parent_path();
      else if (!out.has_root_directory()) out /= c;
      continue;
    }
    out /= c;
  }
  return out;
}

fs::path canonical_or_parent_joined(const fs::path& path) {
  if (auto c = try_canonical(path)) return *c;
  fs::path name = path.filename();
  fs::path parent = path.parent_path();
  // A single relative name has an empty parent, and a trailing "/" leaves an empty name; when such
  // a path does not resolve, it is returned unchanged.
  if (!name.empty() && name != "." && name != ".." && !parent.empty()) {
    if (auto c = try_canonical(parent)) return *c / name;
  }
  return path;
}

fs::path canonical_or_existing_ancestor_joined(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) return resolved;
  std::vector<fs::path> missing;
  fs::path cur = path;
  while (!exists_following_links(cur)) {
    fs::path name = cur.filename();
    // The climb stops at a last name that is not a plain one: "/w/gone/" has an empty one, so with
    // gone missing it comes back as it was.
    if (name.empty() || name == "." || name == ".." || !cur.has_parent_path() || cur.parent_path() == cur) break;
    missing.push_back(name);
    cur = cur.parent_path();
  }
  fs::path base = fs::canonical(cur, ec);
  if (ec) base = cur;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) base /= *it;
  return base;
}

fs::path canonical_or_resolved_ancestor_joined(const fs::path& path) {
  // The components without "." and empty names, as a path's own walk upwards sees them.
  std::vector<fs::path> parts;
  for (const auto& c : path) {
    if (!c.empty() && c != ".") parts.push_back(c);
  }
  std::vector<fs::path> remembered;  // innermost first
  while (!parts.empty()) {
    fs::path cur;
    for (const auto& p : parts) cur /= p;
    std::error_code ec;
    fs::path resolved = fs::canonical(cur, ec);
    if (!ec) {
      for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) resolved /= *it;
      return normalize_lexically(resolved);
    }
    const fs::path last = parts.back();
    if (last == "/") break;
    // With only /w present, "/w/gone/../a" remembers "a", drops "..", remembers "gone" and gives
    // "/w/gone/a".
    if (last != "..") remembered.push_back(last);
    parts.pop_back();
  }
  return normalize_lexically(path);
}

bool path_matches(const fs::path& candidate, const fs::path& target) {
  if (components(candidate) == components(target)) return true;
  auto c = try_canonical(target);
  // Only the target is resolved; a candidate spelled through a link is not followed.
  return c && components(candidate) == components(*c);
}

}  // namespace qor::paths
