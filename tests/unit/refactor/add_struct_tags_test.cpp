// add_struct_tags' pieces: splitting and printing tags, Go's unquoting, and which field of which
// struct is found (or why none is).

#include "refactor/add_struct_tags.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "parser/file_parser.h"

namespace qor::refactor::add_struct_tags {
namespace {

TEST(ParseTagPairs, SplitsKeepsEscapesAndStopsAtWhatItCannotRead) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<TagPair> pairs;
    std::string unread;
  };
  // Reading stops at the first part that is not a key, a colon and a closed quoted value; the
  // pairs before it are kept and the rest is handed back from the start of that part. For json:"a"
  // db:"b the pair json is kept and db:"b is unread. An escaped quote does not close a value, so a
  // ends after z.
  const Case cases[] = {
      {"two pairs, spacing ignored", "  json:\"name,omitempty\"    xml:\"n\" ", {{"json", "name,omitempty"}, {"xml", "n"}}, ""},
      {"escapes stay as written", R"(a:"x\"y\\z" b:"")", {{"a", R"(x\"y\\z)"}, {"b", ""}}, ""},
      {"a part without a colon", "json:\"name\" xml", {{"json", "name"}}, "xml"},
      {"white space before the quote", "json: \"name\"", {}, "json: \"name\""},
      {"a value without its closing quote", "json:\"a\" db:\"b", {{"json", "a"}}, "db:\"b"},
      {"a backslash at the very end", "db:\"b\\", {}, "db:\"b\\"},
      {"empty", "   ", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TagSplit split = parse_tag_pairs(c.content);
    EXPECT_EQ(split.pairs, c.pairs);
    EXPECT_EQ(split.unread, c.unread);
  }
  // Values are printed as they stand, without escaping again, which fits a parser that leaves
  // escapes in place; otherwise the backslash in yaml would be doubled.
  EXPECT_EQ(format_tag_pairs({{"json", "a"}, {"yaml", R"(b\"c)"}}), R"(json:"a" yaml:"b\"c")");
}

TEST(GoUnquote, ReadsGoEscapesAndRefusesTheRest) {
  struct Case {
    std::string literal;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"("json:\"age\"")", R"(json:"age")"},
      {R"("a\tb\\c\x41\101\u00e9\U0001F600")", "a\tb\\cAA\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("x\n")", "x\n"},
      {R"("\q")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {"\"a\nb\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(go_unquote(c.literal), c.value);
  }
}

// Serves both as the result of a search and as the row's wanted value. A refusal fills code and
// message and leaves the others at their defaults; a field that is found leaves code empty, which
// is how the test tells the two apart.
struct Found {
  std::optional<std::string> tag;  // the tag literal's text
  bool quoted = false;
  std::string before_insert;       // the declaration's text up to the insertion offset
  std::string code;                // a refusal's
  std::string message;
};

Found find(const std::string& text, const std::string& target, const std::string& field) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> p(ts_parser_new(), &ts_parser_delete);
  ts_parser_set_language(p.get(), parser::grammar_for_lang(parser::LangId::Go));
  parser::Tree tree = parser::parse_text(p.get(), text);
  Found out;
  auto location = find_struct_field(tree.root(), text, target, field, "m.go", "1");
  if (!location) {
    out.code = location.error().data["code"];
    out.message = location.error().data["message"];
    return out;
  }
  // The tag is a pair of start and end offsets, so the length is their difference; the quotes or
  // backticks are part of it.
  if (location->tag) out.tag = text.substr(location->tag->first, location->tag->second - location->tag->first);
  out.quoted = location->quoted;
  // Without a line feed before the offset rfind gives npos, and adding 1 wraps it to 0, the start
  // of the text.
  const std::size_t line = text.rfind('\n', location->insert_at) + 1;
  out.before_insert = text.substr(line, location->insert_at - line);
  return out;
}

TEST(FindStructField, FindsTopLevelNamedFieldsOnly) {
  const std::string file =
      "package m\n\n"
      "type Alias = int\n"
      "type (\n\tNotStruct int\n\tUser struct {\n\t\tBase\n\t\tName string `json:\"name\"`\n\t\tAge int \"json:\\\"age\\\"\"\n"
      "\t\tA, B int\n\t\tList []map[string]int // trailing comment\n\t}\n)\n"
      "type Empty struct{}\n"
      "func f() {\n\ttype Inner struct{ X int }\n}\n";
  struct Case {
    const char* what;
    std::string target;
    std::string field;
    Found want;
  };
  // The struct is looked up first, then the field. A declaration of several names is listed by its
  // first one, so "A, B int" shows as A, and the embedded Base is not listed. NotStruct is offered
  // among the names although asking for it fails, while the alias and the type inside f are not
  // offered.
  const Case cases[] = {
      {"a raw tag", "User", "Name", {"`json:\"name\"`", false, "\t\tName string", "", ""}},
      {"a double-quoted tag is the tag", "User", "Age", {"\"json:\\\"age\\\"\"", true, "\t\tAge int", "", ""}},
      {"no tag: after the type, before a comment", "User", "List", {std::nullopt, false, "\t\tList []map[string]int", "", ""}},
      {"several names in one declaration", "User", "B",
       {std::nullopt, false, "", "invalid_request",
        "add_struct_tags: field 'B' is declared together with other fields (A, B), and a tag would belong to all of "
        "them; declare it on its own first"}},
      {"an embedded field has no name", "User", "Base",
       {std::nullopt, false, "", "field_not_found",
        "add_struct_tags: field 'Base' not found in struct 'User', available: [Name, Age, A, List]"}},
      {"a struct without fields", "Empty", "X",
       {std::nullopt, false, "", "field_not_found", "add_struct_tags: field 'X' not found in struct 'Empty' (no fields found)"}},
      {"aliases and structs inside functions are not types seen", "Inner", "X",
       {std::nullopt, false, "", "target_not_found",
        "add_struct_tags: struct 'Inner' not found in m.go, available: [NotStruct, User, Empty]"}},
      {"a non-struct type of the name is passed over", "NotStruct", "X",
       {std::nullopt, false, "", "target_not_found",
        "add_struct_tags: struct 'NotStruct' not found in m.go, available: [NotStruct, User, Empty]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Found f = find(file, c.target, c.field);
    EXPECT_EQ(f.code, c.want.code);
    EXPECT_EQ(f.message, c.want.message);
    EXPECT_EQ(f.tag, c.want.tag);
    EXPECT_EQ(f.quoted, c.want.quoted);
    // On a refusal no insertion offset exists and the text before it stays empty, so comparing it
    // means something just for fields that were found.
    if (c.want.code.empty()) {
      EXPECT_EQ(f.before_insert, c.want.before_insert);
    }
  }
  // A file without types has no names to offer, and the message says so in place of an empty list.
  EXPECT_EQ(find("package m\n", "T", "X").message, "add_struct_tags: struct 'T' not found in m.go (no structs found)");
}

}  // namespace
}  // namespace qor::refactor::add_struct_tags
