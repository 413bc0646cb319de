// Query shapes: the classification cascade row by row (each rule and the code forms that must not
// read as regex evidence), the exact terms per kind, the refused regex features, the URL step
// against the WHATWG parser's verdicts, and the match limit on a very long query.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "query_shape/patterns.h"
#include "query_shape/query_shape.h"
#include "query_shape/url_scheme.h"

namespace qor::query_shape {
namespace {

struct ShapeCase {
  std::string query;
  Kind kind;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << "\"" << c.query << "\""; }

class ClassifyTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ClassifyTest, KindAndExactTerms) {
  const ShapeCase& c = GetParam();
  QueryShape s = QueryShape::classify(c.query);
  EXPECT_EQ(kind_name(s.kind), kind_name(c.kind)) << c.query;
  EXPECT_EQ(s.has_exact_terms, c.kind != Kind::Regex && c.kind != Kind::NaturalLanguage) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cascade, ClassifyTest,
    ::testing::Values(
        // empty and blank
        ShapeCase{"", Kind::NaturalLanguage}, ShapeCase{" \t\u3000 ", Kind::NaturalLanguage},
        // URLs: the five schemes, the WHATWG forms, and metacharacters that keep a text out
        ShapeCase{"https://example.com/docs/page", Kind::Path}, ShapeCase{"ftp://files.example.org/pub", Kind::Path},
        ShapeCase{"ssh://git@host/repo", Kind::Path}, ShapeCase{"http:foo", Kind::Path},
        ShapeCase{"HTTP://Example.com", Kind::Path}, ShapeCase{"file:///etc/hosts", Kind::Path},
        ShapeCase{"mailto:a@b.c", Kind::Identifier}, ShapeCase{"http://a b/x", Kind::Identifier},
        ShapeCase{"http://example.com/a(b", Kind::Identifier}, ShapeCase{"http://example.com/*", Kind::Identifier},
        // paths: a directory named like a class escape is still a path; one at a boundary is not
        ShapeCase{"C:\\dev\\app.js", Kind::Path}, ShapeCase{"C:\\d+", Kind::Regex},
        ShapeCase{"src/app/main.test.ts", Kind::Path}, ShapeCase{"/usr/lib", Kind::Path},
        ShapeCase{"src\\lib\\mod", Kind::Path}, ShapeCase{"\\\\server\\share", Kind::Path},
        ShapeCase{"README.md", Kind::Path}, ShapeCase{"look at src/lib.rs", Kind::Path},
        ShapeCase{".env", Kind::Identifier}, ShapeCase{"src/.*", Kind::Regex},
        // regex indicators, one per rule
        ShapeCase{"(?<=a)b", Kind::Regex}, ShapeCase{"(?:ab)", Kind::Regex}, ShapeCase{"(?P<name>x)", Kind::Regex},
        ShapeCase{"(?i)needle", Kind::Regex}, ShapeCase{"\\d", Kind::Regex}, ShapeCase{"tab\\there", Kind::Path}, ShapeCase{"\\nfoo", Kind::Regex},
        ShapeCase{"a{2,3}", Kind::Regex}, ShapeCase{"x {2}", Kind::Identifier}, ShapeCase{"{2}", Kind::Identifier},
        ShapeCase{"^start", Kind::Regex}, ShapeCase{"^ab", Kind::Identifier}, ShapeCase{"end$", Kind::Regex},
        ShapeCase{"\\(foo", Kind::Regex}, ShapeCase{"[a-z]", Kind::Regex}, ShapeCase{"[^x]", Kind::Regex},
        ShapeCase{"[.,]", Kind::Regex}, ShapeCase{"a[0]", Kind::Identifier}, ShapeCase{"cfg['key']", Kind::Identifier},
        ShapeCase{"foo.*bar", Kind::Regex}, ShapeCase{"a.*", Kind::Regex},
        ShapeCase{"foo|bar", Kind::Regex}, ShapeCase{"a|b", Kind::Identifier},
        ShapeCase{"\\(x\\)", Kind::Regex},
        // quantifiers, and the code forms around "?" that are not
        ShapeCase{"foo*", Kind::Regex}, ShapeCase{"a+b", Kind::Regex}, ShapeCase{"colou?r", Kind::Regex},
        ShapeCase{"foo?", Kind::Regex}, ShapeCase{"is this working?", Kind::NaturalLanguage},
        ShapeCase{"user?.profileName", Kind::Identifier}, ShapeCase{"f()?", Kind::Identifier},
        ShapeCase{"a[0]?", Kind::Identifier}, ShapeCase{"x?: T", Kind::Identifier},
        ShapeCase{"name?:", Kind::Identifier}, ShapeCase{"$?", Kind::Identifier}, ShapeCase{"\\*x", Kind::Identifier},
        // error codes, HTTP status by word count
        ShapeCase{"404", Kind::ErrorCode}, ShapeCase{"404 not found", Kind::Mixed},
        ShapeCase{"error 404 not found", Kind::NaturalLanguage}, ShapeCase{"http 404 not found", Kind::Mixed},
        ShapeCase{"Got HTTP 503 from upstream", Kind::Mixed}, ShapeCase{"600", Kind::Identifier},
        ShapeCase{"0xDEADBEEF", Kind::ErrorCode}, ShapeCase{"E0308", Kind::ErrorCode},
        ShapeCase{"TS2304", Kind::ErrorCode}, ShapeCase{"ERR_TIMEOUT", Kind::ErrorCode},
        ShapeCase{"why do we see ERR_TIMEOUT", Kind::Mixed},
        // identifiers and prose
        ShapeCase{"getUserName", Kind::Identifier}, ShapeCase{"where is getUserName defined", Kind::Mixed},
        ShapeCase{"user_name", Kind::Identifier}, ShapeCase{"HTTPServer", Kind::Identifier},
        ShapeCase{"obj.dispatcher", Kind::Identifier}, ShapeCase{"obj.method", Kind::Path}, ShapeCase{"how does caching work", Kind::NaturalLanguage},
        ShapeCase{"parse config", Kind::NaturalLanguage}, ShapeCase{"Parse config", Kind::Identifier},
        ShapeCase{"WHAT", Kind::NaturalLanguage}, ShapeCase{"Why foo", Kind::NaturalLanguage},
        ShapeCase{"main", Kind::Identifier}, ShapeCase{"d\u00E9j\u00E0 vu", Kind::Identifier}));

struct TermsCase {
  std::string query;
  Kind kind;
  std::vector<std::string> terms;
};

TEST(LexicalTerms, PerKind) {
  const std::vector<TermsCase> cases = {
      {"user.profile.name getX user.profile.name", Kind::Identifier, {"user.profile.name", "getX"}},
      {"$el._private", Kind::Identifier, {"el._private"}},
      {"42", Kind::Identifier, {}},
      {"why does getUserName fail with ERR_TIMEOUT", Kind::Mixed, {"getUserName", "ERR_TIMEOUT"}},
      {"the app.config file and E1234", Kind::Mixed, {"app.config", "E1234"}},
      {"404 or 0xFF then E0308 or TS2304 and ERR_X", Kind::ErrorCode, {"0xFF", "ERR_X", "E0308", "TS2304", "404"}},
      {"  unknown failure  ", Kind::ErrorCode, {"unknown failure"}},
      {"src/app/main.test.ts", Kind::Path, {"src", "app", "main.test", "main.test.ts"}},
      {"config/.env", Kind::Path, {"config", ".env"}},
      {"C:\\dev\\app.js", Kind::Path, {"C:", "dev", "app", "app.js"}},
      {"//a//a/", Kind::Path, {"a"}},
      {"foo.*bar", Kind::Regex, {}},
      {"how to parse", Kind::NaturalLanguage, {}},
  };
  for (const TermsCase& c : cases) {
    EXPECT_EQ(lexical_terms(c.query, c.kind), c.terms) << c.query;
  }
}

TEST(UnsupportedRegexFeature, NamesTheFirstFeature) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(?<=a)\\1", "lookaround"},  // lookaround is named before the backreference
      {"(?!x)(?>y)", "lookaround"},
      {"(?<!x)", "lookaround"},
      {"(a)\\1", "backreference"},
      {"(?P=name)", "backreference"},
      {"\\\\\\1", "backreference"},  // the third backslash escapes the digit
      {"\\\\1", ""},                  // an escaped backslash, then a plain digit
      {"[*+]", "possessive quantifier"},  // textual: a class is not understood
      {"a++", "possessive quantifier"},
      {"a?+", "possessive quantifier"},
      {"(?>a)", "atomic group"},
      {"a\\d+(x)?", ""},
      {"", ""},
      {"\\", ""},
  };
  for (const auto& [pattern, feature] : cases) {
    EXPECT_EQ(unsupported_regex_feature(pattern).value_or(""), feature) << pattern;
  }
}

