// The registry client: the one object through which zv talks to the Vendra
// skill registry. A caller builds one with New for a command (or one
// desktop call) and drops it with that call.
//
// Every request goes through the request engine (doRequest), which dials
// only the configured host's public addresses (dialer.h), serves fresh
// answers from the metadata cache, retries with a short jittered back-off,
// renews a refused token once, cuts a stalled body, and after an offline
// failure refuses at once for a minute (or answers from the cache). Every
// failure is a coded skill-source error; no error text ever holds the token
// it was made with. Manifests are verified (trust.h) against the trusted keys
// and the revoked key ids, which only ever grow: from the revoked-keys file
// at start and from the registry's keys route at most once a minute.
//
// The token comes from a TokenSource; for a user's linked account that is
// the LinkedTokenSource of the account link (link.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillsource/provider.h"
#include "core/vendrasource/dialer.h"
#include "core/vendrasource/manifest.h"
#include "core/vendrasource/trust.h"
#include "install/skillstore/store.h"
#include "install/skilltree/tree.h"
#include "platform/httpx/httpx.h"

namespace zv::secrets {
class Store;
}

namespace zv::vendrasource {

using SystemTime = std::chrono::system_clock::time_point;
using NowFunc = std::function<SystemTime()>;
using SleepFunc = std::function<Error(const ctx::Context&, std::chrono::nanoseconds)>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The default registry, a build setting (ZV_VENDRA_HOST) with this fallback.
std::string DefaultHost();

inline constexpr int64_t kDefaultCacheMax = 536870912;
inline constexpr int64_t kDefaultMetaMaxBytes = 67108864;
inline constexpr int kDefaultMetaMaxEntries = 1024;
inline constexpr auto kDefaultTimeout = std::chrono::seconds(120);
inline constexpr auto kDefaultStall = std::chrono::seconds(30);
inline constexpr auto kDefaultWaitNotice = std::chrono::seconds(10);

// ---- token sources ----

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The bearer token; empty for anonymous requests.
  virtual Result<std::string> Token(const ctx::Context& ctx) = 0;
};

// A source that can be told the registry refused a token; it is then asked
// once for a fresh one.
class TokenInvalidator {
 public:
  virtual ~TokenInvalidator() = default;
  virtual void Invalidate(const std::string& token) = 0;
};

// A development token: the text itself.
class StaticToken : public TokenSource {
 public:
  explicit StaticToken(std::string value) : value_(std::move(value)) {}
  Result<std::string> Token(const ctx::Context&) override { return value_; }

 private:
  std::string value_;
};

// What SecretsTokenSource needs of the secrets store: one value by name, a
// missing one failing with secrets::ErrRefNotFound.
class SecretGetter {
 public:
  virtual ~SecretGetter() = default;
  virtual Result<std::string> Get(const ctx::Context& ctx, const std::string& ref) = 0;
};

// The secrets store as a SecretGetter.
class StoreSecrets : public SecretGetter {
 public:
  explicit StoreSecrets(secrets::Store* store) : store_(store) {}
  Result<std::string> Get(const ctx::Context& ctx, const std::string& ref) override;

 private:
  secrets::Store* store_;
};

// The registry API key kept as a secret (VENDRA_TOKEN unless Ref names
// another). A missing store or secret means anonymous requests.
struct SecretsTokenSource : TokenSource {
  std::shared_ptr<SecretGetter> Store;
  std::string Ref;
  Result<std::string> Token(const ctx::Context& ctx) override;
};

// ---- request engine records ----

enum class TraceKind { Attempt, Waiting, Retry, Done };

struct TraceEvent {
  TraceKind Kind = TraceKind::Attempt;
  std::string Method, Path;
  int Attempt = 0, Attempts = 0;
  int64_t Bytes = 0, Received = 0;
  std::chrono::nanoseconds Elapsed{0}, Wait{0};
  Error Err;
  std::string String() const;
};
using TraceFunc = std::function<void(const TraceEvent&)>;

struct response;

