// The inspection cache on a real SQLite file: the SQL it sends, what it stores and reads back,
// transactions under a real write failure and a second writing process, and opening (shared
// handles, clones of one repository, files that are no database, modes).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "callgraph_store/keys.h"
#include "inspect/cache/cache.h"
#include "inspect/cache/cache_reads.h"
#include "inspect/cache/stored_values.h"
#include "inspect/run/manager_test_support.h"
#include "storage/project_key.h"
#include "storage_test_support.h"
#include "support/process.h"
#include "quiet_fork.h"

namespace qor::inspect::manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::qor::test::make_tree;
using ::qor::test::read_file;
using ::qor::test::sqlite_cli;
using ::qor::test::TempDir;
using ::qor::test::write_file;
using C = InspectCategory;

// The SQL texts as the cache must send them, written out here on their own.
const std::string kS2 = "SELECT last_full_run FROM tier2_meta WHERE category = ?1 AND project_key = ?2";
// The hash is part of the match, so a report computed from other rows gives no row instead of a
// stale report.
const std::string kS3 =
    "SELECT aggregate FROM tier2_aggregates WHERE category = ?1 AND project_key = ?2 AND contribution_set_hash = ?3";
const std::string kS4 =
    "INSERT INTO tier2_contributions (category, project_key, file_path, file_mtime_ns, file_size, file_hash, "
    "contribution, generated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(category, project_key, "
    "file_path) DO UPDATE SET file_mtime_ns = excluded.file_mtime_ns, file_size = excluded.file_size, file_hash = "
    "excluded.file_hash, contribution = excluded.contribution, generated_at = excluded.generated_at";
// The conflict target leaves out the hash, so a category and project hold one report: storing
// under a new hash overwrites the old one in place.
const std::string kS5 =
    "INSERT INTO tier2_aggregates (category, project_key, contribution_set_hash, aggregate, generated_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5) ON CONFLICT(category, project_key) DO UPDATE SET contribution_set_hash = "
    "excluded.contribution_set_hash, aggregate = excluded.aggregate, generated_at = excluded.generated_at";
// Kept apart because kS6 and kS11 share this clause and differ only in the blanks before it.
const std::string kS6Tail =
    " ON CONFLICT(category, project_key) DO UPDATE SET last_full_run = excluded.last_full_run";
const std::string kS6Head = "INSERT INTO tier2_meta (category, project_key, last_full_run) VALUES (?1, ?2, ?3)";
const std::string kS6 = kS6Head + kS6Tail;
const std::string kS7 = "DELETE FROM tier2_contributions WHERE category = ?1 AND project_key = ?2 AND file_path = ?3";
const std::string kS8 =
    "SELECT file_path, file_mtime_ns, file_size, file_hash FROM tier2_contributions WHERE category = ?1 AND "
    "project_key = ?2 ORDER BY file_path ASC";
const std::string kS9 =
    "SELECT file_path, file_mtime_ns, file_size, file_hash, contribution FROM tier2_contributions WHERE category = ?1 "
    "AND project_key = ?2 ORDER BY file_path ASC";
// Thirteen blanks plus the one kS6Tail begins with make fourteen. The trace hands back a
// statement's text as it was prepared, so the comparisons are exact to the blank, and this write
// can be told from the one store_aggregate sends.
const std::string kS11 = kS6Head + std::string(13, ' ') + kS6Tail;  // fourteen blanks before ON
// Neither contribution nor generated_at is set, which is how a touched file keeps both. The key
// stays ?1 to ?3 as in the other statements, although it comes last in the text.
const std::string kS12 =
    "UPDATE tier2_contributions SET file_mtime_ns = ?4, file_size = ?5, file_hash = ?6 WHERE category = ?1 AND "
    "project_key = ?2 AND file_path = ?3";
// Ordering by path keeps the set hash independent of the order in which rows were written. Time
// and size are not read, so they cannot alter the hash through these rows.
const std::string kS14 =
    "SELECT file_path, file_hash FROM tier2_contributions WHERE category = ?1 AND project_key = ?2 ORDER BY "
    "file_path ASC";

