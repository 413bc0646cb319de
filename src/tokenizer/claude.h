// Token counts of texts as the byte-level byte-pair-encoding tokenizer with the built-in Claude
// vocabulary splits them. Only counts leave this module; token ids never do.
//
// This folder is a component of its own (the CMake library qor_tokenizer): it includes and links
// nothing else of qor, only PCRE2 for the pre-tokenizer's look-ahead and Unicode classes.
//
// Threading: count_tokens may run on any thread at once. Its three tables (the compiled pattern,
// the text index, the byte index) are built on first use, each once; later counts take no lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::tokenizer::claude {

// The number of tokens of `text`. Never fails and keeps nothing of the text. Bytes that are not
// UTF-8 count as U+FFFD each maximal invalid sequence, as a lossy decoding would show them.
//
// Cost: one hash lookup per pre-tokenizer piece that is a vocabulary entry; other pieces are
// merged in O(n log n) of their length, so a single 128 KiB piece counts in milliseconds.
std::uint64_t count_tokens(std::string_view text);

}  // namespace qor::tokenizer::claude