// One logical request.
struct request {
  std::string group;  // empty: the path
  std::string path;
  int64_t limit = 0;
  std::string token;
  bool cache = false;
  bool stale = false;
  int attempts = 1;
  std::chrono::nanoseconds timeout{0};
  bool optional = false;
  std::string method;  // empty: GET
  std::optional<std::string> body;
  bool kit = false;
  bool noRenew = false;
  std::string contentType;
  std::map<std::string, std::string> header;
  std::function<struct outcome(const httpx::Response&, const std::string& token)> failure;
  std::shared_ptr<std::atomic<int64_t>> received;
};

struct response {
  std::string body;
  Headers header;
  bool cached = false;
  bool stale = false;
  std::string group, path, fingerprint, token;
};

struct outcome {
  std::optional<response> resp;
  Error err;
  bool retry = false;
  std::chrono::nanoseconds after{0};
  bool invalidToken = false;
};

// "body exceeds its size cap", tested by identity.
const Error& ErrBodyCap();

// The canonical form of a header name: "x-vendra-version" -> "X-Vendra-Version".
std::string CanonicalHeader(std::string_view name);
// The values of one header (any case), in order.
std::vector<std::string> HeaderValues(const Headers& h, std::string_view name);

// "vendrasource: %w" around a caller's cancellation; nothing for a passed
// deadline or a live context.
Error Canceled(const ctx::Context& ctx);
// The outcome of a 429 or 5xx answer: retried, after its Retry-After when
// that is at most 10 s, else not retried at all.
outcome RetryableStatus(const httpx::Response& resp, const std::string& prefix);

// ---- options and the client ----

struct ClientOptions {
  bool AllowLoopback = false;
  // Replaces the built-in key; empty trusts no key.
  KeyMap Keys;
  // PEM roots replacing the system's for TLS.
  std::string RootCAs;
  std::shared_ptr<vendrasource::Resolver> Resolver;
  SleepFunc Sleep;
  std::function<void(const std::string& network, const std::string& address)> Observe;
  std::chrono::nanoseconds Stall{0};
  std::chrono::nanoseconds WaitNotice{0};
  int64_t MetaMaxBytes = 0;
  int MetaMaxEntries = 0;
};

class Client;

Result<std::unique_ptr<Client>> New(std::string host, std::shared_ptr<TokenSource> tokens, std::string cacheDir,
                                    int64_t cacheMax, std::chrono::nanoseconds timeout, NowFunc now, TraceFunc trace,
                                    std::optional<ClientOptions> options = std::nullopt);

// "name" or "name:port", lower case, without ":443".
Result<std::string> NormalizeHost(std::string_view text);
// Whether the registry source is on (enabled.h) and the advice when it is not.
std::string DisabledHint();
// The cache partition of a credential: "anonymous" or "sha256:<hex>".
std::string CredentialFingerprint(std::string_view host, std::string_view token);
// Waits d, or ends early with the context's error.
Error SleepContext(const ctx::Context& ctx, std::chrono::nanoseconds d);
std::string OrDefault(std::string a, std::string b);
// Every occurrence of a non-empty token replaced by "[REDACTED]".
std::string Redact(std::string text, std::string_view token);
// The disabled error, tested by identity.
const Error& ErrDisabled();

// At most 128 bytes of SemVer 2.0.0 with an optional pre-release, no build.
bool ValidVersion(std::string_view version);
// Compares the first three dot parts, shorter first, then bytewise.
int CompareCoreVersions(std::string_view a, std::string_view b);
std::vector<std::string> CompactWarnings(std::vector<std::string> list);
// The cache group of one release's manifest, and the path (also the group)
// of a package's release list.
std::string ReleaseGroup(const std::string& identity, const std::string& version);
std::string ReleaseListPath(const std::string& identity);

