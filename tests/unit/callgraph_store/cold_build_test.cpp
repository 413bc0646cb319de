// The cold build against real SQLite files, read back with the sqlite3 tool: what a build writes
// for a walked or listed project, skipped files, replacing earlier content, repeatability, a
// failing write mid-build (a file-size limit) seen by a second reading process, the private pool's
// size and thread names, the phase timing lines and pre-epoch modification times.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "callgraph_store/cold_build.h"
#include "callgraph_store/schema.h"
#include "callgraph_store/store.h"
#include "storage_test_support.h"
#include "quiet_fork.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using test::sqlite_cli;

constexpr std::string_view kStoreKey = "0123456789abcdef";

class ColdBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    db_ = dir_ / "store.sqlite";
  }
  fs::path root() const { return dir_ / "project"; }
  void write(const std::string& rel, std::string_view text) {
    fs::create_directories((root() / rel).parent_path());
    test::write_file(root() / rel, text);
  }
  StoreHandle open_store() {
    auto store = open(root(), kStoreKey, db_, std::nullopt, true);
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    return store ? *store : nullptr;
  }
  ColdBuildStats build_ok(CallgraphStore& store, const std::vector<fs::path>& files = {}) {
    auto stats = cold_build(store, files, 4);
    EXPECT_TRUE(stats) << (stats ? "" : stats.error().message());
    return stats ? *stats : ColdBuildStats{};
  }
  std::string sql(std::string_view query) const { return sqlite_cli(db_, query); }
  void write_ts_project(int files) {
    for (int i = 0; i < files; ++i) {
      write(fmt::format("src/m{}.ts", i),
            fmt::format("import {{ f{} }} from './m{}';\nexport function f{}() {{ return f{}() + helper{}(); }}\n"
                        "function helper{}() {{ return 1; }}\n",
                        (i + 1) % files, (i + 1) % files, i, (i + 1) % files, i, i));
    }
  }

  test::TempDir dir_;
  fs::path db_;
};

TEST_F(ColdBuildTest, EmptyProjectCommitsAnEmptyReadyStore) {
  auto store = open_store();
  ColdBuildStats stats = build_ok(*store);
  stats.elapsed_ms = 0;
  EXPECT_EQ(stats, ColdBuildStats{});
  EXPECT_EQ(sql("SELECT v FROM meta WHERE k = 'ready'; SELECT count(*) FROM files;"), "1\n0\n");
  auto guard = store->lock();
  EXPECT_EQ(read_ready_state(guard.conn()), true);
}

TEST_F(ColdBuildTest, WalkedProjectIsResolvedAndWritten) {
  write("src/util.ts", "export function helper() { return 1; }\n");
  write("src/main.ts", "import { helper } from './util';\nexport function main() { helper(); local(); }\nfunction local() {}\n");
  write("node_modules/dep/index.ts", "export function vendored() {}\n");
  write("README.md", "# not code\n");
  auto store = open_store();
  const ColdBuildStats stats = build_ok(*store);
  EXPECT_EQ(stats.files, 3u);  // the Markdown file counts, node_modules does not
  EXPECT_EQ(stats.edges, 2u);
  EXPECT_TRUE(stats.stale_files.empty());
  EXPECT_EQ(sql("SELECT path, lang FROM files ORDER BY path;"), "README.md|markdown\nsrc/main.ts|typescript\nsrc/util.ts|typescript\n");
  EXPECT_EQ(sql("SELECT short_name, status, target_file, target_symbol FROM refs WHERE kind = 'call' ORDER BY short_name;"),
            "helper|resolved|src/util.ts|helper\nlocal|resolved_local|src/main.ts|local\n");
  EXPECT_EQ(sql("SELECT e.target_symbol, n.name FROM edges e JOIN nodes n ON n.id = e.source_node ORDER BY 1;"),
            "helper|main\nlocal|main\n");
  EXPECT_EQ(sql("SELECT DISTINCT provenance FROM nodes UNION SELECT DISTINCT provenance FROM refs "
                "UNION SELECT DISTINCT provenance FROM edges;"),
            "treesitter+resolver\n");
  EXPECT_EQ(sql("SELECT file_path, dep_file FROM file_dependencies WHERE dep_file = 'src/util.ts';"),
            "src/main.ts|src/util.ts\n");
  EXPECT_EQ(sql("SELECT status, count(*) FROM backend_file_state GROUP BY status;"), "fresh|3\n");
  EXPECT_EQ(stats.refs, std::stoull(sql("SELECT count(*) FROM refs;")));
  EXPECT_EQ(stats.nodes, std::stoull(sql("SELECT count(*) FROM nodes;")));
}

