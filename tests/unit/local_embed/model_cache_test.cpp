/*
 * Checks where the model cache lives, which snapshot in it is chosen, and how missing files are
 * fetched from a hub. A Python server on the loopback address plays the hub and its mode selects
 * good answers, HTTP errors or a stalled body. Most download tests go through
 * LocalEmbedder::create, which learns the cache and the endpoint from environment variables; the
 * limit tests call hub_download directly with their own limits. After each download the tests
 * inspect the blobs, refs and snapshots directories, because later offline starts depend on that
 * layout.
 */
#include "local_embed/model_cache.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "local_embed/embedder.h"
#include "local_embed/local_embed_test_support.h"
#include "loopback_server.h"
#include "support/hash.h"
#include "test_paths.h"

namespace qor::local_embed {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The revision expected in refs/main, which also names the snapshot directory.
constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

// fake_hub.py serving a directory on 127.0.0.1, killed with the object.
class FakeHub {
 public:
  // A constructor cannot use ASSERT, which returns from the function, so a server without a port
  // is recorded as a failure and construction continues.
  FakeHub(const fs::path& dir, std::string mode) : server_(test::test_file("fake_hub.py"), {dir.string(), mode}) {
    EXPECT_GT(server_.port(), 0);
  }
  void stop() { server_.stop(); }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  // Has to equal the address the downloader builds, since the failure tests compare whole error
  // messages that contain it.
  std::string url(std::string_view file) const {
    return fmt::format("{}/Qdrant/all-MiniLM-L6-v2-onnx/resolve/main/{}", endpoint(), file);
  }

 private:
  test::LoopbackServer server_;
};

// The files the hub serves: a generated model and a tokenizer.
struct HubFiles {
  TempDir dir;
  HubFiles() {
    test::make_model_py({"table", (dir / "model.onnx").string()});
    fs::copy_file(test::tokenizer_fixture("plain"), dir / "tokenizer.json");
  }
};

// A fresh cache and a hub in the given mode, with the variables LocalEmbedder::create reads.
struct HubCase {
  // Declaration order matters: cache_env needs the cache path, and endpoint needs the port of a
  // hub that is already running. The constructor names hub alone, but the other members are still
  // initialised in this order. On destruction the variables they set are restored before the cache
  // goes.
  TempDir cache;
  ScopedEnv dylib{"ORT_DYLIB_PATH", ::qor::test::ort_library()};
  ScopedEnv cache_env{"FASTEMBED_CACHE_DIR", cache.path().string()};
  FakeHub hub;
  ScopedEnv endpoint{"HF_ENDPOINT", hub.endpoint()};
  HubCase(const fs::path& served, std::string mode) : hub(served, std::move(mode)) {}
  fs::path repo() const { return cache / "models--Qdrant--all-MiniLM-L6-v2-onnx"; }
};

// A directory that cannot be opened gives an empty list instead of an exception, so an "empty"
// result also covers one that was never created. Sorting is needed because directory iteration has
// no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ModelCacheDir, EmptyOrUnsetVariableFallsBackToTheHome) {
  // The order of precedence is the cache variable, HOME, USERPROFILE, TMPDIR and then /tmp. An
  // empty cache variable counts as unset: "" with HOME=/h gives /h/.cache/fastembed.
  struct Case {
    std::optional<std::string> cache, home, userprofile, tmpdir;
    std::string want;
  } cases[] = {
      {"/c", "/h", {}, {}, "/c"},
      {"", "/h", {}, {}, "/h/.cache/fastembed"},
      {{}, {}, "/u", "/t", "/u/.cache/fastembed"},
      {{}, {}, {}, "/t", "/t/.cache/fastembed"},
      {{}, {}, {}, {}, "/tmp/.cache/fastembed"},
  };
  for (const auto& c : cases) {
    // All four variables are set or removed in each round, so the values of the machine running
    // the test cannot leak into a case.
    ScopedEnv a("FASTEMBED_CACHE_DIR", c.cache), b("HOME", c.home), d("USERPROFILE", c.userprofile),
        e("TMPDIR", c.tmpdir);
    EXPECT_EQ(model_cache_dir(), fs::path(c.want));
  }
}

