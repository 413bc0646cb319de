// The parameter reader and its formatter: the exact text each command family answers a missing,
// mistyped or out-of-range parameter with, and that the first fault in reading order wins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bridge_test_support.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::params {
namespace {

using json = nlohmann::json;

// A row holds its own sequence of reader calls because the message depends on the order in which
// the keys are read, not just on the parameters.
struct Case {
  const char* name;
  Wording wording;
  const char* command;
  json params;
  std::function<void(Reader&)> read;  // the reader's calls, in the command's order
  std::string message;
};

// Targets for the table's lambdas, which capture nothing and so need variables of static storage.
// The rows share them and only check messages, so the values left in them mean nothing.
std::string str;
std::optional<std::string> opt_str;
bool flag = false;
std::uint64_t number = 0;
std::uint32_t number32 = 0;

class Faults : public ::testing::TestWithParam<Case> {};

// A reader turns false once a fault is recorded. The text is checked twice, as the reader gives it
// and inside the error answer built from it, because callers may use either.
TEST_P(Faults, AreWordedExactly) {
  const Case& c = GetParam();
  Reader in(c.params, c.command, c.wording);
  c.read(in);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.message(), c.message);
  const auto answer = in.error("7");
  EXPECT_EQ(answer.data["code"], "invalid_request");
  EXPECT_EQ(answer.data["message"], c.message);
}

