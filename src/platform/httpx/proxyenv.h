// The proxy the environment names for a URL, read the way most programs
// read it: HTTPS_PROXY (or https_proxy) for https URLs, HTTP_PROXY (or
// http_proxy) for http ones, and NO_PROXY (or no_proxy) for the hosts that
// are reached directly. A loopback host is always reached directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::httpx {

struct ProxyURL {
  std::string scheme;  // lower case; "http" when the variable named none
  std::string host;    // without brackets
  std::string port;    // as written, empty when none was
};

// The proxy for scheme://host:port, nullopt for a direct connection, or an
// error when the variable does not parse as a URL.
Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view scheme, std::string_view host, int port);

// Whether a NO_PROXY list names host (with port): "*", host names matching
// the host or (".example.com" or "example.com") a parent domain of it, IP
// addresses and CIDR prefixes, each optionally with ":port".
bool NoProxyMatches(std::string_view list, std::string_view host, int port);

}  // namespace zv::httpx
