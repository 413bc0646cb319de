// The warm-up mode's environment handling: which variable decides the storage root, the refusal
// of a relative root, and the model-cache default that must never override a user's setting.

#include "cli/warmup.h"

#include <gtest/gtest.h>

#include "context/context.h"
#include "callgraph/module.h"
#include "callgraph_store/module.h"
#include "search_index/module.h"
#include "semantic_index/module.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qor::cli::warmup {
namespace {

// The call-graph store's module of a context, and where that context's store is.
qor::callgraph_store::Module& store_of(qor::context::AppContext& c) { return c.module<qor::callgraph_store::Module>(); }
qor::callgraph_store::StoreSite site_of(qor::context::AppContext& c) { return qor::callgraph_store::Module::site(c.env()); }

using Env = std::map<std::string, std::optional<std::string>>;

// Sets the variables a case names (nullopt: unset) and puts every one back afterwards.
class EnvFixture : public ::testing::Test {
 protected:
  // Every variable a case sets must be listed here: the destructor restores just the names saved
  // from this list, so a value set for any other name would leak into later tests.
  static constexpr const char* kVars[] = {"QOR_STORAGE_DIR", "HOME", "USERPROFILE", "TMPDIR", "FASTEMBED_CACHE_DIR"};

  // Clearing as well as saving gives each case a blank environment, whatever the machine running
  // the tests has set. The slash_tmp_last case depends on it: its map is empty, so /tmp is reached
  // only if HOME, USERPROFILE and TMPDIR are really unset.
  EnvFixture() {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // stay valid once the environment changes. A variable that was absent is stored as nullopt,
      // which apply later turns back into an unset.
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
  }
  ~EnvFixture() override { apply(saved_); }

