/*
 * Turns a kit name into a manifest checked against the client's keys, then fetches the artifact
 * and holds its bytes to that manifest. ResolveRuntime and ResolveRuntimeManifest both go through
 * ResolveManifest, and differ in the intent they send and in whether the required program version
 * can refuse the release. Download is a separate step that takes its size and digest from the
 * manifest it is handed, so a caller must pass one that came out of a resolve. The methods are
 * const and keep retry state in locals, so a Client carries nothing over from one call to the
 * next.
 */
#include "core/remote_registry/client.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "state/backups/util.h"
#include "platform/httpx/httpx.h"
#include "platform/registryurl/registryurl.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::remote_registry {

namespace {

constexpr int64_t kMaxResolveBytes = 1 << 20;

std::string StatusText(const httpx::Response& r) {
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

// Keeps the answer twice: as typed fields for code and as one line for people, such as "remote
// registry: registry answered 404 Not Found: no such kit (not_found)". Message and code are left
// out of the text when the body gave none.
Error RegistryRefusal(const httpx::Response& r) {
  RegistryError re;
  re.StatusCode = r.status;
  re.Status = StatusText(r);
  httpx::ErrorBody eb = httpx::ParseErrorBody(r.body);
  re.Code = eb.code;
  re.Message = eb.message;
  std::string text = fmt::format("remote registry: registry answered {}", re.Status);
  if (!re.Message.empty()) text += ": " + re.Message;
  if (!re.Code.empty()) text += fmt::format(" ({})", re.Code);
  // The text must be complete by now, because re is moved from here.
  Error err = Error::Typed(std::move(text), std::move(re));
  if (r.status == 401) err = err.WithLoginRequired();
  return err;
}

Error InvalidArtifact(std::string detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrInvalidArtifact().Message(), detail),
                         {ErrInvalidArtifact()});
}

// The fallback is a phrase that fits the busy message in Download, so an address that does not
// parse still gives a readable sentence.
std::string HostOf(const std::string& url) {
  auto u = httpx::ParseURL(url);
  return u.ok() ? u.value().host : std::string("the artifact host");
}

}  // namespace

Client NewClient(std::string_view url, std::string_view token) {
  Client c;
  c.BaseURL = registryurl::Resolve(url);
  c.Token = std::string(token);
  c.Keys = PublicKeysFromEnv();
  c.CurrentCLIVersion = registryurl::Version();
  return c;
}

// An equal version passes: a kit that needs 1.4.0 installs on 1.4.0, while one that needs 1.5.0 is
// refused there. An empty error means there is no objection.
Error CheckRequiredCLIVersion(const Manifest& m, std::string_view current) {
  if (m.RequiredCLIVersion.empty() || !versioncmp::IsValid(current)) return {};
  if (versioncmp::Compare(m.RequiredCLIVersion, current) <= 0) return {};
  return Error::Wrapping(fmt::format("{}: {} {} needs zv {} or newer (this is zv {})",
                                     ErrManifestRequiresNewer().Message(), m.KitID, m.Version,
                                     m.RequiredCLIVersion, current),
                         {ErrManifestRequiresNewer()});
}

