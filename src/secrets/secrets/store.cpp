/*
 * Keeps named secret values in a backend and their metadata in an index file, and holds the two in
 * step although no single step can change both. A write checks its input and asks for a passphrase
 * before locking, then under the index lock loads and settles the index, commits a pending marker,
 * changes the backend and commits the outcome. Reads load the index without the lock and take it
 * only when a marker of their own backend kind has to be settled. Settling asks the backend
 * whether the value is there and finishes or drops the entry accordingly. Exposure marks change
 * the index alone.
 */
#include "secrets/secrets/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/fault/fault.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/keychain.h"
#include "secrets/secrets/valuecheck.h"
#include "secrets/secrets/vault.h"

namespace zv::secrets {

// --- memory backend ---

Error MemoryBackend::Delete(const ctx::Context&, const std::string& ref) {
  std::lock_guard lock(mu_);
  if (values_.erase(ref) == 0) return Errorf("secrets: memory delete: {}", ErrRefNotFound());
  return {};
}
Result<std::string> MemoryBackend::Get(const ctx::Context&, const std::string& ref) {
  std::lock_guard lock(mu_);
  auto it = values_.find(ref);
  if (it == values_.end()) return Errorf("secrets: memory get: {}", ErrRefNotFound());
  // The copy is made while the mutex is still held, so a concurrent Set or Delete cannot change
  // the string halfway through.
  return it->second;
}
Result<std::vector<std::string>> MemoryBackend::List(const ctx::Context&) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}
Error MemoryBackend::Set(const ctx::Context&, const std::string& ref, std::string_view value) {
  std::lock_guard lock(mu_);
  values_[ref] = std::string(value);
  return {};
}

namespace {

// Hands every store opened in this process on the same index path the same backend, so a value set
// through one is found through the others. The key is the path text itself: two spellings of one
// path get two separate backends. The table is allocated once and not freed, so it stays usable
// while other static objects are destroyed at exit.
std::shared_ptr<MemoryBackend> MemoryFor(const std::string& index_path) {
  static std::mutex mu;
  static auto* table = new std::map<std::string, std::shared_ptr<MemoryBackend>>();
  std::lock_guard lock(mu);
  auto& slot = (*table)[index_path];
  if (!slot) slot = std::make_shared<MemoryBackend>();
  return slot;
}

}  // namespace

Result<std::string> MemoryIndexPath() {
  std::string base = env::TempDir();
  std::string dir = pathx::Join({base, fmt::format("zolvane-secrets-memory-{}", getpid())});
  // An existing folder is accepted because a second call in this process finds the one it made
  // before. The name is predictable, which is why the checks below apply to new and existing
  // folders alike.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Errorf("secrets: mkdir index dir: {}", fsutil::NewPathError("mkdir", dir, fsutil::Errno(errno)));
  auto info = fsutil::Lstat(dir);
  if (!info.ok()) return Errorf("secrets: mkdir index dir: {}", info.error());
  struct stat st {};
  // Both lookups use lstat, so a symbolic link is judged as a link and refused, not followed. The
  // mode must be exactly 0700: 0750 fails, and so does the narrower 0500.
  if (!info->IsDir() || lstat(dir.c_str(), &st) != 0 || st.st_uid != geteuid() || info->Perm() != 0700)
    return Errorf("{}: {}", ErrUnsafeMemoryFolder(), dir);
  return pathx::Join({dir, "index.json"});
}

// --- opening ---

