/*
 * Brings a kit release into the local cache for a signed-in user. Prepare checks the request and
 * binds the session's token to a client; the manifest is then resolved, and a cached copy with the
 * same digest is used before anything is downloaded. When resolving or downloading fails, Fallback
 * decides whether a verified cached release may stand in, and otherwise returns the original
 * failure. RequiredCLIVersion shares the preparation and the fallback rule but only reads the
 * manifest.
 */
#include "core/remote_registry/materialize.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/cache.h"
#include "secrets/auth/store.h"
#include "platform/fsutil/errors.h"
#include "platform/registryurl/registryurl.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::remote_registry {

namespace {

// Marks the error as needing a login in both cases. An empty cause gives the bare sentinel,
// without a trailing detail.
Error NeedLogin(const Error& cause) {
  if (!cause) return ErrRemoteLoginRequired().WithLoginRequired();
  return Errorf("{}: {}", ErrRemoteLoginRequired(), cause).WithLoginRequired();
}

Result<auth::Session> StoredSession() {
  auto store = auth::DefaultStore();
  if (!store.ok()) return NeedLogin(store.error());
  auto s = store.value().LoadCLI();
  if (!s.ok()) {
    // No saved session just means nobody has signed in, so the file error is left out; other load
    // failures keep their cause.
    if (fsutil::IsNotExist(s.error())) return NeedLogin(Error());
    return NeedLogin(s.error());
  }
  return s;
}

struct Prepared {
  std::string kit;
  std::string runtime;
  std::string channel;
  Client client;
};

// The order matters: the client gets the token only after the session has named its registry and
// CheckSessionRegistry has accepted the resolved one. On success the channel is trimmed,
// lower-cased and not empty, so " Beta " becomes "beta".
Result<Prepared> Prepare(const MaterializeParams& p, const auth::Session& session) {
  if (strutil::TrimSpace(session.Token).empty()) return Error::New("auth: session token is empty");
  ZV_TRY_STATUS(kitsource::KitID(p.KitName).Validate());
  ZV_ASSIGN_OR_RETURN(std::string runtime, RemoteRuntimeFromTargets(p.Targets));
  const std::string registry = registryurl::Resolve(p.RegistryURL);
  // The token goes only to the registry the session was made for, so a
  // session that does not say which one is not used at all.
  if (strutil::TrimSpace(session.RegistryURL).empty()) {
    return NeedLogin(
        Error::New("the saved session does not record its registry; run `zv login` again"));
  }
  ZV_TRY_STATUS(auth::CheckSessionRegistry(registry, session));
  Prepared out{p.KitName, runtime, "", NewClient(registry, session.Token)};
  out.channel = strutil::ToLower(strutil::TrimSpace(p.Channel));
  if (out.channel.empty()) out.channel = "stable";
  // A blank version leaves whatever NewClient put in the client.
  if (!strutil::TrimSpace(p.CurrentVersion).empty()) {
    out.client.CurrentCLIVersion = std::string(strutil::TrimSpace(p.CurrentVersion));
  }
  return out;
}

Materialized FromRelease(const std::string& root, const Manifest& m,
                         std::vector<std::string> notices) {
  Materialized out;
  out.Root = root;
  out.provenance.Origin = "remote";
  out.provenance.RegistryVersion = m.Version;
  out.provenance.Channel = m.Channel;
  out.provenance.RequiredCLIVersion = m.RequiredCLIVersion;
  out.provenance.SourceCommit = m.SourceCommit;
  out.provenance.ArtifactSHA256 = m.ArtifactSHA256;
  out.provenance.Runtime = m.Runtime;
  out.Notices = std::move(notices);
  return out;
}

// The verified cached release to use when the registry cannot be reached;
// the original failure when there is none.
Result<Materialized> Fallback(const Prepared& pr, const MaterializeParams& p, const Error& cause) {
  // Checked before the cache is read, so a refused manifest or artifact cannot be replaced by an
  // older cached release.
  if (!AllowsOfflineCacheFallback(cause)) return cause;
  auto cached = VerifiedCachedKitRuntimeVersionRootAndManifest(
      pr.kit, pr.runtime, p.Version, pr.channel, pr.client.Keys, pr.client.CurrentCLIVersion,
      kMaxArtifactBytes);
  // Trouble with the cache is not reported; the caller learns why the registry failed, which is
  // what started the search.
  if (!cached.ok() || !cached.value().Found) return cause;
  const Manifest& m = cached.value().manifest;
  // The cache follows the same downgrade rule as the registry: with 1.3.0 installed and nothing
  // pinned, a cached 1.2.0 is not used.
  if (OlderThanInstalled(p.Version, p.InstalledVersion, m.Version)) return cause;
  std::string notice = fmt::format(
      "the kit registry could not be reached, so the verified cached {} {} is used ({})", pr.kit,
      m.Version, cause.Message());
  return FromRelease(cached.value().Root, m, {std::move(notice)});
}

}  // namespace

// With nothing pinned and 1.3.0 installed, 1.2.9 gives true. Pinning any version gives false,
// since the user chose it, and so does a version that does not match ValidVersion, because it
// cannot be ordered reliably.
bool OlderThanInstalled(std::string_view pinned, std::string_view installed,
                        std::string_view candidate) {
  if (!strutil::TrimSpace(pinned).empty()) return false;
  const std::string inst(strutil::TrimSpace(installed));
  if (!ValidVersion(inst) || !ValidVersion(candidate)) return false;
  return versioncmp::Compare(candidate, inst) < 0;
}

