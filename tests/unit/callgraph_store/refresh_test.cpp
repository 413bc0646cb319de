// The incremental refresh against stores made by the cold build: what each kind of change on disk
// does to the rows and the report, and that after a series of edits every table holds what a cold
// build of the same tree holds.
#include "callgraph_store/refresh.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "callgraph_store/cold_build.h"
#include "callgraph_store/extract.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/resolution_index.h"
#include "callgraph_store/resolution_loader.h"
#include "callgraph_store/store.h"
#include "callgraph_store/stored_rows.h"
#include "storage_test_support.h"
#include "quiet_fork.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using test::sqlite_cli;

// Passed to every open in these tests, both in built() and in the child process that opens the
// same database again.
constexpr std::string_view kStoreKey = "0123456789abcdef";

// A temporary directory with the source tree in one subfolder and the databases next to it. The
// stores are thus never part of the tree they describe, and tests can place files that are outside
// the project but still cleaned up with it.
class Project {
 public:
  Project() { fs::create_directories(root()); }
  fs::path root() const { return dir_ / "project"; }
  fs::path db(const std::string& name = "a.sqlite") const { return dir_ / name; }
  const test::TempDir& dir() const { return dir_; }
  // Creates missing folders on the way, so tests can name nested paths freely. An existing file is
  // replaced.
  void write(const std::string& rel, std::string_view text) const {
    fs::create_directories((root() / rel).parent_path());
    test::write_file(root() / rel, text);
  }
  // A new modification time a second later than the stored one, whatever the clock's resolution.
  void bump_time(const std::string& rel) const {
    const fs::path p = root() / rel;
    // A refresh passes over a file whose size and time both match the stored ones, so an edit that
    // falls within the same clock tick and keeps the length could go unnoticed. Moving the time
    // forward rules that out.
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
  }
  // Builds the tree as it stands now into a new database. Under a second name it gives the
  // reference that a refreshed store is compared with, and the first store stays untouched.
  StoreHandle built(const std::string& name = "a.sqlite") const {
    std::error_code ec;
    // The write-ahead log, shared memory and journal belong to the database file of the same name.
    // One left behind could be applied to the new file, so all four go together.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db(name + suffix), ec);
    auto store = open(root(), kStoreKey, db(name), std::nullopt, true);
    // The fatal assertions need a function that returns void, so the failure is only recorded
    // here. The null handle lets the caller stop with its own assertion.
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    if (!store) return nullptr;
    auto stats = cold_build(**store, {}, 2);
    EXPECT_TRUE(stats) << (stats ? "" : stats.error().message());
    return *store;
  }
  // Opens the database by its path, apart from the store handle, and so shows only what has been
  // committed. Columns come back joined by "|", and each row ends in a newline, as the expected
  // strings do.
  std::string sql(std::string_view q, const std::string& name = "a.sqlite") const { return sqlite_cli(db(name), q); }

 private:
  test::TempDir dir_;
};

// "app.ts" depends on "util.ts" and nothing depends on "side.ts". A change of util's exports
// therefore reaches another file, while a change in side stays local.
void write_base(const Project& p) {
  p.write("src/util.ts", "export function helper() {\n  return 1;\n}\nexport function other() {\n  return 2;\n}\n");
  p.write("src/app.ts", "import { helper } from './util';\nexport function run() {\n  return helper();\n}\n");
  p.write("src/side.ts", "export function side() {\n  return 3;\n}\n");
}

// One line for each call, with "-" where no target file is known, so that a lost target shows as
// plainly as a wrong one.
std::string call_targets(const Project& p) {
  return p.sql(
      "SELECT caller_file, short_name, status, coalesce(target_file,'-') FROM refs WHERE kind = 'call' "
      "ORDER BY caller_file, short_name;");
}

// Every table as a cold build writes it, times left out; heuristic edges depend on which files a
// refresh extracted again, so only the positional ones are compared.
std::string dump_tables(const Project& p, const std::string& db) {
  // Sorting by key makes the text independent of the order in which rows were written; that order
  // has tests of its own. The modification time can be compared because both stores describe the
  // same files on disk. State rows are joined on the current content hash, so those left over from
  // older content or from removed files, which a cold build lacks, do not count as differences.
  return p.sql(
      "SELECT path, content_hash, mtime_ns, size, lang, is_dead_code_root, is_public_api, surface_fingerprint "
      "FROM files ORDER BY path;"
      "SELECT '--'; SELECT * FROM nodes ORDER BY id;"
      "SELECT '--'; SELECT * FROM refs ORDER BY ref_id;"
      "SELECT '--'; SELECT * FROM file_dependencies ORDER BY file_path, dep_file;"
      "SELECT '--'; SELECT * FROM dispatch_hints ORDER BY id;"
      "SELECT '--'; SELECT * FROM edges WHERE provenance NOT IN ('name_match', 'type_match') ORDER BY edge_id;"
      "SELECT '--'; SELECT b.file_path, b.content_hash, b.status FROM backend_file_state b JOIN files f "
      "ON f.path = b.file_path AND f.content_hash = b.content_hash ORDER BY b.file_path;",
      db);
}

// The report a case expects. New and removed files count as changed surfaces too, so a removed
// file appears in both lists.
struct Expect {
  std::vector<std::string> surface_changed;
  std::vector<std::string> removed;
  // Counts listed files whose extraction succeeded. Dependents that are resolved again are not
  // included: renaming an export of util gives 1 although app.ts is worked on as well.
  std::size_t reextracted = 0;
  bool dependents = false;  // some reference of another file was resolved again
};

// One change on disk and what a refresh must make of it. The listed paths go to the refresh in the
// given order, and the optional check looks at the rows once the report has been compared.
struct Case {
  const char* name;
  std::function<void(Project&)> change;  // after the build, before the refresh
  std::vector<std::string> listed;
  Expect expect;
  std::function<void(const Project&)> check;  // the rows afterwards
  // False where the refreshed store must differ from a cold build of the same tree, for instance
  // because a changed file was not listed, or because old rows are kept on purpose.
  bool same_as_cold_build = true;
  std::vector<std::string> keys = {};  // listed_keys when not the listed paths themselves
};

// A listed path written "@x" stands for the project root joined with x.
fs::path listed_path(const Project& p, const std::string& l) { return l.starts_with("@") ? p.root() / l.substr(1) : fs::path(l); }

