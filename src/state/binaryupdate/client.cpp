/*
 * Resolves a release manifest over HTTP and downloads the artifacts it lists, using a document
 * only after its fields and then its signature have passed. A channel request goes through a
 * signed pointer that names the manifest's URL and digest, while a pinned version or a base URL
 * ending in ".json" fetches the manifest directly. Artifact bytes are hashed as they stream to a
 * sink and judged at the end, so a caller must discard what the sink received when the result is
 * an error. NewClient sets the root and keys, and the resolve and download methods leave the
 * client unchanged. The warning writer is shared by the whole process and guarded by a mutex.
 */
#include "state/binaryupdate/client.h"

#include <fcntl.h>
#include <sodium.h>

#include <mutex>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/root.h"
#include "platform/httpx/httpx.h"
#include "platform/netdiag/netdiag.h"
#include "platform/registryurl/registryurl.h"
#include "state/binaryupdate/check.h"
#include "state/binaryupdate/target.h"

namespace zv::binaryupdate {

namespace {

constexpr std::chrono::seconds kDocumentTimeout{60};
constexpr std::chrono::minutes kArtifactTimeout{15};
constexpr std::chrono::seconds kDefaultStall{30};

// Built on first use, so a warning raised while another file's statics are being initialised still
// finds a live mutex.
std::mutex& WarnMu() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the pointer itself so that SetKeyWarningWriter can swap it. Callers must
// hold WarnMu while they read or assign it.
io::Writer*& WarnWriter() {
  static io::Writer* w = &io::Stderr();
  return w;
}

// The lock is held across the write, which keeps lines whole and stops the writer being swapped
// halfway through. A null writer silences warnings, and a failed write is ignored because a
// warning must not change which keys are returned.
void Warn(const std::string& line) {
  std::lock_guard<std::mutex> lock(WarnMu());
  if (WarnWriter() != nullptr) (void)WarnWriter()->Write(line);
}

// Removes all slashes at the end, so "R//" becomes "R" and the paths joined with a leading "/" do
// not get a double one.
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Takes off a single lower-case "v": "v1.4.0" gives "1.4.0", but "vv1" gives "v1".
std::string StripV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

// The status code travels as a typed value beside the text, because AllowsOfflineFallback has to
// tell a 503 from a 404 although both wrap ErrInvalidManifest.
Error NewReleaseError(const httpx::Response& resp, std::string_view resource) {
  ReleaseError r{resp.status, fmt::format("{} {}", resp.status, resp.reason),
                 std::string(resource)};
  std::string text = fmt::format("{}: {} returned {}", ErrInvalidManifest().Message(),
                                 r.Resource, r.Status);
  return Error::Typed(std::move(text), std::move(r), {ErrInvalidManifest()});
}

// A signature that does not verify names the key it was checked with, so
// that a mis-keyed release root is told apart from a tampered document.
Error NameKey(const Error& err, std::string_view what, const std::string& key_id) {
  // The whole message is compared, so the key name is added just to the bare error of a failed
  // signature check. An unknown key or undecodable signature already has a longer text and passes
  // through. Wrapping err keeps the cause visible to errors::Is.
  if (!err || err.Message() != ErrSignatureVerification().Message()) return err;
  return Error::Wrapping(fmt::format("{}: {} signed with key {} does not verify", err.Message(),
                                     what, strutil::Quote(key_id)),
                         {err});
}

// One GET of a release document: the body (at most cap+1 bytes) of a 2xx
// answer.
Result<std::string> FetchDocument(const ctx::Context& ctx, const std::string& url,
                                  std::string_view version, std::string_view resource,
                                  int64_t cap) {
  httpx::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "zv/" + std::string(version)}};
  req.timeout = kDocumentTimeout;
  // One byte more than the cap is kept so that an oversized document can be recognised: it arrives
  // as cap + 1 bytes and is reported as too large, whereas cutting at the cap would make it look
  // like broken JSON.
  req.max_body = cap + 1;
  req.truncate_body = true;
  auto resp = httpx::Do(ctx, req);
  if (!resp.ok()) return netdiag::Wrap(resp.error(), url);
  if (resp->status < 200 || resp->status > 299) return NewReleaseError(*resp, resource);
  return std::move(resp->body);
}

Result<ChannelPointer> FetchPointer(const ctx::Context& ctx, const Client& c,
                                    const std::string& url) {
  ZV_ASSIGN_OR_RETURN(std::string body, FetchDocument(ctx, url, c.CurrentVersion,
                                                      "channel pointer", kMaxPointerBytes));
  ZV_ASSIGN_OR_RETURN(ChannelPointer p, DecodeChannelPointer(body));
  // Validation runs before the signature check, so an expired or malformed pointer is reported as
  // such. The pointer reaches the caller only when both succeed.
  ZV_TRY_STATUS(p.Validate());
  ZV_TRY_STATUS(NameKey(p.VerifySignature(c.Keys), "channel pointer", p.Signature.KeyID));
  return p;
}

