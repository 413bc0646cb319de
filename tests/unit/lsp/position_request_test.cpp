// What the answers of the requests made at one position become: a hover's text, language and
// range, a definition or references answer's places, and a prepare-rename answer's placeholder and
// range in each of its shapes.
#include "lsp/position_request.h"

#include <gtest/gtest.h>

namespace qor::lsp::position_request {
namespace {

using nlohmann::json;

json range(std::uint32_t line, std::uint32_t from, std::uint32_t to) {
  return {{"start", {{"line", line}, {"character", from}}}, {"end", {{"line", line}, {"character", to}}}};
}

// A null answer is accepted and gives null contents, while an object without contents is refused.
// List pieces are joined by a blank line, and the language comes from the first piece that names
// one or from the word after a markdown fence. A range that is present but null counts as no
// range, whereas one of the wrong type refuses the whole answer.
TEST(HoverBody, EachShapeOfTheAnswer) {
  const struct {
    const char* name;
    // A braced list made up only of pairs that start with a string becomes a JSON object in
    // nlohmann::json, so the rows spell list answers with json::array.
    json answer;
    json body;           // null when the answer is refused
    const char* error;   // the decoder's error then
  } cases[] = {
      {"null", nullptr, {{"contents", nullptr}}, ""},
      {"string", {{"contents", "plain"}}, {{"contents", "plain"}}, ""},
      {"marked_with_range", {{"contents", {{"language", "ts"}, {"value", "x: number"}}}, {"range", range(2, 4, 5)}},
       {{"contents", "x: number"},
        {"language", "ts"},
        {"range", {{"start_line", 3}, {"start_column", 5}, {"end_line", 3}, {"end_column", 6}}}},
       ""},
      {"list_takes_the_first_language", {{"contents", json::array({"doc", {{"language", "py"}, {"value", "f()"}}})}},
       {{"contents", "doc\n\nf()"}, {"language", "py"}}, ""},
      {"markdown_fence", {{"contents", {{"kind", "markdown"}, {"value", "```rust\nfn f()\n```"}}}},
       {{"contents", "```rust\nfn f()\n```"}, {"language", "rust"}}, ""},
      {"plaintext", {{"contents", {{"kind", "plaintext"}, {"value", "t"}}}, {"range", nullptr}}, {{"contents", "t"}}, ""},
      {"no_contents", {{"range", range(0, 0, 1)}}, nullptr, "JSON error: missing field `contents`"},
      {"contents_of_no_shape", {{"contents", 5}}, nullptr,
       "JSON error: data did not match any variant of untagged enum HoverContents"},
      {"list_with_a_stranger", {{"contents", json::array({"a", 5})}}, nullptr,
       "JSON error: data did not match any variant of untagged enum HoverContents"},
      {"bad_range", {{"contents", "t"}, {"range", 5}}, nullptr,
       "JSON error: invalid type for field `range`, expected struct Range"},
  };
  for (const auto& c : cases) {
    auto got = hover_body(c.answer);
    // The accepted null answer does not land here: its body is an object holding a null, not null
    // itself.
    if (c.body.is_null()) {
      // ASSERT leaves the test at once, so error() is read only from a refused result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.body) << c.name;
    }
  }
}

// Columns 2 to 4 are fixed; place() expects them back as 3 to 5.
json location(const char* uri, std::uint32_t line) { return {{"uri", uri}, {"range", range(line, 2, 4)}}; }

// The two ranges differ on purpose of the check: reading targetRange would give columns 1 to 10,
// reading targetSelectionRange gives the 3 to 5 that place() holds.
json link(const char* uri, std::uint32_t line) {
  return {{"targetUri", uri}, {"targetRange", range(line, 0, 9)}, {"targetSelectionRange", range(line, 2, 4)}};
}

json place(const char* file, std::uint32_t line) {
  return {{"file", file}, {"line", line + 1}, {"column", 3}, {"end_line", line + 1}, {"end_column", 5}};
}

// Each answer goes through both decoders, which accept different shapes. Definitions may be null,
// one location, a list of locations or a list of links; references may be only null or a list of
// locations. That is why the single location and the links have expected definitions but null
// references.
TEST(DefinitionAndReferences, EachShapeOfTheAnswer) {
  // This text is compared with error() directly. The hover test reads its error through message(),
  // where the same kind of text follows a "JSON error: " prefix.
  const char* kDefinitionError = "data did not match any variant of untagged enum GotoDefinitionResponse";
  const struct {
    const char* name;
    json answer;
    json definitions;  // null when refused
    json references;   // null when refused
  } cases[] = {
      {"null", nullptr, json::array(), json::array()},
      {"empty_list", json::array(), json::array(), json::array()},
      {"one_location", location("file:///p/a.ts", 1), json::array({place("/p/a.ts", 1)}), nullptr},
      {"locations", json::array({location("file:///p/a.ts", 1), location("file:///p/b.ts", 7)}),
       json::array({place("/p/a.ts", 1), place("/p/b.ts", 7)}), json::array({place("/p/a.ts", 1), place("/p/b.ts", 7)})},
      // A link's place is its selection range, not the whole target range.
      {"links", json::array({link("file:///p/a.ts", 3), link("file:///p/c.ts", 0)}),
       json::array({place("/p/a.ts", 3), place("/p/c.ts", 0)}), nullptr},
      // A list is all locations or all links: a mixed one is neither.
      {"mixed", json::array({location("file:///p/a.ts", 1), link("file:///p/c.ts", 0)}), nullptr, nullptr},
      {"a_location_without_range", json::array({{{"uri", "file:///p/a.ts"}}}), nullptr, nullptr},
      {"a_number", 5, nullptr, nullptr},
      // The "file" is written as JSON text: quotes and backslashes escaped.
      {"escaped_file", json::array({location("file:///p/q%22%5Cx.ts", 2)}), json::array({place("/p/q\"\\x.ts", 2)}),
       json::array({place("/p/q\"\\x.ts", 2)})},
      {"not_a_file_uri", json::array({location("untitled:Untitled-1", 0)}), json::array({place("untitled:Untitled-1", 0)}),
       json::array({place("untitled:Untitled-1", 0)})},
  };
  for (const auto& c : cases) {
    auto definitions = definition_entries(c.answer);
    // Null stands for a refusal only: an answer of null or of an empty list is accepted and
    // expects an empty array, which is not null.
    if (c.definitions.is_null()) {
      ASSERT_FALSE(definitions) << c.name;
      EXPECT_EQ(definitions.error(), kDefinitionError) << c.name;
    } else {
      ASSERT_TRUE(definitions) << c.name;
      EXPECT_EQ(*definitions, c.definitions) << c.name;
    }
    auto references = location_entries(c.answer);
    if (c.references.is_null()) {
      // For references just the refusal is checked, not its text.
      EXPECT_FALSE(references) << c.name;
    } else {
      ASSERT_TRUE(references) << c.name;
      // Written as text, byte for byte what the library writes for the same entries.
      EXPECT_EQ(references->json, c.references.dump()) << c.name;
      // The count travels beside the text, so it has to be checked on its own; matching text does
      // not prove it.
      EXPECT_EQ(references->count, c.references.size()) << c.name;
      // An answer read as places on the reader thread is written the same.
      auto places = decode_places_answer(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", c.answer}}.dump());
      // The decoder was given a complete JSON-RPC response as text, with the row's answer as its
      // result. Only answers accepted as references come this far, so it must succeed for null and
      // the empty list too.
      ASSERT_TRUE(places) << c.name;
      // The places are moved into the argument, so `places` must not be read after this call. The
      // result has to match the JSON route in both text and count.
      auto written = location_entries(client::LspClient::PlacesOrJson(std::move(places->places)));
      ASSERT_TRUE(written) << c.name;
      EXPECT_EQ(written->json, references->json) << c.name;
      EXPECT_EQ(written->count, references->count) << c.name;
    }
  }
}

// Two steps are tested together: rename_shape recognises the shape or refuses it, then
// rename_result builds the reply from the shape, the answer, the text and the position sent. A
// bare range takes its placeholder out of the text, so columns 4 to 7 of the first line give
// "foo". A placeholder in the answer wins over the text, as "Foo" shows.
TEST(PrepareRename, EachShapeOfTheAnswer) {
  // "é" is one UTF-16 unit and two bytes: columns must not count bytes.
  const std::string text = "let foo = 1;\ncé = bar_2 + 1;\n";
  const struct {
    const char* name;
    json answer;
    // Zero-based, in UTF-16 units. With defaultBehavior true the identifier is looked up here: {1,
    // 7} is on the r of bar_2, which covers units 5 to 10 and so becomes columns 6 to 11; counting
    // bytes would give 7 to 12. {1, 3} is on the equals sign, so the reply has neither placeholder
    // nor range.
    edits::Position sent;
    json result;  // null when the shape is refused
  } cases[] = {
      {"bare_range", range(0, 4, 7), {0, 5},
       {{"can_rename", true},
        {"placeholder", "foo"},
        {"range", {{"start_line", 1}, {"start_column", 5}, {"end_line", 1}, {"end_column", 8}}}}},
      {"range_with_placeholder", {{"range", range(0, 4, 7)}, {"placeholder", "Foo"}}, {0, 5},
       {{"can_rename", true},
        {"placeholder", "Foo"},
        {"range", {{"start_line", 1}, {"start_column", 5}, {"end_line", 1}, {"end_column", 8}}}}},
      {"default_behavior", {{"defaultBehavior", true}}, {1, 7},
       {{"can_rename", true},
        {"placeholder", "bar_2"},
        {"range", {{"start_line", 2}, {"start_column", 6}, {"end_line", 2}, {"end_column", 11}}}}},
      {"default_behavior_off_an_identifier", {{"defaultBehavior", true}}, {1, 3}, {{"can_rename", true}}},
      {"default_behavior_refused", {{"defaultBehavior", false}}, {0, 5}, cannot_rename()},
      {"no_shape", {{"foo", 1}}, {0, 5}, nullptr},
      {"placeholder_of_no_text", {{"range", range(0, 4, 7)}, {"placeholder", 5}}, {0, 5}, nullptr},
  };
  for (const auto& c : cases) {
    auto shape = rename_shape(c.answer);
    // An answer that forbids the rename is not a refused shape: defaultBehavior false passes this
    // check and ends as the cannot_rename() result below.
    if (c.result.is_null()) {
      ASSERT_FALSE(shape) << c.name;
      EXPECT_EQ(shape.error(), "data did not match any variant of untagged enum PrepareRenameResponse") << c.name;
      // There is no shape to pass on, so rename_result is skipped for this row.
      continue;
    }
    ASSERT_TRUE(shape) << c.name;
    EXPECT_EQ(rename_result(*shape, c.answer, text, c.sent), c.result) << c.name;
  }
}

}  // namespace
}  // namespace qor::lsp::position_request
