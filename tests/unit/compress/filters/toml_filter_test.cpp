// Filter documents read leniently and refused whole, filters checked and compiled in order, and the
// expression dialect the filters are written in.
#include "compress/filters/toml_filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compress/filters/builtin_filters.h"
#include "support/process.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace qor::compress::toml_filter {
namespace {

// Builds a document of one table whose patterns list holds n distinct valid expressions. For key
// "[strip]" and n = 2 the result is "[strip]", then "patterns = ['^p0','^p1',]". TOML allows the
// trailing comma in an array, so the loop needs no special case for the last item.
std::string repeat_patterns(const char* key, int n) {
  std::string s = std::string(key) + "\npatterns = [";
  for (int i = 0; i < n; ++i) s += "'^p" + std::to_string(i) + "',";
  return s + "]\n";
}

// Documents the reader accepts, with what it yields; the tomllib oracle reads them too.
struct Accepted {
  const char* what;
  // Read directly by one test and written to a file for the Python oracle by another, so the text
  // has to be valid TOML for both readers.
  std::string doc;
  RawFilter expected;
};

// The cap table is present in the result even when both arguments are nullopt. That is what
// separates a document with a [cap] header from one without it when two RawFilter values are
// compared.
RawFilter with_cap(std::optional<std::uint64_t> max_lines, std::optional<std::string> keep) {
  RawFilter r;
  r.cap = RawCap{max_lines, std::move(keep)};
  return r;
}

// Two tests walk this table, so a new row must satisfy both: read_raw_filter has to yield the
// expected value, and the oracle has to print the same value once as_json has converted it. The
// positional rows such as cap = [80, "head"] fill fields by order, max_lines first and keep
// second, and positions beyond those are ignored.
std::vector<Accepted> accepted_documents() {
  RawFilter described;
  described.filter.description = "d";
  RawFilter with_matches;
  with_matches.filter.matches = {"a", "b"};
  RawFilter full;
  full.filter = {{"make", "gmake"}, "x"};
  full.strip = RawStrip{{R"(^\s+Ld)", "^a"}};
  full.truncate = RawTruncate{500};
  full.cap = RawCap{80, "tail"};
  // The raw form keeps the class as the text that was written. "warnings" becomes
  // LineClass::warning only in parse_filter, so an unknown class name is no error at this stage.
  full.class_cap = RawClassCap{"warnings", 3, {"^warn"}};
  full.shortcircuit = RawShortcircuit{R"(\A\s*\z)", "ok"};
  full.ansi = RawAnsi{false};
  // A table header with nothing under it is recorded as a present table with absent fields. This
  // value must therefore differ from a plain RawFilter{}, which is what the empty document yields.
  RawFilter empty_tables;
  empty_tables.shortcircuit = RawShortcircuit{};
  empty_tables.ansi = RawAnsi{};
  return {
      {"empty document", "", RawFilter{}},
      {"filter without matches", "[filter]\ndescription = \"d\"\n", described},
      {"empty matches", "[filter]\nmatches = []\ndescription = \"d\"\n", described},
      {"matches", "[filter]\nmatches = [\"a\", \"b\"]\n", with_matches},
      {"max_lines alone", "[cap]\nmax_lines = 80\n", with_cap(80, std::nullopt)},
      {"cap without max_lines", "[cap]\nkeep = \"head\"\n", with_cap(std::nullopt, "head")},
      {"Keep with a capital K", "[cap]\nmax_lines = 3\nKeep = \"head\"\n", with_cap(3, std::nullopt)},
      {"max_lines 0", "[cap]\nmax_lines = 0\n", with_cap(0, std::nullopt)},
      {"standard table", "[cap]\nmax_lines = 80\nkeep = \"head\"\n", with_cap(80, "head")},
      {"inline table", "cap = { max_lines = 80, keep = \"head\" }\n", with_cap(80, "head")},
      {"inline array", "cap = [80, \"head\"]\n", with_cap(80, "head")},
      {"inline array, extra positions", "cap = [80, \"head\", 7, true]\n", with_cap(80, "head")},
      {"inline array, short", "cap = [80]\n", with_cap(80, std::nullopt)},
      {"dotted keys", "cap.max_lines = 80\ncap.keep = \"head\"\n", with_cap(80, "head")},
      {"extra keys and tables",
       "matches = [\"x\"]\n[extra]\na = 1\n[cap]\nmax_lines = 80\nkeep = \"head\"\nlimit = [1, {a = 2}]\n",
       with_cap(80, "head")},
      {"every table", R"([filter]
matches = ["make", "gmake"]
description = "x"
[strip]
patterns = ['^\s+Ld', "^a"]
[truncate]
line_max = 500
[cap]
max_lines = 80
keep = "tail"
[class_cap]
class = "warnings"
max = 3
patterns = ['^warn']
[shortcircuit]
when = '\A\s*\z'
replacement = "ok"
[ansi]
strip = false
)",
       full},
      {"empty shortcircuit and ansi tables", "[shortcircuit]\n[ansi]\n", empty_tables},
  };
}

