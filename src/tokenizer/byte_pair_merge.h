// The byte-pair merge of one pre-tokenizer piece.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::tokenizer::claude {

// The number of tokens the merge leaves of `piece` (1 to its length; 0 for an empty piece).
//
// Repeatedly the adjacent pair of segments whose joined bytes have the lowest id merges, the
// leftmost on equal ids, until no joined pair is an entry. The pairs wait in a heap keyed by
// (id, start offset) over a linked list of segments, each merge changing at most three entries in
// place, so a piece of n bytes costs O(n log n) rather than a scan of all pairs per merge.
std::uint64_t merge_count(std::string_view piece);

}  // namespace qor::tokenizer::claude
