#include "kits/doctorchecks/network.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/netdiag/netdiag.h"
#include "platform/registryurl/registryurl.h"
#include "state/binaryupdate/channel.h"
#include "state/binaryupdate/client.h"

namespace zv::doctorchecks {

namespace {

constexpr const char* kAllowHostsHint =
    "ask IT to allow HTTPS (port 443) to the Zolvane hosts, or set HTTPS_PROXY to your "
    "organization's proxy";
constexpr const char* kAddressHint =
    "if ZOLVANE_REGISTRY_URL or ZOLVANE_BINARY_UPDATE_URL is set, check that it names an Zolvane "
    "host; otherwise report the URL to Zolvane support";
constexpr const char* kProxyCredentialsHint =
    "include proxy credentials in HTTPS_PROXY (http://user:password@proxy:port) or use an "
    "authenticated proxy session";

struct KindText {
  const char* Label;
  const char* Hint;  // "" for none
};

KindText TextOf(const std::string& kind) {
  static const std::map<std::string, KindText> kKinds = {
      {"ok", {"reachable", ""}},
      {"dns", {"DNS lookup failed", kAllowHostsHint}},
      {"tls", {"TLS handshake failed", kAllowHostsHint}},
      {"timeout", {"timed out", kAllowHostsHint}},
      {"filtered", {"refused by a network filter", kAllowHostsHint}},
      {"not_found", {"endpoint not found", kAddressHint}},
      {"tls_expired",
       {"TLS certificate expired or not yet valid (check the system clock)",
        "correct the system date and time; if it is right, ask IT whether a TLS-inspecting proxy "
        "presents an expired certificate"}},
      {"server_error",
       {"server error",
        "the Zolvane service answered with an error; retry later and report the URL to Zolvane "
        "support if it persists"}},
      {"proxy_refused", {"proxy refused the connection", kAllowHostsHint}},
      {"tls_untrusted",
       {"untrusted TLS certificate (typical of a TLS-inspecting proxy)",
        "add your organization's root certificate to the system certificate store (ask IT)"}},
      {"connection_reset",
       {"connection reset during handshake (typical of a domain filter)", kAllowHostsHint}},
      {"proxy_unreachable",
       {"configured proxy unreachable",
        "check that HTTPS_PROXY / HTTP_PROXY names a proxy this machine can reach"}},
      {"unexpected_status", {"unexpected HTTP status", kAddressHint}},
      {"connection_refused", {"connection refused", kAllowHostsHint}},
      {"network_unreachable", {"no network route", kAllowHostsHint}},
      {"proxy_auth_required", {"proxy requires authentication", kProxyCredentialsHint}},
  };
  auto it = kKinds.find(kind);
  return it == kKinds.end() ? KindText{"request failed", ""} : it->second;
}

std::string EnvOr(const char* var, std::string fallback) {
  std::string v(strutil::TrimSpace(env::Get(var)));
  return registryurl::StripUserinfo(v.empty() ? fallback : v);
}

// The update channel of the running build: its release channel, "stable"
// when it names none.
std::string BinaryUpdateChannel() {
  std::string version = registryurl::Version();
  if (version.empty()) version = "dev";
  std::string ch = binaryupdate::CanonicalCLIChannel(binaryupdate::BinaryReleaseChannel(version));
  return ch.empty() ? "stable" : ch;
}

}  // namespace

doctor::CheckResult NetworkResult(const std::vector<remote_registry::Probe>& probes,
                                  const std::vector<std::string>& allowlist) {
  doctor::CheckResult out;
  std::vector<std::string> lines, hints;
  bool all_ok = true, connectivity = false;
  std::string proxy;
  for (const remote_registry::Probe& p : probes) {
    const KindText t = TextOf(p.Kind);
    if (p.Kind == "ok") {
      lines.push_back(fmt::format("{}: reachable ({})", p.Host, p.Status));
    } else if (p.Kind == "not_found" || p.Kind == "unexpected_status" || p.Kind == "server_error") {
      lines.push_back(fmt::format("{}: {} ({}) at {}", p.Host, t.Label, p.Status, p.URL));
    } else {
      connectivity = true;
      lines.push_back(p.Status != 0 ? fmt::format("{}: {} ({})", p.Host, t.Label, p.Status)
                                    : fmt::format("{}: {}", p.Host, t.Label));
    }
    if (p.Kind != "ok") {
      all_ok = false;
      if (*t.Hint != 0 && std::find(hints.begin(), hints.end(), t.Hint) == hints.end())
        hints.emplace_back(t.Hint);
    }
    if (!p.Proxy.empty()) proxy = p.Proxy;
  }
  std::string evidence = strutil::Join(lines, "; ");
  if (!proxy.empty()) evidence += "; via proxy " + proxy;
  else if (connectivity) evidence += "; no proxy configured (HTTPS_PROXY unset)";
  if (!all_ok && !hints.empty()) evidence += ". Next: " + strutil::Join(hints, "; ");
  if (connectivity) evidence += ". Hosts to allow: " + strutil::Join(allowlist, ", ");
  out.Status = all_ok ? doctor::kOK : doctor::kWarn;
  out.Evidence = std::move(evidence);
  json::Array ps;
  for (const remote_registry::Probe& p : probes) ps.push_back(p.ToJSON());
  json::Array hosts;
  for (const std::string& h : allowlist) hosts.push_back(json::Value(h));
  out.Details["probes"] = json::Value(std::move(ps));
  out.Details["allowlist"] = json::Value(std::move(hosts));
  out.Details["proxy"] = json::Value(proxy);
  return out;
}

Error NetworkCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  if (Offline) {
    out.Status = doctor::kSkip;
    out.Evidence = "network check skipped (--offline)";
    return {};
  }
  const std::string registry =
      RegistryBase.empty() ? EnvOr("ZOLVANE_REGISTRY_URL", registryurl::Default()) : RegistryBase;
  const std::string release =
      ReleaseBase.empty()
          ? EnvOr("ZOLVANE_BINARY_UPDATE_URL", std::string(registryurl::kReleaseRootURL))
          : ReleaseBase;
  std::vector<remote_registry::Target> targets = Targets;
  if (targets.empty()) {
    targets.push_back({"registry", registry, "/api/health", {}});
    targets.push_back(
        {"binary_updates", binaryupdate::ChannelManifestURL(release, BinaryUpdateChannel()), "", {}});
  }
  std::vector<remote_registry::Probe> probes(targets.size());
  {
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < targets.size(); ++i) {
      tasks.emplace_back([&, i] {
        ctx::Cancellable c = ctx::WithTimeout(ctx, kProbeTimeout);
        probes[i] = remote_registry::ProbeTarget(c.ctx, HTTPDo, targets[i]);
        c.cancel();
      });
    }
    for (std::thread& t : tasks) t.join();
  }
  out = NetworkResult(probes, netdiag::AllowlistHosts(registry, release));
  return {};
}

}  // namespace zv::doctorchecks
