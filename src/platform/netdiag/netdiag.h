// The network diagnosis of failed requests: which class of network failure
// an error is (DNS, refused, reset, time-out, TLS, proxy), the report that
// names the unreachable host in its place, and the hosts a firewall must
// let through for the registry and the release host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::netdiag {

// A request that never reached its host.
struct UnreachableError {
  std::string Host;  // the request URL's host, without port
  std::string Kind;  // ClassifyText's class
};

// The network class of an error text, by the first marker found in the
// lower-cased text: "proxy_unreachable", "proxy_auth_required",
// "proxy_refused", "tls_expired", "tls_untrusted", "dns",
// "connection_refused", "connection_reset", "network_unreachable",
// "timeout", "tls" or "unknown".
std::string ClassifyText(std::string_view text);

// The error to report for a failed request to url. A network failure
// (httpx's transport failures, a stalled download) that is not already such
// a report becomes "cannot reach <host> (<class>): <cause>", carrying an
// UnreachableError and wrapping the cause; any other error is returned as
// it is. A query or fragment of url is never part of the text.
Error Wrap(const Error& err, std::string_view url);

// The registry address's host, the object storage's wildcard host that
// serves kit artifacts, and the release root's host: in this order,
// without duplicates or empty entries; an address that does not parse
// contributes nothing.
std::vector<std::string> AllowlistHosts(std::string_view registry_url,
                                        std::string_view release_root);

// The host of an absolute URL without user information and port, or "".
std::string HostOf(std::string_view url);

}  // namespace zv::netdiag
