#include "embedding/embedding_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "embedding/embedding_test_support.h"
#include "test_paths.h"

namespace qor::embedding {
namespace {

using config::SemanticBackend;
using json = nlohmann::json;
using std::chrono::milliseconds;
using test::FakeEndpoint;
using test::remote_config;
using test::ScopedEnv;

constexpr SemanticBackend kOpenAi = SemanticBackend::OpenAiCompatible;
constexpr SemanticBackend kOllama = SemanticBackend::Ollama;

// An exact text, or with a trailing "…" the start of one.
void expect_text(const std::string& got, const std::string& want) {
  const std::string ellipsis = "…";
  if (want.ends_with(ellipsis)) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - ellipsis.size()))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Keeps proxies of the environment away from the loopback server and records the pauses.
class Remote : public testing::Test {
 protected:
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  // Filled by the callback from options() instead of sleeping; it is never cleared, so several
  // models in one test add to the same list.
  std::vector<milliseconds> pauses;

  EmbeddingModelOptions options(host_resolve::Resolver resolve = host_resolve::system_resolve) {
    // The callback holds this, so a model must not outlive the fixture that built its options.
    return EmbeddingModelOptions{std::move(resolve), [this](milliseconds d) { pauses.push_back(d); }};
  }
  EmbeddingModel model(const config::SemanticConfig& c, host_resolve::Resolver resolve = host_resolve::system_resolve) {
    auto m = EmbeddingModel::from_config(c, options(std::move(resolve)));
    EXPECT_TRUE(m) << m.error();
    return std::move(*m);
  }
};

struct OutcomeCase {
  const char* name;
  SemanticBackend backend;
  json plan;  // null: nothing listens on the port
  std::uint64_t timeout_ms;
  std::size_t requests;  // how many reached the server
  std::vector<int> pauses_ms;
  std::string error;  // empty: the vectors [[1, 2]] come back
};

// WithParamInterface and not TestWithParam, because Remote already brings testing::Test and a
// second copy of that base would make the fixture ambiguous.
class RemoteOutcomes : public Remote, public testing::WithParamInterface<OutcomeCase> {};

// Runs one row of the table below: the result or error text, then the pauses, then the number of
// requests the server logged. Pauses and requests together tell a retry from a single attempt:
// {500, 1000} goes with three attempts.
TEST_P(RemoteOutcomes, AttemptsPausesAndFinalText) {
  const OutcomeCase& c = GetParam();
  std::optional<FakeEndpoint> server;
  std::string base = fmt::format("http://127.0.0.1:{}", test::closed_port());
  // The optional stands outside the if so that the server lives until its log has been read;
  // without a plan the URL keeps a port nobody listens on and no request count is checked.
  if (!c.plan.is_null()) base = server.emplace(c.plan).url();
  auto cfg = remote_config(c.backend, base);
  cfg.timeout_ms = c.timeout_ms;
  EmbeddingModel m = model(cfg);
  auto got = m.embed({"alpha"});
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<Vector>{{1, 2}}));
  } else {
    ASSERT_FALSE(got);
    expect_text(got.error(), c.error);
  }
  std::vector<milliseconds> want_pauses;
  for (int p : c.pauses_ms) want_pauses.emplace_back(p);
  EXPECT_EQ(pauses, want_pauses);
  if (server) {
    EXPECT_EQ(server->requests().size(), c.requests);
  }
}

const json kOk = {{"vectors", {{1, 2}}}};
const json kOllamaOk = {{"body", R"({"embeddings":[[1,2]]})"}};
const std::string kLoading = R"({"error":"Model is loading"})";