// The valid ids of a keys answer, and whether it held a "revoked" array.
std::pair<std::vector<std::string>, bool> ParseRevokedKeys(std::string_view body);
// A verification or identity failure as a skill-source error.
Error Classify(const Error& err, std::string_view context);
Status CheckIdentity(std::string_view identity, bool kitBase);
// The registry's headers against the verified manifest: warnings or a refusal.
Result<std::vector<std::string>> CheckHeaders(const Headers& header, const Release& rel, bool locked);
Result<std::string> ReleaseTrust(const Release& rel);
// "sha256:" and 64 lower-case hex digits.
bool IsTreeDigest(std::string_view digest);
// Percent-encodes every byte but the unreserved ones; a query value writes
// a blank as "+".
std::string Escape(std::string_view s, bool query);

// The largest artifact a release may sign.
inline constexpr int64_t kMaxArtifactSize = 33554432;

// An artifact unpacked in memory: the tree it lists and each regular file's
// content (a view into the artifact bytes; the first of a repeated name).
struct unpacked {
  skilltree::Manifest manifest;
  std::map<std::string, std::string_view> contents;
};
// Reads an uncompressed tar artifact under the tree limits and builds its
// tree with the recorded modes (formerly `readArchive`).
Result<unpacked> ReadArchive(const ctx::Context& ctx, std::string_view bytes);
// Writes the manifest's files below dir (an anchored root), each created
// exclusively with mode 0644 after its content is checked again.
Status WriteTree(const ctx::Context& ctx, const std::string& dir, const skilltree::Manifest& manifest,
                 const std::map<std::string, std::string_view>& contents);

// A release path escaped segment by segment for a URL (formerly
// `escapeSegments`).
std::string EscapeSegments(std::string_view path);
// Whether bytes have the file's size and sha256.
bool FileMatches(std::string_view bytes, const skillsource::File& file);

// One search result: untrusted suggestions, every text bounded.
struct SearchHit {
  std::string Identity;  // empty unless a valid Vendra identity
  std::string Slug, Name, Description, Author, Category, RiskLabel;
  bool Paid = false;
};
inline constexpr size_t kMaxSearchQuery = 128;
inline constexpr int kMaxSearchLimit = 10;
inline constexpr size_t kMaxSearchText = 512;
// At most n bytes of text, without the invalid UTF-8 a cut may leave
// (formerly `boundedText`).
std::string BoundedText(std::string_view text, size_t n);

// ---- publishing ----

// A token source that has a separate credential for the owner routes.
class OwnerTokenSource {
 public:
  virtual ~OwnerTokenSource() = default;
  virtual Result<std::string> OwnerToken(const ctx::Context& ctx) = 0;
};

// A skill tree to publish: its manifest and each file's content by path.
struct PublishTree {
  skilltree::Manifest Manifest;
  std::map<std::string, std::string> Contents;
};
inline constexpr int kMaxPublishFiles = 1000;
inline constexpr int64_t kMaxPublishTar = 33554432;
// The publish tar: uncompressed, deterministic (mtime 0, owner 0).
Result<std::string> PackSkillTree(const PublishTree& tree);
std::string PublishIdempotencyKey(std::string_view identity, std::string_view version, std::string_view channel,
                                  std::string_view visibility, std::string_view tar);

struct PublishRequest {
  std::string Version, Channel, Visibility, IdempotencyKey;
  std::string Tar;
  std::string TreeDigest;
};
struct RegistryWarning {
  std::string Code, Message;
};
struct PublishedRelease {
  std::string Identity, Version, Visibility, ReleaseDigest, ArtifactDigest, State;
  bool Created = false;
  std::vector<std::string> Findings;
  std::vector<RegistryWarning> Warnings;
  bool Replayed = false;
};
struct PackageRelease {
  std::string Version, Channel, State, ReleaseDigest, CreatedAt;
};
struct PackageReleases {
  std::string Identity, Visibility;
  std::vector<PackageRelease> Releases;
};
struct VisibilityChange {
  std::string Identity, From, To, Visibility, ChangedAt;
};
struct PackageDeletion {
  std::string Identity, DeletedAt, RestoreDeadline;
};
struct PackageRestoration {
  std::string Identity, Visibility, RestoredAt;
};
struct ReleaseStateChange {
  std::string Identity, Version, ReleaseDigest, From, To, State, ChangedAt;
};
// A refusal of the registry: "Vendra answered <status> <code>[: message]".
struct RegistryError {
  int Status = 0;
  std::string Code, Message;
  std::string Text() const;
};
const RegistryError* RegistryErrorOf(const Error& err);
// One line of at most 512 bytes without control or format characters
// (formerly `boundText`).
std::string BoundText(std::string_view text);

