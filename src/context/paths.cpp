/*
 * Turns a path named in a request into the path a command may use and, when restriction is on,
 * refuses one that leads out of the project. An existing path is settled by resolving it once; for
 * one that does not exist, the links along it are followed and the rest is rebuilt on its deepest
 * existing ancestor. Nothing is remembered between calls, so an answer holds for the file system
 * as it was during the call.
 */
#include "context/paths.h"

#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/paths.h"
#include "support/text.h"

namespace qor::context {
namespace fs = std::filesystem;
using paths::is_under;
using paths::normalize_path;

namespace {

// Links followed at most while resolving one path that does not exist yet.
constexpr int kMaxLinkChain = 41;

// lstat examines the link itself, so a link whose target is gone still counts as one.
bool is_symlink_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// stat follows links, so a link whose target is gone counts as missing here.
bool exists_follow(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> try_canonical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

protocol::BridgeResponse outside_root(std::string_view id, const fs::path& shown, const fs::path& root) {
  return protocol::BridgeResponse::error(
      std::string(id), "path_outside_root",
      fmt::format("path '{}' is outside the project root '{}'", text::to_utf8_lossy(shown.native()),
                  text::to_utf8_lossy(root.native())));
}

}  // namespace

tl::expected<fs::path, protocol::BridgeResponse> validate_path(const paths::PathPolicy& policy, std::string_view request_id,
                                                               std::string_view path) {
  const fs::path given{std::string(path)};
  if (!policy.project_root) return given;
  const fs::path& root = *policy.project_root;
  // A relative path always means the project's file, never one below wherever qor was started.
  const fs::path candidate = given.is_absolute() ? given : root / given;
  if (!policy.restrict_to_project_root) return candidate;

  // The root may itself be reached through a link. With /proj linking to /data/proj, the file
  // /proj/a resolves to /data/proj/a, which would look foreign beside the unresolved root.
  const fs::path canon_root = try_canonical(root).value_or(root);
  if (auto resolved = try_canonical(candidate)) {
    if (paths::is_under(*resolved, canon_root)) return *resolved;
    return tl::unexpected(outside_root(request_id, given, canon_root));
  }

  // The path does not exist (yet): look at every link it runs through inside the project.
  const fs::path normal = normalize_path(candidate);
  // Prefixes are spelled as the request gave them, so either form of the root counts as inside;
  // links above the root are passed over.
  auto inside = [&](const fs::path& p) { return paths::is_under(p, canon_root) || paths::is_under(p, root); };
  fs::path prefix;
  for (const auto& c : normal) {
    if (c.empty()) continue;
    prefix = prefix.empty() ? c : prefix / c;
    if (!is_symlink_nofollow(prefix) || !inside(prefix)) continue;
    fs::path link = prefix;
    for (int read = 1;; ++read) {
      std::error_code ec;
      fs::path text = fs::read_symlink(link, ec);
      if (ec) return tl::unexpected(outside_root(request_id, candidate, canon_root));
      // A relative link text starts from the link's own directory: "../b" read from /proj/a/l
      // gives /proj/b.
      fs::path target = normalize_path(text.is_absolute() ? text : link.parent_path() / text);
      fs::path target_canon = try_canonical(target).value_or(target);
      if (!paths::is_under(target_canon, canon_root) && !paths::is_under(target, canon_root))
        return tl::unexpected(outside_root(request_id, candidate, canon_root));
      if (!is_symlink_nofollow(target)) break;
      // A chain of 41 links still passes; it is refused when the 41st link read points at yet
      // another link.
      if (read >= kMaxLinkChain) return tl::unexpected(outside_root(request_id, candidate, canon_root));
      link = target;
    }
  }

  // Resolve through the deepest ancestor that exists, then put the missing names back.
  fs::path ancestor = normal;
  // Names are collected deepest first and put back in reverse. For /proj/new/x.txt with only /proj
  // present, this holds x.txt then new, and the result is /proj/new/x.txt.
  std::vector<fs::path> missing;
  while (!exists_follow(ancestor)) {
    fs::path name = ancestor.filename();
    if (name.empty() || name == "." || name == ".." || !ancestor.has_parent_path() ||
        ancestor.parent_path() == ancestor)
      break;
    missing.push_back(name);
    ancestor = ancestor.parent_path();
  }
  fs::path resolved = try_canonical(ancestor).value_or(ancestor);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  if (paths::is_under(resolved, canon_root)) return resolved;
  return tl::unexpected(outside_root(request_id, given, canon_root));
}

}  // namespace qor::context
