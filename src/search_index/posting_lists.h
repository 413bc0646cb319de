// The posting lists of a trigram index, by key: the keys ascending in one array beside their lists.
// A list lives in one shared block (a cold build or a cache read fills that block whole, in key
// order) until it changes size; then it moves to a block of its own. Lookups are a binary search
// over the keys; a file's change costs a binary search per key of the file, and one pass over the
// keys when it brings new keys or empties some.
//
// A plain value; copies compact every list back into one block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace qor::search_index {

struct Posting {
  std::uint32_t file_id = 0;
  std::uint8_t next_mask = 0;  // bit (8 - following byte % 8) % 8 of every byte after the trigram
  std::uint8_t loc_mask = 0;   // bit (offset % 8) of every occurrence

  friend bool operator==(const Posting&, const Posting&) = default;
};

class PostingLists {
 public:
  using List = std::span<const Posting>;

  // Uninitialised room for postings; large blocks are backed by huge pages where the system
  // allows, since first touching millions of small pages costs more than filling them.
  class Block {
   public:
    Block() = default;
    explicit Block(std::size_t capacity);
    Posting* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }

   private:
    struct Free {
      void operator()(Posting* p) const;
    };
    std::unique_ptr<Posting, Free> data_;
    std::size_t capacity_ = 0;
  };

  PostingLists() = default;
  // Lists laid out in `block` one after another in key order, `sizes[i]` postings for `keys[i]`;
  // keys ascending, every size above 0, every list ascending by file id.
  PostingLists(std::vector<std::uint32_t> keys, const std::vector<std::uint32_t>& sizes, Block block);
  PostingLists(const PostingLists& other);
  PostingLists& operator=(const PostingLists& other);
  PostingLists(PostingLists&& other) noexcept;
  PostingLists& operator=(PostingLists&& other) noexcept;
  ~PostingLists();

  // The same keys with the same lists, wherever the lists are stored.
  friend bool operator==(const PostingLists& a, const PostingLists& b) {
    if (a.keys_ != b.keys_) return false;
    for (std::size_t i = 0; i < a.keys_.size(); ++i) {
      if (!std::ranges::equal(a.list(i), b.list(i))) return false;
    }
    return true;
  }

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // The key's list; empty without one.
  List find(std::uint32_t key) const;
  // The key's list; std::out_of_range without one.
  List at(std::uint32_t key) const;

  // Adds file `id`'s posting to each of `keys` (ascending), placed by id.
  void add(std::uint32_t id, std::span<const std::uint32_t> keys, std::span<const std::uint8_t> next,
           std::span<const std::uint8_t> loc);
  // Removes file `id`'s posting from each of `keys` (ascending); a key whose list empties goes.
  void remove(std::uint32_t id, std::span<const std::uint32_t> keys);

  // (key, list) pairs in ascending key order.
  class const_iterator {
   public:
    using value_type = std::pair<std::uint32_t, List>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    const_iterator(const PostingLists* owner, std::size_t i) : owner_(owner), i_(i) {}
    value_type operator*() const { return {owner_->keys_[i_], owner_->list(i_)}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const PostingLists* owner_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, keys_.size()}; }

 private:
  struct Slot {
    Posting* data = nullptr;
    std::uint32_t size = 0;
    // Room at `data`; in the shared block the list's first size, so a list that lost a posting
    // takes one back in place.
    std::uint32_t capacity = 0;
    bool owned = false;  // `data` is the slot's own block
  };
  List list(std::size_t i) const { return {slots_[i].data, slots_[i].size}; }
  void insert(Slot& slot, Posting p);
  static void release(Slot& slot);
  void release_all();

  std::vector<std::uint32_t> keys_;
  std::vector<Slot> slots_;
  Block shared_;
};

}  // namespace qor::search_index
