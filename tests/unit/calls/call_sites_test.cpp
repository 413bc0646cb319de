// Call sites per language family (callee as written, short name, line, the call's bytes, pre-order),
// range restriction, and referenced type names, including trees far deeper than the walk bound.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calls/call_sites.h"
#include "parser/tree_index.h"
#include "parser_test_support.h"

namespace qor::calls {
namespace {

using parser::LangId;

// An expected call: its two names, its line, and the exact text of the whole call node (which pins
// its bytes).
struct Site {
  // Both names are compared because they can differ: obj.method() has the full reference
  // obj.method and the short name method.
  std::string full_ref, short_name;
  std::uint32_t line;
  std::string text;
  friend bool operator==(const Site&, const Site&) = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Site;
// otherwise a failed comparison would print raw bytes instead of names and text.
void PrintTo(const Site& s, std::ostream* os) {
  *os << "{" << s.full_ref << " | " << s.short_name << " | " << s.line << " | " << s.text << "}";
}

// Turns byte offsets back into source text, so expected values can be written as readable code.
// The bounds are checked first, so an offset outside the source is reported as a failed
// expectation, even where substr then throws.
std::vector<Site> as_sites(const std::vector<CallSite>& calls, std::string_view src) {
  std::vector<Site> out;
  for (const auto& c : calls) {
    EXPECT_LE(c.byte_start, c.byte_end);
    EXPECT_LE(c.byte_end, src.size());
    out.push_back({c.full_ref, c.short_name, c.line, std::string(src.substr(c.byte_start, c.byte_end - c.byte_start))});
  }
  return out;
}

// The calls collect_call_at gathers when handed every node of another walk (the tree index's).
std::vector<CallSite> calls_one_node_at_a_time(TSNode root, std::string_view src, LangId lang) {
  std::vector<CallSite> out;
  // The index is built only for its visitor, which hands over each visited node with its depth;
  // out is complete once the constructor returns. The depth is passed on because collect_call_at
  // has no walk of its own to count it.
  const parser::TreeIndex index(root, {}, [&](TSNode node, std::uint32_t depth) {
    collect_call_at(node, depth, src, call_node_kinds(lang), out);
  });
  return out;
}

// Collects the calls in two ways, by one walk and node by node, and requires equal results, so
// each table case below tests both. The walk's result is the one compared with the expected sites.
std::vector<Site> calls_of(LangId lang, const std::string& src) {
  auto tree = parser::test::parse_text(lang, src);
  std::vector<CallSite> out;
  collect_calls(tree.root(), src, call_node_kinds(lang), out);
  EXPECT_EQ(calls_one_node_at_a_time(tree.root(), src, lang), out) << "collected one node at a time";
  return as_sites(out, src);
}

// The label becomes part of the test's name, so it must be unique within its table and made of
// letters, digits and underscores only.
struct CallCase {
  const char* label;
  LangId lang;
  std::string source;
  std::vector<Site> expected;
};

// Keeps gtest's parameter output to the label; the source and the expected sites would otherwise
// be dumped for each case.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.label; }

class CallSites : public ::testing::TestWithParam<CallCase> {};

// The comparison is between vectors, so order counts: an enclosing call has to come before the
// calls in its arguments.
TEST_P(CallSites, CalleesInPreOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(calls_of(c.lang, c.source), c.expected);
}

// For a subscript callee the short name comes from the key when that is a string or an identifier,
// so obj["run"] gives run and obj[key] gives key; with a number, as in obj[0], it falls back to
// obj. A JSX element with children is recorded by its opening tag alone, so the text is <div> and
// not the whole element. The same syntax counts as a call in Tsx but not in JavaScript.
INSTANTIATE_TEST_SUITE_P(
    JavaScriptFamily, CallSites,
    ::testing::Values(
        CallCase{"nested_call_follows_its_container", LangId::TypeScript, "f(g(x));",
                 {{"f", "f", 1, "f(g(x))"}, {"g", "g", 1, "g(x)"}}},
        CallCase{"member_and_constructor", LangId::TypeScript, "let a = 1;\nobj.method();\nnew Foo();",
                 {{"obj.method", "method", 2, "obj.method()"}, {"Foo", "Foo", 3, "new Foo()"}}},
        CallCase{"subscript_callees", LangId::JavaScript, "obj[\"run\"]();\nobj[key]();\nobj[0]();\nobj['go']();",
                 {{"obj[\"run\"]", "run", 1, "obj[\"run\"]()"},
                  {"obj[key]", "key", 2, "obj[key]()"},
                  {"obj[0]", "obj", 3, "obj[0]()"},
                  {"obj['go']", "go", 4, "obj['go']()"}}},
        CallCase{"jsx_elements", LangId::Tsx, "const a = <Foo.Bar />;\nconst b = <div>{f()}</div>;",
                 {{"Foo.Bar", "Bar", 1, "<Foo.Bar />"}, {"div", "div", 2, "<div>"}, {"f", "f", 2, "f()"}}},
        CallCase{"javascript_has_no_jsx_calls", LangId::JavaScript, "const a = <Foo />;", {}}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    SystemsLanguages, CallSites,
    ::testing::Values(
        CallCase{"rust_macros_paths_methods", LangId::Rust,
                 "fn main() {\n  println!(\"x\");\n  Foo::new();\n  self.render();\n  std::println!(\"y\");\n}",
                 {{"println!", "println!", 2, "println!(\"x\")"},
                  {"Foo::new", "Foo::new", 3, "Foo::new()"},
                  {"self.render", "render", 4, "self.render()"},
                  {"std::println!", "std::println!", 5, "std::println!(\"y\")"}}},
        CallCase{"go_selector", LangId::Go, "package p\nfunc f() { fmt.Println(x) }",
                 {{"fmt.Println", "Println", 2, "fmt.Println(x)"}}},
        CallCase{"cpp_qualified", LangId::Cpp, "void f() { ns::f(); }", {{"ns::f", "f", 1, "ns::f()"}}},
        CallCase{"python_attribute", LangId::Python, "a.b(c)\nd()", {{"a.b", "b", 1, "a.b(c)"}, {"d", "d", 2, "d()"}}},
        // The grammar reads `v + P.from(v)` as a call of `(v + P).from`: the callee is written from the
        // operator's last operand, on that operand's line.
        CallCase{"swift_calls_after_an_operator", LangId::Swift,
                 "func f() -> Int {\n"
                 "    let a = v + P.from(v).value\n"
                 "    let b = v == P.conv(x: 1) && ok\n"
                 "    let c = base +\n"
                 "        P.conv(x: 2)\n"
                 "    let d = v * w - P.shared.from(v)\n"
                 "    return P.conv(x: 3)\n"
                 "}\n",
                 {{"P.from", "from", 2, "v + P.from(v)"},
                  {"P.conv", "conv", 3, "P.conv(x: 1)"},
                  {"P.conv", "conv", 5, "base +\n        P.conv(x: 2)"},
                  {"P.shared.from", "from", 6, "v * w - P.shared.from(v)"},
                  {"P.conv", "conv", 7, "P.conv(x: 3)"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Calls on a receiver are filed under the method, written from the call's start to the method's
// name, never under the receiver.
INSTANTIATE_TEST_SUITE_P(
    ReceiverCalls, CallSites,
    ::testing::Values(
        CallCase{"java", LangId::Java,
                 "class A { void m() {\n  list.add(x);\n  this.g();\n  h();\n  a.b().c();\n} }",
                 {{"list.add", "add", 2, "list.add(x)"},
                  {"this.g", "g", 3, "this.g()"},
                  {"h", "h", 4, "h()"},
                  {"a.b().c", "c", 5, "a.b().c()"},
                  {"a.b", "b", 5, "a.b()"}}},
        CallCase{"php", LangId::Php, "<?php\n$a->b(1);\n$a?->b();\nA::c();\nd();\n",
                 {{"$a->b", "b", 2, "$a->b(1)"},
                  {"$a?->b", "b", 3, "$a?->b()"},
                  {"A::c", "c", 4, "A::c()"},
                  {"d", "d", 5, "d()"}}},
        CallCase{"ruby", LangId::Ruby, "a.b(1)\nc(2)\nd.e.f\n",
                 {{"a.b", "b", 1, "a.b(1)"}, {"c", "c", 2, "c(2)"}, {"d.e.f", "f", 3, "d.e.f"}, {"d.e", "e", 3, "d.e"}}},
        // The keys of hash subscripts call nothing; built-ins named by identifiers (push, keys) are
        // calls like any other.
        CallCase{"perl", LangId::Perl,
                 "sub callback {\n"
                 "    my ( $self, $event ) = @_;\n"
                 "    $self->_croak('No callbacks');\n"
                 "    Carp::croak(@_);\n"
                 "    push @{ $self->{code_for}{$event} }, $event;\n"
                 "    return keys %{ $self->{code_for} };\n"
                 "}\n",
                 {{"$self->_croak", "_croak", 3, "$self->_croak('No callbacks')"},
                  {"Carp::croak", "croak", 4, "Carp::croak(@_)"},
                  {"push", "push", 5, "push @{ $self->{code_for}{$event} }, $event"},
                  {"keys", "keys", 6, "keys %{ $self->{code_for} }"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// A bare call through a file-level local that aliases a module's function calls that function.
TEST(CallSitesLua, LocalAliasesOfModuleFunctions) {
  // The multiple assignment pairs names and values by position, so assert_string, the second name,
  // stands for utils.assert_string. The name other has no such local and must keep its plain
  // reference, and the local n holds a number, not a module's function.
  const std::string src =
      "local utils = require 'pl.utils'\n"
      "local assert_arg,assert_string,raise = utils.assert_arg,utils.assert_string,utils.raise\n"
      "local n = 1\n"
      "function dir.fnmatch(filename)\n"
      "    assert_string(1,filename)\n"
      "    other(filename)\n"
      "    raise('x')\n"
      "end\n";
  auto tree = parser::test::parse_text(LangId::Lua, src);
  std::vector<CallSite> calls;
  collect_calls(tree.root(), src, call_node_kinds(LangId::Lua), calls);
  // Runs on calls already collected and rewrites only their full reference. For raise('x') that
  // becomes utils.raise, while the short name, the line and the bytes still describe the call as
  // it stands in the source.
  qualify_lua_aliases(tree.root(), src, calls);
  const std::vector<Site> want = {{"require", "require", 1, "require 'pl.utils'"},
                                  {"utils.assert_string", "assert_string", 5, "assert_string(1,filename)"},
                                  {"other", "other", 6, "other(filename)"},
                                  {"utils.raise", "raise", 7, "raise('x')"}};
  EXPECT_EQ(as_sites(calls, src), want);
}

TEST(CallSitesEdge, LanguagesWithoutCallKindsYieldNone) {
  // An empty list of node kinds is how a language without calls is expressed, and walking with it
  // must give nothing even where the text looks like a call.
  EXPECT_TRUE(call_node_kinds(LangId::Markdown).empty());
  EXPECT_TRUE(calls_of(LangId::Markdown, "# T\n\nf(x) and `g()`\n").empty());
}

// Error recovery can leave a callee that ends in "."; the call is kept with an empty short name.
TEST(CallSitesEdge, CalleeEndingInDotKeepsTheCallWithEmptyName) {
  for (LangId lang : {LangId::Python, LangId::Rust}) {
    const std::string src = lang == LangId::Python ? "x = a.(1)\n" : "fn f() { a.(1); }";
    // Because calls_of compares both ways of collecting, the recovered tree is checked node by
    // node here as well.
    auto sites = calls_of(lang, src);
    // This has to be fatal, since the lines after it index the first site.
    ASSERT_EQ(sites.size(), 1u) << lang_name(lang);
    // The short name is what follows the last dot, and after the dot in "a." there is nothing.
    EXPECT_EQ(sites[0].full_ref, "a.");
    EXPECT_EQ(sites[0].short_name, "");
    EXPECT_EQ(sites[0].text, "a.(1)");
  }
}

// Broken text leaves zero-width and error nodes, some at the very end: node by node, the calls
// are still exactly those of the walk that passes over such nodes with their children.
TEST(CallSitesEdge, BrokenTextCollectedOneNodeAtATime) {
  // No expected sites are listed, because what error recovery produces is up to the grammar; the
  // only demand is that both ways of collecting agree. The empty source covers a tree with no call
  // in it.
  const struct {
    LangId lang;
    std::string source;
  } cases[] = {
      {LangId::TypeScript, "f(g(h(1), "},
      {LangId::TypeScript, "new A(b.c(d)"},
      {LangId::JavaScript, "a.b(\n  c(\n"},
      {LangId::Tsx, "const x = <A b={f(1)}><B /></A"},
      {LangId::TypeScript, ""},
  };
  for (const auto& c : cases) {
    auto tree = parser::test::parse_text(c.lang, c.source);
    std::vector<CallSite> walked;
    collect_calls(tree.root(), c.source, call_node_kinds(c.lang), walked);
    EXPECT_EQ(calls_one_node_at_a_time(tree.root(), c.source, c.lang), walked) << c.source;
  }
}

TEST(CallSitesRange, OnlyCallsWhollyInside) {
  //                      0         1         2         3
  //                      0123456789012345678901234567890123456789
  const std::string src = "a(b(1)); c(d(2), e(3)); f();";
  auto tree = parser::test::parse_text(LangId::TypeScript, src);
  // The end is exclusive. By the ruler above, a(b(1)) covers bytes 0 to 7 and b(1) covers 2 to 6,
  // so the range 0..6 still holds b, whose end equals the limit, but not a. Likewise 11..21 holds
  // d, at 11 to 15, and e, at 17 to 21, while c starts at 9 and ends at 22.
  struct Case {
    std::uint32_t start, end;
    std::vector<std::string> names;
  } cases[] = {
      {0, 7, {"a", "b"}},        // the whole statement's call
      {0, 6, {"b"}},             // a(...) straddles the end; the call nested in its arguments does not
      {2, 28, {"b", "c", "d", "e", "f"}},
      {11, 21, {"d", "e"}},      // inside c's arguments only
      {4, 4, {}},
  };
  for (const auto& c : cases) {
    std::vector<CallSite> out;
    collect_calls_in_range(tree.root(), src, c.start, c.end, call_node_kinds(LangId::TypeScript), out);
    std::vector<std::string> names;
    for (const auto& s : out) names.push_back(s.short_name);
    EXPECT_EQ(names, c.names) << c.start << ".." << c.end;
  }
}

TEST(CallSitesFilter, RetainCallsNotNamed) {
  std::vector<CallSite> in = {{"a.run", "run", 1, 0, 5}, {"go", "go", 2, 6, 8}, {"run", "run", 3, 9, 12}};
  // Filtering goes by the short name, so a.run is dropped along with the plain run although its
  // full reference differs. The surviving call must come through unchanged.
  auto kept = retain_calls_not_named(in, "run");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], in[1]);
}

// Copies the names into an ordered set, so the tests compare which names occur and not their order
// or how often they were met.
std::set<std::string> type_refs(LangId lang, const std::string& src) {
  auto tree = parser::test::parse_text(lang, src);
  TypeNameSet out;
  collect_type_references(tree.root(), src, lang, out);
  return {out.begin(), out.end()};
}

TEST(TypeReferences, PerLanguage) {
  struct Case {
    const char* label;
    LangId lang;
    std::string source;
    std::set<std::string> expected;
  } cases[] = {
      {"ts_generic_annotation", LangId::TypeScript, "let x: Map<Key, Value>;", {"Map", "Key", "Value"}},
      {"ts_alias_and_heritage", LangId::TypeScript,
       "type A = B | ns.C;\nclass D extends E implements F {}\nfunction g(): H { return h as I; }",
       {"B", "ns", "C", "E", "F", "H"}},
      {"rust_path_type", LangId::Rust, "fn f(a: &std::io::Result<T>) {}", {"Result", "T"}},
      {"rust_impl_trait", LangId::Rust, "impl Display for Point {}\nfn g() -> Option<u8> { None }",
       {"Display", "Point", "Option"}},
      {"go_parameters", LangId::Go, "package p\nfunc f(a map[string]Foo, b *pkg.Bar) Baz { return nil }",
       {"string", "Foo", "Bar", "Baz"}},
      {"python_annotations", LangId::Python, "def f(a: Foo, b: list[Bar]) -> Baz:\n    x = 1\n",
       {"Foo", "list", "Bar", "Baz"}},
      {"no_type_names_in_other_languages", LangId::Java, "class A { B b; C m(D d) { return null; } }", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(type_refs(c.lang, c.source), c.expected) << c.label;
}

// Generated nesting far beyond the bound: the walks return on a worker thread (whose stack is no
// larger than any worker's) with what lies above the bound.
TEST(DeepTrees, WalksStopAtTheDepthBound) {
  // Each level of nesting is one call, so a walk without a bound would report 100000 of them, and
  // a recursive one could exhaust the thread's stack.
  constexpr int kDepth = 100000;
  std::string calls_src, types_src = "let x: ";
  for (int i = 0; i < kDepth; ++i) calls_src += "f(";
  calls_src += "x";
  calls_src.append(kDepth, ')');
  calls_src += ";";
  // Every level repeats the name A and only the innermost type is B, so finding B would mean that
  // the walk had reached the bottom.
  for (int i = 0; i < kDepth; ++i) types_src += "A<";
  types_src += "B";
  types_src.append(kDepth, '>');
  types_src += ";";

  std::size_t call_count = 0;
  std::set<std::string> names;
  // Starts out as the failing value, so the test cannot pass unless the worker gets as far as
  // setting it.
  bool deepest_type_seen = true;
  std::thread worker([&] {
    auto tree = parser::test::parse_text(LangId::TypeScript, calls_src);
    std::vector<CallSite> out;
    collect_calls(tree.root(), calls_src, call_node_kinds(LangId::TypeScript), out);
    call_count = out.size();
    for (const auto& s : out) names.insert(s.short_name);
    // The bound has to hold here too: the node-by-node way must stop at the same depth as the walk
    // for the two lists to be equal.
    EXPECT_EQ(calls_one_node_at_a_time(tree.root(), calls_src, LangId::TypeScript), out);
    auto type_tree = parser::test::parse_text(LangId::TypeScript, types_src);
    TypeNameSet types;
    collect_type_references(type_tree.root(), types_src, LangId::TypeScript, types);
    deepest_type_seen = types.contains("B");
    EXPECT_TRUE(types.contains("A"));
  });
  // The worker writes to locals of this function through references, so they may be read only
  // after the join.
  worker.join();
  // The limits are loose because the count depends on how many tree levels the grammar uses for
  // one nested call. They show that the walk got well into the tree and stopped far short of the
  // bottom.
  EXPECT_GT(call_count, 500u);
  EXPECT_LT(call_count, 1500u);
  EXPECT_EQ(names, std::set<std::string>{"f"});
  EXPECT_FALSE(deepest_type_seen);
}

}  // namespace
}  // namespace qor::calls
