// Helpers for the local embedding tests: environment variables set for one test, the generated
// ONNX models and their numpy oracle, a model cache with a snapshot, and the reference tokenizer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage_test_support.h"
#include "support/process.h"
#include "test_paths.h"

namespace qor::test {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string test_file(std::string_view name) { return (fs::path(::qor::test::local_embed_test_dir()) / name).string(); }
inline std::string tokenizer_fixture(std::string_view variant) {
  return (fs::path(::qor::test::fixtures_dir()) / "local_embed" / ("tokenizer_" + std::string(variant) + ".json")).string();
}

// Runs make_model.py; fails the test when it does.
inline std::string make_model_py(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
  std::vector<std::string> full{test_file("make_model.py")};
  full.insert(full.end(), args.begin(), args.end());
  process::Options o;
  o.stdin_text = std::move(input);
  o.timeout = std::chrono::seconds(120);
  auto r = process::run("/usr/bin/python3", full, o);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
  return r ? r->out : std::string();
}

// A model cache holding one snapshot with the given model flags and tokenizer fixture.
inline fs::path make_snapshot(const fs::path& cache, std::string_view commit, const std::vector<std::string>& model_flags,
                              std::string_view tokenizer_variant = "plain") {
  fs::path snap = cache / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "snapshots" / std::string(commit);
  fs::create_directories(snap);
  std::vector<std::string> args{"table", (snap / "model.onnx").string()};
  args.insert(args.end(), model_flags.begin(), model_flags.end());
  make_model_py(args);
  fs::copy_file(tokenizer_fixture(tokenizer_variant), snap / "tokenizer.json", fs::copy_options::overwrite_existing);
  return snap;
}

// The reference tokenizer's ids and masks for a batch, truncated at 512.
inline nlohmann::json oracle_encode(const std::string& tokenizer_path, const std::vector<std::string>& texts) {
  process::Options o;
  o.stdin_text = nlohmann::json(texts).dump();
  o.env = {{"NODE_PATH", ::qor::test::tools_node_modules()}};
  o.timeout = std::chrono::seconds(60);
  auto r = process::run("node", {test_file("oracle.js"), tokenizer_path}, o);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
  return r && r->success() ? nlohmann::json::parse(r->out) : nlohmann::json::array();
}

// The probe process (local_embed_probe_main.cpp) with extra environment.
inline process::Output run_probe(const std::vector<std::string>& args,
                                 std::vector<std::pair<std::string, std::string>> env) {
  process::Options o;
  o.env = std::move(env);
  // The runtime library allocates at load time and, once the check closed it again, those blocks
  // are unreachable: the leak report would be about its code, not ours.
  o.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  o.timeout = std::chrono::seconds(60);
  auto r = process::run(::qor::test::local_embed_probe(), args, o);
  EXPECT_TRUE(r.has_value());
  return r ? *r : process::Output{};
}

}  // namespace qor::test