// Every statement the connection starts, as its SQL text.
class SqlTrace {
 public:
  // Registers this object's address with the connection, so the object must stay where it is while
  // tracing. A connection has one trace callback; a second trace on the same cache would replace
  // the first.
  explicit SqlTrace(Tier2Cache& cache) : db_(cache.raw_connection_for_test()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &SqlTrace::on_statement, this);
  }
  // The cache handle outlives the trace. Without this reset SQLite would call back into a
  // destroyed object at the next statement.
  ~SqlTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // Empties the log as it returns it, so a check covers just the statements started since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(sql_, {}); }

 private:
  // For SQLITE_TRACE_STMT the last argument is the SQL text before parameters are filled in, which
  // is why the expected texts contain ?1 and not values. The text is copied, since the pointer
  // belongs to SQLite.
  static int on_statement(unsigned, void* self, void*, void* text) {
    static_cast<SqlTrace*>(self)->sql_.emplace_back(static_cast<const char*>(text));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> sql_;
};

// The 250 nanoseconds show whether the fraction survives storage: 1'700'000'000 s and 250 ns must
// become 1700000000000000250. A hash of one repeated byte is easy to recognise in a row.
parser::FileStamp stamp_of(std::uint8_t fill, std::int64_t sec = 1'700'000'000, std::uint64_t size = 10) {
  parser::FileStamp s;
  s.mtime = {sec, 250};
  s.size = size;
  s.content_hash.fill(fill);
  return s;
}

// The category here is fixed to DeadCode, yet tests also store these under Duplicates and
// UnusedExports: the row takes its category from the argument of apply_contribution_changes.
FileContribution contribution_of(const fs::path& path, std::uint8_t fill, json body = json::object(),
                                 std::set<std::string> names = {}) {
  return FileContribution{path, stamp_of(fill), std::move(body), std::move(names), C::DeadCode};
}

struct CacheFixture : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "p";
  // SetUp does not create this directory, so a test that opens the cache straight away also relies
  // on the opening to make it and its parents.
  fs::path inspect = dir / "store/opencode/inspect";
  InspectManager manager;

  void SetUp() override { make_tree(root, {"src/a.ts", "src/b.ts"}); }

  // A function that returns a value cannot use the ASSERT macros, so a failed opening is recorded
  // as a test failure and comes back as null. The caller has to check for that before using the
  // handle.
  std::shared_ptr<Tier2Cache> open(InspectManager& m) {
    auto cache = open_cache(m, inspect, root);
    EXPECT_TRUE(cache) << cache.error();
    return cache ? *cache : nullptr;
  }
  std::shared_ptr<Tier2Cache> open() { return open(manager); }
  // The name comes from the project key of the root and not from its path alone, so a clone of the
  // same repository leads to the same file.
  fs::path db() const { return inspect / (storage::project_cache_key(root) + ".sqlite"); }
  // Works on the file by its path and not through the cache handle. It therefore sees committed
  // state, and it can change rows without the cache's memory noticing, which several tests depend
  // on.
  std::string cli(std::string_view sql) { return sqlite_cli(db(), sql); }
  Tier2Job job(C category, const fs::path& job_root) {
    Tier2Job j;
    j.project_root = job_root;
    j.inspect_dir = inspect;
    j.key = {std::nullopt, category};
    j.category = category;
    return j;
  }
};

TEST_F(CacheFixture, SchemaAndJournal) {
  auto cache = open();
  ASSERT_TRUE(cache);
  // WAL mode is recorded in the database file itself, so a separate connection can confirm it.
  EXPECT_EQ(cli("PRAGMA journal_mode;"), "wal\n");
  // The last column is the 1-based position in the primary key, or 0 outside it:
  // "category|TEXT|1|1" is a NOT NULL text column that comes first in the key.
  EXPECT_EQ(cli("SELECT name, type, \"notnull\", pk FROM pragma_table_info('tier2_contributions');"),
            "category|TEXT|1|1\nproject_key|TEXT|1|2\nfile_path|TEXT|1|3\nfile_mtime_ns|INTEGER|1|0\n"
            "file_size|INTEGER|1|0\nfile_hash|TEXT|1|0\ncontribution|BLOB|1|0\ngenerated_at|INTEGER|1|0\n");
  EXPECT_EQ(cli("SELECT name, type, \"notnull\", pk FROM pragma_table_info('tier2_aggregates');"),
            "category|TEXT|1|1\nproject_key|TEXT|1|2\ncontribution_set_hash|TEXT|1|0\naggregate|BLOB|1|0\n"
            "generated_at|INTEGER|1|0\n");
  EXPECT_EQ(cli("SELECT name, type, \"notnull\", pk FROM pragma_table_info('tier2_meta');"),
            "category|TEXT|1|1\nproject_key|TEXT|1|2\nlast_full_run|INTEGER|1|0\n");
  // SQLite makes sqlite_autoindex entries by itself for primary keys. Leaving them out means that
  // a count of 0 says no index was created explicitly.
  EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%';"),
            "0\n");
}

