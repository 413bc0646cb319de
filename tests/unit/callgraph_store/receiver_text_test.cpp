/*
 * Feeds short tables of source text to the helpers that work on text alone, with no file and no
 * store, and compares each answer with the expected one. The first test splits a stored reference
 * into receiver and method. The next ones cover the splitting of names into tokens and the removal
 * of generic arguments, and those after them read a type name out of a C++, Rust or JVM
 * declaration. An empty optional is the answer wherever the text gives no type, so many rows check
 * that a helper refuses rather than guesses.
 */
#include "callgraph_store/receiver_text.h"

#include <gtest/gtest.h>

#include "callgraph_store/heuristics.h"

namespace qor::callgraph_store {
namespace {

using Strings = std::vector<std::string>;
using Maybe = std::optional<std::string>;
constexpr auto kNone = std::nullopt;

// The last separator splits the reference, and the receiver is only the segment just before it:
// "self.repo.save" gives "repo" and "save", not "self.repo". Of the three separators only "::"
// makes the call a path. If either side of the separator is empty there is no call at all.
TEST(ReceiverText, ParseMemberCall) {
  struct Case {
    std::optional<std::string> full_ref;
    bool parsed;
    std::string receiver, method;
    bool is_path;
  };
  const Case cases[] = {
      {"self.repo.save", true, "repo", "save", false},
      {"a->b.c", true, "b", "c", false},
      {"ptr->draw", true, "ptr", "draw", false},
      {"store::Store::open", true, "Store", "open", true},
      {"foo().bar", true, "foo()", "bar", false},
      {".save", false, "", "", false},
      {"a.", false, "", "", false},
      {"save", false, "", "", false},
      {std::nullopt, false, "", "", false},
  };
  for (const Case& c : cases) {
    // The negative line is deliberate: it must come out as 0 below, not wrap round to a huge
    // unsigned number.
    MemberCallRow row{"r", "caller", "src/a.cpp", "A::run", std::nullopt, c.full_ref, -4, "cpp"};
    const auto call = parse_member_call(row);
    ASSERT_EQ(call.has_value(), c.parsed) << c.full_ref.value_or("<null>");
    // A refused row has no fields to compare, and reading through the empty optional would be
    // undefined.
    if (!call) continue;
    EXPECT_EQ(call->receiver, c.receiver) << *c.full_ref;
    EXPECT_EQ(call->method, c.method) << *c.full_ref;
    EXPECT_EQ(call->is_path, c.is_path) << *c.full_ref;
    EXPECT_EQ(call->line, 0u);
  }
  // The reference "a.b" would parse, so the missing caller node alone is what makes this row fail.
  MemberCallRow no_caller{"r", std::nullopt, "a.cpp", "<top-level>", std::nullopt, "a.b", 3, "cpp"};
  EXPECT_FALSE(parse_member_call(no_caller));
}

// Tokens end at punctuation and at changes of case, and pieces of a single letter are dropped, so
// "a_b_cd" leaves just "cd". In a run of capitals the last one starts the next word: "XMLParser"
// is "xml" and "parser". Digits stay with the letters before them.
TEST(ReceiverText, NameTokens) {
  const std::pair<const char*, Strings> cases[] = {
      {"userRepo", {"user", "repo"}},
      {"UserRepository::find", {"user", "repository", "find"}},
      {"XMLParser", {"xml", "parser"}},
      {"utf8Decode", {"utf8", "decode"}},
      {"x", {}},
      {"a_b_cd", {"cd"}},
      {"ÄrgerListe", {"Ärger", "liste"}},  // non-ASCII case splits; only ASCII is lower-cased
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(name_tokens(text), tokens) << text;
}

TEST(ReceiverText, StripGenericArguments) {
  // The whole bracket group becomes one space, which together with the space before "m" makes two.
  EXPECT_EQ(strip_generic_arguments("std::map<int, Foo> m"), "std::map  m");
  // Nested brackets go as one group, while a closing bracket that nothing opened is dropped
  // without leaving a space.
  EXPECT_EQ(strip_generic_arguments("A<B<C>> x>y"), "A  xy");
}

TEST(ReceiverText, SplitLeadingType) {
  using R = std::optional<std::pair<std::string, std::string>>;
  // Turns the remainder into an owned string so that both halves can be compared with literals.
  auto run = [](std::string_view text, bool colons) -> R {
    auto r = split_leading_type(text, colons);
    if (!r) return std::nullopt;
    return std::pair{r->first, std::string(r->second)};
  };
  // Leading blanks are skipped, but a blank between the name and its "<" stays in the type text.
  EXPECT_EQ(run("  std::make_unique <Widget<int>>(3)", true), (R{{"std::make_unique <Widget<int>>", "(3)"}}));
  // With the flag off the name stops at the first colon, and the rest of the path is handed back
  // as remainder.
  EXPECT_EQ(run("std::vector(3)", false), (R{{"std", "::vector(3)"}}));
  EXPECT_EQ(run("Foo<Bar(3)", true), std::nullopt);
  EXPECT_EQ(run("(3)", true), std::nullopt);
}

// The input is the text that stands before a receiver. Just the last declarator counts, so in a
// parameter list "Store&" wins over the vector before it, and qualifiers, pointer marks and
// namespaces fall away. "auto" is returned as a word, not as nothing.
TEST(ReceiverText, CppTypeFromPrefix) {
  const std::pair<const char*, Maybe> cases[] = {
      {"UserRepository*", "UserRepository"},
      {"const std::vector<int>& v, Store&", "Store"},
      {"static const ns::Foo*", "Foo"},
      {"Foo<Bar>&", kNone},  // the dropped arguments leave a space, and a lone "&" names nothing
      {"struct Node* const", "Node"},
      {"return", kNone},
      {"sizeof", kNone},
      {"***", kNone},
      {"auto", "auto"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cpp_type_from_prefix(text), want) << text;
}

// A type is accepted from "new", from the first template argument of the standard make functions,
// from a capitalised call, or from what follows make, create or build in a function name. That
// remainder must itself look like a type: "makeWidget" leaves "Widget", "make" leaves nothing.
TEST(ReceiverText, CppAutoInitializers) {
  const std::pair<const char*, Maybe> cases[] = {
      {"new Widget(3);", "Widget"},
      {"new widget(3);", kNone},
      {"std::make_unique<Widget>(3);", "Widget"},
      {"std::make_shared<const ui::Widget, Alloc>(a, b);", "Widget"},
      {"Widget{3};", "Widget"},
      {"Widget(3);", "Widget"},
      {"makeWidget();", "Widget"},
      {"factory::createWidget(a);", "Widget"},
      {"build_Thing();", "_Thing"},
      {"count();", kNone},
      {"make();", kNone},
      {"items.begin(); it != items.end(); it->next()) {", kNone},
  };
  for (const auto& [rhs, want] : cases) EXPECT_EQ(cpp_auto_initializer_type(rhs), want) << rhs;
}

// The receiver must match as a whole word with a type right before it. In the last row "w" does
// not stand for "w2", and "w2" takes its type from its own initializer, not from the earlier one
// on the line.
TEST(ReceiverText, CppDeclarationOnOneLine) {
  struct Case {
    const char* line;
    const char* receiver;
    Maybe want;
  };
  const Case cases[] = {
      {"  UserRepository* repo = make();", "repo", "UserRepository"},
      {"void run(const std::vector<int>& v, Store& repo) {", "repo", "Store"},
      {"Foo f; f.run();", "f", "Foo"},
      {"  foo(repo);", "repo", kNone},
      {"  repo = other;", "repo", kNone},
      {"  return repo;", "repo", kNone},
      {"  Foo a, b;", "b", kNone},
      {"  repo.save(x);", "repo", kNone},  // '.' after the receiver: not a declaration
      {"  for (auto it = items.begin(); it != items.end(); it->next()) {", "it", kNone},
      {"  auto w = std::make_unique<Widget>(3);", "w", "Widget"},
      {"  auto& w = pick(); auto w2 = Gadget{};", "w2", "Gadget"},
  };
  for (const Case& c : cases) EXPECT_EQ(cpp_declared_type_on_line(c.line, c.receiver), c.want) << c.line;
}

TEST(ReceiverText, RustNames) {
  const std::pair<const char*, const char*> strip[] = {
      {"&'a mut dyn Handler", "Handler"}, {"&mut Store", "Store"}, {"impl Fn()", "Fn()"}, {"  & &T ", "T"}};
  for (const auto& [in, out] : strip) EXPECT_EQ(strip_rust_reference_prefixes(in), out) << in;
  // Paths and generic arguments are cut off and the first of several bounds is taken. An array
  // answers with its element type, and text without an identifier gives nothing.
  const std::pair<const char*, Maybe> names[] = {
      {"crate::store::Store<T>", "Store"}, {"Box<dyn Fn()>", "Box"}, {"Handler + Send", "Handler"},
      {"[u8; 4]", "u8"},                   {"42", kNone},            {"", kNone}};
  for (const auto& [in, out] : names) EXPECT_EQ(rust_type_name(in), out) << in;
}

// A wrapper with one argument is opened once and no deeper, so Arc<Mutex<Cache>> gives "Mutex",
// not "Cache". HashMap has two arguments and stays itself. Commas inside a parenthesised pattern
// do not end a parameter, and a list that is never closed gives nothing.
TEST(ReceiverText, RustParameterRule) {
  struct Case {
    const char* signature;
    const char* receiver;
    Maybe want;
  };
  const Case cases[] = {
      {"fn run(&self, store: &mut Store)", "store", "Store"},
      {"fn run(cache: Arc<Mutex<Cache>>)", "cache", "Mutex"},
      {"fn run(items: Vec<Item>)", "items", "Item"},
      {"fn run(map: HashMap<K, V>)", "map", "HashMap"},
      {"fn run(mut w: impl Writer)", "w", "Writer"},
      {"fn run((a, b): (A, B), c: C)", "c", "C"},
      {"fn run(other: Store)", "store", kNone},
      {"fn run", "store", kNone},
      {"fn run(store: Store", "store", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(rust_parameter_type(c.signature, c.receiver), c.want) << c.signature;
}

// Package, type arguments, array, varargs and nullable marks are removed first. Primitives, "var"
// and the boxed Boolean are then refused.
TEST(ReceiverText, JvmTypeName) {
  const std::pair<const char*, Maybe> cases[] = {
      {"java.util.Map<String, List<Item>>", "Map"}, {"String[]", "String"}, {"String...", "String"},
      {"Order?", "Order"},                          {"var", kNone},          {"int", kNone},
      {"Boolean", kNone},                           {"a.b.C", "C"},          {"_Impl", "_Impl"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(jvm_type_name(in), out) << in;
}

// The language decides how the text is read. Java takes the type before the name, after skipping
// annotations with nested parentheses, and refuses a type with two arguments. Kotlin needs "val"
// or "var" and takes the type after the colon or from a capitalised constructor call, so "Map"
// with two arguments is accepted there.
TEST(ReceiverText, JvmDeclaredType) {
  struct Case {
    const char* text;
    const char* receiver;
    JvmLang lang;
    Maybe want;
  };
  const Case cases[] = {
      {"private final List<Order> orders;", "orders", JvmLang::Java, "List"},
      {"@Inject @Named(MAIN) UserRepository repo;", "repo", JvmLang::Java, "UserRepository"},
      {"@SuppressWarnings(value = (\"x\")) static Foo repo = null;", "repo", JvmLang::Java, "Foo"},
      {"int count = 0;", "count", JvmLang::Java, kNone},
      {"Foo a, repo;", "repo", JvmLang::Java, kNone},
      {"Map<String, Order> orders;", "orders", JvmLang::Java, kNone},
      {"Foo repository;", "repo", JvmLang::Java, kNone},
      {"Foo repo.x;", "repo", JvmLang::Java, kNone},
      {"val repo: UserRepository = create()", "repo", JvmLang::Kotlin, "UserRepository"},
      {"val repo = UserRepository(db)", "repo", JvmLang::Kotlin, "UserRepository"},
      {"private val items: MutableList<Item> = mutableListOf()", "items", JvmLang::Kotlin, "MutableList"},
      {"var m: Map<String, Order>? = null", "m", JvmLang::Kotlin, "Map"},
      {"val repo by lazy { build() }", "repo", JvmLang::Kotlin, kNone},
      {"val repo = build()", "repo", JvmLang::Kotlin, kNone},
      {"repo: Foo", "repo", JvmLang::Kotlin, kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(jvm_declared_type(c.text, c.receiver, c.lang), c.want) << c.text;
}

TEST(ReceiverText, WordsAndScopes) {
  // Only offsets 0 and 24 stand alone; the other three hits touch a letter or an underscore.
  EXPECT_EQ(word_occurrences("repo repos xrepo repo_ (repo)", "repo"), (std::vector<std::size_t>{0, 24}));
  EXPECT_TRUE(is_plain_identifier("_a1"));
  EXPECT_FALSE(is_plain_identifier("1a"));
  EXPECT_FALSE(is_plain_identifier("a.b"));
  EXPECT_EQ(enclosing_scope("Cache::Store::get"), "Cache::Store");
  // The top-level marker is not a scope, so a name below it has none.
  EXPECT_EQ(enclosing_scope("<top-level>::f"), kNone);
  EXPECT_EQ(enclosing_scope("::f"), kNone);
  EXPECT_EQ(enclosing_scope("flush"), kNone);
}

}  // namespace
}  // namespace qor::callgraph_store
