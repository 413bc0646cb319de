// The URL fetch's address guard, content types and body limits, and the URL cache's records,
// lookup and clean-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "storage/layout.h"
#include "storage_test_support.h"
#include "url_fetch/cache.h"
#include "url_fetch/fetch.h"

namespace qor::url_fetch {
namespace {

TEST(UrlFetch, BlockedAddresses) {
  for (const char* a : {"0.0.0.0", "10.1.2.3", "127.0.0.1", "127.255.0.1", "100.64.0.1", "169.254.9.9", "172.16.0.1",
                        "192.168.1.1", "198.18.0.1", "198.19.255.255", "224.0.0.1", "255.255.255.255", "::", "::1",
                        "::ffff:127.0.0.1", "::10.0.0.1", "fe80::1", "fc00::1", "fd12::1", "ff02::1", "fec0::1",
                        "64:ff9b::7f00:1", "2002:7f00:1::"}) {
    EXPECT_TRUE(is_blocked_ip(a)) << a;
  }
  for (const char* a : {"192.0.2.1", "8.8.8.8", "100.128.0.1", "172.32.0.1", "198.20.0.1", "223.255.255.255",
                        "2001:db8::1", "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:808:808::"}) {
    EXPECT_FALSE(is_blocked_ip(a)) << a;
  }
}

// Matching ignores case, surrounding spaces and parameters after a semicolon, and accepts a
// comma-separated list. A +json suffix is enough even with nothing before it, while a bare json
// gets no extension; the empty string in a row stands for that.
TEST(UrlFetch, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"text/html", ".html"},
      {"TEXT/HTML; charset=UTF-8", ".html"},
      {"application/xhtml+xml", ".html"},
      {"application/vnd.github.html", ".html"},
      {" text/markdown , text/plain", ".md"},
      {"text/plain", ".md"},
      {"application/vnd.github.v3.raw", ".md"},
      {"application/json", ".json"},
      {"application/problem+json", ".json"},
      {"+json", ".json"},
      {"image/png", ""},
      {"json", ""},
      {"", ""},
  };
  for (auto [type, ext] : cases) EXPECT_EQ(extension_for_content_type(type).value_or(""), ext) << type;
}

// Userinfo ends at an @ in the authority, before the first slash that follows the host. An @
// further on belongs to the path or query and has to survive, as in /a@b and ?y=@z.
TEST(UrlFetch, RedactsCredentials) {
  EXPECT_EQ(redact_userinfo("https://u:p@host/a@b"), "https://host/a@b");
  EXPECT_EQ(redact_userinfo("http://u@h:1/"), "http://h:1/");
  EXPECT_EQ(redact_userinfo("http://h/x?y=@z"), "http://h/x?y=@z");
}

