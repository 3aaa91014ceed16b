// The local secrets store: named secret values (refs) kept in a backend,
// everything else about them in the index. Every write runs in two phases
// under the store lock (an intent recorded, the backend written, the outcome
// recorded) so that an interrupted write is settled by the next one and a
// value is never visible without its entry.
//
// Secret values live in a backend (the system keyring, an age vault file, or
// process memory, behind one Backend interface); everything else about a
// secret lives in <home>/secrets/index.json beside its sequence sidecar
// index.seq. Every write holds the store lock (index.json.lock), records an
// intent in the index, writes the backend and records the outcome, so the next
// write settles an interrupted one by asking the backend; a read that finds
// such an intent of its backend settles it first under the lock (a backend
// that asks for a passphrase only when the read needs the value anyway), so
// list, get and set agree whether a ref exists. An index that is empty, not an
// object, without its refs list or of a newer schemaVersion is refused
// ("cannot read index <path> (<why>)") and never rewritten. The sidecar is
// written before the index, so a sequence number is never reused. Metadata is
// checked against keyed fingerprints of the stored values and against the
// redaction manifests of released values (diagnostics/manifests), so it never
// holds a value. The home is userenv::Home(). Grant projects are found by
// platform/projectdiscovery (the ownership-manifest search that core's
// projects::Discover forwards to), so the grants below core can name the
// project of a directory. secrets::ZolvaneHome refuses a home, or its secrets
// folder, that is not a safe home by platform/privatepath (owned by the user or
// root, not a link, not group- or other-writable) before anything in it is
// read.
//
// Fixed texts that every build reading the same files must share:
//
// the known token prefixes of value hints, in order: github_pat_, ghp_, gho_,
// rzp_live_ (the further live-key form), sk_live_, sk_test_, xoxb-;
//
// the three derivation labels of manifest.key: zolvane release manifest key:
// id (key id, 32 bytes), zolvane release manifest key: valuemac (value digest
// key, 38 bytes), zolvane release manifest key: prefixtag (prefix-tag cipher
// key, 39 bytes).
//
// Backends. The default keychain backend keeps each value, Base64, as one
// credential of the freedesktop Secret Service (attributes service and
// account), under a service name per home recorded in index.keychain.json. The
// keyring is reached by our own small D-Bus client (keyring.cpp: SASL
// EXTERNAL, the marshalling of the few signatures it sends and reads, the
// "plain" session): libsecret has no static archive and libdbus-1's needs a
// shared libsystemd. It never auto-starts a keyring or waits for a prompt; a
// missing bus, service or unlocked default collection fails naming --backend
// file. One connection and one "plain" session serve a keyring object's whole
// life (closed with Session.Close at its end): gnome-keyring has a race of its
// own in taking new callers that can abort the daemon when connections come
// and go quickly. An operation whose service ended under it (no reply, or the
// name unowned after it had answered) waits up to 5 s for a supervisor to
// bring the service back and runs once more; every operation is safe to
// repeat. The file backend (vault.cpp) keeps every value in vault.age, an age
// file encrypted to the vault's X25519 key and each recovery recipient; the
// key sits in vault.key.age under the passphrase (scrypt, work factor 18,
// opened up to 22) and vault.age.hwm holds the highest sequence seen, refusing
// an older copy. The scrypt unseal runs before the vault lock, once per
// WithVaultUnlock scope. secrets/age is our own age v1 (X25519 and scrypt
// stanzas, HMAC header, 64 KiB ChaCha20-Poly1305 STREAM, Bech32, armour) on
// libsodium and OpenSSL; secrets/cibundle seals CI bundles with it and signs
// them (ZV-CI-BUNDLE v2: a signature: line, Ed25519 over the header and the
// armoured body). bundle keygen keeps each pair's signing key in the backend
// beside the secrets (SetInternal; a key an earlier build left in
// <home>/secrets/bundle-signing/<recipient>.sign is moved there by the next
// bundle create) and writes the key file as
// the age secret key plus a # ZV-CI-SIGNER ed25519:<base64> line (an age
// comment, so the file stays an age identity file) that pins the signer; the
// job verifies before it decrypts and refuses an unsigned v1 bundle and a
// createdAt more than five minutes ahead of its clock. The sync engine's ways
// in (synced.cpp): Snapshot, ReadValues and ApplySyncedBatch, each write
// guarded by the entry sequence the engine saw; the value guard (valueguard.h)
// is a fingerprint redactor over every stored value's guard forms, filled by
// BackfillValueGuards.
//
// Allowed hosts go through libidn2 (UTS #46, non-transitional, STD3) only
// after a pre-check: STD3 mapping deletes _, * and $ and their fullwidth
// forms, which would turn one host into another, so any such character refuses
// the host instead.
//
// Imports and the export (dotenvimport.cpp, export.cpp). ImportEnv reads one
// dotenv input of at most 1 MiB with the shared grammar (dotenv.cpp) and
// stores each key under its own name; ImportDotenvProject walks a folder three
// levels down through an anchored fsutil::Root, never following a link, plans
// every key of every dotenv file at once (a key defined twice is skipped
// everywhere) and reads each file only after checking it is still the one
// discovered. A store refusal of one key is a skip with a fixed reason, never
// an error. ExportInventory builds the inventory in memory with its grant
// counts; a grants file that cannot be read leaves the counts at 0 and says
// why in GrantCountsUnavailable. EncryptExportDocument seals the compact
// document to one scrypt recipient.
//
// Annotate edits a profile under the store lock and writes nothing when the
// profile does not change; an edit gives the entry the new index sequence, so
// a synced batch that read the entry before the edit is refused rather than
// overwriting it. Search (search.cpp) reads the visible index once without the
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/manifestkey.h"
#include "secrets/secrets/profile.h"
#include "secrets/secrets/valueguard.h"

