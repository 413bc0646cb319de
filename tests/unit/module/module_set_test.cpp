// The module set's loops: the order every step runs in, the file changes a drain reports reaching
// every module before the next one collects, shutdown backwards; and the command table's reader,
// gate and duplicate names, the NUL check over the path keys a command states, and the commands
// only a request built in-process reaches.
#include "module/module_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/context.h"

namespace qor::module {
namespace {

namespace fs = std::filesystem;

// Records every step it sees as "<name>.<step>"; one of them plays the file watcher.
class Recorder : public Module {
 public:
  // Keeps a reference to the caller's log, so recorders sharing one log show the order across
  // modules; that log must outlive them.
  Recorder(std::string name, std::vector<std::string>& log, bool drains = false)
      : name_(std::move(name)), log_(log), drains_(drains) {}
  std::string_view name() const override { return name_; }
  void configure(Env&, const ConfigureEvent&) override { log_.push_back(name_ + ".configure"); }
  void collect(Env&, TickReport& r) override {
    log_.push_back(name_ + ".collect");
    // A drain leaves two things in the report, an ignore-rule flag and one path; recorders without
    // drains leave it as it was.
    if (drains_) {
      r.ignore_rules_changed = true;
      r.changed_files.insert("/p/a.ts");
    }
  }
  // No recorder writes files_changed_count, so the number logged here was filled in outside them:
  // 1 after b's single path.
  void settle(Env&, TickReport& r) override {
    log_.push_back(name_ + ".settle(" + std::to_string(r.files_changed_count) + ")");
  }
  bool files_changed(Env&, const FileChanges& c) override {
    log_.push_back(name_ + ".files(" + std::to_string(c.paths.size()) + ")");
    // True means the module's status changed. Just b says so, which lets the tick test see one
    // true survive the false that c returns after it.
    return name_ == "b";
  }
  bool ignore_rules_changed(Env&) override {
    log_.push_back(name_ + ".ignore");
    return false;
  }
  void shutdown(Env&) override { log_.push_back(name_ + ".shutdown"); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool drains_;
};

struct SetFixture : ::testing::Test {
  context::AppContext ctx;
  // Stands before set so that it is destroyed after the modules holding references to it.
  std::vector<std::string> log;
  ModuleSet set;
  SetFixture() {
    ctx.project.root = "/p";
    // The order of these calls is the order the steps run in. b drains from the middle: a has
    // collected by then, c has not.
    set.add<Recorder>("a", log);
    set.add<Recorder>("b", log, true);
    set.add<Recorder>("c", log);
  }
};

// b's collect is followed at once by the ignore and file calls to a, b and c, so c collects
// knowing of the change; settle starts after the last collect. Within the drain, ignore rules go
// before files.
TEST_F(SetFixture, ADrainsChangesReachEveryModuleBeforeTheNextCollects) {
  Env env = ctx.env();
  EXPECT_TRUE(set.tick(env));  // b said its status changed
  EXPECT_EQ(log, (std::vector<std::string>{"a.collect", "b.collect", "a.ignore", "b.ignore", "c.ignore", "a.files(1)",
                                           "b.files(1)", "c.files(1)", "c.collect", "a.settle(1)", "b.settle(1)",
                                           "c.settle(1)"}));
}

TEST_F(SetFixture, WithoutARootAnIgnoreRuleChangeReachesNobody) {
  // b still raises ignore_rules_changed in this tick; the missing root is what keeps the call from
  // the modules.
  ctx.project.root.reset();
  Env env = ctx.env();
  set.tick(env);
  for (const auto& l : log) EXPECT_EQ(l.find(".ignore"), std::string::npos) << l;
}

TEST_F(SetFixture, ConfigureRunsForwardAndShutdownBackward) {
  Env env = ctx.env();
  nlohmann::json answer = nlohmann::json::object();
  const config::Config previous;
  set.configure(env, ConfigureEvent{previous, false, false, answer});
  set.shutdown(env);
  EXPECT_EQ(log, (std::vector<std::string>{"a.configure", "b.configure", "c.configure", "c.shutdown", "b.shutdown",
                                           "a.shutdown"}));
}

TEST(CommandTable, ReaderGateAndDuplicateNames) {
  struct Params {
    std::string name;
  };
  int handled = 0;
  CommandTable table;
  // After the name and options come the reader, which yields Params or a finished refusal, the
  // handler, and the gate, where nullopt lets the request go on. A request passes gate, reader and
  // handler in that order.
  table.add<Params>(
      "greet", {},
      [](const RawRequest& req) -> tl::expected<Params, BridgeResponse> {
        if (!req.params.contains("name")) return tl::unexpected(BridgeResponse::error(req.id, "invalid_request", "no name"));
        return Params{req.params["name"].get<std::string>()};
      },
      [&](const RawRequest& req, const Params& p, context::AppContext&) {
        ++handled;
        return BridgeResponse::success(req.id, nlohmann::json{{"hello", p.name}});
      },
      [](const RawRequest& req, context::AppContext&) -> std::optional<BridgeResponse> {
        if (req.params.contains("refuse")) return BridgeResponse::error(req.id, "refused", "gate");
        return std::nullopt;
      });
  context::AppContext ctx;
  RawRequest req;
  req.id = "1";
  req.command = "greet";

  req.params = nlohmann::json{{"refuse", true}};  // the gate answers before the reader looks
  // This request has no name either, so a reader running first would have answered
  // invalid_request.
  EXPECT_EQ(table.run(req, ctx)->data["code"], "refused");
  req.params = nlohmann::json::object();
  EXPECT_EQ(table.run(req, ctx)->data["message"], "no name");
  EXPECT_EQ(handled, 0);
  req.params = nlohmann::json{{"name", "x"}};
  EXPECT_EQ(table.run(req, ctx)->data["hello"], "x");
  EXPECT_EQ(handled, 1);

  req.command = "other";
  // An unknown name gives an empty result, not an error response.
  EXPECT_FALSE(table.run(req, ctx));
  // add_plain also sees the names registered through add, so a second greet throws.
  EXPECT_THROW(table.add_plain("greet", {}, [](const RawRequest& r, context::AppContext&) {
    return BridgeResponse::success(r.id, nullptr);
  }), std::logic_error);
}

TEST(CommandTable, ANulIsRefusedUnderTheCommandsOwnPathKeysOnly) {
  using namespace std::string_literals;
  CommandTable table;
  auto echo = [](const RawRequest& r, context::AppContext&) { return BridgeResponse::success(r.id, r.params); };
  table.add_plain("move", {.path_keys = {"file", "to"}}, echo);
  table.add_plain("note", {}, echo);
  struct Case {
    const char* command;
    // The s suffix on the literals keeps the NUL: with it the first value has three characters,
    // while a plain literal would be read as ending after the a.
    nlohmann::json params;
    const char* refused_place;  // null: answered by the handler
  } cases[] = {
      {"move", {{"file", "a\0b"s}}, "file"},
      {"move", {{"to", {"x", "y\0"s}}}, "to[1]"},
      // At any depth; a string under any other key is content.
      {"move", {{"edits", {{{"to", "ok"}}, {{"to", "c\0"s}}}}}, "edits[1].to"},
      {"move", {{"content", "a\0b"s}}, nullptr},
      // Another command's path key is no path here.
      {"note", {{"file", "a\0b"s}}, nullptr},
  };
  context::AppContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    RawRequest req;
    req.id = "1";
    req.command = c.command;
    req.params = c.params;
    const BridgeResponse answer = *table.run(req, ctx);
    if (!c.refused_place) {
      EXPECT_TRUE(answer.is_success);
      continue;
    }
    EXPECT_EQ(answer.data["code"], "invalid_request");
    // For the second case this reads `move: to[1] must not contain a NUL byte`; array indexes
    // stand in brackets and nested keys follow a dot.
    EXPECT_EQ(answer.data["message"], std::string(c.command) + ": " + c.refused_place + " must not contain a NUL byte");
  }
}

TEST(CommandTable, AnInProcessOnlyCommandIsNoCommandOfTheWire) {
  CommandTable table;
  table.add_plain("inner", {.path_keys = {"file"}, .in_process_only = true},
                  [](const RawRequest& r, context::AppContext&) { return BridgeResponse::success(r.id, nullptr); });
  context::AppContext ctx;
  RawRequest req;
  req.id = "1";
  req.command = "inner";
  // To run, the command looks just like an unregistered one; run_in_process is the way to reach
  // it.
  EXPECT_FALSE(table.run(req, ctx));
  EXPECT_TRUE(table.run_in_process(req, ctx)->is_success);
  // In-process requests pass the same NUL check.
  req.params = nlohmann::json{{"file", std::string("a\0b", 3)}};
  EXPECT_EQ(table.run_in_process(req, ctx)->data["code"], "invalid_request");
}

}  // namespace
}  // namespace qor::module
