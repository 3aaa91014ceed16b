/*
 * Fetches signed release catalogs over HTTP, verifies them and turns them into listings of
 * releases and their notes. Two catalog formats are parsed into the same Release and Entry types,
 * so filtering and body loading need not know the source. Control runs from LoadCatalog through
 * DecodeDocument and ParseCatalog, then to LoadBody, which accepts notes only when they match the
 * digest in the verified catalog. Verified bytes may be kept in a Cache, and cached data passes
 * the signature or digest check again when read. ListChangelogs and ListReleases report most
 * failures in Status, Reason and Stale, so a partial result can still be shown.
 */
#include "core/remote_registry/changelog.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/remote_registry/manifest.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/httpx/httpx.h"
#include "platform/registryurl/registryurl.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/binaryupdate/channel.h"
#include "state/binaryupdate/client.h"

namespace zv::remote_registry {

namespace {

using binaryupdate::TimePoint;

// Stands in for the summary of a legacy entry, because ParseEntry reads none from that format.
constexpr std::string_view kLegacySummary = "Legacy all-target release metadata";
// Applies to each request on its own, so a full listing that loads many bodies can take much
// longer in total.
constexpr std::chrono::seconds kFetchTimeout{30};

// The order matters: ChangelogTargets indexes its flags by it and returns its result in it. A
// target added here is also needed before AllSelected holds, and so before the legacy catalog is
// tried.
const std::vector<std::string>& AllTargets() {
  static const std::vector<std::string> kAll = {"cli", "app", "kit-torvik", "kit-velcana"};
  return kAll;
}

Error Invalid(std::string detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrInvalidReleaseCatalog().Message(), detail),
                         {ErrInvalidReleaseCatalog()});
}

// Removes one lowercase v only: "v1.2.0" becomes "1.2.0", while "V1.2.0" stays as it is.
std::string StripV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// One entry of either catalog, as the listing needs it.
struct Entry {
  // One of AllTargets, or "all" for an entry from the legacy catalog.
  std::string target;
  std::string summary;
  // As written in the catalog, so it may be relative; ResolveBodyURL makes it absolute before use.
  std::string url;
  // Digest of the notes themselves. It decides whether a body is accepted and also names the
  // body's cache file.
  std::string sha256;
};
struct Release {
  std::string version;
  std::string channel;
  TimePoint published;
  std::vector<Entry> entries;
  // Optional members of the release catalog's entries.
  std::string release_url, manifest_url, source_commit;  // NOLINT(readability-identifier-naming)
  // Empty means the catalog did not say, which ListReleases treats differently from false.
  std::optional<bool> prerelease;                        // NOLINT(readability-identifier-naming)
};
struct Catalog {
  TimePoint generated;  // NOLINT(readability-identifier-naming)
  std::vector<Release> releases;
};

// Reads a string member, treating null like a missing one. With required false, a missing member
// gives "", but a value of another type is still an error. A required value made only of spaces is
// refused, though a good value is returned untrimmed.
Result<std::string> Str(const json::Value& v, std::string_view key, std::string_view where,
                        bool required = true) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) {
    if (required) return Invalid(fmt::format("{} has no {}", where, key));
    return std::string();
  }
  if (!m->is_string()) return Invalid(fmt::format("{}.{} must be a string", where, key));
  if (required && strutil::TrimSpace(m->as_string()).empty())
    return Invalid(fmt::format("{}.{} is empty", where, key));
  return m->as_string();
}

Result<TimePoint> Time(const json::Value& v, std::string_view key, std::string_view where) {
  ZV_ASSIGN_OR_RETURN(std::string text, Str(v, key, where));
  auto t = TimePoint::Parse(text);
  if (!t.ok()) return Invalid(fmt::format("{}.{} is not an RFC 3339 time", where, key));
  return *t;
}

