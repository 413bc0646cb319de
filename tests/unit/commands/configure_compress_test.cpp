// configure switches output compression on and off and brings the filters of the configured
// storage with it, as the pipeline that start-up hands the task registry sees them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "bridge/dispatch.h"
#include "compress/module.h"
#include "context/context.h"
#include "temp_dir.h"

namespace qor::commands::configure {
namespace {

namespace fs = std::filesystem;

TEST(ConfigureCompress, TheFlagAndTheFiltersFollowEachConfigure) {
  ::setenv("QOR_TEST_DISABLE_FILE_WATCHER", "1", 1);
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "project");
  fs::create_directories(root / "storage/pi/filters");
  std::ofstream(root / "storage/pi/filters/mytool.toml")
      << "[shortcircuit]\nwhen = 'done'\nreplacement = \"mytool: done\"\n";

  context::AppContext ctx;
  auto& compress = ctx.module<compress::Module>();
  compress.load_filters_once(ctx.env());
  const auto pipeline = compress.make_pipeline();
  const std::string output = "\x1b[1mdone\x1b[0m\n";
  // Before any configure: off.
  EXPECT_EQ(pipeline->compress_command_output("mytool", output).text, output);

  protocol::RawRequest req;
  req.id = "1";
  req.command = "configure";
  req.params = {{"project_root", (root / "project").string()},
                {"storage_dir", (root / "storage").string()},
                {"search_index", false},
                {"harness", "pi"},
                {"experimental_bash_compress", true}};
  ASSERT_TRUE(bridge::dispatch(req, ctx).is_success);
  EXPECT_EQ(pipeline->compress_command_output("mytool", output).text, "mytool: done");

  req.params["experimental_bash_compress"] = false;
  ASSERT_TRUE(bridge::dispatch(req, ctx).is_success);
  EXPECT_EQ(pipeline->compress_command_output("mytool", output).text, output);
}

}  // namespace
}  // namespace qor::commands::configure