// At most three attempts are made, with pauses of 500 and 1000 ms between them. Status 503, 429
// and 599, a loading body on 400, a refused port and a cut body are tried again; 401, 404, a
// redirect and an oversized, malformed or miscounted reply end at once. A timeout is marked
// [transient] too but is not repeated, so that mark alone does not mean that pauses took place. A
// plan with fewer replies than attempts repeats its last one, as the three requests of
// loading_json_persists show.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteOutcomes,
    testing::Values(
        OutcomeCase{"status_503_three_times", kOpenAi,
                    {{{"status", 503}, {"body", "busy 1"}}, {{"status", 503}, {"body", "busy 2"}},
                     {{"status", 503}, {"body", "busy 3"}}},
                    0, 3, {500, 1000},
                    "[transient] openai compatible request failed (HTTP 503 Service Unavailable): busy 3"},
        OutcomeCase{"status_401_at_once", kOpenAi, {{{"status", 401}, {"body", "no key"}}}, 0, 1, {},
                    "openai compatible request failed (HTTP 401 Unauthorized): no key"},
        OutcomeCase{"status_429_then_vectors", kOpenAi, {{{"status", 429}, {"body", "slow down"}}, kOk}, 0, 2, {500},
                    ""},
        OutcomeCase{"loading_json_persists", kOllama, {{{"status", 400}, {"body", kLoading}}}, 0, 3, {500, 1000},
                    "[transient] ollama request failed (HTTP 400 Bad Request): " + kLoading},
        OutcomeCase{"loading_plain_then_vectors", kOllama, {{{"status", 400}, {"body", "Model is loading"}}, kOllamaOk},
                    0, 2, {500}, ""},
        OutcomeCase{"status_404_with_loading_body", kOllama, {{{"status", 404}, {"body", kLoading}}}, 0, 1, {},
                    "ollama request failed (HTTP 404 Not Found): " + kLoading},
        OutcomeCase{"redirect_not_followed", kOpenAi,
                    {{{"status", 302}, {"headers", {{"Location", "/v1/embeddings"}}}}, kOk}, 0, 1, {},
                    "openai compatible request failed (HTTP 302 Found): "},
        OutcomeCase{"status_without_reason_phrase", kOpenAi, {{{"status", 599}, {"body", "odd"}}}, 0, 3, {500, 1000},
                    "[transient] openai compatible request failed (HTTP 599 <unknown status code>): odd"},
        OutcomeCase{"port_refused", kOpenAi, nullptr, 0, 0, {500, 1000},
                    "[transient] openai compatible request failed: …"},
        OutcomeCase{"no_reply_within_time_out", kOllama, {{{"mode", "hang"}}}, 300, 1, {},
                    "[transient] ollama request failed: …"},
        OutcomeCase{"body_cut_short", kOpenAi, {{{"mode", "cut"}, {"vectors", {{1, 2}}}}}, 0, 3, {500, 1000},
                    "[transient] openai compatible response read failed: …"},
        OutcomeCase{"reply_larger_than_the_cap", kOpenAi, {{{"mode", "huge"}}}, 0, 1, {},
                    fmt::format("openai compatible response read failed: reply body larger than {} bytes",
                                kMaxReplyBytes)},
        OutcomeCase{"malformed_reply_is_final", kOpenAi, {{{"body", "<html>ok</html>"}}}, 0, 1, {},
                    "invalid openai compatible response: …"},
        OutcomeCase{"wrong_count_is_final", kOllama, {{{"body", R"({"embeddings":[[1],[2]]})"}}}, 0, 1, {},
                    "ollama response returned 2 embeddings for 1 inputs"}),
    [](const testing::TestParamInfo<OutcomeCase>& i) { return std::string(i.param.name); });