// Checks the embedded signature against the key its keyId names. The key ID only selects among the
// keys the caller supplied, so a document cannot bring a key of its own.
Error VerifySignature(const json::Value& doc, const binaryupdate::PublicKeys& keys) {
  const json::Value* sig = doc.Get("signature");
  if (sig == nullptr || !sig->is_object()) return Invalid("catalog is not signed");
  ZV_ASSIGN_OR_RETURN(std::string alg, Str(*sig, "algorithm", "signature"));
  ZV_ASSIGN_OR_RETURN(std::string key_id, Str(*sig, "keyId", "signature"));
  ZV_ASSIGN_OR_RETURN(std::string value, Str(*sig, "value", "signature"));
  if (alg != "ed25519")
    return Invalid(fmt::format("unsupported signature algorithm {}", strutil::Quote(alg)));
  auto key = keys.find(key_id);
  // The verify call takes a bare pointer and no key length, so a key of the wrong size has to be
  // refused here.
  if (key == keys.end() || key->second.size() != crypto_sign_PUBLICKEYBYTES)
    return Invalid(fmt::format("unknown signing key {}", strutil::Quote(key_id)));
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return Invalid("signature check unavailable");
  unsigned char raw[crypto_sign_BYTES + 8];
  size_t len = 0;
  const char* end = nullptr;
  // Because end is passed, decoding may stop early at an invalid character and still return 0.
  // Comparing end with the end of the text refuses trailing characters, and the length test
  // requires exactly 64 bytes, which is 88 base64 characters.
  if (sodium_base642bin(raw, sizeof raw, value.data(), value.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != value.data() + value.size() || len != crypto_sign_BYTES)
    return Invalid("signature is not the base64 of an Ed25519 signature");
  // The document still holds its signature member here, while SignCatalog has erased it before the
  // same call. SigningBytes must give the same bytes in both cases or no catalog would verify.
  const std::string msg = SigningBytes(doc);
  if (crypto_sign_verify_detached(raw, reinterpret_cast<const unsigned char*>(msg.data()),
                                  msg.size(),
                                  reinterpret_cast<const unsigned char*>(key->second.data())) != 0)
    return Invalid(fmt::format("signature does not verify with key {}", strutil::Quote(key_id)));
  return {};
}

bool IsTarget(std::string_view t) {
  const auto& all = AllTargets();
  return std::find(all.begin(), all.end(), t) != all.end();
}

// A note's address: absolute http(s), or a path below the catalog root.
std::string ResolveBodyURL(const std::string& root, const std::string& url) {
  if (strutil::HasPrefix(url, "http://") || strutil::HasPrefix(url, "https://")) return url;
  std::string_view rel = url;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // Slashes are trimmed on both sides of the joint, so a root ending in "/" and the path
  // "/notes/a.md" still meet in a single slash.
  return TrimSlashes(root) + "/" + std::string(rel);
}

Result<Entry> ParseEntry(const json::Value& v, const std::string& where, bool legacy) {
  Entry e;
  if (legacy) {
    // "all" is not in AllTargets, so a legacy entry is listed only after ListChangelogs adds "all"
    // to the wanted targets. The newer format cannot use the name, since IsTarget refuses it.
    e.target = "all";
    e.summary = std::string(kLegacySummary);
    ZV_ASSIGN_OR_RETURN(e.url, Str(v, "notesUrl", where));
    ZV_ASSIGN_OR_RETURN(e.sha256, Str(v, "notesSha256", where));
  } else {
    ZV_ASSIGN_OR_RETURN(e.target, Str(v, "target", where));
    if (!IsTarget(e.target))
      return Invalid(fmt::format("{} names unknown target {}", where, strutil::Quote(e.target)));
    ZV_ASSIGN_OR_RETURN(e.summary, Str(v, "summary", where));
    ZV_ASSIGN_OR_RETURN(e.url, Str(v, "bodyUrl", where));
    ZV_ASSIGN_OR_RETURN(e.sha256, Str(v, "bodySha256", where));
  }
  // The digest later becomes a file name in Cache::BodyPath, so its form is checked before any
  // path is built from it.
  if (!binaryupdate::ValidDigest(e.sha256))
    return Invalid(fmt::format("{} has an invalid body digest", where));
  return e;
}

// Checks a decoded catalog document and takes its releases. With
// check_expiry a catalog past its expiresAt is refused (a fresh fetch must
// not be a replay of an old one); a cached copy is read regardless.
Result<Catalog> ParseCatalog(const json::Value& doc, std::string_view schema,
                             const std::string& channel, const binaryupdate::PublicKeys& keys,
                             bool check_expiry) {
  if (!doc.is_object()) return Invalid("catalog must be a JSON object");
  // Runs before the other members are read, so everything below works on signed content.
  ZV_TRY_STATUS(VerifySignature(doc, keys));
  ZV_ASSIGN_OR_RETURN(std::string got_schema, Str(doc, "schemaVersion", "catalog"));
  if (got_schema != schema)
    return Invalid(fmt::format("unsupported catalog schema {}", strutil::Quote(got_schema)));
  ZV_ASSIGN_OR_RETURN(std::string product, Str(doc, "product", "catalog"));
  if (product != "zolvane")
    return Invalid(fmt::format("catalog is for product {}", strutil::Quote(product)));
  ZV_ASSIGN_OR_RETURN(std::string ch, Str(doc, "channel", "catalog"));
  // A beta catalog served at the stable address carries a valid signature, and this comparison is
  // what refuses it. The schema test above does the same for the two catalog kinds.
  if (ch != channel)
    return Invalid(fmt::format("catalog is for channel {}, not {}", strutil::Quote(ch),
                               strutil::Quote(channel)));
  ZV_ASSIGN_OR_RETURN(TimePoint generated, Time(doc, "generatedAt", "catalog"));
  ZV_ASSIGN_OR_RETURN(TimePoint expires, Time(doc, "expiresAt", "catalog"));
  if (expires.UnixNanos() <= generated.UnixNanos())
    return Invalid("catalog expires before it was generated");
  // A catalog whose expiry equals the present moment already counts as expired.
  if (check_expiry && expires.UnixNanos() <= TimePoint::Now().UnixNanos())
    return Invalid("catalog has expired");
  const json::Value* releases = doc.Get("releases");
  if (releases == nullptr || !releases->is_array()) return Invalid("catalog has no releases list");
  const bool legacy = schema == kReleaseCatalogSchema;
  Catalog out;
  out.generated = generated;
  // One malformed release refuses the whole catalog instead of being dropped, so a listing never
  // hides a bad entry silently.
  for (size_t i = 0; i < releases->as_array().size(); ++i) {
    const json::Value& r = releases->as_array()[i];
    const std::string where = fmt::format("releases[{}]", i);
    if (!r.is_object()) return Invalid(where + " must be an object");
    Release rel;
    ZV_ASSIGN_OR_RETURN(rel.version, Str(r, "version", where));
    // Versions are stored without a leading v because Filter compares them as plain text with
    // StripV of the requested version.
    if (!versioncmp::IsValid(rel.version) || strutil::HasPrefix(rel.version, "v"))
      return Invalid(fmt::format("{} has invalid version {}", where, strutil::Quote(rel.version)));
    ZV_ASSIGN_OR_RETURN(rel.published, Time(r, "publishedAt", where));
    if (legacy) {
      // Legacy releases take the channel of the catalog, which was checked above. The notes
      // members sit on the release object itself, so it is parsed as its own single entry.
      rel.channel = channel;
      ZV_ASSIGN_OR_RETURN(Entry e, ParseEntry(r, where, true));
      rel.entries.push_back(std::move(e));
      ZV_ASSIGN_OR_RETURN(rel.release_url, Str(r, "releaseUrl", where, false));
      ZV_ASSIGN_OR_RETURN(rel.manifest_url, Str(r, "manifestUrl", where, false));
      ZV_ASSIGN_OR_RETURN(rel.source_commit, Str(r, "sourceCommit", where, false));
      if (const json::Value* pre = r.Get("prerelease"); pre != nullptr && !pre->is_null()) {
        if (!pre->is_bool()) return Invalid(where + ".prerelease must be a boolean");
        rel.prerelease = pre->as_bool();
      }
    } else {
      ZV_ASSIGN_OR_RETURN(rel.channel, Str(r, "channel", where));
      const json::Value* comps = r.Get("components");
      // The list must be present but may be empty; ListChangelogs later leaves out a release
      // without matching components.
      if (comps == nullptr || !comps->is_array())
        return Invalid(where + " has no components list");
      for (size_t j = 0; j < comps->as_array().size(); ++j) {
        const json::Value& c = comps->as_array()[j];
        const std::string cw = fmt::format("{}.components[{}]", where, j);
        if (!c.is_object()) return Invalid(cw + " must be an object");
        ZV_ASSIGN_OR_RETURN(Entry e, ParseEntry(c, cw, false));
        rel.entries.push_back(std::move(e));
      }
    }
    out.releases.push_back(std::move(rel));
  }
  return out;
}

Result<std::string> Fetch(const ctx::Context& ctx, const std::string& url,
                          std::string_view version, int64_t cap, int* status = nullptr) {
  httpx::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "zv/" + std::string(version)}};
  req.timeout = kFetchTimeout;
  req.max_body = cap;
  auto resp = httpx::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // Set before the range test, so the caller learns of a 404 although the call fails. When no
  // response arrives at all the value is left untouched, and the caller's starting value remains.
  if (status != nullptr) *status = resp->status;
  // Redirect statuses that reach this point count as failures too, since only 200 to 299 is
  // accepted.
  if (resp->status < 200 || resp->status > 299)
    return Errorf("{} returned {} {}", url, resp->status, resp->reason);
  return std::move(resp->body);
}

