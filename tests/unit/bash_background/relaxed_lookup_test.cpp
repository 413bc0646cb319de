// The relaxed lookup of a task by id alone (table, then the session directories right under the
// storage root), and the registration of a record found that way.
#include "bash_background/relaxed_lookup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "bash_background/quarantine.h"
#include "bash_background/task_lookup.h"
#include "bash_background/task_table.h"
#include "bridge_test_support.h"
#include "db/state_db.h"
#include "support/wall_clock.h"
#include "task_test_support.h"
#include "temp_dir.h"

namespace qor::bash_background {
namespace {
namespace fs = std::filesystem;

// The temporary directory is declared first because the paths are built from it, and so it is also
// destroyed last. The storage directory is not created here; the first write into it does that.
struct LookupFixture {
  test::TempDir dir;
  std::shared_ptr<BgTaskRegistry> registry = std::make_shared<BgTaskRegistry>();
  fs::path storage = dir / "store";
  fs::path proj = dir / "proj";
  fs::path other = dir / "other";

  LookupFixture() {
    fs::create_directories(proj);
    fs::create_directories(other);
    registry->set_harness(config::Harness::OpenCode);
  }
  // The destructor body runs before the members are destroyed, so the registry is shut down while
  // its directory still exists.
  ~LookupFixture() { registry->shutdown(); }