TEST_F(CacheFixture, EachOperationSendsItsStatements) {
  auto cache = open();
  ASSERT_TRUE(cache);
  // Tracing starts after the opening, so the statements that set up the schema do not appear in
  // the first take().
  SqlTrace trace(*cache);

  ContributionChanges changes;
  changes.upserts.push_back(contribution_of(root / "src/a.ts", 1));
  ASSERT_TRUE(cache->apply_contribution_changes(C::DeadCode, changes, root));
  // The hash query runs after the upsert and before COMMIT, so the returned hash describes the
  // rows including this change, with no gap for another writer.
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"BEGIN DEFERRED", kS4, kS14, "COMMIT"}));

  // The upsert from the first call is still in changes, so this call has one entry of each kind
  // and shows the order: delete, touch, upsert, hash. Deleting src/gone.ts, which has no row, is
  // no error.
  changes.removed = {"src/gone.ts"};
  changes.touched = {StoredStamp{"src/a.ts", stamp_of(1)}};
  auto hash = cache->apply_contribution_changes(C::DeadCode, changes, root);
  ASSERT_TRUE(hash);
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"BEGIN DEFERRED", kS7, kS12, kS4, kS14, "COMMIT"}));

  // Nothing to change still runs a transaction and answers the current hash.
  auto same = cache->apply_contribution_changes(C::DeadCode, {}, root);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *hash);
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"BEGIN DEFERRED", kS14, "COMMIT"}));

  // The report and the time of the run are written in one transaction, so neither can be stored
  // without the other.
  ASSERT_TRUE(cache->store_aggregate({std::nullopt, C::DeadCode}, *hash, json{{"count", 0}}));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"BEGIN DEFERRED", kS5, kS6, "COMMIT"}));

  // The new time depends on the stored one, so the read and the write share a transaction.
  ASSERT_TRUE(cache->record_full_run(C::DeadCode));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"BEGIN DEFERRED", kS2, kS11, "COMMIT"}));

  ASSERT_TRUE(cache->stored_stamps(C::DeadCode));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{kS8}));
  ASSERT_TRUE(cache->load_contributions(job(C::DeadCode, root)));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{kS9}));
  ASSERT_TRUE(cache->contribution_set_hash(C::DeadCode));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{kS14}));
  // The report was remembered when stored: the hash alone decides.
  ASSERT_TRUE(cache->cached_aggregate({std::nullopt, C::DeadCode}));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{kS14}));
  // Unlike cached_aggregate, this asks the database even though the same report is in memory.
  ASSERT_TRUE(cache->aggregate_for_hash(C::DeadCode, *hash));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{kS3}));
  // A scope-bound report never reaches the database.
  ASSERT_TRUE(cache->store_aggregate({"project", C::Todos}, "", json{{"count", 1}}));
  ASSERT_TRUE(cache->cached_aggregate({"project", C::Todos}));
  EXPECT_TRUE(trace.take().empty());
}

