/*
 * Feeds reply bodies to the two readers and checks the vectors or the error text that come out,
 * without a server. Both readers get the body and the number of inputs and return either one
 * vector for each input or a message. Two further tests cover the checks next to them:
 * validate_embeddings, which judges vectors by count and dimension, and is_model_loading_response,
 * which tells from status and body whether a model is still being loaded.
 */
#include "embedding/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::embedding {
namespace {

struct ReplyCase {
  const char* name;
  bool openai;
  std::string body;
  std::size_t inputs;
  std::vector<Vector> want;  // when `error` is empty
  std::string error;         // exact text, or the start of it when it ends in "…"
};

class ReplyChecks : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyChecks, ReadsOrRefuses) {
  const ReplyCase& c = GetParam();
  // The flag picks the reader; the rows differ in the shape each backend sends, a data list of
  // objects or an embeddings list of arrays.
  auto got = c.openai ? read_openai_reply(c.body, c.inputs) : read_ollama_reply(c.body, c.inputs);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
    return;
  }
  ASSERT_FALSE(got) << "accepted";
  if (c.error.ends_with("…")) {
    EXPECT_TRUE(got.error().starts_with(c.error.substr(0, c.error.size() - std::string("…").size()))) << got.error();
  } else {
    EXPECT_EQ(got.error(), c.error);
  }
}