Result<Manifest> Client::ResolveManifest(const ctx::Context& ctx, std::string_view kit,
                                         std::string_view runtime, std::string_view channel,
                                         std::string_view version, std::string_view intent) const {
  ZV_TRY_STATUS(kitsource::KitID(kit).Validate());
  bool known = false;
  for (const std::string& r : SupportedRuntimes()) known = known || r == runtime;
  if (!known) {
    return Error::Wrapping(fmt::format("{}: invalid runtime {}", ErrInvalidManifest().Message(),
                                       strutil::Quote(runtime)),
                           {ErrInvalidManifest()});
  }
  // The lowercased channel is used for the check, the query and the later match against the
  // manifest, so "Stable" and "stable" ask for the same thing. The refusal quotes what the caller
  // typed.
  const std::string ch = strutil::ToLower(channel.empty() ? std::string_view("stable") : channel);
  if (!ValidChannel(ch)) {
    return Error::New(fmt::format("remote registry: invalid channel {}", strutil::Quote(channel)));
  }
  if (!version.empty() && !ValidVersion(version)) {
    return Error::New(fmt::format("remote registry: invalid version {}", strutil::Quote(version)));
  }
  // Every part of the address was checked above, so none needs escaping.
  httpx::Request req;
  std::string path = fmt::format("/api/zolvane/registry/kits/{}/runtimes/{}/resolve?channel={}&intent={}",
                                 kit, runtime, ch, intent);
  if (!version.empty()) path += "&version=" + std::string(version);
  req.url = registryurl::Join(BaseURL, path);
  req.timeout = RequestTimeout;
  req.max_body = kMaxResolveBytes;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "zv/" + registryurl::Version()}};
  if (!Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + Token);
  auto resp = httpx::Do(ctx, req);
  if (!resp.ok()) return Errorf("remote registry: resolve {}: {}", kit, resp.error());
  const httpx::Response& r = resp.value();
  // Any status but 200 is final here; unlike Download, resolving does not retry.
  if (r.status != 200) return RegistryRefusal(r);
  auto doc = json::Decode(r.body);
  if (!doc.ok()) {
    return Error::Wrapping(fmt::format("{}: resolve answer: {}", ErrInvalidManifest().Message(),
                                       doc.error().Message()),
                           {ErrInvalidManifest()});
  }
  const json::Value* mv = doc.value().Get("manifest");
  if (mv == nullptr) {
    return Error::Wrapping(
        fmt::format("{}: resolve answer has no manifest", ErrInvalidManifest().Message()),
        {ErrInvalidManifest()});
  }
  ZV_ASSIGN_OR_RETURN(Manifest m, DecodeManifest(*mv));
  // Nothing from the manifest is acted on until it has passed against Keys. The match check that
  // follows ties it to this request, since a validly signed manifest may still belong to another
  // kit, channel or version.
  ZV_TRY_STATUS(VerifyManifest(m, Keys));
  ZV_TRY_STATUS(CheckManifestMatches(m, kit, runtime, ch, version));
  // The address stands beside the manifest in the answer, not inside it, so the checks above do
  // not cover it. Download therefore relies on the manifest's size and digest, whatever host
  // serves the bytes. An address starting with "/" is taken as relative to BaseURL.
  std::string artifact = doc.value().GetString("artifactUrl");
  if (strutil::HasPrefix(artifact, "/")) artifact = registryurl::Join(BaseURL, artifact);
  m.ArtifactURL = artifact;
  // Notices are optional: a missing or non-array value is ignored, as are blank or non-string
  // elements, and none of these fails the resolve.
  if (const json::Value* n = doc.value().Get("notices"); n != nullptr && n->is_array()) {
    for (const json::Value& e : n->as_array()) {
      if (e.is_string() && !strutil::TrimSpace(e.as_string()).empty())
        m.Notices.push_back(e.as_string());
    }
  }
  return m;
}

Result<Manifest> Client::ResolveRuntime(const ctx::Context& ctx, std::string_view kit,
                                        std::string_view runtime, std::string_view channel,
                                        std::string_view version) const {
  ZV_ASSIGN_OR_RETURN(Manifest m,
                      ResolveManifest(ctx, kit, runtime, channel, version, "install"));
  ZV_TRY_STATUS(CheckRequiredCLIVersion(m, CurrentCLIVersion));
  return m;
}

Result<Manifest> Client::ResolveRuntimeManifest(const ctx::Context& ctx, std::string_view kit,
                                                std::string_view runtime,
                                                std::string_view channel) const {
  return ResolveManifest(ctx, kit, runtime, channel, "", "inspect");
}

