/*
 * Runs the embedder against small generated ONNX models and checks its vectors, its chunking of
 * large batches and its error texts. A fixture fills a temporary model cache and sets the
 * environment first; LocalEmbedder::create then finds the snapshot, opens a session and hands back
 * an embedder whose embed turns texts into one vector each. Expected vectors come from
 * make_model.py, which gets the ids and masks of a separately built tokenizer, so the pooling
 * arithmetic is checked by a second implementation. Because settings travel through process-wide
 * environment variables, a fixture has to outlive the create call it serves.
 */
#include "local_embed/embedder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "local_embed/local_embed_test_support.h"
#include "test_paths.h"

namespace qor::local_embed {
namespace {

using test::ScopedEnv;
using test::TempDir;

// An embedder over a generated model in a fresh cache, with the real runtime library.
struct EmbedderFixture {
  // The cache is declared first because cache_env reads its path while being initialised. Members
  // are destroyed in reverse, so the variables are restored before the directory object goes.
  TempDir cache;
  ScopedEnv dylib{"ORT_DYLIB_PATH", ::qor::test::ort_library()};
  ScopedEnv cache_env{"FASTEMBED_CACHE_DIR", cache.path().string()};
  ScopedEnv endpoint{"HF_ENDPOINT", "http://127.0.0.1:9"};  // never reached: the snapshot is there

  // The body runs after the members are set up; the flags go on to make_model.py and choose the
  // variant of the model.
  explicit EmbedderFixture(const std::vector<std::string>& flags) { test::make_snapshot(cache.path(), "c1", flags); }
};

// Sends the ids and masks as JSON on the script's stdin and reads back one vector per encoding. If
// the script cannot be run, make_model_py returns an empty string, and json::parse throws on it.
std::vector<Vector> numpy_expect(const std::vector<Encoding>& encodings, bool f16) {
  nlohmann::json in{{"ids", nlohmann::json::array()}, {"mask", nlohmann::json::array()}};
  for (const auto& e : encodings) {
    in["ids"].push_back(e.ids);
    in["mask"].push_back(e.attention_mask);
  }
  std::vector<std::string> args{"expect"};
  if (f16) args.push_back("--f16");
  return nlohmann::json::parse(test::make_model_py(args, in.dump())).get<std::vector<Vector>>();
}

// The size assertions keep the indexing in bounds. A failed ASSERT leaves just this helper; the
// calling test carries on with its next statement.
void expect_close(const std::vector<Vector>& got, const std::vector<Vector>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size());
    for (std::size_t d = 0; d < got[i].size(); ++d) EXPECT_NEAR(got[i][d], want[i][d], 1e-6) << i << "," << d;
  }
}

TEST(LocalEmbedder, VectorsAreTheNormalisedMaskedMeanOfTheTableRows) {
  auto tok = Tokenizer::from_file(test::tokenizer_fixture("plain"));
  ASSERT_TRUE(tok);
  // The oracle works from these encodings, so they need the same token limit as the embedder's own
  // for the vectors to be comparable.
  ASSERT_TRUE(tok->set_truncation(512));
  std::vector<std::string> texts{"a", "The quick brown fox jumps over the lazy dog.", "", "中文 résumé, it's x!"};
  auto encodings = tok->encode_batch(texts);
  ASSERT_TRUE(encodings);
  for (bool f16 : {false, true}) {
    SCOPED_TRACE(f16 ? "f16" : "f32");
    EmbedderFixture fx(f16 ? std::vector<std::string>{"--f16"} : std::vector<std::string>{});
    // Capturing has to begin before create, which logs the ready line checked below.
    test::LogCapture logs("info");
    auto e = LocalEmbedder::create("all-MiniLM-L6-v2");
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->has_token_type_ids());
    EXPECT_TRUE(logs.any_contains("local embedder ready: model=all-MiniLM-L6-v2 intra_threads=")) ;
    EXPECT_TRUE(logs.any_contains("token_type_ids=true"));
    auto got = e->embed(texts);
    ASSERT_TRUE(got) << got.error();
    expect_close(*got, numpy_expect(*encodings, f16));
    // After normalising, the squares of the components add up to 1, so the root is 1 within
    // rounding.
    float norm = 0;
    for (float x : (*got)[0]) norm += x * x;
    EXPECT_NEAR(std::sqrt(norm), 1.0f, 1e-6);
    // An empty batch is a success with no vectors, not an error.
    auto none = e->embed({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST(LocalEmbedder, LongTextsRunFifteenToAChunkInOrder) {
  // Forty texts of 512 tokens split into 15 + 15 + 10. The second span starts at 15, where the
  // first one ends.
  std::vector<std::size_t> lengths(40, 512);
  auto spans = plan_chunks(lengths);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].count, 15u);
  EXPECT_EQ(spans[1].start, 15u);
  EXPECT_EQ(spans[1].count, 15u);
  EXPECT_EQ(spans[2].count, 10u);

  EmbedderFixture fx({});
  // The all-lower-case spelling is accepted too, whereas the refusal cases further down show that
  // "All-MiniLM-L6-v2" is not.
  auto e = LocalEmbedder::create("all-minilm-l6-v2");
  ASSERT_TRUE(e) << e.error();
  const char* words[] = {"fox", "dog", "quick", "brown", "lazy"};
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    std::string t;
    // The step i % 4 + 1 is 1 to 4 and so shares no factor with 5, which makes each text cycle
    // through all five words. Text 1 has step 2 and starts dog, brown, fox, quick, lazy. With 600
    // words a text is longer than the 512 tokens planned for above.
    for (int w = 0; w < 600; ++w) t += std::string(words[(i + w * (i % 4 + 1)) % 5]) + " ";
    texts.push_back(t);
  }
  auto all = e->embed(texts);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 40u);
  // These are the first and last texts of the three planned chunks: 0 to 14, 15 to 29 and 30 to
  // 39. Each must get the same vector in the batch as when embedded alone.
  for (int i : {0, 14, 15, 29, 30, 39}) {
    auto one = e->embed({texts[i]});
    ASSERT_TRUE(one);
    expect_close({(*all)[i]}, *one);
  }
}