// OpenAI vectors are put into the slot named by index, or by position when the index is missing or
// null. Two entries for slot 0 satisfy the count of 2 but leave slot 1 empty, which is reported
// like an empty vector, as missing vectors. An index equal to the number of inputs is already out
// of range. The Ollama reader keeps the reply order and refuses an empty list even for zero
// inputs, with its own text and not the one for a wrong count.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReplyChecks,
    testing::Values(
        ReplyCase{"openai_out_of_order", true,
                  R"({"object":"list","data":[{"index":1,"embedding":[3,4.5]},{"embedding":[1,2],"index":0}],"x":{"y":[1]}})",
                  2, {{1, 2}, {3, 4.5}}, ""},
        ReplyCase{"openai_without_index_in_element_order", true, R"({"data":[{"embedding":[1]},{"embedding":[2]}]})", 2,
                  {{1}, {2}}, ""},
        ReplyCase{"openai_null_index_counts_as_absent", true, R"({"data":[{"embedding":[5],"index":null}]})", 1, {{5}},
                  ""},
        ReplyCase{"openai_two_for_one_slot", true, R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})",
                  2, {}, "openai compatible response contained missing vectors"},
        ReplyCase{"openai_index_beyond_inputs", true, R"({"data":[{"index":2,"embedding":[1]},{"embedding":[2]}]})", 2,
                  {}, "openai compatible response contains invalid vector index"},
        ReplyCase{"openai_empty_vector", true, R"({"data":[{"embedding":[]}]})", 1, {},
                  "openai compatible response contained missing vectors"},
        ReplyCase{"openai_wrong_count", true, R"({"data":[{"embedding":[1]}]})", 3, {},
                  "openai compatible response returned 1 embeddings for 3 inputs"},
        ReplyCase{"openai_missing_embedding", true, R"({"data":[{"index":0}]})", 1, {},
                  "invalid openai compatible response: missing field `embedding`"},
        ReplyCase{"openai_missing_data", true, R"({"embeddings":[[1]]})", 1, {},
                  "invalid openai compatible response: missing field `data`"},
        ReplyCase{"openai_negative_index", true, R"({"data":[{"index":-1,"embedding":[1]}]})", 1, {},
                  "invalid openai compatible response: invalid value: integer `-1`, expected u32"},
        ReplyCase{"openai_string_in_vector", true, R"({"data":[{"embedding":[1,"2"]}]})", 1, {},
                  "invalid openai compatible response: invalid type: a string, expected f32"},
        ReplyCase{"openai_not_json", true, "<html>busy</html>", 1, {}, "invalid openai compatible response: …"},
        ReplyCase{"openai_truncated", true, R"({"data":[{"embedding":[1,)", 1, {}, "invalid openai compatible response: …"},
        ReplyCase{"openai_top_level_array", true, "[1]", 1, {},
                  "invalid openai compatible response: invalid type: sequence, expected struct OpenAiResponse"},
        ReplyCase{"ollama_in_reply_order", false, R"({"model":"m","embeddings":[[1,2],[3,4]],"total_duration":5})", 2,
                  {{1, 2}, {3, 4}}, ""},
        ReplyCase{"ollama_two_for_three", false, R"({"embeddings":[[1],[2]]})", 3, {},
                  "ollama response returned 2 embeddings for 3 inputs"},
        ReplyCase{"ollama_none", false, R"({"embeddings":[]})", 1, {}, "ollama response returned no embeddings"},
        ReplyCase{"ollama_none_for_no_inputs", false, R"({"embeddings":[]})", 0, {},
                  "ollama response returned no embeddings"},
        ReplyCase{"ollama_empty_vector", false, R"({"embeddings":[[1],[]]})", 2, {},
                  "ollama response contained empty embeddings"},
        ReplyCase{"ollama_missing_list", false, R"({"data":[]})", 1, {},
                  "invalid ollama response: missing field `embeddings`"},
        ReplyCase{"ollama_null_list", false, R"({"embeddings":null})", 1, {},
                  "invalid ollama response: invalid type: null, expected a sequence"}),
    [](const testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

// An empty list passes when nothing was expected, and dimensions from 1 to 4096 are accepted. For
// unequal lengths the message names vector 0 and the one that differs, here 3 against 2 at
// position 2. Vector(3) is three zeros; with braces it would be a single element of value 3.
TEST(ValidateEmbeddings, CountAndDimensionLimits) {
  struct Case {
    std::vector<Vector> vectors;
    std::size_t expected;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, 0, ""},
      {{}, 1, "embedding backend returned no vectors for 1 inputs"},
      {{Vector(3), Vector(3)}, 3, "embedding backend returned 2 vectors for 3 inputs"},
      {{Vector(4096)}, 1, ""},
      {{Vector(4097)}, 1, "embedding backend returned invalid embedding dimension: 4097; supported range is 1..=4096"},
      {{Vector()}, 1, "embedding backend returned invalid embedding dimension: 0; supported range is 1..=4096"},
      {{Vector(3), Vector(3), Vector(2)}, 3,
       "embedding backend returned inconsistent embedding dimensions: vector 0 has length 3, vector 2 has length 2"},
  };
  for (const Case& c : cases) {
    auto r = validate_embeddings(c.vectors, c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Both the status and the wording must fit. A loading text counts on 400, 408, 423 and 425, but
// not on 404, nor on 503, which the client retries without one. Case and surrounding blanks do not
// matter, yet the text is not searched freely: "model is loading, try later" matches and "model is
// loading soon" does not.
TEST(ModelLoading, StatusesAndBodies) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool loading;
  } cases[] = {
      {400, R"({"error":"Model is loading, please retry"})", true},
      {400, "  Model is Loading  ", true},
      {400, "model is loading, try later", true},
      {400, "model is loading soon", false},
      {404, R"({"error":"model is loading"})", false},
      {503, "model is loading", false},
      {408, R"({"message":"model not loaded"})", true},
      {409, R"({"message":"model not loaded yet"})", false},
      {409, R"({"error": "model not loaded"})", false},  // a blank after the colon is not matched
      {423, "Loading model into memory", true},
      {425, R"({"error":"model is being loaded"})", true},
      {400, "MODEL IS CURRENTLY LOADING", true},
      {400, "error: model was unloaded while the request was still in queue (retry)", true},
      {400, "bad input", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_model_loading_response(c.status, c.body), c.loading) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace qor::embedding
