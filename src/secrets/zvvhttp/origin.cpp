/*
 * Reduces origins to one canonical spelling, so that others can compare them as plain strings, and
 * chooses the vault origin that goes with a registry. ParseOrigin does the main work: it cuts the
 * text into scheme, authority and tail, has SplitAuthority part host from port, and rebuilds the
 * result from the checked pieces. VaultOriginForRegistry relies on that form when it matches the
 * known registries.
 */
#include "secrets/zvvhttp/origin.h"

#include <cctype>

#include "base/strutil/strutil.h"
#include "platform/httpx/httpx.h"
#include "platform/registryurl/registryurl.h"

namespace zv::zvvhttp {

namespace {

// The host without its port and without the brackets of an IPv6 literal;
// empty when the authority's host part is malformed.
struct Authority {
  std::string host;  // as written, brackets included
  std::string port;  // digits after ":", empty when none
  bool has_colon = false;
};

bool SplitAuthority(std::string_view auth, Authority* out) {
  // Brackets are handled first because an IPv6 literal has colons of its own: "[::1]:8080" gives
  // host "[::1]" and port "8080", while "[::1]x" is refused.
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    out->host = std::string(auth.substr(0, close + 1));
    std::string_view rest = auth.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    out->has_colon = true;
    out->port = std::string(rest.substr(1));
  } else {
    const size_t colon = auth.rfind(':');
    out->host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) {
      out->has_colon = true;
      out->port = std::string(auth.substr(colon + 1));
    }
  }
  for (char c : out->port)
    if (c < '0' || c > '9') return false;
  // An authority such as ":80" has a port but no host.
  return !out->host.empty();
}

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) { return httpx::IsLoopbackHost(Unbracketed(host)); }

Result<std::string> ParseOrigin(std::string_view text) {
  const std::string t(strutil::TrimSpace(text));
  if (t.empty()) return ErrInvalidOrigin();
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7e) return ErrInvalidOrigin();
  const size_t sep = t.find("://");
  if (sep == std::string::npos || sep == 0) return ErrInvalidOrigin();
  const std::string scheme = strutil::ToLower(t.substr(0, sep));
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return ErrInvalidOrigin();
  std::string_view rest = std::string_view(t).substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Nothing after the authority but one "/": no path, query (not even a
  // bare "?") or fragment.
  if (!tail.empty() && tail != "/") return ErrInvalidOrigin();
  if (auth.empty() || auth.find('@') != std::string_view::npos) return ErrInvalidOrigin();
  Authority a;
  if (!SplitAuthority(auth, &a)) return ErrInvalidOrigin();
  std::string host = strutil::ToLower(a.host);
  // SplitAuthority has ensured that the host is not empty, which back() needs. "example.com." and
  // "example.com:" are both refused.
  if (host.back() == '.' || (a.has_colon && a.port.empty())) return ErrInvalidOrigin();
  // Refuses port 0 and spellings such as "0443", which would give one port two forms.
  if (!a.port.empty() && a.port.front() == '0') return ErrInvalidOrigin();
  std::string port = a.port;
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  // Plain http is accepted for loopback hosts only, and any scheme besides http and https ends
  // here.
  if (scheme != "https" && !(scheme == "http" && IsLoopbackHost(host))) return ErrInvalidOrigin();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

bool OriginIsLoopback(std::string_view origin) {
  auto u = httpx::ParseURL(origin);
  return u.ok() && httpx::IsLoopbackHost(u->host);
}

Result<std::string> VaultOriginForRegistry(std::string_view registry_url,
                                           std::string_view vault_url) {
  // An explicit vault URL wins outright; if it is malformed, its error is returned and the
  // registry is not consulted.
  if (!strutil::TrimSpace(vault_url).empty()) return ParseOrigin(vault_url);
  auto registry = ParseOrigin(registry_url);
  if (registry.ok()) {
    if (*registry == registryurl::kProductionURL) return std::string(kProductionVaultOrigin);
    if (*registry == registryurl::kStagingURL) return std::string(kStagingVaultOrigin);
  }
  // Reached by an unknown registry and by one that does not parse, whose own error is not passed
  // on.
  return ErrNoKnownVaultOrigin();
}

}  // namespace zv::zvvhttp