TEST_F(ColdBuildTest, HeuristicEdgesJoinTheSameTransactionAndCount) {
  write("repo.py", "class Repository:\n    def persist_record(self, x):\n        return x\n\n"
                   "def handler(repo: Repository):\n    repo.persist_record(1)\n");
  auto store = open_store();
  const ColdBuildStats stats = build_ok(*store);
  EXPECT_EQ(sql("SELECT e.target_symbol, e.provenance != 'treesitter+resolver' FROM edges e;"),
            "Repository::persist_record|1\n");
  EXPECT_EQ(sql("SELECT status FROM refs WHERE short_name = 'persist_record';"), "unresolved\n");
  EXPECT_EQ(stats.edges, 1u);
}

// Far more files than the build keeps in memory at once, C files (resolved on arrival) between
// TypeScript files whose imports point both ways in list order (resolved once every file is
// indexed): every reference gets its target, none is written twice.
TEST_F(ColdBuildTest, LargeMixedProjectResolvesEveryFileOnce) {
  constexpr int kFiles = 150;
  write_ts_project(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    write(fmt::format("src/m{}.c", i), fmt::format("static int leaf{0}(void) {{ return {0}; }}\n"
                                                   "int root{0}(void) {{ return leaf{0}(); }}\n", i));
  }
  auto store = open_store();
  const ColdBuildStats stats = build_ok(*store);
  EXPECT_EQ(stats.files, 2u * kFiles);
  EXPECT_EQ(sql("SELECT f.lang, r.status, r.target_file LIKE '%.c', count(*) FROM refs r "
                "JOIN files f ON f.path = r.caller_file WHERE r.kind = 'call' GROUP BY 1, 2, 3 ORDER BY 1, 2, 3;"),
            fmt::format("c|resolved_local|1|{0}\ntypescript|resolved|0|{0}\ntypescript|resolved_local|0|{0}\n",
                        kFiles));
  EXPECT_EQ(sql("SELECT count(*) FROM refs r WHERE r.kind = 'call' AND r.status = 'resolved' "
                "AND r.target_file != r.caller_file;"),
            fmt::format("{}\n", kFiles));
  // A target's node is found through its file's index, which a later file's may not have yet.
  EXPECT_EQ(sql("SELECT count(*) FROM refs WHERE kind = 'call' AND target_node IS NULL;"
                "SELECT count(*) FROM edges WHERE target_node IS NULL;"),
            "0\n0\n");
  EXPECT_EQ(stats.edges, 3u * kFiles);
  EXPECT_EQ(stats.refs, std::stoull(sql("SELECT count(*) FROM refs;")));
  EXPECT_EQ(stats.nodes, std::stoull(sql("SELECT count(*) FROM nodes;")));
  EXPECT_EQ(sql("SELECT count(*) FROM edges;"), fmt::format("{}\n", 3 * kFiles));
}

