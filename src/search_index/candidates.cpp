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

struct Lookup {
  PostingLists::List list;
  std::uint8_t mask = 0;  // 0: any posting will do
};

bool admits(const Posting& p, std::uint8_t mask) { return mask == 0 || (p.next_mask & mask) != 0; }

// Finds postings by file id in one list, for ids asked in ascending order: each seek gallops from
// where the last one stopped, so a few ids against a long list cost a few short searches.
class PostingCursor {
 public:
  explicit PostingCursor(PostingLists::List list) : at_(list.data()), end_(list.data() + list.size()) {}
  // The posting of `id`, or none.
  const Posting* seek(std::uint32_t id) {
    std::size_t step = 1;
    const Posting* hi = at_;
    while (hi < end_ && hi->file_id < id) {
      at_ = hi + 1;
      hi = static_cast<std::size_t>(end_ - hi) > step ? hi + step : end_;
      step *= 2;
    }
    at_ = std::lower_bound(at_, hi, id, [](const Posting& p, std::uint32_t v) { return p.file_id < v; });
    return at_ < end_ && at_->file_id == id ? at_ : nullptr;
  }

 private:
  const Posting* at_;
  const Posting* end_;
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
    std::vector<Lookup> lookups;
    lookups.reserve(query.required_trigrams.size());
    for (std::uint32_t key : query.required_trigrams) {
      lookups.push_back({index.postings.find(key), query.required_masks.at(key)});
    }
    // From the rarest key: every later list is only probed for the few ids still standing.
    std::stable_sort(lookups.begin(), lookups.end(),
                     [](const Lookup& a, const Lookup& b) { return a.list.size() < b.list.size(); });
    for (const Posting& p : lookups.front().list) {
      if (p.file_id < index.files.size() && index.files[p.file_id].live() && admits(p, lookups.front().mask)) {
        out.ids.push_back(p.file_id);
      }
    }
    for (std::size_t i = 1; i < lookups.size() && !out.ids.empty(); ++i) {
      PostingCursor cursor(lookups[i].list);
      std::erase_if(out.ids, [&](std::uint32_t id) {
        const Posting* p = cursor.seek(id);
        return p == nullptr || !admits(*p, lookups[i].mask);
      });
    }
  } else {
    out.ids = index.sorted_file_ids();
  }
  for (const GroupQuery& group : query.group_queries) {
    if (out.ids.empty()) break;
    std::vector<Lookup> lookups;
    std::vector<PostingCursor> cursors;
    for (std::uint32_t key : group.keys) {
      lookups.push_back({index.postings.find(key), group.masks.at(key)});
      cursors.emplace_back(lookups.back().list);
    }
    std::erase_if(out.ids, [&](std::uint32_t id) {
      for (std::size_t k = 0; k < lookups.size(); ++k) {
        const Posting* p = cursors[k].seek(id);
        if (p != nullptr && admits(*p, lookups[k].mask)) return false;
      }
      return true;
    });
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
