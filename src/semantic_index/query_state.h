// The query side of semantic search, kept across requests on the main thread: the embedding model
// made from the configuration on the first query that needs a vector (its query-vector cache lives
// and dies with it), and the entry norms of the index last ranked. A new configure drops both: a
// changed backend must never answer from the old model's vectors.
#pragma once

#include <optional>

#include "embedding/embedding_model.h"
#include "semantic_index/rank.h"

namespace qor::semantic_index {

struct SemanticQueryState {
  std::optional<embedding::EmbeddingModel> model;
  ScanNorms norms;

  void reset() {
    model.reset();
    norms = ScanNorms{};
  }
};

}  // namespace qor::semantic_index
