// The rewrite rules' recognisers (which rule takes a shell line, with exactly which tool
// parameters, and which lines no rule takes), the translation of grep's basic regular expressions,
// and the shaping of tool answers as shell output.

#include "bash_rewrite/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bash_rewrite/basic_regex.h"
#include "storage_test_support.h"
#include "temp_dir.h"

namespace qor::bash_rewrite::rules {
namespace {

using nlohmann::json;

struct Case {
  std::string_view line;
  std::string_view rule;  // empty: no rule takes the line
  // Compared only when a rule is expected, so rows that no rule takes leave it out.
  json params = nullptr;
};

// The first rule that recognises `line`, as the tool runner tries them.
std::pair<std::string, std::optional<json>> first_rule(std::string_view line, const std::filesystem::path& base) {
  // The order of kRules matters: if two rules could take a line, the earlier one answers and the
  // later one is not tried.
  for (const RewriteRule& rule : kRules) {
    if (auto params = rule.recognise(line, base)) return {std::string(rule.name), params};
  }
  // The empty name equals the empty rule of a Case, so a declined line needs no special treatment
  // in the comparison.
  return {"", std::nullopt};
}

// Builds the complete parameters a search must have, since the test compares whole objects. The
// limit of 100 is the same for grep and rg.
json search(std::string pattern, bool case_sensitive = true, std::optional<std::string> path = std::nullopt) {
  json p = {{"pattern", std::move(pattern)}, {"case_sensitive", case_sensitive}, {"max_results", 100}};
  // Without a path the key is absent, not null; a null value would make the objects unequal.
  if (path) p["path"] = *path;
  return p;
}
// Both ends are included. '10,20p' gives 10 and 20, and the relative form '2,+4p' gives 2 and 2 +
// 4 = 6. '4294967295,+1p' has no result in 32 bits, so the table expects no rule to take it.
json read_window(std::string file, std::uint32_t start, std::uint32_t end) {
  return {{"file", std::move(file)}, {"start_line", start}, {"end_line", end}};
}
// The content ends with a line feed, as echo and a here-document would write it, and missing
// directories are not to be created.
json append(std::string file, std::string content) {
  return {{"op", "append"}, {"file", std::move(file)}, {"append_content", std::move(content)}, {"create_dirs", false}};
}

// Gives the rules a real base directory, because ls is taken for a directory and declined for a
// file or a missing name.
class Recognisers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "src");
    // A directory only the base holds: judged where the read tool looks, not in the working
    // directory of the test.
    std::filesystem::create_directories(dir_ / "only-under-root-7f3a");
    // A plain file, so that "ls a.txt" can be declined while "cat a.txt" is taken.
    test::write_file(dir_ / "a.txt", "a\n");
  }
  test::TempDir dir_;
};

