// Classification of IP addresses by the ranges that outside input must not reach: private and
// reserved networks, and the IPv6 forms that carry an IPv4 address. Pure functions; any thread.
#pragma once

#include <string_view>

namespace qor::ip_address {

// Private or reserved, so that neither the embedding client nor the URL fetcher is pointed at a
// private network: 0/8, 10/8, 100.64/10, 169.254/16, 172.16/12, 192.168/16, fe80::/10, fec0::/10,
// fc00::/7, and IPv6 forms that carry an IPv4 address (embedded_ipv4) judged by that address.
// Loopback passes. The address as text; anything that is not an address is not private.
bool is_private_or_reserved_ip(std::string_view address);
// The same test over the 4 bytes of an IPv4 address and the 16 bytes of an IPv6 address.
bool private_or_reserved_v4(const unsigned char* b);
bool private_or_reserved_v6(const unsigned char* b);

// Parses an IPv4 or IPv6 address in text form and applies the test of its family to its bytes;
// false for anything that is not an address.
using ByteTest = bool (*)(const unsigned char*);
bool test_address(std::string_view address, ByteTest v4, ByteTest v6);

// The four bytes of the IPv4 address that 16 IPv6 address bytes carry: IPv4-mapped
// (::ffff:0:0/96), NAT64 (64:ff9b::/96) or 6to4 (2002::/16); null for other addresses.
const unsigned char* embedded_ipv4(const unsigned char* v6);

}  // namespace qor::ip_address