TEST(ReadRawFilter, AcceptedDocumentsReadTheirValues) {
  for (const auto& c : accepted_documents()) {
    auto raw = read_raw_filter(c.doc);
    // The streamed operands of a gtest assertion are evaluated only when it fails, so error() is
    // not called on a result that holds a value. The ASSERT also ends the test here, which keeps
    // the dereference below from running on a refused document.
    ASSERT_TRUE(raw.has_value()) << c.what << ": " << raw.error();
    EXPECT_EQ(*raw, c.expected) << c.what;
  }
}

TEST(ReadRawFilter, WrongTypesAndNegativeIntegersAreRefusedWithWhatWasExpected) {
  struct Case {
    const char* doc;
    const char* message_part;
  };
  const Case cases[] = {
      {"cap = 5\n", "invalid type: integer `5`, expected struct RawCap for key `cap`"},
      {"filter = \"x\"\n", "expected struct RawFilterMeta"},
      {"strip = true\n", "expected struct RawStrip"},
      {"truncate = 1.5\n", "expected struct RawTruncate"},
      {"class_cap = 1\n", "expected struct RawClassCap"},
      {"shortcircuit = \"a\"\n", "expected struct RawShortcircuit"},
      {"ansi = false\n", "expected struct RawAnsi"},
      {"[filter]\nmatches = \"make\"\n", "invalid type: string \"make\", expected a sequence for key `filter.matches`"},
      {"[filter]\nmatches = [\"a\", 1]\n", "expected a string for key `filter.matches[1]`"},
      {"[cap]\nmax_lines = -1\n", "invalid value: integer `-1`, expected an unsigned integer for key `cap.max_lines`"},
      {"[cap]\nmax_lines = \"80\"\n", "expected an unsigned integer"},
      {"[ansi]\nstrip = \"no\"\n", "expected a boolean for key `ansi.strip`"},
      {"cap = [\"80\"]\n", "expected an unsigned integer for key `cap.max_lines`"},
      {"[[cap]]\nmax_lines = 1\n", "expected an unsigned integer"},
      {"[cap]\nmax_lines = 1\n[cap]\nkeep = \"head\"\n", "line 3"},
      {"[cap\n", "line 1"},
  };
  for (const auto& c : cases) {
    auto raw = read_raw_filter(c.doc);
    ASSERT_FALSE(raw.has_value()) << c.doc;
    EXPECT_NE(raw.error().find(c.message_part), std::string::npos) << c.doc << " gave: " << raw.error();
  }
}