TEST_F(CacheFixture, RowsRoundTripInTheirStoredForm) {
  auto cache = open();
  ASSERT_TRUE(cache);
  // A fixed clock makes generated_at predictable; moving it between steps shows which writes renew
  // that column.
  cache->set_clock_for_test([] { return std::int64_t{1000}; });
  ContributionChanges changes;
  // The names passed beside the body win over "type_ref_names" inside it: {"Old"} is replaced by
  // the set, in sorted order. For src/b.ts the set is empty, so the key disappears and {} is
  // stored.
  changes.upserts.push_back(contribution_of(root / "src/a.ts", 0xab, json{{"z", 1}, {"type_ref_names", {"Old"}}},
                                            {"Zeta", "Alpha"}));
  changes.upserts.push_back(contribution_of(root / "src/b.ts", 0x01, json{{"type_ref_names", {"Old"}}}));
  auto hash = cache->apply_contribution_changes(C::DeadCode, changes, root);
  ASSERT_TRUE(hash);
  EXPECT_EQ(cli("SELECT category, file_path, file_mtime_ns, file_size, file_hash, typeof(contribution), "
                "CAST(contribution AS TEXT), generated_at FROM tier2_contributions ORDER BY file_path;"),
            "dead_code|src/a.ts|1700000000000000250|10|" +
                callgraph_store::to_hex(stamp_of(0xab).content_hash) +
                "|blob|{\"type_ref_names\":[\"Alpha\",\"Zeta\"],\"z\":1}|1000\n"
                "dead_code|src/b.ts|1700000000000000250|10|" + callgraph_store::to_hex(stamp_of(1).content_hash) +
                "|blob|{}|1000\n");

  auto stamps = cache->stored_stamps(C::DeadCode);
  ASSERT_TRUE(stamps);
  ASSERT_EQ(stamps->size(), 2u);
  EXPECT_EQ((*stamps)[0].file_path, "src/a.ts");
  EXPECT_EQ((*stamps)[0].stamp, stamp_of(0xab));

  auto loaded = cache->load_contributions(job(C::DeadCode, root));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // Rows hold paths relative to the root; loading joins them to the root given in the job.
  EXPECT_EQ((*loaded)[0].path, root / "src/a.ts");
  EXPECT_EQ((*loaded)[0].type_ref_names, (std::set<std::string>{"Alpha", "Zeta"}));
  EXPECT_EQ((*loaded)[0].contribution, (json{{"z", 1}, {"type_ref_names", {"Alpha", "Zeta"}}}));
  EXPECT_EQ((*loaded)[1].contribution, json::object());
  // Another category sees none of them.
  EXPECT_TRUE(cache->stored_stamps(C::Duplicates)->empty());

  // Deletes run first: a file both removed and upserted stays. A removed file goes even though it
  // is still on disk. A touched file keeps its contribution and its time of writing.
  cache->set_clock_for_test([] { return std::int64_t{2000}; });
  ContributionChanges next;
  next.removed = {"src/a.ts", "src/b.ts"};
  next.upserts.push_back(contribution_of(root / "src/b.ts", 0x02));
  ASSERT_TRUE(cache->apply_contribution_changes(C::DeadCode, next, root));
  EXPECT_EQ(cli("SELECT file_path, generated_at FROM tier2_contributions;"), "src/b.ts|2000\n");
  ContributionChanges touch;
  touch.touched = {StoredStamp{"src/b.ts", stamp_of(0x03, 1'800'000'000, 11)}};
  cache->set_clock_for_test([] { return std::int64_t{3000}; });
  auto touched = cache->apply_contribution_changes(C::DeadCode, touch, root);
  ASSERT_TRUE(touched);
  // The stamp is the new one, but generated_at is still 2000 with the clock at 3000: a touch
  // records that the file was looked at, not that its contribution was made again.
  EXPECT_EQ(cli("SELECT file_mtime_ns, file_size, CAST(contribution AS TEXT), generated_at FROM tier2_contributions;"),
            "1800000000000000250|11|{}|2000\n");
  // The hash computed inside the transaction has to equal one computed from the committed rows, or
  // a report stored under it would not be found again.
  EXPECT_EQ(*touched, *cache->contribution_set_hash(C::DeadCode));

  // Stored values outside the written range read back clamped.
  cli("UPDATE tier2_contributions SET file_mtime_ns = -5, file_size = -1;");
  // The size is unsigned, so -1 taken over as it is would become 18446744073709551615. Both values
  // come back as 0 instead, and the read succeeds.
  auto clamped = cache->stored_stamps(C::DeadCode);
  ASSERT_TRUE(clamped);
  EXPECT_EQ((*clamped)[0].stamp.mtime, (parser::Mtime{0, 0}));
  EXPECT_EQ((*clamped)[0].stamp.size, 0u);
}

TEST_F(CacheFixture, ReportsAreServedOnlyForTheirHash) {
  const AggregateKey key{std::nullopt, C::DeadCode};
  const json report = {{"count", 2}, {"items", json::array()}};
  std::string old_hash;
  {
    auto cache = open();
    ASSERT_TRUE(cache);
    ContributionChanges changes;
    changes.upserts.push_back(contribution_of(root / "src/a.ts", 1));
    old_hash = *cache->apply_contribution_changes(C::DeadCode, changes, root);
    ASSERT_TRUE(cache->store_aggregate(key, old_hash, report));
    ASSERT_TRUE(cache->store_aggregate({"project", C::Todos}, "", json{{"count", 7}}));
    EXPECT_EQ(cli("SELECT category, contribution_set_hash, CAST(aggregate AS TEXT) FROM tier2_aggregates;"),
              "dead_code|" + old_hash + "|{\"count\":2,\"items\":[]}\n");
    EXPECT_EQ(cli("SELECT category FROM tier2_meta;"), "dead_code\n");
  }
  // A new process: decoded from the blob once, then answered from memory.
  InspectManager restarted;
  // This manager has its own table of handles, so it opens a new one with no remembered reports,
  // while the first manager still exists.
  auto cache = open(restarted);
  ASSERT_TRUE(cache);
  // The arrow reaches through the result to the optional inside it. A missing report turns into
  // JSON null, which differs from the expected report, so the check fails without reading an empty
  // optional.
  EXPECT_EQ(cache->cached_aggregate(key)->value_or(nullptr), report);
  // With the row gone, the next equal answer can come only from memory. The contributions are
  // untouched, so the hash still matches.
  cli("DELETE FROM tier2_aggregates;");
  EXPECT_EQ(cache->cached_aggregate(key)->value_or(nullptr), report);
  // Scope-bound reports are gone with the process.
  EXPECT_EQ(*cache->cached_aggregate({"project", C::Todos}), std::nullopt);

  // Puts back the row deleted above; the checks below need it in the table.
  ASSERT_TRUE(cache->store_aggregate(key, old_hash, report));
  ContributionChanges changed;
  changed.upserts.push_back(contribution_of(root / "src/b.ts", 2));
  ASSERT_TRUE(cache->apply_contribution_changes(C::DeadCode, changed, root));
  EXPECT_EQ(*cache->cached_aggregate(key), std::nullopt);
  // The old report stays stored until replaced, and can still be asked for by its hash.
  EXPECT_EQ(cli("SELECT contribution_set_hash FROM tier2_aggregates;"), old_hash + "\n");
  EXPECT_EQ(cache->aggregate_for_hash(C::DeadCode, old_hash)->value_or(nullptr), report);
  // A manifest change alone is a new state too.
  ContributionChanges none;
  const std::string now_hash = *cache->apply_contribution_changes(C::DeadCode, none, root);
  ASSERT_TRUE(cache->store_aggregate(key, now_hash, report));
  // No row changes here, yet the report must stop being served. The set hash therefore also takes
  // in the manifest on disk, and cached_aggregate computes it anew when asked.
  make_tree(root, {"package.json={}"});
  EXPECT_EQ(*cache->cached_aggregate(key), std::nullopt);
}

TEST_F(CacheFixture, StoredValuesThatDoNotDecodeFailWithTheirKind) {
  const AggregateKey key{std::nullopt, C::Duplicates};
  {
    auto cache = open();
    ASSERT_TRUE(cache);
    ContributionChanges changes;
    changes.upserts.push_back(contribution_of(root / "src/a.ts", 0xff));
    changes.upserts.push_back(contribution_of(root / "src/b.ts", 0x00));
    const std::string hash = *cache->apply_contribution_changes(C::Duplicates, changes, root);
    ASSERT_TRUE(cache->store_aggregate(key, hash, json{{"count", 1}}));
  }
  struct Case {
    const char* what;
    std::string sql;
    InspectCacheError::Kind kind;
    std::string message_start;
  };
  // The column type BLOB converts nothing, so the text in the first case stays text and is refused
  // for its type. The second value is a blob, so it passes that check and fails in the JSON
  // parser.
  const std::vector<Case> cases = {
      {"report stored as text", "UPDATE tier2_aggregates SET aggregate = CAST(aggregate AS TEXT);",
       InspectCacheError::Kind::Sqlite, "inspect cache sqlite error: Invalid column type Text"},
      {"report that is no JSON", "UPDATE tier2_aggregates SET aggregate = X'7b7b';", InspectCacheError::Kind::Json,
       "inspect cache json error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the damage, as hexadecimal digits, so that the blob can be restored byte for
    // byte after the case.
    const std::string saved = cli("SELECT hex(aggregate) FROM tier2_aggregates;");
    cli(c.sql);
    // A handle that had already decoded the report would answer from memory and not look at the
    // damaged row.
    InspectManager fresh;
    auto cache = open(fresh);
    auto got = cache->cached_aggregate(key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    // Compares the beginning of the message only, as the rest may be the JSON library's own
    // wording.
    EXPECT_EQ(got.error().message().rfind(c.message_start, 0), 0u) << got.error().message();
    // The saved output ends in a newline, which is cut off before the digits go back in as a blob.
    // The next case then starts from a good row.
    cli("UPDATE tier2_aggregates SET aggregate = X'" + saved.substr(0, saved.size() - 1) + "';");
  }

  const std::string good = callgraph_store::to_hex(stamp_of(0xff).content_hash);
  // The last three values have the full 64 bytes, so they get past a length check and test the
  // digits. In the third, the two-byte character fills bytes 1 and 2 and so lies across the pairs
  // 0-1 and 2-3.
  const std::vector<std::pair<std::string, bool>> hashes = {
      {good.substr(1), false},                    // 63 characters
      {"g" + good.substr(1), false},              // no hexadecimal digit
      {"0\xc3\xa9" + good.substr(3), false},      // a character split across two pieces
      {"+f" + good.substr(2), true},              // "+f" reads as 15
  };
  for (const auto& [stored, ok] : hashes) {
    SCOPED_TRACE(stored);
    cli("UPDATE tier2_contributions SET file_hash = '" + stored + "' WHERE file_path = 'src/a.ts';");
    // The shared handle will do here, because stamps and contributions are queried from the table
    // and not remembered.
    auto cache = open();
    auto stamps = cache->stored_stamps(C::Duplicates);
    auto loaded = cache->load_contributions(job(C::Duplicates, root));
    // The row of src/b.ts is still good, but one bad hash fails the whole read: no partial list is
    // returned.
    ASSERT_EQ(stamps.has_value(), ok);
    ASSERT_EQ(loaded.has_value(), ok);
    if (ok) {
      EXPECT_EQ((*stamps)[0].stamp.content_hash[0], 15);
      EXPECT_EQ((*stamps)[0].stamp.content_hash[1], 0xff);
    } else {
      EXPECT_EQ(stamps.error().message(), "inspect cache invalid blake3 hash: " + stored);
      EXPECT_EQ(loaded.error().kind(), InspectCacheError::Kind::InvalidHash);
    }
  }
}

TEST_F(CacheFixture, AFailedWriteRollsBackAndLeavesMemory) {
  auto cache = open();
  ASSERT_TRUE(cache);
  const AggregateKey key{std::nullopt, C::DeadCode};
  ContributionChanges base;
  base.upserts.push_back(contribution_of(root / "src/a.ts", 1));
  const std::string hash = *cache->apply_contribution_changes(C::DeadCode, base, root);
  ASSERT_TRUE(cache->store_aggregate(key, hash, json{{"count", 3}}));
  // From here on the report is only in memory.
  cli("DELETE FROM tier2_aggregates;");

  ContributionChanges big;
  // The delete comes before the upserts, so by the time the write fails there is an earlier change
  // for the rollback to undo.
  big.removed = {"src/a.ts"};
  // 200 bodies of 64 KiB make 12,800 KiB, far more than the 256 KiB of room left under the limit
  // below.
  const std::string filler(64 * 1024, 'x');
  for (int i = 0; i < 200; ++i) {
    big.upserts.push_back(contribution_of(root / ("gen/f" + std::to_string(i) + ".ts"), 2, json{{"pad", filler}}));
  }
  // Committed pages can sit in the WAL file, which may be larger than the database. Starting from
  // the larger of the two leaves room for what is already written, so the failure falls in the
  // middle of the transaction.
  std::uintmax_t largest = fs::file_size(db());
  if (fs::exists(db().string() + "-wal")) largest = std::max(largest, fs::file_size(db().string() + "-wal"));
  // Declared outside the block, with a value to be overwritten, so that the limit is lifted before
  // the checks run while the result is still at hand.
  CacheResult<std::string> failed = std::string();
  {
    ::qor::test::FileSizeLimit limit(largest + 256 * 1024);
    failed = cache->apply_contribution_changes(C::DeadCode, big, root);
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), InspectCacheError::Kind::Sqlite) << failed.error().message();
  EXPECT_EQ(cli("SELECT file_path FROM tier2_contributions;"), "src/a.ts\n");
  EXPECT_EQ(*cache->contribution_set_hash(C::DeadCode), hash);
  // The row was deleted above, so this answer comes from memory: a failed write must not drop the
  // remembered report.
  EXPECT_EQ(cache->cached_aggregate(key)->value_or(nullptr), (json{{"count", 3}}));
  // The connection is usable again.
  ASSERT_TRUE(cache->apply_contribution_changes(C::DeadCode, base, root));
}

TEST_F(CacheFixture, FullRunTimeAlwaysGrows) {
  auto cache = open();
  ASSERT_TRUE(cache);
  std::int64_t now = 1000;
  // Captures now by reference, so the assignments below move the cache's clock.
  cache->set_clock_for_test([&now] { return now; });
  EXPECT_EQ(*cache->record_full_run(C::Duplicates), 1000);
  EXPECT_EQ(*cache->record_full_run(C::Duplicates), 1001);  // same second
  now = 500;                                                 // clock set back
  // The result is the larger of the clock and the last time plus one: the clock says 500 and the
  // stored time is 1001, which gives 1002.
  EXPECT_EQ(*cache->record_full_run(C::Duplicates), 1002);
  EXPECT_EQ(*cache->record_full_run(C::Duplicates), 1003);
  now = 5000;
  EXPECT_EQ(*cache->record_full_run(C::Duplicates), 5000);
  // Per category: another starts from the clock.
  EXPECT_EQ(*cache->record_full_run(C::DeadCode), 5000);
  EXPECT_EQ(cli("SELECT category, last_full_run FROM tier2_meta ORDER BY category;"),
            "dead_code|5000\nduplicates|5000\n");
}

TEST_F(CacheFixture, TwoProcessesWriteTheSameFile) {
  // Made before the fork, so neither process depends on the other for the directory.
  fs::create_directories(inspect);
  // Reports failure by its return value, because the child cannot pass a gtest failure to the
  // parent; its result travels in the exit code.
  const auto write_rows = [&](InspectManager& m, const std::string& prefix) {
    auto cache = open_cache(m, inspect, root);
    if (!cache) return false;
    // One transaction per file gives 40 short ones in each process, so the two have many chances
    // to meet at the write lock.
    for (int i = 0; i < 40; ++i) {
      ContributionChanges changes;
      changes.upserts.push_back(contribution_of(root / (prefix + std::to_string(i) + ".ts"), 1));
      if (!(*cache)->apply_contribution_changes(C::DeadCode, changes, root)) return false;
    }
    return true;
  };
  // The fork comes before the parent opens the cache, since an SQLite connection must not be
  // carried into a child process.
  const pid_t child = qor::test::fork_when_quiet();
  ASSERT_GE(child, 0);
  // The child opens its own handle and leaves through _exit, so it runs neither the fixture's
  // teardown nor the remaining tests.
  if (child == 0) {
    InspectManager own;
    ::_exit(write_rows(own, "child/") ? 0 : 1);
  }
  const bool mine = write_rows(manager, "parent/");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(mine);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The prefixes keep the paths apart, so no row replaces another: 2 times 40 rows means that no
  // write was lost.
  EXPECT_EQ(cli("SELECT count(*) FROM tier2_contributions;"), "80\n");
}

TEST_F(CacheFixture, OneHandleServesSeveralThreads) {
  auto cache = open();
  ASSERT_TRUE(cache);
  const AggregateKey key{std::nullopt, C::UnusedExports};
  std::atomic<int> failures{0};
  {
    // The jthreads join when the vector is destroyed at the end of the block, so the counts below
    // see finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop changes it while the threads run; the rest is shared by
      // reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          ContributionChanges changes;
          changes.upserts.push_back(
              contribution_of(root / ("t" + std::to_string(t) + "/f" + std::to_string(i) + ".ts"), 1));
          auto hash = cache->apply_contribution_changes(C::UnusedExports, changes, root);
          // Another thread may add a row between these calls and so change the hash. The chain
          // therefore asks whether the calls succeed, not whether this thread's report is found.
          const bool ok = hash && cache->store_aggregate(key, *hash, json{{"count", i}}) &&
                          cache->cached_aggregate(key) && cache->stored_stamps(C::UnusedExports) &&
                          cache->record_full_run(C::UnusedExports);
          if (!ok) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cache->stored_stamps(C::UnusedExports)->size(), 100u);
  EXPECT_EQ(cli("SELECT count(*) FROM tier2_meta;"), "1\n");
}

TEST_F(CacheFixture, OpeningSharesOneHandlePerFile) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(manager.caches.size(), 1u);
  // The same root under another inspect directory is another file, so it gets its own handle.
  auto elsewhere = open_cache(manager, dir / "other/inspect", root);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, first);
}

TEST_F(CacheFixture, ACloneKeysRowsByItsOwnRoot) {
  // The identity is given on the command line because commit needs one and the machine may have
  // none configured.
  const auto git = [](const fs::path& where, std::vector<std::string> args) {
    std::vector<std::string> full = {"-C", where.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = process::run("git", full);
    ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().message);
  };
  git(root, {"init", "-q"});
  git(root, {"add", "."});
  git(root, {"commit", "-q", "-m", "one"});
  const fs::path clone = dir / "clone";
  git(dir.path(), {"clone", "-q", root.string(), clone.string()});

  auto original = open();
  auto cloned = open_cache(manager, inspect, clone);
  ASSERT_TRUE(cloned);
  // Both roots lead to one file and so to one handle, which keeps the root it was first opened
  // with.
  ASSERT_EQ(*cloned, original);
  EXPECT_EQ(original->project_root(), root);

  ContributionChanges changes;
  changes.upserts.push_back(contribution_of(clone / "src/a.ts", 1));
  // The clone's root has to be passed in, as the handle's own root is the original. The path is
  // made relative to the clone, which gives src/a.ts.
  ASSERT_TRUE(original->apply_contribution_changes(C::DeadCode, changes, clone));
  EXPECT_EQ(cli("SELECT file_path FROM tier2_contributions;"), "src/a.ts\n");
  auto loaded = original->load_contributions(job(C::DeadCode, clone));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].path, clone / "src/a.ts");
}