// The expected counts fit a cost of count times the longest length squared, with a limit just
// under or at 4,001,791: 244 * 128² and 976 * 64² are both 3,997,696 and fit, while 977 * 64² is
// 4,001,792 and does not. A text of 3000 or 5000 exceeds that by itself and still gets a chunk of
// its own, zero lengths share one chunk, and no lengths give no chunks.
TEST(ChunkPlan, FollowsTheCostRule) {
  struct Case {
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> counts;
  } cases[] = {
      {std::vector<std::size_t>(245, 128), {244, 1}},
      {std::vector<std::size_t>(977, 64), {976, 1}},
      {{5000}, {1}},
      {{10, 3000, 10}, {1, 1, 1}},
      {{0, 0}, {2}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> counts;
    for (auto s : plan_chunks(c.lengths)) counts.push_back(s.count);
    EXPECT_EQ(counts, c.counts);
  }
}

TEST(LocalEmbedder, ModelVariantsAndRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string model_name;
    std::string create_error;  // empty: create succeeds
    std::string embed_error;   // empty: embed succeeds
    // Rows that leave this out expect a model with token_type_ids.
    bool token_types = true;
  } cases[] = {
      {"no token_type_ids", {"--inputs", "2"}, "all-MiniLM-L6-v2", "", "", false},
      {"fewer inputs", {"--inputs", "1"}, "all-MiniLM-L6-v2", "",
       "ONNX inference failed: 2 inputs were provided, but the model only accepts 1.", false},
      {"rank 2", {"--rank2"}, "all-MiniLM-L6-v2", "", "unexpected ONNX output rank 2 (expected 3: [batch, seq, dim])"},
      {"wrong case", {}, "All-MiniLM-L6-v2", "unsupported local embedding model 'All-MiniLM-L6-v2'. Supported: all-MiniLM-L6-v2", ""},
      {"other model", {}, "all-MiniLM-L12-v2", "unsupported local embedding model 'all-MiniLM-L12-v2'. Supported: all-MiniLM-L6-v2", ""},
      {"empty name", {}, "", "unsupported local embedding model ''. Supported: all-MiniLM-L6-v2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is created for the refused names as well, so the error comes from the name and
    // not from an empty cache.
    EmbedderFixture fx(c.flags);
    test::LogCapture logs("info");
    auto e = LocalEmbedder::create(c.model_name);
    if (!c.create_error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error(), c.create_error);
      continue;
    }
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->has_token_type_ids(), c.token_types);
    EXPECT_TRUE(logs.any_contains(c.token_types ? "token_type_ids=true" : "token_type_ids=false"));
    auto v = e->embed({"hello world"});
    if (c.embed_error.empty()) {
      EXPECT_TRUE(v) << v.error();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), c.embed_error);
    }
  }
}

TEST(LocalEmbedder, ADamagedModelFailsTheSession) {
  EmbedderFixture fx({});
  auto snap = fx.cache.path() / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "snapshots" / "c1";
  // The file is replaced but still present, so the snapshot remains complete and the failure comes
  // from opening the session. The test compares just the prefix, since the rest is the detail of
  // the underlying error.
  test::write_file(snap / "model.onnx", "not a model");
  auto e = LocalEmbedder::create("all-MiniLM-L6-v2");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("failed to initialize semantic embedding model: ")) << e.error();
}

TEST(LocalEmbedder, AProcessThatUsedTheModelExitsCleanly) {
  // The variables are passed to the child process alone, so this test needs no ScopedEnv.
  TempDir cache;
  test::make_snapshot(cache.path(), "c1", {});
  auto out = test::run_probe({"embed", "hello world"},
                             {{"ORT_DYLIB_PATH", ::qor::test::ort_library()}, {"FASTEMBED_CACHE_DIR", cache.path().string()}});
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  // The probe prints the vector's length, 8 for the generated model. It prints errors to stdout as
  // well, so a failed run shows its reason here.
  EXPECT_EQ(out.out, "8");
}

}  // namespace
}  // namespace qor::local_embed

// The runtime library keeps a few blocks of its own until exit without freeing them; the leak
// check of the test binary is about our code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