// ---- personal kits ----

struct KitRevisionRef {
  std::string ID;
  int64_t Number = 0;
  std::string Digest;
};
struct KitSummary {
  std::string Kit, LocalID, Visibility;
  int64_t Generation = 0, LatestRevisionNumber = 0;
  std::optional<KitRevisionRef> EffectiveRevision;
  int64_t OpenConflicts = 0;
};
struct KitRevision {
  std::string ID;
  int64_t Number = 0;
  std::string Digest, State, Origin, CreatedAt, ActivatedAt;
};
struct StoredRevision {
  KitRevision Revision;
  int64_t Generation = 0;
  bool Replayed = false;
  std::vector<std::string> Warnings;
};
struct ActivatedRevision {
  std::string EffectiveRevisionID;
  int64_t Generation = 0;
  json::Value Lock;
  std::vector<std::string> Warnings;
};
struct KitLock {
  json::Value Lock;
  std::vector<json::Value> Documents;
  std::vector<std::string> Warnings;
};
struct KitDeletion {
  std::string Kit, DeletedAt, RestoreDeadline;
};
struct KitRestoration {
  std::string Kit, RestoredAt;
  int64_t Generation = 0;
};
// A refusal of the personal kit API.
struct KitError {
  int Status = 0;
  std::string Code, Message;
  std::vector<std::string> Reasons;
  std::string Text() const;
};
const KitError* KitErrorOf(const Error& err);
// "kit.api_disabled": the cause of the refusal of a disabled kit API.
const Error& ErrKitAPIDisabled();
inline constexpr size_t kMaxKitBody = 1114112;
Status ValidateKitName(std::string_view name);

// The standing of a pinned release.
struct ReleaseCheck {
  bool Yanked = false;
  bool Offline = false;
  bool Degraded = false;
  std::vector<std::string> DeclaredScripts;
  std::vector<std::string> Warnings;
};

// A verified release loaded again for a resolution.
struct loadedRelease {
  Release rel;
  std::string token;
  std::vector<std::string> warnings;
};
struct verifiedRelease {
  Release rel;
  std::string trust;
  std::string bytes;
  std::vector<std::string> warnings;
};

class Client : public skillsource::Provider {
 public:
  ~Client() override = default;

  const std::string& Host() const { return host_; }
  const std::string& BaseURL() const { return baseURL_; }
  skillsource::Capabilities Capabilities() const override;
  Result<skillsource::Resolution> Resolve(const ctx::Context& ctx, const skillsource::Reference& ref) override;
  Result<skillsource::FetchResult> Fetch(const ctx::Context& ctx, const skillsource::Resolution& resolution,
                                         const std::string& dest) override;
  Result<skillsource::Metadata> Inspect(const ctx::Context& ctx, const skillsource::Resolution& resolution) override;
  Result<std::string> ReadFile(const ctx::Context& ctx, const skillsource::Resolution& resolution,
                               std::string_view path) override;
  std::vector<std::string> RefreshKeys(const ctx::Context& ctx);
  // The registry's public listing for a few lowercase keywords; anonymous,
  // never cached, never marking the registry offline.
  Result<std::vector<SearchHit>> Search(const ctx::Context& ctx, std::string_view query, int limit);
  // Publishing with the ordinary token; the owner routes with the owner token.
  Result<PublishedRelease> PublishRelease(const ctx::Context& ctx, const std::string& identity,
                                          const PublishRequest& request);
  Result<vendrasource::PackageReleases> ListPackageReleases(const ctx::Context& ctx, const std::string& identity);
  Result<VisibilityChange> SetPackageVisibility(const ctx::Context& ctx, const std::string& identity,
                                                const std::string& from, const std::string& to);
  Result<PackageDeletion> DeletePackage(const ctx::Context& ctx, const std::string& identity);
  Result<PackageRestoration> RestorePackage(const ctx::Context& ctx, const std::string& identity);
  Result<ReleaseStateChange> YankRelease(const ctx::Context& ctx, const std::string& identity,
                                         const std::string& version);
  // Formerly `ownerToken`.
  Result<std::string> ReadOwnerToken(const ctx::Context& ctx);