TEST(FindCachedModel, TakesTheNewestCompleteSnapshot) {
  TempDir cache;
  auto snaps = cache / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "snapshots";
  EXPECT_FALSE(find_cached_model(cache.path()));
  auto make = [&](std::string name, bool model, bool tokenizer, int age_s) {
    fs::create_directories(snaps / name);
    if (model) test::write_file(snaps / name / "model.onnx", "m");
    if (tokenizer) test::write_file(snaps / name / "tokenizer.json", "t");
    // The time is set last because creating files inside a directory updates its modification
    // time. A larger age_s means an older snapshot.
    fs::last_write_time(snaps / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  };
  make("incomplete", true, false, 100);
  EXPECT_FALSE(find_cached_model(cache.path()));
  make("old", true, true, 50);
  make("new", true, true, 10);
  // At one second old this is the most recent snapshot, but it lacks a tokenizer, so the choice
  // falls on "new" at 10 seconds, ahead of "old" at 50.
  make("newest-no-tokenizer", true, false, 1);
  auto found = find_cached_model(cache.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->model, snaps / "new" / "model.onnx");
  EXPECT_EQ(found->tokenizer, snaps / "new" / "tokenizer.json");
}

TEST(HubDownload, FillsTheCacheLayoutThenWorksOffline) {
  HubFiles files;
  HubCase hc(files.dir.path(), "ok");
  {
    test::LogCapture logs("info");
    auto e = LocalEmbedder::create("all-MiniLM-L6-v2");
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(logs.any_contains(
        fmt::format("downloading all-MiniLM-L6-v2 (Qdrant/all-MiniLM-L6-v2-onnx) to {}", hc.cache.path().string())));
  }
  auto repo = hc.repo();
  EXPECT_EQ(test::read_file(repo / "refs" / "main"), kCommit);
  for (std::string name : {"model.onnx", "tokenizer.json"}) {
    auto link = repo / "snapshots" / std::string(kCommit) / name;
    // This has to be an ASSERT, since read_symlink below throws on something that is not a link.
    ASSERT_TRUE(fs::is_symlink(link)) << name;
    std::string sha = hash::sha256_hex(test::read_file(files.dir / name));
    // The target is relative: two levels up from snapshots/<commit> is the repository directory,
    // and the blob there is named by the SHA-256 of its content.
    EXPECT_EQ(fs::read_symlink(link), fs::path("../../blobs") / sha);
    EXPECT_EQ(test::read_file(link), test::read_file(files.dir / name));
  }
  EXPECT_EQ(names_in(repo / "blobs").size(), 2u);

  // With the hub gone, the second create can succeed only from the files already in the cache.
  hc.hub.stop();
  auto again = LocalEmbedder::create("all-MiniLM-L6-v2");
  EXPECT_TRUE(again) << again.error();
}

TEST(HubDownload, FailuresLeaveNoFileBehind) {
  HubFiles files;
  struct Case {
    std::string mode;
    std::string reason;  // after "failed to download model.onnx: request for <url> "
  } cases[] = {
      {"404", "failed with HTTP status 404"},
      {"500", "failed with HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HubCase hc(files.dir.path(), c.mode);
    auto e = LocalEmbedder::create("all-MiniLM-L6-v2");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(),
              fmt::format("failed to download model.onnx: request for {} {}", hc.hub.url("model.onnx"), c.reason));
    // A failed download must leave neither a partial blob nor a snapshot directory that a later
    // lookup could consider.
    EXPECT_TRUE(names_in(hc.repo() / "blobs").empty());
    EXPECT_FALSE(fs::exists(hc.repo() / "snapshots"));
  }

  // A body that stops half-way ends at the stall limit.
  TempDir cache;
  FakeHub hub(files.dir.path(), "stall");
  DownloadLimits limits;
  // A short limit keeps the test quick, and the same 1000 ms appears in the expected message.
  limits.stall = std::chrono::milliseconds(1000);
  auto r = hub_download(cache.path(), hub.endpoint(), kModelRepo, "main", "model.onnx", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("request for {} failed: no data received for 1000 ms", hub.url("model.onnx")));
  EXPECT_TRUE(names_in(cache / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "blobs").empty());

  // So does a body over the size cap.
  FakeHub ok(files.dir.path(), "ok");
  // Resetting restores the default stall limit, so the size cap is the one limit that differs from
  // the defaults here.
  limits = DownloadLimits{};
  limits.max_bytes = 100;
  r = hub_download(cache.path(), ok.endpoint(), kModelRepo, "main", "model.onnx", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("request for {} failed: file is larger than 100 bytes", ok.url("model.onnx")));
  EXPECT_TRUE(names_in(cache / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "blobs").empty());
}

TEST(HubDownload, ConcurrentCreatesBothSucceed) {
  HubFiles files;
  HubCase hc(files.dir.path(), "ok");
  // Each thread writes its own slot, and the jthreads join at the end of the block, so the strings
  // are read after both have finished.
  std::string errors[2];
  {
    std::jthread a([&] {
      auto e = LocalEmbedder::create("all-MiniLM-L6-v2");
      if (!e) errors[0] = e.error();
    });
    std::jthread b([&] {
      auto e = LocalEmbedder::create("all-MiniLM-L6-v2");
      if (!e) errors[1] = e.error();
    });
  }
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  auto repo = hc.repo();
  EXPECT_EQ(names_in(repo / "blobs").size(), 2u);  // no temporary file left
  EXPECT_EQ(names_in(repo / "snapshots" / std::string(kCommit)),
            (std::vector<std::string>{"model.onnx", "tokenizer.json"}));
}

}  // namespace
}  // namespace qor::local_embed