Result<std::string> Client::Download(const ctx::Context& ctx, int64_t limit,
                                     const Manifest& manifest) const {
  // Refuses on the declared size before any request is sent.
  if (manifest.ArtifactSize > limit) {
    return InvalidArtifact(fmt::format("artifact of {} bytes exceeds the limit of {} bytes",
                                       manifest.ArtifactSize, limit));
  }
  Manifest m = manifest;
  // These two hold the outcome of the latest failed attempt. The other retry paths reset busy, so
  // after the loop it is set just when the final attempt met a busy host, and then it wins over
  // last.
  Error last;
  std::optional<httpx::Response> busy;
  // At least one try is made; with zero attempts the loop would be skipped and the empty last
  // returned as the failure.
  const int attempts = std::max(1, Attempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      // The wait doubles: with a backoff of 500 ms, attempt 2 waits 500 ms and attempt 3 waits
      // 1000 ms. An error from the sleep ends the download.
      if (Error err = ctx.SleepFor(RetryBackoff * (1 << (attempt - 2)))) return err;
    }
    if (m.ArtifactURL.empty()) return InvalidArtifact("the registry named no artifact address");
    httpx::Request req;
    req.url = m.ArtifactURL;
    req.timeout = DownloadTimeout;
    req.idle = IdleTimeout;
    req.max_body = limit;
    req.headers = {{"User-Agent", "zv/" + registryurl::Version()}};
    auto resp = httpx::Do(ctx, req);
    if (!resp.ok()) {
      busy.reset();
      last = Errorf("remote registry: download {} {}: {}", m.KitID, m.Version, resp.error());
      // A stalled transfer or a finished context is not retried; other network errors are.
      if (errors::Is(resp.error(), ErrNoProgress()) || ctx.Done()) return last;
      if (!errors::Is(resp.error(), httpx::ErrNetwork())) {
        return InvalidArtifact(resp.error().Message());  // over the limit
      }
      continue;
    }
    const httpx::Response& r = resp.value();
    if (r.status == 200) {
      // The length is compared first, so a truncated body is reported as such without being
      // hashed.
      if (static_cast<int64_t>(r.body.size()) != m.ArtifactSize) {
        return InvalidArtifact(fmt::format("artifact is {} bytes, the manifest says {}",
                                           r.body.size(), m.ArtifactSize));
      }
      backups::Sha256 h;
      h.Update(r.body);
      std::string got = h.HexDigest();
      if (got != m.ArtifactSHA256) {
        return InvalidArtifact(fmt::format("artifact SHA-256 {} does not match the manifest's {}",
                                           got, m.ArtifactSHA256));
      }
      // Moves from resp because r is a const reference, and moving from that would copy the whole
      // artifact.
      return std::move(resp.value().body);
    }
    // The address may have expired, so a new one is requested. Version, size and digest must stay
    // the same, or a retry could deliver a different release than the caller chose. The renewal
    // uses up an attempt, and without Reresolve these statuses are final.
    if ((r.status == 403 || r.status == 410) && Reresolve) {
      auto fresh = Reresolve(m);
      if (!fresh.ok()) return fresh.error();
      if (fresh.value().ArtifactSHA256 != m.ArtifactSHA256 ||
          fresh.value().ArtifactSize != m.ArtifactSize || fresh.value().Version != m.Version) {
        return InvalidArtifact("the re-resolved manifest names another artifact");
      }
      m = std::move(fresh).value();
      last = RegistryRefusal(r);
      busy.reset();
      continue;
    }
    // Timeouts, rate limits and server errors may pass, so they are retried. Others, such as 404,
    // end the download at once.
    if (r.status == 408 || r.status == 429 || (r.status >= 500 && r.status <= 599)) {
      busy = r;
      continue;
    }
    return RegistryRefusal(r);
  }
  if (busy) {
    RegistryError re{busy->status, StatusText(*busy), "", ""};
    return Error::Typed(
        fmt::format("{}: {} answered {} ({} attempts); the host is reachable but busy or briefly "
                    "down, so re-run the command in a few minutes",
                    ErrKitHostBusy().Message(), HostOf(m.ArtifactURL), StatusText(*busy), attempts),
        std::move(re), {ErrKitHostBusy()});
  }
  return last;
}

}  // namespace zv::remote_registry
