// Release resolution: a skill reference to one verified release.
#include <fmt/core.h>
#include <re2/re2.h>

#include <map>

#include "base/strutil/strutil.h"
#include "core/vendrasource/canonical.h"
#include "core/vendrasource/client.h"
#include "install/skilltree/errors.h"
#include "install/skilltree/identity.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::vendrasource {
namespace {

using skillsource::kCodeNoStableRelease;
using skillsource::kCodeNotFound;
using skillsource::kCodeRevoked;
using skillsource::kCodeUnsupported;
using skillsource::kCodeUntrusted;

// Limits on the response body: 1 MiB for a release list and 4 MiB for a manifest.
constexpr int64_t kListLimit = 1 << 20;
constexpr int64_t kManifestLimit = 4 << 20;

// One to 32 characters, starting with a lower-case letter. NoStableRelease uses it to keep odd
// channel names from the listing out of its message.
bool IsChannel(std::string_view c) {
  static const RE2 re("^[a-z][a-z0-9-]{0,31}$");
  return RE2::FullMatch(re2::StringPiece(c.data(), c.size()), re);
}

// One row of the release list as the registry served it. The fields are unchecked, so users test
// state, channel and version themselves.
struct listEntry {
  std::string version, channel, state;
};

std::string Publisher(std::string_view identity) { return skilltree::SplitIdentity(identity).first; }

// Picks the error for a package where LatestVersion found nothing to select. With published beta
// 2.0.0-beta.1, beta 2.0.0-beta.2 and rc 1.9.0-rc.1, the message lists "beta 2.0.0-beta.2, rc
// 1.9.0-rc.1" and suggests 2.0.0-beta.2.
Error NoStableRelease(const std::string& identity, const std::vector<listEntry>& entries) {
  bool published = false;
  std::map<std::string, std::string> best;  // channel -> greatest version, bytewise by channel
  for (const listEntry& e : entries) {
    if (e.state != "published") continue;
    // Set before the shape check, so a package whose published rows are all malformed gets the
    // no-stable-release error instead of not found.
    published = true;
    if (!ValidVersion(e.version) || !IsChannel(e.channel)) continue;
    auto it = best.find(e.channel);
    if (it == best.end() || versioncmp::Compare(e.version, it->second) > 0) best[e.channel] = e.version;
  }
  if (!published) return skillsource::Errorf(kCodeNotFound, "{} has no published release", identity);
  if (best.empty())
    return skillsource::Errorf(kCodeNoStableRelease,
                               "{} has no published stable release; name a version to select a prerelease or "
                               "another channel",
                               identity);
  std::vector<std::string> shown;
  std::string example;
  for (const auto& [channel, version] : best) {
    shown.push_back(channel + " " + version);
    // The example is the greatest version over all channels; on a tie the channel that sorts first
    // keeps it.
    if (example.empty() || versioncmp::Compare(version, example) > 0) example = version;
  }
  return skillsource::Errorf(kCodeNoStableRelease,
                             "{} has no published stable release; latest per channel: {}; a version must be named to "
                             "select one, for example: zv skills install {}@{} --source vendra",
                             identity, strutil::Join(shown, ", "), identity, example);
}

}  // namespace

// The prefix and exactly 64 lower-case hex digits; upper-case hex is refused.
bool IsTreeDigest(std::string_view d) {
  static const RE2 re("^sha256:[0-9a-f]{64}$");
  return RE2::FullMatch(re2::StringPiece(d.data(), d.size()), re);
}

// Escapes one path segment or query value, so a slash becomes %2F, unlike in EscapeSegments. A
// space becomes a plus sign in a query and %20 in a path. A literal plus is escaped in both:
// version 1.0.0+b1 gives 1.0.0%2Bb1.
std::string Escape(std::string_view s, bool query) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The NUL bytes keep the parts apart; joined directly, "a/b1" with "2" and "a/b" with "12" would
// give the same key. They are pushed one by one because a C string literal would end at the NUL.
std::string ReleaseGroup(const std::string& identity, const std::string& version) {
  std::string g = "release";
  g.push_back('\0');
  g += identity;
  g.push_back('\0');
  g += version;
  return g;
}