// Expected schemes ("" = does not parse) were produced once by Node 20's WHATWG `URL`:
//   new URL(s).protocol.slice(0, -1), or "" when the constructor throws.
// Bracketed (IPv6) hosts are left out: the recogniser refuses them by design.
TEST(AbsoluteUrlScheme, AgreesWithTheWhatwgParser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http:foo", "http"},
      {"http://a b", ""},
      {"file:foo", "file"},
      {"ssh:x", "ssh"},
      {"http://xn--a", ""},
      {"http://m\u00FCnchen.de", "http"},
      {"http://.", "http"},
      {"http://1.2.3.256", ""},
      {"ssh://a^b", ""},
      {"http://a:99999", ""},
      {"HTTP://X", "http"},
      {"http://%41.com", "http"},
      {"http://ex%2Fa", ""},
      {"http:\\\\foo", "http"},
      {"file://a:b/", ""},
      {"http://\uFF10.com", "http"},
      {"http://xn--ls8h", "http"},
      {"http://\uFF41\uFF0Fb", ""},
      {"https://example.com/a b", "https"},
      {"http://user:pass@host:8080/p?q#f", "http"},
      {"http://@host", "http"},
      {"http://user@", ""},
      {"http://:80", ""},
      {"http://host:", "http"},
      {"http://host:8a", ""},
      {"ftp://0x7f.1", "ftp"},
      {"http://1.2.3.4.5", ""},
      {"http://0x100000000", ""},
      {"http://4294967295", "http"},
      {"http://foo.0x", ""},
      {"http://foo.09", ""},
      {"http://a..b", "http"},
      {"ssh://", "ssh"},
      {"ssh://host:22/path", "ssh"},
      {"ssh://:22", ""},
      {"ssh://a b", ""},
      {"file://localhost/etc", "file"},
      {"file:///C:/x", "file"},
      {"file://C|/x", "file"},
      {"file://exa mple/x", ""},
      {"file:\\\\server\\share", "file"},
      {"ws://x", "ws"},
      {"1http://x", ""},
      {"http//x", ""},
      {"://x", ""},
      {"h:x", "h"},
      {"a+b-c.d:x", "a+b-c.d"},
      {"http://exa\tmple.com", "http"},
      {"  http://x  ", "http"},
      {"http://x\u00ADy", "http"},
      {"http://a\u200Db", ""},
      {"http://%zz", ""},
      {"http://x.\u3002y", "http"},
      {"https://example.com#frag", "https"},
      {"http://example.com:0065535", "http"},
      {"http://example.com:65536", ""},
      {"ssh://user@git.example.com:repo.git", ""},
      {"http://%F0%9F%92%A9.com", "http"},
      {"http://ex\u00E4mple.com", "http"},
      {"http://\u0301a", ""},
      {"http://xn--", ""},
      {"http://XN--MNCHEN-3YA.de", "http"},
      {"http://xn--abc", ""},
      {"file://host:80/", ""},
      {"http://a%", ""},
      {"http://a%2", ""},
      {"javascript:alert(1)", "javascript"},
      {"http://a b@c", "http"},
      {"http://x/%zz y", "http"},
      {"http://0.0.0.0.", "http"},
      {"http://1.2.3.4..", "http"},
      {"HtTpS://WWW.Example.COM", "https"},
      {"ftp:/x", "ftp"},
      {"http:///x", "http"},
      {"http://\u00AD", ""},
      {"ssh:/x", "ssh"},
      {"ssh://a%20b", "ssh"},
      {"ssh://a<b", ""},
      {"http://a<b", ""},
      {"http://exam_ple.com", "http"},
      {"http://08", ""},
      {"http://0x", "http"},
      {"http://1.0x", "http"},
  };
  for (const auto& [input, scheme] : cases) {
    EXPECT_EQ(absolute_url_scheme(input).value_or(""), scheme) << input;
  }
}

TEST(QueryShapePatterns, VeryLongQueryIsAnswered) {
  // "/" then many dots and no extension at the end: the path-tail pattern backtracks over every
  // dot from every slash; the match limit ends that search as "no match".
  std::string query;
  for (int i = 0; i < 4000; ++i) query += "/a.b.c.d.e";
  query += "/!";
  EXPECT_FALSE(matches(Pattern::PathTail, query));
  EXPECT_EQ(kind_name(QueryShape::classify(query).kind), "Identifier");
}

TEST(QueryShapePatterns, ThreadsRacingToTheFirstUseAgree) {
  std::vector<std::thread> threads;
  std::vector<int> kinds(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { kinds[i] = static_cast<int>(QueryShape::classify("where is getUserName").kind); });
  }
  for (auto& t : threads) t.join();
  for (int k : kinds) EXPECT_EQ(k, static_cast<int>(Kind::Mixed));
}

}  // namespace
}  // namespace qor::query_shape
