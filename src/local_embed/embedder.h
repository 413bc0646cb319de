// The local embedding backend: sentence vectors for texts, computed in-process with the
// all-MiniLM-L6-v2 model in ONNX form and the model's own tokenizer definition.
//
// create() is slow (it checks and loads the runtime library, may download the model, and loads
// the session): build one embedder and keep it. embed() changes nothing in the embedder and takes
// no lock; one embedder is used from one thread at a time, and two embedders (the index build's
// and the query path's) may run at the same time, sharing only the loaded runtime.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "local_embed/ort_api.h"
#include "local_embed/tokenizer.h"

namespace qor::local_embed {

inline constexpr std::size_t kMaxTokens = 512;
// rows × width² of one run.
inline constexpr std::uint64_t kChunkCostLimit = 4'000'000;

using Vector = std::vector<float>;

// The runs of one embed call: consecutive encodings, given as [start, start + count).
struct ChunkSpan {
  std::size_t start, count;
};
// Groups encodings of the given lengths into runs whose rows × width² stays within the limit
// (one encoding always runs, whatever its width).
std::vector<ChunkSpan> plan_chunks(const std::vector<std::size_t>& lengths);

// max(1, ceil(p / 2)) for the processors p this process may use (affinity and CPU quota honoured).
int intra_op_threads();

class LocalEmbedder {
 public:
  // Accepts "all-MiniLM-L6-v2" and "all-minilm-l6-v2". The error text is the one the caller passes
  // on unchanged.
  static tl::expected<LocalEmbedder, std::string> create(const std::string& model_name);

  // One unit vector per text, in order; an empty list touches neither tokenizer nor runtime.
  tl::expected<std::vector<Vector>, std::string> embed(const std::vector<std::string>& texts) const;
  tl::expected<std::vector<Vector>, std::string> embed_chunk(const Encoding* encodings, std::size_t count) const;

  bool has_token_type_ids() const { return has_token_type_ids_; }

 private:
  LocalEmbedder(ort::Session session, Tokenizer tokenizer, const ort::Runtime* rt, bool has_token_type_ids)
      : session_(std::move(session)), tokenizer_(std::move(tokenizer)), rt_(rt), has_token_type_ids_(has_token_type_ids) {}

  ort::Session session_;
  Tokenizer tokenizer_;
  const ort::Runtime* rt_;
  bool has_token_type_ids_;
};

}  // namespace qor::local_embed