// The identity goes in unescaped. LatestVersion uses this one string both to fetch the list and to
// drop its cached copy, so the two must stay equal.
std::string ReleaseListPath(const std::string& identity) { return "/api/v1/packages/" + identity + "/releases"; }

// Gives an error a contract code and a context prefix, and keeps the original as detail. A
// VerifyError brings its own code and message.
Error Classify(const Error& err, std::string_view context) {
  std::string code, message;
  if (const VerifyError* v = VerifyErrorOf(err)) {
    code = v->ContractCode();
    message = v->Message();
  } else {
    code = skillsource::CodeOf(err);
    // An error that carries no code counts as untrusted, so an unforeseen failure is not reported
    // as something milder.
    if (code.empty()) code = std::string(kCodeUntrusted);
    message = err.Message();
  }
  return skillsource::WrapDetail(code, err, fmt::format("{}: {}", context, message));
}

// The kit rules apply when the caller asks for a kit base and the publisher is zolvane; every
// other identity is held to the vendra rules.
Status CheckIdentity(std::string_view identity, bool kitBase) {
  const std::string provider = kitBase && Publisher(identity) == "zolvane" ? "kit" : "vendra";
  if (Status err = skilltree::CheckPublisher(identity, provider)) return Classify(err, "identity");
  return {};
}

// Checks the reference against itself and the configured host. Resolve and CheckRelease call it
// before they obtain a token, which is what lets its messages say that nothing was sent. Once it
// passes, a locked reference has both a version and a digest.
Status Client::CheckReference(const skillsource::Reference& ref) const {
  ZV_TRY_STATUS(CheckIdentity(ref.Identity, ref.KitBase));
  if (ref.KitBase && !ref.Locked)
    return skillsource::Errorf(kCodeUntrusted, "a kit base lookup of {} must come from a lock; nothing was sent",
                               ref.Identity);
  // A recorded lock host is compared even when the reference is not locked, so a lock made against
  // one registry is not replayed against another.
  if (ref.Locked || !ref.LockHost.empty()) {
    Result<std::string> lockHost = NormalizeHost(ref.LockHost);
    if (!lockHost.ok() || *lockHost != host_)
      return skillsource::Errorf(kCodeUntrusted,
                                 "the lock records host {}, not the configured host {}; nothing was sent",
                                 strutil::Quote(ref.LockHost), strutil::Quote(host_));
  }
  if (!ref.Version.empty() && !ValidVersion(ref.Version))
    return skillsource::Errorf(kCodeNotFound, "version {} is not a SemVer version", strutil::Quote(ref.Version));
  if (!ref.Digest.empty()) {
    if (!IsTreeDigest(ref.Digest))
      return skillsource::Errorf(kCodeNotFound, "digest {} is not a sha256 tree digest", strutil::Quote(ref.Digest));
    // The digest request in FetchManifest also carries the version, so a digest alone cannot be
    // looked up.
    if (ref.Version.empty())
      return skillsource::Errorf(kCodeUnsupported, "a Vendra digest reference needs its version");
  }
  if (ref.Locked && ref.Digest.empty())
    return skillsource::Errorf(kCodeUntrusted,
                               "a locked Vendra reference must pin its release digest; nothing was sent");
  return {};
}

