/*
 * Sends one HEAD request to a target and reduces what happens to a short kind. ProbeTarget cleans
 * the URL, finds the proxy and sends; ClassifyStatus judges an answer, while a transport failure
 * is judged by its message text. Failures are reported in the Probe itself, so a caller can go on
 * to its next target.
 */
#include "core/remote_registry/probe.h"

#include <algorithm>

#include "base/strutil/strutil.h"
#include "platform/httpx/proxyenv.h"
#include "platform/netdiag/netdiag.h"
#include "platform/registryurl/registryurl.h"

namespace zv::remote_registry {

namespace {

// The vendor's content-delivery edge names itself; a 403 or 451 from it
// is the service's own refusal, from anything else a network filter's.
bool FromVendorEdge(const httpx::Response& resp) {
  for (const char* h : {"Server", "Via"}) {
    if (strutil::Contains(strutil::ToLower(resp.Header(h)), "zolvane")) return true;
  }
  return false;
}

// The URL without credentials, query or fragment.
std::string CleanURL(const std::string& url) {
  std::string u = registryurl::StripUserinfo(url);
  if (size_t cut = u.find_first_of("?#"); cut != std::string::npos) u.resize(cut);
  return u;
}

}  // namespace

json::Value Probe::ToJSON() const {
  json::Object o;
  o.Set("role", Role);
  o.Set("host", Host);
  if (!URL.empty()) o.Set("url", URL);
  o.Set("kind", Kind);
  if (Status != 0) o.Set("status", Status);
  if (!Proxy.empty()) o.Set("proxy", Proxy);
  return json::Value(std::move(o));
}

// The order decides. A 403 or 451 from outside the vendor's edge is "filtered" even when expect
// lists it, because the answer did not come from the service. With expect {401}, 401 is "ok", 200
// is "unexpected_status", and 500 still reaches "server_error".
std::string ClassifyStatus(const httpx::Response& resp, const std::vector<int>& expect) {
  const int s = resp.status;
  if ((s == 403 || s == 451) && !FromVendorEdge(resp)) return "filtered";
  if (s == 407) return "proxy_auth_required";
  if (!expect.empty()) {
    if (std::find(expect.begin(), expect.end(), s) != expect.end()) return "ok";
    if (s >= 200 && s <= 299) return "unexpected_status";
  }
  if (s >= 500) return "server_error";
  if (s == 404) return "not_found";
  if (s < 200 || s > 399) return "unexpected_status";
  return "ok";
}

Probe ProbeTarget(const ctx::Context& ctx, const HTTPSender& send, const Target& target) {
  Probe p;
  p.Role = target.Role;
  const std::string full =
      target.Path.empty() ? target.URL : registryurl::Join(target.URL, target.Path);
  p.URL = CleanURL(full);
  p.Host = netdiag::HostOf(p.URL);
  auto url = httpx::ParseURL(p.URL);
  if (!url.ok()) {
    p.Kind = "unknown";
    return p;
  }
  httpx::Request req;
  req.method = "HEAD";
  req.url = p.URL;
  req.timeout = std::chrono::milliseconds(0);
  auto proxy = httpx::ProxyFromEnvironment(url->scheme, url->host, url->port);
  if (proxy.ok() && proxy->has_value()) {
    // Only scheme, host and port are copied, so a user name or password in the proxy setting does
    // not reach the report. An http proxy "proxy.local" without a port becomes "proxy.local:80".
    const httpx::ProxyURL& pu = **proxy;
    const std::string port = pu.port.empty() ? (pu.scheme == "https" ? "443" : "80") : pu.port;
    req.proxy = pu.host + ":" + port;
    p.Proxy = pu.scheme + "://" + req.proxy;
  }
  auto resp = send ? send(ctx, req) : httpx::Do(ctx, req);
  if (!resp.ok()) {
    // A context that is done without a deadline was stopped by the caller, which says nothing
    // about the target.
    if (ctx.Done() && !ctx.Deadline()) {
      p.Kind = "unknown";
      return p;
    }
    std::string kind = netdiag::ClassifyText(resp.error().Message());
    // A cause recognised in the message is more useful than "timeout", so the deadline is named
    // only when the text gave nothing.
    if (kind == "unknown" && ctx.Done()) kind = "timeout";
    p.Kind = kind;
    return p;
  }
  p.Status = resp->status;
  p.Kind = ClassifyStatus(*resp, target.Expect);
  return p;
}

}  // namespace zv::remote_registry