Result<std::unique_ptr<Store>> Store::Open(const Config& cfg) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<Store> s(new Store());
  s->index_path_ = cfg.IndexPath;
  // The index path is settled before a backend is chosen, since the keychain, the default vault
  // path and the memory table are all derived from it. A custom backend gets no default and fails
  // below when the path is empty.
  if (s->index_path_.empty() && !cfg.Custom) {
    if (cfg.Backend == "memory") {
      ZV_ASSIGN_OR_RETURN(s->index_path_, MemoryIndexPath());
    } else {
      ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
      s->index_path_ = pathx::Join({home, "secrets", "index.json"});
    }
  }
  if (cfg.Custom) {
    if (s->index_path_.empty()) return Error::New("secrets: a custom backend needs an index path");
    s->backend_ = cfg.Custom;
    s->kind_ = cfg.CustomKind;
  } else if (cfg.Backend == "" || cfg.Backend == "keychain") {
    ZV_ASSIGN_OR_RETURN(s->backend_, Keychain::ForIndex(s->index_path_, SecretServiceKeyRing()));
    s->kind_ = "keychain";
  } else if (cfg.Backend == "file") {
    if (!cfg.Passphrase) return ErrNoPassphraseSource();
    // Without a vault path the vault sits beside the index: /h/secrets/index.json gives
    // /h/secrets/vault.age.
    std::string vault = cfg.VaultPath.empty() ? pathx::Join({pathx::Dir(s->index_path_), "vault.age"}) : cfg.VaultPath;
    ZV_ASSIGN_OR_RETURN(s->backend_, AgeFileBackend::New(vault, cfg.Passphrase, cfg.LockTimeout, 0));
    s->kind_ = "file";
  } else if (cfg.Backend == "memory") {
    s->backend_ = MemoryFor(s->index_path_);
    s->kind_ = "memory";
  } else {
    return Errorf("{}: {}", ErrUnknownBackend(), strutil::Quote(cfg.Backend));
  }
  // Zero or a negative timeout means 20 seconds for the index lock. The file backend above is
  // given the configured value unchanged.
  s->lock_timeout_ = cfg.LockTimeout <= std::chrono::nanoseconds(0) ? std::chrono::seconds(20) : cfg.LockTimeout;
  s->manifests_dir_ = cfg.ManifestsDir;
  s->warn_ = cfg.Warnings;
  s->hints_disabled_ = cfg.DisableHints;
  return s;
}

Error Store::WithLock(const ctx::Context& ctx, const std::function<Error()>& body) {
  // The lock file lies beside the index, so the folder has to exist before the lock can be taken,
  // even for the first write of a new home.
  if (Error e = fsutil::MkdirAll(pathx::Dir(index_path_), 0700)) return Errorf("secrets: mkdir index dir: {}", e);
  auto lock = lockhome::AcquirePath(ctx, index_path_ + ".lock", lock_timeout_);
  if (!lock.ok()) return Errorf("secrets: acquire index lock: {}", lock.error());
  // The body's error is what the caller gets; the result of unlocking is dropped so that it cannot
  // hide it. Functions called from a body, such as LoadSettling and Commit, rely on this lock and
  // do not take it themselves.
  Error err = body();
  (void)lock.value().Unlock();
  return err;
}

// The passphrase is asked before the store lock is taken, so that no other
// process waits on a prompt.
Error Store::PrimeBackend(const ctx::Context& ctx) {
  // A backend that does not implement PassphrasePrimer needs no prompt, and the call succeeds
  // without doing anything.
  if (auto* p = dynamic_cast<PassphrasePrimer*>(backend_.get()))
    if (Error e = p->PrimePassphrase(ctx, PassphrasePurpose::kUnlock)) return Errorf("secrets: {}", e);
  return {};
}

// The keychain service name is fixed for the home at its first index
// commit, whichever backend holds the values.
Error Store::EnsureKeychainNamespace() {
  // The flag only saves repeating the work within this store. It is set after the name has been
  // recorded, so a failure is tried again at the next commit.
  if (keychain_namespace_recorded_.load()) return {};
  if (auto* k = dynamic_cast<Keychain*>(backend_.get())) {
    auto svc = k->CurrentService(true);
    if (!svc.ok()) return svc.error();
  } else if (kind_ == "file") {
    auto got = ReadKeychainNamespace(index_path_);
    if (!got.ok()) return got.error();
    // A name already recorded is left as it is; only a missing one is derived from the index path
    // and written.
    if (!*got) {
      auto svc = KeychainServiceForIndex(index_path_);
      if (!svc.ok()) return svc.error();
      if (Error e = WriteKeychainNamespace(index_path_, svc->service)) return e;
    }
  } else {
    return {};
  }
  keychain_namespace_recorded_.store(true);
  return {};
}

