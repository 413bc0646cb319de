// configure installs an empty in-memory call graph for the root, also when one is already in use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "bridge/dispatch.h"
#include "context/context.h"
#include "parser_test_support.h"
#include "callgraph/module.h"

namespace qor::commands::configure {
namespace {

namespace fs = std::filesystem;

TEST(ConfigureCallGraph, EveryConfigureStartsAnEmptyGraph) {
  ::setenv("QOR_TEST_DISABLE_FILE_WATCHER", "1", 1);
  test::TempDir dir;
  // Resolved first because the graph's root is compared with this path below, and a temporary
  // directory reached through a symlink could otherwise differ from it.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "project");
  test::write_file(root / "project/a.ts", "export function a() {}\n");
  context::AppContext ctx;
  protocol::RawRequest req;
  req.id = "1";
  req.command = "configure";
  req.params = {{"project_root", (root / "project").string()},
                {"storage_dir", (root / "storage").string()},
                {"search_index", false},
                {"harness", "pi"}};

  const auto first = bridge::dispatch(req, ctx);
  ASSERT_TRUE(first.is_success) << first.data.dump();
  ASSERT_TRUE(ctx.module<callgraph::Module>().graph.has_value());
  EXPECT_EQ(ctx.module<callgraph::Module>().graph->root(), root / "project");
  // Puts one file into the first graph, so that the zero after the second configure shows a graph
  // that was emptied and not one that was never filled.
  ASSERT_TRUE(ctx.module<callgraph::Module>().graph->build_file("a.ts"));
  EXPECT_EQ(ctx.module<callgraph::Module>().graph->cached_file_count(), 1u);

  // The same request goes in again unchanged: an identical root is no reason to keep the cached
  // file.
  ASSERT_TRUE(bridge::dispatch(req, ctx).is_success);
  EXPECT_EQ(ctx.module<callgraph::Module>().graph->cached_file_count(), 0u);
}

}  // namespace
}  // namespace qor::commands::configure