// The signature is checked over bytes rebuilt from the decoded value, so decoding must leave no
// doubt about what was read. A repeated key, of which one value would be lost, is therefore
// refused outright.
Result<json::Value> DecodeDocument(std::string_view bytes) {
  json::DecodeOptions o;
  o.reject_duplicate_keys = true;
  o.reject_invalid_utf8 = true;
  o.max_depth = 16;
  auto v = json::Decode(bytes, o);
  if (!v.ok()) return Invalid(fmt::format("decode catalog: {}", v.error().Message()));
  return v;
}

// The cache: each verified catalog as served, and each verified body under
// its digest.
struct Cache {
  // An empty dir turns the cache off: Store does nothing and Load finds nothing.
  std::string dir;
  bool write = false;

  // The kind keeps the two catalog formats apart, giving names such as changelog-stable.json and
  // release-catalog-stable.json.
  std::string CatalogPath(std::string_view kind, std::string_view channel) const {
    return pathx::Join({dir, fmt::format("{}-{}.json", kind, channel)});
  }
  // Named by content, so releases that share the same notes share one file, and changed notes
  // never overwrite the old ones.
  std::string BodyPath(std::string_view sha) const {
    return pathx::Join({dir, "bodies", sha});
  }
  // Storing is best effort. A full disk or a read-only folder is ignored, because the caller
  // already holds the verified bytes. Callers must verify first, as nothing is checked here.
  void Store(const std::string& path, std::string_view bytes, bool allowed) const {
    if (dir.empty() || !allowed) return;
    if (fsutil::MkdirAll(pathx::Dir(path), 0750)) return;
    (void)fsutil::WriteFileAtomic(path, bytes, 0600);
  }
  // Returns "" for every kind of miss: no cache folder, no file, a read error or a file above cap.
  // An empty cached file looks the same, so callers treat "" as not cached.
  std::string Load(const std::string& path, int64_t cap) const {
    if (dir.empty()) return "";
    auto bytes = fsutil::ReadRegularIfPresent(path);
    if (!bytes.ok() || !bytes->has_value() || static_cast<int64_t>((*bytes)->size()) > cap)
      return "";
    return std::move(**bytes);
  }
};