TEST(UrlCache, MetaRoundTripAndRefusals) {
  CacheMeta m{"https://e.example/a", "text/html; charset=utf-8", ".html", 1700000000000};
  EXPECT_EQ(m.serialize().value(),
            R"({"url":"https://e.example/a","contentType":"text/html; charset=utf-8","extension":".html","fetchedAt":1700000000000})");
  auto back = CacheMeta::deserialize(*m.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, m.url);
  EXPECT_EQ(back->fetched_at, m.fetched_at);
  // An unknown member is ignored, but the rows below are refused: a missing, negative or
  // fractional time, a repeated key, a value that is not an object, and cut-off text.
  EXPECT_TRUE(CacheMeta::deserialize(R"({"url":"u","contentType":"c","extension":".md","fetchedAt":1,"x":2})"));
  for (const char* bad : {R"({"url":"u","contentType":"c","extension":".md"})",
                          R"({"url":"u","contentType":"c","extension":".md","fetchedAt":-1})",
                          R"({"url":"u","contentType":"c","extension":".md","fetchedAt":1.5})",
                          R"({"url":"u","url":"v","contentType":"c","extension":".md","fetchedAt":1})", "[]", "{"}) {
    EXPECT_FALSE(CacheMeta::deserialize(bad)) << bad;
  }
  EXPECT_EQ(cache_key("https://e.example/a").size(), 16u);
  EXPECT_NE(cache_key("https://e.example/a"), cache_key("https://e.example/a/"));
}

// Writes a body and then the sidecar that describes it, both under the key of `url`. It returns
// void because the ASSERT macros need that; a failed one leaves this helper but not the calling
// test.
void put_entry(const std::filesystem::path& store, const std::string& url, std::uint64_t fetched_at,
               const std::string& ext = ".md") {
  const std::string key = cache_key(url);
  ASSERT_TRUE(write_cache_file(cache_file_path(store, key, ext), "# x\n"));
  ASSERT_TRUE(write_cache_file(sidecar_path(store, key), *CacheMeta{url, "text/markdown", ext, fetched_at}.serialize()));
}

TEST(UrlCache, LookupAndCleanupAgeEdges) {
  test::TempDir dir;
  const auto store = dir.path();
  EXPECT_EQ(cleanup_url_cache(store).value(), 0u);  // no url_cache directory yet
  const std::uint64_t now = now_millis();
  // A margin keeps the edges stable while the test runs: "exactly the limit" is checked by the
  // edge entries' fate, not by the clock.
  put_entry(store, "http://fresh/", now);
  // One minute inside the limit and, on the next line, one minute past it: the first could expire
  // only if the test ran for more than 60 seconds.
  put_entry(store, "http://edge/", now - kUrlCacheTtlMs + 60'000);
  put_entry(store, "http://stale/", now - kUrlCacheTtlMs - 60'000);
  EXPECT_TRUE(lookup(store, cache_key("http://fresh/"), "http://fresh/"));
  EXPECT_FALSE(lookup(store, cache_key("http://fresh/"), "http://other/"));  // a key collision is never served
  EXPECT_TRUE(lookup(store, cache_key("http://edge/"), "http://edge/"));
  EXPECT_FALSE(lookup(store, cache_key("http://stale/"), "http://stale/"));
  // Unparseable sidecars go; body files and temporary files without a sidecar stay.
  test::write_file(sidecar_path(store, "badbadbadbadbad0"), "{not json");
  test::write_file(storage::url_cache_dir(store) / "0123456789abcdef.md", "orphan");
  test::write_file(storage::url_cache_dir(store) / "x.meta.json.tmp-1-00", "tmp");
  // Two removals are counted: the stale entry and the unparseable sidecar. The stale body goes as
  // well, as the next check shows, but adds nothing to the count.
  EXPECT_EQ(cleanup_url_cache(store).value(), 2u);
  EXPECT_FALSE(std::filesystem::exists(cache_file_path(store, cache_key("http://stale/"), ".md")));
  EXPECT_TRUE(std::filesystem::exists(cache_file_path(store, cache_key("http://edge/"), ".md")));
  EXPECT_TRUE(std::filesystem::exists(storage::url_cache_dir(store) / "0123456789abcdef.md"));
  EXPECT_TRUE(std::filesystem::exists(storage::url_cache_dir(store) / "x.meta.json.tmp-1-00"));
  // A fresh sidecar whose body is gone is no entry.
  std::filesystem::remove(cache_file_path(store, cache_key("http://fresh/"), ".md"));
  EXPECT_FALSE(lookup(store, cache_key("http://fresh/"), "http://fresh/"));
}

TEST(UrlCache, ForeignExtensionIsNeverUsedAsAPath) {
  test::TempDir dir;
  // The extension is part of what builds the body's path, so one with slashes and dots could lead
  // out of the cache directory. The entry is fresh, so its age cannot be why the lookup refuses
  // it.
  put_entry(dir.path(), "http://x/", now_millis(), "/../../escape.md");
  EXPECT_FALSE(lookup(dir.path(), cache_key("http://x/"), "http://x/"));
  EXPECT_EQ(cleanup_url_cache(dir.path()).value(), 0u);  // fresh: kept, and nothing outside touched
}

// A one-shot server on 127.0.0.1 that answers with `head` and then stays silent.
class SilentServer {
 public:
  explicit SilentServer(std::string head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The port was left at 0, so bind let the kernel pick a free one; it has to be read back
    // before a URL can be built.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, head = std::move(head)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      char sink;
      (void)::recv(c, &sink, 1, 0);  // until the client gives up
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, so the join can finish. If a
  // client did connect, the join waits until that client has closed its side, so the fetch must
  // have ended first.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(UrlFetch, SilentBodyStallsAndOverallDeadline) {
  ::setenv("NO_PROXY", "*", 1);
  test::TempDir dir;
  {
    // The head promises 100 bytes and delivers 4, so the fetch gets past the headers and waits in
    // the body read, where the stall limit applies.
    SilentServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nhalf");
    FetchOptions options{.allow_private = true, .stall_timeout = std::chrono::milliseconds(300)};
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
    auto r = fetch_url(url, dir.path(), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Body read stalled (no data for 300ms) fetching " + url);
  }
  {
    // Nothing is sent at all, so the wait is for the response head. The request limit of 10
    // seconds is far longer than the overall 300ms, so the overall limit is the one that fires.
    SilentServer server("");
    FetchOptions options{.allow_private = true,
                         .request_timeout = std::chrono::milliseconds(10'000),
                         .overall_timeout = std::chrono::milliseconds(300)};
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mute";
    auto r = fetch_url(url, dir.path(), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to fetch " + url + ": timeout: fetch exceeded its overall limit of 300ms");
  }
  // is_empty throws on a missing directory, so the check also needs the fetch to have created it
  // before failing.
  EXPECT_TRUE(std::filesystem::is_empty(storage::url_cache_dir(dir.path())));  // nothing stored on failure
}

}  // namespace
}  // namespace qor::url_fetch
