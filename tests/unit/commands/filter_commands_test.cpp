// The filter commands as the bridge runs them: the registry is loaded once at start-up and follows
// each change of the trust list at once.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/dispatch.h"
#include "compress/module.h"
#include "context/context.h"
#include "temp_dir.h"

namespace qor::compress {
namespace {

namespace fs = std::filesystem;

TEST(FilterCommands, TheRegistryFollowsTrustAndUntrust) {
  test::TempDir dir;
  const fs::path project = dir / "proj";
  fs::create_directories(project / ".qor" / "filters");
  std::ofstream(project / ".qor" / "filters" / "own.toml") << "[filter]\nmatches = [\"own\"]\n";
  context::AppContext ctx;
  ctx.project.harness = config::Harness::OpenCode;
  ctx.config.storage_dir = dir / "storage";
  ctx.config.project_root = project;
  auto& filters = ctx.module<Module>();
  auto served = [&](std::string_view keyword) {
    return filters.filters()->read([&](const FilterRegistry& r) { return r.find(keyword) != nullptr; });
  };
  EXPECT_FALSE(filters.filters_loaded());
  filters.load_filters_once(ctx.env());
  EXPECT_TRUE(filters.filters_loaded());
  EXPECT_TRUE(served("make"));
  EXPECT_FALSE(served("own"));

  auto call = [&](const char* command) {
    protocol::RawRequest req;
    req.id = "t";
    req.command = command;
    req.params = {{"project_root", project.string()}};
    return bridge::dispatch(req, ctx);
  };
  ASSERT_TRUE(call("trust_filter_project").is_success);
  EXPECT_TRUE(served("own"));
  // Loaded already: the start-up load does not run again.
  fs::remove(project / ".qor" / "filters" / "own.toml");
  filters.load_filters_once(ctx.env());
  EXPECT_TRUE(served("own"));
  ASSERT_TRUE(call("untrust_filter_project").is_success);
  EXPECT_FALSE(served("own"));
}

}  // namespace
}  // namespace qor::compress
