/*
 * Keeps sorted posting lists under sorted keys while files come and go. `keys_` and `slots_` are
 * parallel arrays, so a change of position in one must be made in the other. A slot points into
 * `shared_` or at a block of its own, and only its `owned` flag tells which, so freeing has to go
 * through `release`. Adding and removing first edit single lists, then rebuild or compact both
 * arrays once if the set of keys changed.
 */
#include "search_index/posting_lists.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace qor::search_index {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool by_id(const Posting& p, std::uint32_t id) { return p.file_id < id; }

}  // namespace

PostingLists::Block::Block(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  const std::size_t bytes = capacity * sizeof(Posting);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 3 MiB is rounded up to 4
    // MiB.
    p = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
    // Only a hint: if it fails the memory works with ordinary pages, so the result is ignored.
    if (p != nullptr) ::madvise(p, bytes, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<Posting*>(p));
}

void PostingLists::Block::Free::operator()(Posting* p) const { std::free(p); }

// Sizes 3 and 2 put the lists at offsets 0 and 3. Capacity equals size, so the first insert into a
// list moves it out of the block. `block` must have room for the sum of the sizes.
PostingLists::PostingLists(std::vector<std::uint32_t> keys, const std::vector<std::uint32_t>& sizes, Block block)
    : keys_(std::move(keys)), slots_(keys_.size()), shared_(std::move(block)) {
  Posting* at = shared_.data();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i] = Slot{at, sizes[i], sizes[i], false};
    at += sizes[i];
  }
}

PostingLists::PostingLists(const PostingLists& other) : keys_(other.keys_), slots_(other.slots_.size()) {
  std::size_t total = 0;
  for (const Slot& s : other.slots_) total += s.size;
  shared_ = Block(total);
  Posting* at = shared_.data();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& from = other.slots_[i];
    if (from.size != 0) std::memcpy(static_cast<void*>(at), from.data, from.size * sizeof(Posting));
    slots_[i] = Slot{at, from.size, from.size, false};
    at += from.size;
  }
}

PostingLists& PostingLists::operator=(const PostingLists& other) {
  // The copy is finished before anything here is released, so a failed allocation leaves this
  // object as it was.
  if (this != &other) *this = PostingLists(other);
  return *this;
}

// Moving the vectors and the block leaves the postings at their addresses, so the slots' pointers
// stay valid.
PostingLists::PostingLists(PostingLists&& other) noexcept
    : keys_(std::move(other.keys_)), slots_(std::move(other.slots_)), shared_(std::move(other.shared_)) {
  other.keys_.clear();
  other.slots_.clear();
}

PostingLists& PostingLists::operator=(PostingLists&& other) noexcept {
  if (this != &other) {
    // Must come before `slots_` is overwritten: a Slot has no destructor, and its own block would
    // leak.
    release_all();
    keys_ = std::move(other.keys_);
    slots_ = std::move(other.slots_);
    shared_ = std::move(other.shared_);
    other.keys_.clear();
    other.slots_.clear();
  }
  return *this;
}

PostingLists::~PostingLists() { release_all(); }

void PostingLists::release(Slot& slot) {
  if (slot.owned) std::free(slot.data);
  // Clearing the slot makes a second release harmless.
  slot = Slot{};
}

void PostingLists::release_all() {
  for (Slot& s : slots_) release(s);
}

PostingLists::List PostingLists::find(std::uint32_t key) const {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  if (it == keys_.end() || *it != key) return {};
  return list(static_cast<std::size_t>(it - keys_.begin()));
}

PostingLists::List PostingLists::at(std::uint32_t key) const {
  List l = find(key);
  if (l.empty()) throw std::out_of_range("no posting list for this trigram");
  return l;
}

