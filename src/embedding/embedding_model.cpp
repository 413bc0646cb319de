/*
 * Builds an embedding model from the configuration and turns texts into vectors, either locally or
 * through an HTTP endpoint. from_config settles everything that stays fixed: backend, endpoint and
 * API key. embed then hands the texts to the local model or to embed_remote, which builds one
 * request and runs it in a loop of attempts. Each attempt checks the host afresh, pins the
 * addresses found, posts, and sorts the outcome into vectors, a final text or a Failed that says
 * whether to retry. Error texts from the remote path pass through scrub before they are returned
 * or logged.
 */
#include "embedding/embedding_model.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/http_status.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::embedding {
namespace {

constexpr std::string_view kLogTarget = "qor::semantic_index";
// One pause fewer than attempts: entry n follows failed attempt n + 1, and nothing is waited for
// after the last.
constexpr std::chrono::milliseconds kPauses[kMaxAttempts - 1] = {std::chrono::milliseconds(500),
                                                                 std::chrono::milliseconds(1000)};
constexpr std::string_view kRedacted = "[redacted]";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Expects a base without a final "/", as normalize_base_url gives it. A base ending in "/v1" gets
// "/embeddings"; one without it gets "/v1/embeddings", so the version is not doubled.
std::string endpoint_for(config::SemanticBackend kind, const std::string& base) {
  if (kind == config::SemanticBackend::OpenAiCompatible) {
    return base + (ends_with(base, "/v1") ? "/embeddings" : "/v1/embeddings");
  }
  return base + (ends_with(base, "/api") ? "/embed" : "/api/embed");
}

// Texts read from source files may hold bytes that are not UTF-8; they are sent with U+FFFD in
// their place rather than refused.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both parts are already serialised JSON, quotes and brackets included, so joining them gives a
// valid object. The order of the two members depends on the backend.
std::string request_body(config::SemanticBackend kind, const std::string& model, const std::vector<std::string>& texts) {
  const std::string input = json_text(texts);
  const std::string name = json_text(model);
  if (kind == config::SemanticBackend::OpenAiCompatible) return "{\"input\":" + input + ",\"model\":" + name + "}";
  return "{\"model\":" + name + ",\"input\":" + input + "}";
}

// Used on the API key, where a line break would end the authorization header early. A tab is let
// through.
bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return (c <= 0x1F && c != '\t') || c == 0x7F; });
}

// Every occurrence of the key replaced, so that an endpoint echoing it cannot carry it into a
// message, a log line or a status frame.
std::string scrub(std::string text, const std::optional<std::string>& key) {
  if (!key || key->empty()) return text;
  // Resumes after the inserted marker, because a key such as "red" occurs inside "[redacted]" and
  // would be found again without end. An empty key returned above, as it would match everywhere.
  for (std::size_t at = text.find(*key); at != std::string::npos; at = text.find(*key, at + kRedacted.size())) {
    text.replace(at, key->size(), kRedacted);
  }
  return text;
}

// An error body as a message quotes it: valid UTF-8, no key, at most kMaxQuotedBodyBytes of it.
std::string quote_body(std::string_view body, const std::optional<std::string>& key) {
  // The key must go before the cut: a key lying across the limit would otherwise leave its first
  // part behind, which the later scrub of the whole message could not recognise.
  const std::string clean = scrub(text::to_utf8_lossy(body), key);
  const std::string_view cut = text::truncate_utf8(clean, kMaxQuotedBodyBytes);
  if (cut.size() == clean.size()) return clean;
  return fmt::format("{}… ({} bytes in all)", cut, body.size());
}

std::string status_text(long status) {
  const std::string_view phrase = http_status::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// How one attempt ended when it did not give vectors.
struct Failed {
  std::string text;  // without the marker
  // Whether this call tries again. It is separate from `transient`, which puts kTransientMarker on
  // the returned text: a time-out while sending is transient but not retried.
  bool retry = false;
  bool transient = false;
};

}  // namespace

// The pointer leads into the map. It stays valid while other entries are added, but not once its
// own entry is evicted.
const Vector* QueryVectorCache::lookup(const std::string& query) {
  auto it = vectors.find(query);
  if (it == vectors.end()) {
    ++misses;
    return nullptr;
  }
  ++hits;
  return &it->second;
}

