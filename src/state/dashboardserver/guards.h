// The guards both local servers (the dashboard and the API proxy) and their
// start commands share: who may listen where, and which requests may be
// served. Both servers are for the user's own machine: a listener on an
// address other than loopback needs an auth token, and a request must name
// a loopback Host (a page on another site that rebinds its DNS name to
// 127.0.0.1 names its own host) and, when it carries an Origin, a loopback
// origin of that same host.
//
// The loopback test here is this file's own: exactly "localhost" or a
// loopback IP in plain text (127.0.0.0/8, also IPv4-mapped, or ::1). No
// name is resolved and no other spelling ("LOCALHOST" in a bind address)
// passes, which is stricter than httpx::IsLoopbackHost.
//
// All functions are pure: no state, no I/O, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zv::dashboardserver {

// The payload of a refused bind; the error carries exit code 7, JSON code
// "security_violation" and the message as its public summary.
struct SecurityViolation {
  std::string Message;
};

// The refusal of a bind: an Error whose As<SecurityViolation> is set.
Error ErrSecurityViolation(std::string message);
// The violation in err's chain, or nullptr.
const SecurityViolation* AsSecurityViolation(const Error& err);

// Hints the start commands and servers pass.
inline constexpr std::string_view kDashboardTokenHint = "set --auth-token or ZV_DASHBOARD_TOKEN";
inline constexpr std::string_view kAPITokenHint =
    "set --auth-token, ZV_API_TOKEN, or api.token in config";

// No error when a server may listen on bind_addr (host:port) with this
// token (only its emptiness counts); else "security: non-loopback bind %q
// requires an auth token; <hint>" (hint "set --auth-token" when empty).
Error ValidateBindWithTokenHelp(std::string_view bind_addr, std::string_view token,
                                std::string_view hint);

// True when addr (host:port or a bare host) does not name a loopback host.
bool IsNonLoopback(std::string_view addr);

// The host of host:port as the platform splits it ([::1]:8765 gives ::1),
// or the whole text when it does not split.
std::string HostOf(std::string_view hostport);
// A bare, normalised host: "localhost" or a loopback IP in plain text.
bool IsLoopbackHost(std::string_view host);

// Why a request with this Host header and first Origin value (empty when
// none) must not be served, or no error.
Error ValidateProxyRequest(std::string_view host_header, std::string_view origin);

// The body text of the 403 answer to a refused request:
// {"error":"forbidden","reason":<message as a JSON string>}.
std::string OriginRefusalText(const Error& refusal);

// The host with port of an Origin or other absolute URL text ("" for
// "null"), or an error when it does not parse as a URL.
Error URLHostPort(std::string_view text, std::string* hostport);

}  // namespace zv::dashboardserver