// The received bytes are kept beside the decoded manifest because the pointer's digest covers
// those exact bytes; encoding the manifest again could give different ones.
struct FetchedManifest {
  Manifest manifest;
  std::string raw;
};

Result<FetchedManifest> FetchManifest(const ctx::Context& ctx, const Client& c,
                                      const std::string& url) {
  ZV_ASSIGN_OR_RETURN(std::string body,
                      FetchDocument(ctx, url, c.CurrentVersion, "manifest", kMaxManifestBytes));
  if (static_cast<int64_t>(body.size()) > kMaxManifestBytes)
    return Errorf("{}: manifest too large", ErrInvalidManifest());
  ZV_ASSIGN_OR_RETURN(Manifest m, DecodeManifest(body));
  ZV_TRY_STATUS(m.Validate());
  ZV_TRY_STATUS(NameKey(m.VerifySignature(c.Keys), "manifest", m.Signature.KeyID));
  return FetchedManifest{std::move(m), std::move(body)};
}

Result<Manifest> ResolveThroughPointer(const ctx::Context& ctx, const Client& c,
                                       const std::string& pointer_url,
                                       const std::string& channel) {
  ZV_ASSIGN_OR_RETURN(ChannelPointer p, FetchPointer(ctx, c, pointer_url));
  // A signature shows who signed the pointer, not that it answers this request, so a correctly
  // signed "stable" pointer served at the "beta" URL is refused here.
  if (p.Channel != channel)
    return Errorf("{}: channel pointer {} does not match requested channel {}",
                  ErrInvalidManifest(), strutil::Quote(p.Channel), strutil::Quote(channel));
  ZV_ASSIGN_OR_RETURN(FetchedManifest f, FetchManifest(ctx, c, p.ManifestURL));
  // Hashing the raw text ties the pointer to one exact file. A manifest that differs just in white
  // space would still verify by signature but fails this test.
  if (Sha256Hex(f.raw) != p.ManifestSHA256)
    return Errorf("{}: immutable manifest digest mismatch", ErrInvalidManifest());
  // Versions are compared as text, not by semver precedence, so the two documents must spell the
  // version identically.
  if (f.manifest.Version != p.Version)
    return Errorf("{}: manifest version {} does not match channel pointer version {}",
                  ErrInvalidManifest(), strutil::Quote(f.manifest.Version),
                  strutil::Quote(p.Version));
  if (f.manifest.Channel != p.Channel)
    return Errorf("{}: manifest channel {} does not match channel pointer {}",
                  ErrInvalidManifest(), strutil::Quote(f.manifest.Channel),
                  strutil::Quote(p.Channel));
  return std::move(f.manifest);
}

std::string ManifestURLFor(std::string_view root, std::string_view channel,
                           std::string_view version) {
  // With root "R/", an empty version and channel " Beta ", the result is
  // "R/channels/beta/binary-update.json"; with version "v1.4.0" it is
  // "R/binaries/1.4.0/binary-update.json". A root ending in ".json" is returned as it is, and both
  // channel and version are ignored.
  const std::string r = TrimTrailingSlashes(root);
  if (strutil::HasSuffix(r, ".json")) return r;
  if (strutil::TrimSpace(version).empty())
    return r + "/channels/" + NormalizeChannel(channel) + "/binary-update.json";
  return r + "/binaries/" + StripV(version) + "/binary-update.json";
}