// A rule may take a line only if the tool can give the answer the shell would, so the rows without
// a rule matter as much as the others. They hold the near misses: pipes, redirects, a second path,
// an unsupported flag, or a pattern that means something else to the tool. When a rule learns a
// new form, its row moves from declined to a full set of parameters.
TEST_F(Recognisers, TableOfLines) {
  const Case cases[] = {
      // grep and rg: flags, pattern, one path.
      {"grep -rn needle src", "grep", search("needle", true, "src")},
      {"rg -i foo", "rg", search("foo", false)},
      {"grep -w foo .", "grep", search("\\b(?:foo)\\b", true, ".")},
      {"grep -i -n Foo", "grep", search("Foo", false)},
      {"grep foo -i", "grep", search("foo", true, "-i")},
      {"grep - f", "grep", search("-", true, "f")},
      {"grep -E foo", ""},
      {"grep -l foo .", ""},
      {"grep --include=x foo", ""},
      {"grep foo a b", ""},
      {"grep -rn", ""},
      {"grep", ""},
      {"grep foo | head", ""},
      {"grep foo > out", ""},
      {"rg '(' .", ""},
      {"rg '(?=x)' .", ""},
      {"rg 'a+b' f", "rg", search("a+b", true, "f")},
      {"rg 'a\\|b' f", "rg", search("a\\|b", true, "f")},
      {"rg -r X pat", ""},
      {"rg -rn foo", ""},
      {"rg -nr foo .", ""},
      {"grep -rn foo .", "grep", search("foo", true, ".")},
      // A pattern spanning lines is two patterns for grep.
      {"grep 'a\nb' f", ""},
      // grep's basic regular expressions.
      {"grep -rn \"TODO\\|FIXME\" .", "grep", search("TODO|FIXME", true, ".")},
      {"grep '\\(ab\\)\\{2\\}' f", "grep", search("(ab){2}", true, "f")},
      {"grep 'a+b' f", "grep", search("a\\+b", true, "f")},
      {"grep 'a\\+b' f", "grep", search("a+b", true, "f")},
      {"grep '(x)' f", "grep", search("\\(x\\)", true, "f")},
      {"grep '\\<w\\>' f", "grep", search("\\bw\\b", true, "f")},
      {"grep -w 'a\\|b' f", "grep", search("\\b(?:a|b)\\b", true, "f")},
      {"grep '\\(a\\)\\1' f", ""},
      {"grep -w '\\(a\\)\\1' f", ""},
      {"grep '*a' f", "grep", search("\\*a", true, "f")},
      {"grep 'a^b$' f", "grep", search("a\\^b$", true, "f")},
      {"grep '^*b' f", "grep", search("^\\*b", true, "f")},
      {"grep 'x\\|*b' f", "grep", search("x|\\*b", true, "f")},
      {"grep 'a$b' f", "grep", search("a\\$b", true, "f")},
      {"grep 'a\\{,3\\}' f", "grep", search("a{0,3}", true, "f")},
      {"grep '[]a\\]' f", "grep", search("[\\]a\\\\]", true, "f")},
      {"grep '[[:digit:]]x' f", "grep", search("[[:digit:]]x", true, "f")},
      {"grep 'a.c' f", "grep", search("a.c", true, "f")},
      {"grep 'x\\{3,1\\}' f", ""},
      {"grep '\\{1\\}a' f", ""},
      {"grep '\\(a' f", ""},
      {"grep 'a\\)' f", ""},
      {"grep 'a\\d' f", ""},
      {"grep 'a\\?\\?' f", ""},
      {"grep '\\<-x' f", ""},
      {"grep 'x\\<' f", ""},
      {"grep '-\\>' f", ""},
      // -w asks that no word character touch the match: "\\b" says so only beside word characters.
      {"grep -w 'ab*c' f", "grep", search("\\b(?:ab*c)\\b", true, "f")},
      {"grep -w '.' f", ""},
      {"grep -w 'a-' f", ""},
      {"grep -w 'a*' f", ""},
      {"grep -w '^foo' f", ""},
      {"rg -w foo_1", "rg", search("\\b(?:foo_1)\\b")},
      {"rg -w 'a|b' .", ""},
      {"grep '[[=a=]]' f", ""},
      {"grep '[abc' f", ""},
      // find.
      {"find . -name '*.rs'", "find", {{"pattern", "**/*.rs"}}},
      {"find src/ -type f -name x", "find", {{"pattern", "**/x"}, {"path", "src"}}},
      {"find ./ -name x -type f", "find", {{"pattern", "**/x"}, {"path", "."}}},
      {"find . -name a -type d", ""},
      {"find . -name a -name b", ""},
      {"find . -type f", ""},
      {"find . -type f -type f", ""},
      {"find . -name", ""},
      {"find / -name x", ""},
      {"find . -name '*'", "find", {{"pattern", "**/*"}}},
      {"find . -name 'main.rs'", "find", {{"pattern", "**/main.rs"}}},
      // The glob's wildcards and classes cross directories, and it expands braces: find's name
      // match of the last component does neither.
      {"find . -name 'sub/main.rs'", ""},
      {"find . -name '{main,lib}.rs'", ""},
      {"find . -name 'a*'", ""},
      {"find . -name 'test_*.py'", ""},
      {"find . -name '*.*'", ""},
      {"find . -name '?.rs'", ""},
      {"find . -name '[ab].rs'", ""},
      {"find . -name 'a\\*'", ""},
      {"find // -name x -type f", ""},
      // cat.
      {"cat a.txt", "cat", {{"file", "a.txt"}}},
      {"cat a b", ""},
      {"cat", ""},
      {"cat a > b", ""},
      // Appends.
      {"cat >> notes.md << EOF\nhello\nEOF", "cat_append", append("notes.md", "hello\n")},
      {"cat >> notes.md", ""},
      {"cat x >> notes.md << EOF\nhello\nEOF", ""},
      {"echo hello  world >> log.txt", "cat_append", append("log.txt", "hello world\n")},
      {"echo 'two  blanks' >> d/log.txt", "cat_append", append("d/log.txt", "two  blanks\n")},
      {"echo -n x >> f", ""},
      {"echo >> f", ""},
      {"echo hi", ""},
      // sed -n.
      {"sed -n '10,20p' f.rs", "sed", read_window("f.rs", 10, 20)},
      {"sed -n '2,+4p' f", "sed", read_window("f", 2, 6)},
      {"sed -n '2,+0p' f", "sed", read_window("f", 2, 2)},
      {"sed -n '7,7p' f", "sed", read_window("f", 7, 7)},
      {"sed -n '+2,+4p' f", ""},
      {"sed -n '+2,4p' f", ""},
      {"sed -n '4294967295,4294967295p' f", "sed", read_window("f", 4294967295u, 4294967295u)},
      {"sed -n '4294967295,+1p' f", ""},
      {"sed -n '1,4294967296p' f", ""},
      {"sed -n '0,5p' f", ""},
      {"sed -n '5,3p' f", ""},
      {"sed -n '5p' f", ""},
      {"sed -n '1,$p' f", ""},
      {"sed -n '1,2d' f", ""},
      {"sed '1,2p' f", ""},
      // ls.
      {"ls", "ls", {{"file", "."}}},
      {"ls -a src", "ls", {{"file", "src"}}},
      {"ls src -a", "ls", {{"file", "src"}}},
      {"ls only-under-root-7f3a", "ls", {{"file", "only-under-root-7f3a"}}},
      {"ls -la", ""},
      {"ls -R", ""},
      {"ls -aR src", ""},
      {"ls a.txt", ""},
      {"ls missing", ""},
      {"ls -", ""},
      {"ls src src", ""},
      // Nothing else.
      {"git status", ""},
      {"echo $HOME >> f", ""},
  };
  for (const Case& c : cases) {
    // Names the line in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(std::string(c.line));
    auto [rule, params] = first_rule(c.line, dir_.path());
    EXPECT_EQ(rule, c.rule);
    // For a declined line the empty rule name is the whole check.
    if (!c.rule.empty()) {
      // Ends the test if there are no parameters, because the next line dereferences them.
      ASSERT_TRUE(params);
      EXPECT_EQ(*params, c.params);
    }
  }
}

