// Helpers for the embedding client tests: fake_endpoint.py serving a plan of replies on
// 127.0.0.1 and logging the requests it got, and a semantic configuration pointing at it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "local_embed/local_embed_test_support.h"
#include "loopback_server.h"
#include "support/text.h"
#include "test_paths.h"

namespace qor::test {

// fake_endpoint.py with a plan; killed with the object.
class FakeEndpoint {
 public:
  explicit FakeEndpoint(const nlohmann::json& plan) : server_(start(plan)) { EXPECT_GT(server_.port(), 0); }

  int port() const { return server_.port(); }
  std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }
  // The requests received so far: {"path", "headers" (lower-case names), "body"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    text::for_each_line(read_file(dir_ / "log.jsonl"), [&](std::string_view l) { out.push_back(nlohmann::json::parse(l)); });
    return out;
  }

 private:
  LoopbackServer start(const nlohmann::json& plan) {
    write_file(dir_ / "plan.json", plan.dump());
    return LoopbackServer((fs::path(::qor::test::embedding_test_dir()) / "fake_endpoint.py").string(),
                          {(dir_ / "plan.json").string(), (dir_ / "log.jsonl").string()});
  }
  TempDir dir_;
  LoopbackServer server_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The remote semantic section for a backend and base URL.
inline config::SemanticConfig remote_config(config::SemanticBackend backend, std::string base_url,
                                            std::optional<std::string> api_key_env = std::nullopt) {
  config::SemanticConfig c;
  c.backend = backend;
  c.model = "test-model";
  c.base_url = std::move(base_url);
  c.api_key_env = std::move(api_key_env);
  return c;
}

}  // namespace qor::test
