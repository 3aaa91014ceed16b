/*
 * Chooses between a proxy and a direct connection for one request, from environment variables read
 * afresh on every call. The lookup first picks the variable for the URL's scheme, then lets
 * loopback hosts and the bypass list end it early, and only then takes the proxy address apart.
 * Bypass entries are tried one by one until one matches, as an address range, a single address or
 * a domain name. Hosts are compared as written and no name is resolved, so an address entry
 * matches only a host given as a literal address.
 */
#include "platform/httpx/proxyenv.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/httpx/httpx.h"

namespace zv::httpx {
namespace {

// An empty uppercase variable counts as unset, so the lowercase one still applies.
std::string FirstSet(std::string_view upper, std::string_view lower) {
  std::string v = env::Trimmed(upper);
  return v.empty() ? env::Trimmed(lower) : v;
}

// An address in network byte order. IPv4 fills the first four bytes and the rest stay zero, so two
// addresses of one family can be compared as whole arrays.
struct Net {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

bool ParseIP(const std::string& text, Net* out) {
  if (inet_pton(AF_INET, text.c_str(), out->bytes.data()) == 1) {
    out->family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out->bytes.data()) == 1) {
    out->family = AF_INET6;
    return true;
  }
  return false;
}

// Compares bit by bit from the most significant end: bit 9 of a prefix is bit 6 of byte 1. The
// caller must keep bits within the family's width; zero bits match every address of that family.
bool PrefixMatches(const Net& net, int bits, const Net& ip) {
  if (net.family != ip.family) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((net.bytes[byte] >> bit) & 1) != ((ip.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// One NO_PROXY entry against the host: a CIDR prefix, an address, or a
// name that equals the host or is a parent domain of it.
bool EntryMatches(std::string entry, const std::string& host, int port) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    Net net, ip;
    int bits = 0;
    const std::string len = entry.substr(slash + 1);
    // At most three digits, so stoi can neither throw nor overflow.
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) return false;
    bits = std::stoi(len);
    if (!ParseIP(entry.substr(0, slash), &net) || !ParseIP(host, &ip)) return false;
    // Keeps PrefixMatches inside the 16 bytes, and inside the first four for IPv4.
    if (bits > (net.family == AF_INET ? 32 : 128)) return false;
    return PrefixMatches(net, bits, ip);
  }
  // An optional port: "[v6]:p", "name:p"; a bare IPv6 address has several colons.
  std::string want_port;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') want_port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    want_port = entry.substr(entry.find(':') + 1);
    entry = entry.substr(0, entry.find(':'));
  }
  if (!want_port.empty() && want_port != std::to_string(port)) return false;
  Net a, b;
  // Compared in binary, so different spellings of one IPv6 address are equal. An address entry
  // returns here and never reaches the suffix rules for names.
  if (ParseIP(entry, &a)) return ParseIP(host, &b) && a.family == b.family && a.bytes == b.bytes;
  // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com
  // itself.
  if (strutil::HasPrefix(entry, "*.")) entry = entry.substr(1);
  if (!entry.empty() && entry.front() == '.') return strutil::HasSuffix(host, entry);
  // The added dot keeps "example.com" from matching "badexample.com".
  return host == entry || strutil::HasSuffix(host, "." + entry);
}

}  // namespace

bool NoProxyMatches(std::string_view list, std::string_view host, int port) {
  const std::string h = strutil::ToLower(host);
  for (const std::string& raw : strutil::Split(list, ",")) {
    std::string entry = strutil::ToLower(strutil::TrimSpace(raw));
    if (!entry.empty() && EntryMatches(entry, h, port)) return true;
  }
  return false;
}

Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view scheme, std::string_view host, int port) {
  const std::string value = scheme == "https" ? FirstSet("HTTPS_PROXY", "https_proxy") : FirstSet("HTTP_PROXY", "http_proxy");
  // Direct connections are settled before parsing, so a malformed proxy value is no error for a
  // host that would not use it.
  if (value.empty() || IsLoopbackHost(host)) return std::optional<ProxyURL>();
  if (NoProxyMatches(FirstSet("NO_PROXY", "no_proxy"), host, port)) return std::optional<ProxyURL>();
  std::string text = value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const size_t sep = text.find("://");
  ProxyURL out;
  out.scheme = strutil::ToLower(text.substr(0, sep));
  std::string authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  const bool bad_scheme = out.scheme.empty() || out.scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos;
  if (bad_scheme || authority.find_first_of(" \t\r\n\\%") != std::string::npos)
    return Error::New(fmt::format("invalid proxy address {}", strutil::Quote(value)));
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Error::New(fmt::format("invalid proxy address {}", strutil::Quote(value)));
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Error::New(fmt::format("invalid proxy address {}", strutil::Quote(value)));
      out.port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  // An empty port passes this check and stays empty in the result.
  if (out.port.find_first_not_of("0123456789") != std::string::npos)
    return Error::New(fmt::format("invalid proxy address {}", strutil::Quote(value)));
  out.host = strutil::ToLower(out.host);
  return std::optional<ProxyURL>(std::move(out));
}

}  // namespace zv::httpx
