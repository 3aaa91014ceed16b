// Which addresses the proxy may dial: public unicast only. The refused
// prefixes cover this host, private and shared networks, documentation,
// benchmarking, translation and multicast ranges; an IPv6 address outside
// the global-unicast 2000::/3 is never public.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/egress/egress.h"

namespace zv::egress {

namespace {

namespace ip = boost::asio::ip;

struct Prefix {
  std::array<unsigned char, 16> bytes{};  // IPv4 prefixes in their first four bytes
  bool v4 = false;
  int bits = 0;
};

// A prefix that does not parse stops the process at start-up: the table is
// the proxy's safety and must never be silently short.
Prefix ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec || slash == std::string_view::npos) {
    std::fprintf(stderr, "egress: bad refused prefix %.*s\n", static_cast<int>(text.size()),
                 text.data());
    std::abort();
  }
  Prefix p;
  p.v4 = a.is_v4();
  p.bits = std::atoi(std::string(text.substr(slash + 1)).c_str());
  if (p.v4) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
  } else {
    p.bytes = a.to_v6().to_bytes();
  }
  return p;
}

const std::vector<Prefix>& Refused() {
  static const std::vector<Prefix> kRefused = [] {
    std::vector<Prefix> out;
    for (const char* t :
         {"0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",
          "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",
          "192.88.99.0/24", "192.168.0.0/16",  "198.18.0.0/15",  "198.51.100.0/24",
          "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",    "::/96",
          "::ffff:0:0:0/96", "64:ff9b::/96",   "64:ff9b:1::/48", "100::/64",
          "2001::/23",      "2001:db8::/32",   "2002::/16",      "3fff::/20",
          "5f00::/16",      "fc00::/7",        "fe80::/10",      "fec0::/10",
          "ff00::/8"})
      out.push_back(ParsePrefix(t));
    return out;
  }();
  return kRefused;
}

bool Within(const unsigned char* addr, const Prefix& p) {
  int full = p.bits / 8;
  for (int i = 0; i < full; ++i)
    if (addr[i] != p.bytes[i]) return false;
  int rest = p.bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (addr[full] & mask) == (p.bytes[full] & mask);
}

bool PublicV4(const ip::address_v4& a) {
  auto b = a.to_bytes();
  for (const Prefix& p : Refused())
    if (p.v4 && Within(b.data(), p)) return false;
  return !a.is_loopback() && !a.is_multicast() && !a.is_unspecified() &&
         a != ip::address_v4::broadcast();
}

bool PublicV6(const ip::address_v6& a) {
  auto b = a.to_bytes();
  for (const Prefix& p : Refused())
    if (!p.v4 && Within(b.data(), p)) return false;
  static const Prefix kGlobalUnicast = ParsePrefix("2000::/3");
  if (!Within(b.data(), kGlobalUnicast)) return false;
  return !a.is_loopback() && !a.is_multicast() && !a.is_unspecified() && !a.is_link_local() &&
         !a.is_site_local();
}

}  // namespace

bool Public(std::string_view address) {
  if (address.find('%') != std::string_view::npos) return false;  // a zone
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(address), ec);
  if (ec) return false;
  if (a.is_v4()) return PublicV4(a.to_v4());
  ip::address_v6 v6 = a.to_v6();
  if (v6.scope_id() != 0) return false;
  if (v6.is_v4_mapped()) return PublicV4(ip::make_address_v4(ip::v4_mapped, v6));
  return PublicV6(v6);
}

}  // namespace zv::egress
