/*
 * Walks a syntax tree once and records for each node the indices of its parent, previous sibling
 * and enclosing scope. Entries lie in pre-order in one vector, a hash table leads from a node's id
 * to its entry, and scopes sit in a list of their own. The queries go through find and then follow
 * those indices. Table memory passes from a dropped index to the next one built on that thread.
 */
#include "parser/tree_index.h"

#include <algorithm>
#include <cstdint>

#include "parser/tree_walk.h"

namespace qor::parser {

// Tables kept for the thread's next index; larger ones are freed rather than held.
struct TreeIndex::Spare {
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 16;
  std::vector<Entry> entries;
  std::vector<std::uint32_t> slots;
};

TreeIndex::Spare& TreeIndex::spare() {
  thread_local Spare kept;
  return kept;
}

TreeIndex::~TreeIndex() {
  if (entries_.capacity() == 0 || entries_.capacity() > Spare::kMaxEntries) return;
  Spare& kept = spare();
  if (entries_.capacity() > kept.entries.capacity()) kept.entries = std::move(entries_);
  // An index of 65,536 nodes gets 131,072 slots, so the slot bound is twice the entry bound.
  if (slots_.capacity() <= 2 * Spare::kMaxEntries && slots_.capacity() > kept.slots.capacity()) {
    kept.slots = std::move(slots_);
  }
}

TreeIndex::TreeIndex(TSNode root, const ScopeName& scope_name, const NodeVisit& also) {
  if (ts_node_is_null(root)) return;
  Spare& kept = spare();
  // Taking the spare tables leaves none behind: a second index built on this thread while this one
  // lives allocates its own.
  entries_ = std::move(kept.entries);
  entries_.clear();
  slots_ = std::move(kept.slots);
  // Every node gets an entry: sized once, the table never grows while the tree is walked.
  const std::uint32_t nodes = ts_node_descendant_count(root);
  entries_.reserve(nodes);
  // At least two slots per node, in a power of two so that a mask can wrap the probe: 100 nodes
  // ask for 200 and get 256.
  std::size_t table = 16;
  while (table < std::size_t{nodes} * 2) table *= 2;
  slots_.assign(table, kNone);
  mask_ = table - 1;
  auto add = [&](TSNode node, std::uint32_t parent, std::uint32_t prev) {
    Entry entry{node, parent, prev, kNone, kNone};
    if (parent != kNone) {
      const Entry& up = entries_[parent];
      // What the parent opens wins over what the parent lies in. The node's own scope goes into
      // opens, so its chain never holds its own name.
      entry.scope = up.opens != kNone ? up.opens : up.scope;
    }
    if (scope_name) {
      if (auto name = scope_name(node, parent == kNone ? TSNode{} : entries_[parent].node)) {
        // The conditional yields a temporary, not a reference into scopes_, so outer stays valid
        // when push_back moves the list.
        const ScopeChain& outer = entry.scope == kNone ? ScopeChain() : scopes_[entry.scope].chain;
        scopes_.push_back(Scope{outer.extended(std::move(*name))});
        entry.opens = static_cast<std::uint32_t>(scopes_.size() - 1);
      }
    }
    // The entry goes in before its id, because add_id compares ids through entries_.
    entries_.push_back(entry);
    const auto index = static_cast<std::uint32_t>(entries_.size() - 1);
    add_id(node.id, index);
    return index;
  };

  std::vector<std::uint32_t> path;  // the entries of the entered nodes: the current node's ancestors
  std::uint32_t previous = kNone;   // the last finished child of path.back()
  walk_tree(
      root, {},
      [&](TSNode node, const WalkPlace& at) {
        if (also) also(node, at.depth);
        path.push_back(add(node, path.empty() ? kNone : path.back(), previous));
        // A node's first child has no earlier sibling. Every visit descends, so the leave step
        // below runs for leaves too and hands each finished node to the next sibling.
        previous = kNone;
        return Walk::Descend;
      },
      [&](TSNode) {
        previous = path.back();
        path.pop_back();
      });
}

namespace {

std::size_t slot_of(const void* id) {
  // Ids are addresses of 8-byte-aligned records: the low bits carry nothing.
  auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
  bits ^= bits >> 29;
  bits *= 0xbf58476d1ce4e5b9ULL;
  return static_cast<std::size_t>(bits ^ (bits >> 32));
}

}  // namespace

void TreeIndex::add_id(const void* id, std::uint32_t index) {
  if (entries_.size() * 2 > slots_.size()) {
    // More nodes than the tree counted: never expected, but a full table would never end a probe.
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, kNone);
    mask_ = slots_.size() - 1;
    for (std::uint32_t held : old) {
      if (held == kNone) continue;
      std::size_t at = slot_of(entries_[held].node.id) & mask_;
      while (slots_[at] != kNone) at = (at + 1) & mask_;
      slots_[at] = held;
    }
  }
  for (std::size_t at = slot_of(id) & mask_;; at = (at + 1) & mask_) {
    const std::uint32_t held = slots_[at];
    if (held == kNone) {
      slots_[at] = index;
      return;
    }
    if (entries_[held].node.id == id) return;  // the first entry of an id stays
  }
}

std::optional<std::uint32_t> TreeIndex::find(TSNode node) const {
  if (ts_node_is_null(node) || slots_.empty()) return std::nullopt;
  // Ids are never removed, so a free slot proves that the id is absent.
  for (std::size_t at = slot_of(node.id) & mask_;; at = (at + 1) & mask_) {
    const std::uint32_t held = slots_[at];
    if (held == kNone) return std::nullopt;
    if (entries_[held].node.id == node.id) return held;
  }
}

TSNode TreeIndex::parent(TSNode node) const {
  auto at = find(node);
  if (!at || entries_[*at].parent == kNone) return TSNode{};
  return entries_[entries_[*at].parent].node;
}

TSNode TreeIndex::prev_sibling(TSNode node) const {
  auto at = find(node);
  if (!at || entries_[*at].prev == kNone) return TSNode{};
  return entries_[entries_[*at].prev].node;
}

ScopeChain TreeIndex::scope_chain(TSNode node) const {
  auto at = find(node);
  if (!at || entries_[*at].scope == kNone) return ScopeChain();
  return scopes_[entries_[*at].scope].chain;
}

}  // namespace qor::parser