Error Store::Commit(IndexWriteState& st) {
  // This runs before the index is written, so a failure to record the name leaves the index on
  // disk unchanged.
  ZV_TRY_STATUS(EnsureKeychainNamespace());
  ZV_TRY_STATUS(CommitIndex(st));
  // A sidecar zv did not write is replaced without stopping the write, but
  // not without a word: it may be a sign the folder is being tampered with.
  if (std::string notice = NoticeReplacedSidecar(st); !notice.empty())
    (void)(warn_ ? *warn_ : io::Stderr()).Write(notice);
  return {};
}

VaultSealer* Store::Sealer() const { return dynamic_cast<secrets::VaultSealer*>(backend_.get()); }

// --- metadata ---

Metadata Store::ToMetadata(const IndexEntry& e) const {
  Metadata m;
  m.Ref = e.ref;
  m.Creator = e.creator;
  m.CreatedAt = e.created_at;
  m.RotatedAt = e.rotated_at;
  m.RotateTTLDays = e.rotate_ttl_days;
  m.ExposedAt = e.exposed_at;
  m.Profile = e.profile.Clone();
  m.Source = e.source;
  if (e.no_hint) {
    m.HintReason = "disabled for this secret";
  } else if (!e.hint.empty()) {
    m.Hint = e.hint;
  } else {
    m.HintReason = e.hint_reason.empty() ? "not recorded" : e.hint_reason;
  }
  // Applied last so that the config setting wins over the entry: hints stored while they were
  // allowed are withheld too.
  if (hints_disabled_) {
    m.Hint.reset();
    m.HintReason = "disabled by config";
  }
  return m;
}

std::chrono::seconds Metadata::RotationWindow() const {
  // An unset, zero or negative window falls back to 90 days, so the due date never lies before the
  // last rotation. A window of 30 gives 30 * 86400 = 2592000 seconds.
  int64_t days = RotateTTLDays > 0 ? RotateTTLDays : 90;
  return std::chrono::seconds(days * 86400);
}
Time Metadata::LastRotatedAt() const { return RotatedAt != Time{} ? RotatedAt : CreatedAt; }
Time Metadata::RotationDueAt() const { return LastRotatedAt() + RotationWindow(); }
// The comparison is strict: a secret with the default window is not overdue at exactly 90 days,
// only after that. An entry with neither date has nothing to count from and is never overdue;
// without the first test its due date would be 90 days after the zero time.
bool Metadata::Overdue(Time now) const { return LastRotatedAt() != Time{} && now > RotationDueAt(); }

std::vector<Metadata> ListNeedingRotation(const std::vector<Metadata>& list, Time now) {
  std::vector<Metadata> out;
  for (const Metadata& m : list)
    if (m.NeedsRotation(now)) out.push_back(m);
  std::sort(out.begin(), out.end(), [](const Metadata& a, const Metadata& b) { return a.Ref < b.Ref; });
  return out;
}

// Unset optional fields are left out, but createdAt is written even when it is zero.
json::Value MetadataToJSON(const Metadata& m) {
  json::Object o;
  o.Set("ref", m.Ref);
  if (!m.Creator.empty()) o.Set("creator", m.Creator);
  o.Set("createdAt", timefmt::FormatRFC3339Nano(m.CreatedAt));
  if (m.RotatedAt != Time{}) o.Set("rotatedAt", timefmt::FormatRFC3339Nano(m.RotatedAt));
  if (m.RotateTTLDays != 0) o.Set("rotateTtlDays", static_cast<long long>(m.RotateTTLDays));
  if (m.ExposedAt != Time{}) o.Set("exposedAt", timefmt::FormatRFC3339Nano(m.ExposedAt));
  if (!m.Profile.IsZero()) o.Set("profile", ProfileToJSON(m.Profile));
  if (!m.Source.IsZero()) {
    json::Object src;
    if (!m.Source.type.empty()) src.Set("type", m.Source.type);
    if (!m.Source.path.empty()) src.Set("path", m.Source.path);
    o.Set("source", json::Value(std::move(src)));
  }
  o.Set("hint", m.Hint ? json::Value(*m.Hint) : json::Value());
  if (!m.HintReason.empty()) o.Set("hintReason", m.HintReason);
  return o;
}

