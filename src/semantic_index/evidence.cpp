/*
 * Ranks project files for a query from the trigram index alone. The query becomes terms, the terms
 * become distinct trigrams, and each trigram finds a posting list; the shortest lists choose the
 * candidate files, then all the lists are consulted to score each candidate. Posting lists and
 * candidate ids must ascend by file id, because the merging, the bisection and the order of ties
 * rest on it.
 */
#include "semantic_index/evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "search_index/index.h"
#include "search_index/trigram.h"
#include "support/text.h"

namespace qor::semantic_index {

namespace {

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // A reported length of zero still advances one byte and counts as one character, so the loop
  // also ends on malformed text.
  for (std::size_t i = 0; i < s.size(); ++n) i += std::max<std::size_t>(1, text::utf8_sequence_length(s, i));
  return n;
}

// The distinct trigrams of the terms, in first-seen order.
std::vector<std::uint32_t> term_trigrams(const std::vector<std::string>& terms) {
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  for (const std::string& term : terms) {
    search_index::for_each_trigram(term, [&](std::uint32_t key, std::uint8_t, std::size_t) {
      if (seen.insert(key).second) out.push_back(key);
    });
  }
  return out;
}

bool holds(search_index::PostingLists::List list, std::uint32_t id) {
  // Bisection needs the list in ascending file id; it lands on the first posting not below `id`,
  // which may be the end or a different file.
  auto it = std::lower_bound(list.begin(), list.end(), id,
                             [](const search_index::Posting& p, std::uint32_t v) { return p.file_id < v; });
  return it != list.end() && it->file_id == id;
}

}  // namespace

std::vector<std::string> evidence_terms(std::string_view query, query_shape::Kind kind) {
  if (kind != query_shape::Kind::NaturalLanguage) return query_shape::lexical_terms(query, kind);
  std::vector<std::string> words;
  for (std::string_view w : text::split_whitespace(query)) {
    // Counted in characters, not bytes: "né" takes three bytes but is two characters, so it is
    // dropped.
    if (scalar_count(w) >= 3) words.emplace_back(w);
  }
  return words;
}

LexicalEvidence gather_lexical_evidence(const search_index::SearchIndex* index, std::string_view query,
                                        query_shape::Kind kind) {
  LexicalEvidence ev;
  if (!index || !index->ready) return ev;
  // Set before the early returns below, so a query without usable trigrams reads as available with
  // no hits, unlike a missing index.
  ev.available = true;

  const std::vector<std::uint32_t> trigrams = term_trigrams(evidence_terms(query, kind));
  if (trigrams.empty() || index->postings.empty()) return ev;

  // The query's trigrams as the index holds them, rarest first; equal counts keep query order.
  struct Noted {
    std::uint32_t key;
    search_index::PostingLists::List list;
  };
  std::vector<Noted> noted;
  for (std::uint32_t key : trigrams) {
    const auto list = index->postings.find(key);
    if (!list.empty()) noted.push_back({key, list});
  }
  if (noted.empty()) return ev;
  std::stable_sort(noted.begin(), noted.end(),
                   [](const Noted& a, const Noted& b) { return a.list.size() < b.list.size(); });
  const std::size_t limit = noted.size() <= 2 ? kEvidenceLimitFew : kEvidenceLimitMany;

  std::vector<std::uint32_t> candidates;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, noted.size()); ++i) {
    std::vector<std::uint32_t> ids;
    ids.reserve(noted[i].list.size());
    for (const search_index::Posting& p : noted[i].list) {
      // The path lookup during scoring relies on this range check. Filtering keeps the ids
      // ascending, as the merge needs.
      if (p.file_id < index->files.size() && index->files[p.file_id].live()) ids.push_back(p.file_id);
    }
    candidates = search_index::union_sorted(candidates, ids);
  }
  // Must be recorded before the resize, which hides that anything was cut.
  ev.capped = candidates.size() > limit;
  if (candidates.size() > limit) candidates.resize(limit);

  // Every query trigram counts, indexed or not; a trigram without postings simply never hits.
  std::vector<search_index::PostingLists::List> lists;
  for (std::uint32_t key : trigrams) {
    const auto list = index->postings.find(key);
    if (!list.empty()) lists.push_back(list);
  }
  for (std::uint32_t id : candidates) {
    std::size_t hits = 0;
    for (const auto list : lists) hits += holds(list, id) ? 1 : 0;
    if (hits == 0) continue;
    const std::size_t c = id < index->file_trigrams.size() ? index->file_trigrams[id].size() : 0;
    // The logarithm damps file size: three hits score 3 / (1 + ln 100), about 0.54, in a file with
    // 100 distinct trigrams, and about 0.38 in one with 1000.
    const float score =
        static_cast<float>(hits) / (1.0f + std::log(static_cast<float>(std::max<std::size_t>(c, 1))));
    if (score > 0) ev.hits.push_back({index->files[id].path, score});
  }
  // Candidates were walked in ascending file id, so a stable sort leaves ties in that order.
  std::stable_sort(ev.hits.begin(), ev.hits.end(),
                   [](const LexicalHit& a, const LexicalHit& b) { return a.score > b.score; });
  if (ev.hits.size() > kMaxLexicalHits) ev.hits.resize(kMaxLexicalHits);
  return ev;
}

}  // namespace qor::semantic_index