  Result<KitSummary> KitGet(const ctx::Context& ctx, const std::string& name);
  Result<std::vector<KitRevision>> KitRevisions(const ctx::Context& ctx, const std::string& name);
  Result<StoredRevision> KitStoreRevision(const ctx::Context& ctx, const std::string& name, int64_t expectedGeneration,
                                          const std::string& idempotencyKey, const json::Value& document);
  Result<ActivatedRevision> KitActivate(const ctx::Context& ctx, const std::string& name, int64_t expectedGeneration,
                                        const std::string& revisionID, const std::string& revisionDigest);
  Result<KitLock> KitLockOf(const ctx::Context& ctx, const std::string& name, const std::string& revisionID);
  Result<KitDeletion> KitDelete(const ctx::Context& ctx, const std::string& name);
  Result<KitRestoration> KitRestore(const ctx::Context& ctx, const std::string& name);
  // Re-reads the signed manifest a lock pins (always as a locked lookup).
  Result<ReleaseCheck> CheckRelease(const ctx::Context& ctx, const skillsource::Reference& reference);
  // Downloads and verifies the artifact into the blob cache only.
  Status Prefetch(const ctx::Context& ctx, const skillsource::Resolution& resolution);
  // Stages the release into the skill store with its signed modes.
  Result<std::pair<skillstore::StagedTree, skillsource::FetchResult>> StageRelease(
      const ctx::Context& ctx, const skillstore::Store& store, const skillsource::Resolution& resolution);

  // The package's own steps, public for its tests.
  TrustSet trust() const;
  void LoadRevocations();
  std::vector<std::string> RevokedIDs() const;
  std::string RevocationLoadWarning() const;

  Result<response> DoRequest(const ctx::Context& ctx, request req);
  Result<response> get(const ctx::Context& ctx, const std::string& token, const std::string& path, int64_t limit,
                       bool cache);
  Result<std::string> token(const ctx::Context& ctx);
  void MarkOffline(Error err);
  void MarkOnline();
  Error OfflineFailure();

  // Formerly `refreshKeys`.
  std::vector<std::string> RefreshKeysWith(const ctx::Context& ctx, const std::string& token);
  void MarkKeysFailed();

  Status CheckReference(const skillsource::Reference& ref) const;
  Result<std::string> LatestVersion(const ctx::Context& ctx, const std::string& token, const std::string& identity);
  Result<std::pair<Release, std::vector<std::string>>> FetchManifest(const ctx::Context& ctx, const std::string& token,
                                                                      const std::string& identity,
                                                                      const std::string& version,
                                                                      const std::string& digest, bool locked);

  // Artifact fetch and staging.
  Result<loadedRelease> release(const ctx::Context& ctx, const skillsource::Resolution& resolution);
  Result<verifiedRelease> VerifiedArtifact(const ctx::Context& ctx, const skillsource::Resolution& resolution);
  // The artifact's bytes and the answer's warnings (formerly `artifact`).
  Result<std::pair<std::string, std::vector<std::string>>> Artifact(const ctx::Context& ctx, const std::string& token,
                                                                    const Release& rel, bool locked);
  // One listed data file, proved against the manifest; never an executable
  // or a declared script.
  Result<std::pair<std::string, std::vector<std::string>>> ReadVerified(const ctx::Context& ctx,
                                                                        const std::string& token, const Release& rel,
                                                                        bool locked, const skillsource::File& file);
  Result<std::pair<Release, skillsource::FetchResult>> FetchInto(const ctx::Context& ctx, const std::string& dir,
                                                                 const skillsource::Resolution& resolution);