// Parses a document that is meant to be valid and returns the filter by value. A refusal is
// recorded with EXPECT, since ASSERT can't be used in a function that returns a value, and a
// default CompiledFilter is handed back. The fixed source path is the one the defaults test
// compares against.
CompiledFilter compiled(std::string_view doc, std::string_view name = "f") {
  auto f = parse_filter(name, doc, FilterSource::user("/u/filters/f.toml"));
  EXPECT_TRUE(f.has_value()) << doc << ": " << (f ? "" : f.error());
  return f ? std::move(*f) : CompiledFilter{};
}

TEST(ParseFilter, RefusalsInCheckOrderWithTheirTexts) {
  struct Case {
    const char* what;
    std::string name;
    std::string doc;
    std::string error;  // exact, or a prefix when it ends in "…"
  };
  // Rows with two mistakes pin the order of the checks: a bad keyword is reported before a bad
  // keep, and a bad class before a broken pattern. Quoted values appear escaped in the errors, so
  // the pattern \w{1000} is shown as "\\w{1000}". The raw strings use the delimiter t because some
  // texts contain a parenthesis followed by a quote, as in "a(?=b)", which would end a plain raw
  // string early.
  const Case cases[] = {
      {"keyword with a blank", "f", "[filter]\nmatches = [\"git status\"]\n",
       R"t(invalid match keyword "git status")t"},
      {"keyword with a no-break space", "f", "[filter]\nmatches = [\"a\u00a0b\"]\n",
       "invalid match keyword \"a\u00a0b\""},
      {"empty keyword", "f", "[filter]\nmatches = [\"\"]\n", R"t(invalid match keyword "")t"},
      {"default keyword with a blank", "my filter", "", R"t(invalid match keyword "my filter")t"},
      {"keyword checked before keep", "f", "[filter]\nmatches = [\"a b\"]\n[cap]\nkeep = \"x\"\n",
       R"t(invalid match keyword "a b")t"},
      {"257 strip patterns", "f", repeat_patterns("[strip]", 257), "too many strip patterns (257 > 256)"},
      {"unbalanced group", "f", "[strip]\npatterns = ['ok', '(']\n", R"t(strip pattern "(": missing ): ()t"},
      {"look-around", "f", "[strip]\npatterns = ['a(?=b)']\n", R"t(strip pattern "a(?=b)": …)t"},
      {"large class under a counted repetition", "f", "[strip]\npatterns = ['\\w{1000}']\n",
       R"t(strip pattern "\\w{1000}": Compiled regex exceeds size limit of 2097152 bytes.)t"},
      {"repetition of some thousands", "f", "[strip]\npatterns = ['\\w{3000}']\n",
       R"t(strip pattern "\\w{3000}": Compiled regex exceeds size limit of 2097152 bytes.)t"},
      {"reversed counted range", "f", "[strip]\npatterns = ['a{3,2}']\n",
       R"t(strip pattern "a{3,2}": invalid repetition size: {3,2})t"},
      {"nested repetitions of some thousands", "f", "[strip]\npatterns = ['(?:a{100}){100}']\n",
       R"t(strip pattern "(?:a{100}){100}": Compiled regex exceeds size limit of 2097152 bytes.)t"},
      {"nesting deeper than 250", "f",
       "[strip]\npatterns = ['" + std::string(251, '(') + std::string(251, ')') + "']\n",
       "strip pattern \"" + std::string(251, '(') + std::string(251, ')') + "\": …"},
      {"keep in another case", "f", "[cap]\nkeep = \"Tail\"\n", R"t(invalid cap.keep "Tail")t"},
      {"keep quoted with escapes", "f", "[cap]\nkeep = \"a\\\"b\\\\c\\n\\t\\u001b\"\n",
       R"t(invalid cap.keep "a\"b\\c\n\t\u001b")t"},
      {"257 class_cap patterns", "f", repeat_patterns("[class_cap]", 257), "too many class_cap patterns (257 > 256)"},
      {"plural joined by an underscore", "f", "[class_cap]\nclass = \"list_items\"\n",
       R"t(invalid class_cap.class "list_items")t"},
      {"class with a capital", "f", "[class_cap]\nclass = \"Error\"\n", R"t(invalid class_cap.class "Error")t"},
      {"class is checked before its patterns", "f", "[class_cap]\nclass = \"x\"\npatterns = ['(']\n",
       R"t(invalid class_cap.class "x")t"},
      {"class_cap pattern", "f", "[class_cap]\npatterns = ['[a']\n", R"t(class_cap pattern "[a": …)t"},
      {"when alone", "f", "[shortcircuit]\nwhen = 'x'\n", "shortcircuit.when set but replacement missing"},
      {"replacement alone", "f", "[shortcircuit]\nreplacement = \"x\"\n",
       "shortcircuit.replacement set but when missing"},
      {"bad when", "f", "[shortcircuit]\nwhen = '('\nreplacement = \"x\"\n", R"t(shortcircuit.when "(": …)t"},
      {"reader error", "f", "cap = 5\n",
       "invalid TOML: invalid type: integer `5`, expected struct RawCap for key `cap`"},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.name, c.doc, FilterSource::builtin());
    ASSERT_FALSE(f.has_value()) << c.what;
    const std::string ellipsis = "…";
    // An expected text ending in the ellipsis fixes only the part before it, leaving the rest of
    // the message open. The ellipsis takes several bytes in UTF-8, so its size() is cut off rather
    // than one character. The error must also be longer than the prefix, which proves that some
    // detail follows it.
    if (c.error.size() >= ellipsis.size() && c.error.ends_with(ellipsis)) {
      const std::string prefix = c.error.substr(0, c.error.size() - ellipsis.size());
      EXPECT_TRUE(f.error().starts_with(prefix) && f.error().size() > prefix.size())
          << c.what << " gave: " << f.error();
    } else {
      EXPECT_EQ(f.error(), c.error) << c.what;
    }
  }
}

TEST(ParseFilter, DefaultsAndEffectiveValues) {
  auto empty = compiled("", "terraform");
  // With no matches given, the filter name itself becomes the single keyword. An empty matches
  // list has the same effect, as the "ls" case below shows. The name then has to pass the keyword
  // check too, which is why "my filter" is refused in the test above.
  EXPECT_EQ(empty.match_keywords, std::vector<std::string>{"terraform"});
  EXPECT_TRUE(empty.strip.empty());
  EXPECT_EQ(empty.line_max, kNoLimit);
  EXPECT_EQ(empty.max_lines, kNoLimit);
  EXPECT_EQ(empty.keep, CapKeep::tail);
  // One assertion covers three optionals, so a failure here tells that one of them is set but not
  // which.
  EXPECT_FALSE(empty.class_cap || empty.shortcircuit || empty.description);
  EXPECT_TRUE(empty.ansi_strip);
  EXPECT_EQ(empty.name, "terraform");
  EXPECT_EQ(empty.source, FilterSource::user("/u/filters/f.toml"));

  EXPECT_EQ(compiled("[filter]\nmatches = []\n", "ls").match_keywords, std::vector<std::string>{"ls"});
  auto tail = compiled("[cap]\nmax_lines = 80\n");
  EXPECT_EQ(tail.max_lines, 80u);
  EXPECT_EQ(tail.keep, CapKeep::tail);
  EXPECT_EQ(compiled("[cap]\nkeep = \"head\"\n").max_lines, kNoLimit);
  // Keys are case-sensitive: Keep is an unknown key and is ignored, so the default tail stays. A
  // wrong case in the value, as in keep = "Tail", is refused instead.
  EXPECT_EQ(compiled("[cap]\nmax_lines = 3\nKeep = \"head\"\n").keep, CapKeep::tail);
  EXPECT_EQ(compiled("[cap]\nkeep = \"middle\"\n").keep, CapKeep::middle);
  EXPECT_EQ(compiled("[truncate]\nline_max = 9\n").line_max, 9u);
  // 256 patterns is the largest accepted count, the counterpart of the refused rows with 257. The
  // bound applies to strip and class_cap separately.
  EXPECT_EQ(compiled(repeat_patterns("[strip]", 256)).strip.size(), 256u);
  EXPECT_EQ(compiled(repeat_patterns("[class_cap]", 256)).class_cap->patterns.size(), 256u);
  // The size limit leaves room for ordinary counted repetitions and deep, but not too deep, groups.
  EXPECT_EQ(compiled("[strip]\npatterns = ['a{1000}', '" + std::string(250, '(') + std::string(250, ')') + "']\n")
                .strip.size(),
            2u);

  // An empty table is treated as no short circuit at all, although the reader reports the table as
  // present. An error arises when just one of when and replacement is given.
  auto sc = compiled("[shortcircuit]\n");
  EXPECT_FALSE(sc.shortcircuit.has_value());
  auto with_sc = compiled("[shortcircuit]\nwhen = '\\A\\s*\\z'\nreplacement = \"ok\"\n");
  ASSERT_TRUE(with_sc.shortcircuit.has_value());
  EXPECT_EQ(with_sc.shortcircuit->replacement, "ok");
}

TEST(ParseFilter, ClassCapNamesAndDefaults) {
  struct Case {
    const char* name;
    LineClass line_class;
    std::uint64_t max;
  };
  // The documents built from these rows set no max, so the last column is the default for the
  // class: 10 for warnings, 50 for inventory items and 20 for the others. For the two-word classes
  // the singular is joined by an underscore, while the plural is joined by a hyphen or a blank.
  const Case cases[] = {
      {"error", LineClass::error, 20},
      {"errors", LineClass::error, 20},
      {"warning", LineClass::warning, 10},
      {"warnings", LineClass::warning, 10},
      {"failure", LineClass::failure, 20},
      {"failures", LineClass::failure, 20},
      {"issue", LineClass::issue, 20},
      {"issues", LineClass::issue, 20},
      {"list", LineClass::list_item, 20},
      {"list_item", LineClass::list_item, 20},
      {"list-items", LineClass::list_item, 20},
      {"list items", LineClass::list_item, 20},
      {"inventory", LineClass::inventory_item, 50},
      {"inventory_item", LineClass::inventory_item, 50},
      {"inventory-items", LineClass::inventory_item, 50},
      {"inventory items", LineClass::inventory_item, 50},
      {"timing", LineClass::timing_line, 20},
      {"timing_line", LineClass::timing_line, 20},
      {"timing-lines", LineClass::timing_line, 20},
      {"timing lines", LineClass::timing_line, 20},
  };
  for (const auto& c : cases) {
    auto f = compiled(std::string("[class_cap]\nclass = \"") + c.name + "\"\n");
    ASSERT_TRUE(f.class_cap.has_value()) << c.name;
    EXPECT_EQ(f.class_cap->line_class, c.line_class) << c.name;
    EXPECT_EQ(f.class_cap->max, c.max) << c.name;
  }
  // Plurals joined by an underscore are not aliases, and the comparison is case-sensitive. The
  // empty string is refused as well: it counts as a written value and does not fall back to the
  // default class.
  for (const char* refused : {"essential", "list_items", "Error", "timing_lines", ""}) {
    EXPECT_FALSE(parse_filter("f", std::string("[class_cap]\nclass = \"") + refused + "\"\n", {}).has_value())
        << refused;
  }
  // Without a class key the table falls back to list_item and takes that class's default of 20.
  auto patterns_only = compiled("[class_cap]\npatterns = ['^- ']\n");
  EXPECT_EQ(patterns_only.class_cap->line_class, LineClass::list_item);
  EXPECT_EQ(patterns_only.class_cap->max, 20u);
  EXPECT_EQ(compiled("[class_cap]\nclass = \"inventory\"\nmax = 7\n").class_cap->max, 7u);
  EXPECT_FALSE(compiled("[filter]\n").class_cap.has_value());
}

// The setting has three states in the raw form: absent, true and false. Absent counts as true,
// whether the whole table is missing, the table is empty, or it is written as the empty positional
// form ansi = [].
TEST(ParseFilter, AnsiStripIsOffOnlyWhenWrittenFalse) {
  EXPECT_TRUE(compiled("").ansi_strip);
  EXPECT_TRUE(compiled("[ansi]\n").ansi_strip);
  EXPECT_TRUE(compiled("[ansi]\nstrip = true\n").ansi_strip);
  EXPECT_TRUE(compiled("ansi = []\n").ansi_strip);
  EXPECT_FALSE(compiled("[ansi]\nstrip = false\n").ansi_strip);
  EXPECT_FALSE(compiled("ansi = { strip = false }\n").ansi_strip);
}

TEST(ParseFilter, CopiesShareTheirCompiledExpressions) {
  auto f = compiled(
      "[strip]\npatterns = ['^a']\n[class_cap]\npatterns = ['^b']\n[shortcircuit]\nwhen = 'c'\nreplacement = \"r\"\n");
  // The copy is made without moving, so both filters still hold their pointers. Equal addresses
  // below prove that copying a filter does not compile its expressions again.
  const CompiledFilter copy = f;
  EXPECT_EQ(copy.strip[0].get(), f.strip[0].get());
  EXPECT_EQ(copy.class_cap->patterns[0].get(), f.class_cap->patterns[0].get());
  EXPECT_EQ(copy.shortcircuit->when.get(), f.shortcircuit->when.get());
}

TEST(CompileFilterRegex, Dialect) {
  struct Case {
    const char* pattern;
    // Decides whether ^ and $ also match at line breaks. \A and \z stay tied to the ends of the
    // whole text either way.
    bool multi_line;
    std::string text;
    bool matches;
  };
  // The same pattern under both modes shows the difference: ^b$ finds the middle line of "a\nb\nc"
  // with multi_line and nothing without it. In the last \Aa row, "a1\nb2\nc3" fails because the
  // dot does not cross a line break and the group accepts only lines starting with b, so "\nc3"
  // keeps \z from being reached.
  const Case cases[] = {
      {R"(^\d$)", true, "\u0663", true},  // ARABIC-INDIC DIGIT THREE
      {R"(^\D$)", true, "\u0663", false},
      {R"(^\w$)", true, "\u00e9", true},
      {R"(^\W$)", true, "\u00e9", false},
      {R"(^a\sb$)", true, "a\u00a0b", true},
      {R"(^a\sb$)", true, "a\u2028b", true},
      {R"(^[\s-]+$)", true, "- \u00a0-", true},
      {R"(a.b)", true, "a\nb", false},
      {R"(a.b)", true, "a\u00e9b", true},
      {R"(^b$)", true, "a\nb\nc", true},
      {R"(^b$)", false, "a\nb\nc", false},
      {R"(\A\s*\z)", false, "", true},
      {R"(\A\s*\z)", false, " \n\t\n", true},
      {R"(\A\s*\z)", false, "\nx\n", false},
      {R"(\Ab)", true, "a\nb", false},
      {R"(a\z)", true, "a\nb", false},
      {R"(\Aa.*?(\nb.*?)*\z)", false, "a1\nb2\nb3", true},
      {R"(\Aa.*?(\nb.*?)*\z)", false, "a1\nb2\nc3", false},
      {R"(Error)", true, "error", false},
  };
  for (const auto& c : cases) {
    auto re = compile_filter_regex(c.pattern, c.multi_line);
    ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
    // PartialMatch searches anywhere in the text, so any anchoring has to come from the pattern
    // itself. The first dereference opens the result and the second the pointer to the compiled
    // expression.
    EXPECT_EQ(RE2::PartialMatch(c.text, **re), c.matches) << c.pattern << " on " << c.text;
  }
}

nlohmann::json strings(const std::vector<std::string>& v) {
  // Parentheses matter here: with braces, nlohmann::json may take the argument as the single
  // element of a new array. An empty vector becomes [], not null.
  return nlohmann::json(v);
}

// A RawFilter in the shape the oracle prints: tables present only when read, absent keys left out.
nlohmann::json as_json(const RawFilter& r) {
  nlohmann::json j = nlohmann::json::object();
  // The filter table and its matches list are written for every document, even one without
  // [filter]. The oracle has to print the same, so an empty document gives {"filter": {"matches":
  // []}}.
  j["filter"] = {{"matches", strings(r.filter.matches)}};
  if (r.filter.description) j["filter"]["description"] = *r.filter.description;
  // Copies an optional into the given table only when it holds a value, so an absent key stays
  // absent instead of turning into null.
  auto put = [](nlohmann::json& t, const char* k, const auto& v) {
    if (v) t[k] = *v;
  };
  if (r.strip) j["strip"] = {{"patterns", strings(r.strip->patterns)}};
  if (r.truncate) {
    // The object is created before any key is put in. An empty table would otherwise have no
    // content to create it and would be lost from the output; for instance [ansi] alone must give
    // "ansi": {}.
    j["truncate"] = nlohmann::json::object();
    put(j["truncate"], "line_max", r.truncate->line_max);
  }
  if (r.cap) {
    j["cap"] = nlohmann::json::object();
    put(j["cap"], "max_lines", r.cap->max_lines);
    put(j["cap"], "keep", r.cap->keep);
  }
  if (r.class_cap) {
    j["class_cap"] = nlohmann::json::object();
    put(j["class_cap"], "class", r.class_cap->line_class);
    put(j["class_cap"], "max", r.class_cap->max);
    // The reader cannot tell an absent list from an empty one; the oracle can.
    if (!r.class_cap->patterns.empty()) j["class_cap"]["patterns"] = strings(r.class_cap->patterns);
  }
  if (r.shortcircuit) {
    j["shortcircuit"] = nlohmann::json::object();
    put(j["shortcircuit"], "when", r.shortcircuit->when);
    put(j["shortcircuit"], "replacement", r.shortcircuit->replacement);
  }
  if (r.ansi) {
    j["ansi"] = nlohmann::json::object();
    put(j["ansi"], "strip", r.ansi->strip);
  }
  return j;
}

TEST(ReadRawFilter, PythonTomllibReadsTheSameValues) {
  std::vector<std::string> docs;
  // The built-in filters are compared too, so each of them has to be readable by both parsers with
  // equal results.
  for (const auto& b : kBuiltinFilters) docs.emplace_back(b.text);
  for (const auto& c : accepted_documents()) docs.push_back(c.doc);
  test::TempDir dir;
  std::vector<std::string> args = {std::string(test::unit_test_dir()) + "/compress/filters/tomllib_oracle.py"};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto path = dir / ("doc" + std::to_string(i) + ".toml");
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before Python starts. Binary mode keeps the bytes equal to those passed to
    // read_raw_filter.
    std::ofstream(path, std::ios::binary) << docs[i];
    // The order of the arguments is the only link between a document and its result: oracle[i] is
    // compared with docs[i].
    args.push_back(path.string());
  }
  auto run = process::run("/usr/bin/python3", args);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->success()) << run->err;
  const auto oracle = nlohmann::json::parse(run->out);
  // Must hold before the loop below, which uses one index for both lists.
  ASSERT_EQ(oracle.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto raw = read_raw_filter(docs[i]);
    ASSERT_TRUE(raw.has_value()) << docs[i];
    EXPECT_EQ(as_json(*raw), oracle[i]) << docs[i];
  }
}

}  // namespace
}  // namespace qor::compress::toml_filter