// A catalog of one kind: fetched and verified (and cached when allowed),
// else read back from the cache and verified again.
struct Loaded {
  Catalog catalog;
  bool ok = false;
  // Callers turn this into the Stale flag of their result.
  bool from_cache = false;
};

Loaded LoadCached(const Cache& cache, std::string_view kind, std::string_view schema,
                  const std::string& channel, const binaryupdate::PublicKeys& keys) {
  Loaded out;
  const std::string cached = cache.Load(cache.CatalogPath(kind, channel), kMaxCatalogBytes);
  if (cached.empty()) return out;
  auto doc = DecodeDocument(cached);
  if (!doc.ok()) return out;
  // Passes false for check_expiry, so an old copy stays usable offline. Signature, schema, product
  // and channel are still checked, which also refuses a cached file signed by a key no longer in
  // use.
  auto cat = ParseCatalog(*doc, schema, channel, keys, false);
  if (!cat.ok()) return out;
  out.catalog = std::move(*cat);
  out.ok = true;
  out.from_cache = true;
  return out;
}

// A failed request, an undecodable document and a failed verification are treated alike: each
// falls through to the cache, or to an empty result when cache_fallback is false. The specific
// error is dropped, and only status tells the caller more.
Loaded LoadCatalog(const ctx::Context& ctx, const Cache& cache, const std::string& url,
                   std::string_view kind, std::string_view schema, const std::string& channel,
                   const binaryupdate::PublicKeys& keys, std::string_view version,
                   bool store_allowed, bool cache_fallback, int* status = nullptr) {
  Loaded out;
  if (auto bytes = Fetch(ctx, url, version, kMaxCatalogBytes, status); bytes.ok()) {
    if (auto doc = DecodeDocument(*bytes); doc.ok()) {
      if (auto cat = ParseCatalog(*doc, schema, channel, keys, true); cat.ok()) {
        // The bytes are stored as received, not re-encoded, and only after they verified, so a bad
        // response cannot replace a good cached copy.
        cache.Store(cache.CatalogPath(kind, channel), *bytes, store_allowed);
        out.catalog = std::move(*cat);
        out.ok = true;
        return out;
      }
    }
  }
  return cache_fallback ? LoadCached(cache, kind, schema, channel, keys) : out;
}

// The legacy catalog does not split its notes by target, so it can only answer a request for all
// of them.
bool AllSelected(const std::vector<std::string>& targets) {
  for (const std::string& t : AllTargets())
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) return false;
  return true;
}

// The first reason wins, so the earliest problem is reported and later calls change nothing.
void SetReason(ChangelogListInfo& info, std::string_view reason) {
  if (info.Reason.empty()) info.Reason = std::string(reason);
}