TEST_F(Remote, RequestsCarryTheBodyInKeyOrderAndTheKeyOnlyToOpenAi) {
  // The key is set for both backends, so its absence from the Ollama request shows that the
  // backend leaves it out, not that there was none to send.
  ScopedEnv key("QOR_TEST_EMBED_KEY", "sk-test");
  struct Case {
    SemanticBackend backend;
    std::string suffix;  // of the base URL
    std::string path;
    // Compared as raw text, which makes the key order part of the check: input before model for
    // OpenAI, model before input for Ollama.
    std::string body;
    std::optional<std::string> authorization;
  } cases[] = {
      {kOpenAi, "/v1/", "/v1/embeddings", "{\"input\":[\"a\",\"b\xc3\xa9\"],\"model\":\"test-model\"}", "Bearer sk-test"},
      {kOllama, "/api", "/api/embed", "{\"model\":\"test-model\",\"input\":[\"a\",\"b\xc3\xa9\"]}", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeEndpoint server(json::array({c.backend == kOpenAi ? kOk : kOllamaOk}));
    // The blanks around the variable name must be trimmed, or the lookup would fail and no model
    // would be built.
    EmbeddingModel m = model(remote_config(c.backend, server.url(c.suffix), "  QOR_TEST_EMBED_KEY "));
    auto got = m.embed({"a", "b\xc3\xa9"});
    // The server answers one vector; only the request matters here.
    (void)got;
    auto requests = server.requests();
    // Two inputs against one vector is a wrong count, which is final, so one request is logged and
    // not three.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], c.path);
    EXPECT_EQ(requests[0]["body"], c.body);
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    if (c.authorization) {
      EXPECT_EQ(requests[0]["headers"]["authorization"], *c.authorization);
    } else {
      EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    }
  }
}

// Shows how the endpoint is derived from the base URL. A closing /v1 or /api is reused and not
// doubled, so the path /x/api// ends as /x/api/embed, and port 443 is dropped as the https
// default. The path keeps its case (/Base) while the host is lowered. The failing rows stop in
// from_config, before any request.
TEST_F(Remote, EndpointsAndConstructionFailures) {
  struct Case {
    SemanticBackend backend;
    std::optional<std::string> base_url;
    std::string endpoint_or_error;
    bool ok;
  } cases[] = {
      {kOpenAi, "http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1/embeddings", true},
      {kOpenAi, "http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/embeddings", true},
      {kOpenAi, "HTTP://LOCALHOST:80/Base/", "http://localhost/Base/v1/embeddings", true},
      {kOllama, "HTTP://LOCALHOST:11434/", "http://localhost:11434/api/embed", true},
      {kOllama, "http://localhost:11434/api", "http://localhost:11434/api/embed", true},
      {kOllama, "https://models.localhost:443/x/api//", "https://models.localhost/x/api/embed", true},
      {kOpenAi, "ftp://localhost/v1", "unsupported URL scheme 'ftp' — only http:// and https:// are allowed", false},
      {kOpenAi, std::nullopt, "base_url is required for openai_compatible backend", false},
      {kOllama, std::nullopt, "base_url is required for ollama backend", false},
      {kOpenAi, "not a url", "invalid base_url 'not a url': …", false},
      {kOllama, "http://0.0.0.0:9",
       "base_url 'http://0.0.0.0:9' resolves to a private/reserved IP — only loopback (127.0.0.1) and public endpoints "
       "are allowed",
       false},
      {kOpenAi, "http://printer.local/",
       "base_url host 'printer.local' is an mDNS name — only loopback (localhost / 127.0.0.1) and public endpoints are "
       "allowed",
       false},
  };
  for (const Case& c : cases) {
    config::SemanticConfig cfg;
    cfg.backend = c.backend;
    cfg.base_url = c.base_url;
    auto m = EmbeddingModel::from_config(cfg, options());
    SCOPED_TRACE(c.base_url.value_or("(none)"));
    if (c.ok) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->endpoint(), c.endpoint_or_error);
      EXPECT_EQ(m->base_url(), c.base_url);  // recorded as configured
    } else {
      ASSERT_FALSE(m);
      expect_text(m.error(), c.endpoint_or_error);
    }
  }
}