// --- reads ---

Result<IndexDocument> Store::LoadForRead(const ctx::Context& ctx, bool may_prompt) {
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadIndex(index_path_));
  // Only intents recorded under this store's own kind count. Another backend's intent cannot be
  // judged here, because this backend not holding the value would prove nothing.
  bool own_intent = std::any_of(doc.refs.begin(), doc.refs.end(), [&](const IndexEntry& e) {
    return !e.pending.empty() && e.pending_backend == kind_;
  });
  bool asks = dynamic_cast<PassphrasePrimer*>(backend_.get()) != nullptr;
  if (own_intent && (!asks || may_prompt)) {
    // A write killed between its steps would otherwise leave a ref that
    // reads call missing while a plain set calls it existing.
    Error settled = asks ? PrimeBackend(ctx) : Error();
    if (!settled)
      settled = WithLock(ctx, [&]() -> Error {
        // The index is loaded again under the lock, since another process may have written or
        // settled it after the first load. The document is replaced only when settling succeeds.
        ZV_ASSIGN_OR_RETURN(IndexWriteState st, LoadSettling(ctx));
        doc = std::move(st.doc);
        return {};
      });
    // The read still answers from the index as it was; the next write
    // settles again and reports what stops it.
    (void)settled;
  }
  // A create still pending may have no value behind it, so it is hidden. Pending updates and
  // deletes stay listed with the metadata they had before.
  std::erase_if(doc.refs, [](const IndexEntry& e) { return e.pending == "create"; });
  return doc;
}

Result<std::pair<std::string, Metadata>> Store::Get(const ctx::Context& ctx, const std::string& in) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(in));
  // Prompting is allowed here because the value itself is wanted, unlike in the metadata reads
  // below.
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadForRead(ctx, true));
  // The backend is asked under the spelling held in the index, which may differ from the one the
  // caller typed.
  std::string stored = StoredRefOf(doc, ref);
  const IndexEntry* e = Find(doc, stored);
  if (!e) return Errorf("secrets: get: {}", ErrRefNotFound());
  auto value = backend_->Get(ctx, stored);
  if (!value.ok()) return Errorf("secrets: backend get: {}", value.error());
  return std::pair{std::move(value).value(), ToMetadata(*e)};
}

Result<Metadata> Store::Describe(const ctx::Context& ctx, const std::string& in) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(in));
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadForRead(ctx, false));
  const IndexEntry* e = Find(doc, StoredRefOf(doc, ref));
  if (!e) return Errorf("secrets: describe: {}", ErrRefNotFound());
  return ToMetadata(*e);
}

Result<std::vector<std::string>> Store::List(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadForRead(ctx, false));
  return SortedRefs(doc);
}

Result<std::vector<Metadata>> Store::Entries(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadForRead(ctx, false));
  std::vector<Metadata> out;
  for (const auto& e : doc.refs) out.push_back(ToMetadata(e));
  // Sorted here so that the result does not depend on the order of entries in the index.
  std::sort(out.begin(), out.end(), [](const Metadata& a, const Metadata& b) { return a.Ref < b.Ref; });
  return out;
}

Result<std::string> Store::StoredRef(const std::string& in) {
  std::string ref(strutil::TrimSpace(in));
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadVisibleIndex(index_path_));
  // Two stored refs that are equivalent to the same name leave no way to pick one, so the call
  // fails instead of choosing. A name with no match is not an error at this point.
  if (EquivalentRefs(doc, ref) > 1)
    return Errorf("{}: several stored secrets share this name's Unicode form; delete or rename all but one",
                  ErrInvalidRef());
  return StoredRefOf(doc, ref);
}

Error Store::Probe(const ctx::Context& ctx) {
  auto list = backend_->List(ctx);
  if (list.ok()) return {};
  // A backend that cannot list is tested with a read instead. Any other listing error is a real
  // failure and is returned at once.
  if (!errors::Is(list.error(), ErrListUnsupported())) return list.error();
  auto v = backend_->Get(ctx, "zolvane-secrets-probe-sentinel-4b6f9e2c");
  // Not found is a good answer: the backend was reached and could look the name up.
  if (v.ok() || errors::Is(v.error(), ErrRefNotFound())) return {};
  return v.error();
}