TEST_F(CacheFixture, AFileThatIsNoDatabaseIsSetAsideAndANewOneMade) {
  fs::create_directories(inspect);
  const std::string junk(4096, 'j');
  write_file(db(), junk);
  auto opened = open_cache(manager, inspect, root);
  ASSERT_TRUE(opened) << opened.error();
  // The old bytes are kept under the new name and not deleted.
  EXPECT_EQ(read_file(db().native() + ".damaged"), junk);
  EXPECT_EQ(manager.caches.size(), 1u);
  EXPECT_TRUE((*opened)->stored_stamps(C::DeadCode));
}

// A directory where the file belongs fails every open, read or write, until something moves it.
TEST_F(CacheFixture, ADirectoryWhereTheFileBelongsIsSetAsideOrNamed) {
  // An entry that ends in a slash becomes a directory, any other a file. In the second case a
  // directory has to take the place of a plain file, which a rename alone refuses; in the third
  // the place is held by a directory that is not empty.
  const struct {
    const char* name;
    std::vector<std::string> tree;  // under the inspect directory; "{db}" is the cache file's name
    bool opens;
  } cases[] = {
      {"empty directory", {"{db}/"}, true},
      {"directory with files, older damaged file", {"{db}/x.txt", "{db}.damaged"}, true},
      {"damaged place taken by a directory with files", {"{db}/x.txt", "{db}.damaged/y.txt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inspect);
    for (std::string entry : c.tree) {
      entry.replace(entry.find("{db}"), 4, db().filename().native());
      if (entry.ends_with('/')) fs::create_directories(inspect / entry);
      else ::qor::test::touch(inspect / entry);
    }
    // Runs before the writing open, which may move the directory away. The outer result is a
    // success and the inner value is empty.
    auto read_only = open_cache_read_only(inspect, root);
    ASSERT_TRUE(read_only);
    EXPECT_FALSE(*read_only);  // no cache yet, rather than a failed read
    // A new manager for each case, so that no handle from the previous one is handed out after its
    // files were removed.
    InspectManager fresh;
    auto opened = open_cache(fresh, inspect, root);
    if (c.opens) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_TRUE((*opened)->stored_stamps(C::DeadCode));
      EXPECT_TRUE(fs::is_regular_file(db()));
      EXPECT_TRUE(fs::is_directory(db().native() + ".damaged"));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "failed to open inspect cache: inspect cache io error: " + db().native() +
                                    " is a directory and could not be moved aside: Directory not empty");
      EXPECT_TRUE(fresh.caches.empty());
    }
  }
}