TEST_F(Recognisers, LsAloneListsTheDefaultEvenWhereItCannotBeExamined) {
  // "gone" does not exist, yet a bare ls is taken: with no path given there is nothing to look up.
  // "ls src" has to be examined and is declined. The outer parentheses keep the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ(parse_ls("ls", dir_ / "gone"), (json{{"file", "."}}));
  EXPECT_EQ(parse_ls("ls -a", dir_ / "gone"), (json{{"file", "."}}));
  EXPECT_EQ(parse_ls("ls src", dir_ / "gone"), std::nullopt);
}

// Reduces the result to its pattern; an expression that cannot be translated stays nullopt. The
// word_edges flag has a test of its own.
std::optional<std::string> translated(std::string_view bre) {
  auto t = translate_basic_regex(bre);
  return t ? std::optional<std::string>(t->pattern) : std::nullopt;
}

TEST(BasicRegex, BracketsKeepBackslashesAndClasses) {
  // A backslash inside brackets is a member, in either position.
  EXPECT_EQ(translated("[\\w]"), "[\\\\w]");
  // A negated set matches whatever it does not list, so the line feed is added to it. The inner
  // bracket is escaped to keep it a plain member.
  EXPECT_EQ(translated("[^a[]"), "[^a\\[\\n]");
  EXPECT_EQ(translated("[a-z]\\{2,\\}"), "[a-z]{2,}");
  // Directly after \( and directly before \) the signs ^ and $ are still anchors and stay
  // unescaped.
  EXPECT_EQ(translated("\\(^a\\|b$\\)"), "(^a|b$)");
  // Braces, bar and parentheses without a backslash are ordinary characters in a basic expression,
  // so each gains one.
  EXPECT_EQ(translated("a{1}|(b)"), "a\\{1\\}\\|\\(b\\)");
  EXPECT_EQ(translated("[[:nope:]]"), std::nullopt);
  // grep's lines end before their line feed; the tool's text does not, so nothing may match one.
  EXPECT_EQ(translated("a\\sb\\Wc\\S\\w"), "a[^\\S\\n]b[^\\w\\n]c\\S\\w");
  // \s and \W could match a line feed, so they become sets without it, while \S and \w cannot and
  // stay. The set here excludes the line feed already through its class; it is added all the same.
  EXPECT_EQ(translated("[^[:space:]]"), "[^[:space:]\\n]");
  // A set that contains the line feed is declined, not narrowed. The space and cntrl classes both
  // hold it, and so does the range from tab (9) to z (122), because the line feed is 10.
  EXPECT_EQ(translated("[[:space:]]"), std::nullopt);
  EXPECT_EQ(translated("[[:cntrl:]x]"), std::nullopt);
  EXPECT_EQ(translated("[\t-z]"), std::nullopt);
  // A closing backslash has nothing to escape.
  EXPECT_EQ(translated("trailing\\"), std::nullopt);
}