namespace zv::secrets {

// Where values live. Get returns a copy; an absent ref fails wrapping
// ErrRefNotFound.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Error Delete(const ctx::Context& ctx, const std::string& ref) = 0;
  virtual Result<std::string> Get(const ctx::Context& ctx, const std::string& ref) = 0;
  virtual Result<std::vector<std::string>> List(const ctx::Context& ctx) = 0;
  virtual size_t MaxValueSize() const = 0;  // 0: no limit
  virtual Error Set(const ctx::Context& ctx, const std::string& ref, std::string_view value) = 0;
};

// One planned backend write: a value to store, or a ref to remove.
struct BackendChange {
  std::string ref;
  std::string value;
  bool del = false;
};

// A backend that reads and writes many refs in one go (one unlock, one save).
class BatchBackend {
 public:
  virtual ~BatchBackend() = default;
  // Copies of the values found; missing refs are absent.
  virtual Result<std::map<std::string, std::string>> GetMany(const ctx::Context& ctx,
                                                             const std::vector<std::string>& refs) = 0;
  // In order; a delete of a missing ref is no error.
  virtual Error ApplyChanges(const ctx::Context& ctx, const std::vector<BackendChange>& changes) = 0;
};

enum class PassphrasePurpose { kUnlock = 0, kCreate = 1 };
// A backend that may ask for a passphrase: the store asks it before taking
// its own lock, so that no prompt waits while other processes are kept out.
class PassphrasePrimer {
 public:
  virtual ~PassphrasePrimer() = default;
  virtual Error PrimePassphrase(const ctx::Context& ctx, PassphrasePurpose purpose) = 0;
};

class PassphraseCache;
class VaultSealer;

// Values in process memory, shared by every store of one index path.
class MemoryBackend : public Backend {
 public:
  Error Delete(const ctx::Context& ctx, const std::string& ref) override;
  Result<std::string> Get(const ctx::Context& ctx, const std::string& ref) override;
  Result<std::vector<std::string>> List(const ctx::Context& ctx) override;
  size_t MaxValueSize() const override { return 0; }
  Error Set(const ctx::Context& ctx, const std::string& ref, std::string_view value) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

struct Config {
  std::string Backend;  // "", "keychain", "file" or "memory"
  std::string IndexPath;
  std::chrono::nanoseconds LockTimeout{0};
  std::string VaultPath;
  PassphraseCache* Passphrase = nullptr;  // the vault's; owned by the caller
  std::string ManifestsDir;
  io::Writer* Warnings = nullptr;
  bool DisableHints = false;
  // A backend to use in place of the named one, with its kind text (tests
  // and the backends built above this package).
  std::shared_ptr<secrets::Backend> Custom;
  std::string CustomKind;
};

struct Metadata {
  std::string Ref, Creator;
  Time CreatedAt{}, RotatedAt{};
  int64_t RotateTTLDays = 0;
  Time ExposedAt{};
  secrets::Profile Profile;
  secrets::Source Source;
  std::optional<std::string> Hint;
  std::string HintReason;

