/*
 * Decides from raw address bytes whether an address is private or reserved. `test_address` turns
 * text into bytes and hands them to the test for their family. The IPv6 test first looks for a
 * carried IPv4 address and, if there is one, leaves the verdict to the IPv4 test.
 */
#include "support/ip_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace qor::ip_address {

bool private_or_reserved_v4(const unsigned char* b) {
  // The masks cover ranges that end inside a byte: 100.64 to 100.127 share the top two bits 01,
  // and 172.16 to 172.31 share the high half 1.
  return b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool private_or_reserved_v6(const unsigned char* b) {
  if (const unsigned char* v4 = embedded_ipv4(b)) return private_or_reserved_v4(v4);
  // fe80::/10 link-local, fec0::/10 site-local, fc00::/7 unique local.
  return (b[0] == 0xFE && (b[1] & 0x80) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

const unsigned char* embedded_ipv4(const unsigned char* v6) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(v6, kMapped, 12) == 0 || std::memcmp(v6, kNat64, 12) == 0) return v6 + 12;
  if (v6[0] == 0x20 && v6[1] == 0x02) return v6 + 2;  // 6to4
  return nullptr;
}

bool test_address(std::string_view address, ByteTest v4, ByteTest v6) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string a(address);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, a.c_str(), buf) == 1) return v4(buf);
  if (::inet_pton(AF_INET6, a.c_str(), buf) == 1) return v6(buf);
  return false;
}

bool is_private_or_reserved_ip(std::string_view address) {
  return test_address(address, private_or_reserved_v4, private_or_reserved_v6);
}

}  // namespace qor::ip_address