// Runs the build in a child process without root's right to read every file; the parent reads
// the result from the store file. Returns the child's stale keys, one per line.
std::string build_as_nobody(const fs::path& root, const fs::path& db, const std::vector<fs::path>& files,
                            const fs::path& out) {
  const pid_t pid = qor::test::fork_when_quiet();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto store = open(root, kStoreKey, db, std::nullopt, true);
    if (!store) ::_exit(4);
    auto stats = cold_build(**store, files, 2);
    if (!stats) ::_exit(5);
    std::string keys;
    for (const auto& k : stats->stale_files) keys += k + "\n";
    test::write_file(out, keys);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return test::read_file(out);
}

TEST_F(ColdBuildTest, FilesThatCannotBeExtractedAreStale) {
  write("src/a.ts", "export function a() {}\n");
  write("notes.xyz", "no language\n");
  write("bad.ts", "export const s = '\xff\xfe';\n");
  write("secret.ts", "export function hidden() {}\n");
  ::chmod((root() / "secret.ts").c_str(), 0000);
  for (const auto& dir : {dir_.path(), root(), root() / "src"}) ::chmod(dir.c_str(), 0777);
  const std::vector<fs::path> files = {"src/a.ts", root() / "src/a.ts", "notes.xyz", "bad.ts", "secret.ts", "gone.ts"};
  const std::string stale = build_as_nobody(root(), db_, files, dir_ / "stale.txt");
  EXPECT_EQ(stale, "bad.ts\ngone.ts\nnotes.xyz\nsecret.ts\n");
  EXPECT_EQ(sql("SELECT path FROM files;"), "src/a.ts\n");
  const std::string zeros(64, '0');
  EXPECT_EQ(sql("SELECT file_path, status, content_hash = '" + zeros + "' FROM backend_file_state ORDER BY file_path;"),
            "bad.ts|stale|0\ngone.ts|stale|1\nnotes.xyz|stale|0\nsecret.ts|stale|1\nsrc/a.ts|fresh|0\n");
}

TEST_F(ColdBuildTest, ReplacesEarlierContentAndRepeatsItsRows) {
  write_ts_project(5);
  auto store = open_store();
  {
    auto guard = store->lock();
    ASSERT_TRUE(guard->exec_batch("INSERT OR REPLACE INTO meta(k, v) VALUES('fingerprint', 'old'); "
                                  "INSERT OR REPLACE INTO meta(k, v) VALUES('ready', '0'); "
                                  "INSERT INTO files(path, content_hash, mtime_ns, size, lang, surface_fingerprint, indexed_at) "
                                  "VALUES('gone.ts', 'x', 0, 0, 'typescript', 'x', 0); "
                                  "INSERT INTO type_ref_names(name) VALUES('T');"));
  }
  build_ok(*store);
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE path = 'gone.ts'; SELECT count(*) FROM type_ref_names;"), "0\n0\n");
  EXPECT_EQ(sql("SELECT v FROM meta WHERE k = 'fingerprint';"), format_fingerprint() + "\n");
  const std::string dump_sql =
      "SELECT path, content_hash, mtime_ns, size, lang, surface_fingerprint FROM files ORDER BY path;"
      "SELECT * FROM nodes ORDER BY id; SELECT * FROM refs ORDER BY ref_id; SELECT * FROM edges ORDER BY edge_id;"
      "SELECT * FROM file_dependencies ORDER BY 1, 2; SELECT * FROM dispatch_hints ORDER BY id;"
      "SELECT backend, workspace_root, file_path, content_hash, status FROM backend_file_state ORDER BY file_path;"
      "SELECT * FROM meta ORDER BY k;";
  const std::string first = sql(dump_sql);
  build_ok(*store);
  EXPECT_EQ(sql(dump_sql), first);
  EXPECT_GT(first.size(), 1000u);
}