// --- settlement ---

void Store::FillValueMembers(IndexEntry& e, const IndexDocument& doc, std::string_view value,
                             const ManifestKeyRef& key) const {
  // Every field derived from the value is rebuilt together, because the entry is often a copy that
  // still describes the previous value.
  e.value_fingerprint = NewStoredValueFingerprint(value, key);
  // Guards are written only once the index has been switched to them. Until then a guard carried
  // over from the old value is dropped, as it would no longer match.
  if (doc.value_guards)
    e.guard = NewStoredValueGuard(value, key);
  else
    e.guard.reset();
  // Cleared even when no new hint follows, so that turning hints off also removes the old one at
  // the next write.
  e.hint.clear();
  e.hint_reason.clear();
  if (!e.no_hint && !hints_disabled_) {
    ValueHint h = ComputeValueHint(value);
    e.hint = h.hint;
    e.hint_reason = h.reason;
  }
}

// Works out what a pending entry should become, without changing the index. Undecided means the
// marker stays, decided without keep means the value is gone, and decided with keep means
// `settled` replaces the entry.
Store::Decision Store::Settle(const ctx::Context& ctx, const IndexDocument& doc, const IndexEntry& e,
                              const ManifestKeyRef& key) {
  Decision d;
  if (e.pending.empty() || e.pending_backend != kind_) return d;
  auto value = backend_->Get(ctx, e.ref);
  if (!value.ok()) {
    // Only a definite "not found" settles the entry as gone. With any other error, such as a
    // locked or unreachable backend, the value may well exist, so dropping the entry would orphan
    // it.
    if (errors::Is(value.error(), ErrRefNotFound())) d.decided = true;
    return d;
  }
  // A value that is present keeps its entry whatever was pending. An interrupted delete is thus
  // undone, and an interrupted update gets its fingerprint and hint from the value really stored,
  // old or new.
  d.decided = d.keep = true;
  d.settled = e;
  FillValueMembers(d.settled, doc, value.value(), key);
  d.settled.pending.clear();
  d.settled.pending_backend.clear();
  std::fill(value.value().begin(), value.value().end(), '\0');
  return d;
}

void Store::ApplySettlement(IndexWriteState& st, const IndexEntry& found, const Decision& d, int64_t seq) {
  if (d.keep) {
    IndexEntry e = d.settled;
    e.seq = seq;
    // A ref with a live entry must not also be recorded as deleted.
    RemoveTombstone(st.doc, e.ref);
    PutEntry(st.doc, std::move(e));
    return;
  }
  RemoveEntry(st.doc, found.ref);
  // A create that never finished was not shown to readers, so there is no deletion to record. A
  // lost update or delete concerns a ref that had been visible and gets a tombstone.
  if (found.pending == "create") return;
  RecordTombstone(st.doc, found.ref, seq);
}

// Call this with the index lock held, since it may commit. Markers it cannot decide stay in the
// returned state, so callers still have to test `pending`.
Result<IndexWriteState> Store::LoadSettling(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(IndexWriteState st, LoadIndexForWrite(index_path_));
  // Decisions are collected first and applied after the loop, because applying them adds and
  // removes entries in the very list being walked.
  std::vector<std::pair<IndexEntry, Decision>> decided;
  ManifestKeyRef key;
  bool key_loaded = false;
  for (const IndexEntry& e : st.doc.refs) {
    if (e.pending.empty() || e.pending_backend != kind_) continue;
    // The key is loaded at the first marker that needs it, so the usual case of no pending entries
    // does not touch it.
    if (!key_loaded) {
      key = CurrentStoredValueKey(manifests_dir_);
      key_loaded = true;
    }
    Decision d = Settle(ctx, st.doc, e, key);
    if (d.decided) decided.emplace_back(e, std::move(d));
  }
  if (decided.empty()) return st;
  // All entries settled in one pass share one sequence number and one commit. When nothing was
  // decided, no number is used and nothing is written.
  ZV_ASSIGN_OR_RETURN(int64_t seq, NextSeq(st));
  for (const auto& [found, d] : decided) ApplySettlement(st, found, d, seq);
  ZV_TRY_STATUS(Commit(st));
  return st;
}