// The same fault reads differently by wording. Required reports a mistyped value, or parameters
// that are no object, as a missing parameter. Decoder names the type found and the type expected,
// and tells a wrong type from a value out of range: 4294967296 is one more than a u32 holds, while
// 100.0 is refused for being a float, although it is whole. Option names the rule that was broken,
// and its text depends on the bounds: a lower bound alone gives ">= 1", both give "1..=600". An
// empty command drops the prefix.
const Case kCases[] = {
    // The loose family: a mistyped value is as good as none.
    {"required_missing", Wording::Required, "read", json::object(), [](Reader& in) { in.required("file", str); },
     "read: missing required param 'file'"},
    {"required_mistyped", Wording::Required, "read", {{"file", 5}}, [](Reader& in) { in.required("file", str); },
     "read: missing required param 'file'"},
    {"required_not_object", Wording::Required, "edit_match", json::array(),
     [](Reader& in) { in.required("file", str); }, "edit_match: missing required param 'file'"},
    {"required_alternatives", Wording::Required, "outline", json::object(),
     [](Reader& in) { in.missing({"file", "files", "directory"}); },
     "outline: missing required param 'file', 'files', or 'directory'"},
    {"required_two_alternatives", Wording::Required, "delete_file", json::object(),
     [](Reader& in) { in.missing({"file", "files"}); }, "delete_file: missing required param 'file' or 'files'"},
    {"required_hint", Wording::Required, "zoom", json::object(),
     [](Reader& in) { in.missing({"symbol"}, "or use 'start_line' and 'end_line'"); },
     "zoom: missing required param 'symbol' (or use 'start_line' and 'end_line')"},
    {"required_below_min", Wording::Required, "lsp_hover", {{"line", 0}},
     [](Reader& in) { in.optional("line", number, Bounds{1}); }, "lsp_hover: 'line' must be >= 1"},
    // The decoder family.
    {"decoder_missing", Wording::Decoder, "echo", json::object(), [](Reader& in) { in.required("message", str); },
     "echo: invalid params: missing field `message`"},
    {"decoder_integer", Wording::Decoder, "echo", {{"message", 5}}, [](Reader& in) { in.required("message", str); },
     "echo: invalid params: invalid type: integer `5`, expected a string"},
    {"decoder_string", Wording::Decoder, "db_get_state", {{"key", "a"}, {"value", "b\"c"}},
     [](Reader& in) {
       // The key reads well, so the fault comes from the second call, and the quote inside the
       // string is shown escaped.
       in.required("key", str);
       in.optional("value", flag);
     },
     "db_get_state: invalid params: invalid type: string \"b\\\"c\", expected a boolean"},
    {"decoder_struct", Wording::Decoder, "db_get_state", json::array({1}),
     [](Reader& in) {
       // The check on the whole value comes before the first key, because the first fault recorded
       // is the one answered.
       in.expect_object("StateParams");
       in.required("key", str);
     },
     "db_get_state: invalid params: invalid type: sequence, expected struct StateParams"},
    {"decoder_null_value_is_no_fault", Wording::Decoder, "db_set_state", {{"value", nullptr}},
     [](Reader& in) {
       // Null is fine for an optional string, so no fault is recorded here and the missing key is
       // the one reported.
       in.optional("value", opt_str);
       in.required("key", str);
     },
     "db_set_state: invalid params: missing field `key`"},
    {"decoder_negative", Wording::Decoder, "lsp_rename", {{"line", -1}},
     [](Reader& in) { in.optional("line", number, kU32); },
     "lsp_rename: invalid params: invalid value: integer `-1`, expected u32"},
    {"decoder_too_large", Wording::Decoder, "lsp_rename", {{"line", 4294967296ull}},
     [](Reader& in) { in.optional("line", number, kU32); },
     "lsp_rename: invalid params: invalid value: integer `4294967296`, expected u32"},
    {"decoder_fraction", Wording::Decoder, "lsp_diagnostics", {{"wait_ms", 100.0}},
     [](Reader& in) { in.optional("wait_ms", number, kU32); },
     "lsp_diagnostics: invalid params: invalid type: floating point `100.0`, expected u32"},
    {"decoder_no_command", Wording::Decoder, "", json::object(), [](Reader& in) { in.required("file", str); },
     "invalid params: missing field `file`"},
    // The option family.
    {"option_boolean", Wording::Option, "configure", {{"url_fetch_allow_private", nullptr}},
     [](Reader& in) { in.optional("url_fetch_allow_private", flag); },
     "configure: url_fetch_allow_private must be a boolean"},
    {"option_nested_string", Wording::Option, "configure", {{"model", 3}},
     [](Reader& in) { in.value(*in.member("model"), "semantic.model", str); },
     "configure: semantic.model must be a string"},
    {"option_unsigned", Wording::Option, "configure", {{"timeout_ms", -5}},
     [](Reader& in) { in.optional("timeout_ms", number); }, "configure: timeout_ms must be an unsigned integer"},
    {"option_positive", Wording::Option, "configure", {{"max_files", 0}},
     [](Reader& in) { in.optional("max_files", number, Bounds{1}); },
     "configure: max_files must be a positive integer (>= 1); got 0"},
    {"option_positive_mistyped", Wording::Option, "configure", {{"max_files", "5"}},
     [](Reader& in) { in.optional("max_files", number, Bounds{1}); },
     "configure: max_files must be a positive integer (>= 1); got \"5\""},
    {"option_interval", Wording::Option, "configure", {{"formatter_timeout_secs", 1.5}},
     [](Reader& in) { in.optional("formatter_timeout_secs", number, Bounds{1, 600}); },
     "configure: formatter_timeout_secs must be in 1..=600, got 1.5"},
    {"option_unprefixed", Wording::Option, "configure", {{"max_callgraph_files", nullptr}},
     [](Reader& in) {
       // Has to come before the read whose message should go without the command's name.
       in.set_unprefixed(true);
       in.optional("max_callgraph_files", number, Bounds{1});
     },
     "max_callgraph_files must be a positive integer (>= 1); got null"},
    {"option_missing", Wording::Option, "configure", json::object(),
     [](Reader& in) { in.required("project_root", str); }, "configure: missing required param 'project_root'"},
    {"option_rule", Wording::Option, "configure", json::object(),
     [](Reader& in) { in.reject("lsp_servers[1].id", "must not be empty"); },
     "configure: lsp_servers[1].id must not be empty"},
    // A required u32 in the decoder's wording: absent is missing, anything but an integer in range
    // is refused.
    {"decoder_required_u32_missing", Wording::Decoder, "lsp_hover", {{"file", "a"}},
     [](Reader& in) { in.required("line", number32); }, "lsp_hover: invalid params: missing field `line`"},
    {"decoder_required_u32_string", Wording::Decoder, "lsp_hover", {{"line", "1"}},
     [](Reader& in) { in.required("line", number32); },
     "lsp_hover: invalid params: invalid type: string \"1\", expected u32"},
    {"decoder_required_u32_negative", Wording::Decoder, "lsp_hover", {{"character", -1}},
     [](Reader& in) { in.required("character", number32); },
     "lsp_hover: invalid params: invalid value: integer `-1`, expected u32"},
    {"decoder_required_u32_too_large", Wording::Decoder, "lsp_hover", {{"line", 4294967296ull}},
     [](Reader& in) { in.required("line", number32); },
     "lsp_hover: invalid params: invalid value: integer `4294967296`, expected u32"},
    // Whatever the wording, the first fault recorded is the one answered.
    {"first_fault_wins", Wording::Option, "configure", {{"a", 1}, {"b", 1}},
     [](Reader& in) {
       // b is read before a although a comes first in the object: reading order decides. The later
       // read and the explicit reject both leave the message as it is.
       in.optional("b", flag);
       in.optional("a", flag);
       in.reject("c", "is never reached");
     },
     "configure: b must be a boolean"},
};

