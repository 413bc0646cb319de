// EmbeddingModel: turns texts into embedding vectors with one of three backends chosen by the
// semantic section of the configuration: the local model (local_embed), an OpenAI-compatible
// endpoint or an Ollama endpoint.
//
// A remote request is outside input on both sides: the endpoint may be slow, overloaded or wrong,
// and its name may come to resolve elsewhere. So every request is bounded by the configured
// whole-request time-out, is tried at most three times (pauses of 500 and 1000 ms), checks the
// endpoint's host again and connects only to the addresses that passed, reads at most
// kMaxReplyBytes of reply, and quotes at most kMaxQuotedBodyBytes of an error body. The API key
// never appears in a returned text, even when the server echoes it.
//
// A failure worth waiting out (cannot connect, time-out, overload, model still loading) starts
// with kTransientMarker; callers search for it and try again later. Every other failure is final.
//
// Blocking. A model is used by one thread at a time and never shared; it is movable, so the
// build thread can hand its model on to the refresh worker.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/config.h"
#include "embedding/base_url.h"
#include "embedding/http_client.h"
#include "embedding/replies.h"
#include "local_embed/embedder.h"
#include "support/host_resolve.h"

namespace qor::embedding {

inline constexpr std::string_view kTransientMarker = "[transient] ";
inline constexpr int kMaxAttempts = 3;
// Room for a full batch of the widest vectors: 1024 vectors of 4096 numbers, each number written
// with full double precision, an exponent and a separator (32 bytes), plus 1 KiB per element for
// its other members.
inline constexpr std::size_t kMaxReplyBytes = 1024 * (kMaxEmbeddingDimension * 32 + 1024);
inline constexpr std::size_t kMaxQuotedBodyBytes = 1000;
inline constexpr std::size_t kQueryCacheCapacity = 1000;

// The query path's vectors of recent query texts, kept with the model that made them (a new
// model starts empty, so a changed backend never answers from old vectors). At most
// kQueryCacheCapacity entries; the earliest inserted goes first.
struct QueryVectorCache {
  std::unordered_map<std::string, Vector> vectors;
  std::deque<std::string> order;  // keys in insertion order
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  // The cached vector, counting a hit or a miss.
  const Vector* lookup(const std::string& query);
  void insert(const std::string& query, Vector vector);
};

// What tests replace; production uses the defaults.
struct EmbeddingModelOptions {
  // Resolves the endpoint's host for the check before each request.
  host_resolve::Resolver resolve = host_resolve::system_resolve;
  // Waits between attempts.
  std::function<void(std::chrono::milliseconds)> pause;
};

class EmbeddingModel {
 public:
  static tl::expected<EmbeddingModel, std::string> from_config(const config::SemanticConfig& semantic,
                                                               EmbeddingModelOptions options = {});

  // One vector per text, in input order; the texts go in one request. Callers check the result
  // with validate_embeddings.
  tl::expected<std::vector<Vector>, std::string> embed(std::vector<std::string> texts);

  // "fastembed", "openai_compatible" or "ollama".
  std::string_view backend_name() const;
  std::uint8_t backend_kind() const { return static_cast<std::uint8_t>(kind_); }
  const std::string& model() const { return model_; }
  const std::optional<std::string>& base_url() const { return base_url_; }  // as configured
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  std::uint64_t max_batch_size() const { return max_batch_size_; }
  // The URL remote requests are posted to; empty for the local backend.
  const std::string& endpoint() const { return endpoint_; }
  QueryVectorCache& query_cache() { return query_cache_; }
  // The local model itself for the local backend (its errors come without the batch prefix that
  // embed adds); null for a remote one.
  const local_embed::LocalEmbedder* local_embedder() const { return std::get_if<local_embed::LocalEmbedder>(&backend_); }

 private:
  struct Remote {
    std::string normalized_base_url;
    std::optional<std::string> api_key;  // read once at construction
  };

  EmbeddingModel(config::SemanticBackend kind, HttpClient client, EmbeddingModelOptions options)
      : kind_(kind), client_(std::move(client)), options_(std::move(options)) {}

  tl::expected<std::vector<Vector>, std::string> embed_remote(const std::vector<std::string>& texts);

  config::SemanticBackend kind_;
  std::variant<std::monostate, local_embed::LocalEmbedder, Remote> backend_;
  HttpClient client_;
  EmbeddingModelOptions options_;
  std::string model_;
  std::optional<std::string> base_url_;
  std::string endpoint_;
  std::uint64_t timeout_ms_ = 0;
  std::uint64_t max_batch_size_ = 0;
  QueryVectorCache query_cache_;
};

}  // namespace qor::embedding
