#include "callgraph_store/heuristics.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "callgraph_store/extract.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/resolve.h"
#include "callgraph_store/row_writer.h"
#include "callgraph_store_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator statistics and allocation hooks (its runtime exports them; the
// compiler ships no header for them).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace qor::callgraph_store {
namespace {

using qor::test::TempDir;

// Rows written as a build writes them (the files, nodes and refs column lists of the store).
class HandFilledStore {
 public:
  explicit HandFilledStore(const TempDir& dir) : store_(test::open_ready(dir.path(), dir / "store.sqlite", true)) {}

  db::Connection& conn() { return guard_.conn(); }

  void file(std::string_view path, std::string_view lang) {
    run("INSERT OR REPLACE INTO files(path, content_hash, mtime_ns, size, lang, is_dead_code_root, is_public_api, "
        "surface_fingerprint, indexed_at) VALUES(?1, ?2, 0, 1, ?3, 0, 0, 's', 0)",
        {path, kZeroHashHex, lang});
  }
  void node(std::string_view id, std::string_view file, std::string_view scoped, std::string_view kind,
            std::optional<std::string_view> signature = std::nullopt) {
    const std::size_t sep = scoped.rfind("::");
    const std::string_view name = sep == std::string_view::npos ? scoped : scoped.substr(sep + 2);
    const db::Param sig = signature ? db::Param(*signature) : db::Param(nullptr);
    run("INSERT OR REPLACE INTO nodes(id, file_path, name, scoped_name, kind, start_line, start_col, end_line, end_col, "
        "range_ordinal, signature, exported, is_default_export, is_type_like, is_callgraph_entry_point, provenance) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?6, 1, 0, ?7, 0, 0, 0, 0, 'treesitter+resolver')",
        {id, file, name, scoped, kind, std::int64_t{next_line_++}, sig});
  }
  void call(std::string_view ref_id, std::string_view caller_node, std::string_view caller_file,
            std::optional<std::string_view> full_ref, std::int64_t line, std::string_view status = "unresolved") {
    const std::string_view short_name = full_ref ? full_ref->substr(full_ref->find_last_of(".:>") + 1) : "";
    const db::Param full = full_ref ? db::Param(*full_ref) : db::Param(nullptr);
    run("INSERT OR REPLACE INTO refs(ref_id, caller_node, caller_file, kind, short_name, full_ref, module_path, "
        "import_kind, local_name, requested_name, namespace_alias, wildcard, line, byte_start, byte_end, status, "
        "target_node, target_file, target_symbol, provenance) VALUES(?1, ?2, ?3, 'call', ?4, ?5, NULL, NULL, NULL, "
        "NULL, NULL, 0, ?6, ?7, ?7, ?8, NULL, NULL, NULL, 'treesitter+resolver')",
        {ref_id, caller_node, caller_file, short_name, full, line, std::int64_t{next_byte_++}, status});
  }

  // edge rows by ref_id: "provenance target_node target_file target_symbol source_node line kind".
  std::map<std::string, std::string> edges() {
    std::map<std::string, std::string> out;
    auto q = conn().prepare(
        "SELECT ref_id, provenance, target_node, target_file, target_symbol, source_node, line, kind, edge_id FROM "
        "edges");
    EXPECT_TRUE(q);
    while (q && q->step().value_or(false)) {
      std::string row;
      for (int c = 1; c < 8; ++c) row += (c > 1 ? " " : "") + (c == 6 ? std::to_string(**q->int64(c)) : **q->text(c));
      out[**q->text(0)] = row;
    }
    return out;
  }
  std::string edge_id(std::string_view ref_id) {
    auto q = conn().prepare("SELECT edge_id FROM edges WHERE ref_id = ?1");
    const db::Param p[] = {ref_id};
    EXPECT_TRUE(q && q->bind_all(p) && q->step().value_or(false));
    return q ? q->text(0).value().value_or("") : "";
  }