TEST(BasicRegex, WordEdgesOnlyWhenEveryAlternativeBeginsAndEndsWithAWordCharacter) {
  struct Row {
    std::string_view bre;
    // True when -w may be written as \b on both sides of the pattern, which works only where the
    // match surely starts and ends with a word character.
    bool word_edges;
  };
  // "ab*c" qualifies because a and c are always present. "a*" can match nothing, and "a\|-" has an
  // alternative without a word character. The judgement is cautious: "\(a\)" would fit but is
  // refused since it begins with a group, whereas a group between a and d does no harm.
  const Row rows[] = {
      {"foo", true},         {"a\\|b_2", true},  {"ab*c", true},      {"a\\+", false}, {"a*", false},
      {"a*b", false},        {".", false},        {"a-", false},       {"a\\|-", false}, {"\\(a\\)", false},
      {"^foo", false},       {"foo$", false},     {"[a]b", false},     {"a\\w", false},  {"x\\{0,1\\}y", false},
      {"a\\(b\\|c\\)d", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.bre));
    auto t = translate_basic_regex(r.bre);
    // The pattern itself must translate in each row, even where the flag is false.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->word_edges, r.word_edges);
  }
}

// --- Shaping answers ---

TEST(ResponseText, FirstTextKeyWinsAndOtherTypesArePassedOver) {
  struct Row {
    json body;
    std::string text;
  };
  // The order is output, text, content, message, then entries; a value that is not a string is
  // passed over, so {"output": 1, "text": "t"} gives "t". Entries are joined by line feeds without
  // their non-strings: "a", 1, "b" gives two lines. If nothing fits, the body is printed as JSON
  // indented by two, with its keys sorted.
  const Row rows[] = {
      {{{"output", "o"}, {"text", "t"}, {"content", "c"}, {"message", "m"}}, "o"},
      {{{"output", 1}, {"text", "t"}, {"content", "c"}}, "t"},
      {{{"text", nullptr}, {"content", "c"}, {"message", "m"}}, "c"},
      {{{"content", json::array()}, {"message", "m"}, {"entries", {"x"}}}, "m"},
      {{{"entries", {"a", 1, "b"}}}, "a\nb"},
      {{{"entries", json::array()}}, ""},
      {{{"ok", true}, {"bytes", 3}}, "{\n  \"bytes\": 3,\n  \"ok\": true\n}"},
      {{{"entries", "not an array"}}, "{\n  \"entries\": \"not an array\"\n}"},
      {json::array({1}), "[\n  1\n]"},
      {nullptr, "null"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body.dump());
    EXPECT_EQ(response_text(r.body), r.text);
  }
}

