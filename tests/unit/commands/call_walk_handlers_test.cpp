// The call-walk handlers answer from their parameters and paths before they ask for the store, and
// a running build answers every request that gets that far, under the command's own name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "callgraph_store/module.h"
#include "context/context.h"
#include "module/command_table.h"
#include "parser_test_support.h"
#include "support/channel.h"

namespace qor::commands {
namespace {

namespace fs = std::filesystem;

struct BuildingStore : ::testing::Test {
  test::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "proj";
  context::AppContext ctx;
  // Held so the build never reports: the store stays "building" for the whole test.
  std::optional<Sender<callgraph_store::BuildOutcome>> build_tx;

  void SetUp() override {
    fs::create_directories(root);
    test::write_file(root / "a.ts", "export function a() {}\n");
    test::write_file(base / "outside.ts", "function b() {}\n");
    ctx.config.project_root = root;
    auto [tx, rx] = make_channel<callgraph_store::BuildOutcome>();
    build_tx.emplace(std::move(tx));
    ctx.module<callgraph_store::Module>().keeper.follow_build(std::move(rx));
  }

  // Through the store module's command table, as the bridge runs them: the reader, then the handler.
  protocol::BridgeResponse run(const std::string& command, nlohmann::json params) {
    module::CommandTable table;
    ctx.module<callgraph_store::Module>().register_commands(table);
    protocol::RawRequest req;
    req.id = "1";
    req.command = command;
    req.params = std::move(params);
    return *table.run(req, ctx);
  }
};

TEST_F(BuildingStore, EachCommandAnswersUnderItsOwnName) {
  for (const std::string command : {"call_tree", "trace_to", "trace_to_symbol"}) {
    const auto r = run(command, {{"file", "a.ts"}, {"symbol", "nowhere"}, {"toSymbol", "a"}});
    EXPECT_EQ(r.data["code"], "callgraph_building") << command;
    EXPECT_EQ(r.data["message"], command + ": callgraph store is building in the background; retry shortly");
    EXPECT_EQ(run(command, {{"symbol", "a"}, {"toSymbol", "a"}}).data["message"],
              command + ": missing required param 'file'");
  }
}

TEST_F(BuildingStore, ToFileIsCheckedBeforeTheStoreIsAsked) {
  const struct {
    std::string to_file;
    std::string code;
  } cases[] = {
      {"gone.ts", "to_file_not_found"},
      {"a.ts", "callgraph_building"},
      // Whether a path outside the root exists does not show: both answer the path error.
      {(base / "outside.ts").string(), "path_outside_project_root"},
      {(base / "missing.ts").string(), "path_outside_project_root"},
  };
  for (const auto& c : cases) {
    const auto r = run("trace_to_symbol", {{"file", "a.ts"}, {"symbol", "a"}, {"toSymbol", "a"}, {"toFile", c.to_file}});
    EXPECT_EQ(r.data["code"], c.code) << c.to_file << ": " << r.data.dump();
  }
  EXPECT_EQ(run("trace_to_symbol", {{"file", "a.ts"}, {"symbol", "a"}, {"toSymbol", "a"}, {"toFile", "gone.ts"}})
                .data["message"],
            "trace_to_symbol: toFile not found: gone.ts");
}

}  // namespace
}  // namespace qor::commands