 private:
  void run(std::string_view sql, std::initializer_list<db::Param> params) {
    auto done = conn().execute(sql, params);
    ASSERT_TRUE(done) << done.error().message;
  }
  StoreHandle store_;
  CallgraphStore::Guard guard_ = store_->lock();
  int next_line_ = 1;
  int next_byte_ = 0;
};

std::uint64_t run_pass(db::Connection& conn, const std::filesystem::path& root,
                       const std::optional<std::set<std::string>>& files = std::nullopt) {
  auto n = resolve_refs_heuristically(conn, root, files);
  EXPECT_TRUE(n) << (n ? "" : n.error().message());
  return n.value_or(0);
}

TEST(HeuristicPass, AnEmptyFileSetPreparesNothing) {
  TempDir dir;
  auto bare = db::Connection::open(dir / "bare.sqlite");  // no tables: any statement would fail
  ASSERT_TRUE(bare);
  auto none = resolve_refs_heuristically(*bare, dir.path(), std::set<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto all = resolve_refs_heuristically(*bare, dir.path(), std::nullopt);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().as<CallgraphStoreError::Sqlite>());
}

class NameMatches : public ::testing::Test {
 protected:
  void SetUp() override {
    s.file("src/app/a.ts", "typescript");
    s.file("src/store/user.ts", "typescript");
    s.file("src/store/order.ts", "typescript");
    s.file("lib/one/file.ts", "typescript");
    s.file("lib/two/file.ts", "typescript");
    s.file("src/app/b.py", "python");
    s.node("caller", "src/app/a.ts", "App::run", "method");
    s.node("persist", "src/app/a.ts", "Saver::persist", "method");
    s.node("user_save", "src/store/user.ts", "UserStore::save", "method");
    s.node("order_save", "src/store/order.ts", "OrderStore::save", "method");
    s.node("flush", "src/store/user.ts", "Cache::flush", "function");
    s.node("len", "src/store/user.ts", "Vec::len", "method");
    s.node("close1", "lib/one/file.ts", "File::close", "method");
    s.node("close2", "lib/two/file.ts", "File::close", "method");
    s.node("py_caller", "src/app/b.py", "main", "function");
    s.node("user_class", "src/store/user.ts", "UserStore", "class");

    s.call("r_user", "caller", "src/app/a.ts", "this.userStore.save", 7);
    s.call("r_flush", "caller", "src/app/a.ts", "obj.flush", 8);
    s.call("r_dot", "caller", "src/app/a.ts", ".save", 9);
    s.call("r_trailing", "caller", "src/app/a.ts", "a.", 9);
    s.call("r_bare", "caller", "src/app/a.ts", "flush", 9);
    s.call("r_null", "caller", "src/app/a.ts", std::nullopt, 9);
    s.call("r_len", "caller", "src/app/a.ts", "items.len", 10);
    s.call("r_self", "persist", "src/app/a.ts", "other.persist", 11);
    s.call("r_tie", "caller", "src/app/a.ts", "fileHandle.close", 12);
    s.call("r_other_lang", "py_caller", "src/app/b.py", "x.flush", 13);
    s.call("r_done", "caller", "src/app/a.ts", "obj.flush", 14, "resolved");
    s.call("r_path_class", "caller", "src/app/a.ts", "UserStore::save", 15);
    s.call("r_line0", "caller", "src/app/a.ts", "z.flush", 0);
  }
  TempDir dir;
  HandFilledStore s{dir};
};

TEST_F(NameMatches, PicksByNameAndScoreAndIsStable) {
  const auto cache_size = [&] {
    auto q = s.conn().prepare("PRAGMA cache_size");
    EXPECT_TRUE(q && q->step().value_or(false));
    return q ? q->int64(0).value().value_or(0) : 0;
  };
  const std::int64_t cache_before = cache_size();
  EXPECT_EQ(run_pass(s.conn(), dir.path()), 4u);
  EXPECT_EQ(cache_size(), cache_before);  // the pass raises the page cache for its run only
  const std::map<std::string, std::string> want = {
      // overlap 2 against 1, whatever the directories
      {"r_user", "name_match user_save src/store/user.ts UserStore::save caller 7 call"},
      // the one candidate, no word in common
      {"r_flush", "name_match flush src/store/user.ts Cache::flush caller 8 call"},
      // a path call: only methods of a scope with the receiver's name
      {"r_path_class", "name_match user_save src/store/user.ts UserStore::save caller 15 call"},
      {"r_line0", "name_match flush src/store/user.ts Cache::flush caller 0 call"},
  };
  EXPECT_EQ(s.edges(), want);

  // The id hashes the reference and the provenance, checked against an independent BLAKE3.
  qor::test::write_file(dir / "id", std::string("r_flush\0name_match\0edge", 23));
  EXPECT_EQ(s.edge_id("r_flush"), qor::test::b3sum_file(dir / "id"));

  // Writing the same edge again replaces it.
  const MemberCall again{"r_flush", "caller", "src/app/a.ts", "App::run", std::nullopt, "obj", "flush", "typescript", 8,
                         false};
  ASSERT_TRUE(insert_heuristic_edge(s.conn(), again, {"flush", "src/store/user.ts", "Cache::flush", "function"},
                                    "name_match"));
  auto count = s.conn().prepare("SELECT count(*) FROM edges");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(**count->int64(0), 4);

  // References keep their status; nothing else changes.
  auto unresolved = s.conn().prepare("SELECT count(*) FROM refs WHERE status = 'unresolved'");
  ASSERT_TRUE(unresolved && unresolved->step().value_or(false));
  EXPECT_EQ(**unresolved->int64(0), 12);

  // A second run selects nothing: every reference that gained an edge has one.
  EXPECT_EQ(run_pass(s.conn(), dir.path()), 0u);
  EXPECT_EQ(run_pass(s.conn(), dir.path(), std::set<std::string>{"src/app/a.ts", "nowhere.ts"}), 0u);

  // With the edges gone, a run over the caller's file writes the very same rows again.
  const std::string first_id = s.edge_id("r_user");
  ASSERT_TRUE(s.conn().execute("DELETE FROM edges"));
  EXPECT_EQ(run_pass(s.conn(), dir.path(), std::set<std::string>{"src/app/a.ts"}), 4u);
  EXPECT_EQ(s.edges(), want);
  EXPECT_EQ(s.edge_id("r_user"), first_id);
}

// Inside a transaction a whole-store pass that writes more edges than the table held sets the
// edges' indexes aside while it writes: they come back as the schema makes them, also after a
// rollback, and the rows are those of a pass that kept them.
TEST_F(NameMatches, SettingTheEdgeIndexesAsideChangesNoRowAndNoIndex) {
  const auto sql_rows = [&](std::string_view sql) {
    std::vector<std::string> out;
    auto q = s.conn().prepare(sql);
    EXPECT_TRUE(q);
    while (q && q->step().value_or(false)) out.push_back(q->text(0).value().value_or("NULL"));
    return out;
  };
  const std::string_view indexes =
      "SELECT name || ' ' || sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'edges' ORDER BY name";
  const auto schema = sql_rows(indexes);
  ASSERT_EQ(schema.size(), 5u);  // the key's and four more
  EXPECT_EQ(run_pass(s.conn(), dir.path()), 4u);  // no transaction: written with the indexes in place
  const auto kept = s.edges();
  const auto kept_ids = sql_rows("SELECT edge_id FROM edges ORDER BY rowid");

  ASSERT_TRUE(s.conn().execute("DELETE FROM edges"));
  ASSERT_TRUE(s.conn().exec_batch("BEGIN"));
  EXPECT_EQ(run_pass(s.conn(), dir.path()), 4u);
  EXPECT_EQ(sql_rows(indexes), schema);
  ASSERT_TRUE(s.conn().exec_batch("COMMIT"));
  EXPECT_EQ(s.edges(), kept);
  EXPECT_EQ(sql_rows("SELECT edge_id FROM edges ORDER BY rowid"), kept_ids);
  EXPECT_EQ(sql_rows("SELECT ref_id FROM edges INDEXED BY idx_edges_ref_id WHERE ref_id = 'r_user'"),
            std::vector<std::string>{"r_user"});

  ASSERT_TRUE(s.conn().execute("DELETE FROM edges"));
  ASSERT_TRUE(s.conn().exec_batch("BEGIN"));
  EXPECT_EQ(run_pass(s.conn(), dir.path()), 4u);
  ASSERT_TRUE(s.conn().exec_batch("ROLLBACK"));
  EXPECT_EQ(sql_rows(indexes), schema);
  EXPECT_TRUE(s.edges().empty());
}

TEST_F(NameMatches, EqualScoresGiveNoEdgeInEitherOrder) {
  // close1 and close2 score 2.0 each; moving close2 first must not pick one either.
  ASSERT_TRUE(s.conn().execute("UPDATE nodes SET scoped_name = 'File::close' WHERE id IN ('close1', 'close2')"));
  EXPECT_EQ(s.edges().count("r_tie"), 0u);
  (void)run_pass(s.conn(), dir.path());
  EXPECT_EQ(s.edges().count("r_tie"), 0u);
  ASSERT_TRUE(s.conn().execute("UPDATE files SET path = 'lib/a/file.ts' WHERE path = 'lib/two/file.ts'"));
  ASSERT_TRUE(s.conn().execute("UPDATE nodes SET file_path = 'lib/a/file.ts' WHERE id = 'close2'"));
  (void)run_pass(s.conn(), dir.path());
  EXPECT_EQ(s.edges().count("r_tie"), 0u);
  // A closer directory breaks the tie.
  ASSERT_TRUE(s.conn().execute("UPDATE files SET path = 'src/app/file.ts' WHERE path = 'lib/a/file.ts'"));
  ASSERT_TRUE(s.conn().execute("UPDATE nodes SET file_path = 'src/app/file.ts' WHERE id = 'close2'"));
  (void)run_pass(s.conn(), dir.path());
  EXPECT_EQ(s.edges()["r_tie"], "name_match close2 src/app/file.ts File::close caller 12 call");
}

// A receiver that names the scope a candidate is defined in decides between candidates of one
// name, and is what links a call to a common name at all.
struct ScopeCase {
  const char* name;
  std::vector<std::array<const char*, 3>> candidates;  // id, file, scoped name (methods)
  const char* full_ref;
  const char* want;  // the edge's target node; "" for none
};

class ReceiverNamesTheScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ReceiverNamesTheScope, DecidesBeforeTheNameAlone) {
  const ScopeCase& c = GetParam();
  TempDir dir;
  HandFilledStore s(dir);
  s.file("src/caller.sol", "solidity");
  s.file("src/math/Math.sol", "solidity");
  s.file("src/math/SignedMath.sol", "solidity");
  s.node("caller", "src/caller.sol", "Checkpoints::lookup", "function");
  for (const auto& [id, file, scoped] : c.candidates) s.node(id, file, scoped, "method");
  s.call("r", "caller", "src/caller.sol", c.full_ref, 3);
  (void)run_pass(s.conn(), dir.path());
  const auto edges = s.edges();
  const std::string got = edges.count("r") ? edges.at("r").substr(std::string("name_match ").size()) : "";
  EXPECT_EQ(got.substr(0, got.find(' ')), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverNamesTheScope,
    ::testing::Values(
        // Tokens tie (math against math): the qualifier alone tells the two apart.
        ScopeCase{"qualifier_picks_one_of_two",
                  {{"avg", "src/math/Math.sol", "Math::average"},
                   {"savg", "src/math/SignedMath.sol", "SignedMath::average"}},
                  "Math.average",
                  "avg"},
        ScopeCase{"other_qualifier",
                  {{"avg", "src/math/Math.sol", "Math::average"},
                   {"savg", "src/math/SignedMath.sol", "SignedMath::average"}},
                  "SignedMath.average",
                  "savg"},
        // A common name is linked through its scope only.
        ScopeCase{"common_name_through_its_scope", {{"min", "src/math/Math.sol", "Math::min"}}, "Math.min", "min"},
        ScopeCase{"common_name_on_an_unknown_receiver", {{"min", "src/math/Math.sol", "Math::min"}}, "values.min", ""},
        ScopeCase{"common_name_in_a_nested_scope", {{"new", "src/math/Math.sol", "lib::Math::new"}}, "Math.new",
                  "new"},
        // Two definitions inside scopes of the receiver's name stay undecided for a common name.
        ScopeCase{"common_name_in_two_scopes_of_that_name",
                  {{"min1", "src/math/Math.sol", "a::Math::min"}, {"min2", "src/math/SignedMath.sol", "b::Math::min"}},
                  "Math.min",
                  ""}),
    [](const ::testing::TestParamInfo<ScopeCase>& info) { return std::string(info.param.name); });

TEST(HeuristicPass, KnownTypesChooseAndNeverFallBackToNames) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  qor::test::write_file(dir / "src/Shop.java",
                        "class Shop {\n"
                        "  UserRepository repo;\n"
                        "  void checkout() {\n"
                        "    repo.find();\n"
                        "    repo.save();\n"
                        "    mystery.save();\n"
                        "  }\n"
                        "}\n");
  HandFilledStore s(dir);
  s.file("src/Shop.java", "java");
  s.file("src/Repos.java", "java");
  s.file("src/lib.rs", "rust");
  s.node("checkout", "src/Shop.java", "Shop::checkout", "method");
  s.node("user_find", "src/Repos.java", "repo::UserRepository::find", "method");
  s.node("other_find", "src/Repos.java", "OtherRepository::find", "method");
  s.node("order_save", "src/Repos.java", "OrderStore::save", "method");
  s.node("rs_main", "src/lib.rs", "main", "function", "fn main()");
  s.node("widget_create", "src/lib.rs", "Widget::create", "function");
  s.node("gadget_create", "src/lib.rs", "Gadget::create", "function");
  s.call("j_find", "checkout", "src/Shop.java", "repo.find", 4);
  s.call("j_save", "checkout", "src/Shop.java", "repo.save", 5);        // UserRepository has no save
  s.call("j_unknown", "checkout", "src/Shop.java", "mystery.save", 6);  // no type: by name
  s.call("rs_path", "rs_main", "src/lib.rs", "Widget::create", 2);
  EXPECT_EQ(run_pass(s.conn(), dir.path()), 3u);
  const std::map<std::string, std::string> want = {
      {"j_find", "type_match user_find src/Repos.java repo::UserRepository::find checkout 4 call"},
      {"j_unknown", "name_match order_save src/Repos.java OrderStore::save checkout 6 call"},
      {"rs_path", "type_match widget_create src/lib.rs Widget::create rs_main 2 call"},
  };
  EXPECT_EQ(s.edges(), want);
}