Error Store::SettleFailedWrite(const ctx::Context& ctx, IndexWriteState& st, const std::string& ref,
                               bool existed, const Error& write_err, const std::optional<IndexEntry>& prior,
                               const ManifestKeyRef& key) {
  // The backend reports that it changed nothing, so the marker can be undone without asking it
  // again: the earlier entry is put back, or the new one removed.
  if (IsNotWritten(write_err)) {
    if (existed && prior)
      PutEntry(st.doc, *prior);
    else
      RemoveEntry(st.doc, ref);
  } else {
    // Here the write may or may not have taken effect, so the backend is asked what it holds now.
    // If it cannot say, the marker stays on disk for a later LoadSettling.
    const IndexEntry* marker = Find(st.doc, ref);
    if (!marker) return write_err;
    IndexEntry found = *marker;
    Decision d = Settle(ctx, st.doc, found, key);
    if (!d.decided) return write_err;
    ApplySettlement(st, found, d, st.doc.seq);
  }
  // The write error is returned even after a clean rollback, since the caller's change did not
  // happen as asked. If the rollback commit fails too, both errors are wrapped.
  if (Error e = Commit(st))
    return Error::Wrapping(write_err.Message() + "\n" + e.Message(), {write_err, e});
  return write_err;
}

// --- writes ---