void QueryVectorCache::insert(const std::string& query, Vector vector) {
  auto [it, added] = vectors.insert_or_assign(query, std::move(vector));
  // A known query gets its new vector but keeps its place in `order`. Each key thus stands there
  // once, and the 1001st distinct query evicts exactly the earliest one.
  if (!added) return;
  order.push_back(query);
  while (order.size() > kQueryCacheCapacity) {
    vectors.erase(order.front());
    order.pop_front();
  }
}

tl::expected<EmbeddingModel, std::string> EmbeddingModel::from_config(const config::SemanticConfig& semantic,
                                                                      EmbeddingModelOptions options) {
  const std::uint64_t timeout_ms = semantic.effective_timeout_ms();
  const std::uint64_t batch = semantic.effective_max_batch_size();
  std::optional<std::string> key_env;
  if (semantic.api_key_env) {
    const std::string_view trimmed = text::trim_whitespace(*semantic.api_key_env);
    if (!trimmed.empty()) key_env = std::string(trimmed);
  }
  auto client = HttpClient::create(std::chrono::milliseconds(timeout_ms));
  if (!client) return tl::unexpected(fmt::format("failed to configure embedding client: {}", client.error()));
  if (!options.pause) options.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  EmbeddingModel m(semantic.backend, std::move(*client), std::move(options));
  m.model_ = semantic.model;
  m.base_url_ = semantic.base_url;
  m.timeout_ms_ = timeout_ms;
  m.max_batch_size_ = batch;
  // The local backend returns here, so it needs no base_url and its endpoint stays empty.
  if (semantic.backend == config::SemanticBackend::Fastembed) {
    auto local = local_embed::LocalEmbedder::create(semantic.model);
    if (!local) return tl::unexpected(local.error());
    m.backend_.emplace<local_embed::LocalEmbedder>(std::move(*local));
    return m;
  }
  const bool openai = semantic.backend == config::SemanticBackend::OpenAiCompatible;
  const std::string_view backend = config::semantic_backend_name(semantic.backend);
  if (!semantic.base_url) return tl::unexpected(fmt::format("base_url is required for {} backend", backend));
  auto normalized = normalize_base_url(*semantic.base_url);
  if (!normalized) return tl::unexpected(normalized.error());
  Remote remote;
  remote.normalized_base_url = std::move(*normalized);
  // Only the OpenAI-compatible backend reads a key; a configured api_key_env is ignored for
  // Ollama.
  if (openai && key_env) {
    const char* value = std::getenv(key_env->c_str());
    if (!value || !text::is_valid_utf8(value)) {
      return tl::unexpected(fmt::format("missing api_key_env '{}' for openai_compatible backend", *key_env));
    }
    // Copied, since a later change of the environment may invalidate the pointer from getenv.
    remote.api_key = std::string(value);
  }
  // configure checked the host when it accepted the URL, but a model may be built from any
  // configuration: an address that may never be reached fails here already.
  if (auto check = check_base_url_host(*semantic.base_url, m.options_.resolve); !check) {
    return tl::unexpected(check.error());
  }
  m.endpoint_ = endpoint_for(semantic.backend, remote.normalized_base_url);
  m.backend_.emplace<Remote>(std::move(remote));
  return m;
}

std::string_view EmbeddingModel::backend_name() const { return config::semantic_backend_name(kind_); }

tl::expected<std::vector<Vector>, std::string> EmbeddingModel::embed(std::vector<std::string> texts) {
  if (auto* local = std::get_if<local_embed::LocalEmbedder>(&backend_)) {
    auto vectors = local->embed(texts);
    if (!vectors) return tl::unexpected(fmt::format("failed to embed batch: {}", vectors.error()));
    return std::move(*vectors);
  }
  return embed_remote(texts);
}