// The build drops the secondary indexes for its bulk load and creates them again; the store must
// come out with the schema a new store has, and the connection with its own settings.
TEST_F(ColdBuildTest, LeavesTheSchemaAndConnectionSettingsAsFound) {
  write_ts_project(5);
  const std::string schema_sql = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name;";
  auto store = open_store();
  const std::string fresh = sql(schema_sql);
  // 9 tables, 14 indexes and the 10 that keys and unique constraints bring
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master;"), "33\n");
  auto setting = [&](std::string_view pragma) {
    auto guard = store->lock();
    auto st = guard->prepare(pragma);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->int64(0).value_or(std::nullopt).value_or(-1);
  };
  const std::int64_t cache = setting("PRAGMA cache_size"), threads = setting("PRAGMA threads");
  build_ok(*store);
  build_ok(*store);
  EXPECT_EQ(sql(schema_sql), fresh);
  EXPECT_EQ(sql("SELECT count(*) FROM refs INDEXED BY idx_refs_caller_file WHERE caller_file = 'src/m1.ts';"), "3\n");
  EXPECT_EQ(setting("PRAGMA cache_size"), cache);
  EXPECT_EQ(setting("PRAGMA threads"), threads);
}

// A second process reading the store over and over, one line per read: the file count and the
// ready flag.
class Reader {
 public:
  Reader(const fs::path& db, const fs::path& dir) : stop_(dir / "stop"), log_(dir / "reads.log") {
    const std::string script = fmt::format(
        "while [ ! -e '{}' ]; do sqlite3 -batch '{}' \"SELECT count(*) || ' ' || (SELECT v FROM meta WHERE k = 'ready') "
        "FROM files;\" >> '{}' 2>/dev/null; done",
        stop_.string(), db.string(), log_.string());
    pid_ = qor::test::fork_when_quiet();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait for the first read so the build is watched from its start.
    while (test::read_file(log_).empty()) ::usleep(1000);
  }
  // Lets two more reads finish first, so at least one of them began after the caller's last write.
  std::set<std::string> stop() {
    const std::size_t seen_before = lines();
    for (int i = 0; i < 30000 && lines() < seen_before + 2; ++i) ::usleep(1000);
    test::touch(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::set<std::string> seen;
    for (const auto& line : test::split_lines(test::read_file(log_))) seen.insert(std::string(line));
    return seen;
  }

 private:
  std::size_t lines() const { return test::split_lines(test::read_file(log_)).size(); }

  fs::path stop_, log_;
  pid_t pid_ = -1;
};

TEST_F(ColdBuildTest, ReaderSeesOldOrNewContentOnly) {
  write_ts_project(40);
  auto store = open_store();
  build_ok(*store, {"src/m0.ts"});
  Reader reader(db_, dir_.path());
  build_ok(*store);
  EXPECT_EQ(reader.stop(), (std::set<std::string>{"1 1", "40 1"}));
}

TEST_F(ColdBuildTest, FailedWriteLeavesThePreviousStore) {
  write_ts_project(300);
  auto store = open_store();
  build_ok(*store, {"src/m0.ts"});
  Reader reader(db_, dir_.path());
  tl::expected<ColdBuildStats, CallgraphStoreError> failed = ColdBuildStats{};
  {
    auto wal = db_;
    wal += "-wal";
    std::error_code ec;
    const auto used = std::max<std::uintmax_t>(fs::file_size(db_), fs::exists(wal) ? fs::file_size(wal, ec) : 0);
    test::FileSizeLimit limit(used + 32 * 1024);
    failed = cold_build(*store, {}, 4);
  }
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("sqlite error: ")) << failed.error().message();
  EXPECT_EQ(reader.stop(), (std::set<std::string>{"1 1"}));
  EXPECT_EQ(sql("SELECT path FROM files; SELECT v FROM meta WHERE k = 'ready';"), "src/m0.ts\n1\n");
  // The indexes the build dropped came back with the rollback.
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%';"), "14\n");
  // The connection is usable again: the next build succeeds.
  EXPECT_EQ(build_ok(*store).files, 300u);
}

std::vector<std::string> build_thread_names() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    if (name.starts_with(kBuildThreadPrefix.substr(0, 15))) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