Error Store::Set(const ctx::Context& ctx, const std::string& in, std::string_view value,
                 const std::string& creator, const SetOptions& opts) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateNewRef(in));
  size_t max = backend_->MaxValueSize();
  // A limit of 0 means none, and a value of exactly the maximum size passes.
  if (max > 0 && value.size() > max)
    return Errorf("{}: backend allows up to {} bytes, got {}", ErrValueTooLarge(), max, value.size());
  // An absent window keeps the entry's present one; a given window of 0 is refused and does not
  // mean "use the default".
  if (opts.RotateTTLDays && *opts.RotateTTLDays < 1)
    return Errorf("secrets: set: rotation window must be a positive number of days, got {}", *opts.RotateTTLDays);
  std::vector<ProfilePatch> given, normalised;
  for (const auto& w : opts.Profiles) {
    ZV_ASSIGN_OR_RETURN(ProfilePatch n, NormalizeProfilePatch(w.patch));
    // The text is checked both as given and as normalised, since the two can differ. Imported
    // profiles skip this check but go through the stored-value check further down.
    if (w.origin != "import") ZV_TRY_STATUS(CheckReleasedValues(manifests_dir_, {w.patch, n}));
    if (!n.IsZero() && w.origin != "local" && w.origin != "import")
      return Errorf("{}: unknown profile origin", ErrInvalidMetadata());
    given.push_back(w.patch);
    normalised.push_back(std::move(n));
  }
  std::optional<secrets::Source> source;
  if (opts.Source) {
    ZV_ASSIGN_OR_RETURN(source, NormalizeSource(opts.Source->type, opts.Source->path));
  }
  ManifestKeyRef key = StoredValueKey(manifests_dir_, warn_);
  ZV_TRY_STATUS(PrimeBackend(ctx));

  return WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(IndexWriteState st, LoadSettling(ctx));
    ref = StoredRefOf(st.doc, ref);
    std::optional<IndexEntry> prior;
    if (const IndexEntry* e = Find(st.doc, ref)) prior = *e;
    // A create marker that could not be settled does not count as an existing secret: IfNotExists
    // lets the write through, and the entry is built afresh.
    bool exists = prior && prior->pending != "create";
    if (exists && opts.IfNotExists) return Errorf("secrets: set: {}", ErrRefExists());
    ZV_ASSIGN_OR_RETURN(int64_t s, NextSeq(st));
    Time now = std::chrono::system_clock::now();
    IndexEntry final_entry;
    if (exists) {
      // Replacing a value keeps the creation date, profile, source and window unless the options
      // change them. Exposure is cleared because it concerned the old value.
      final_entry = *prior;
      final_entry.rotated_at = now;
      final_entry.exposed_at = Time{};
    } else {
      final_entry.ref = ref;
      final_entry.created_at = now;
    }
    final_entry.creator = creator;
    if (opts.RotateTTLDays) final_entry.rotate_ttl_days = *opts.RotateTTLDays;
    // Patches are applied in the order given, each on the result of the one before, so a later
    // patch can override an earlier one.
    for (size_t i = 0; i < normalised.size(); ++i)
      final_entry.profile = ApplyPatch(normalised[i], final_entry.profile, opts.Profiles[i].origin, creator, now);
    if (source) final_entry.source = *source;
    if (opts.NoHint) final_entry.no_hint = *opts.NoHint;
    // This and the stored-value check below run before the first commit, so refused metadata
    // leaves neither a marker nor a value behind.
    ZV_TRY_STATUS(CheckMetadataOmitsValue(final_entry.source, value, final_entry.profile));

    StoredValueRedactorResult red = StoredValueRedactor(st.doc, key);
    Error check_err;
    // Entries that could not be checked, or a missing key, are passed on as an error for the text
    // check to weigh, so the gap is not silently ignored.
    if (!red.unchecked.empty() || !key)
      check_err = NewStoredValuesUncheckedError({red.unchecked, key == nullptr});
    std::vector<ProfilePatch> all = given;
    all.insert(all.end(), normalised.begin(), normalised.end());
    Source checked_source = source.value_or(secrets::Source{});
    ZV_TRY_STATUS(CheckTextOmitsStoredValues(red.redactor, check_err, checked_source, all));

    FillValueMembers(final_entry, st.doc, value, key);
    final_entry.pending.clear();
    final_entry.pending_backend.clear();
    final_entry.seq = s;

    // An update marker copies the prior entry, so readers see the old metadata until the new value
    // is stored. A create has no earlier entry and copies the final one, which readers do not see
    // while it is pending.
    IndexEntry marker = exists ? *prior : final_entry;
    marker.pending = exists ? "update" : "create";
    marker.pending_backend = kind_;
    marker.seq = s;
    PutEntry(st.doc, marker);
    // The marker must be on disk before the backend is touched. Otherwise a process killed after
    // the backend write would leave a value that no index entry points to.
    ZV_TRY_STATUS(Commit(st));
    ZV_TRY_STATUS(fault::Hit(kSetFaultPoints[0]));

    if (Error e = backend_->Set(ctx, ref, value))
      return SettleFailedWrite(ctx, st, ref, prior.has_value(), Errorf("secrets: backend set: {}", e), prior, key);
    ZV_TRY_STATUS(fault::Hit(kSetFaultPoints[1]));

    // The finished entry carries the same sequence as its marker: if the write drew 8, both
    // commits show 8 for this ref.
    PutEntry(st.doc, std::move(final_entry));
    RemoveTombstone(st.doc, ref);
    return Commit(st);
  });
}

Error Store::Delete(const ctx::Context& ctx, const std::string& in) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(in));
  ZV_TRY_STATUS(PrimeBackend(ctx));
  return WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(IndexWriteState st, LoadSettling(ctx));
    ref = StoredRefOf(st.doc, ref);
    const IndexEntry* found = Find(st.doc, ref);
    // An unfinished create is reported as not found, just as the reads treat it.
    if (!found || found->pending == "create") return Errorf("secrets: delete: {}", ErrRefNotFound());
    IndexEntry prior = *found;
    ZV_ASSIGN_OR_RETURN(int64_t s, NextSeq(st));
    // The marker keeps all the earlier metadata, so the entry can be restored if the value turns
    // out to be still there.
    IndexEntry marker = prior;
    marker.pending = "delete";
    marker.pending_backend = kind_;
    marker.seq = s;
    PutEntry(st.doc, marker);
    ZV_TRY_STATUS(Commit(st));
    ZV_TRY_STATUS(fault::Hit(kDeleteFaultPoints[0]));
    // A value already missing from the backend counts as deleted, so the index entry is still
    // cleaned up.
    if (Error e = backend_->Delete(ctx, ref); e && !errors::Is(e, ErrRefNotFound()))
      return SettleFailedWrite(ctx, st, ref, true, Errorf("secrets: backend delete: {}", e), prior,
                               CurrentStoredValueKey(manifests_dir_));
    ZV_TRY_STATUS(fault::Hit(kDeleteFaultPoints[1]));
    // The entry goes only after the backend has let go of the value, and its tombstone takes the
    // sequence drawn for this delete.
    RemoveEntry(st.doc, ref);
    RecordTombstone(st.doc, ref, s);
    return Commit(st);
  });
}