TEST(Refresh, EachKindOfChange) {
  const std::vector<Case> cases = {
      {"content changed behind an unchanged size and time is not read",
       [](Project& p) {
         // The old time is put back after the write, and "sidf" is as long as "side", so neither
         // size nor time gives the edit away.
         const auto t = fs::last_write_time(p.root() / "src/side.ts");
         p.write("src/side.ts", "export function sidf() {\n  return 3;\n}\n");
         fs::last_write_time(p.root() / "src/side.ts", t);
       },
       {"src/side.ts"}, {}, [](const Project& p) {
         // The old name proves that the file was not read. Reading it would have stored "sidf".
         EXPECT_EQ(p.sql("SELECT name FROM nodes WHERE file_path = 'src/side.ts';"), "side\n");
       },
       false},
      {"saved again with the same bytes: new time only",
       [](Project& p) { p.bump_time("src/util.ts"); }, {"src/util.ts"}, {},
       [](const Project& p) {
         // The epoch of the file clock is up to the library, so the time is converted to the
         // system clock before it is compared with the stored nanoseconds.
         const auto t = fs::last_write_time(p.root() / "src/util.ts");
         const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
         EXPECT_EQ(p.sql("SELECT mtime_ns FROM files WHERE path = 'src/util.ts';"), std::to_string(ns) + "\n");
         // The bytes are those already extracted, so the state stays fresh although the time was
         // written again.
         EXPECT_EQ(p.sql("SELECT status FROM backend_file_state WHERE file_path = 'src/util.ts';"), "fresh\n");
       }},
      {"body edit: rows replaced, nobody else touched",
       [](Project& p) {
         // Just the returned digit changes. The exported names are the same as before, so the
         // surface stands and app.ts need not be resolved again.
         p.write("src/util.ts", "export function helper() {\n  return 7;\n}\nexport function other() {\n  return 2;\n}\n");
       },
       {"src/util.ts"}, {{}, {}, 1, false}, nullptr},
      {"surface change re-resolves the dependents' references",
       [](Project& p) { p.write("src/util.ts", "export function helper2() { return 1; }\n"); },
       {"src/util.ts"}, {{"src/util.ts"}, {}, 1, true}, nullptr},
      {"removal: rows gone, stale zero-hash state, dependents re-resolved",
       [](Project& p) { fs::remove(p.root() / "src/util.ts"); }, {"src/util.ts"},
       {{"src/util.ts"}, {"src/util.ts"}, 0, true},
       [](const Project& p) {
         EXPECT_EQ(p.sql("SELECT COUNT(*) FROM nodes WHERE file_path = 'src/util.ts';"
                         "SELECT COUNT(*) FROM files WHERE path = 'src/util.ts';"),
                   "0\n0\n");
         // With the file gone there is no content to hash, so an all-zero hash takes its place in
         // the state row. No files row matches it, which keeps it out of the comparison with the
         // cold build.
         EXPECT_EQ(p.sql("SELECT content_hash, status FROM backend_file_state WHERE file_path = 'src/util.ts' "
                         "AND status = 'stale';"),
                   std::string(kZeroHashHex) + "|stale\n");
       }},
      {"new file", [](Project& p) { p.write("src/new.ts", "export function fresh() { return 0; }\n"); },
       {"src/new.ts"}, {{"src/new.ts"}, {}, 1, false},
       [](const Project& p) { EXPECT_EQ(p.sql("SELECT name FROM nodes WHERE file_path = 'src/new.ts';"), "fresh\n"); }},
      {"neither on disk nor in the store", nullptr, {"src/none.ts"}, {}, nullptr},
      {"new files parsed together on the pool, one listed twice",
       [](Project& p) {
         // Neither file has stored rows, and the list names the first of them again at the end.
         // The expected count of 2 shows that the repeat adds nothing.
         p.write("src/new1.ts", "export function one() { return 1; }\n");
         p.write("src/new2.ts", "export function two() { return 2; }\n");
       },
       {"src/new1.ts", "src/new2.ts", "src/new1.ts"}, {{"src/new1.ts", "src/new2.ts"}, {}, 2, false},
       [](const Project& p) {
         EXPECT_EQ(p.sql("SELECT file_path, name FROM nodes WHERE file_path LIKE 'src/new%' ORDER BY file_path;"),
                   "src/new1.ts|one\nsrc/new2.ts|two\n");
       }},
      {"a path twice is extracted once",
       [](Project& p) { p.write("src/side.ts", "export function side() {\n  return 4;\n}\n"); },
       {"src/side.ts", "src/side.ts"}, {{}, {}, 1, false}, nullptr},
      {"a stored hash that is not 64 hex digits counts as changed",
       [](Project& p) {
         p.sql("UPDATE files SET content_hash = 'xyz' WHERE path = 'src/side.ts';");
         // The new time is needed for the stored hash to matter at all: with size and time
         // unchanged the file would be passed over first. The bytes are the same, yet the file is
         // extracted again because there is no usable hash to compare with.
         p.bump_time("src/side.ts");
       },
       {"src/side.ts"}, {{}, {}, 1, false}, nullptr},
      {"a file above the hash limit with a new time is extracted again",
       [](Project& p) { p.bump_time("src/big.ts"); },
       {"src/big.ts"}, {{}, {}, 1, false}, nullptr},
      {"a missing dependent keeps its references",
       [](Project& p) {
         // The file is gone but not listed, so the refresh meets it only as a dependent of
         // util.ts. It must not be treated as removed: its call keeps the stored target, even
         // though util.ts no longer has that function.
         fs::remove(p.root() / "src/app.ts");
         p.write("src/util.ts", "export function helper2() { return 1; }\n");
       },
       {"src/util.ts"}, {{"src/util.ts"}, {}, 1, true},
       [](const Project& p) { EXPECT_EQ(call_targets(p), "src/app.ts|helper|resolved|src/util.ts\n"); }, false},
      {"an unextractable file loses its rows; the rest of the batch commits",
       [](Project& p) {
         // The byte 0xff is never valid in UTF-8, so this file can be read and hashed but not
         // extracted.
         p.write("src/util.ts", "export function helper() { return \xff; }\n");
         // A good edit in the same batch. It is the one extraction the report counts, and it must
         // be stored in spite of the failure beside it.
         p.write("src/side.ts", "export function side() {\n  return 5;\n}\n");
       },
       {"src/util.ts", "src/side.ts"}, {{"src/util.ts"}, {}, 1, true},
       [](const Project& p) {
         EXPECT_EQ(p.sql("SELECT COUNT(*) FROM nodes WHERE file_path = 'src/util.ts';"), "0\n");
         // The state row carries the hash of the bytes that failed, not of the content last
         // extracted, so the failure is tied to exactly this version of the file.
         const std::string hash = to_hex(parser::content_hash_of("export function helper() { return \xff; }\n"));
         EXPECT_EQ(p.sql("SELECT status FROM backend_file_state WHERE file_path = 'src/util.ts' AND content_hash = '" +
                         hash + "';"),
                   "stale\n");
       }},
      {"a dependent that cannot be extracted keeps its rows, marked stale",
       [](Project& p) {
         // Broken and not listed: the refresh gets to this file only because the rename in util.ts
         // makes its references due for resolving again.
         p.write("src/app.ts", "import { helper } from './util';\nexport function run() {\n  return \xff;\n}\n");
         p.write("src/util.ts", "export function helper2() {\n  return 1;\n}\n");
       },
       {"src/util.ts"}, {{"src/util.ts"}, {}, 1, true},
       [](const Project& p) {
         // The old call row survives with its old target. A cold build could not extract the file
         // at all, which is why this case skips that comparison.
         EXPECT_EQ(call_targets(p), "src/app.ts|helper|resolved|src/util.ts\n");
         // The stale mark goes to the content now on disk, although the rows that are kept came
         // from the earlier content.
         const std::string hash = to_hex(parser::content_hash_of(
             "import { helper } from './util';\nexport function run() {\n  return \xff;\n}\n"));
         EXPECT_EQ(p.sql("SELECT status FROM backend_file_state WHERE file_path = 'src/app.ts' AND content_hash = '" +
                         hash + "';"),
                   "stale\n");
       },
       false},
      {"a link leading out of the project counts as not on disk",
       [](Project& p) {
         // Placed beside the project folder, so it can be read through the link but lies outside
         // the root.
         test::write_file(p.dir() / "outside.ts", "export function secret() { return 0; }\n");
         fs::create_symlink(p.dir() / "outside.ts", p.root() / "src/keys.ts");
       },
       {"src/keys.ts"}, {}, [](const Project& p) {
         // Neither the function behind the link nor the path it leads to may enter the store.
         EXPECT_EQ(p.sql("SELECT COUNT(*) FROM nodes WHERE name = 'secret';"
                         "SELECT COUNT(*) FROM files WHERE path LIKE '%outside%';"),
                   "0\n0\n");
       },
       false},
      // Paths are resolved once per refresh, directories once for all their files: each spelling
      // of a file must still find the one file, and a linked directory its real place.
      {"one file by a relative and an absolute path is extracted once",
       [](Project& p) { p.write("src/side.ts", "export function side() {\n  return 6;\n}\n"); },
       {"src/side.ts", "@src/side.ts"}, {{}, {}, 1, false}, nullptr, true, {"src/side.ts", "src/side.ts"}},
      {"a directory link inside the project leads to the real file",
       [](Project& p) {
         // Both listed paths now lead to one file. They must share one key under "src" and be
         // extracted once.
         fs::create_directory_symlink(p.root() / "src", p.root() / "alias");
         p.write("src/side.ts", "export function side() {\n  return 8;\n}\n");
       },
       {"alias/side.ts", "src/side.ts"}, {{}, {}, 1, false},
       [](const Project& p) {
         // Rows under the alias would store the same file twice, under two names.
         EXPECT_EQ(p.sql("SELECT COUNT(*) FROM files WHERE path LIKE 'alias/%';"), "0\n");
       },
       false, {"src/side.ts", "src/side.ts"}},
      {"a directory link leading out of the project counts as not on disk",
       [](Project& p) {
         fs::create_directories(p.dir() / "elsewhere");
         test::write_file(p.dir() / "elsewhere/leak.ts", "export function secret() { return 0; }\n");
         // Here a folder on the way is the link and the listed file is an ordinary one, so a look
         // at the last part of the path would not be enough.
         fs::create_directory_symlink(p.dir() / "elsewhere", p.root() / "src/ext");
       },
       {"src/ext/leak.ts"}, {}, [](const Project& p) {
         EXPECT_EQ(p.sql("SELECT COUNT(*) FROM nodes WHERE name = 'secret';"), "0\n");
       },
       false, {"@"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    write_base(p);
    // Chosen by the wording of the case name, so renaming that case would leave it without its
    // file. The file has to exist before the build, which is too early for the case's own change
    // step.
    if (std::string(c.name).find("hash limit") != std::string::npos) {
      std::string big = "export function big() { return 1; }\n";
      // Newlines fill the file up to 5 MiB, or 5,242,880 bytes, without adding any code: it still
      // holds one function.
      big.resize(5u << 20, '\n');
      p.write("src/big.ts", big);
    }
    StoreHandle store = p.built();
    ASSERT_TRUE(store);
    // The change comes after the build, so the store describes the old tree while the disk holds
    // the new one.
    if (c.change) c.change(p);
    std::vector<fs::path> listed;
    for (const auto& l : c.listed) listed.push_back(listed_path(p, l));
    auto report = refresh_files(*store, listed);
    ASSERT_TRUE(report) << report.error().message();
    std::vector<std::string> keys = c.listed;
    if (!c.keys.empty()) keys = c.keys;
    // A path that leads out of the project has no key of its own: the outside path stands for it.
    if (std::string(c.name).starts_with("a link") || keys == std::vector<std::string>{"@"}) {
      // The key is taken from the report itself, so the comparison below checks no more than that
      // there is exactly one.
      keys = {report->listed_keys.at(0)};
    }
    EXPECT_EQ(report->listed_keys, keys);
    EXPECT_EQ(report->surface_changed_files, c.expect.surface_changed);
    EXPECT_EQ(report->removed_files, c.expect.removed);
    EXPECT_EQ(report->reextracted_count, c.expect.reextracted);
    // Only whether any reference was resolved again matters here, not how many.
    EXPECT_EQ(report->dependent_ref_count > 0, c.expect.dependents);
    if (c.check) c.check(p);
    if (c.same_as_cold_build) {
      // The second database is built from the changed tree while the first store is still open, so
      // both describe the same disk.
      ASSERT_TRUE(p.built("b.sqlite"));
      EXPECT_EQ(dump_tables(p, "a.sqlite"), dump_tables(p, "b.sqlite"));
    }
  }
}

// The heuristic pass takes receiver types from the extraction that wrote the rows: after an edit
// that changes a receiver's declared type, the refresh's edge follows the new type, as a cold
// build of the edited tree does. With the field declared after the call, the call's reference is
// stored exactly as it is extracted again and keeps its row; its old edge must go all the same.
TEST(Refresh, TypeMatchesFollowAnEditedDeclaration) {
  struct Case {
    std::string name, before, after;
  };
  const std::vector<Case> cases = {
      {"field declared before the call",
       "class Shop {\n  UserRepository repo;\n  void checkout() {\n    repo.find();\n  }\n}\n",
       "class Shop {\n  OrderRepository repo;\n  void checkout() {\n    repo.find();\n  }\n}\n"},
      {"field declared after the call",
       "class Shop {\n  void checkout() {\n    repo.find();\n  }\n  UserRepository repo;\n}\n",
       "class Shop {\n  void checkout() {\n    repo.find();\n  }\n  OrderRepository repo;\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    // Both classes have a method "find", so the name alone cannot pick a target. An edge to one of
    // them shows that the receiver's type was used.
    p.write("src/Repos.java", "class UserRepository {\n  void find() {}\n}\nclass OrderRepository {\n  void find() {}\n}\n");
    p.write("src/Shop.java", c.before);
    StoreHandle store = p.built();
    ASSERT_TRUE(store);
    const std::string q =
        "SELECT DISTINCT target_symbol, provenance FROM edges WHERE provenance IN ('type_match', 'name_match');";
    // The starting point: without this the later check could pass on a store that never had the
    // edge of the old type.
    EXPECT_EQ(p.sql(q), "UserRepository::find|type_match\n");
    p.write("src/Shop.java", c.after);
    p.bump_time("src/Shop.java");
    ASSERT_TRUE(refresh_files(*store, {"src/Shop.java"}));
    // DISTINCT would show an old edge as a second line, so this one line also proves that the
    // first edge is gone.
    EXPECT_EQ(p.sql(q), "OrderRepository::find|type_match\n");
    StoreHandle rebuilt = p.built("b.sqlite");
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(p.sql(q, "b.sqlite"), p.sql(q));
  }
}

// A C call through a pointer keeps its reference row when its file is edited elsewhere, while
// the function its name matched is renamed: the edge the heuristic pass made from it goes, as a
// cold build of the edited tree has none.
TEST(Refresh, AKeptCReferenceLosesTheHeuristicEdgeNoLongerFound) {
  Project p;
  // The call goes through a struct member. Nothing but the shared name "run" links it to the
  // function in ops.c.
  const std::string use = "struct ops { int (*run)(void); };\nint use(struct ops *o) { return o->run(); }\n";
  p.write("src/ops.c", "int run(void) { return 1; }\n");
  p.write("src/use.c", use);
  StoreHandle store = p.built();
  ASSERT_TRUE(store);
  const std::string q =
      "SELECT target_file, target_symbol, provenance FROM edges WHERE provenance IN ('type_match', 'name_match');";
  ASSERT_EQ(p.sql(q), "src/ops.c|run|name_match\n");
  const std::string ref = "SELECT rowid, ref_id FROM refs WHERE full_ref = 'o->run';";
  // Row number and id are both kept for later, because a row deleted and written anew could have
  // the same id.
  const std::string stored_ref = p.sql(ref);
  p.write("src/ops.c", "int go(void) { return 1; }\n");
  // The new function is added at the end, so the call keeps its place and its text and can be
  // matched with the stored reference.
  p.write("src/use.c", use + "int more(void) { return 0; }\n");
  p.bump_time("src/ops.c");
  p.bump_time("src/use.c");
  ASSERT_TRUE(refresh_files(*store, {"src/ops.c", "src/use.c"}));
  EXPECT_EQ(p.sql(ref), stored_ref);  // the reference kept its row
  // The edge must go although its reference was not rewritten: deleting edges only along with
  // replaced references would leave it behind.
  EXPECT_EQ(p.sql(q), "");
  StoreHandle rebuilt = p.built("b.sqlite");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(dump_tables(p, "a.sqlite"), dump_tables(p, "b.sqlite"));
}

TEST(Refresh, ANotReadyStoreIsUnavailableAndReadsNoFile) {
  Project p;
  write_base(p);
  StoreHandle store = p.built();
  ASSERT_TRUE(store);
  // Written from outside while the handle is open, so the refresh has to look at the flag in the
  // database and not rely on what held when the store was opened.
  p.sql("UPDATE meta SET v = '0' WHERE k = 'ready';");
  p.write("src/side.ts", "export function changed() {}\n");
  auto report = refresh_files(*store, {"src/side.ts"});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "callgraph store unavailable: database is missing, stale, or mid-build");
  // The edited file was listed, yet its old row is still there: the refusal came before anything
  // was written.
  EXPECT_EQ(p.sql("SELECT name FROM nodes WHERE file_path = 'src/side.ts';"), "side\n");
}

TEST(Refresh, AfterASeriesOfEditsEveryTableEqualsAColdBuild) {
  Project p;
  write_base(p);
  // A file that only passes names on. Its named export and its star export take different ways
  // when an import is followed through it.
  p.write("src/barrel.ts", "export { helper } from './util';\nexport * from './side';\n");
  // Imports through the barrel, so its calls depend on files it never names. The default import
  // finds no default export in def.ts until the last step adds one.
  p.write("src/user.ts",
          "import { helper, side } from './barrel';\nimport def from './def';\n"
          "export function use() { return helper() + side() + def(); }\n");
  p.write("src/def.ts", "export function notDefault() { return 0; }\n");
  StoreHandle store = p.built();
  ASSERT_TRUE(store);
  // Each step edits the tree left by the one before and returns the paths to refresh. The same
  // store is carried through all of them, so a row left wrong by an early step would still show
  // later.
  const std::vector<std::pair<const char*, std::function<std::vector<fs::path>()>>> steps = {
      {"rename a function and move another",
       [&] {
         // "helper" stays exported but now calls a function of its own file, and "other" leaves
         // this file for side.ts. Both files are refreshed together.
         p.write("src/util.ts", "export function helper() { return renamed(); }\nfunction renamed() { return 1; }\n");
         p.write("src/side.ts", "export function side() { return 3; }\nexport function other() { return 2; }\n");
         return std::vector<fs::path>{"src/util.ts", "src/side.ts"};
       }},
      {"alias a re-export",
       [&] {
         // The barrel now has two sources for "side": this alias of "helper" and the star export.
         // In an ES module the explicit name wins, so the import in user.ts changes its target
         // although user.ts is not edited.
         p.write("src/barrel.ts", "export { helper as side } from './util';\nexport * from './side';\n");
         return std::vector<fs::path>{"src/barrel.ts"};
       }},
      {"delete a file",
       [&] {
         // The star export now leads to a file that does not exist, and what it supplied has to
         // disappear from the results.
         fs::remove(p.root() / "src/side.ts");
         return std::vector<fs::path>{"src/side.ts"};
       }},
      {"add it again",
       [&] {
         p.write("src/side.ts", "export function side() { return 9; }\n");
         // Listed by its absolute path this time; it must end up under the same key as before.
         return std::vector<fs::path>{p.root() / "src/side.ts"};
       }},
      {"add a default export",
       [&] {
         // Gives the default import in user.ts a target for the first time, so a reference that
         // was unresolved until now has to be looked at again.
         p.write("src/def.ts", "export default function made() { return 0; }\nexport function notDefault() { return 0; }\n");
         return std::vector<fs::path>{"src/def.ts"};
       }},
  };
  for (const auto& [name, edit] : steps) {
    SCOPED_TRACE(name);
    // The edit runs as the argument is evaluated, and so before the refresh reads anything.
    auto report = refresh_files(*store, edit());
    ASSERT_TRUE(report) << report.error().message();
    StoreHandle cold = p.built("b.sqlite");
    ASSERT_TRUE(cold);
    EXPECT_EQ(dump_tables(p, "a.sqlite"), dump_tables(p, "b.sqlite"));
    // Equal rows do not prove sound indexes, so SQLite's own check is run after each step.
    EXPECT_EQ(p.sql("PRAGMA integrity_check;"), "ok\n");
  }
}

// A file extracted again keeps the rows of its leading nodes and references that come out the same
// and writes the rest anew. Its rows must still read back, file by file, in the order a cold build
// of the same tree writes them (queries break ties by rowid within a file), hold what that build
// holds, and a kept reference whose target changed must be written again.
TEST(Refresh, RewrittenFilesReadBackInTheColdBuildsOrder) {
  const std::string util_c = "int helper(int x) {\n  return x + 1;\n}\nint other(void) {\n  return helper(2);\n}\n";
  const std::string app_c =
      "#include \"util.h\"\nint run(void) {\n  int a = helper(1);\n  int b = other();\n  return a + b;\n}\n"
      "int twice(void) {\n  return run() + run();\n}\n";
  // One edit, applied on top of the earlier ones, with the files to refresh and what must happen
  // to the first reference row of app.c.
  struct Step {
    const char* name;
    std::function<void(Project&)> edit;
    std::vector<std::string> listed;
    std::optional<bool> head_kept;  // the first reference of src/app.c keeps its row (none: either)
  };
  const std::vector<Step> steps = {
      // Calls are numbered in the order of their callers' names: a caller named last adds calls
      // at the end.
      {"a function appended",
       [&](Project& p) { p.write("src/app.c", app_c + "int zlast(void) {\n  return twice() + helper(3);\n}\n"); },
       {"src/app.c"}, true},
      {"a function added at the top",
       [&](Project& p) {
         // "first" sorts before "run", so its call is numbered ahead of the stored ones. Nothing
         // at the head lines up any more, and the leading row has to be replaced.
         p.write("src/app.c", "static int first(void) {\n  return helper(0);\n}\n" + app_c);
       },
       {"src/app.c"}, false},
      {"a body edit in the middle",
       [&](Project& p) {
         std::string t = "static int first(void) {\n  return helper(0);\n}\n" + app_c;
         // The replaced text is exactly 16 characters long. The edit lies inside "run", behind the
         // call in "first", so the head of the file stays the same and the rows differ only from
         // there on.
         t.replace(t.find("int b = other();"), 16, "int b = other() * 2 + helper(5);");
         p.write("src/app.c", t);
       },
       {"src/app.c"}, true},
      {"a kept call whose target went",
       [&](Project& p) {
         // "helper" disappears from both the source and the header. Calls to it keep their text
         // and place but lose their target.
         p.write("src/util.c", "int other(void) {\n  return 2;\n}\n");
         p.write("src/util.h", "int other(void);\n");
         std::string t = "static int first(void) {\n  return helper(0);\n}\n" + app_c;
         t.replace(t.find("int b = other();"), 16, "int b = other() * 2 + helper(5);");
         // Apart from the added function this is the text of the step before, so a comparison that
         // looked only at the calls themselves would wrongly keep their rows with the old target.
         p.write("src/app.c", t + "int tail(void) {\n  return 0;\n}\n");
       },
       {"src/util.c", "src/util.h", "src/app.c"}, std::nullopt},
      {"the target back, the caller untouched but re-resolved",
       [&](Project& p) {
         // app.c is not listed in this step. Its calls to "helper" get their target back only
         // because it depends on the two files that changed.
         p.write("src/util.c", util_c);
         p.write("src/util.h", "int helper(int x);\nint other(void);\n");
       },
       {"src/util.c", "src/util.h"}, std::nullopt},
      {"the file removed and written again",
       [&](Project& p) { fs::remove(p.root() / "src/app.c"); }, {"src/app.c"}, false},
      {"back", [&](Project& p) { p.write("src/app.c", app_c); }, {"src/app.c"}, false},
  };
  Project p;
  p.write("src/util.h", "int helper(int x);\nint other(void);\n");
  p.write("src/util.c", util_c);
  p.write("src/app.c", app_c);
  // Never edited and never listed, so its rows can change only as those of a dependent.
  p.write("src/side.c", "#include \"util.h\"\nint side(void) {\n  return helper(9) + other();\n}\n");
  StoreHandle store = p.built();
  ASSERT_TRUE(store);
  // Row number and id together tell a kept row from one written again with the same id. While the
  // file is removed the answer is empty, which differs from any row, so the last two steps both
  // expect "not kept".
  const std::string first_ref = "SELECT rowid, ref_id FROM refs WHERE caller_file = 'src/app.c' ORDER BY rowid LIMIT 1;";
  // Returns ids in row order but not the row numbers, which may differ between a refreshed and a
  // new database. The placeholder takes the quoted list of refreshed files and is used twice.
  const std::string order =
      "SELECT caller_file, ref_id FROM refs WHERE caller_file IN ({0}) ORDER BY caller_file, rowid;"
      "SELECT '--'; SELECT file_path, id FROM nodes WHERE file_path IN ({0}) ORDER BY file_path, rowid;";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Read before the edit and again after the refresh; the two texts are equal only if the row
    // was left in place.
    const std::string before = p.sql(first_ref);
    step.edit(p);
    std::vector<fs::path> listed;
    std::string keys;
    for (const auto& l : step.listed) {
      listed.emplace_back(l);
      keys += (keys.empty() ? "'" : ", '") + l + "'";
    }
    for (const auto& l : step.listed) {
      // Steps follow each other quickly, so the time is moved on by hand. A removed file has no
      // time to change.
      if (fs::exists(p.root() / l)) p.bump_time(l);
    }
    auto report = refresh_files(*store, listed);
    ASSERT_TRUE(report) << report.error().message();
    const std::string after = p.sql(first_ref);
    if (step.head_kept) {
      EXPECT_EQ(before == after, *step.head_kept) << before << " / " << after;
    }
    StoreHandle cold = p.built("b.sqlite");
    ASSERT_TRUE(cold);
    EXPECT_EQ(dump_tables(p, "a.sqlite"), dump_tables(p, "b.sqlite"));
    // The query text is put together at run time, so the library has to be told not to check it
    // during compilation.
    EXPECT_EQ(p.sql(fmt::format(fmt::runtime(order), keys)), p.sql(fmt::format(fmt::runtime(order), keys), "b.sqlite"));
    EXPECT_EQ(p.sql("PRAGMA integrity_check;"), "ok\n");
  }
}

// A refresh of many files parses them on the pool ahead of the listing pass; a file whose
// references resolve within itself has them written during that pass, the others after it. Both
// kinds in one refresh, a file listed twice and a file gone must still leave a cold build's tables,
// each file's rows in its order. The last two C files are large, so the pool parses them first.
TEST(Refresh, ManyFilesOfEachKindAtOnceEqualAColdBuild) {
  Project p;
  write_base(p);
  p.write("src/util.h", "int helper(int x);\n");
  // Files from this index on get the extra functions, which makes numbers 4 and 5 of the six the
  // large ones.
  constexpr int kLargeFrom = 4;
  // The same text for the same number and head, so the build and the edit differ only where the
  // test wants it. The head goes right after the include, ahead of all functions.
  const auto c_file = [](int i, std::string_view head) {
    std::string text = fmt::format(
        "#include \"util.h\"\n{}static int local{}(int v) {{\n  return helper(v) + {};\n}}\n"
        "int run{}(void) {{\n  return local{}(1) + local{}(2);\n}}\n",
        head, i, i, i, i, i);
    // The first condition keeps small files out of the loop. A large file gets 1500 functions with
    // one call each, and so 1500 more references as well.
    for (int k = 0; i >= kLargeFrom && k < 1500; ++k) {
      text += fmt::format("static int pad{}(void) {{ return helper({}); }}\n", k, k);
    }
    return text;
  };
  constexpr int kCFiles = 6;
  for (int i = 0; i < kCFiles; ++i) p.write(fmt::format("src/c{}.c", i), c_file(i, ""));
  StoreHandle store = p.built();
  ASSERT_TRUE(store);

  std::vector<fs::path> listed;
  std::string keys;
  for (int i = 0; i < kCFiles; ++i) {
    const std::string rel = fmt::format("src/c{}.c", i);
    // Odd files gain a function at the top, which moves every later call's id; even ones one at the end.
    const std::string text = c_file(i, i % 2 ? "static int first(void) {\n  return helper(0);\n}\n" : "");
    // Even files keep everything up to the new function at the end, so their leading rows can
    // stay; odd files have to be written anew from the start.
    p.write(rel, i % 2 ? text : text + "int zlast(void) {\n  return helper(7);\n}\n");
    listed.emplace_back(rel);
    keys += (keys.empty() ? "'" : ", '") + rel + "'";
  }
  p.write("src/util.ts", "export function helper() {\n  return 5;\n}\nexport function added() {\n  return 6;\n}\n");
  // Calls a function that util.ts gains in this same refresh. It can be resolved only against the
  // new exports of util.ts, not against the stored ones.
  p.write("src/app.ts", "import { helper, added } from './util';\nexport function run() {\n  return helper() + added();\n}\n");
  fs::remove(p.root() / "src/side.ts");
  for (const char* rel : {"src/util.ts", "src/app.ts", "src/side.ts"}) {
    listed.emplace_back(rel);
    // A removed file is in the list too: both stores must then return no rows for it.
    keys += fmt::format(", '{}'", rel);
  }
  listed.push_back(p.root() / "src/c1.c");  // the same file again, by another path
  listed.emplace_back("src/c2.c");

  auto report = refresh_files(*store, listed);
  ASSERT_TRUE(report) << report.error().message();
  // Six C files plus util.ts and app.ts make 8. The two repeated paths and the removed file add
  // nothing.
  EXPECT_EQ(report->reextracted_count, static_cast<std::size_t>(kCFiles + 2));
  EXPECT_EQ(report->removed_files, std::vector<std::string>{"src/side.ts"});
  ASSERT_TRUE(p.built("b.sqlite"));
  EXPECT_EQ(dump_tables(p, "a.sqlite"), dump_tables(p, "b.sqlite"));
  const std::string order = fmt::format(
      "SELECT caller_file, ref_id FROM refs WHERE caller_file IN ({0}) ORDER BY caller_file, rowid;"
      "SELECT '--'; SELECT file_path, id FROM nodes WHERE file_path IN ({0}) ORDER BY file_path, rowid;",
      keys);
  EXPECT_EQ(p.sql(order), p.sql(order, "b.sqlite"));
  // Both names must point into util.ts. "added" did not exist before this refresh, so a resolution
  // against the old state would give fewer than 2.
  EXPECT_EQ(p.sql("SELECT COUNT(*) FROM refs WHERE caller_file = 'src/app.ts' AND status <> 'unresolved' AND "
                  "target_file = 'src/util.ts';"),
            "2\n");
  EXPECT_EQ(p.sql("PRAGMA integrity_check;"), "ok\n");
}

// The entries read back from a built store are those the build made from the extractions.
TEST(ResolutionLoader, StoredRowsGiveTheEntriesOfTheExtraction) {
  Project p;
  write_base(p);
  // Brings together an alias, a plain re-export, a star export, a module that does not exist and
  // two imports of one module, where both end in a single target entry.
  p.write("src/barrel.ts",
          "export { helper as h, other } from './util';\nexport * from './side';\nexport { nope } from './missing';\n"
          "import { helper } from './util';\nimport { helper as again } from './util';\n");
  // One function is exported under a second name and also under its own.
  p.write("src/alias.ts", "function local() { return 1; }\nexport { local as shown, local };\n");
  // The default export shares its plain name with a method, so an index by name has to choose
  // while an index by scoped name keeps both.
  p.write("src/def.ts", "export default function made() { return 0; }\nclass A { made() {} }\n");
  StoreHandle store = p.built();
  ASSERT_TRUE(store);
  std::unordered_map<std::string, FileResolutionEntry> loaded;
  {
    // The lock is held only while the rows are read. The index is moved out of the block, so the
    // extraction below runs without it.
    auto guard = store->lock();
    auto index = load_resolution_index(guard.conn(), p.root());
    ASSERT_TRUE(index) << index.error().message();
    loaded = std::move(*index);
  }
  for (const char* key : {"src/util.ts", "src/app.ts", "src/side.ts", "src/barrel.ts", "src/alias.ts", "src/def.ts"}) {
    SCOPED_TRACE(key);
    // Extracts the unchanged file once more from disk. The entry made from it is the standard for
    // what was loaded from the tables.
    auto rows = extract_file_rows(p.root(), key);
    ASSERT_TRUE(rows) << rows.error().message();
    const FileResolutionEntry want = file_resolution_entry(p.root(), *rows);
    ASSERT_TRUE(loaded.contains(key));
    const FileResolutionEntry& got = loaded.at(key);
    // Compared field by field, so a failure names the part that was not restored.
    EXPECT_EQ(got.reexports, want.reexports);
    EXPECT_EQ(got.default_export, want.default_export);
    EXPECT_EQ(got.exported_names, want.exported_names);
    EXPECT_EQ(got.export_aliases, want.export_aliases);
    EXPECT_EQ(got.ids_by_scoped_name, want.ids_by_scoped_name);
    EXPECT_EQ(got.ids_by_name, want.ids_by_name);
    EXPECT_EQ(got.import_targets, want.import_targets);
    EXPECT_EQ(got.lang, want.lang);
  }
  // Six files were written and no more entries may appear, not even one for the missing module
  // that the barrel names.
  EXPECT_EQ(loaded.size(), 6u);
}

// A refresh killed at any point leaves the store sound, ready, and each file's rows all from one
// side of the refresh.
TEST(Refresh, KilledMidwayLeavesEveryFileWhole) {
  Project p;
  // Enough files to keep the refresh busy for a while, so that the kill has a chance to land in
  // the middle of it.
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) p.write(fmt::format("src/m{}.ts", i), fmt::format("export function f{}() {{ return {}; }}\n", i, i));
  {
    // The block closes the store before the fork. A SQLite connection must not be carried into a
    // child process.
    StoreHandle store = p.built();
    ASSERT_TRUE(store);
  }
  std::vector<fs::path> listed;
  for (int i = 0; i < kFiles; ++i) {
    // Old and new names differ in their first letter only, so a single row later tells which side
    // of the refresh its file is on.
    p.write(fmt::format("src/m{}.ts", i), fmt::format("export function g{}() {{ return {}; }}\n", i, i));
    listed.emplace_back(fmt::format("src/m{}.ts", i));
  }
  const pid_t pid = qor::test::fork_when_quiet();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens its own connection; it shares only the files on disk with the parent.
    auto store = open(p.root(), kStoreKey, p.db(), std::nullopt, true);
    // Leaves at once, without destructors or exit handlers. A normal exit would let the child
    // delete the temporary directory and finish the test run it copied from the parent.
    if (!store) ::_exit(4);
    ::_exit(refresh_files(**store, listed) ? 0 : 5);
  }
  // Kill once the refresh has begun writing (or when it already ended).
  int status = 0;
  for (;;) {
    std::error_code ec;
    const bool writing = fs::file_size(p.db().string() + "-wal", ec) > 0 || fs::exists(p.db().string() + "-journal", ec);
    if (writing || ::waitpid(pid, &status, WNOHANG) == pid) break;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The first query after the kill opens the database anew, so SQLite deals here with any log or
  // journal the child left.
  EXPECT_EQ(p.sql("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(p.sql("SELECT v FROM meta WHERE k = 'ready';"), "1\n");
  // Each file: its old name with the old content's hash, or its new name with the new one.
  const std::string rows = p.sql(
      "SELECT substr(f.path, 5), f.content_hash, n.name FROM files f JOIN nodes n ON n.file_path = f.path "
      "ORDER BY f.path;");
  std::set<bool> sides;
  int count = 0;
  for (std::string_view rest = rows; !rest.empty();) {
    const std::string line(rest.substr(0, rest.find('\n')));
    // Skips the line and its newline. The minimum covers a last line without one, where the step
    // would go one past the end.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t bar1 = line.find('|'), bar2 = line.rfind('|');
    // The query cut the path down to a form such as "m12.ts": the dot is at 3, so two characters
    // after the "m" give 12.
    const int i = std::stoi(line.substr(1, line.find('.') - 1));
    const bool fresh = line.substr(bar2 + 1) == fmt::format("g{}", i);
    // Rebuilds the text the file had on the side its node name points to. The hash from the files
    // row must match it, so a new node beside an old files row would be caught.
    const std::string text = fmt::format("export function {}{}() {{ return {}; }}\n", fresh ? 'g' : 'f', i, i);
    EXPECT_EQ(line.substr(bar1 + 1, bar2 - bar1 - 1), to_hex(parser::content_hash_of(text))) << line;
    EXPECT_EQ(line.substr(bar2 + 1), fmt::format("{}{}", fresh ? 'g' : 'f', i)) << line;
    sides.insert(fresh);
    ++count;
  }
  // The join gives one line for each node of a file. A file that lost its node, or kept the old
  // one beside the new, would change the number.
  EXPECT_EQ(count, kFiles);
  // More than each file being whole: all files are on the same side, so the kill took back the
  // entire batch or none of it.
  EXPECT_EQ(sides.size(), 1u);
}

}  // namespace
}  // namespace qor::callgraph_store

