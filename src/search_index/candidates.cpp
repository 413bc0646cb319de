#include "search_index/candidates.h"

#include <algorithm>

#include "support/paths.h"

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {

bool has_double_slash(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '/' && s[i - 1] == '/') return true;
  }
  return false;
}

// paths::is_under without building a path object per file: below a root without "//", the root's
// text and a slash begin every path under it, and a path without "//" under it has that prefix.
class UnderRoot {
 public:
  explicit UnderRoot(const fs::path& root) : root_(root), text_(root.native()) {
    while (text_.size() > 1 && text_.back() == '/') text_.remove_suffix(1);
    plain_ = !has_double_slash(text_);
  }
  bool operator()(std::string_view path) const {
    if (plain_) {
      if (text_ == "/") return path.starts_with('/');
      if (path.starts_with(text_) && (path.size() == text_.size() || path[text_.size()] == '/')) return true;
      if (!has_double_slash(path)) return false;
    }
    return paths::is_under(fs::path(path), root_);
  }

 private:
  const fs::path& root_;
  std::string_view text_;
  bool plain_ = false;
};

}  // namespace

Candidates evaluate_query(const SearchIndex& index, const TrigramQuery& query) {
  Candidates out;
  if (query.empty()) {
    out.ids = index.sorted_file_ids();
    out.full_scan = true;
    return out;
  }
  if (!query.required_trigrams.empty()) {
    std::vector<std::uint32_t> keys = query.required_trigrams;
    std::stable_sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) {
      return index.posting_count(a) < index.posting_count(b);
    });
    bool first = true;
    for (std::uint32_t key : keys) {
      auto list = index.trigram_candidates(key, query.required_masks.at(key));
      out.ids = first ? std::move(list) : intersect_sorted(out.ids, list);
      first = false;
      if (out.ids.empty()) break;
    }
  } else {
    out.ids = index.sorted_file_ids();
  }
  for (const GroupQuery& group : query.group_queries) {
    if (out.ids.empty()) break;
    std::vector<std::uint32_t> any;
    for (std::uint32_t key : group.keys) any = union_sorted(any, index.trigram_candidates(key, group.masks.at(key)));
    out.ids = intersect_sorted(out.ids, any);
  }
  std::vector<std::uint32_t> held_without_content;
  for (std::uint32_t id : index.unindexed) {
    if (id < index.files.size() && index.files[id].live()) held_without_content.push_back(id);
  }
  out.ids = union_sorted(out.ids, held_without_content);
  return out;
}

std::vector<const IndexedFile*> kept_entries(const SearchIndex& index, const std::vector<std::uint32_t>& ids,
                                             const fs::path& search_root,
                                             const std::function<bool(std::string_view path)>& in_scope) {
  std::error_code ec;
  fs::path root = fs::canonical(search_root, ec);
  if (ec) root = paths::normalize_path(search_root);
  const UnderRoot under(root);
  std::vector<const IndexedFile*> out;
  for (std::uint32_t id : ids) {
    if (id >= index.files.size()) continue;
    const IndexedFile& f = index.files[id];
    if (!f.live() || !under(f.path)) continue;
    if (in_scope && !in_scope(f.path)) continue;
    out.push_back(&f);
  }
  return out;
}

}  // namespace qor::search_index
