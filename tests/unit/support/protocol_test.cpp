// Request lines to RawRequest, the response builders, and the exact bytes of a response line.
// Harnesses match on fault texts and on the key order of answers, so both are pinned here.

#include "support/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

namespace qor::protocol {
namespace {

using nlohmann::json;

// A line that must be accepted and the fields it must give. Keys other than id, command, its alias
// method, session_id and lsp_hints are expected in params.
struct ParseOk {
  const char* name;
  std::string line;
  std::string id;
  std::string command;
  // Absent and null both read as none, but an empty string stays an empty string.
  std::optional<std::string> session_id;
  // Kept as raw JSON, whatever its shape; null counts as absent.
  std::optional<json> lsp_hints;
  // An object even when the line has no further keys, in which case it is empty rather than null.
  json params;
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const ParseOk& c, std::ostream* os) { *os << c.name; }

class ParseAccepted : public ::testing::TestWithParam<ParseOk> {};

TEST_P(ParseAccepted, FieldsAreRead) {
  const auto& c = GetParam();
  auto r = parse_request(c.line);
  // Ends the test here on a refusal, since the checks below dereference the result; the fault text
  // goes into the report.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, c.id);
  EXPECT_EQ(r->command, c.command);
  EXPECT_EQ(r->session_id, c.session_id);
  EXPECT_EQ(r->lsp_hints, c.lsp_hints);
  EXPECT_EQ(r->params, c.params);
}

// Keys are matched exactly, so "ID" and "Command" land among the parameters beside the real id and
// command. A key named "params" is not unpacked: {"params":{"file":"a"}} gives one parameter
// called params, not one called file. Escapes are decoded before the fields are stored, surrogate
// pairs included, so the id no longer shows how it was spelled on the line.
INSTANTIATE_TEST_SUITE_P(
    Requests, ParseAccepted,
    ::testing::Values(
        ParseOk{"command_key", R"({"id":"1","command":"ping"})", "1", "ping", std::nullopt, std::nullopt, json::object()},
        ParseOk{"method_alias", R"({"method":"ping","id":"1"})", "1", "ping", std::nullopt, std::nullopt, json::object()},
        ParseOk{"null_session", R"({"id":"1","command":"x","session_id":null})", "1", "x", std::nullopt, std::nullopt,
                json::object()},
        ParseOk{"empty_session", R"({"id":"1","command":"x","session_id":""})", "1", "x", std::string(), std::nullopt,
                json::object()},
        ParseOk{"session", R"({"id":"1","command":"x","session_id":"ses_a"})", "1", "x", std::string("ses_a"),
                std::nullopt, json::object()},
        ParseOk{"null_hints", R"({"id":"1","command":"x","lsp_hints":null})", "1", "x", std::nullopt, std::nullopt,
                json::object()},
        ParseOk{"hints_kept_unread", R"({"id":"1","command":"x","lsp_hints":{"k":[1,"a"]}})", "1", "x", std::nullopt,
                json{{"k", {1, "a"}}}, json::object()},
        ParseOk{"repeated_param_keeps_last", R"({"id":"1","command":"x","file":"a","n":1,"file":"b"})", "1", "x",
                std::nullopt, std::nullopt, json{{"file", "b"}, {"n", 1}}},
        ParseOk{"params_key_is_plain", R"({"id":"1","command":"x","params":{"file":"a"}})", "1", "x", std::nullopt,
                std::nullopt, json{{"params", {{"file", "a"}}}}},
        ParseOk{"keys_are_case_sensitive", R"({"ID":"2","id":"1","Command":"y","command":"x"})", "1", "x",
                std::nullopt, std::nullopt, json{{"Command", "y"}, {"ID", "2"}}},
        ParseOk{"escaped_id_decoded", R"({"id":"\u0041b\"\\\n\ud83d\ude00","command":"x"})", "Ab\"\\\n\xF0\x9F\x98\x80",
                "x", std::nullopt, std::nullopt, json::object()},
        ParseOk{"whitespace_around_object", " \t{ \"id\" : \"1\" , \"command\" : \"x\" } \r\n", "1", "x", std::nullopt,
                std::nullopt, json::object()},
        ParseOk{"non_ascii_kept", R"({"id":"é","command":"x","q":"日本"})", "é", "x", std::nullopt, std::nullopt,
                json{{"q", "日本"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Repeated parameter keys are kept (last value wins) and noted for the readers that refuse them:
// the request's own keys and the "params" object's members apart, each key once.
struct RepeatCase {
  const char* name;
  std::string line;
  // Keys repeated at the request's own level. Vectors compare by position, so the order of the
  // names matters as well.
  std::vector<std::string> repeated_keys;
  // Keys repeated directly inside the "params" object; objects nested deeper add nothing here.
  std::vector<std::string> repeated_in_params;
  json params;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class ParseRepeats : public ::testing::TestWithParam<RepeatCase> {};

// A repeated parameter does not make the line fail: the parse must succeed, keep the last value
// and leave a note, so that the caller can decide.
TEST_P(ParseRepeats, AreNotedAndTheLastValueKept) {
  const auto& c = GetParam();
  auto r = parse_request(c.line);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->repeated_keys, c.repeated_keys);
  EXPECT_EQ(r->repeated_in_params, c.repeated_in_params);
  EXPECT_EQ(r->params, c.params);
}

// Key "a" appears three times and is still named once. When "params" itself comes twice, the notes
// follow the object that is kept: the first one's repeated "a" is dropped with it, leaving "b"
// from the second, while "params" is noted at the request's level. Objects below that also keep
// their last value, but without a note. An array under "params" has no keys and so nothing to
// note.
INSTANTIATE_TEST_SUITE_P(
    Requests, ParseRepeats,
    ::testing::Values(
        RepeatCase{"none", R"({"id":"1","command":"x","a":1,"params":{"b":2}})", {}, {},
                   json{{"a", 1}, {"params", {{"b", 2}}}}},
        RepeatCase{"own_key_thrice_named_once", R"({"id":"1","a":1,"command":"x","b":0,"a":2,"b":1,"a":3})",
                   {"a", "b"}, {}, json{{"a", 3}, {"b", 1}}},
        RepeatCase{"in_params_object", R"({"id":"1","command":"x","params":{"t":[],"u":1,"t":["a"]}})", {}, {"t"},
                   json{{"params", {{"t", {"a"}}, {"u", 1}}}}},
        RepeatCase{"deeper_objects_not_noted", R"({"id":"1","command":"x","params":{"o":{"k":1,"k":2}},"p":{"k":1,"k":2}})",
                   {}, {}, json{{"params", {{"o", {{"k", 2}}}}}, {"p", {{"k", 2}}}}},
        RepeatCase{"params_twice_keeps_the_last_ones_repeats",
                   R"({"id":"1","command":"x","params":{"a":1,"a":2},"params":{"b":1,"b":2}})", {"params"}, {"b"},
                   json{{"params", {{"b", 2}}}}},
        RepeatCase{"params_array", R"({"id":"1","command":"x","params":["a","a"]})", {}, {},
                   json{{"params", {"a", "a"}}}},
        RepeatCase{"named_fields_are_not_parameters", R"({"id":"1","command":"x","session_id":"s","a":1})", {}, {},
                   json{{"a", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A line that must be refused, with the start of the fault text it must produce.
struct ParseBad {
  const char* name;
  std::string line;
  std::string description;  // the fault before its " at line L column C" position
};

void PrintTo(const ParseBad& c, std::ostream* os) { *os << c.name; }

class ParseRefused : public ::testing::TestWithParam<ParseBad> {};

TEST_P(ParseRefused, FaultTextNamesTheProblemAndPosition) {
  const auto& c = GetParam();
  auto r = parse_request(c.line);
  ASSERT_FALSE(r.has_value()) << "accepted: " << c.line;
  const std::string& err = r.error();
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix. It has to stop the test on failure, because the substr below throws when the text is
  // shorter than the description.
  ASSERT_EQ(err.rfind(c.description, 0), 0u) << err;
  // The whole remainder must be the position and nothing else. The line and column numbers
  // themselves are left open, so a change in how they are counted does not show here.
  EXPECT_TRUE(std::regex_match(err.substr(c.description.size()), std::regex(" at line [0-9]+ column [0-9]+"))) << err;
}

// Unlike plain parameters, the named fields may appear only once. "command" and "method" fill the
// same field, so having both is a duplicate `command` in either order, and a null counts as an
// appearance even where it would read as absent. A misspelt "cmd" is merely a parameter, so the
// fault is the missing command. Wrong types are named together with the value found, except for
// maps, sequences and null, which are named by kind alone.
INSTANTIATE_TEST_SUITE_P(
    Requests, ParseRefused,
    ::testing::Values(
        ParseBad{"command_twice", R"({"id":"1","command":"a","command":"b"})", "duplicate field `command`"},
        ParseBad{"command_and_method", R"({"id":"1","command":"a","method":"b"})", "duplicate field `command`"},
        ParseBad{"method_and_command", R"({"id":"1","method":"a","command":"b"})", "duplicate field `command`"},
        ParseBad{"id_twice", R"({"id":"1","id":"2","command":"a"})", "duplicate field `id`"},
        ParseBad{"session_twice_even_null", R"({"id":"1","command":"a","session_id":null,"session_id":"s"})",
                 "duplicate field `session_id`"},
        ParseBad{"hints_twice_even_null", R"({"id":"1","command":"a","lsp_hints":null,"lsp_hints":1})",
                 "duplicate field `lsp_hints`"},
        ParseBad{"missing_id", R"({"command":"ping"})", "missing field `id`"},
        ParseBad{"missing_command", R"({"id":"1","cmd":"ping"})", "missing field `command`"},
        ParseBad{"id_number", R"({"id":5,"command":"ping"})", "invalid type: integer `5`, expected a string"},
        ParseBad{"id_null", R"({"id":null,"command":"ping"})", "invalid type: null, expected a string"},
        ParseBad{"command_bool", R"({"id":"1","command":true})", "invalid type: boolean `true`, expected a string"},
        ParseBad{"session_number", R"({"id":"1","command":"x","session_id":3})",
                 "invalid type: integer `3`, expected a string"},
        ParseBad{"session_object", R"({"id":"1","command":"x","session_id":{}})", "invalid type: map, expected a string"},
        ParseBad{"line_is_array", R"([{"id":"1","command":"x"}])", "invalid type: sequence, expected struct RawRequest"},
        ParseBad{"line_is_string", R"("ping")", "invalid type: string \"ping\", expected struct RawRequest"},
        ParseBad{"line_is_number", "42", "invalid type: integer `42`, expected struct RawRequest"},
        ParseBad{"second_object_after", R"({"id":"1","command":"x"} {"id":"2","command":"x"})", "trailing characters"},
        ParseBad{"junk_after", R"({"id":"1","command":"x"}x)", "trailing characters"},
        ParseBad{"unterminated", R"({"id":"1","command":"x")", "EOF while parsing an object"}),
    [](const auto& info) { return std::string(info.param.name); });

// The builders start from code and message and then lay the extra members over them, so an extra
// member with the same name wins: code "c1" with extra {"code":"c2"} ends as "c2". Extra data that
// is not an object is ignored, and the answer keeps its two basic members.
TEST(ResponseBuilders, ErrorBodiesHoldCodeAndMessage) {
  const json extra_candidates = {{"candidates", {"a", "b"}}};
  struct Case {
    const char* name;
    BridgeResponse got;
    json data;
  } cases[] = {
      {"error", BridgeResponse::error("1", "not_here", "gone"), {{"code", "not_here"}, {"message", "gone"}}},
      {"error_str", BridgeResponse::error_str("1", "not_here", "gone"), {{"code", "not_here"}, {"message", "gone"}}},
      {"with_data_adds_members", BridgeResponse::error_with_data("1", "ambiguous_symbol", "m", extra_candidates),
       {{"candidates", {"a", "b"}}, {"code", "ambiguous_symbol"}, {"message", "m"}}},
      {"with_data_code_replaced", BridgeResponse::error_with_data("1", "c1", "m1", {{"code", "c2"}, {"message", "m2"}}),
       {{"code", "c2"}, {"message", "m2"}}},
      {"with_data_non_object_adds_nothing", BridgeResponse::error_with_data("1", "c", "m", json::array({1, 2})),
       {{"code", "c"}, {"message", "m"}}},
      {"with_fields_same_as_with_data", BridgeResponse::error_with_fields("1", "c1", "m", {{"code", "c2"}, {"x", 1}}),
       {{"code", "c2"}, {"message", "m"}, {"x", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.id, "1");
    EXPECT_FALSE(c.got.is_success);
    EXPECT_EQ(c.got.data, c.data);
  }
}

// The answer carries the fixed id "_parse_error" in place of one from the request. The parser's
// fault text follows "failed to parse request: " unchanged, position included.
TEST(ResponseBuilders, ParseErrorAnswerHidesTheId) {
  auto r = parse_error_response("missing field `id` at line 1 column 9");
  std::string line;
  ASSERT_TRUE(append_response_line(r, line));
  EXPECT_EQ(line,
            R"({"id":"_parse_error","success":false,"code":"parse_error","message":"failed to parse request: missing field `id` at line 1 column 9"})"
            "\n");
}

// Reads the id even from lines that parse_request refuses for another reason, such as both command
// and method, or a session of the wrong type. It gives none as soon as the id could be in doubt:
// repeated, not a string, present only in a nested object, or on a line that is not exactly one
// complete object.
TEST(UnambiguousId, IsReadOnlyFromOneObjectWithOneStringId) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> id;
  } cases[] = {
      {"command_beside_method", R"({"method":"bash","command":"tsc --noEmit","id":"r9"})", "r9"},
      {"missing_command", R"( {"id":"14"} )", "14"},
      {"wrong_session_type", R"({"id":"1","command":"x","session_id":3})", "1"},
      {"escaped_id_decoded", R"({"id":"\u0061b","command":1})", "ab"},
      {"id_twice", R"({"id":"1","id":"2","command":"x"})", std::nullopt},
      {"id_number", R"({"id":5,"command":"x"})", std::nullopt},
      {"id_only_nested", R"({"command":"x","params":{"id":"1"}})", std::nullopt},
      {"no_id", R"({"command":"x"})", std::nullopt},
      {"second_object_after", R"({"id":"1","command":"x"}{"id":"2"})", std::nullopt},
      {"unterminated", R"({"id":"1","command":"x")", std::nullopt},
      {"array", R"([{"id":"1"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unambiguous_id(c.line), c.id);
  }
}

// A response and the exact line it must become. The test adds the newline itself, so the expected
// text leaves it out.
struct LineCase {
  const char* name;
  BridgeResponse response;
  std::string line;  // without its "\n"
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ResponseLine : public ::testing::TestWithParam<LineCase> {};

// Attaches members whose values are already JSON text, so "[1]" must appear as an array and not as
// a quoted string. Taking and returning the response by value lets a table entry be built in one
// expression.
BridgeResponse with_written(BridgeResponse r, std::map<std::string, std::string> written) {
  r.written = std::move(written);
  return r;
}

// Compares the full text, since the order of the keys is part of what is promised and a comparison
// of parsed JSON would not notice a change in it.
TEST_P(ResponseLine, ExactBytes) {
  std::string out = "prefix:";  // appends, never replaces
  auto r = append_response_line(GetParam().response, out);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(out, "prefix:" + GetParam().line + "\n");
}

// The id and success come first, then the body's members by the bytes of their keys: "10" precedes
// "9" because '1' sorts before '9', and "B", "_" and "a" follow in that order. Written members are
// merged into the same sequence, so a, c and e interleave with the body's b and d. A body that has
// its own id or success is not filtered, so those keys appear a second time. A null body and an
// empty object both add nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ResponseLine,
    ::testing::Values(
        LineCase{"ping", BridgeResponse::success("7", {{"command", "pong"}}), R"({"id":"7","success":true,"command":"pong"})"},
        LineCase{"null_body", BridgeResponse::success("1", nullptr), R"({"id":"1","success":true})"},
        LineCase{"empty_object_body", BridgeResponse::success("1", json::object()), R"({"id":"1","success":true})"},
        LineCase{"body_keys_in_byte_order",
                 BridgeResponse::success("1", {{"9", 1}, {"a", 2}, {"10", 3}, {"B", 4}, {"_", 5}}),
                 R"({"id":"1","success":true,"10":3,"9":1,"B":4,"_":5,"a":2})"},
        LineCase{"nested_objects_ordered", BridgeResponse::success("1", {{"z", {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}}}),
                 R"({"id":"1","success":true,"z":{"a":{"c":3,"d":2},"b":1}})"},
        LineCase{"error_with_candidates",
                 BridgeResponse::error_with_data("8", "ambiguous_symbol", "two", {{"candidates", {"a", "b"}}}),
                 R"({"id":"8","success":false,"candidates":["a","b"],"code":"ambiguous_symbol","message":"two"})"},
        LineCase{"written_members_join_in_key_order",
                 with_written(BridgeResponse::success("1", {{"b", 1}, {"d", 2}}), {{"a", "[1]"}, {"c", "{\"x\":2}"}, {"e", "3"}}),
                 R"({"id":"1","success":true,"a":[1],"b":1,"c":{"x":2},"d":2,"e":3})"},
        LineCase{"written_members_of_a_null_body", with_written(BridgeResponse::success("1", nullptr), {{"r", "[]"}}),
                 R"({"id":"1","success":true,"r":[]})"},
        LineCase{"body_id_and_success_written_again", BridgeResponse::success("1", {{"id", "x"}, {"success", false}}),
                 R"({"id":"1","success":true,"id":"x","success":false})"},
        LineCase{"string_escapes_only_where_needed",
                 BridgeResponse::success("q\"\\", {{"t", "é日\x01\t\n/"}}),
                 R"({"id":"q\"\\","success":true,"t":"é日\u0001\t\n/"})"},
        LineCase{"numbers_in_decimal",
                 BridgeResponse::success("1", {{"big", 18446744073709551615ull}, {"neg", -42}, {"f", 1.5}}),
                 R"({"id":"1","success":true,"big":18446744073709551615,"f":1.5,"neg":-42})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only an object or null can be spread into the line. Other bodies give an error, and the output
// must stay empty, because a half-written line would run into the next answer.
TEST(ResponseLine, NonObjectBodyIsRefusedAndNothingIsWritten) {
  for (const json& body : {json(true), json(3), json("text"), json::array({1})}) {
    SCOPED_TRACE(body.dump());
    std::string out;
    auto r = append_response_line(BridgeResponse::success("1", body), out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("can only flatten structs and maps", 0), 0u) << r.error();
    EXPECT_EQ(out, "");
  }
}

// Strings take a faster road than the JSON library's writer; the bytes must be the library's.
TEST(ResponseLine, StringsAreWrittenExactlyAsTheLibraryWritesThem) {
  // Text picked for the awkward cases: characters that need escaping, ones that do not, such as
  // the slash and 0x7F, and several kinds of malformed UTF-8.
  std::vector<std::string> texts = {"", "plain", "é日😀", "tab\there", "\x7f", "a\"b\\c/d",
                                    "\xC3",          // truncated sequence
                                    "\x80",          // lone continuation byte
                                    "\xC0\xAF",      // overlong
                                    "\xED\xA0\x80",  // surrogate
                                    "ok\xFFok"};
  // Adds each ASCII character, NUL included, between two plain ones, so that the text before and
  // after an escape is checked too.
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const json value(text);
    // The arguments ask the library for compact output, leave non-ASCII text unescaped and replace
    // malformed bytes; its default handling would throw on them.
    EXPECT_EQ(dump_json(value), value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

TEST(ResponseLine, EscapedIdComesBackAsText) {
  auto req = parse_request(R"({"id":"\u0041\u00e9\/","command":"ping"})");
  ASSERT_TRUE(req.has_value()) << req.error();
  std::string out;
  ASSERT_TRUE(append_response_line(BridgeResponse::success(req->id, nullptr), out));
  EXPECT_EQ(out, "{\"id\":\"A\xC3\xA9/\",\"success\":true}\n");
}

}  // namespace
}  // namespace qor::protocol