  // The working directory is the fixture's project whatever root is given, so a lookup that
  // refuses a record can have done so only by its project root, not by where the command ran. The
  // completed status means that no live process is needed behind it.
  PersistedTask record(std::string id, std::string session, std::optional<fs::path> root) const {
    PersistedTask t = PersistedTask::create(std::move(id), std::move(session), "make", proj, std::move(root), 60'000,
                                            true, true);
    t.status = BgTaskStatus::Completed;
    t.exit_code = 0;
    return t;
  }
  // A record file in the legacy place the disk stage reads: <storage>/bash-tasks/<dir>/<id>.json.
  fs::path plant(std::string_view dir_name, const PersistedTask& t) const {
    // The directory name is free and need not be the one derived from the record's session,
    // because this stage of the lookup knows only the task id.
    const fs::path p = storage / "bash-tasks" / dir_name / (t.task_id + ".json");
    EXPECT_TRUE(write_task_json(p, t));
    return p;
  }
  std::shared_ptr<BgTask> find(std::string_view id, std::optional<fs::path> root = std::nullopt) {
    return find_task_relaxed(*registry, id, root.value_or(proj), storage);
  }
};

// A task that was not found becomes a word of its own, so one comparison covers both the hits and
// the misses.
std::string session_of(const std::shared_ptr<BgTask>& t) { return t ? t->session_id : "(none)"; }

TEST(RelaxedLookup, TableThenDisk) {
  struct Case {
    const char* name;
    std::function<void(LookupFixture&)> setup;
    bool with_db;
    std::optional<fs::path> root;  // the lookup's project root; the fixture's when none
    std::string found_session;     // "(none)" when nothing is found
    std::string log;               // a line that must be logged
  };
  const std::string id = "bash-0000beef";
  // Every row leaves the lookup's root empty and so searches from the fixture's project; what
  // varies is the root inside the record and the place where it is stored.
  const Case cases[] = {
      {"a row of another session of the project",
       [&](LookupFixture& f) {
         // Only a database row is written and no record file, so a hit can come from nowhere but
         // the row.
         const PersistedTask t = f.record(id, "ses_b", f.proj);
         ASSERT_TRUE(upsert_task_row(f.registry->db()->lock()->conn(), "opencode",
                                     task_file_paths(f.storage, "ses_b", id), t));
       },
       true, std::nullopt, "ses_b", ""},
      {"a row that misses, then the disk",
       [&](LookupFixture& f) { f.plant("d1", f.record(id, "ses_c", f.proj)); },
       true, std::nullopt, "ses_c", "bash task relaxed DB miss for " + id + "; falling back to disk"},
      {"no database: the disk",
       [&](LookupFixture& f) { f.plant("d1", f.record(id, "ses_c", f.proj)); },
       false, std::nullopt, "ses_c", "bash task relaxed DB unavailable for " + id + "; falling back to disk"},
      {"a root that differs by a trailing separator and a dot",
       [&](LookupFixture& f) { f.plant("d1", f.record(id, "ses_c", fs::path(f.proj.native() + "/./"))); },
       false, std::nullopt, "ses_c", ""},
      {"another project's record",
       [&](LookupFixture& f) { f.plant("d1", f.record(id, "ses_c", f.other)); },
       false, std::nullopt, "(none)", ""},
      {"a record without a project root",
       [&](LookupFixture& f) { f.plant("d1", f.record(id, "ses_c", std::nullopt)); },
       false, std::nullopt, "(none)", ""},
      {"the first directory by name wins",
       [&](LookupFixture& f) {
         // The later name is planted first, so taking the entries in order of creation would give
         // the wrong session.
         f.plant("d2", f.record(id, "ses_second", f.proj));
         f.plant("d1", f.record(id, "ses_first", f.proj));
       },
       false, std::nullopt, "ses_first", ""},
      {"not inside the harness's own directory",
       [&](LookupFixture& f) {
         // The file lies one level deeper, below the harness's directory, and the disk stage looks
         // only at bash-tasks right under the storage root.
         ASSERT_TRUE(write_task_json(f.storage / "opencode" / "bash-tasks" / "d1" / (id + ".json"),
                                     f.record(id, "ses_c", f.proj)));
       },
       false, std::nullopt, "(none)", ""},
      {"a registered task of another project: none, and it stays",
       [&](LookupFixture& f) {
         // The same id is registered for another project while the database holds a fitting row.
         // The registered task settles the search: the row must not be used, as registering it
         // would push out the other project's task.
         ASSERT_TRUE(register_replayed_task(*f.registry, f.record(id, "ses_reg", f.other),
                                            task_file_paths(f.storage, "ses_reg", id)));
         const PersistedTask t = f.record(id, "ses_b", f.proj);
         ASSERT_TRUE(upsert_task_row(f.registry->db()->lock()->conn(), "opencode",
                                     task_file_paths(f.storage, "ses_b", id), t));
       },
       true, std::nullopt, "(none)", ""},
  };
  for (const auto& c : cases) {
    LookupFixture f;
    // The database is attached before the setup runs, because some of the setups write their row
    // through the registry.
    if (c.with_db) f.registry->set_db(db::open_shared(f.dir / "db"));
    c.setup(f);
    // Capturing starts after the setup, so a matching line can come only from the lookup itself.
    test::LogCapture logs("qor::bash_background=info");
    auto found = f.find(id, c.root);
    EXPECT_EQ(session_of(found), c.found_session) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.any_contains(c.log)) << c.name;
    }
    if (found) {
      // A task that was found is also registered, and the registry returns the same object, not a
      // second copy.
      EXPECT_EQ(f.registry->get(id), found) << c.name;
    }
  }
  // The registered task of the last case is unchanged.
  LookupFixture f;
  f.registry->set_db(db::open_shared(f.dir / "db"));
  // This takes the last row by its position, so the row with the registered task has to stay at
  // the end of the table.
  cases[std::size(cases) - 1].setup(f);
  auto before = f.registry->get(id);
  EXPECT_FALSE(f.find(id));
  // Comparing the pointers shows that the entry is the very same object and was not replaced by an
  // equal one.
  EXPECT_EQ(f.registry->get(id), before);
  EXPECT_EQ(before->session_id, "ses_reg");
}