TEST(BuildPool, SizeAndThreadNamesFollowTheProcessorCount) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {3, 2}, {16, 8}};
  for (auto [cpus, threads] : cases) {
    EXPECT_EQ(build_pool_size(cpus), threads);
    std::mutex mu;
    std::set<std::size_t> seen_counts;
    std::atomic<std::size_t> ran{0};
    for_each_on_build_pool(50, cpus, [&](std::size_t) {
      const auto names = build_thread_names();
      std::lock_guard lk(mu);
      seen_counts.insert(names.size());
      ran.fetch_add(1);
    });
    EXPECT_EQ(ran.load(), 50u);
    // Every thread is started before any item runs; the kernel shows the first 15 bytes.
    EXPECT_EQ(seen_counts, std::set<std::size_t>{threads}) << cpus;
    EXPECT_TRUE(build_thread_names().empty());
  }
}

// Standard error of the calling process while alive, read back as text.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    return test::read_file(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

TEST_F(ColdBuildTest, PhaseTimesOnlyWithTheVariable) {
  write("a.ts", "export function a() {}\n");
  auto store = open_store();
  for (bool set : {true, false}) {
    if (set) {
      ::setenv("QOR_BENCH_COLD", "", 1);
    } else {
      ::unsetenv("QOR_BENCH_COLD");
    }
    StderrCapture capture(dir_ / "stderr.txt");
    auto stats = cold_build(*store, {}, 2);
    const std::string err = capture.finish();
    ASSERT_TRUE(stats);
    if (!set) {
      EXPECT_EQ(err, "");
      continue;
    }
    const auto lines = test::split_lines(err);
    ASSERT_EQ(lines.size(), 4u) << err;
    const char* phases[] = {"extract_parallel", "build_index", "resolve_refs", "sqlite_insert"};
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string head = fmt::format("  cold_build[{}]: ", phases[i]);
      EXPECT_TRUE(lines[i].starts_with(head) && lines[i].ends_with(" ms")) << lines[i];
    }
  }
  ::unsetenv("QOR_BENCH_COLD");
}

// The walk that compares a store opened from disk with the project runs on the pool: it must give
// the plain walk's files in the plain walk's order (a directory's files right after it, names in
// byte order, so "a/" before "a-b.c" and "a.c"), with each file's status.
TEST_F(ColdBuildTest, WalkWithStatusGivesThePlainWalkInItsOrder) {
  for (const char* rel : {"a.c", "a-b.c", "a/b.c", "a/z/y.c", "B.c", "a0/c.c", "skipped/x.c", "notes.txt"}) {
    write(rel, std::string(std::string_view(rel).size() * 3, 'x'));
  }
  write(".qorignore", "skipped/\n");
  const std::vector<std::string> plain = walk_source_files(root());
  const std::vector<WalkedFile> with_status = walk_source_files_with_status(root());
  std::vector<std::string> paths;
  for (const WalkedFile& f : with_status) {
    paths.push_back(f.path);
    ASSERT_TRUE(f.meta) << f.path;
    EXPECT_EQ(f.meta->size, fs::file_size(f.path)) << f.path;
  }
  EXPECT_EQ(paths, plain);
  const std::string r = root().native() + "/";
  EXPECT_EQ(paths, (std::vector<std::string>{r + "B.c", r + "a/b.c", r + "a/z/y.c", r + "a-b.c", r + "a.c",
                                             r + "a0/c.c"}));
}

TEST_F(ColdBuildTest, PreEpochModificationTimeIsZero) {
  write("old.ts", "export function old() {}\n");
  write("new.ts", "export function fresh() {}\n");
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};  // 1969-12-31
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "old.ts").c_str(), times, 0), 0);
  const timespec later[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "new.ts").c_str(), later, 0), 0);
  auto store = open_store();
  build_ok(*store);
  EXPECT_EQ(sql("SELECT path, mtime_ns FROM files ORDER BY path;"), "new.ts|1700000000000000005\nold.ts|0\n");
}

}  // namespace
}  // namespace qor::callgraph_store