// New ids are the largest, so the posting almost always goes at the end.
void PostingLists::insert(Slot& slot, Posting p) {
  // A new slot gets room for 4, a full list of 3 grows to 6. A list leaving the shared block is
  // copied and its old place stays unused, since that memory belongs to `shared_`.
  if (slot.size == slot.capacity) {
    const std::uint32_t capacity = std::max<std::uint32_t>(4, slot.size * 2);
    auto* grown = static_cast<Posting*>(std::malloc(std::size_t{capacity} * sizeof(Posting)));
    if (grown == nullptr) throw std::bad_alloc();
    if (slot.size != 0) std::memcpy(static_cast<void*>(grown), slot.data, slot.size * sizeof(Posting));
    if (slot.owned) std::free(slot.data);
    slot.data = grown;
    slot.capacity = capacity;
    slot.owned = true;
  }
  Posting* end = slot.data + slot.size;
  // The id must not be in the list yet; a second posting for it would be stored beside the first.
  Posting* at = std::lower_bound(slot.data, end, p.file_id, by_id);
  std::memmove(static_cast<void*>(at + 1), at, static_cast<std::size_t>(end - at) * sizeof(Posting));
  *at = p;
  ++slot.size;
}

// `next` and `loc` run parallel to `keys`. With lists for 5 and 9, adding keys 5 and 7 inserts
// into 5 at once and leaves 7 for the merge, which yields 5, 7, 9.
void PostingLists::add(std::uint32_t id, std::span<const std::uint32_t> keys, std::span<const std::uint8_t> next,
                       std::span<const std::uint8_t> loc) {
  std::vector<std::size_t> fresh;  // positions in `keys` of keys without a list yet
  auto from = keys_.begin();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    from = std::lower_bound(from, keys_.end(), keys[k]);
    if (from == keys_.end() || *from != keys[k]) {
      fresh.push_back(k);
      continue;
    }
    insert(slots_[static_cast<std::size_t>(from - keys_.begin())], Posting{id, next[k], loc[k]});
  }
  if (fresh.empty()) return;
  // One merge of the new keys into the ascending arrays.
  std::vector<std::uint32_t> merged_keys;
  std::vector<Slot> merged_slots;
  merged_keys.reserve(keys_.size() + fresh.size());
  merged_slots.reserve(keys_.size() + fresh.size());
  std::size_t old = 0;
  for (std::size_t f : fresh) {
    while (old < keys_.size() && keys_[old] < keys[f]) {
      merged_keys.push_back(keys_[old]);
      // Copies the pointer and the ownership with it; the old vector later goes away without
      // freeing any list.
      merged_slots.push_back(slots_[old++]);
    }
    Slot slot;
    insert(slot, Posting{id, next[f], loc[f]});
    merged_keys.push_back(keys[f]);
    merged_slots.push_back(slot);
  }
  for (; old < keys_.size(); ++old) {
    merged_keys.push_back(keys_[old]);
    merged_slots.push_back(slots_[old]);
  }
  keys_ = std::move(merged_keys);
  slots_ = std::move(merged_slots);
}

void PostingLists::remove(std::uint32_t id, std::span<const std::uint32_t> keys) {
  bool emptied = false;
  auto from = keys_.begin();
  for (std::uint32_t key : keys) {
    from = std::lower_bound(from, keys_.end(), key);
    if (from == keys_.end()) break;
    // The key has no list; `from` already stands at the next larger key, where the following
    // search resumes.
    if (*from != key) continue;
    Slot& slot = slots_[static_cast<std::size_t>(from - keys_.begin())];
    Posting* end = slot.data + slot.size;
    Posting* at = std::lower_bound(slot.data, end, id, by_id);
    if (at == end || at->file_id != id) continue;
    std::memmove(static_cast<void*>(at), at + 1, static_cast<std::size_t>(end - at - 1) * sizeof(Posting));
    --slot.size;
    emptied = emptied || slot.size == 0;
  }
  if (!emptied) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (slots_[i].size == 0) {
      release(slots_[i]);
      continue;
    }
    // `kept` never passes `i`, so no unread entry is overwritten.
    keys_[kept] = keys_[i];
    slots_[kept++] = slots_[i];
  }
  keys_.resize(kept);
  // The cut-off slots are stale copies or already released, so nothing is freed here.
  slots_.resize(kept);
}

}  // namespace qor::search_index
