// Symbols of documents: HTML headings nested by level, Markdown ATX sections, Vue blocks, JSON
// keys (JSONC comments before the object too) and YAML keys or manifest summaries, with every
// field exact; then the walks that matter at scale (deep Markdown nesting) and the fact limits
// of a manifest's summary.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "parser_test_support.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
using test::S;

using test::SymbolCase;

const SymbolCase kCases[] = {
    {"html_headings_nest_by_level", "a.html",
     R"src(<html>
<body>
<h1>Title &amp; more</h1>
<p>x</p>
<H3> <b>Sub</b>sec </H3>
<h2>Two</h2>
<h1> </h1>
<h7>no</h7><header>no</header>
<div><h2><img src="a"></h2></div>
</body>
</html>
)src",
     {S("Titlemore", K::Heading, {2, 0, 10, 0}, "<h1> Titlemore", {}, false),
      S("Subsec", K::Heading, {4, 0, 4, 24}, "<h3> Subsec", {"Titlemore", }, false),
      S("Two", K::Heading, {5, 0, 10, 0}, "<h2> Two", {"Titlemore", }, false),}},
    {"html_sections_end_before_next_same_rank", "spec.html",
     R"src(<h1>A</h1>

<h2>B</h2>

<h3>C</h3>

<h2>D</h2>


)src",
     {S("A", K::Heading, {0, 0, 8, 0}, "<h1> A", {}, false),
      S("B", K::Heading, {2, 0, 5, 0}, "<h2> B", {"A", }, false),
      S("C", K::Heading, {4, 0, 5, 0}, "<h3> C", {"A", "B", }, false),
      S("D", K::Heading, {6, 0, 8, 0}, "<h2> D", {"A", }, false),}},
    {"html_without_line_feed_stays_on_line_0", "noline.html",
     R"src(<h1>One</h1><h2>Two</h2>)src",
     {S("One", K::Heading, {0, 0, 0, 12}, "<h1> One", {}, false),
      S("Two", K::Heading, {0, 12, 0, 24}, "<h2> Two", {"One", }, false),}},
    {"markdown_atx_sections_only", "a.md",
     R"src(# Top

intro

### Deep

text

Setext
======

## Second

#

### Hidden under empty
)src",
     {S("Top", K::Heading, {0, 0, 13, 0}, "# Top", {}, false),
      S("Deep", K::Heading, {4, 0, 11, 0}, "### Deep", {"Top", }, false),
      S("Second", K::Heading, {11, 0, 13, 0}, "## Second", {"Top", }, false),}},
    {"vue_with_script", "a.vue",
     R"src(<template>
  <div><template v-if="x">y</template></div>
</template>

<script setup lang="ts">
const a = 1
</script>

<style scoped>
.a {}
</style>
<style>.b {}</style>
)src",
     {S("template", K::Heading, {0, 0, 2, 11}, "<template>", {}, false),
      S("script", K::Heading, {4, 0, 6, 9}, "<script setup lang=\"ts\">", {}, false),
      S("style", K::Heading, {8, 0, 10, 8}, "<style scoped>", {}, false),
      S("style", K::Heading, {11, 0, 11, 20}, "<style>", {}, false),}},
    {"vue_blocks_on_one_line", "b.vue",
     R"src(<template><p>hi</p></template><style>.x{}</style><style>.y{}</style>
)src",
     {S("template", K::Heading, {0, 0, 0, 30}, "<template>", {}, false),
      S("style", K::Heading, {0, 30, 0, 49}, "<style>", {}, false),}},
    {"vue_without_script", "c.vue",
     R"src(<template>
  <main>hi</main>
</template>
<style lang="scss">
.a { color: red; }
</style>
)src",
     {S("template", K::Heading, {0, 0, 2, 11}, "<template>", {}, false),
      S("style", K::Heading, {3, 0, 5, 8}, "<style lang=\"scss\">", {}, false),}},
    {"jsonc_leading_comments_and_duplicate_keys", "a.jsonc",
     R"src(// settings
/* more */
{
  "name": "x",
  "name": "y",
  "": 1,
  "nested": {"inner": 2}
}
)src",
     {S("name", K::Variable, {3, 2, 3, 13}, std::nullopt, {}, false),
      S("name", K::Variable, {4, 2, 4, 13}, std::nullopt, {}, false),
      S("nested", K::Variable, {6, 2, 6, 24}, std::nullopt, {}, false),}},
    {"json_array_has_no_keys", "b.json",
     R"src([1, 2]
)src",
     {}},
    {"yaml_manifests_and_plain_documents", "a.yaml",
     R"src(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: prod
spec:
  replicas: 3
  template:
    spec:
      containers:
        - name: app
          image: "nginx:1.25"
          ports:
            - containerPort: 80
          env:
            - name: A
            - name: B
          resources:
            limits:
              cpu: 500m
              memory: 128Mi
          command: ["run", "--fast"]
---
apiVersion: v1
kind: 'Service'
metadata:
  generateName: svc-
---
server:
  port: 8080
debug: true
---
kind: Thing
other: 1
---
- a
- b
---
apiVersion: v1
kind: ConfigMap
metadata:
  namespace: ns
)src",
     {S("prod/Deployment/web", K::Class, {0, 0, 21, 36}, "apiVersion=apps/v1 kind=Deployment namespace=prod name=web replicas=3 image=nginx:1.25 command=run,--fast containerPort=80 cpu=500m memory=128Mi env=A,B", {}, true),
      S("Service/svc-", K::Class, {22, 0, 26, 20}, "apiVersion=v1 kind=Service name=svc-", {}, true),
      S("server", K::Variable, {28, 0, 29, 12}, std::nullopt, {}, false),
      S("debug", K::Variable, {30, 0, 30, 11}, std::nullopt, {}, false),
      S("kind", K::Variable, {32, 0, 32, 11}, std::nullopt, {}, false),
      S("other", K::Variable, {33, 0, 33, 8}, std::nullopt, {}, false),
      S("ConfigMap", K::Class, {37, 0, 42, 0}, "apiVersion=v1 kind=ConfigMap namespace=ns", {}, true),}},
    {"yaml_plain_keys", "c.yaml",
     R"src(# plain config
name: demo
"quoted": 1
list:
  - a
)src",
     {S("name", K::Variable, {1, 0, 1, 10}, std::nullopt, {}, false),
      S("quoted", K::Variable, {2, 0, 2, 11}, std::nullopt, {}, false),
      S("list", K::Variable, {3, 0, 5, 0}, std::nullopt, {}, false),}},
};