namespace qor::callgraph_store {
namespace {

// A store built over the empty `files`, its rows then replaced by `rows`, written by hand.
StoreHandle hand_written(const Project& p, std::initializer_list<std::string> files, std::string_view rows) {
  // The files are empty but really there, because imports are resolved against the disk. Paths
  // that occur only in the rows need no file.
  for (const std::string& f : files) p.write(f, "");
  StoreHandle store = p.built();
  // The build has already marked the store ready, and the meta table is left alone, so it can be
  // used with the new rows.
  if (store) p.sql("DELETE FROM files; DELETE FROM nodes; DELETE FROM refs; DELETE FROM edges;" + std::string(rows));
  return store;
}

// Rows written by hand, for what no extraction writes: nodes without a files row, a name in two
// scopes, an alias row without its exported name.
TEST(ResolutionLoader, EntriesFromHandWrittenRows) {
  Project p;
  // Both files could answer the import "./util". Rows r1 and r2 are imports with and without a
  // target on disk, and r3 and r4 are the aliases that must leave no trace.
  StoreHandle store = hand_written(
      p, {"src/util.ts", "src/util/index.ts"},
      "INSERT INTO files VALUES('src/a.ts','h',0,1,'typescript',0,0,'s',0);"
      "INSERT INTO nodes VALUES('n1','src/a.ts','f','A::f','method',0,0,0,1,0,NULL,0,0,0,0,'p');"
      "INSERT INTO nodes VALUES('n2','src/a.ts','f','B::f','method',1,0,1,1,0,NULL,1,0,0,0,'p');"
      "INSERT INTO nodes VALUES('n3','src/orphan.ts','g','g','function',0,0,0,1,0,NULL,0,0,0,0,'p');"
      "INSERT INTO refs VALUES('r1',NULL,'src/a.ts','import','x',NULL,'./util','named','x','x',NULL,0,1,0,1,"
      "'unresolved',NULL,NULL,NULL,'p');"
      "INSERT INTO refs VALUES('r2',NULL,'src/a.ts','import','y',NULL,'./nowhere','named','y','y',NULL,0,1,2,3,"
      "'unresolved',NULL,NULL,NULL,'p');"
      "INSERT INTO refs VALUES('r3',NULL,'src/a.ts','export_alias','l',NULL,NULL,NULL,'l',NULL,NULL,0,1,4,5,"
      "'unresolved',NULL,NULL,NULL,'p');"
      "INSERT INTO refs VALUES('r4',NULL,'src/gone.ts','export_alias','l',NULL,NULL,NULL,'l','e',NULL,0,1,4,5,"
      "'unresolved',NULL,NULL,NULL,'p');");
  ASSERT_TRUE(store);
  auto guard = store->lock();
  auto index = load_resolution_index(guard.conn(), p.root());
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(index->size(), 2u);  // a.ts, and orphan.ts for its node; gone.ts has neither
  const FileResolutionEntry& a = index->at("src/a.ts");
  // Two nodes share this plain name, and the first one in the table order keeps it.
  EXPECT_EQ(a.ids_by_name.at("f"), "n1");
  // The scoped names differ, so neither node is lost here.
  EXPECT_EQ(a.ids_by_scoped_name.size(), 2u);
  EXPECT_TRUE(a.export_aliases.empty());
  // The file of that name is preferred to the index file in the folder of that name.
  EXPECT_EQ(a.import_targets.at("./util"), std::optional<std::string>("src/util.ts"));
  // The failed import has an entry with an empty target. A missing entry would make at() throw
  // instead.
  EXPECT_EQ(a.import_targets.at("./nowhere"), std::nullopt);
  EXPECT_TRUE(index->contains("src/orphan.ts"));
}

// A file's stored rows come back in rowid order, each reference with its own positional edges
// only: not a heuristic edge (only noted), not an edge of another file's reference from the same
// caller node.
TEST(StoredRowReader, EachReferenceWithItsOwnEdgesInRowidOrder) {
  Project p;
  // Rows are inserted against the order of their ids, n2 before n1 and r2 before r1, so sorting by
  // id would show. Reference rx has the same caller node but belongs to another file, and edge e1
  // comes before e2 although its reference comes later.
  StoreHandle store = hand_written(
      p, {"src/a.c"},
      "INSERT INTO nodes VALUES('n2','src/a.c','g','g','function',3,4,3,5,0,'int g(void)',1,0,0,0,'p');"
      "INSERT INTO nodes VALUES('n1','src/a.c','f','f','function',1,0,1,1,0,NULL,0,0,0,0,'p');"
      "INSERT INTO refs VALUES('r2','n1','src/a.c','call','g','g()',NULL,NULL,NULL,NULL,NULL,0,2,10,13,"
      "'resolved','n2','src/a.c','g','p');"
      "INSERT INTO refs VALUES('rx','n1','src/b.c','call','h','h()',NULL,NULL,NULL,NULL,NULL,0,1,0,3,"
      "'unresolved',NULL,NULL,NULL,'p');"
      "INSERT INTO refs VALUES('r1','n1','src/a.c','call','k','s->k()',NULL,NULL,NULL,NULL,NULL,0,2,20,26,"
      "'unresolved',NULL,NULL,NULL,'p');"
      "INSERT INTO refs VALUES('r3',NULL,'src/a.c','import','m',NULL,'m.h','include',NULL,NULL,NULL,1,1,0,5,"
      "'unresolved',NULL,NULL,NULL,'p');"
      "INSERT INTO edges VALUES('e1','r1','n1','n2','src/a.c','g','call',2,'name_match');"
      "INSERT INTO edges VALUES('ex','rx','n1',NULL,'src/b.c','h','call',1,'treesitter+resolver');"
      "INSERT INTO edges VALUES('e2','r2','n1','n2','src/a.c','g','call',2,'treesitter+resolver');");
  ASSERT_TRUE(store);
  // The reader works on this connection, so the lock is held for the rest of the test.
  auto guard = store->lock();
  auto reader = StoredRowReader::prepare(guard.conn());
  ASSERT_TRUE(reader);

  auto refs = reader->refs("src/a.c");
  ASSERT_TRUE(refs) << refs.error().message();
  // Four references were inserted; rx belongs to src/b.c and must stay out even though n1 is its
  // caller.
  ASSERT_EQ(refs->refs.size(), 3u);
  EXPECT_EQ(refs->id(0), "r2");
  EXPECT_EQ(refs->id(1), "r1");
  EXPECT_EQ(refs->id(2), "r3");
  // e1, the heuristic pass's, by its rowid.
  ASSERT_EQ(refs->heuristic_edges.size(), 1u);
  EXPECT_EQ(p.sql("SELECT edge_id FROM edges WHERE rowid = " + std::to_string(refs->heuristic_edges[0]) + ";"), "e1\n");
  // The rows hold no text themselves. Each field is looked up in the text store read along with
  // it, and edges have a separate one.
  const StoredTexts& t = refs->texts;
  const StoredRef& r2 = refs->refs[0];
  // This lookup keeps a database NULL apart from a text, which is what the check of the module
  // path below relies on.
  EXPECT_EQ(t.optional(r2.caller_node), std::optional<std::string_view>("n1"));
  EXPECT_EQ(t.view(r2.full_ref), "g()");
  EXPECT_EQ(t.optional(r2.module_path), std::nullopt);
  EXPECT_EQ(t.view(r2.status), "resolved");
  EXPECT_EQ(t.view(r2.target_symbol), "g");
  EXPECT_EQ(r2.byte_start, 10);
  EXPECT_EQ(r2.byte_end, 13);
  ASSERT_EQ(r2.edge_count, 1u);
  // A reference marks its edges by a start and a count in one shared list. The count is asserted
  // first, because without edges the start would point at nothing of its own.
  const StoredEdge& e2 = refs->edges[r2.first_edge];
  EXPECT_EQ(refs->edge_texts.view(e2.edge_id), "e2");
  EXPECT_EQ(refs->edge_texts.optional(e2.target_node), std::optional<std::string_view>("n2"));
  EXPECT_EQ(e2.line, 2);
  EXPECT_EQ(refs->refs[1].edge_count, 0u);  // r1's only edge is the heuristic pass's
  const StoredRef& r3 = refs->refs[2];
  EXPECT_EQ(t.optional(r3.caller_node), std::nullopt);
  EXPECT_EQ(t.view(r3.import_kind), "include");
  EXPECT_EQ(r3.wildcard, 1);
  EXPECT_EQ(r3.edge_count, 0u);

  auto nodes = reader->nodes("src/a.c");
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->nodes.size(), 2u);
  // n2 was inserted first and comes first, although n1 is ahead of it both by id and by line in
  // the source.
  EXPECT_EQ(nodes->id(0), "n2");
  EXPECT_EQ(nodes->texts.optional(nodes->nodes[0].signature), std::optional<std::string_view>("int g(void)"));
  EXPECT_EQ(nodes->nodes[0].start_col, 4);
  EXPECT_EQ(nodes->nodes[0].exported, 1);
  EXPECT_EQ(nodes->id(1), "n1");
  // A node stored without a signature comes back as none, not as an empty text.
  EXPECT_EQ(nodes->texts.optional(nodes->nodes[1].signature), std::nullopt);
}

}  // namespace
}  // namespace qor::callgraph_store