// Covers the name and the value of the key variable: bytes that are not valid UTF-8, here ff fe,
// get the same error as an unset variable, while a name of blanks only means that no key is
// wanted.
TEST_F(Remote, ApiKeyVariable) {
  FakeEndpoint server(json::array({kOk}));
  struct Case {
    std::string env_name;
    std::optional<std::string> value;  // nullopt: unset
    std::string error;                 // empty: built
    bool sends_key;
  } cases[] = {
      {"QOR_TEST_UNSET_KEY", std::nullopt, "missing api_key_env 'QOR_TEST_UNSET_KEY' for openai_compatible backend",
       false},
      {"QOR_TEST_BAD_KEY", std::string("\xff\xfe"), "missing api_key_env 'QOR_TEST_BAD_KEY' for openai_compatible backend",
       false},
      {"   ", std::nullopt, "", false},  // blanks only: no key at all
      {"QOR_TEST_SET_KEY", std::string(" spaced-key"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env_name);
    std::optional<ScopedEnv> env;
    if (c.env_name != "   ") env.emplace(c.env_name, c.value);
    auto m = EmbeddingModel::from_config(remote_config(kOpenAi, server.url(), c.env_name), options());
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(m->embed({"alpha"}));
    // One server is shared by the rows and its log grows, so only the last entry belongs to this
    // one.
    const json last = server.requests().back();
    if (c.sends_key) {
      EXPECT_EQ(last["headers"]["authorization"], "Bearer  spaced-key");  // the value as it is
    } else {
      EXPECT_FALSE(last["headers"].contains("authorization"));
    }
  }
}

// CR LF inside a header value would end the header and begin another. The key is refused before
// anything is sent, as a final error: no pause is recorded and the server's log stays empty.
TEST_F(Remote, AKeyWithAControlByteIsNeverSent) {
  FakeEndpoint server(json::array({kOk}));
  ScopedEnv key("QOR_TEST_EMBED_KEY", "sk-1\r\nX-Injected: yes");
  EmbeddingModel m = model(remote_config(kOpenAi, server.url(), "QOR_TEST_EMBED_KEY"));
  auto got = m.embed({"alpha"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "openai compatible request failed: the API key contains a control character and cannot be sent");
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Remote, TheHostIsCheckedAndPinnedAtEveryRequest) {
  FakeEndpoint server(json::array({kOk}));
  // The .test domain is reserved and has no public DNS entries, so reaching the server depends on
  // the stub's address.
  const std::string base = fmt::format("http://embed.test:{}", server.port());
  const std::string refused = fmt::format(
      "base_url '{}' resolves to a private/reserved IP — only loopback (127.0.0.1) and public endpoints are allowed",
      base);
  using Answers = std::vector<std::vector<std::string>>;
  // Answers in turn, the last one again; an empty answer is a failed lookup.
  const auto stub = [](Answers answers, int* calls) {
    // The answers are copied but the counter is a pointer, so each block declares calls before the
    // model that uses it.
    return [answers, calls](const std::string& host, const std::string&)
               -> tl::expected<std::vector<std::string>, std::string> {
      EXPECT_EQ(host, "embed.test");
      // With two answers the calls read index 0, 1, 1 and so on: construction sees the first, each
      // later lookup the second.
      const auto& a = answers[std::min<std::size_t>((*calls)++, answers.size() - 1)];
      if (a.empty()) return tl::unexpected(std::string("no such host"));
      return a;
    };
  };
  {
    SCOPED_TRACE("a name answered with 0.0.0.0 is refused at construction");
    int calls = 0;
    auto m = EmbeddingModel::from_config(remote_config(kOpenAi, base), options(stub({{"0.0.0.0"}}, &calls)));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), refused);
  }
  {
    SCOPED_TRACE("a name that later answers with a private address is refused before connecting");
    int calls = 0;
    EmbeddingModel m = model(remote_config(kOpenAi, base), stub({{"127.0.0.1"}, {"203.0.113.9", "10.0.0.7"}}, &calls));
    auto got = m.embed({"alpha"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), refused);
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(server.requests().empty());
  }
  {
    SCOPED_TRACE("the connection goes to the address that passed, which only the check knows");
    int calls = 0;
    EmbeddingModel m = model(remote_config(kOpenAi, base), stub({{"127.0.0.1"}}, &calls));
    ASSERT_TRUE(m.embed({"alpha"}));
    ASSERT_TRUE(m.embed({"beta"}));
    EXPECT_EQ(calls, 3);  // construction and each request
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The connection goes to the pinned address, but the Host header still carries the name and
    // port from the URL.
    EXPECT_EQ(requests[0]["headers"]["host"], fmt::format("embed.test:{}", server.port()));
  }
  {
    SCOPED_TRACE("a name that stops resolving is a connection failure worth waiting out");
    int calls = 0;
    EmbeddingModel m = model(remote_config(kOpenAi, base), stub({{"127.0.0.1"}, {}}, &calls));
    auto got = m.embed({"alpha"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "[transient] openai compatible request failed: could not resolve host 'embed.test': no such host");
    // Unlike a refused address, a failed lookup is retried on the usual schedule.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
  }
}

TEST_F(Remote, MessagesNeverCarryTheKeyOrAWholeLongBody) {
  const std::string key = "sk-secret-4711";
  ScopedEnv env("QOR_TEST_EMBED_KEY", key);
  std::string long_body = "x";
  for (int i = 0; i < 3000; ++i) long_body += "\xc3\xa9";  // é: the 1000-byte cut falls inside one
  // The long body has 1 + 3000 * 2 = 6001 bytes, the total named in the message. Byte 1000 is the
  // first half of an é, so the cut steps back to 999 bytes, which is x and 499 of them.
  std::string kept = "x";
  for (int i = 0; i < 499; ++i) kept += "\xc3\xa9";
  struct Case {
    // {auth} comes back as the Authorization header the server received. In the last row that
    // makes 990 + 21 = 1011 bytes, of which the message keeps 1000. The key has to be masked
    // before the cut: cutting first would leave "Bearer sk-", a piece that a search for the whole
    // key no longer finds.
    json plan;
    std::string error;
  } cases[] = {
      {{{{"status", 401}, {"body", "Incorrect API key provided: {auth}."}}},
       "openai compatible request failed (HTTP 401 Unauthorized): Incorrect API key provided: Bearer [redacted]."},
      {{{{"status", 503}, {"body", "{auth}"}}},
       "[transient] openai compatible request failed (HTTP 503 Service Unavailable): Bearer [redacted]"},
      {{{{"body", "{auth}"}}}, "invalid openai compatible response: …"},
      {{{{"status", 400}, {"body", long_body}}},
       "openai compatible request failed (HTTP 400 Bad Request): " + kept + "… (6001 bytes in all)"},
      {{{{"status", 400}, {"body", std::string(990, 'y') + "{auth}"}}},
       "openai compatible request failed (HTTP 400 Bad Request): " + std::string(990, 'y') + "Bearer [re… (1011 bytes in all)"},
  };
  test::LogCapture logs("debug");
  for (const Case& c : cases) {
    FakeEndpoint server(c.plan);
    EmbeddingModel m = model(remote_config(kOpenAi, server.url(), "QOR_TEST_EMBED_KEY"));
    auto got = m.embed({"alpha"});
    ASSERT_FALSE(got);
    expect_text(got.error(), c.error);
    EXPECT_EQ(got.error().find(key), std::string::npos) << got.error();
  }
  // The 503 row must log its retry; this proves that the capture works, so the missing key below
  // means something.
  EXPECT_TRUE(logs.any_contains("retrying in 500 ms"));
  EXPECT_FALSE(logs.any_contains(key));
}

TEST_F(Remote, TheClientStopsReadingAtItsLimit) {
  // Three chunks of 600 bytes make 1800. A limit of 1000 is passed in the second chunk, while a
  // limit of exactly 1800 still lets the body through, so the limit itself is allowed.
  FakeEndpoint server(json::array({{{"mode", "stream"}, {"body", std::string(600, 'z')}, {"repeat", 3}}}));
  auto client = HttpClient::create(milliseconds(10000));
  ASSERT_TRUE(client) << client.error();
  HttpRequest r;
  r.url = server.url("/v1/embeddings");
  r.body = "{}";
  r.max_body_bytes = 1000;
  auto got = client->post(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, HttpFailure::Stage::Read);
  EXPECT_EQ(got.error().cause, HttpFailure::Cause::Other);
  EXPECT_EQ(got.error().text, "reply body larger than 1000 bytes");
  r.max_body_bytes = 1800;
  auto whole = client->post(r);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->body.size(), 1800u);
}

