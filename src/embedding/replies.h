// Reading and judging what an embedding endpoint answers: the two reply shapes (OpenAI-style
// "data" elements, Ollama "embeddings"), the model-loading answers worth waiting out, and the
// check every batch reply passes before its vectors are used. Pure functions; any thread.
//
// Replies are read straight into float vectors without building a JSON tree: a full batch is
// tens of megabytes of numbers.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::embedding {

using Vector = std::vector<float>;

inline constexpr std::size_t kMaxEmbeddingDimension = 4096;

// The vectors of an OpenAI-compatible reply in input order (by each element's `index` when it
// has one), checked against the number of inputs.
tl::expected<std::vector<Vector>, std::string> read_openai_reply(std::string_view body, std::size_t inputs);
// The vectors of an Ollama reply in reply order, checked against the number of inputs.
tl::expected<std::vector<Vector>, std::string> read_ollama_reply(std::string_view body, std::size_t inputs);

// Whether a failed reply says the server is still loading its model (only for 400, 408, 409,
// 423 and 425).
bool is_model_loading_response(std::uint16_t status, std::string_view body);

// The count and dimension check of a batch reply: `expected` vectors of one length in 1..=4096.
tl::expected<void, std::string> validate_embeddings(const std::vector<Vector>& vectors, std::size_t expected);

}  // namespace qor::embedding