// The row's name becomes the test's suffix, so names must be unique and free of anything but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wordings, Faults, ::testing::ValuesIn(kCases), [](const auto& info) { return info.param.name; });

// An absent optional key is a success that writes nothing, so a caller sets its defaults by
// initialising the variable before the read.
TEST(Reader, StrictReadersFillTheirFieldsAndLeaveAbsentOnesAlone) {
  const json params = {{"file", "a.txt"}, {"flag", true}, {"n", 600}, {"value", nullptr}};
  Reader in(params, "cmd", Wording::Option);
  std::string file;
  // untouched and other start with values a reader would not write by clearing them, true and 9,
  // so a reset to false or zero would show.
  bool f = false, untouched = true;
  std::uint64_t n = 0, other = 9;
  std::optional<std::string> value;
  EXPECT_TRUE(in.required("file", file));
  EXPECT_TRUE(in.optional("flag", f));
  // 600 is the upper bound itself: the interval includes both ends.
  EXPECT_TRUE(in.optional("n", n, Bounds{1, 600}));
  EXPECT_TRUE(in.optional("absent", untouched));
  EXPECT_TRUE(in.optional("absent", other));
  // Null counts as a successful read of an optional string and leaves it empty.
  EXPECT_TRUE(in.optional("value", value));
  EXPECT_TRUE(in);
  EXPECT_EQ(in.message(), "");
  EXPECT_EQ(file, "a.txt");
  EXPECT_TRUE(f && untouched);
  EXPECT_EQ(n, 600u);
  EXPECT_EQ(other, 9u);
  EXPECT_FALSE(value.has_value());
}

// The loose readers record no fault: a value of another type simply gives nothing, and the caller
// goes on with its default.
TEST(Reader, LooseReadersTakeOnlyTheirOwnType) {
  const json params = {{"s", 5}, {"big", 1ull << 40}, {"neg", -3}, {"t", true}, {"f", "true"}, {"n", 7}};
  Reader in(params, "read", Wording::Required);
  EXPECT_EQ(in.loose_string("s"), nullptr);
  // 2^40 is lowered to the largest u32. Plain truncation to 32 bits would have given 0.
  EXPECT_EQ(in.loose_u32("big"), 4294967295u);
  EXPECT_EQ(in.loose_u32("neg"), std::nullopt);
  EXPECT_EQ(in.loose_u64("n"), 7u);
  EXPECT_TRUE(in.loose_flag("t"));
  EXPECT_FALSE(in.loose_flag("f"));
  bool keep = true;
  // The string "true" is no boolean, so the variable keeps the value it had.
  in.loose("f", keep);
  EXPECT_TRUE(keep);
  // The assignment runs first and yields keep itself, so the reader gets a variable that is false
  // and has to set it to true.
  in.loose("t", keep = false);
  EXPECT_TRUE(keep);
  // has only asks whether the key is there; its number is not the string asked for above, yet the
  // key counts.
  EXPECT_TRUE(in.has("s"));
  // Still true after all those mismatches, which shows that none of them was recorded as a fault.
  EXPECT_TRUE(in);
}

