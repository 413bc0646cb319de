/*
 * Brings a cached search index forward to the current commit, or starts again without it.
 * reconcile_or_build first tests the cache against the ignore rules, then against the git head;
 * only when the heads differ does apply_git_changes run git and turn its list into removals and
 * updates. A cache that fails either test falls through to the cold build at the end.
 */
#include "search_index/reconcile.h"

#include <vector>

#include "search_index/ignore_fingerprint.h"
#include "search_index/state.h"
#include "storage/cache_paths.h"
#include "support/git.h"
#include "support/text.h"

namespace qor::search_index {
namespace fs = std::filesystem;

bool is_commit_id(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

namespace {

// Returns a view into the caller's text, so it is valid only as long as that text; a line of
// blanks alone becomes an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool apply_git_changes(SearchIndex& index, const fs::path& root, const std::string& old_head,
                       const std::string& new_head) {
  if (!is_commit_id(old_head) || !is_commit_id(new_head)) return false;
  auto out = git::run(root, {"-C", root.string(), "diff", "--name-status", "-M", "--end-of-options",
                             old_head + ".." + new_head});
  // Each failure is caught before the first change to the index, so a false result leaves the
  // index as it was. From here on the result is true, and lines that cannot be used are skipped.
  if (!out || out->exit_code != 0 || out->timed_out || !text::is_valid_utf8(out->out)) return false;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    // The last line may lack a newline. Without this test npos + 1 would wrap to 0 and the same
    // text would be read forever.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Splits at tabs: "M\tsrc/a.cpp" gives two fields, and "R100\told.cpp\tnew.cpp" gives three.
    while (true) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 2) continue;
    const std::string_view status = fields[0];
    auto resolve = [&](std::string_view p) { return storage::resolve_cached_path(root, fs::path(std::string(p))); };
    // A prefix test, because git puts a similarity score after the R, as in R087.
    if (status.starts_with("R")) {
      if (fields.size() < 3) continue;
      auto from = resolve(fields[1]);
      auto to = resolve(fields[2]);
      if (!from || !to) continue;
      index.remove_file(*from);
      index.update_file(*to);
      continue;
    }
    auto path = resolve(fields[1]);
    if (!path) continue;
    if (status.starts_with("D")) {
      index.remove_file(*path);
    } else {
      // Goes by what is on disk now: a file the commits changed but which has since been deleted
      // is removed, not updated.
      apply_change(index, *path, nullptr);
    }
  }
  return true;
}

SearchIndex reconcile_or_build(std::optional<SearchIndex> cached, const fs::path& root,
                               const std::optional<std::string>& current_head, std::uint64_t max_file_size) {
  if (cached) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    // Set before the fingerprint is computed, since that is taken from the cached root.
    cached->root = ec ? root : canonical;
    if (ignore_fingerprint(cached->root) == cached->ignore_fingerprint) {
      cached->max_file_size = max_file_size;
      bool usable = false;
      // With no current head there is nothing to compare, so the cache is accepted. A known
      // current head with no cached one leaves usable false.
      if (!current_head || cached->git_head == current_head) {
        usable = true;
      } else if (cached->git_head) {
        usable = apply_git_changes(*cached, cached->root, *cached->git_head, *current_head);
      }
      if (usable) {
        cached->git_head = current_head;
        cached->refresh_stale_files();
        cached->ready = true;
        // The move is spelled out because returning *cached alone would copy the whole index.
        return std::move(*cached);
      }
    }
  }
  return SearchIndex::cold_build(root, max_file_size);
}

}  // namespace qor::search_index