// A build hands the pass the receiver types its extraction found: they give the very edges that
// reading the caller files gives, and with them the files are not read at all.
TEST(HeuristicPass, HandedReceiverTypesAnswerAsTheCallerFilesDo) {
  TempDir dir;
  const std::map<std::string, std::string> sources = {
      {"src/Repos.java",
       "class UserRepository {\n  void find() {}\n}\nclass OtherRepository {\n  void find() {}\n}\n"
       "class OrderStore {\n  void save() {}\n}\n"},
      {"src/Shop.java",
       "class Shop {\n  UserRepository repo;\n  void checkout() {\n    OtherRepository local = make();\n"
       "    local.find();\n    repo.find();\n    mystery.save();\n  }\n}\n"},
      {"src/cart.kt",
       "class UserRepository {\n  fun find() {}\n}\nclass OtherRepository {\n  fun find() {}\n}\n"
       "class Cart {\n  val repo: UserRepository = make()\n  fun pay() {\n    repo.find()\n  }\n}\n"},
      {"src/app.cpp",
       "struct Widget {\n  void draw() {}\n};\nstruct Gadget {\n  void draw() {}\n};\n"
       "void run() {\n  Widget* w = make();\n  w->draw();\n}\n"},
  };
  HandFilledStore s(dir);
  HandedReceiverTypes handed;
  for (const auto& [key, text] : sources) {
    std::filesystem::create_directories((dir / key).parent_path());
    qor::test::write_file(dir / key, text);
    auto rows = extract_file_rows(dir.path(), key);
    ASSERT_TRUE(rows) << key;
    EXPECT_TRUE(rows->receiver_types) << key;
    ASSERT_TRUE(insert_file_rows(s.conn(), dir.path().string(), *rows));
    for (const RawRef& ref : rows->raw_refs) {
      if (ref.kind != "call") continue;
      ASSERT_TRUE(insert_resolved_ref(s.conn(), ResolvedRef{ref}));  // every call left unresolved
    }
    handed.take(*rows);
  }
  EXPECT_GT(run_pass(s.conn(), dir.path()), 0u);
  const std::map<std::string, std::string> read = s.edges();
  std::map<std::string, int> by_provenance;
  for (const auto& [ref, row] : read) ++by_provenance[row.substr(0, row.find(' '))];
  // Shop::checkout's two calls, Cart::pay's and run's: each call once, from the method that holds it.
  EXPECT_EQ(by_provenance["type_match"], 4) << ::testing::PrintToString(read);

  const auto handed_pass = [&] {
    EXPECT_TRUE(s.conn().exec_batch("DELETE FROM edges"));
    auto n = resolve_refs_heuristically(s.conn(), dir.path(), std::nullopt, &handed);
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    return s.edges();
  };
  EXPECT_EQ(handed_pass(), read);
  for (const auto& [key, text] : sources) std::filesystem::remove(dir / key);
  EXPECT_EQ(handed_pass(), read);
  // Handed nothing, the pass reads the files, gone now: no declared type is found.
  ASSERT_TRUE(s.conn().exec_batch("DELETE FROM edges"));
  (void)run_pass(s.conn(), dir.path());
  for (const auto& [ref, row] : s.edges()) EXPECT_FALSE(row.starts_with("type_match")) << row;
}

