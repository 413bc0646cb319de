/*
 * Pins down which base URLs an embedding client may talk to and how they are rewritten. The first
 * two tests cover the verdicts on hosts and on bare addresses, where loopback passes and private
 * ranges do not; the third covers the normal form. The last one hands check_base_url_host a
 * counting resolver and follows a name from its lookup to the stored addresses or the stored
 * lookup error.
 */
#include "embedding/base_url.h"

#include <gtest/gtest.h>

#include "support/ip_address.h"

namespace qor::embedding {
namespace {

TEST(BaseUrl, HostCheck) {
    EXPECT_TRUE(validate_base_url_host("http://localhost:11434").has_value());
  EXPECT_TRUE(validate_base_url_host("http://127.0.0.1:8080/v1").has_value());
  EXPECT_TRUE(validate_base_url_host("http://[::1]:8080").has_value());
  EXPECT_TRUE(validate_base_url_host("http://api.example.localhost").has_value());
  EXPECT_FALSE(validate_base_url_host("http://10.1.2.3").has_value());
  EXPECT_FALSE(validate_base_url_host("http://[fd00::1]").has_value());
  // The IPv4 address inside the mapped form decides, here 192.168.0.1.
  EXPECT_FALSE(validate_base_url_host("http://[::ffff:192.168.0.1]").has_value());
  auto bad = validate_base_url_host("not a url");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("invalid base_url 'not a url': ", 0), 0u) << bad.error();
}

TEST(BaseUrl, PrivateRanges) {
  using ip_address::is_private_or_reserved_ip;
  for (const char* a : {"0.1.2.3", "10.0.0.1", "100.64.0.1", "100.127.255.255", "169.254.1.1", "172.16.0.1", "172.31.255.255",
                        "192.168.0.1", "fe80::1", "fc00::1", "fdff::1", "::ffff:10.0.0.1", "fec0::1",
                        "64:ff9b::a00:1", "2002:c0a8:101::1"}) {
    EXPECT_TRUE(is_private_or_reserved_ip(a)) << a;
  }
  for (const char* a : {"127.0.0.1", "::1", "::", "8.8.8.8", "100.128.0.1", "172.32.0.1", "224.0.0.1", "2001:db8::1",
                        "64:ff9b::808:808", "2002:808:808::1"}) {
    EXPECT_FALSE(is_private_or_reserved_ip(a)) << a;
  }
}

TEST(BaseUrl, Normalisation) {
    // Port 80 goes because it is the default for http; 8443 below stays because https defaults to
    // 443.
    EXPECT_EQ(normalize_base_url("HTTP://API.Example.COM:80/v1/").value(), "http://api.example.com/v1");
  EXPECT_EQ(normalize_base_url("https://h.example:8443").value(), "https://h.example:8443");
  EXPECT_EQ(normalize_base_url("ftp://h.example").error(), "unsupported URL scheme 'ftp' — only http:// and https:// are allowed");
}

TEST(BaseUrl, LookupsGoThroughTheResolverAndPinOnlyNames) {
  int calls = 0;
  const host_resolve::Resolver answers = [&calls](const std::string& host, const std::string& port)
      -> tl::expected<std::vector<std::string>, std::string> {
    ++calls;
    if (host == "gone.example") return tl::unexpected(std::string("Name or service not known"));
    // An https URL without a port is looked up with 443; a written port is passed on.
    EXPECT_EQ(port, host == "api.example" ? "443" : "8080");
    return std::vector<std::string>{"203.0.113.5", "2001:db8::5"};
  };
  auto named = check_base_url_host("https://API.example/v1", answers);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->name, "api.example");
  EXPECT_EQ(named->addresses, (std::vector<std::string>{"203.0.113.5", "2001:db8::5"}));
  auto gone = check_base_url_host("http://gone.example:8080", answers);
  ASSERT_TRUE(gone) << gone.error();  // a name that does not resolve is accepted
  EXPECT_EQ(gone->lookup_error, "Name or service not known");
  EXPECT_TRUE(gone->addresses.empty());
  EXPECT_EQ(calls, 2);
  // Literals and loopback names are never looked up nor pinned.
  for (const char* url : {"http://127.0.0.1:8080", "http://[::1]:8080", "http://localhost:8080"}) {
    auto c = check_base_url_host(url, answers);
    ASSERT_TRUE(c) << url;
    EXPECT_TRUE(c->addresses.empty()) << url;
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(check_base_url_host("http://[::1]:8080", answers)->name, "::1");
}

}  // namespace
}  // namespace qor::embedding
