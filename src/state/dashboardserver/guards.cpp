/*
 * Decides whether a listen address, or a request's Host and Origin, stays on the loopback
 * interface. The checks rest on HostOf, which strips the port, and ClassifyIP, which reads an IP
 * literal without any lookup. A bind address is judged as written, whereas ValidateProxyRequest
 * first filters the Host's characters and normalises it, then takes the Origin apart with
 * URLHostPort and holds it to the same test. An empty Error means allowed, and OriginRefusalText
 * turns a refusal into the JSON answer.
 */
#include "state/dashboardserver/guards.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/json/json.h"
#include "base/strutil/strutil.h"

namespace zv::dashboardserver {
namespace {

// net.SplitHostPort's rules: "[v6]:port", or "host:port" with one colon.
bool SplitHostPort(std::string_view in, std::string_view* host) {
  if (!in.empty() && in.front() == '[') {
    size_t close = in.find(']');
    if (close == std::string_view::npos || close + 1 >= in.size() || in[close + 1] != ':')
      return false;
    std::string_view inner = in.substr(1, close - 1);
    if (inner.find('[') != std::string_view::npos) return false;
    // The port's digits are not checked here, just that no further colon or bracket follows:
    // "[::1]:8765" gives "::1", and so does "[::1]:" with its empty port.
    if (in.substr(close + 2).find_first_of(":[]") != std::string_view::npos) return false;
    *host = inner;
    return true;
  }
  size_t colon = in.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = in.substr(0, colon);
  // A second colon means an IPv6 address without brackets. "::1" fails here, and HostOf then
  // returns it whole, which is the right host.
  if (h.find(':') != std::string_view::npos || h.find_first_of("[]") != std::string_view::npos)
    return false;
  if (in.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  *host = h;
  return true;
}

enum class IPKind { kNone, kLoopback, kOther };

// kNone means the text is not an IP literal at all, so the caller must judge it as a name.
IPKind ClassifyIP(std::string_view host) {
  // No textual IP address is longer than 64 characters, so longer input is turned away before it
  // is copied.
  if (host.empty() || host.size() > 64) return IPKind::kNone;
  std::string text(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] == 127 ? IPKind::kLoopback : IPKind::kOther;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, kLoop, 16) == 0) return IPKind::kLoopback;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127) return IPKind::kLoopback;
    return IPKind::kOther;
  }
  return IPKind::kNone;
}

// Applied to request headers, where host names are case-insensitive; bind addresses do not pass
// through here.
std::string Normalise(std::string_view host) {
  return std::string(strutil::TrimSpace(strutil::ToLower(host)));
}