// A local backend needs neither a URL nor a key: the private address and the unset variable would
// both fail a remote configuration, yet from_config succeeds here.
TEST(EmbeddingModel, EffectiveValuesAndTheLocalBackend) {
  test::TempDir cache;
  ScopedEnv dylib("ORT_DYLIB_PATH", ::qor::test::ort_library());
  ScopedEnv cache_env("FASTEMBED_CACHE_DIR", cache.path().string());
  ScopedEnv hub("HF_ENDPOINT", "http://127.0.0.1:9");  // never reached: the snapshot is there
  test::make_snapshot(cache.path(), "c1", {});
  config::SemanticConfig cfg;
  cfg.timeout_ms = 0;
  cfg.max_batch_size = 0;
  cfg.base_url = "http://10.0.0.1";  // ignored by the local backend
  cfg.api_key_env = "QOR_TEST_UNSET_KEY";
  auto m = EmbeddingModel::from_config(cfg);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->backend_name(), "fastembed");
  EXPECT_EQ(m->backend_kind(), 0);
  EXPECT_EQ(m->timeout_ms(), 25000u);
  EXPECT_EQ(m->max_batch_size(), 64u);
  auto vectors = m->embed({"fn main() {}", "a"});
  ASSERT_TRUE(vectors) << vectors.error();
  EXPECT_TRUE(validate_embeddings(*vectors, 2));

  cfg.model = "no-such-model";
  auto refused = EmbeddingModel::from_config(cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), local_embed::LocalEmbedder::create("no-such-model").error());
}

TEST(QueryVectorCache, KeepsTheLatestThousandAndCounts) {
  QueryVectorCache cache;
  // i runs to 1000 inclusive, which makes 1001 inserts, one more than the cache holds, so q0 is
  // dropped.
  for (int i = 0; i <= 1000; ++i) cache.insert(fmt::format("q{}", i), Vector{static_cast<float>(i)});
  cache.insert("q1000", Vector{-1});  // replacing keeps its place
  EXPECT_EQ(cache.vectors.size(), 1000u);
  EXPECT_EQ(cache.order.size(), 1000u);
  EXPECT_EQ(cache.lookup("q0"), nullptr);
  ASSERT_NE(cache.lookup("q1"), nullptr);
  EXPECT_EQ(*cache.lookup("q1000"), Vector{-1});
  // q1 and q1000 were found, q0 was not; inserts do not count.
  EXPECT_EQ(cache.hits, 2u);
  EXPECT_EQ(cache.misses, 1u);
  // q1 goes although it was just looked up: the oldest insert is evicted, and a lookup does not
  // renew an entry.
  cache.insert("new", Vector{0});
  EXPECT_EQ(cache.lookup("q1"), nullptr);
}

}  // namespace
}  // namespace qor::embedding
