// A WordPiece tokenizer built from a `tokenizer.json` definition file, as the file declares it:
// its added tokens (matched in the raw text before anything else), the BERT, case, accent and
// Replace normalisers, the BERT, whitespace and Split pre-tokenisers (alone or in sequences), the
// WordPiece vocabulary, the template or BERT post-processor that
// adds the special tokens, and the file's padding (batch-longest or fixed, either side). Only
// single texts are encoded; the caller sets the truncation.
//
// Reads no file after loading and changes nothing while encoding: one tokenizer may encode on
// several threads at once. Unicode data (decomposition, categories, case) comes from utf8proc.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor::local_embed {

// One text's tokens: ids and attention mask (1 for a real token, 0 for padding), of equal length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;
  std::size_t size() const { return ids.size(); }
};

class Tokenizer {
 public:
  // The error is the reason alone (the caller names the file).
  static tl::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  static tl::expected<Tokenizer, std::string> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // At most `max_length` tokens per text, special tokens included; the excess is cut from the
  // end of the text. Fails when the special tokens alone would not fit.
  tl::expected<void, std::string> set_truncation(std::size_t max_length);

  // Encodes every text with its special tokens, truncated, then pads the batch as the file says.
  tl::expected<std::vector<Encoding>, std::string> encode_batch(const std::vector<std::string>& texts) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::local_embed
