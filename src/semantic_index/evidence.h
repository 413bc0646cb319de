// Lexical evidence for a semantic query: the project files that hold the query's exact terms, read
// from the trigram index and scored by how many of the terms' trigrams each file holds, relative to
// how many distinct trigrams it has. It only ranks files; no file is read.
//
// Bounded by construction: candidates come from the posting lists of the three rarest query
// trigrams, at most kEvidenceLimitFew or kEvidenceLimitMany of them are scored (the lowest file
// ids), each with one bisection per query trigram, and at most kMaxLexicalHits remain.
//
// Pure: reads the index it is given and keeps nothing. Any thread, as long as the index does not
// change meanwhile.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "query_shape/query_shape.h"

namespace qor::search_index {
class SearchIndex;
}

namespace qor::semantic_index {

inline constexpr std::size_t kEvidenceLimitFew = 500;   // when one or two query trigrams are indexed
inline constexpr std::size_t kEvidenceLimitMany = 200;  // otherwise
inline constexpr std::size_t kMaxLexicalHits = 50;

struct LexicalHit {
  std::string path;  // as the trigram index records it
  float score = 0;   // above 0
};

struct LexicalEvidence {
  std::vector<LexicalHit> hits;  // highest score first; equal scores by ascending file id
  bool available = false;        // the trigram index exists and is ready
  bool capped = false;           // more candidate files existed than were scored
};

// The query's terms: for prose its words of at least 3 characters (repeats kept), for every other
// kind the query's lexical terms.
std::vector<std::string> evidence_terms(std::string_view query, query_shape::Kind kind);

// The evidence of `query` in `index`; unavailable (and empty) when there is no index or it is not
// ready.
LexicalEvidence gather_lexical_evidence(const search_index::SearchIndex* index, std::string_view query,
                                        query_shape::Kind kind);

}  // namespace qor::semantic_index
