/*
 * Turns the error of a failed request into a report that names the host and the class of failure,
 * and lists the hosts to allow through a firewall. Wrap takes the host from HostOf and the class
 * from ClassifyText, then strips the URL's query from the text. AllowlistHosts uses HostOf too.
 * The functions keep no state between calls.
 */
#include "platform/netdiag/netdiag.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "base/strutil/strutil.h"
#include "platform/httpx/httpx.h"

namespace zv::netdiag {

namespace {

// Where kit artifacts are served from (the object storage's hosts).
constexpr std::string_view kArtifactStorageHost = "*.r2.cloudflarestorage.com";

bool AnyOf(std::string_view text, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return strutil::Contains(text, m); });
}

// Cuts each exact occurrence of url in text at its first ? or #; a url with neither leaves the
// text unchanged.
std::string WithoutQueries(std::string text, std::string_view url) {
  const size_t q = url.find_first_of("?#");
  if (q == std::string_view::npos) return text;
  return strutil::ReplaceAll(text, url, url.substr(0, q));
}

}  // namespace

// The order of the tests decides, as one text can hold several markers. "proxyconnect tcp:
// connection refused" is proxy_unreachable, not connection_refused; an expired certificate is
// tested before the general "x509:", and "tls:" comes last because certificate errors often
// contain it. New markers must be in lower case.
std::string ClassifyText(std::string_view raw) {
  const std::string t = strutil::ToLower(raw);
  if (strutil::Contains(t, "proxyconnect")) return "proxy_unreachable";
  if (strutil::Contains(t, "proxy authentication required")) return "proxy_auth_required";
  if (strutil::Contains(t, "proxy") && AnyOf(t, {"refused", "forbidden"})) return "proxy_refused";
  if (strutil::Contains(t, "x509: certificate has expired")) return "tls_expired";
  if (AnyOf(t, {"x509:", "certificate signed by unknown authority", "certificate is not trusted",
                "certificate is valid for", "certificate verify failed"}))
    return "tls_untrusted";
  if (AnyOf(t, {"no such host", "server misbehaving", "no address associated with hostname",
                "temporary failure in name resolution", "name or service not known"}))
    return "dns";
  if (AnyOf(t, {"connection refused", "actively refused"})) return "connection_refused";
  if (AnyOf(t, {"connection reset", "forcibly closed"})) return "connection_reset";
  if (AnyOf(t, {"network is unreachable", "no route to host", "unreachable network",
                "unreachable host"}))
    return "network_unreachable";
  if (AnyOf(t, {"tls handshake timeout", "i/o timeout", "deadline exceeded", "timeout awaiting",
                "did not properly respond", "timed out", "made no progress"}))
    return "timeout";
  if (AnyOf(t, {"tls:", "first record does not look like a tls handshake"})) return "tls";
  return "unknown";
}

std::string HostOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address contains colons, so it is taken from between the brackets: "[::1]:80" gives
  // "::1". Without the closing bracket the result is empty.
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return strutil::ToLower(rest.substr(0, rest.find(':')));
}

Error Wrap(const Error& err, std::string_view url) {
  if (!err) return err;
  const bool network = errors::Is(err, httpx::ErrNetwork()) || errors::Is(err, httpx::ErrNoProgress());
  // An error that already carries an UnreachableError is not given a second "cannot reach" prefix.
  // If url has a query or fragment, the error is still wrapped in a cleaned text, with the
  // original as its cause.
  if (!network || errors::As<UnreachableError>(err) != nullptr) {
    if (url.find_first_of("?#") == std::string_view::npos) return err;
    return Error::Wrapping(WithoutQueries(err.Message(), url), {err});
  }
  UnreachableError u{HostOf(url), ClassifyText(err.Message())};
  // The text must be built before u is moved into the error below.
  std::string text = WithoutQueries(
      fmt::format("cannot reach {} ({}): {}", u.Host, u.Kind, err.Message()), url);
  return Error::Typed(std::move(text), std::move(u), {err});
}

std::vector<std::string> AllowlistHosts(std::string_view registry_url,
                                        std::string_view release_root) {
  std::vector<std::string> out;
  // Skips empty hosts and ones already listed, so two addresses on one host give a list of two
  // entries, with the storage wildcard second.
  auto add = [&](std::string h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  add(HostOf(strutil::TrimSpace(registry_url)));
  add(std::string(kArtifactStorageHost));
  add(HostOf(strutil::TrimSpace(release_root)));
  return out;
}

}  // namespace zv::netdiag
