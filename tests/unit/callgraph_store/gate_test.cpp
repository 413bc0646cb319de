// The call-graph commands' gate: the path check against the project root and the answers for a
// store that cannot answer.
#include "callgraph_store/gate.h"

#include <gtest/gtest.h>

#include "callgraph_store/callgraph_store_test_support.h"
#include "context/context.h"

namespace qor::callgraph_store {
namespace {

using qor::test::TempDir;
using E = CallgraphStoreError;

// proj/ holds a.ts and out -> ../outside; link -> proj.
TEST(CallgraphGate, PathCheck) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path proj = dir / "proj";
  fs::create_directories(proj);
  fs::create_directories(dir / "outside");
  qor::test::write_file(proj / "a.ts", "");
  qor::test::write_file(dir / "outside" / "x.ts", "");
  // out lies inside proj by name but leads outside it, which a check on the path's text alone
  // would not notice.
  fs::create_directory_symlink(dir / "outside", proj / "out");
  fs::create_directory_symlink(proj, dir / "link");
  struct Case {
    std::optional<fs::path> root;
    // out/x.ts is refused with the flag on or off, but the answer differs: off gives
    // path_outside_project_root, on gives path_outside_root with its own wording.
    bool restrict_to_root;
    const char* path;
    std::string code;  // empty: the check passes
    std::string message;
  };
  const std::string outside = "Callgraph operations require paths inside project_root. Got: ";
  // Whether the file exists matters under a symlinked root: below link the existing a.ts passes
  // and the missing nope.ts is refused, while below proj itself nope.ts passes. With no root
  // configured, the absolute path passes.
  const Case cases[] = {
      {proj, false, "nope.ts", "", ""},
      {dir / "link", false, "a.ts", "", ""},
      {dir / "link", false, "nope.ts", "path_outside_project_root",
       outside + "nope.ts (project_root: " + (dir / "link").string() + ")"},
      {proj, false, "out/x.ts", "path_outside_project_root", outside + "out/x.ts (project_root: " + proj.string() + ")"},
      {proj, true, "out/x.ts", "path_outside_root",
       "path 'out/x.ts' is outside the project root '" + proj.string() + "'"},
      {std::nullopt, false, "/elsewhere/x.ts", "", ""},
  };
  for (const auto& c : cases) {
    context::AppContext ctx;
    ctx.config.project_root = c.root;
    ctx.config.restrict_to_project_root = c.restrict_to_root;
    // The context's own path check runs first and its result is handed to the gate's check. The
    // expected messages quote the path as requested and the root as configured, not what the
    // symlinks resolve to.
    auto checked = check_callgraph_path("1", c.path, ctx.validate_path("1", c.path), ctx.config.project_root);
    const std::string where = std::string(c.path) + " under " + (c.root ? c.root->string() : "no root");
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << where;
      continue;
    }
    ASSERT_FALSE(checked) << where;
    EXPECT_EQ(checked.error().data["code"], c.code) << where;
    EXPECT_EQ(checked.error().data["message"], c.message) << where;
  }
}

TEST(CallgraphGate, StoreErrorsMapByKind) {
  struct Case {
    E error;
    const char* code;
    const char* message;
  };
  // The kind picks the code: Unavailable, StaleFiles and a missing symbol have their own, while
  // the SQLite and missing-caller errors share callgraph_store_error. The symbol error is the one
  // answer here without the command's name in front, though it too arrives wrapped in a store
  // error.
  const Case cases[] = {
      {E::Unavailable{"database is missing, stale, or mid-build"}, "callgraph_unavailable",
       "impact: persisted callgraph store unavailable: database is missing, stale, or mid-build"},
      {E::StaleFiles{{"a.ts", "b.ts"}}, "callgraph_stale", "impact: persisted callgraph store has stale files: a.ts, b.ts"},
      {E(error::QorError(error::SymbolNotFound{"run", "/p/a.ts"})), "symbol_not_found", "symbol 'run' not found in /p/a.ts"},
      {E(db::SqliteError{1, "no such table: edges"}), "callgraph_store_error",
       "impact: persisted callgraph store error: sqlite error: no such table: edges"},
      {E::MissingCallerData{"a.ts"}, "callgraph_store_error",
       "impact: persisted callgraph store error: missing extracted caller data for a.ts"},
  };
  for (const auto& c : cases) {
    auto r = store_error_response("7", "impact", c.error);
    EXPECT_EQ(r.data["code"], c.code);
    EXPECT_EQ(r.data["message"], c.message);
  }
  EXPECT_EQ(building_response("7", "trace_to").data["message"],
            "trace_to: callgraph store is building in the background; retry shortly");
  // The flag separates two reasons for having no store: false tells the user to configure the
  // project, true answers callgraph_unavailable.
  EXPECT_EQ(no_store_response("7", "callers", false).data["message"],
            "callers: project not configured \u2014 send 'configure' first");
  EXPECT_EQ(no_store_response("7", "callers", true).data["code"], "callgraph_unavailable");
}

TEST(CallgraphGate, EachStoreRequestOutcomeAnswersUnderTheCommand) {
  // dir comes first so that it is destroyed last, after opened and the handles in cases that refer
  // to the store in it.
  TempDir dir;
  auto opened = test::open_ready(dir.path(), dir / "s.sqlite", true);
  ASSERT_TRUE(opened);
  using H = CallgraphStoreHandle;
  struct Case {
    const char* what;
    H handle;
    // Matters for the two rows without a store: the same unavailable() handle answers
    // not_configured when this is false and callgraph_unavailable when it is true.
    bool read_only;
    std::string code;  // empty: the store comes back
    std::string message;
  };
  const Case cases[] = {
      {"ready", H::ready(opened), false, "", ""},
      {"building", H::building(), false, "callgraph_building",
       "call_tree: callgraph store is building in the background; retry shortly"},
      {"no store", H::unavailable(), false, "not_configured",
       "call_tree: project not configured \u2014 send 'configure' first"},
      {"no store in a worktree", H::unavailable(), true, "callgraph_unavailable",
       "call_tree: persisted callgraph store is unavailable in this read-only worktree; run a callgraph operation "
       "in the main checkout to build it first"},
      {"a failed build", H::failed(E::StaleFiles{{"a.ts"}}), false, "callgraph_stale",
       "call_tree: persisted callgraph store has stale files: a.ts"},
  };
  for (const auto& c : cases) {
    auto store = ready_store(c.handle, "1", "call_tree", c.read_only);
    if (c.code.empty()) {
      ASSERT_TRUE(store) << c.what;
      // The pointers are compared, so the command must get the very store that was opened, not a
      // second one on the same file.
      EXPECT_EQ(store->get(), opened.get()) << c.what;
      continue;
    }
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error().data["code"], c.code) << c.what;
    EXPECT_EQ(store.error().data["message"], c.message) << c.what;
  }
}

}  // namespace
}  // namespace qor::callgraph_store
