/*
 * Compares the tokenizer with a reference implementation run under node, then pins down truncation
 * and the refusal of unsupported definitions. The comparison is parameterised by fixture name:
 * each JSON definition is loaded by both sides, the same batch of texts is encoded, and ids and
 * attention masks must agree exactly. Truncation has to be set before encoding, as the reference
 * cuts at 512 tokens too.
 */
#include "local_embed/tokenizer.h"

#include <gtest/gtest.h>

#include "local_embed/local_embed_test_support.h"

namespace qor::local_embed {
namespace {

// The texts aim at places where tokenizers tend to differ: accents and case, Chinese characters
// next to Latin ones, special tokens written in the text, control and zero-width characters, and
// empty or blank input.
std::vector<std::string> oracle_texts() {
  std::string long_word(120, 'a');
  std::string long_text;
  // Seven hundred words go past the 512-token limit, so the comparison covers truncation as well.
  for (int i = 0; i < 700; ++i) long_text += (i % 3 == 0) ? "quick " : "fox, ";
  return {
      "The quick brown fox jumps over the lazy dog.",
      "Café NAÏVE résumé über Σσς αβ",
      "中文字日本 mixed中文with latin",
      "hello,world!(it's)\"x\"-a/b_c;d:e?",
      "[CLS] hello [SEP] world [MASK]",
      "[cls] lowercase specials are plain text",
      long_word,
      "tokenizer unable untokenizable abcabc",
      "tabs\tnew\nlines\r\n and\u00a0nbsp\u2003em",
      "control\x01chars\u200bzero width",
      "",
      "   ",
      "x",
      "123 1 2 3 12",
      long_text,
      "The quick fox. unable 123 x1.2.3 fun",
      "aaa oooo uoiea Ünïcödé",
      "fooo.bar",
  };
}

// The parameter is the variant part of a fixture name: "plain" selects tokenizer_plain.json.
class TokenizerOracle : public testing::TestWithParam<std::string> {};

TEST_P(TokenizerOracle, EncodesLikeTheReferenceLibrary) {
  std::string path = test::tokenizer_fixture(GetParam());
  auto tok = Tokenizer::from_file(path);
  ASSERT_TRUE(tok) << tok.error();
  ASSERT_TRUE(tok->set_truncation(512));
  auto texts = oracle_texts();
  // The texts are encoded as one batch because padding to the longest entry depends on the others
  // in it.
  auto ours = tok->encode_batch(texts);
  ASSERT_TRUE(ours);
  auto want = test::oracle_encode(path, texts);
  // oracle_encode returns an empty array when node fails, so this stops the test before the loop
  // indexes into it.
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 60));
    EXPECT_EQ((*ours)[i].ids, want[i]["ids"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ((*ours)[i].attention_mask, want[i]["mask"].get<std::vector<std::uint32_t>>());
  }
}

INSTANTIATE_TEST_SUITE_P(Paddings, TokenizerOracle,
                         testing::Values("plain", "batch_longest", "fixed", "left_multiple"));

// Replace normalisers and Split pre-tokenisers: string and regex patterns (look-behind, an
// empty-matching one, a literal "."), every delimiter behaviour, inverted patterns.
INSTANTIATE_TEST_SUITE_P(DefinitionPatterns, TokenizerOracle,
                         testing::Values("replace", "split_removed", "split_isolated", "split_merged_previous",
                                         "split_merged_next", "split_contiguous_invert", "split_string",
                                         "split_empty_matches", "split_removed_invert"));

TEST(Tokenizer, TruncatesAt512WithTheSpecialTokens) {
  auto tok = Tokenizer::from_file(test::tokenizer_fixture("plain"));
  ASSERT_TRUE(tok);
  ASSERT_TRUE(tok->set_truncation(512));
  std::string text;
  // There are 601 words, but of the 512 places two go to the special tokens, leaving 510 for the
  // text. Index 510 is therefore the last text token, still a "fox", and the closing "dog" is cut
  // off.
  for (int i = 0; i < 600; ++i) text += "fox ";
  text += "dog";
  auto enc = tok->encode_batch({text});
  ASSERT_TRUE(enc);
  const auto& ids = (*enc)[0].ids;
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), 2u);  // [CLS]
  EXPECT_EQ(ids[510], 8u);     // "fox": the end of the text was cut
  EXPECT_EQ(ids.back(), 3u);   // [SEP]
}

// The normalizer and pre_tokenizer cases carry a vocabulary with [UNK], so that the part under
// test is what gets refused and not the model.
TEST(Tokenizer, RefusesWhatItCannotBuild) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"{", "parse error"},
      {R"({"model":{"type":"BPE","vocab":{}}})", "unsupported model type 'BPE'"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":0}}})", "Missing [UNK] token"},
      {R"({"normalizer":{"type":"Precompiled"},"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})",
       "unsupported normalizer type 'Precompiled'"},
      {R"({"normalizer":{"type":"Replace","pattern":{"Regex":"(a"},"content":""},)"
       R"("model":{"type":"WordPiece","vocab":{"[UNK]":0}}})",
       "invalid pattern '(a'"},
      {R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"a"},"behavior":"Sideways"},)"
       R"("model":{"type":"WordPiece","vocab":{"[UNK]":0}}})",
       "unsupported split behavior 'Sideways'"},
      {R"({"pre_tokenizer":{"type":"Split","pattern":{"Glob":"*"},"behavior":"Removed"},)"
       R"("model":{"type":"WordPiece","vocab":{"[UNK]":0}}})",
       "unsupported pattern"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t) << c.json;
    // The expected text is searched for inside the message, which may hold further detail around
    // it.
    EXPECT_NE(t.error().find(c.error), std::string::npos) << t.error();
  }
  // An unreadable file is reported through the result like the other failures.
  EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json"));
}

}  // namespace
}  // namespace qor::local_embed