// The releases that pass the version filters, in catalog order.
std::vector<const Release*> Filter(const Catalog& cat, const ChangelogOptions& o,
                                   ChangelogListInfo& info) {
  // An exact version overrides SinceCurrent, From and To. Otherwise these filters add up, with the
  // lower bounds exclusive and To inclusive: From 1.2.0 and To 1.4.0 keep 1.3.0 and 1.4.0 but not
  // 1.2.0.
  const std::string exact = StripV(o.Version);
  bool current_filter = false;
  if (exact.empty() && o.SinceCurrent) {
    // A development or unreadable version cannot serve as a lower bound. The filter is then left
    // out and the reason recorded, so the caller gets more releases and not none.
    if (!versioncmp::IsValid(o.CurrentVersion) || versioncmp::IsDev(o.CurrentVersion)) {
      SetReason(info, "current_version_unavailable");
    } else {
      current_filter = true;
      bool retained = false;
      for (const Release& r : cat.releases)
        retained = retained || versioncmp::Compare(r.version, o.CurrentVersion) == 0;
      // The filter still applies, but if the running version is gone from the catalog, releases
      // that followed it may be gone as well, so the listing is marked as possibly incomplete.
      if (!retained) SetReason(info, "current_version_not_retained");
    }
  }
  std::vector<const Release*> out;
  for (const Release& r : cat.releases) {
    if (!exact.empty()) {
      if (r.version != exact) continue;
    } else {
      if (current_filter && versioncmp::Compare(r.version, o.CurrentVersion) <= 0) continue;
      if (!o.From.empty() && versioncmp::Compare(r.version, o.From) <= 0) continue;
      if (!o.To.empty() && versioncmp::Compare(r.version, o.To) > 0) continue;
    }
    // The result points into cat, which must outlive it and must not be changed meanwhile.
    out.push_back(&r);
  }
  // Newest publication first; releases published at the same instant keep their catalog order.
  std::stable_sort(out.begin(), out.end(), [](const Release* a, const Release* b) {
    return a->published.UnixNanos() > b->published.UnixNanos();
  });
  // Cuts after sorting, so the newest releases are kept. Zero or a negative limit means no limit.
  if (o.Limit > 0 && out.size() > static_cast<size_t>(o.Limit)) out.resize(o.Limit);
  return out;
}

// The verified body of an entry: fetched, else from the cache; empty with
// ok false when neither verifies.
struct Body {
  // Stays empty when ok is false.
  std::string text;
  bool ok = false;
  bool from_cache = false;
};

// Notes carry no signature of their own; their digest in the signed catalog vouches for them. The
// network is tried first even when a cached copy exists, and both sources must match the same
// digest.
Body LoadBody(const ctx::Context& ctx, const Cache& cache, const std::string& root,
              const Entry& e, std::string_view version, bool store_allowed) {
  Body b;
  if (auto bytes = Fetch(ctx, ResolveBodyURL(root, e.url), version, kMaxChangelogBodyBytes);
      bytes.ok() && binaryupdate::Sha256Hex(*bytes) == e.sha256) {
    cache.Store(cache.BodyPath(e.sha256), *bytes, store_allowed);
    b.text = std::move(*bytes);
    b.ok = true;
    return b;
  }
  std::string cached = cache.Load(cache.BodyPath(e.sha256), kMaxChangelogBodyBytes);
  // The file name alone proves nothing, since the file may have changed on disk, so the digest is
  // computed again.
  if (!cached.empty() && binaryupdate::Sha256Hex(cached) == e.sha256) {
    b.text = std::move(cached);
    b.ok = true;
    b.from_cache = true;
  }
  return b;
}

// The catalogs' root: the given one, else $ZOLVANE_CHANGELOG_CATALOG_URL,
// else the release host; without trailing "/".
std::string CatalogRoot(std::string_view base) {
  std::string root(strutil::TrimSpace(base));
  if (root.empty()) root = env::Trimmed("ZOLVANE_CHANGELOG_CATALOG_URL");
  if (root.empty()) root = std::string(registryurl::kReleaseRootURL);
  return TrimSlashes(root);
}

// Gives a fixed year-one timestamp when the time is unset or cannot be formatted, so the member is
// always a string. FetchedAt takes this form when no catalog could be loaded.
json::Value TimeJSON(const TimePoint& t) {
  if (!t.set) return "0001-01-01T00:00:00Z";
  auto text = t.Format();
  return text.ok() ? json::Value(*text) : json::Value("0001-01-01T00:00:00Z");
}

}  // namespace

const Error& ErrInvalidReleaseCatalog() {
  static const Error e = Error::Sentinel("invalid release catalog");
  return e;
}