  std::chrono::seconds RotationWindow() const;
  Time LastRotatedAt() const;
  Time RotationDueAt() const;
  bool Exposed() const { return ExposedAt != Time{}; }
  bool Overdue(Time now) const;
  bool NeedsRotation(Time now) const { return Exposed() || Overdue(now); }
};
std::vector<Metadata> ListNeedingRotation(const std::vector<Metadata>& list, Time now);
// The public JSON form: "hint" is always written (null when absent).
json::Value MetadataToJSON(const Metadata& m);

// A consistent picture of the index for the secret-sync engine.
struct IndexSnapshotEntry : Metadata {
  int64_t Seq = 0;  // 0: not stamped by any write yet
  // What a synced write of this ref must expect: Seq, or -1 for an unstamped entry.
  int64_t ExpectEntrySeq() const { return Seq == 0 ? -1 : Seq; }
};
struct DeletedRef {
  std::string Ref;
  int64_t Seq = 0;
};
struct IndexSnapshot {
  std::string Generation;
  bool RegenerationPending = false;
  int64_t Seq = 0, SidecarSeq = 0;
  std::vector<IndexSnapshotEntry> Entries;  // by ref, byte order
  std::vector<DeletedRef> Deleted;          // oldest first
};

struct SyncedMeta {
  Time CreatedAt{}, RotatedAt{};
  int64_t RotateTTLDays = 0;
  std::string Creator;
  std::optional<secrets::Profile> Profile;
};
// One change pulled from the shared vault, guarded by the entry sequence the
// engine saw: 0 no entry, -1 an unstamped entry, n > 0 that sequence.
struct SyncedOp {
  std::string Ref;
  bool Delete = false;
  std::string Value;
  SyncedMeta Meta;
  int64_t ExpectEntrySeq = 0;
};
struct SyncedOpResult {
  std::string Ref;
  int64_t EntrySeq = 0;  // 0: nothing written
  Error Err;
};
const Error& ErrInvalidSyncedChange();  // "secrets: invalid synced change"
const Error& ErrRefChangedLocally();    // "secrets: ref changed locally since sync read it"
// "secrets: backend <op> for a synced change failed", wrapping the cause
// without showing its text.
Error NewSyncedBackendError(std::string_view op, const Error& cause);

struct SetOptions {
  bool IfNotExists = false;
  std::optional<int64_t> RotateTTLDays;
  struct ProfileWrite {
    ProfilePatch patch;
    std::string origin;  // "local" or "import"
  };
  std::vector<ProfileWrite> Profiles;
  std::optional<secrets::Source> Source;
  std::optional<bool> NoHint;
};

// What a search asks: words to find in the searchable metadata and exact
// filters on single profile fields (compared ignoring case).
struct SearchQuery {
  std::vector<std::string> Text;
  std::string Project, Environment, Provider, Account;
  std::vector<std::string> Tags;
  std::string Kind, Sensitivity;
  // Words split at white space and lower-cased; filters trimmed and
  // lower-cased; empty tags dropped.
  SearchQuery Normalized() const;
  bool Empty() const;
};
struct SearchResult {
  Metadata Meta;
  std::vector<std::string> MatchedFields;  // in the fixed field order
};
// The fields whose words a search finds, in the order matches are named.
inline constexpr const char* kSearchFieldOrder[] = {
    "ref", "description", "projects", "environment", "provider", "account", "tags",
    "source.path", "kind", "aliases", "whenToUse", "permissions", "usage.hosts", "owner"};
// The search over given entries, in their order.
Result<std::vector<SearchResult>> SearchEntries(const std::vector<Metadata>& entries, const SearchQuery& query);

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const Config& cfg);

  Error Set(const ctx::Context& ctx, const std::string& ref, std::string_view value,
            const std::string& creator, const SetOptions& opts = {});
  Result<std::pair<std::string, Metadata>> Get(const ctx::Context& ctx, const std::string& ref);
  Result<Metadata> Describe(const ctx::Context& ctx, const std::string& ref);
  Error Delete(const ctx::Context& ctx, const std::string& ref);
  Result<std::vector<std::string>> List(const ctx::Context& ctx);
  Result<std::vector<Metadata>> Entries(const ctx::Context& ctx);
  Result<std::string> StoredRef(const std::string& ref);
  // Applies the patch with origin "local" and author `by`; refuses text that
  // holds a released or a stored value. Writes nothing when the profile
  // does not change.
  Result<Metadata> Annotate(const ctx::Context& ctx, const std::string& ref, const std::string& by,
                            const ProfilePatch& patch);
  Result<std::vector<SearchResult>> Search(const ctx::Context& ctx, const SearchQuery& query);
  Error Probe(const ctx::Context& ctx);
  Result<bool> MarkExposure(const ctx::Context& ctx, const std::map<std::string, int64_t>& marks,
                            const std::vector<std::string>& clears, Time at);

  // The secret-sync engine's ways in.
  Result<IndexSnapshot> Snapshot(const ctx::Context& ctx);
  Result<std::map<std::string, std::string>> ReadValues(const ctx::Context& ctx, const std::vector<std::string>& refs);
  Result<std::vector<SyncedOpResult>> ApplySyncedBatch(const ctx::Context& ctx, const std::vector<SyncedOp>& ops);
  Result<int64_t> ApplySynced(const ctx::Context& ctx, const std::string& ref, std::string_view value,
                              int64_t expect_entry_seq, const SyncedMeta& meta);
  Result<int64_t> DeleteSynced(const ctx::Context& ctx, const std::string& ref, int64_t expect_entry_seq);

  // The stored-value guard, and the back-fill that gives every entry its
  // guard and switches the index to writing guards with every value.
  Result<secrets::ValueGuard> ValueGuard(const ctx::Context& ctx);
  Error BackfillValueGuards(const ctx::Context& ctx, GuardBackfill* report);

  // Values zv keeps for itself beside the secrets, in the same backend (a
  // CI bundle's signing key): never in the index, so never listed, synced,
  // exported or released. Names start with kInternalValuePrefix, which no
  // secret's ref may. Get answers none for a missing value.
  Error SetInternal(const ctx::Context& ctx, const std::string& name, std::string_view value);
  Result<std::optional<std::string>> GetInternal(const ctx::Context& ctx, const std::string& name);
  Error DeleteInternal(const ctx::Context& ctx, const std::string& name);

  size_t MaxValueSize() const { return backend_->MaxValueSize(); }
  bool HintsDisabled() const { return hints_disabled_; }
  const std::string& Kind() const { return kind_; }
  const std::string& IndexPath() const { return index_path_; }
  Metadata ToMetadata(const IndexEntry& e) const;
  // The vault sealer when the values live in the file vault, else null.
  secrets::VaultSealer* Sealer() const;

 private:
  Error PrimeBackend(const ctx::Context& ctx);
  Error EnsureKeychainNamespace();
  Error Commit(IndexWriteState& st);
  Result<int64_t> ApplySyncedOne(const ctx::Context& ctx, SyncedOp op);
  Store() = default;
  Error WithLock(const ctx::Context& ctx, const std::function<Error()>& body);
  Result<IndexWriteState> LoadSettling(const ctx::Context& ctx);
  // The index as reads see it: an intent of this backend's kind that a dead
  // write left is settled first (finished when the backend holds the value,
  // rolled back when not), and pending creates are left out. A backend that
  // asks for a passphrase settles only when `may_prompt`, since a metadata
  // read never asks for one.
  Result<IndexDocument> LoadForRead(const ctx::Context& ctx, bool may_prompt);
  struct Decision {
    bool decided = false, keep = false;
    IndexEntry settled;
  };
  Decision Settle(const ctx::Context& ctx, const IndexDocument& doc, const IndexEntry& e,
                  const ManifestKeyRef& key);
  void ApplySettlement(IndexWriteState& st, const IndexEntry& found, const Decision& d, int64_t seq);
  Error SettleFailedWrite(const ctx::Context& ctx, IndexWriteState& st, const std::string& ref,
                          bool existed, const Error& write_err, const std::optional<IndexEntry>& prior,
                          const ManifestKeyRef& key);
  void FillValueMembers(IndexEntry& e, const IndexDocument& doc, std::string_view value,
                        const ManifestKeyRef& key) const;

  std::shared_ptr<Backend> backend_;
  std::string kind_, index_path_, manifests_dir_;
  std::chrono::nanoseconds lock_timeout_{};
  io::Writer* warn_ = nullptr;
  bool hints_disabled_ = false;
  std::atomic<bool> keychain_namespace_recorded_{false};
};

// For backend names from the environment or config.yaml: "memory" is refused
// (it loses values at exit), anything but "", "file" and "keychain" too.
Error ValidateSourcedBackend(const std::string& name, const std::string& source);
// Expands "~" and "~/..." and requires an absolute result.
Result<std::string> ExpandVaultPath(const std::string& path);

// The memory backend's default index folder for this process, checked to be
// a directory of this user with mode 0700 (created so when missing).
Result<std::string> MemoryIndexPath();

// Fault points of the two-phase writes (see base/fault), in order.
inline constexpr const char* kSetFaultPoints[] = {"secrets.set.after-intent", "secrets.set.after-backend"};
inline constexpr const char* kDeleteFaultPoints[] = {"secrets.delete.after-intent",
                                                     "secrets.delete.after-backend"};

}  // namespace zv::secrets