// An empty port is valid, so "host:" is accepted.
bool ValidPort(std::string_view port) {
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Error ErrSecurityViolation(std::string message) {
  std::string summary = message;
  return Error::Typed(message, SecurityViolation{message})
      .WithExitCode(7)
      .WithJSONCode("security_violation")
      .WithPublicSummary(std::move(summary));
}

const SecurityViolation* AsSecurityViolation(const Error& err) {
  return errors::As<SecurityViolation>(err);
}

std::string HostOf(std::string_view hostport) {
  std::string_view host;
  if (SplitHostPort(hostport, &host)) return std::string(host);
  return std::string(hostport);
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || ClassifyIP(host) == IPKind::kLoopback;
}

Error ValidateBindWithTokenHelp(std::string_view bind_addr, std::string_view token,
                                std::string_view hint) {
  std::string host = HostOf(bind_addr);
  IPKind kind = ClassifyIP(host);
  // With a token, any address may be bound. Without one, a name must be exactly "localhost" and an
  // IP must be loopback. ":8765" has an empty host, which is neither, and is refused:
  // HTTPServer::Listen would open it on every IPv4 interface.
  bool allowed = !token.empty() || (kind == IPKind::kNone ? host == "localhost" : kind == IPKind::kLoopback);
  if (allowed) return {};
  return ErrSecurityViolation(fmt::format("security: non-loopback bind {} requires an auth token; {}",
                                          json::Quote(bind_addr, false),
                                          hint.empty() ? std::string_view("set --auth-token") : hint));
}

bool IsNonLoopback(std::string_view addr) {
  std::string host = HostOf(addr);
  if (host == "localhost") return false;
  // Names other than "localhost" and an empty host count as non-loopback, as nothing is resolved
  // to find out more.
  return ClassifyIP(host) != IPKind::kLoopback;
}

Error URLHostPort(std::string_view text, std::string* hostport) {
  // Cleared first, so the output is empty both on an error and when the text has no authority
  // part.
  hostport->clear();
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  size_t colon = text.find(':');
  size_t slash = text.find('/');
  // A colon ends a scheme only when it comes before the first slash; "/a:b" has no scheme.
  bool has_scheme = colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
  std::string_view rest = text;
  if (has_scheme) {
    std::string_view scheme = text.substr(0, colon);
    if (scheme.empty()) return Error::New("missing protocol scheme");
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = scheme[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && !(i > 0 && other)) {
        if (i == 0) return Error::New("first path segment in URL cannot contain colon");
        has_scheme = false;
        break;
      }
    }
    if (has_scheme) rest = text.substr(colon + 1);
  }
  if (rest.substr(0, 2) != "//") return {};  // no authority: an empty host, as for "null"
  std::string_view auth = rest.substr(2);
  size_t end = auth.find_first_of("/?#");
  if (end != std::string_view::npos) auth = auth.substr(0, end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !ValidPort(after.substr(1))))
      return Error::New(fmt::format("invalid port {} after host", json::Quote(after, false)));
  } else {
    size_t c = auth.rfind(':');
    if (c != std::string_view::npos && !ValidPort(auth.substr(c + 1)))
      return Error::New(fmt::format("invalid port {} after host", json::Quote(auth.substr(c), false)));
    for (char ch : auth)
      if (ch == ' ' || ch == '<' || ch == '>' || ch == '"' || ch == '{' || ch == '}' || ch == '|' ||
          ch == '\\' || ch == '^' || ch == '`')
        return Error::New("invalid character in host name");
  }
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] != '%') continue;
    auto hex = [](char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    };
    // Escapes are checked but not decoded, so "%6cocalhost" keeps its spelling and does not equal
    // "localhost".
    if (i + 2 >= auth.size() || !hex(auth[i + 1]) || !hex(auth[i + 2]))
      return Error::New("invalid URL escape");
  }
  *hostport = std::string(auth);
  return {};
}

namespace {

// A Host value names one host and maybe a port: letters, digits, "-", ".",
// "_", and the colons and brackets of an IPv6 literal. A list
// ("127.0.0.1:8766, evil.example") or any other character is refused rather
// than split, since another hop may read the list from its other end.
bool SingleHostValue(std::string_view value) {
  value = strutil::TrimSpace(value);
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Error ValidateProxyRequest(std::string_view host_header, std::string_view origin) {
  // An empty Host passes this character check and is then refused by the loopback test.
  if (!SingleHostValue(host_header))
    return Errorf("proxy: Host {} is not a single host name; request rejected",
                  json::Quote(host_header, false));
  std::string host = Normalise(HostOf(host_header));
  if (!IsLoopbackHost(host))
    return Errorf("proxy: Host {} is not a loopback address; possible DNS-rebind attack",
                  json::Quote(host_header, false));
  // Clients other than browsers usually send no Origin; the Host check alone then decides.
  if (origin.empty()) return {};
  std::string origin_hostport;
  if (URLHostPort(origin, &origin_hostport))
    return Errorf("proxy: malformed Origin header {}", json::Quote(origin, false));
  std::string origin_host = Normalise(HostOf(origin_hostport));
  // An Origin of "null" gives an empty host and is refused here.
  if (!IsLoopbackHost(origin_host))
    return Errorf("proxy: Origin {} is not a loopback address; cross-origin request rejected",
                  json::Quote(origin, false));
  if (origin_host != host)
    return Errorf("proxy: Origin host {} does not match request Host {}",
                  json::Quote(origin_host, false), json::Quote(host, false));
  return {};
}

std::string OriginRefusalText(const Error& refusal) {
  json::Object o;
  o.Set("error", "forbidden");
  // The message quotes header text sent by the client, so it goes through the JSON writer to be
  // escaped.
  o.Set("reason", refusal.Message());
  return json::Compact(json::Value(std::move(o)));
}

}  // namespace zv::dashboardserver
