// The local secrets store: named secret values (refs) kept in a backend,
// everything else about them in the index.
//
// Values live in a backend (the system keyring through our own small D-Bus
// client, an age vault file, or process memory, behind one Backend
// interface); metadata lives in <home>/secrets/index.json beside its
// sequence sidecar. Every write runs in two phases under the store lock (an
// intent recorded, the backend written, the outcome recorded) so an
// interrupted write is settled by the next one and a value is never visible
// without its entry. An index this build cannot read is refused and never
// rewritten. The store also holds imports and the export, annotations and
// search, and the sync engine's ways in (synced.cpp). Fixed texts every build
// must share (token prefixes, manifest key labels) are in the design note.
//
// Design: docs/design/secrets.md
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // The same picture, shared: a sync cycle takes it several times over an
  // index that seldom changes, so the store keeps the last one it decoded
  // with the bytes it came from and hands it out again while both files
  // read the same.
  Result<std::shared_ptr<const IndexSnapshot>> SharedSnapshot(const ctx::Context& ctx);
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
  struct SnapshotCache {
    IndexFiles Files;
    std::shared_ptr<const IndexSnapshot> Snap;
  };
  std::mutex snapshotMu_;
  std::optional<SnapshotCache> snapshotCache_;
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
