// A temporary project served by the scripted fake language server
// (tests/fixtures/lsp/fake_server.py): *.fk files, the root marked by "fake.root", the messages
// the fake received logged one JSON per line.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/manager.h"
#include "test_paths.h"

namespace qor::lsp::manager::fakes {

inline const std::filesystem::path kFake = std::filesystem::path(::qor::test::fixtures_dir()) / "lsp" / "fake_server.py";

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

struct FakeProject : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/qor-lsp-test-XXXXXX";
    root = std::filesystem::canonical(::mkdtemp(tmpl));
    std::filesystem::create_directories(root / "sub");
    std::ofstream(root / "fake.root") << "";
    file = root / "sub" / "a.fk";
    std::ofstream(file) << "x";
    log_path = root / "wire.log";
    cfg.project_root = root;
    cfg.lsp_paths_extra = {"/usr/bin"};  // the system python, not a version-manager shim
  }
  void TearDown() override {
    manager.reset();
    std::filesystem::remove_all(root);
  }

  // Makes the custom server "fake" for *.fk files, running the fake in `mode`, the only server.
  void use(const std::string& mode, std::vector<std::string> markers = {"fake.root"}) {
    cfg.lsp_servers.clear();
    add("fake", mode, log_path, std::move(markers));
  }
  // One more custom server `id` for *.fk files, logging to `log`.
  void add(const std::string& id, const std::string& mode, const std::filesystem::path& log,
           std::vector<std::string> markers = {"fake.root"}) {
    config::LspServerConfig e;
    e.id = id;
    e.extensions = {"fk"};
    e.binary = "python3";
    e.args = {kFake.string(), mode, log.string()};
    e.root_markers = std::move(markers);
    cfg.lsp_servers.push_back(e);
  }

  ClientsForFile ensure() { return ensure_clients_for_file(*manager, file, cfg); }
  client::LspClient& only_client() { return *manager->clients.begin()->second; }

  // The messages a fake received, in order.
  std::vector<nlohmann::json> wire(const std::filesystem::path& log) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> wire() const { return wire(log_path); }
  // The received messages with this method.
  std::vector<nlohmann::json> sent(const std::string& method, const std::filesystem::path& log) const {
    std::vector<nlohmann::json> out;
    for (auto& m : wire(log))
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  std::vector<nlohmann::json> sent(const std::string& method) const { return sent(method, log_path); }

  std::filesystem::path root, file, log_path;
  config::Config cfg;
  std::shared_ptr<ChildRegistry> registry = std::make_shared<ChildRegistry>();
  std::unique_ptr<LspManager> manager = std::make_unique<LspManager>(registry);
};

}  // namespace qor::lsp::manager::fakes