Result<Manifest> ResolveKeepingInstalled(
    std::string_view kit, std::string_view pinned, std::string_view installed,
    const std::function<Result<Manifest>(std::string_view version)>& resolve) {
  auto m = resolve(pinned);
  if (m.ok() && OlderThanInstalled(pinned, installed, m.value().Version)) {
    return NewInstalledVersionNewerError(
        {std::string(kit), std::string(strutil::TrimSpace(installed)), m.value().Version});
  }
  return m;
}

// Lists the refusals and lets everything else through, so a new kind of refusal must be added here
// or it would be answered from the cache. A RegistryError with status 503 allows the fallback; one
// with 404 is a real answer and does not.
bool AllowsOfflineCacheFallback(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, ErrInvalidManifest()) || errors::Is(err, ErrManifestRequiresNewer()) ||
      errors::Is(err, ErrInvalidArtifact()) || errors::Is(err, ErrUnsafeArchive()) ||
      errors::As<InstalledVersionNewerError>(err) != nullptr) {
    return false;
  }
  if (errors::Is(err, errors::ErrCanceled())) return false;
  if (const RegistryError* re = errors::As<RegistryError>(err)) {
    return re->StatusCode >= 500 && re->StatusCode <= 599;
  }
  return true;
}

Result<Materialized> Materialize(const ctx::Context& ctx, const MaterializeParams& p) {
  ZV_ASSIGN_OR_RETURN(auth::Session s, StoredSession());
  return MaterializeWithSession(ctx, p, s);
}

Result<Materialized> MaterializeWithSession(const ctx::Context& ctx, const MaterializeParams& p,
                                            const auth::Session& session) {
  ZV_ASSIGN_OR_RETURN(Prepared pr, Prepare(p, session));
  // The lambda lives inside pr.client and refers to pr and ctx, so pr must stay where it is while
  // the client is in use. It passes m.Version and not the requested one, so that the same release
  // is resolved even if the channel has moved on.
  pr.client.Reresolve = [&](const Manifest& m) {
    return pr.client.ResolveRuntime(ctx, pr.kit, pr.runtime, pr.channel, m.Version);
  };
  auto resolved =
      ResolveKeepingInstalled(pr.kit, p.Version, p.InstalledVersion, [&](std::string_view v) {
        return pr.client.ResolveRuntime(ctx, pr.kit, pr.runtime, pr.channel, v);
      });
  if (!resolved.ok()) return Fallback(pr, p, resolved.error());
  const Manifest& m = resolved.value();

  // The same signed release already in the verified cache needs no download.
  auto cached = VerifiedCachedKitRuntimeVersionRootAndManifest(
      pr.kit, pr.runtime, m.Version, pr.channel, pr.client.Keys, "", kMaxArtifactBytes);
  // The version alone is not enough: the digest shows that the cached release has the same
  // artifact as the manifest just resolved. A failed lookup is no error here and leads to the
  // download.
  if (cached.ok() && cached.value().Found &&
      cached.value().manifest.ArtifactSHA256 == m.ArtifactSHA256) {
    return FromRelease(cached.value().Root, m, m.Notices);
  }

  auto bytes = pr.client.Download(ctx, kMaxArtifactBytes, m);
  // A network failure may still end in a cached release, while an artifact refused as invalid
  // comes back as the error. A failure to store the archive, below, is returned directly without
  // trying the fallback.
  if (!bytes.ok()) return Fallback(pr, p, bytes.error());
  ZV_ASSIGN_OR_RETURN(std::string root,
                      MaterializeArchiveToCache(bytes.value(), kMaxArtifactBytes, m));
  return FromRelease(root, m, m.Notices);
}

Result<std::string> RequiredCLIVersion(const ctx::Context& ctx, const auth::Session* session,
                                       const MaterializeParams& p) {
  // Declared outside the if because session may point at it until the function returns.
  auth::Session stored;
  if (session == nullptr) {
    ZV_ASSIGN_OR_RETURN(stored, StoredSession());
    session = &stored;
  }
  ZV_ASSIGN_OR_RETURN(Prepared pr, Prepare(p, *session));
  // Calls the client directly and not through ResolveKeepingInstalled, so a release older than the
  // installed one is still reported here.
  auto m = pr.client.ResolveManifest(ctx, pr.kit, pr.runtime, pr.channel, p.Version, "inspect");
  if (m.ok()) return m.value().RequiredCLIVersion;
  if (!AllowsOfflineCacheFallback(m.error())) return m.error();
  // Without a pinned version the cache is asked for the installed one: Version empty and
  // InstalledVersion 1.4.0 looks up 1.4.0.
  const std::string want = !p.Version.empty() ? p.Version : p.InstalledVersion;
  auto cached = VerifiedCachedKitRuntimeManifest(pr.kit, pr.runtime, want, pr.channel,
                                                 pr.client.Keys, kMaxArtifactBytes);
  if (cached.ok() && cached.value().Found) return cached.value().manifest.RequiredCLIVersion;
  return m.error();
}

}  // namespace zv::remote_registry