// Finds the version to use when the reference names none: the greatest published one on the stable
// channel without a prerelease part. If there is none, the error explains what the package does
// offer.
Result<std::string> Client::LatestVersion(const ctx::Context& ctx, const std::string& tok,
                                          const std::string& identity) {
  const std::string path = ReleaseListPath(identity);
  Result<response> r = get(ctx, tok, path, kListLimit, true);
  if (!r.ok()) {
    // The registry answered that the package is revoked, so the cached list must not be used
    // again.
    if (skillsource::CodeOf(r.error()) == kCodeRevoked) MetaDrop(path);
    return r.error();
  }
  Result<json::Value> doc = ParseJSON(r->body);
  const json::Value* releases = doc.ok() && doc->is_object() ? doc->Get("releases") : nullptr;
  if (releases == nullptr || !releases->is_array())
    return skillsource::Errorf(kCodeUntrusted, "the release list of {} is malformed", identity);
  // Cached after the document has proved to hold a release array, so a malformed answer is not
  // kept. An answer that came from the cache is not written back.
  if (!r->cached) MetaPut(r->group, r->path, r->fingerprint, *r);
  std::vector<listEntry> entries;
  for (const json::Value& e : releases->as_array())
    entries.push_back({e.GetString("version"), e.GetString("channel"), e.GetString("state")});
  // Points into entries, which must not grow or be reordered from here on.
  const listEntry* newest = nullptr;
  for (const listEntry& e : entries) {
    // A hyphen rules a version out, so 1.4.0-rc.1 is passed over even when its channel is stable.
    if (e.state != "published" || e.channel != "stable" || !ValidVersion(e.version) ||
        e.version.find('-') != std::string::npos)
      continue;
    if (newest == nullptr || CompareCoreVersions(e.version, newest->version) > 0) newest = &e;
  }
  if (newest == nullptr) return NoStableRelease(identity, entries);
  return newest->version;
}

// Compares the response headers with the verified manifest and turns the release state into
// warnings or an error. On success the list is empty or holds "yanked".
Result<std::vector<std::string>> CheckHeaders(const Headers& header, const Release& rel, bool locked) {
  const std::pair<const char*, const std::string*> agreed[] = {{"Artifact-Digest", &rel.ArtifactDigest},
                                                               {"Identity", &rel.Identity},
                                                               {"Release-Digest", &rel.ReleaseDigest},
                                                               {"Version", &rel.Version}};
  for (const auto& [name, want] : agreed) {
    const std::vector<std::string> values = HeaderValues(header, std::string("X-Vendra-") + name);
    // These headers are optional, but one that is present must occur once and equal the manifest's
    // value.
    if (values.empty()) continue;
    if (values.size() > 1 || values.front() != *want)
      return skillsource::Errorf(kCodeUntrusted, "header {}{} disagrees with the verified manifest", "X-Vendra-", name);
  }
  const std::vector<std::string> state = HeaderValues(header, "X-Vendra-Release-State");
  if (state.size() > 1) return skillsource::Errorf(kCodeUntrusted, "header {}Release-State is repeated", "X-Vendra-");
  const std::string value = state.empty() ? "" : state.front();
  // A missing or empty state counts as published.
  if (value.empty() || value == "published") return std::vector<std::string>{};
  if (value == "yanked") {
    // An existing lock keeps working after a yank, with a warning; a new selection is refused
    // below.
    if (locked) return std::vector<std::string>{"yanked"};
    return skillsource::Errorf(kCodeRevoked, "{}@{} is yanked; only a lock that already pins it may use it",
                               rel.Identity, rel.Version);
  }
  if (value == "quarantined") return skillsource::Errorf(kCodeRevoked, "{}@{} is quarantined", rel.Identity, rel.Version);
  // A state this code does not know is refused instead of being taken for published.
  return skillsource::Errorf(kCodeUntrusted, "header {}Release-State names an unknown state", "X-Vendra-");
}