  // Touches only the names in the map and leaves the others as they are. The last argument of
  // setenv makes it overwrite, so a later row of a table replaces what an earlier one set.
  static void apply(const Env& env) {
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Keeps unset (nullopt) apart from set to the empty string, a difference the model-cache test
  // checks.
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  Env saved_;
};

// One of root and error is filled in: an empty error selects the accepting branch of the test, so
// a refusal row must carry its full message.
struct RootCase {
  const char* name;
  Env env;
  std::string root;   // when accepted
  std::string error;  // when refused
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class StorageRoot : public EnvFixture, public ::testing::WithParamInterface<RootCase> {};

TEST_P(StorageRoot, Resolves) {
  const auto& c = GetParam();
  apply(c.env);
  auto r = resolve_storage_root();
  // The streamed r.error() and *r are evaluated only when their assertion fails, which is just
  // when the result holds that side.
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.root);
  } else {
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The refusal names QOR_STORAGE_DIR even when the relative root came from HOME or TMPDIR. The
// offending path follows the colon, and nothing follows it when the variable is set but empty.
const std::string kNotAbsolute = "QOR_STORAGE_DIR must be absolute when set: ";

// The order pinned here is QOR_STORAGE_DIR, HOME, USERPROFILE, TMPDIR, then /tmp. The first is
// taken verbatim, so "/srv/../q//x/" comes back unnormalised; the others get .cache/qor joined on,
// and "/home/u/" yields a single slash at the join. The closing lambda turns each case name into a
// test name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Envs, StorageRoot,
    ::testing::Values(
        RootCase{"storage_dir_wins", {{"QOR_STORAGE_DIR", "/srv/q"}, {"HOME", "/home/u"}}, "/srv/q", ""},
        RootCase{"storage_dir_unchanged", {{"QOR_STORAGE_DIR", "/srv/../q//x/"}}, "/srv/../q//x/", ""},
        RootCase{"home", {{"HOME", "/home/u"}, {"USERPROFILE", "/users/u"}, {"TMPDIR", "/t"}}, "/home/u/.cache/qor", ""},
        RootCase{"home_with_trailing_slash", {{"HOME", "/home/u/"}}, "/home/u/.cache/qor", ""},
        RootCase{"userprofile_when_no_home", {{"USERPROFILE", "/users/u"}, {"TMPDIR", "/t"}}, "/users/u/.cache/qor", ""},
        RootCase{"tmpdir_when_no_home", {{"TMPDIR", "/var/tmp"}}, "/var/tmp/.cache/qor", ""},
        RootCase{"slash_tmp_last", {}, "/tmp/.cache/qor", ""},
        RootCase{"relative_storage_dir", {{"QOR_STORAGE_DIR", "rel/dir"}, {"HOME", "/home/u"}}, "", kNotAbsolute + "rel/dir"},
        RootCase{"empty_storage_dir_is_set", {{"QOR_STORAGE_DIR", ""}, {"HOME", "/home/u"}}, "", kNotAbsolute},
        RootCase{"relative_home_same_text", {{"HOME", "relhome"}}, "", kNotAbsolute + "relhome/.cache/qor"},
        RootCase{"relative_tmpdir_same_text", {{"TMPDIR", "tmp"}}, "", kNotAbsolute + "tmp/.cache/qor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnvFixture, ModelCacheDefaultsUnderTheStorageRoot) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, "/home/u/.cache/qor/semantic/models"},
      {"/models", "/models"},
      {"", ""},  // set, even if empty: left alone
  };
  for (const auto& c : cases) {
    // Sets the variable anew for each row, or unsets it, because the call below writes to the real
    // environment and its result would otherwise carry over into the next row.
    apply({{"FASTEMBED_CACHE_DIR", c.before}});
    default_model_cache_dir("/home/u/.cache/qor");
    EXPECT_EQ(get("FASTEMBED_CACHE_DIR"), c.after);
  }
}

// The defaults are the outcome expected when no flag changes them: all three areas on and a
// timeout of 600000 ms, ten minutes. A row spells out only what differs, and a row with an error
// never has these fields compared.
struct ArgsCase {
  std::vector<std::string> args;
  std::string error;  // empty: parses
  bool search = true, semantic = true, callgraph = true;
  std::uint64_t timeout_ms = 600000;
};

TEST(WarmupArgs, Table) {
  const std::string kUnknownArea = "--only: unknown area 'Search' (expected search, semantic, or callgraph)";
  const std::string kNoArea = "--only requires at least one of: search, semantic, callgraph";
  // Help does not cut parsing short, so "frob" is refused on either side of -h. A second --only
  // replaces the first: callgraph then search leaves search alone. Blank pieces of a list are
  // dropped, so " search," selects search while "," selects nothing and is refused.
  // 18446744073709551616 is one more than a 64-bit unsigned integer holds and gets the same
  // refusal as text that is no number.
  const ArgsCase cases[] = {
      {{"-h", "frob"}, "unknown warmup argument: frob"},
      {{"frob", "-h"}, "unknown warmup argument: frob"},
      {{"-h"}, ""},
      {{"--only", "search,semantic"}, "", true, true, false},
      {{"--only", " search,"}, "", true, false, false},
      {{"--only", ","}, kNoArea},
      {{"--only", "Search"}, kUnknownArea},
      {{"--only", "callgraph", "--only", "search"}, "", true, false, false},
      {{"--timeout", "0"}, "--timeout must be greater than 0"},
      {{"--timeout", "1.5"}, "--timeout must be milliseconds, got 1.5"},
      {{"--timeout", "-1"}, "--timeout must be milliseconds, got -1"},
      {{"--timeout", "+"}, "--timeout must be milliseconds, got +"},
      {{"--timeout", ""}, "--timeout must be milliseconds, got "},
      {{"--timeout", "18446744073709551616"}, "--timeout must be milliseconds, got 18446744073709551616"},
      {{"--timeout", "+250"}, "", true, true, true, 250},
      {{"--root", "/a", "--timeout"}, "--timeout requires a value"},
      {{"--root", "\xff"}, "--root requires a valid UTF-8 value"},
      {{"--quiet", "\xfe"}, "arguments must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = parse_args(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error();
    EXPECT_EQ(got->search, c.search) << label;
    EXPECT_EQ(got->semantic, c.semantic) << label;
    EXPECT_EQ(got->callgraph, c.callgraph) << label;
    EXPECT_EQ(got->timeout_ms, c.timeout_ms) << label;
  }
  // A repeated --root keeps the last value, here /y.
  auto all = parse_args(std::vector<std::string>{"--root", "/x", "--root", "/y", "--quiet", "--force", "--help"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->root, "/y");
  EXPECT_TRUE(all->quiet && all->force && all->help);
}

TEST(WarmupArgs, StateTexts) {
  EXPECT_EQ(state_text(Building{"loading"}), "building (loading)");
  EXPECT_EQ(state_text(Ready{}), "ready");
  EXPECT_EQ(state_text(Disabled{}), "disabled");
  EXPECT_EQ(state_text(Failed{"no store"}), "failed (no store)");
}

TEST(WarmupConfigure, RequestCarriesTheSelectionAndForceOnlyWhenAsked) {
  WarmupOptions o;
  o.semantic = false;
  auto req = configure_request("/p/../q", "/s", o);
  EXPECT_EQ(req.id, "warmup-configure");
  EXPECT_EQ(req.command, "configure");
  EXPECT_EQ(req.session_id, "warmup");
  // The whole object is compared, so an extra key fails the test; this is what shows that
  // _bypass_size_limits is absent without force. The root keeps its ".." as typed.
  EXPECT_EQ(req.params, nlohmann::json({{"project_root", "/p/../q"},
                                        {"harness", "opencode"},
                                        {"search_index", true},
                                        {"semantic_search", false},
                                        {"storage_dir", "/s"}}));
  o.force = true;
  EXPECT_EQ(configure_request("/p", "/s", o).params.at("_bypass_size_limits"), true);
}

TEST(WarmupConfigure, RefusedConfigureNamesCodeAndMessage) {
  context::AppContext ctx;
  auto r = configure_project(ctx, "/definitely/not/here", "/tmp", WarmupOptions{});
  ASSERT_FALSE(r);
  // Only the prefix up to the opening bracket is checked, which leaves the code and wording of the
  // refusal free to change.
  EXPECT_TRUE(r.error().starts_with("qor warmup configure failed (")) << r.error();
}

// The call-graph area after the start asked for a build: what the build's channel holds decides.
struct CallgraphCase {
  const char* name;
  // Running keeps the sender alive with nothing sent, DeliveredFailure sends an error and then
  // closes, and ClosedSilently closes without sending.
  enum { Running, DeliveredFailure, ClosedSilently } channel;
  std::string expected;
};

TEST(WarmupAreas, CallgraphBuildIsReadyOnlyWithAStore) {
  const CallgraphCase cases[] = {
      {"still running", CallgraphCase::Running, "building (building)"},
      {"failed build", CallgraphCase::DeliveredFailure, "failed (I/O error: Not a directory)"},
      {"ended without a word", CallgraphCase::ClosedSilently, "failed (the call-graph store build ended without a store)"},
  };
  for (const auto& c : cases) {
    context::AppContext ctx;
    auto [tx, rx] = make_channel<callgraph_store::BuildOutcome>();
    store_of(ctx).keeper.follow_build(std::move(rx));
    // Reported while the build is being followed, so the keeper has a change to hold; the check at
    // the end of the loop needs one to have been there.
    store_of(ctx).keeper.files_changed(site_of(ctx), {"/p/a.c"});
    // The optional lets the test destroy the sender at a chosen moment, which closes the channel.
    // For Running it must live past collect_build_results, or the build would look ended.
    std::optional<Sender<callgraph_store::BuildOutcome>> sender(std::move(tx));
    if (c.channel == CallgraphCase::DeliveredFailure) {
      sender->send(tl::unexpected(callgraph_store::CallgraphStoreError(std::make_error_code(std::errc::not_a_directory))));
    }
    if (c.channel != CallgraphCase::Running) sender.reset();
    collect_build_results(ctx, true);
    const auto states = area_states(ctx, CallgraphStart{CallgraphStart::Kind::BuildRunning, {}});
    EXPECT_EQ(state_text(states[3]), c.expected) << c.name;
    // Once a build has ended without a store, the change to /p/a.c recorded above must no longer
    // be held.
    if (c.channel == CallgraphCase::ClosedSilently) {
      EXPECT_TRUE(store_of(ctx).keeper.held_changes().empty()) << c.name;
    }
  }
}

TEST(WarmupAreas, StartOutcomesAndTheOtherAreas) {
  context::AppContext ctx;
  ctx.config.search_index = false;
  ctx.config.semantic_search = true;
  // The numbers are files, entries done and entries in total, shown below as files=4,
  // entries=10/25. The later status with 3 entries but no file count or total shows its stage
  // alone.
  ctx.module<semantic_index::Module>().state.status = semantic_index::SemanticIndexStatus::building("embedding", 4, 10, 25);
  struct {
    CallgraphStart start;
    std::string text;
  } cases[] = {
      {{CallgraphStart::Kind::Disabled, {}}, "disabled"},
      {{CallgraphStart::Kind::Ready, {}}, "ready"},
      {{CallgraphStart::Kind::Failed, "worktree"}, "failed (worktree)"},
  };
  for (const auto& c : cases) {
    const auto states = area_states(ctx, c.start);
    // Guards the indexing below. The slots are the search index, the semantic index, the symbol
    // pre-warm and the call graph, in that order; the pre-warm counts as ready while the search
    // index is disabled.
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(state_text(states[0]), "disabled");
    EXPECT_EQ(state_text(states[1]), "building (embedding, files=4, entries=10/25)");
    EXPECT_EQ(state_text(states[2]), "ready");
    EXPECT_EQ(state_text(states[3]), c.text);
  }
  // From here each step builds on the one before. With the index enabled but not loaded, the
  // pre-warm waits for it; once the index is ready, a nonzero symbol_prewarms count keeps that
  // slot building, and zero makes it ready.
  ctx.config.search_index = true;
  ctx.module<semantic_index::Module>().state.status = semantic_index::SemanticIndexStatus::building("initial", std::nullopt, 3, std::nullopt);
  auto states = area_states(ctx, {});
  EXPECT_EQ(state_text(states[0]), "building (loading)");
  EXPECT_EQ(state_text(states[1]), "building (initial)");
  EXPECT_EQ(state_text(states[2]), "building (waiting_for_search_index)");
  ctx.module<search_index::Module>().state.index.emplace();
  ctx.module<search_index::Module>().state.index->ready = true;
  ctx.symbol_prewarms->store(1);  // the index is in, its pre-warm has not reached disk yet
  EXPECT_EQ(state_text(area_states(ctx, {})[2]), "building (prewarming)");
  ctx.symbol_prewarms->store(0);
  EXPECT_EQ(state_text(area_states(ctx, {})[2]), "ready");
  ctx.module<semantic_index::Module>().state.status = semantic_index::SemanticIndexStatus::unavailable("boom");
  EXPECT_EQ(state_text(area_states(ctx, {})[1]), "failed (boom)");
}

}  // namespace
}  // namespace qor::cli::warmup
