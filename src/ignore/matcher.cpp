/*
 * Gathers a project's ignore rules in one walk and then answers path queries from memory. The
 * build loads the global and exclude rules first, then walks the tree and stores each directory's
 * rules under its path text. A query tests each parent directory and then the path, and each test
 * starts from the nearest directory that has stored rules. The same rule options serve the walk
 * and the later queries, so both read the rules alike.
 */
#include "ignore/matcher.h"

#include <sys/stat.h>

#include "ignore/dir_names.h"
#include "ignore/excluded.h"
#include "ignore/walk.h"
#include "support/log.h"
#include "support/paths.h"

namespace qor::ignore {
namespace fs = std::filesystem;
using paths::is_under;

namespace {

// Its log lines stay under the project context's target, the name QOR_LOG filters know them by.
constexpr std::string_view kTarget = "qor::context";

// Goes by name alone, so a file with such a name is filtered too; that costs nothing, since the
// build's visitor ignores the entries it gets.
bool is_never_scanned(std::string_view name) {
  return dir_names::contains(dir_names::kNoIgnoreFileScan, name);
}

std::size_t count_patterns(const DirRules& r) {
  std::size_t n = r.dot_ignore.size() + r.git_ignore.size() + r.git_exclude.size();
  for (const auto& c : r.custom) n += c.size();
  return n;
}

}  // namespace

std::shared_ptr<const IgnoreMatcher> IgnoreMatcher::build(const Sources& sources) {
  auto m = std::shared_ptr<IgnoreMatcher>(new IgnoreMatcher());
  std::error_code ec;
  // Resolving links can fail, for example when the root does not exist; the configured path then
  // stands in unchanged.
  m->root_ = fs::canonical(sources.project_root, ec);
  if (ec) m->root_ = sources.project_root;
  // This text is the key of the root's entry in dirs_ and the anchor of the exclude and global
  // rules, so it must carry no trailing slash.
  m->root_str_ = m->root_.string();
  while (m->root_str_.size() > 1 && m->root_str_.back() == '/') m->root_str_.pop_back();

  m->options_.git_ignore = true;
  m->options_.dot_ignore = false;
  m->options_.git_exclude = false;  // taken from the git common directory below
  m->options_.git_global = false;   // likewise
  m->options_.require_git = false;
  m->options_.custom_names = {".qorignore"};

  std::optional<fs::path> global_file =
      sources.global_excludes ? *sources.global_excludes : global_excludes_file(m->root_);
  m->global_ = load_global_excludes(global_file, m->root_str_, [](const fs::path& f, const std::string& e) {
    log::warn(kTarget, "global gitignore parse error in {}: {}", f.string(), e);
  });

  fs::path exclude_file = git_exclude_file(sources.git_common_dir, m->root_);
  // The stat keeps a missing exclude file silent; a warning is logged only for one that exists but
  // cannot be read.
  if (struct stat st; ::stat(exclude_file.c_str(), &st) == 0) {
    auto g = Gitignore::from_file(m->root_str_, exclude_file);
    if (g) {
      m->exclude_ = std::move(*g);
    } else {
      log::warn(kTarget, "gitignore parse error in {}: {}", exclude_file.string(), g.error());
    }
  }

  const std::string root_gitignore = (m->root_ / ".gitignore").string();
  const std::string root_qorignore = (m->root_ / ".qorignore").string();
  WalkOptions walk;
  walk.rules = m->options_;
  walk.skip_hidden = false;
  walk.parents = false;
  // An engaged outer optional holding an empty one: the walk gets no global file, because those
  // rules are already in global_.
  walk.global_excludes = std::optional<fs::path>{};
  walk.filter = [](const Entry& e) { return !is_never_scanned(e.file_name()); };
  // Runs during the walk for each rule set it loads, which both counts the patterns and fills the
  // index that rules_for_dir searches.
  walk.on_rules = [&](const std::shared_ptr<const DirRules>& r) {
    m->num_patterns_ += count_patterns(*r);
    m->dirs_.emplace(r->dir, r);
  };
  Walker walker(m->root_, std::move(walk));
  // Ignore files are read while the walk enters their directories; only their failures matter here.
  walker.run([](const Entry&) { return true; },
             [&](const WalkError& err) {
               if (err.path == root_gitignore) {
                 log::warn(kTarget, "gitignore parse error in {}: {}", err.path, err.message);
               } else if (err.path == root_qorignore) {
                 log::warn(kTarget, "qorignore parse error in {}: {}", err.path, err.message);
               } else if (err.path.ends_with("/.gitignore") || err.path.ends_with("/.qorignore")) {
                 log::warn(kTarget, "nested ignore parse error in {}: {}", err.path, err.message);
               }
               // Other walk errors (unreadable directories) are not the matcher's business.
             });
  if (m->dirs_.find(m->root_str_) == m->dirs_.end()) {
    // The root could not be listed: keep a node for it so lookups always end somewhere.
    m->dirs_.emplace(m->root_str_, load_dir_rules(m->root_str_, nullptr, {}, m->options_, {}));
  }
  m->num_patterns_ += m->exclude_.size() + m->global_.size();
  // A null matcher is a normal result, which is_ignored_path accepts: only the excluded names then
  // count.
  if (m->num_patterns_ == 0) return nullptr;
  log::info(kTarget, "gitignore matcher built: {} pattern(s)", m->num_patterns_);
  return m;
}

// Climbs from `dir` to the closest ancestor with an entry. With entries for "/p" and "/p/a", a
// query for "/p/a/b/c" tries "/p/a/b" and stops at "/p/a". `dir` is taken by value because it is
// shortened in place.
const DirRules& IgnoreMatcher::rules_for_dir(std::string dir) const {
  for (;;) {
    if (auto it = dirs_.find(dir); it != dirs_.end()) return *it->second;
    auto slash = dir.rfind('/');
    if (dir.size() <= root_str_.size() || slash == std::string::npos) break;
    dir.resize(slash == 0 ? 1 : slash);
  }
  // build always stores an entry for the root; without it at() would throw.
  return *dirs_.at(root_str_);
}

// `path` must contain a slash. The first source with a decision ends the search, so a whitelist
// match in a directory's rules overrides the exclude and global files.
Match IgnoreMatcher::match_one(const std::string& path, bool is_dir) const {
  auto slash = path.rfind('/');
  std::string parent = path.substr(0, slash == 0 ? 1 : slash);
  Match m = match_path(rules_for_dir(std::move(parent)), nullptr, options_, path, is_dir);
  if (m == Match::None) m = exclude_.matched(path, is_dir);
  if (m == Match::None) m = global_.matched(path, is_dir);
  return m;
}

Match IgnoreMatcher::matched_path_or_any_parents(const fs::path& path, bool is_dir) const {
  std::string p = path.lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.size() <= root_str_.size() || !paths::is_under(path, root_)) return Match::None;
  // Each parent below the root, outermost first, then the path itself.
  std::size_t pos = root_str_.size() == 1 ? 1 : root_str_.size() + 1;
  // For root "/p" and path "/p/a/b/c.txt", `pos` starts at 3 and the loop tests "/p/a" and
  // "/p/a/b" as directories. A whitelisted parent does not end the loop; only an ignored one does.
  for (;;) {
    auto slash = p.find('/', pos);
    if (slash == std::string::npos) break;
    if (match_one(p.substr(0, slash), true) == Match::Ignore) return Match::Ignore;
    pos = slash + 1;
  }
  return match_one(p, is_dir);
}

bool is_ignored_path(const std::shared_ptr<const IgnoreMatcher>& matcher, const fs::path& path) {
  if (has_excluded_component_below(path, matcher ? std::optional(matcher->root()) : std::nullopt)) return true;
  if (!matcher || !paths::is_under(path, matcher->root())) return false;
  struct stat st;
  // lstat does not follow links, so a link to a directory counts as a non-directory, as does a
  // path already deleted; directory-only patterns then skip the path itself.
  bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return matcher->matched_path_or_any_parents(path, is_dir) == Match::Ignore;
}

}  // namespace qor::ignore