// Runs one artifact GET, handing the body to sink, and checks the answer.
Result<DownloadResult> FetchArtifact(const ctx::Context& ctx, const Client& c, const Artifact& a,
                                     const std::function<Error(std::string_view)>& sink) {
  const auto stall = c.StallTimeout.count() > 0
                         ? c.StallTimeout
                         : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultStall);
  digest::Sha256 hash;
  int64_t size = 0;
  httpx::Request req;
  req.url = a.URL;
  req.timeout = kArtifactTimeout;
  req.idle = stall;
  req.max_body = kMaxArtifactBytes;
  // Each chunk is counted and hashed before it is handed on, so both checks cover exactly what the
  // sink was offered and the body need not be held in memory here.
  req.body_sink = [&](std::string_view chunk) -> Error {
    hash.Update(chunk);
    size += static_cast<int64_t>(chunk.size());
    return sink(chunk);
  };
  auto resp = httpx::Do(ctx, req);
  if (!resp.ok()) {
    // A stall and an oversized body become ErrInvalidArtifact, which AllowsOfflineFallback
    // refuses, while other transport errors keep their network cause.
    if (errors::Is(resp.error(), httpx::ErrNoProgress()))
      return Errorf("{}: download stalled (no progress for {})", ErrInvalidArtifact(),
                    timefmt::FormatDuration(stall));
    // This case is recognised by the wording of the httpx error, so the two texts have to stay in
    // step.
    if (strutil::Contains(resp.error().Message(), "response body exceeds limit"))
      return Errorf("{}: artifact exceeds size limit", ErrInvalidArtifact());
    return netdiag::Wrap(resp.error(), a.URL);
  }
  if (resp->status < 200 || resp->status > 299)
    return Errorf("{}: artifact returned {} {}", ErrInvalidArtifact(), resp->status,
                  resp->reason);
  // A size below 1 means the length is unknown and skips this test; the digest must match in any
  // case. Artifacts from a validated manifest have a positive size.
  if (a.Size >= 1 && size != a.Size) return Errorf("{}: size mismatch", ErrInvalidArtifact());
  std::string got = hash.HexDigest();
  if (got != a.SHA256) return Errorf("{}: sha256 mismatch", ErrInvalidArtifact());
  return DownloadResult{size, std::move(got)};
}

}  // namespace

// Takes the same lock as Warn, so once this returns no warning is still being written to the old
// writer. The pointer is stored as given, and the writer must stay alive until it is replaced.
io::Writer* SetKeyWarningWriter(io::Writer* w) {
  std::lock_guard<std::mutex> lock(WarnMu());
  io::Writer* old = WarnWriter();
  WarnWriter() = w;
  return old;
}

PublicKeys PublicKeysFromEnv() {
  PublicKeys keys = EmbeddedPublicKeys();
  const std::string id = env::Trimmed("ZOLVANE_BINARY_UPDATE_KEY_ID");
  const std::string b64 = env::Trimmed("ZOLVANE_BINARY_UPDATE_PUBLIC_KEY");
  if (id.empty() || b64.empty()) return keys;
  if (sodium_init() < 0) return keys;
  // The buffer is larger than a key so that a moderately overlong value still decodes and is then
  // refused by its length; one that exceeds the buffer fails in the decoder. Both end in the same
  // warning.
  unsigned char raw[64];
  size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium reports success even if it stopped early, so comparing
  // end with the end of the text is what catches trailing characters.
  if (sodium_base642bin(raw, sizeof raw, b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || len != crypto_sign_PUBLICKEYBYTES) {
    Warn(fmt::format(
        "warning: ignoring release key {} from ZOLVANE_BINARY_UPDATE_PUBLIC_KEY: not the "
        "standard base64 of a 32-byte Ed25519 public key\n",
        strutil::Quote(id)));
    return keys;
  }
  // Assignment replaces an embedded key that has the same id.
  keys[id] = std::string(reinterpret_cast<const char*>(raw), len);
  Warn(fmt::format(
      "warning: trusting release signing key {} from ZOLVANE_BINARY_UPDATE_KEY_ID and "
      "ZOLVANE_BINARY_UPDATE_PUBLIC_KEY\n",
      strutil::Quote(id)));
  return keys;
}

std::string NormalizeChannel(std::string_view channel) {
  std::string c = strutil::ToLower(strutil::TrimSpace(channel));
  return c.empty() ? "beta" : c;
}

std::string ChannelManifestURL(std::string_view root, std::string_view channel) {
  return ManifestURLFor(root, channel, "");
}

std::string PinnedManifestURL(std::string_view root, std::string_view version) {
  return ManifestURLFor(root, "", version);
}

bool AllowsOfflineFallback(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, errors::ErrCanceled())) return false;
  // This test must come before the one for ErrInvalidManifest, which a ReleaseError also wraps. In
  // this order a 503 allows the fallback and a 404 does not; reversed, both would be refused.
  if (const ReleaseError* r = errors::As<ReleaseError>(err)) return r->StatusCode >= 500;
  if (errors::Is(err, ErrInvalidManifest()) || errors::Is(err, ErrInvalidArtifact())) return false;
  // A document that does not verify came from somewhere: a tampered or
  // mis-keyed release root, never an unreachable one.
  if (errors::Is(err, ErrSignatureVerification())) return false;
  // An error that matches none of the cases above counts as an unreachable host.
  return true;
}

// CurrentVersion and StallTimeout keep their defaults. A caller must set CurrentVersion itself if
// the User-Agent header and the required-version check are to use the real version.
Client NewClient(std::string_view root) {
  Client c;
  // The value taken is used as written; only trailing slashes go.
  std::string r(root);
  if (strutil::TrimSpace(r).empty()) r = env::Get("ZOLVANE_BINARY_UPDATE_URL");
  if (strutil::TrimSpace(r).empty()) r = std::string(registryurl::kReleaseRootURL);
  c.BaseURL = TrimTrailingSlashes(r);
  c.Keys = PublicKeysFromEnv();
  return c;
}