  // The metadata and blob stores.
  std::pair<std::string, std::string> MetaKey(const std::string& group, const std::string& path,
                                              const std::string& fingerprint) const;
  std::optional<response> MetaGet(const std::string& group, const std::string& path, const std::string& fingerprint,
                                  bool allowStale) const;
  void MetaPut(const std::string& group, const std::string& path, const std::string& fingerprint,
               const response& answer) const;
  void MetaDrop(const std::string& group) const;
  void TrimMeta(const std::string& spared) const;
  Error ForgetIfRevoked(Error err, const std::string& identity, const std::string& version) const;
  std::optional<std::string> BlobGet(const std::string& name, int64_t size) const;
  void BlobPut(const std::string& name, std::string_view data) const;
  void BlobDrop(const std::string& name) const;
  void TrimBlobs(const std::string& spared) const;
  const std::string& CacheDir() const { return cacheDir_; }

 private:
  friend Result<std::unique_ptr<Client>> New(std::string, std::shared_ptr<TokenSource>, std::string, int64_t,
                                             std::chrono::nanoseconds, NowFunc, TraceFunc,
                                             std::optional<ClientOptions>);
  Client() = default;

  Result<response> fetch(const ctx::Context& ctx, request& req, std::string& fingerprint);
  outcome attempt(const ctx::Context& ctx, const request& req);
  outcome TraceAttempt(const ctx::Context& ctx, request& req, int number);
  outcome StatusFailure(const httpx::Response& resp, const std::string& token) const;
  outcome TransportFailure(const Error& err, const std::string& token) const;
  std::optional<std::string> RenewToken(const ctx::Context& ctx, const std::string& old);
  Result<response> OfflineFallback(const request& req, const std::string& fingerprint, Error failure) const;
  std::chrono::nanoseconds Backoff(int n) const;
  std::string Fingerprint(const std::string& token) const { return CredentialFingerprint(host_, token); }
  struct called {
    response resp;
    std::function<std::string(std::string_view)> redact;
  };
  Result<called> ReleaseCall(const ctx::Context& ctx, const std::string& method, const std::string& path,
                             const std::string& contentType, std::map<std::string, std::string> headers,
                             std::optional<std::string> body, int attempts, const std::string& credential,
                             bool retryInProgress);
  Result<called> OwnerWrite(const ctx::Context& ctx, const std::string& identity, const std::string& suffix,
                            std::string body);
  bool LinkedToken(const std::string& token) const;
  Result<std::pair<response, std::string>> KitCall(const ctx::Context& ctx, const std::string& name,
                                                   const std::string& method, const std::string& suffix,
                                                   std::optional<std::string> body, int attempts);
  Result<json::Value> KitOwnerCall(const ctx::Context& ctx, const std::string& name, const std::string& suffix);
  outcome KitStatusFailure(const httpx::Response& resp, const std::string& token) const;

  std::string host_;
  std::string baseURL_;
  std::shared_ptr<TokenSource> tokens_;
  std::string cacheDir_;
  int64_t cacheMax_ = kDefaultCacheMax;
  std::chrono::nanoseconds timeout_ = kDefaultTimeout;
  std::chrono::nanoseconds stall_ = kDefaultStall;
  std::chrono::nanoseconds waitNotice_ = kDefaultWaitNotice;
  TraceFunc trace_;
  NowFunc now_;
  SleepFunc sleep_;
  std::optional<KeyMap> keys_;
  guardedDialer dialer_;
  std::string rootCAs_;
  Error proxyErr_;
  int64_t metaMaxBytes_ = kDefaultMetaMaxBytes;
  int metaMaxEntries_ = kDefaultMetaMaxEntries;

  mutable std::mutex mu_;
  std::set<std::string> revoked_;
  SystemTime keysFetched_{}, keysFailed_{};
  std::string loadWarning_;
  SystemTime offlineAt_{};
  Error offlineErr_;
};

}  // namespace zv::vendrasource