TEST_F(CacheFixture, UnwritablePlacesFailTheOpening) {
  // The inspect directory cannot be made: a file stands where a parent should be.
  write_file(dir / "store", "x");
  auto blocked = open_cache(manager, inspect, root);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "failed to open inspect cache: inspect cache io error: Not a directory");

  // The directory exists but the database cannot be created in it (checked as an ordinary user,
  // for whom modes count).
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  // Other users may enter and read these directories but not write to them. What fails is then the
  // creation of the database and not the way to it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The exit code tells the outcomes apart: 1 if the cache opened, 2 for an unexpected message or
  // a handle left in the manager, 0 as expected.
  const int code = test::run_unprivileged([&] {
    InspectManager own;
    auto r = open_cache(own, locked, root);
    if (r) return 1;
    const std::string want = "failed to open inspect cache: inspect cache sqlite error: ";
    return r.error().rfind(want, 0) == 0 && own.caches.empty() ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(CacheFixture, DirectoryAndFilesArePrivate) {
  auto cache = open();
  ASSERT_TRUE(cache);
  ContributionChanges changes;
  // A write makes sure that the WAL and its shared-memory file exist. The handle must stay open
  // for the checks, since SQLite normally removes both files when the last connection closes.
  changes.upserts.push_back(contribution_of(root / "src/a.ts", 1));
  ASSERT_TRUE(cache->apply_contribution_changes(C::DeadCode, changes, root));
  const auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(inspect), 0700u);
  EXPECT_EQ(mode(db()), 0600u);
  // The WAL holds the same rows as the database, so it needs the same mode.
  EXPECT_EQ(mode(db().string() + "-wal"), 0600u);
  EXPECT_EQ(mode(db().string() + "-shm"), 0600u);
}

}  // namespace
}  // namespace qor::inspect::manager