json::Value ChangelogListInfo::ToJSON() const {
  json::Object o;
  o.Set("status", Status);
  // reason and body are left out when empty, while releases and components are always written, as
  // empty arrays if need be.
  if (!Reason.empty()) o.Set("reason", Reason);
  o.Set("channel", Channel);
  json::Array rels;
  for (const ChangelogReleaseInfo& r : Releases) {
    json::Object ro;
    ro.Set("version", r.Version);
    ro.Set("channel", r.Channel);
    ro.Set("publishedAt", TimeJSON(r.PublishedAt));
    json::Array comps;
    for (const ChangelogComponentInfo& c : r.Components) {
      json::Object co;
      co.Set("target", c.Target);
      co.Set("summary", c.Summary);
      co.Set("bodyUrl", c.BodyURL);
      if (!c.Body.empty()) co.Set("body", c.Body);
      comps.push_back(json::Value(std::move(co)));
    }
    ro.Set("components", json::Value(std::move(comps)));
    rels.push_back(json::Value(std::move(ro)));
  }
  o.Set("releases", json::Value(std::move(rels)));
  o.Set("fetchedAt", TimeJSON(FetchedAt));
  o.Set("stale", Stale);
  o.Set("source", Source);
  o.Set("completeness", Completeness);
  return o;
}

// Only "stable" and "beta" count as configured, after trimming and lowercasing, so " Beta " gives
// "beta". Anything else, "staging" included, falls back to the channel derived from the version,
// and then to "stable".
std::string ChangelogChannelFor(std::string_view configured, std::string_view version) {
  const std::string c = strutil::ToLower(strutil::TrimSpace(configured));
  if (c == "stable" || c == "beta") return c;
  std::string build = binaryupdate::BinaryReleaseChannel(StripV(strutil::TrimSpace(version)));
  return build.empty() ? "stable" : build;
}

Result<std::vector<std::string>> ChangelogTargets(const std::vector<std::string>& items) {
  if (items.empty()) return AllTargets();
  // One flag per target, in AllTargets order. Repeated names collapse and the order of the request
  // does not matter: "velcana,cli" gives cli, then kit-velcana.
  std::vector<bool> want(AllTargets().size(), false);
  auto pick = [&](std::string_view t) {
    for (size_t i = 0; i < AllTargets().size(); ++i)
      if (AllTargets()[i] == t) want[i] = true;
  };
  for (const std::string& value : items) {
    for (const std::string& raw : strutil::Split(value, ",")) {
      const std::string item = strutil::ToLower(strutil::TrimSpace(raw));
      // An empty piece counts as "all", so a blank item selects every target.
      if (item.empty() || item == "all") {
        for (const std::string& t : AllTargets()) pick(t);
      } else if (item == "kit" || item == "kits") {
        pick("kit-torvik");
        pick("kit-velcana");
      } else if (item == "torvik" || item == "velcana") {
        pick("kit-" + item);
      } else if (IsTarget(item)) {
        pick(item);
      } else {
        return Error::New("invalid changelog target: " + std::string(strutil::TrimSpace(raw)));
      }
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < AllTargets().size(); ++i)
    if (want[i]) out.push_back(AllTargets()[i]);
  return out;
}

std::string ChangelogCatalogURL(std::string_view root, std::string_view channel) {
  // Trims root itself, so callers may pass one with or without a trailing slash.
  return fmt::format("{}/changelog/{}/changelog-catalog.json", TrimSlashes(root), channel);
}

std::string ReleaseCatalogURL(std::string_view root, std::string_view channel) {
  return fmt::format("{}/channels/{}/release-catalog.json", TrimSlashes(root), channel);
}

// Returns an error only for a bad channel or target. Network, signature and body problems end up
// in the info fields, so callers must look at Status and Completeness as well as the result.
Result<ChangelogListInfo> ListChangelogs(const ctx::Context& ctx, const ChangelogOptions& o) {
  std::string channel = strutil::ToLower(strutil::TrimSpace(o.Channel));
  if (channel.empty()) channel = ChangelogChannelFor("", o.CurrentVersion);
  if (channel != "stable" && channel != "beta" && channel != "staging")
    return Invalid(fmt::format("unsupported changelog channel {}",
                               strutil::Quote(strutil::TrimSpace(o.Channel))));
  // Resolved before the first request, so a mistyped target fails without any network traffic.
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> targets, ChangelogTargets(o.Targets));

  const std::string root = CatalogRoot(o.BaseURL);
  const binaryupdate::PublicKeys keys =
      o.Keys.empty() ? binaryupdate::PublicKeysFromEnv() : o.Keys;
  const std::string version = o.CurrentVersion.empty() ? "dev" : o.CurrentVersion;
  Cache cache{o.CacheDir};

  ChangelogListInfo info;
  info.Channel = channel;
  info.Source = "r2";

  // Cache fallback is off here so that the legacy catalog is tried before an old copy of this one;
  // LoadCached below is the last resort.
  Loaded loaded = LoadCatalog(ctx, cache, ChangelogCatalogURL(root, channel), "changelog",
                              kChangelogCatalogSchema, channel, keys, version, !o.ReadOnlyCache,
                              false);
  if (!loaded.ok && AllSelected(targets)) {
    // The older catalog keeps its own cache whatever the caller asked.
    Loaded legacy = LoadCatalog(ctx, cache, ReleaseCatalogURL(root, channel), "release-catalog",
                                kReleaseCatalogSchema, channel, keys, version, true, true);
    // An empty legacy catalog is passed over, which leaves the cached changelog catalog its
    // chance.
    if (legacy.ok && !legacy.catalog.releases.empty()) {
      loaded = std::move(legacy);
      // Staleness is carried over to info before the flag is cleared, so a cached legacy catalog
      // is still reported as stale.
      if (loaded.from_cache) info.Stale = true;
      loaded.from_cache = false;
      SetReason(info, "target_metadata_unavailable");
      // Legacy entries have the target "all", and without this the loop below would skip every one
      // of them.
      targets.push_back("all");
    }
  }
  if (!loaded.ok)
    loaded = LoadCached(cache, "changelog", kChangelogCatalogSchema, channel, keys);
  if (!loaded.ok) {
    info.Status = "unknown";
    info.Reason = "changelog_catalog_unavailable";
    info.Completeness = "unavailable";
    return info;
  }
  if (loaded.from_cache) {
    info.Stale = true;
    SetReason(info, "changelog_catalog_unavailable");
  }

  for (const Release* r : Filter(loaded.catalog, o, info)) {
    ChangelogReleaseInfo rel;
    rel.Version = r->version;
    rel.Channel = r->channel;
    rel.PublishedAt = r->published;
    for (const Entry& e : r->entries) {
      if (std::find(targets.begin(), targets.end(), e.target) == targets.end()) continue;
      ChangelogComponentInfo c{e.target, e.summary, ResolveBodyURL(root, e.url), ""};
      if (o.Full) {
        Body b = LoadBody(ctx, cache, root, e, version, !o.ReadOnlyCache);
        // A missing body does not drop the component: it stays with its summary and address, and
        // the reason recorded here makes the listing partial.
        if (!b.ok) SetReason(info, "changelog_body_unavailable");
        if (b.from_cache) info.Stale = true;
        c.Body = std::move(b.text);
      }
      rel.Components.push_back(std::move(c));
    }
    // A release with no component among the wanted targets is left out entirely.
    if (!rel.Components.empty()) info.Releases.push_back(std::move(rel));
  }
  info.Status = "current";
  info.FetchedAt = TimePoint::Now();
  // Any recorded reason makes the listing partial. Staleness alone does not: a body read from the
  // cache sets Stale, yet the listing can still be complete.
  info.Completeness = info.Reason.empty() ? "complete" : "partial";
  return info;
}

