// Which road grep and glob take for each state of the context's search index, told apart by a file
// created after the index was built: a ready index does not know it yet, a walk finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "commands/params.h"
#include "context/context.h"
#include "lexical/glob_search.h"
#include "lexical/grep_search.h"
#include "lexical/pattern.h"
#include "search_index/index.h"
#include "search_index/indexed_search.h"
#include "search_index/module.h"

namespace qor::search_index {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The stream is a temporary that closes at the end of its statement, so the bytes are on disk
// before the next step reads them. Binary mode keeps each "\n" a single byte.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What SetUp leaves in the module's state: nothing, the receiving end of a build channel, an index
// with ready cleared, or one with ready set.
enum class Slot { Empty, BuildRunning, NotReady, Ready };

struct Case {
  const char* name;
  Slot slot;
  bool outside;  // search a root outside the project
  lexical::IndexStatus status;
  bool sees_late_file;  // the walk ran
};

class GrepIndexRoad : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Canonical, because the glob test compares whole path strings built from root_, and a scratch
    // directory reached through a link would be spelled differently.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "proj" / ".git");
    write_file(root_ / "proj/src/old.txt", "needle old\n");
    write_file(root_ / "outside/o.txt", "needle outside\n");
    ctx_.config.project_root = root_ / "proj";
    // ReadyButOutside searches root_/outside, which does not lie below project_root.
    ctx_.config.restrict_to_project_root = false;
    switch (GetParam().slot) {
      case Slot::Empty:
        break;
      case Slot::BuildRunning:
        // The sender stays behind in channel_ for the whole test and sends nothing, so the build
        // looks as if it were still running.
        ctx_.module<search_index::Module>().state.build_rx = std::move(channel_.second);
        break;
      case Slot::NotReady:
      case Slot::Ready:
        ctx_.module<search_index::Module>().state.index = SearchIndex::cold_build(root_ / "proj", kDefaultMaxFileSize);
        // cold_build returns an index with ready already set, so NotReady has to clear it. Both
        // cases otherwise hold the same index.
        ctx_.module<search_index::Module>().state.index->ready = GetParam().slot == Slot::Ready;
        break;
    }
    // Must stay after the switch, or the built index would know late.txt too. Both roots get one
    // early and one late file, so a walk counts 2 whichever root is searched.
    write_file(root_ / "proj/src/late.txt", "needle late\n");
    write_file(root_ / "outside/late.txt", "needle late\n");
  }

  fs::path search_root() const { return GetParam().outside ? root_ / "outside" : root_ / "proj"; }

  TempDir dir_;
  fs::path root_;
  context::AppContext ctx_;
  std::pair<Sender<SearchIndex>, Receiver<SearchIndex>> channel_ =
      make_channel<SearchIndex>();
};

TEST_P(GrepIndexRoad, GrepReportsTheStateAndTakesItsRoad) {
  const Case& c = GetParam();
  auto pattern = lexical::compile_pattern("needle", {});
  ASSERT_TRUE(pattern);
  const nlohmann::json path = search_root().string();
  const fs::path project_root = lexical::canonical_project_root(ctx_.config.project_root);
  auto roots = lexical::resolve_paths(project_root, &path, 100, commands::params::path_check(ctx_, "r"));
  ASSERT_TRUE(roots);
  const lexical::GrepResult r =
      lexical::execute_search(index_access(ctx_.module<search_index::Module>().state), project_root, *pattern, *roots, lexical::GrepOptions{});
  EXPECT_EQ(r.index_status, c.status);
  const bool late = std::any_of(r.matches.begin(), r.matches.end(),
                                [](const lexical::GrepMatch& m) { return m.file.ends_with("/late.txt"); });
  EXPECT_EQ(late, c.sees_late_file);
  EXPECT_EQ(r.total_matches, c.sees_late_file ? 2u : 1u);
}

// collect_matches returns no status, so the road taken shows only in the list of files.
TEST_P(GrepIndexRoad, GlobListsFromTheReadyIndexOnly) {
  const Case& c = GetParam();
  const std::vector<std::string> files =
      lexical::collect_matches(index_access(ctx_.module<search_index::Module>().state), root_ / "proj", search_root(), "**/*.txt");
  EXPECT_EQ(files.size(), c.sees_late_file ? 2u : 1u);
  if (!c.sees_late_file) {
    // A count of 1 would also fit late.txt alone, so the path is compared as well.
    EXPECT_EQ(files, std::vector<std::string>{(root_ / "proj/src/old.txt").string()});
  }
}

// ReadyButOutside has a ready index that covers proj only, so it reports Fallback like the case
// without an index. The names become test name suffixes, where gtest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    States, GrepIndexRoad,
    ::testing::Values(Case{"NoIndex", Slot::Empty, false, lexical::IndexStatus::Fallback, true},
                      Case{"BuildRunning", Slot::BuildRunning, false, lexical::IndexStatus::Building, true},
                      Case{"NotReady", Slot::NotReady, false, lexical::IndexStatus::Building, true},
                      Case{"Ready", Slot::Ready, false, lexical::IndexStatus::Ready, false},
                      Case{"ReadyButOutside", Slot::Ready, true, lexical::IndexStatus::Fallback, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::search_index
