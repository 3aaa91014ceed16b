/*
 * Lists the user's Vendra pins from the global and project locks and gives each one a status.
 * InstalledVendraReleases supplies the directories and an opener, ListInstalledVendraReleases
 * walks the pins of both scopes, and ReleaseState turns one locked resolve into a status and a
 * detail. Both scopes share one opener result through OnceOpened, so a failed open marks the pins
 * unchecked instead of ending the listing.
 */
#include "kits/skilltransition/installed_releases.h"

#include <algorithm>
#include <optional>

#include "base/io/writer.h"
#include "core/skillsource/errors.h"
#include "kits/skilltransition/locked_sync.h"
#include "kits/skilltransition/registry_client.h"
#include "kits/skilltransition/scope.h"

namespace zv::skilltransition {
namespace {

constexpr const char* kYankedDetail =
    "the release is yanked: a new install refuses it; the installed copy keeps working";
constexpr const char* kStaleDetail = "Vendra is unreachable; the answer came from the local cache";

bool HasWarning(const std::vector<std::string>& warnings, std::string_view w) {
  return std::find(warnings.begin(), warnings.end(), w) != warnings.end();
}

// The registry of one listing: opened on first need, then the provider or
// the opener's error serves every later entry.
struct OnceOpened {
  // Held by reference, so the opener must outlive this object.
  const InstalledOpener& open;  // NOLINT(readability-identifier-naming)
  std::optional<Result<ProviderPtr>>
      opened;  // NOLINT(readability-identifier-naming)
  const Result<ProviderPtr>& get() {
    // An engaged optional means the open was tried, whether or not it worked, so a failure is not
    // retried for each pin.
    if (!opened)
      opened = open ? open()
                    : Result<ProviderPtr>(Error::New("skills: no Vendra opener"));
    return *opened;
  }
};

}  // namespace

json::Value InstalledVendraRelease::ToValue() const {
  json::Object o;
  o.Set("scope", Scope);
  o.Set("identity", Identity);
  o.Set("version", Version);
  o.Set("treeDigest", TreeDigest);
  o.Set("status", Status);
  if (!Detail.empty()) o.Set("detail", Detail);
  return o;
}

std::pair<std::string, std::string> ReleaseState(
    const ctx::Context& ctx, skillsource::Provider& provider, const std::string& identity,
    const std::string& digest, const std::string& version, const std::string& host) {
  skillsource::Reference ref;
  ref.Identity = identity;
  ref.Version = version;
  ref.Digest = digest;
  ref.Locked = true;
  ref.LockHost = host;
  auto res = provider.Resolve(ctx, ref);
  if (res.ok()) {
    // The digest is compared before the warnings are read: a version that now names another tree
    // is an error even if it is also yanked.
    if (res->TreeDigest != digest)
      return {"error", "the locked version now resolves to " + res->TreeDigest};
    // Yanked wins over stale: a cached answer carrying both warnings reports "yanked".
    if (HasWarning(res->Warnings, "yanked")) return {"yanked", kYankedDetail};
    if (HasWarning(res->Warnings, "offline_stale")) return {"unchecked", kStaleDetail};
    return {"ok", ""};
  }
  const std::string code = skillsource::CodeOf(res.error());
  // Both codes report as "revoked"; the message in the detail tells them apart.
  if (code == skillsource::kCodeRevoked || code == skillsource::kCodeUntrusted)
    return {"revoked", res.error().Message() + "; the installed copy keeps working"};
  // Offline says nothing about the release itself, so it is "unchecked" and not "error".
  if (code == skillsource::kCodeOffline) return {"unchecked", res.error().Message()};
  return {"error", res.error().Message()};
}

std::vector<InstalledVendraRelease> ListInstalledVendraReleases(const ctx::Context& ctx,
                                                            const std::string& home,
                                                            const std::string& projectDir,
                                                            bool offline,
                                                            const InstalledOpener& open) {
  std::vector<InstalledVendraRelease> out;
  OnceOpened registry{open, std::nullopt};
  for (const char* scope : {"global", "project"}) {
    auto sc = LoadVendraScope(home, projectDir, scope);
    if (!sc.ok()) {
      // An unreadable scope becomes one entry without identity, and the other scope is still
      // listed.
      out.push_back({scope, "", "", "", "error", sc.error().Message()});
      continue;
    }
    for (const LockedVendra& lp :
         LockedVendraPackages(sc->lock)) {
      InstalledVendraRelease e{scope, lp.identity, lp.version, lp.digest, "", ""};
      // Tested before registry.get(), so an offline listing never calls the opener.
      if (offline) {
        e.Status = "unchecked";
        e.Detail = "offline";
      } else if (const Result<ProviderPtr>& p = registry.get(); !p.ok()) {
        e.Status = "unchecked";
        e.Detail = p.error().Message();
      } else {
        // p from the condition above is still in scope and holds a provider here; the first star
        // unwraps the Result, the second the pointer.
        std::tie(e.Status, e.Detail) =
            ReleaseState(ctx, **p, lp.identity, lp.digest, lp.version, lp.host);
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

Result<std::vector<InstalledVendraRelease>> InstalledVendraReleases(const ctx::Context& ctx,
                                                                    bool offline) {
  ZV_ASSIGN_OR_RETURN(VendraEnv env, NewVendraEnv());
  InstalledOpener open = []() { return OpenVendraClient(io::Discard(), false, nullptr); };
  return ListInstalledVendraReleases(ctx, env.home, env.projectDir, offline, open);
}

}  // namespace zv::skilltransition
