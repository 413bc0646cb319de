// The pre-tokenizer's pattern as the vocabulary's own definition writes it. The table generator
// compares it with the vocabulary file, so a vocabulary that splits text differently fails the
// build instead of miscounting.
#pragma once

#include <string_view>

namespace qor::tokenizer::claude {

inline constexpr std::string_view pretokenizer_pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace qor::tokenizer::claude