// The body has no text key, so it is to be printed as JSON, which fails on the byte 0xff. The
// error must come back as text and not leave the function as an exception.
TEST(ResponseText, UnserialisableBodyGivesTheSerialisersMessage) {
  const std::string text = response_text(json{{"file", std::string("\xff")}});
  EXPECT_NE(text.find("invalid UTF-8"), std::string::npos) << text;
}

TEST(ToBashOutput, SetsOutputAndAtMostOneOtherKey) {
  struct Row {
    json body;
    json expected;
  };
  // Output is set in each row. Besides it, the first of text and content that holds a string is
  // replaced: in the first row that is content, and in the second text is a number and stays.
  // Message keeps its value, and a null or array body gives way to an object with output alone.
  const Row rows[] = {
      {{{"content", "c"}, {"message", "m"}, {"n", 1}}, {{"output", "T"}, {"content", "T"}, {"message", "m"}, {"n", 1}}},
      {{{"text", 1}, {"content", "c"}}, {{"output", "T"}, {"text", 1}, {"content", "T"}}},
      {{{"output", "old"}, {"text", "t"}, {"message", "m"}}, {{"output", "T"}, {"text", "T"}, {"message", "m"}}},
      {{{"ok", true}}, {{"output", "T"}, {"ok", true}}},
      {nullptr, {{"output", "T"}}},
      {json::array({1}), {{"output", "T"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body.dump());
    protocol::BridgeResponse out = to_bash_output(protocol::BridgeResponse::success("x", r.body), "T");
    EXPECT_EQ(out.data, r.expected);
    // Only the data is rewritten; the id and the success flag pass through.
    EXPECT_EQ(out.id, "x");
    EXPECT_TRUE(out.is_success);
  }
}

TEST(ToolOutcome, FailuresDeclineWithTheirReason) {
  using protocol::BridgeResponse;
  struct Row {
    BridgeResponse response;
    std::string_view label;
    std::string reason;
  };
  // The reason takes the message if it is a string, then the code if that is one, then the word
  // "error". A message of 5 with the code "io_error" therefore gives "io_error", and a null body
  // gives "error".
  const Row rows[] = {
      {BridgeResponse::error("i", "path_outside_root", "read: path outside root"), "read",
       "read declined: read: path outside root"},
      {{"i", false, {{"code", "io_error"}, {"message", 5}}, {}}, "edit", "edit declined: io_error"},
      {{"i", false, {{"code", 1}}, {}}, "glob", "glob declined: error"},
      {{"i", false, nullptr, {}}, "read", "read declined: error"},
  };
  for (const Row& r : rows) {
    RewriteOutcome outcome = tool_outcome(r.response, r.label);
    // Has to hold before std::get, which throws when the variant contains the other type.
    ASSERT_TRUE(std::holds_alternative<Declined>(outcome));
    EXPECT_EQ(std::get<Declined>(outcome).reason, r.reason);
  }
}

TEST(ToolOutcome, SuccessCarriesTheTextAndTheToolHint) {
  RewriteOutcome outcome =
      tool_outcome(protocol::BridgeResponse::success("i", {{"content", "1: a\n"}, {"total_lines", 1}}), "read");
  ASSERT_TRUE(std::holds_alternative<Handled>(outcome));
  const json& body = std::get<Handled>(outcome).response.data;
  // The content's own line feed is kept and two more set the hint apart, hence three in a row. The
  // same text goes into content and output, while total_lines is left alone.
  const std::string text = "1: a\n\n\nPrefer `read` tool over bash.";
  EXPECT_EQ(body, (json{{"content", text}, {"output", text}, {"total_lines", 1}}));
}

// The id is fixed, whatever tool is called. Without a session the field stays empty instead of
// holding an empty string, and no lsp_hints are sent.
TEST(ToolRequest, CarriesTheSessionOnlyWhenGiven) {
  protocol::RawRequest with = tool_request("read", {{"file", "a"}}, std::string("s1"));
  EXPECT_EQ(with.id, "bash_rewrite");
  EXPECT_EQ(with.command, "read");
  EXPECT_EQ(with.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(with.params, (json{{"file", "a"}}));
  EXPECT_FALSE(with.lsp_hints);
  EXPECT_FALSE(tool_request("glob", json::object(), std::nullopt).session_id);
}

}  // namespace
}  // namespace qor::bash_rewrite::rules