// Both ends of the range are accepted. low starts at 7 so that a zero really written can be told
// from a variable left alone.
TEST(Reader, RequiredU32TakesTheWholeRange) {
  const json params = {{"low", 0}, {"high", 4294967295ull}};
  Reader in(params, "cmd", Wording::Decoder);
  std::uint32_t low = 7, high = 0;
  EXPECT_TRUE(in.required("low", low));
  EXPECT_TRUE(in.required("high", high));
  EXPECT_TRUE(in);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(high, 4294967295u);
}

// The value of b is a good string, so its refusal can only come from the fault on a. The member
// and loose lookups give null for the same reason, so a command may run all its reads in a row and
// check the reader once at the end.
TEST(Reader, NothingIsReadAfterAFault) {
  const json params = {{"a", 1}, {"b", "x"}};
  Reader in(params, "cmd", Wording::Decoder);
  std::string s;
  EXPECT_FALSE(in.required("a", s));
  EXPECT_FALSE(in.required("b", s));
  EXPECT_EQ(s, "");
  EXPECT_EQ(in.member("b"), nullptr);
  EXPECT_EQ(in.loose_string("b"), nullptr);
}

// A key the request gives twice: refused by a reader made with the request once it asks for that
// key, whether the parameters are the request's own keys or its "params" object (also read
// positionally); a reader made without the request reads the last value.
struct RepeatCase {
  const char* name;
  // Kept as raw text and parsed in the test, because a json object holds each key once and could
  // not carry the repetition.
  const char* line;
  bool refusing;  // the reader is made with the request
  bool nested;    // read the "params" object as object_or_positional gives it
  std::string message;  // empty: read without a fault
};

class Repeats : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(Repeats, AreRefusedWhenRead) {
  const RepeatCase& c = GetParam();
  auto req = protocol::parse_request(c.line);
  ASSERT_TRUE(req) << req.error();
  // Declared outside the branch, since params refers to it until the end of the test in the nested
  // cases.
  json source = req->params;
  if (c.nested) {
    // The names give the order for an array: [["x"],"b"] becomes task_ids ["x"] and task_id "b".
    auto object = object_or_positional(*req, {"task_ids", "task_id"});
    ASSERT_TRUE(object) << object.error();
    source = std::move(*object);
  }
  const json& params = c.nested ? source : req->params;
  // The constructor that also takes the request is the one that can tell a repeated key; params
  // alone have already lost the first value.
  Reader in = c.refusing ? Reader(*req, params, "bash_ack_completions", Wording::Decoder)
                         : Reader(params, "bash_ack_completions", Wording::Decoder);
  std::optional<std::string> task_id;
  // The result is not looked at: a fault here is kept by the reader, and the loose read of
  // task_ids after it cannot replace it.
  in.optional("task_id", task_id);
  (void)in.loose_strings("task_ids");
  EXPECT_EQ(in.message(), c.message);
  // Each row without a message must therefore leave "b" in task_id; a new row has to be written to
  // match.
  if (c.message.empty()) {
    EXPECT_EQ(task_id, "b");
  }
}

// Only a key that is asked for can be refused: other appears twice and is ignored. A repetition
// counts only where the reader looks, so task_id given twice beside a params object does no harm
// when that object is what is read. The loose read of task_ids refuses a repetition too, although
// it forgives a wrong type.
const RepeatCase kRepeatCases[] = {
    {"own_key", R"({"id":"1","command":"c","task_id":"a","task_id":"b"})", true, false,
     "bash_ack_completions: invalid params: duplicate field `task_id`"},
    {"own_key_read_loosely", R"({"id":"1","command":"c","task_id":"b","task_ids":[],"task_ids":[]})",
     true, false, "bash_ack_completions: invalid params: duplicate field `task_ids`"},
    {"unread_key_is_ignored", R"({"id":"1","command":"c","task_id":"b","other":1,"other":2})", true,
     false, ""},
    {"in_params_object", R"({"id":"1","command":"c","params":{"task_id":"a","task_id":"b"}})", true,
     true, "bash_ack_completions: invalid params: duplicate field `task_id`"},
    {"own_repeat_beside_params_object", R"({"id":"1","command":"c","task_id":1,"task_id":2,"params":{"task_id":"b"}})",
     true, true, ""},
    {"positional_array", R"({"id":"1","command":"c","params":[["x"],"b"]})", true, true, ""},
    {"plain_reader_keeps_the_last", R"({"id":"1","command":"c","task_id":"a","task_id":"b"})",
     false, false, ""},
    {"plain_reader_keeps_the_last_in_params", R"({"id":"1","command":"c","params":{"task_id":"a","task_id":"b"}})",
     false, true, ""},
};