tl::expected<std::vector<Vector>, std::string> EmbeddingModel::embed_remote(const std::vector<std::string>& texts) {
  // Holds because from_config stores a Remote before it returns any model that is not local.
  const Remote& remote = std::get<Remote>(backend_);
  const bool openai = kind_ == config::SemanticBackend::OpenAiCompatible;
  const std::string_view name = openai ? "openai compatible" : "ollama";
  const std::optional<std::string>& key = remote.api_key;

  // Built once for all attempts; only the pin changes between them.
  HttpRequest request;
  request.url = endpoint_;
  request.body = request_body(kind_, model_, texts);
  request.max_body_bytes = kMaxReplyBytes;
  request.headers.push_back("content-type: application/json");
  if (key) request.headers.push_back("authorization: Bearer " + *key);

  // One attempt: vectors, a final answer (a refused host, a bad reply), or a failure to classify.
  const auto attempt = [&]() -> tl::expected<std::vector<Vector>, std::variant<std::string, Failed>> {
    if (key && has_control_byte(*key)) {
      return tl::unexpected(Failed{fmt::format("{} request failed: {}", name,
                                               "the API key contains a control character and cannot be sent"),
                                   false, false});
    }
    auto check = check_base_url_host(*base_url_, options_.resolve);
    // A plain string is final: the loop below returns it without a retry or a marker.
    if (!check) return tl::unexpected(check.error());
    if (check->lookup_error) {
      return tl::unexpected(Failed{fmt::format("{} request failed: could not resolve host '{}': {}", name, check->name,
                                               *check->lookup_error),
                                   true, true});
    }
    // The pin must come from the check just made, not from an earlier attempt.
    request.pin.reset();
    if (!check->addresses.empty()) {
      request.pin = host_resolve::curl_resolve_entry(check->name, check->port, check->addresses);
    }
    auto reply = client_.post(request);
    if (!reply) {
      const HttpFailure& f = reply.error();
      using Cause = HttpFailure::Cause;
      // Before a reply arrives, only a failed connection is retried. A time-out ends the call at
      // once but keeps the marker, so the caller can come back later. While the reply is being
      // read, both are retried.
      if (f.stage == HttpFailure::Stage::Send) {
        return tl::unexpected(Failed{fmt::format("{} request failed: {}", name, f.text), f.cause == Cause::Connect,
                                     f.cause == Cause::Connect || f.cause == Cause::Timeout});
      }
      const bool passing = f.cause != Cause::Other;
      return tl::unexpected(Failed{fmt::format("{} response read failed: {}", name, f.text), passing, passing});
    }
    const long status = reply->status;
    if (status >= 200 && status <= 299) {
      auto vectors = openai ? read_openai_reply(reply->body, texts.size()) : read_ollama_reply(reply->body, texts.size());
      if (!vectors) return tl::unexpected(vectors.error());
      return std::move(*vectors);
    }
    // Status 429 and 5xx are worth waiting out; any other status is only when the body says the
    // model is loading. The range test comes before the cast, which would turn 70000 into 4464.
    const bool passing = status == 429 || (status >= 500 && status <= 599) ||
                         (status >= 0 && status <= 0xFFFF &&
                          is_model_loading_response(static_cast<std::uint16_t>(status), reply->body));
    return tl::unexpected(Failed{fmt::format("{} request failed (HTTP {}): {}", name, status_text(status),
                                             quote_body(reply->body, key)),
                                 passing, passing});
  };

  // Every text leaving here is valid UTF-8 and free of the key.
  const auto finish = [&](std::string text) { return scrub(text::to_utf8_lossy(text), key); };
  // Leaves only by returning. With three attempts, n = 0 waits 500 ms, n = 1 waits 1000 ms, and n
  // = 2 returns its failure, so kPauses is never read past its end.
  for (int n = 0;; ++n) {
    auto result = attempt();
    if (result) return std::move(*result);
    if (auto* final_text = std::get_if<std::string>(&result.error())) return tl::unexpected(finish(*final_text));
    const Failed& f = std::get<Failed>(result.error());
    if (!f.retry || n + 1 == kMaxAttempts) {
      return tl::unexpected(finish(fmt::format("{}{}", f.transient ? kTransientMarker : "", f.text)));
    }
    log::debug(kLogTarget, "embedding request attempt {} of {} failed, retrying in {} ms: {}", n + 1, kMaxAttempts,
               kPauses[n].count(), finish(f.text));
    options_.pause(kPauses[n]);
  }
}

}  // namespace qor::embedding