Result<Manifest> Client::Resolve(const ctx::Context& ctx, std::string_view channel,
                                 std::string_view pinned_version) const {
  const std::string ch = NormalizeChannel(channel);
  Manifest m;
  if (strutil::TrimSpace(pinned_version).empty() && !strutil::HasSuffix(BaseURL, ".json")) {
    ZV_ASSIGN_OR_RETURN(m, ResolveThroughPointer(ctx, *this, ChannelManifestURL(BaseURL, ch), ch));
  } else {
    // A direct fetch has no pointer digest to compare, so the manifest rests on its own validation
    // and signature, plus the version match when one is pinned. A pin of "v1.4.0" expects the
    // manifest to say "1.4.0".
    ZV_ASSIGN_OR_RETURN(FetchedManifest f,
                        FetchManifest(ctx, *this, ManifestURLFor(BaseURL, ch, pinned_version)));
    m = std::move(f.manifest);
    const std::string want = StripV(pinned_version);
    if (!strutil::TrimSpace(pinned_version).empty() && m.Version != want)
      return Errorf("{}: manifest version {} does not match requested version {}",
                    ErrInvalidManifest(), strutil::Quote(m.Version), strutil::Quote(want));
  }
  ZV_TRY_STATUS(m.CheckRequiredCLIVersion(CurrentVersion));
  return m;
}

Result<Manifest> Client::ResolveDesktopCohort(const ctx::Context& ctx,
                                              std::string_view channel) const {
  const std::string ch = NormalizeChannel(channel);
  const std::string os = PlatformOS(), arch = PlatformArch();
  const std::string target = os + "/" + arch;
  const std::string url = TrimTrailingSlashes(BaseURL) + "/channels/" + ch + "/desktop/" + os +
                          "-" + arch + "/binary-update.json";
  // The steps run inside a lambda so that their early returns end up in one place, where each
  // failure gets the cohort error wrapped around it.
  auto resolved = [&]() -> Result<Manifest> {
    ZV_ASSIGN_OR_RETURN(Manifest m, ResolveThroughPointer(ctx, *this, url, ch));
    ZV_TRY_STATUS(m.CheckRequiredCLIVersion(CurrentVersion));
    std::vector<std::string> missing;
    // Both kinds are looked for before failing, so the message can name everything absent, for
    // example "cli,gui".
    for (const char* kind : {"cli", "gui"}) {
      bool found = false;
      for (const Artifact& a : m.Artifacts) found = found || (a.Kind == kind && a.OS == os && a.Arch == arch);
      if (!found) missing.push_back(kind);
    }
    if (!missing.empty())
      return Errorf("{}: v{} has no {} artifact for {}", ErrInvalidManifest(), StripV(m.Version),
                    strutil::Join(missing, ","), target);
    return m;
  }();
  // Both errors are wrapped: callers can test for an unavailable cohort and still reach the
  // underlying cause.
  if (!resolved.ok())
    return Error::Wrapping(fmt::format("{} for the {} channel ({}): {}",
                                       ErrDesktopCohortUnavailable().Message(), ch, target,
                                       resolved.error().Message()),
                           {ErrDesktopCohortUnavailable(), resolved.error()});
  return resolved;
}

// Holds the whole artifact in memory and returns it only after the size and digest checks pass.
Result<std::string> Client::Download(const ctx::Context& ctx, const Artifact& a) const {
  std::string bytes;
  auto r = FetchArtifact(ctx, *this, a, [&](std::string_view chunk) -> Error {
    bytes.append(chunk);
    return {};
  });
  if (!r.ok()) return r.error();
  return bytes;
}

Result<DownloadResult> Client::DownloadToFile(const ctx::Context& ctx, const Artifact& a,
                                              const std::string& path) const {
  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(pathx::Dir(path)));
  const std::string name = pathx::Base(path);
  // Opening truncates an existing file before the first byte arrives, so its old content is lost
  // even if the download then fails.
  ZV_ASSIGN_OR_RETURN(fsutil::File f,
                      dir.OpenFile(name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  auto r = FetchArtifact(ctx, *this, a, [&](std::string_view chunk) { return f.Write(chunk); });
  // The file is closed before any removal, and the result of closing matters because a delayed
  // write error may appear only there. If the download failed as well, its error is the one
  // returned.
  Error closed = f.Close();
  if (r.ok() && closed) {
    (void)dir.Remove(name);
    return closed;
  }
  if (!r.ok()) (void)dir.Remove(name);
  return r;
}

}  // namespace zv::binaryupdate