// Everything except beta becomes stable, "staging" and misspellings included, so ListReleases has
// no channel error to report.
std::string NormalizeChannel(std::string_view channel) {
  const std::string c = strutil::ToLower(strutil::TrimSpace(channel));
  return c == "beta" ? c : "stable";
}

ReleasesInfo ListReleases(const ctx::Context& ctx, const ReleaseListOptions& o) {
  ReleasesInfo info;
  info.Channel = NormalizeChannel(o.Channel);
  info.Source = "r2";
  // Checked before any request or cache read; only the exact value "1" switches the listing off.
  if (env::Get("ZV_UPDATER_DISABLED") == "1") {
    info.Status = "unknown";
    info.Reason = "updater_disabled";
    return info;
  }
  const std::string root = CatalogRoot(o.BaseURL);
  const binaryupdate::PublicKeys keys =
      o.Keys.empty() ? binaryupdate::PublicKeysFromEnv() : o.Keys;
  const std::string version = o.CurrentVersion.empty() ? "dev" : o.CurrentVersion;
  Cache cache{o.CacheDir};
  // Remains 0 when no response arrived, which keeps an unreachable host apart from a 404 below.
  int status = 0;
  // Cache fallback is on, so a verified cached copy is used even when the server answers 404; the
  // handling of 404 below applies only when there is no such copy.
  Loaded loaded = LoadCatalog(ctx, cache, ReleaseCatalogURL(root, info.Channel), "release-catalog",
                              kReleaseCatalogSchema, info.Channel, keys, version, true, true,
                              &status);
  if (!loaded.ok) {
    // A stable catalog that was never published is an empty list, not a
    // failure; any other miss is.
    if (status == 404 && info.Channel == "stable") {
      info.Status = "current";
      info.Reason = "release_catalog_not_found";
    } else {
      info.Status = "unknown";
      info.Reason = "release_catalog_unavailable";
    }
    return info;
  }
  info.Status = "current";
  info.Stale = loaded.from_cache;
  info.GeneratedAt = loaded.catalog.generated;
  info.FetchedAt = TimePoint::Now();
  // Zero, a negative number and anything above the maximum all become the maximum.
  const int limit = o.Limit <= 0 || o.Limit > kMaxListedReleases ? kMaxListedReleases : o.Limit;
  for (const Release& r : loaded.catalog.releases) {
    if (static_cast<int>(info.Releases.size()) >= limit) break;
    ReleaseInfo rel;
    rel.Version = r.version;
    rel.Name = "Zolvane " + r.version;
    rel.ReleaseURL = r.release_url;
    // Without an address in the catalog one is built from the version: 1.4.0 gives
    // binaries/1.4.0/binary-update.json below the root.
    rel.ManifestURL = !r.manifest_url.empty()
                          ? r.manifest_url
                          : fmt::format("{}/binaries/{}/binary-update.json", root, r.version);
    rel.Channel = r.channel;
    rel.PublishedAt = r.published;
    rel.SourceCommit = r.source_commit;
    // An explicit value in the catalog wins, false included. Only when it is absent does a hyphen
    // decide: 1.4.0-beta.1 is a prerelease and 1.4.0 is not.
    rel.Prerelease = r.prerelease.value_or(r.version.find('-') != std::string::npos);
    if (!r.entries.empty()) {
      const Entry& e = r.entries.front();
      rel.ChangelogURL = ResolveBodyURL(root, e.url);
      rel.ChangelogSHA256 = e.sha256;
      if (o.FetchBodies) {
        Body b = LoadBody(ctx, cache, root, e, version, true);
        // The release stays in the list with an empty body, and Status stays "current"; the reason
        // is the only sign that notes are missing.
        if (!b.ok && info.Reason.empty()) info.Reason = "changelog_unavailable";
        if (b.from_cache) info.Stale = true;
        rel.Body = std::move(b.text);
      }
    }
    info.Releases.push_back(std::move(rel));
  }
  return info;
}

