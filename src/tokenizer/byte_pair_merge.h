// The byte-pair merge of one pre-tokenizer piece.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::tokenizer::claude {

// The number of tokens the merge leaves of `piece` (1 to its length; 0 for an empty piece).
//
// Repeatedly the adjacent pair of segments whose joined bytes have the lowest id merges, the
// leftmost on equal ids, until no joined pair is an entry. Pieces of up to 24 bytes scan all pairs
// per merge. Longer ones keep their segments in a linked list and their pending pairs in one
// bucket per id, found through a bitmap, each bucket ordered by start; a merge adds at most two
// pairs, so a piece of n bytes costs about n log n at worst and close to linear time when its
// pairs arrive left to right, as runs of one character do.
//
// Memory: each thread that merges a long piece keeps a table of 65,536 buckets (about 4 MiB) and
// buffers of the longest piece it met, for the life of the thread.
std::uint64_t merge_count(std::string_view piece);

}  // namespace qor::tokenizer::claude