// Fetches one manifest, verifies it and returns the release with its warnings. The steps run from
// signature to identity to headers to kind, each relying on what the one before has proved, and
// the response is cached at the end.
Result<std::pair<Release, std::vector<std::string>>> Client::FetchManifest(const ctx::Context& ctx,
                                                                            const std::string& tok,
                                                                            const std::string& identity,
                                                                            const std::string& version,
                                                                            const std::string& digest, bool locked) {
  // Keys are refreshed before the trust set is taken below, so the signature is judged with what
  // this refresh brought in.
  std::vector<std::string> warnings = RefreshKeysWith(ctx, tok);
  request req;
  req.group = ReleaseGroup(identity, version);
  // Without a digest the release is looked up by version; with one, by digest, and the version
  // goes along in the query.
  req.path = digest.empty() ? "/api/v1/packages/" + identity + "/releases/" + Escape(version, false)
                            : "/api/v1/releases/" + digest + "/manifest?version=" + Escape(version, true);
  req.limit = kManifestLimit;
  req.token = tok;
  req.cache = true;
  // Lets a stale cached answer serve; it is marked with "offline_stale" below and still goes
  // through all the checks.
  req.stale = true;
  req.attempts = 3;
  req.timeout = timeout_;
  // Each failure from the request onwards passes through here with the identity and version asked
  // for.
  auto fail = [&](Error err) { return ForgetIfRevoked(std::move(err), identity, version); };
  Result<response> r = DoRequest(ctx, req);
  if (!r.ok()) return fail(r.error());
  if (r->stale) warnings.push_back("offline_stale");
  const TrustSet keys = trust();
  Result<Release> rel = VerifyManifest(r->body, &keys);
  if (!rel.ok()) return fail(Classify(rel.error(), "manifest verification failed"));
  // A valid signature shows who signed the manifest, not that it is the one requested. Without
  // this comparison another genuine release could be served in its place.
  if (rel->Identity != identity || rel->Version != version || (!digest.empty() && rel->ReleaseDigest != digest))
    return fail(skillsource::Errorf(kCodeUntrusted, "served manifest {}@{} {} does not match the request {}@{}",
                                    rel->Identity, rel->Version, rel->ReleaseDigest, identity, version));
  Result<std::vector<std::string>> headerWarnings = CheckHeaders(r->header, *rel, locked);
  if (!headerWarnings.ok()) return fail(headerWarnings.error());
  if (rel->Kind != "skill")
    return fail(skillsource::Errorf(kCodeUnsupported, "release kind {} is not {}", strutil::Quote(rel->Kind),
                                    strutil::Quote("skill")));
  // Reached when all checks have passed, so a refused manifest is not stored. An answer read from
  // the cache is not written again.
  if (!r->cached) MetaPut(r->group, r->path, r->fingerprint, *r);
  if (std::string w = RevocationLoadWarning(); !w.empty()) warnings.push_back(w);
  warnings.insert(warnings.end(), headerWarnings->begin(), headerWarnings->end());
  return std::make_pair(std::move(*rel), CompactWarnings(std::move(warnings)));
}

// The label follows from the provider in the manifest: a kit release is labelled with the
// local-dev origin, any other as vendra with no origin.
Result<std::string> ReleaseTrust(const Release& rel) {
  const bool kit = rel.Provider == "kit";
  Result<std::string> label = skilltree::Trust(rel.Identity, kit ? "kit" : "vendra", kit ? skilltree::kOriginLocalDev : "");
  if (!label.ok()) return Classify(label.error(), "identity");
  return label;
}

// Checks the reference, settles the version, fetches the manifest and fills the resolution from
// it.
Result<skillsource::Resolution> Client::Resolve(const ctx::Context& ctx, const skillsource::Reference& ref) {
  ZV_TRY_STATUS(CheckReference(ref));
  ZV_ASSIGN_OR_RETURN(std::string tok, token(ctx));
  std::string version = ref.Version;
  // CheckReference refuses a digest without a version, so no digest is given on this branch and
  // the manifest is fetched by version.
  if (version.empty()) {
    ZV_ASSIGN_OR_RETURN(version, LatestVersion(ctx, tok, ref.Identity));
  }
  ZV_ASSIGN_OR_RETURN(auto loaded, FetchManifest(ctx, tok, ref.Identity, version, ref.Digest, ref.Locked));
  const Release& rel = loaded.first;
  ZV_ASSIGN_OR_RETURN(std::string label, ReleaseTrust(rel));
  skillsource::Resolution out;
  out.Provider = "vendra";
  // Identity, version and digest are taken from the verified manifest, not from the reference.
  out.Identity = rel.Identity;
  out.Version = rel.Version;
  out.TreeDigest = rel.ReleaseDigest;
  out.Trust = std::move(label);
  out.Locked = ref.Locked;
  out.KitBase = ref.KitBase;
  out.Source = {host_, rel.Version, rel.KeyID, rel.ManifestDigest};
  // Moves the second half of the pair; rel refers to the first half and stays intact.
  out.Warnings = std::move(loaded.second);
  return out;
}

}  // namespace zv::vendrasource