#if defined(__SANITIZE_ADDRESS__)
// The peak of live heap bytes while armed, sampled at every allocation.
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_peak{0};
void on_malloc(const volatile void*, std::size_t) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  const std::size_t now = __sanitizer_get_current_allocated_bytes();
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void on_free(const volatile void*) {}
#endif

TEST(HeuristicPass, PeakMemoryStaysFlatOverManyCallerFiles) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "measures the heap through the address sanitizer's allocator";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(hooked);
  constexpr int kFiles = 2000;
  TempDir dir;
  std::filesystem::create_directories(dir / "src");
  // Half a KiB of C++ per caller, whose tree takes about 17 KiB: keeping every caller's tree grows
  // the heap by some 35 MiB over the run, one at a time by about one MiB. (The bench runs 10,000
  // callers in a release build; parsing them under the sanitizer takes minutes.)
  std::string body;
  for (int i = 0; i < 8; ++i) body += fmt::format("  int v{0} = compute({0}, \"padding text\") * {0};\n", i);
  HandFilledStore s(dir);
  ASSERT_TRUE(s.conn().exec_batch("BEGIN"));
  s.file("src/widget.cpp", "cpp");
  s.node("draw", "src/widget.cpp", "Widget::draw", "method");
  for (int f = 0; f < kFiles; ++f) {
    const std::string key = fmt::format("src/f{}.cpp", f);
    qor::test::write_file(dir / key, fmt::format("void run{}() {{\n  Widget* w = make();\n{}  w->draw();\n}}\n", f, body));
    s.file(key, "cpp");
    const std::string id = fmt::format("n{}", f);
    s.node(id, key, fmt::format("run{}", f), "function");
    s.call(fmt::format("r{}", f), id, key, "w->draw", 11);
  }
  ASSERT_TRUE(s.conn().exec_batch("COMMIT"));
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  g_peak = before;
  g_armed = true;
  const std::uint64_t edges = run_pass(s.conn(), dir.path());
  g_armed = false;
  EXPECT_EQ(edges, std::uint64_t{kFiles});
  EXPECT_EQ(s.edges()["r1999"], "type_match draw src/widget.cpp Widget::draw n1999 11 call");
  EXPECT_LT(g_peak.load() - before, std::size_t{12} << 20) << "peak heap growth " << (g_peak.load() - before);
#endif
}

}  // namespace
}  // namespace qor::callgraph_store
