/*
 * Asks for the type of a call's receiver in small sources written to a temporary directory, one
 * language at a time. C++, Java and Kotlin cases go through a shared fixture that writes a file,
 * turns a marker text into the line of the call and compares the inferred type. Rust cases need no
 * file, since the scope and the signature carried by the call are enough. The last test looks at
 * the cache of parsed files that the inference is given: it holds one file at a time and counts
 * its parses.
 */
#include "callgraph_store/receiver_types.h"

#include <gtest/gtest.h>

#include "storage_test_support.h"

namespace qor::callgraph_store {
namespace {

using qor::test::TempDir;
using Maybe = std::optional<std::string>;
constexpr auto kNone = std::nullopt;

// The 1-based line of the first line of `text` that contains `marker`.
std::uint32_t line_of(std::string_view text, std::string_view marker) {
  // The first match decides, so a marker must not appear earlier in the text than the call it
  // stands for.
  const std::size_t at = text.find(marker);
  EXPECT_NE(at, std::string_view::npos) << marker;
  return 1 + static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// One question about a file already written: who calls, on which receiver, from where, and the
// type expected.
struct Probe {
  const char* scoped_name;
  const char* receiver;
  const char* line_marker;  // nullptr: line 0
  Maybe want;
};

// Each test gets its own directory and its own cache, so no parsed file carries over from one
// language to the next.
class ReceiverTypes : public ::testing::Test {
 protected:
  // Writes the file once and puts all probes to it through the same cache. The caller's path stays
  // relative to the directory, which is passed separately as the root.
  void check(std::string_view file, std::string_view lang, std::string_view text, std::initializer_list<Probe> probes) {
    std::filesystem::create_directories((dir / std::string(file)).parent_path());
    qor::test::write_file(dir / std::string(file), text);
    for (const Probe& p : probes) {
      MemberCall call;
      call.caller_file = file;
      call.lang = lang;
      call.scoped_name = p.scoped_name;
      call.receiver = p.receiver;
      // Any name will do, because the expected types follow from receiver, scope and line.
      call.method = "m";
      call.line = p.line_marker ? line_of(text, p.line_marker) : 0;
      EXPECT_EQ(infer_receiver_type(call, dir.path(), cache), p.want)
          << file << ": " << p.receiver << " at " << (p.line_marker ? p.line_marker : "line 0");
    }
  }
  TempDir dir;
  ParsedFileCache cache;
};

TEST_F(ReceiverTypes, Cpp) {
  const char* text =
      "Widget top;\n"
      "Gadget g;\n"
      "void walk(List& items) {\n"
      "  Cursor* it = first();\n"
      "  for (auto it = items.begin(); it != items.end(); it->next()) {\n"
      "  }\n"
      "  g.run();\n"
      "}\n"
      "void pairs() {\n"
      "  Foo a, b;\n"
      "  b.go();\n"
      "  Foo f; f.run();\n"
      "}\n"
      "int after = top.size();\n";
  check("src/a.cpp", "cpp", text,
        {
            {"walk", "it", "it->next", "Cursor"},  // the auto line yields nothing, an earlier one answers
            {"walk", "g", "g.run", kNone},          // declared above the function: not scanned
            {"pairs", "b", "b.go", kNone},
            {"pairs", "f", "f.run", "Foo"},
            {"<top-level>", "top", "top.size", "Widget"},  // outside every function: up to line 1
            {"<top-level>", "top", nullptr, "Widget"},
        });
}

TEST_F(ReceiverTypes, CppOnlyForPlainReceiversAndParsedFiles) {
  qor::test::write_file(dir / "b.cpp", "Foo x; x.go();\n");
  // From here one field at a time is changed and then put back, so each refusal has a single
  // cause.
  MemberCall call{"r", "n", "b.cpp", "<top-level>", std::nullopt, "x", "go", "cpp", 1, false};
  EXPECT_EQ(infer_receiver_type(call, dir.path(), cache), "Foo");
  // A path names a type or a namespace, not a variable whose declaration could be searched for.
  call.is_path = true;
  EXPECT_EQ(infer_receiver_type(call, dir.path(), cache), kNone);
  call.is_path = false;
  call.receiver = "x()";
  EXPECT_EQ(infer_receiver_type(call, dir.path(), cache), kNone);
  call.receiver = "x";
  // A file that cannot be read means no type, not an error.
  call.caller_file = "missing.cpp";
  EXPECT_EQ(infer_receiver_type(call, dir.path(), cache), kNone);
  // The file and the receiver are again those that gave "Foo", so the language alone makes the
  // difference.
  call.lang = "c";
  call.caller_file = "b.cpp";
  EXPECT_EQ(infer_receiver_type(call, dir.path(), cache), kNone);
}

// "self" and "Self" stand for the enclosing scope, which a top-level or unscoped function lacks. A
// capitalised path is taken as the type itself, and other receivers are looked up among the
// parameters of the signature.
TEST(ReceiverTypesRust, Rules) {
  struct Case {
    const char* scoped_name;
    std::optional<std::string> signature;
    const char* receiver;
    bool is_path;
    Maybe want;
  };
  const Case cases[] = {
      {"cache::Store::flush", std::nullopt, "self", false, "cache::Store"},
      {"Store::new_default", std::nullopt, "Self", true, "Store"},  // the scope, not the word Self
      {"<top-level>", std::nullopt, "self", false, kNone},
      {"flush", std::nullopt, "self", false, kNone},
      {"main", std::nullopt, "Config", true, "Config"},
      {"main", "fn main(utils: Helpers)", "utils", true, "Helpers"},  // lower-case path: parameter rule
      {"run", "fn run(cache: Arc<Mutex<Cache>>)", "cache", false, "Mutex"},
      {"run", "fn run", "cache", false, kNone},
  };
  TempDir dir;
  ParsedFileCache cache;
  for (const Case& c : cases) {
    // This path is never created under the directory; the answer must come from the call's own
    // fields.
    MemberCall call{"r", "n", "src/lib.rs", c.scoped_name, c.signature, c.receiver, "m", "rust", 3, c.is_path};
    EXPECT_EQ(infer_receiver_type(call, dir.path(), cache), c.want) << c.scoped_name << " " << c.receiver;
  }
  EXPECT_EQ(cache.parse_count(), 0u);  // Rust reads no file
}

// Locals above the call are tried first, nearest first, and then the fields of the innermost
// class. In "twice" the call sees both declarations of "t" and takes "Second", the nearer one. In
// "Inner" the field "ledger" hides the one of the outer class, so the answer is "Printer".
TEST_F(ReceiverTypes, Java) {
  const char* text =
      "package shop;\n"
      "class Shop {\n"
      "  private Ledger ledger;\n"
      "  private Cart cart;\n"
      "  Auditor audit;\n"
      "  Map<String, Order> orders;\n"
      "  void checkout(boolean a) {\n"
      "    if (a) { Basket cart = make(); }\n"
      "    cart.run();\n"
      "    ledger.post();\n"
      "    audit.log();\n"
      "    Audit audit = null;\n"
      "    orders.size();\n"
      "    for (Order o : list) { o.ship(); }\n"
      "  }\n"
      "  void twice() {\n"
      "    First t = a();\n"
      "    Second t = b();\n"
      "    t.go();\n"
      "  }\n"
      "  class Inner {\n"
      "    Printer ledger;\n"
      "    void print() { ledger.print(); }\n"
      "  }\n"
      "}\n";
  check("src/Shop.java", "java", text,
        {
            {"Shop::checkout", "cart", "cart.run", "Basket"},  // an earlier sibling block still counts
            {"Shop::checkout", "ledger", "ledger.post", "Ledger"},
            {"Shop::checkout", "audit", "audit.log", "Auditor"},  // the local comes later: the field
            {"Shop::checkout", "orders", "orders.size", kNone},   // two type arguments: not understood
            {"Shop::checkout", "o", "o.ship", kNone},             // loop variables are not declarations
            {"Shop::twice", "t", "t.go", "Second"},
            {"Shop::Inner::print", "ledger", "ledger.print", "Printer"},
            {"Shop::lambda", "ledger", "ledger.post", "Ledger"},  // no such method: the field only
        });
}

// A delegated local has no type in its text and yields nothing, while a constructor call gives its
// name. Properties of an "object" count like those of a class.
TEST_F(ReceiverTypes, Kotlin) {
  const char* text =
      "class Service {\n"
      "    private val repo: UserRepository = create()\n"
      "    fun run() {\n"
      "        val cache by lazy { build() }\n"
      "        cache.get()\n"
      "        repo.save()\n"
      "        val local = Store(db)\n"
      "        local.put()\n"
      "    }\n"
      "}\n"
      "object Registry {\n"
      "    val items: MutableList<Item> = mutableListOf()\n"
      "    fun add() { items.add() }\n"
      "}\n";
  check("src/Service.kt", "kotlin", text,
        {
            {"Service::run", "cache", "cache.get", kNone},
            {"Service::run", "repo", "repo.save", "UserRepository"},
            {"Service::run", "local", "local.put", "Store"},
            {"Registry::add", "items", "items.add", "MutableList"},
        });
}

TEST(ParsedFileCacheTest, KeepsOnlyTheCurrentFile) {
  TempDir dir;
  qor::test::write_file(dir / "a.cpp", "A a;\n");
  qor::test::write_file(dir / "b.cpp", "B b;\n");
  // These bytes are not valid UTF-8, so the file exists but cannot be parsed.
  qor::test::write_file(dir / "bad.cpp", "\xff\xfe\n");
  ParsedFileCache cache;
  ASSERT_NE(cache.get(dir.path(), "a.cpp", "cpp", parser::LangId::Cpp), nullptr);
  // Asking again for the file just parsed must not raise the count.
  ASSERT_NE(cache.get(dir.path(), "a.cpp", "cpp", parser::LangId::Cpp), nullptr);
  EXPECT_EQ(cache.parse_count(), 1u);
  const CallerFile* b = cache.get(dir.path(), "b.cpp", "cpp", parser::LangId::Cpp);
  ASSERT_NE(b, nullptr);
  // Checked before the next request, because another file takes the place of this one in the
  // cache.
  EXPECT_EQ(b->text(), "B b;\n");
  EXPECT_EQ(cache.parse_count(), 2u);
  EXPECT_EQ(cache.get(dir.path(), "bad.cpp", "cpp", parser::LangId::Cpp), nullptr);
  EXPECT_EQ(cache.get(dir.path(), "bad.cpp", "cpp", parser::LangId::Cpp), nullptr);
  EXPECT_EQ(cache.parse_count(), 3u);  // the unparseable mark is kept too
  ASSERT_NE(cache.get(dir.path(), "a.cpp", "cpp", parser::LangId::Cpp), nullptr);
  EXPECT_EQ(cache.parse_count(), 4u);  // a file left behind was dropped
}

}  // namespace
}  // namespace qor::callgraph_store