TEST(RelaxedLookup, AnUnreadableCandidateIsQuarantinedAndTheSearchGoesOn) {
  LookupFixture f;
  const std::string id = "bash-0000cafe";
  const fs::path bad_dir = f.storage / "bash-tasks" / "d1";
  fs::create_directories(bad_dir);
  // An opened brace with nothing after it is not valid JSON. Its directory comes first by name, so
  // the search meets it before the good record in d2.
  std::ofstream(bad_dir / (id + ".json")) << "{";
  std::ofstream(bad_dir / (id + ".stdout")) << "o";
  std::ofstream(bad_dir / (id + ".stderr")) << "e";
  f.plant("d2", f.record(id, "ses_ok", f.proj));
  // The names in quarantine contain the time in seconds, and a second may pass during the lookup.
  // Taking it before and after gives the range of values that can appear; each is replaced by S
  // below to make the names comparable.
  const std::uint64_t from = wall_clock::unix_millis() / 1000;
  auto found = f.find(id);
  const std::uint64_t to = wall_clock::unix_millis() / 1000;
  EXPECT_EQ(session_of(found), "ses_ok");
  // The two output files were set aside along with the record, which left the directory empty, and
  // it was then removed.
  EXPECT_FALSE(fs::exists(bad_dir));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(f.storage / "bash-tasks-quarantine" / "d1")) {
    std::string n = e.path().filename().native();
    for (std::uint64_t s = from; s <= to; ++s)
      if (auto at = n.find(std::to_string(s)); at != std::string::npos) n.replace(at, std::to_string(s).size(), "S");
    names.insert(n);
  }
  EXPECT_EQ(names, (std::set<std::string>{id + ".invalid.S.json", id + ".invalid.S.stdout", id + ".invalid.S.stderr"}));

  // A record that names a climbing id is set aside too, and never registered by it.
  LookupFixture g;
  // From bash-tasks/d1, the id "../../victim" with .json added leads to exactly this file. Its
  // content shows whether a path was ever built from the id inside the record.
  const fs::path victim = g.storage / "victim.json";
  fs::create_directories(g.storage);
  std::ofstream(victim) << "keep";
  // The file carries the id that is searched for, while the record inside names another one, so
  // the lookup does reach it and has to compare the two.
  ASSERT_TRUE(write_task_json(g.storage / "bash-tasks" / "d1" / (id + ".json"), g.record("../../victim", "ses_x", g.proj)));
  EXPECT_FALSE(g.find(id));
  EXPECT_FALSE(g.registry->get("../../victim"));
  EXPECT_EQ(test_support::read_all(victim), "keep");
  EXPECT_FALSE(fs::exists(g.storage / "bash-tasks" / "d1" / (id + ".json")));
}

TEST(RelaxedLookup, RegisteringARecordReplacesTheEntryOfItsId) {
  LookupFixture f;
  const std::string id = "bash-00000aaa";
  auto first = register_replayed_task(*f.registry, f.record(id, "ses_1", f.proj), task_file_paths(f.storage, "ses_1", id));
  PersistedTask running = f.record(id, "ses_2", f.proj);
  running.status = BgTaskStatus::Running;
  // Five seconds in the past, to be told apart from the moment of registration.
  running.started_at = wall_clock::unix_millis() - 5000;
  auto second = register_replayed_task(*f.registry, running, task_file_paths(f.storage, "ses_2", id));
  ASSERT_TRUE(first && second);
  // The second registration wins under the shared id. The first object lives on only because the
  // test still holds it.
  EXPECT_EQ(f.registry->get(id), *second);
  EXPECT_EQ((*second)->session_id, "ses_2");
  // A running record gets a time for its last reminder and no end time, whereas the completed one
  // above has an end time from its registration on.
  EXPECT_TRUE((*second)->last_reminder);
  EXPECT_FALSE((*second)->terminal_at);
  EXPECT_TRUE((*first)->terminal_at);
  // The clock of its time limit started when the record says.
  EXPECT_GE(f.registry->now() - (*second)->started, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace qor::bash_background

namespace qor::bash_background {
namespace {

TEST(TaskLookup, TheSessionThenItsRecordsThenTheProject) {
  LookupFixture f;
  const std::string id = "bash-0000d00d";
  // The directory name is not the one derived from the session "theirs", so the record cannot be
  // reached by way of a session's own directory, only by the search through the project.
  f.plant("theirs-dir", f.record(id, "theirs", f.proj));
  struct Case {
    const char* name;
    std::string session;
    bool with_root;
    std::string found_session;
  };
  // The order of the rows matters, because they share one fixture. The second finds the record
  // through the project and registers it, which is why the third succeeds without a root. The
  // fourth repeats the first with the task now in the table and must still find nothing.
  const Case cases[] = {
      {"another session without a project root", "mine", false, "(none)"},
      {"another session with one", "mine", true, "theirs"},
      {"once registered: the session's own", "theirs", false, "theirs"},
      {"a registered task of another session still needs the project", "mine", false, "(none)"},
  };
  for (const auto& c : cases) {
    // Without a project root the lookup has only the session to go by, so a task of another
    // session stays out of reach.
    TaskLookup lookup{id, c.session, f.storage, c.with_root ? std::optional(f.proj) : std::nullopt};
    EXPECT_EQ(session_of(find_task_for_command(*f.registry, lookup)), c.found_session) << c.name;
  }
}

}  // namespace
}  // namespace qor::bash_background