// Serves only the table; the TEST cases further down share its name but not the fixture, and the
// table's suite is registered as Cases/DocumentSymbols.
class DocumentSymbols : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(DocumentSymbols, ExtractsEveryField) {
  test::expect_case_symbols(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, DocumentSymbols, ::testing::ValuesIn(kCases), test::symbol_case_name);

// Throws when extraction fails. Googletest reports the exception as a failure of the running test,
// so callers can use the vector without checking for an error. The symbols are moved out, not
// copied.
std::vector<Symbol> symbols_of(const char* file, const std::string& text) {
  auto symbols = test::extract_text(file, text);
  if (!symbols) throw std::runtime_error(symbols.error().message());
  return std::move(*symbols);
}

// Thousands of sections six levels deep: every section is found once, in document order, with the
// chain of its enclosing headings, and a level-3 heading right under a level-1 one skips level 2.
TEST(DocumentSymbols, LargeMarkdownWithDeepNesting) {
  std::string text;
  constexpr int kChapters = 300;
  for (int c = 0; c < kChapters; ++c) {
    for (int level = 1; level <= 6; ++level) {
      // Each section takes four lines, namely heading, blank, body and blank, so a chapter of six
      // levels is 24 lines long. The line numbers expected below rest on this.
      text += fmt::format("{} L{}-{}\n\nbody {}\n\n", std::string(level, '#'), level, c, level);
    }
  }
  text += "# Top\n\n### Deep\n";
  auto symbols = symbols_of("big.md", text);
  // 300 * 6 + 2 = 1,802 symbols. An ASSERT, because the loop indexes the vector by position.
  ASSERT_EQ(symbols.size(), kChapters * 6u + 2);
  for (int c = 0; c < kChapters; ++c) {
    for (int level = 1; level <= 6; ++level) {
      // Document order puts level 3 of chapter 2 at index 2 * 6 + 3 - 1 = 14.
      const Symbol& s = symbols[c * 6 + level - 1];
      ASSERT_EQ(s.name, fmt::format("L{}-{}", level, c));
      EXPECT_EQ(*s.signature, std::string(level, '#') + " " + s.name);
      // The inner loop reads level - 1 entries of the chain, so the length has to be right before
      // it runs.
      ASSERT_EQ(s.scope_chain.size(), static_cast<std::size_t>(level - 1)) << s.name;
      for (int outer = 1; outer < level; ++outer) EXPECT_EQ(s.scope_chain[outer - 1], fmt::format("L{}-{}", outer, c));
      // A section runs to the next chapter's first heading.
      EXPECT_EQ(s.range.end_line, static_cast<std::uint32_t>((c + 1) * 24)) << s.name;
    }
  }
  const Symbol& deep = symbols.back();
  EXPECT_EQ(deep, S("Deep", K::Heading, {kChapters * 24 + 2, 0, kChapters * 24 + 3, 0}, "### Deep", {"Top"}, false));
}

// Headings are found at any depth, inside other headings too; the text of a heading joins its
// text pieces with nothing between them.
TEST(DocumentSymbols, NestedHtmlHeadings) {
  constexpr int kDepth = 200;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<div>";
  text += "<h2>Inside <h3>Nested</h3></h2>";
  for (int i = 0; i < kDepth; ++i) text += "</div>";
  auto symbols = symbols_of("deep.html", text);
  // The 200 div elements add no symbols; only the two headings count.
  ASSERT_EQ(symbols.size(), 2u);
  // The blank after "Inside" is trimmed with its text piece, so the joined name has no space.
  EXPECT_EQ(symbols[0].name, "InsideNested");
  // The columns add up from the text: 200 * 5 for the div tags, 11 for "<h2>Inside ", and 15 for
  // "<h3>Nested</h3>", which gives 1011 to 1026.
  EXPECT_EQ(symbols[1], S("Nested", K::Heading, {0, kDepth * 5 + 11, 0, kDepth * 5 + 26}, "<h3> Nested",
                          {"InsideNested"}, false));
}

// The indentation is fixed to fit below a "containers:" key at six spaces, so the result is only
// valid YAML in that place. Variables are numbered from V0 in every container, so two containers
// share names.
std::string container(const std::string& name, int env_count) {
  std::string out = fmt::format("        - name: {}\n          image: img/{}\n          env:\n", name, name);
  for (int i = 0; i < env_count; ++i) out += fmt::format("            - name: V{}\n              value: x\n", i);
  return out;
}

TEST(DocumentSymbols, ManifestFactLimits) {
  // Two containers: one env fact each, the first cut at 16 names.
  std::string two = "apiVersion: v1\nkind: Pod\nspec:\n  template:\n    spec:\n      containers:\n" +
                    container("a", 20) + container("b", 2);
  auto symbols = symbols_of("pod.yaml", two);
  ASSERT_EQ(symbols.size(), 1u);
  // The name is the kind alone because there is no metadata; the containers' own name keys are not
  // used for it.
  EXPECT_EQ(symbols[0].name, "Pod");
  std::string sixteen;
  // Builds "V0,V1,...,V15", with a comma before each name but the first. Container a has 20
  // variables, so V16 to V19 must be missing.
  for (int i = 0; i < 16; ++i) sixteen += (i ? ",V" : "V") + std::to_string(i);
  // Both images come before both env lists, although in the text each container's env follows its
  // own image.
  EXPECT_EQ(*symbols[0].signature,
            "apiVersion=v1 kind=Pod image=img/a image=img/b env=" + sixteen + " env=V0,V1");

  // More than 24 facts: the first 24 in walk order, key facts before the env lists.
  std::string many = "apiVersion: v1\nkind: Pod\nspec:\n  template:\n    spec:\n      containers:\n";
  // 30 containers with one variable each offer 30 image facts and 30 env facts, well above the
  // limit.
  for (int i = 0; i < 30; ++i) many += container("c" + std::to_string(i), 1);
  symbols = symbols_of("many.yaml", many);
  ASSERT_EQ(symbols.size(), 1u);
  std::string expected = "apiVersion=v1 kind=Pod";
  // apiVersion and kind do not count towards the 24, so images c0 to c23 fill the limit; c24 to
  // c29 and all env lists are left out.
  for (int i = 0; i < 24; ++i) expected += fmt::format(" image=img/c{}", i);
  EXPECT_EQ(*symbols[0].signature, expected);
}

TEST(DocumentSymbols, YamlDocumentsThatAreNoManifests) {
  struct Probe {
    const char* text;
    std::vector<std::string> names;
    std::vector<K> kinds;
  };
  // A manifest needs both apiVersion and kind with a value: an apiVersion of '' leaves two
  // ordinary keys, and a top-level sequence has no keys at all. The last probe is the counterpart
  // that does qualify. It shows that quotes are removed and that a namespace without a name stays
  // out of the symbol's name.
  const Probe probes[] = {
      {"kind: Thing\nother: 1\n", {"kind", "other"}, {K::Variable, K::Variable}},
      {"apiVersion: ''\nkind: Pod\n", {"apiVersion", "kind"}, {K::Variable, K::Variable}},
      {"- a\n- b\n", {}, {}},
      {"apiVersion: \"v1\"\nkind: 'Pod'\nmetadata:\n  namespace: ns\n", {"Pod"}, {K::Class}},
  };
  for (const auto& p : probes) {
    auto symbols = symbols_of("a.yaml", p.text);
    std::vector<std::string> names;
    std::vector<K> kinds;
    for (const auto& s : symbols) {
      names.push_back(s.name);
      kinds.push_back(s.kind);
    }
    // Whole lists are compared, so a missing, extra or reordered symbol fails, and the sequence
    // probe passes only with an empty result.
    EXPECT_EQ(names, p.names) << p.text;
    EXPECT_EQ(kinds, p.kinds) << p.text;
  }
}

}  // namespace
}  // namespace qor::parser