Result<bool> Store::MarkExposure(const ctx::Context& ctx, const std::map<std::string, int64_t>& marks,
                                 const std::vector<std::string>& clears, Time at) {
  if (marks.empty() && clears.empty()) return false;
  bool changed = false;
  Error err = WithLock(ctx, [&]() -> Error {
    // Pending markers are not settled here: exposure lives in the index alone, so no value has to
    // be read and no passphrase asked for.
    ZV_ASSIGN_OR_RETURN(IndexWriteState st, LoadIndexForWrite(index_path_));
    // Clears are not tied to a sequence and run before the marks, so a ref named in both ends up
    // marked with the new time if its sequence matches.
    for (const std::string& ref : clears)
      if (IndexEntry* e = Find(st.doc, ref); e && e->pending != "create" && e->exposed_at != Time{}) {
        e->exposed_at = Time{};
        changed = true;
      }
    for (const auto& [ref, expected] : marks) {
      IndexEntry* e = Find(st.doc, ref);
      // No entry counts as 0, an entry without a sequence as -1, and any other as its own number.
      // A mark that expects 12 is skipped once a new Set has moved the entry to 13, because the
      // exposed value has been replaced.
      int64_t current = !e ? 0 : (e->seq == 0 ? -1 : e->seq);
      // An entry already marked keeps its first exposure time.
      if (expected == current && e && e->pending != "create" && e->exposed_at == Time{}) {
        e->exposed_at = at;
        changed = true;
      }
    }
    if (!changed) return {};
    // The index moves to a new sequence but the entries keep theirs, since their values did not
    // change. Callers that expect an entry's old number still match it.
    ZV_ASSIGN_OR_RETURN(int64_t s, NextSeq(st));
    (void)s;
    return Commit(st);
  });
  if (err) return err;
  return changed;
}

// --- settings from the environment ---

Error ValidateSourcedBackend(const std::string& name, const std::string& source) {
  if (name.empty() || name == "file" || name == "keychain") return {};
  if (name == "memory")
    return Errorf(
        "{}: the memory backend keeps secrets only in this process and loses them at exit, so it is not "
        "selectable from {}; pass --backend memory on the command line to ask for it deliberately",
        ErrBackendNotSelectable(), source);
  return Errorf("{}: {} from {} is not a valid secrets backend; use keychain or file, or omit it for the default",
                ErrInvalidBackend(), strutil::Quote(name), source);
}

Result<std::string> ExpandVaultPath(const std::string& path) {
  // Empty passes through unchanged, and Open then puts the vault beside the index.
  if (path.empty()) return path;
  std::string out = path;
  // Only the current user's home is expanded. A form such as "~bob/x" stays as it is and is
  // refused below as not absolute.
  if (path == "~" || strutil::HasPrefix(path, "~/")) {
    const std::string home = env::UserHome();
    if (home.empty())
      return Errorf("secrets: resolve home directory for vault_path {}: {}", strutil::Quote(path),
                    Error::New("$HOME is not defined"));
    // Dropping the tilde leaves "/v/vault.age" from "~/v/vault.age", which under /home/u becomes
    // /home/u/v/vault.age. A bare "~" gives the home folder itself.
    out = pathx::Join({home, path.substr(1)});
  }
  // Tested after the expansion, so a relative home directory is caught as well.
  if (!pathx::IsAbs(out)) {
    return Errorf(
        "{}: got {}; a relative path would resolve differently depending on the working directory a run starts from",
        ErrVaultPathNotAbsolute(), strutil::Quote(out));
  }
  return out;
}

}  // namespace zv::secrets