// The Repeats suite gets its own prefix, so names here only need to be unique among these rows.
INSTANTIATE_TEST_SUITE_P(Keys, Repeats, ::testing::ValuesIn(kRepeatCases),
                         [](const auto& info) { return info.param.name; });

// This free function needs no reader and no params, for callers that find the gap themselves; the
// wording is the one Required uses.
TEST(Missing, AnswersInTheRequiredWording) {
  auto r = missing("9", "db_set_host_state", {"value"});
  EXPECT_FALSE(r.is_success);
  EXPECT_EQ(r.data["code"], "invalid_request");
  EXPECT_EQ(r.data["message"], "db_set_host_state: missing required param 'value'");
}

// The path check the modules get answers exactly as the context's own check does: the same path,
// or the same refusal under the request's id, for each rule.
TEST(PathCheck, AnswersAsTheContextDoes) {
  test::TempDir dir;
  const std::filesystem::path root = dir / "root";
  std::filesystem::create_directories(root);
  std::ofstream(root / "in.txt") << "x";
  std::ofstream(dir / "out.txt") << "x";
  // alias leads to a file inside the root and escape to one outside it. Both links lie inside the
  // root, so only following them tells the two apart.
  std::filesystem::create_symlink(root / "in.txt", root / "alias");
  std::filesystem::create_symlink(dir / "out.txt", root / "escape");
  context::AppContext ctx;
  ctx.config.project_root = root;
  // A fresh config leaves this off, and the refusals below are those of the restriction.
  ctx.config.restrict_to_project_root = true;

  // Keeping a link does not excuse it from the check: escape is refused under both rules. A path
  // whose file and directory do not exist yet is accepted as long as it stays inside the root.
  const struct {
    const char* path;
    PathRule rule;
    bool refused;
  } cases[] = {
      {"in.txt", PathRule::Follow, false},     {"alias", PathRule::Follow, false},
      {"alias", PathRule::KeepLink, false},    {"missing/new.txt", PathRule::Follow, false},
      {"escape", PathRule::Follow, true},      {"escape", PathRule::KeepLink, true},
      {"../out.txt", PathRule::Follow, true},
  };
  for (const auto& c : cases) {
    const paths::PathCheck check = path_check(ctx, "7", c.rule);
    auto got = check(c.path);
    // The context has one method per rule, and this picks the one that matches the rule handed to
    // path_check.
    auto want = c.rule == PathRule::KeepLink ? ctx.validate_path_keep_link("7", c.path) : ctx.validate_path("7", c.path);
    // Stops the test when the two disagree, since the comparisons below read the value or the
    // error of both.
    ASSERT_EQ(got.has_value(), want.has_value()) << c.path;
    EXPECT_EQ(!got.has_value(), c.refused) << c.path;
    if (want) {
      EXPECT_EQ(*got, *want) << c.path;
    } else {
      // The module's check returns an error of its own type; it has to be turned into a response
      // under the same id before the two can be compared.
      EXPECT_EQ(got.error().to_response("7").data, want.error().data) << c.path;
      EXPECT_EQ(got.error().code(), "path_outside_root") << c.path;
    }
  }
  // A kept link keeps its own name; a followed one becomes its target.
  EXPECT_EQ(*path_check(ctx, "7", PathRule::KeepLink)("alias"), root / "alias");
  // Without a rule the check follows links, so the alias comes back as the file it points to.
  EXPECT_EQ(*path_check(ctx, "7")("alias"), root / "in.txt");
}

}  // namespace
}  // namespace qor::commands::params