Result<std::vector<ChangelogReleaseInfo>> VerifyCatalog(std::string_view bytes,
                                                        std::string_view schema,
                                                        std::string_view channel,
                                                        const binaryupdate::PublicKeys& keys,
                                                        bool check_expiry) {
  // These bytes come from the caller and not through Fetch, so the size cap is applied here.
  if (static_cast<int64_t>(bytes.size()) > kMaxCatalogBytes) return Invalid("catalog too large");
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeDocument(bytes));
  ZV_ASSIGN_OR_RETURN(Catalog cat,
                      ParseCatalog(doc, schema, std::string(channel), keys, check_expiry));
  std::vector<ChangelogReleaseInfo> out;
  for (const Release& r : cat.releases) {
    ChangelogReleaseInfo info{r.version, r.channel, r.published, {}};
    // Addresses are returned as the catalog has them, possibly relative, because no root is known
    // here. Bodies stay empty.
    for (const Entry& e : r.entries) info.Components.push_back({e.target, e.summary, e.url, ""});
    out.push_back(std::move(info));
  }
  return out;
}

// Signs a copy, so the caller's document is unchanged. The key is raw bytes, not base64, and its
// length is checked because the signing call takes only a pointer. Apart from being an object, the
// catalog's content is not checked; VerifyCatalog does that.
Result<json::Value> SignCatalog(const json::Value& doc, std::string_view private_key,
                                std::string_view key_id) {
  if (!doc.is_object()) return Invalid("catalog must be a JSON object");
  if (private_key.size() != crypto_sign_SECRETKEYBYTES)
    return Invalid("signing key is not a 64-byte Ed25519 secret key");
  if (sodium_init() < 0) return Invalid("signing unavailable");
  json::Value out = doc;
  // An earlier signature must go first, so that signing a document again replaces it and never
  // covers it.
  out.as_object().Erase("signature");
  const std::string msg = SigningBytes(out);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size(), reinterpret_cast<const unsigned char*>(private_key.data()));
  // The encoded length includes the terminating NUL: 64 signature bytes take 88 characters plus
  // one, so 89. The resize below drops that last byte, which would otherwise end up in the JSON
  // string.
  std::string b64(sodium_base64_ENCODED_LEN(sizeof sig, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  json::Object s;
  s.Set("algorithm", "ed25519");
  s.Set("keyId", std::string(key_id));
  s.Set("value", b64);
  // Added last, since the signature cannot cover itself. VerifySignature reads these same three
  // members.
  out.as_object().Set("signature", json::Value(std::move(s)));
  return out;
}

}  // namespace zv::remote_registry
