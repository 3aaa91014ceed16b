// The secret-sync engine's ways into the store: snapshots, batch reads and
// guarded batch writes, and the stored-value guard with its back-fill.
#include <sodium.h>

#include <algorithm>
#include <set>

#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/valuecheck.h"

namespace zv::secrets {

const Error& ErrInvalidSyncedChange() {
  static const Error e = Error::Sentinel("secrets: invalid synced change");
  return e;
}
const Error& ErrRefChangedLocally() {
  static const Error e = Error::Sentinel("secrets: ref changed locally since sync read it");
  return e;
}

// The cause travels as a wrapped error while the message names just the operation, "read" or
// "write", so callers can tell the two apart.
Error NewSyncedBackendError(std::string_view op, const Error& cause) {
  return Error::Wrapping(fmt::format("secrets: backend {} for a synced change failed", op), {cause});
}

namespace {

// C0 and C1 controls, line and paragraph separators, bidirectional
// embeddings and isolates, read from UTF-8 without refusing invalid bytes.
bool HasUnsafeCreatorText(std::string_view s) {
  // Works byte by byte instead of decoding, so malformed UTF-8 is scanned like any other text. For
  // example U+202E arrives as E2 80 AE and is caught at its first byte by the 0xe2 test with at(2)
  // equal to 0xae.
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // Yields 0 past the end, so a sequence cut off at the end of the string matches no range and
    // nothing is read out of bounds.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (b == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return true;
    if (b == 0xe2 && at(1) == 0x80 && at(2) >= 0xa8 && at(2) <= 0xae) return true;
    if (b == 0xe2 && at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) return true;
  }
  return false;
}

// sodium_memzero is a write the optimizer may not drop, and it has to come before clear(), which
// resets the length but leaves the bytes in the buffer.
void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// The sequence check covers deletes as well; everything after the Delete return concerns writes
// only, so a delete may carry any value or metadata. A max of 0 means the backend sets no limit,
// and a value of exactly max bytes passes.
Error CheckSyncedContent(const SyncedOp& op, size_t max) {
  // Three kinds of expectation are valid: 0 for no entry, -1 for an entry that has no sequence,
  // and a positive number for that exact sequence.
  if (op.ExpectEntrySeq < -1) return Errorf("{}: invalid expected entry sequence", ErrInvalidSyncedChange());
  if (op.Delete) return {};
  if (max > 0 && op.Value.size() > max)
    return Errorf("{}: backend allows up to {} bytes, got {}", ErrValueTooLarge(), max, op.Value.size());
  if (op.Meta.RotateTTLDays < 0) return Errorf("{}: negative rotation window", ErrInvalidSyncedChange());
  if (HasUnsafeCreatorText(op.Meta.Creator))
    return Errorf("{}: creator contains a control, bidi or line-separator character", ErrInvalidSyncedChange());
  if (op.Meta.Profile && HasUnsafeProfileText(*op.Meta.Profile))
    return Errorf("{}: profile contains a control, bidi or line-separator character", ErrInvalidSyncedChange());
  return {};
}

}  // namespace

// --- snapshots and reads ---

Result<IndexSnapshot> Store::Snapshot(const ctx::Context& ctx) {
  // Copies the shared snapshot, so the caller may change its own without touching the one in the
  // cache.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<const IndexSnapshot> shared, SharedSnapshot(ctx));
  return *shared;
}

// Reads the index files on each call and compares them with those the cached snapshot was built
// from; equal files save the decoding and sorting, not the read. Callers with unchanged files
// share one const object.
Result<std::shared_ptr<const IndexSnapshot>> Store::SharedSnapshot(const ctx::Context& ctx) {
  std::shared_ptr<const IndexSnapshot> out;
  Error err = WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(IndexFiles files, ReadIndexFiles(index_path_));
    {
      // snapshotMu_ guards only the cache slot and is taken inside the store lock. It is released
      // before decoding and taken again to store the result; any new code that needs both must
      // keep that order.
      std::lock_guard<std::mutex> hold(snapshotMu_);
      if (snapshotCache_ && snapshotCache_->Files == files) {
        out = snapshotCache_->Snap;
        return {};
      }
    }
    ZV_ASSIGN_OR_RETURN(IndexWriteState st, DecodeIndexFiles(index_path_, files));
    auto snap = std::make_shared<IndexSnapshot>();
    snap->Generation = st.doc.generation;
    snap->RegenerationPending = st.regenerate;
    snap->Seq = st.doc.seq;
    snap->SidecarSeq = st.side_seq;
    for (const IndexEntry& e : st.doc.refs) {
      // An entry whose creation is still pending is left out, so a reader of the snapshot sees the
      // ref as absent until the creation has settled.
      if (e.pending == "create") continue;
      IndexSnapshotEntry se;
      // Assigns only the Metadata base part of the entry; Seq is a member of the derived type and
      // is set separately below. The hint and its reason are then cleared so that snapshots carry
      // neither.
      static_cast<Metadata&>(se) = ToMetadata(e);
      se.Hint.reset();
      se.HintReason.clear();
      se.Seq = e.seq;
      snap->Entries.push_back(std::move(se));
    }
    std::sort(snap->Entries.begin(), snap->Entries.end(),
              [](const IndexSnapshotEntry& a, const IndexSnapshotEntry& b) { return a.Ref < b.Ref; });
    for (const DeletedEntry& d : st.doc.deleted) snap->Deleted.push_back({d.ref, d.seq});
    // Must precede the cache assignment, which moves snap away and leaves it null.
    out = snap;
    std::lock_guard<std::mutex> hold(snapshotMu_);
    snapshotCache_ = SnapshotCache{std::move(files), std::move(snap)};
    return {};
  });
  if (err) return err;
  return out;
}

// Returns the values it could find, keyed by ref. A ref that the index or the backend does not
// know is simply missing from the map, while a single invalid ref fails the whole call before the
// backend is asked.
Result<std::map<std::string, std::string>> Store::ReadValues(const ctx::Context& ctx,
                                                             const std::vector<std::string>& refs) {
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadVisibleIndex(index_path_));
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const auto& in : refs) {
    ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(in));
    // Asking for a, a and b when the index has no b leaves just one a in wanted.
    if (!seen.insert(ref).second || !Find(doc, ref)) continue;
    wanted.push_back(ref);
  }
  std::map<std::string, std::string> out;
  if (wanted.empty()) return out;
  if (auto* batch = dynamic_cast<BatchBackend*>(backend_.get())) {
    auto got = batch->GetMany(ctx, wanted);
    if (!got.ok()) return NewSyncedBackendError("read", got.error());
    return got;
  }
  for (const auto& ref : wanted) {
    auto v = backend_->Get(ctx, ref);
    if (!v.ok()) {
      // The index was read earlier, so the value may have gone since; that counts as absent, not
      // as a failure.
      if (errors::Is(v.error(), ErrRefNotFound())) continue;
      // Values already fetched are erased before the error return drops the map.
      for (auto& [r, val] : out) Wipe(val);
      return NewSyncedBackendError("read", v.error());
    }
    out[ref] = std::move(*v);
  }
  return out;
}

// --- guarded batch writes ---

Result<std::vector<SyncedOpResult>> Store::ApplySyncedBatch(const ctx::Context& ctx,
                                                            const std::vector<SyncedOp>& ops) {
  // Results run parallel to ops: a problem with one op goes into its own slot, while the outer
  // error means the batch as a whole failed.
  std::vector<SyncedOpResult> results(ops.size());
  std::vector<size_t> accepted;
  std::set<std::string> refs;
  const size_t max = backend_->MaxValueSize();
  for (size_t i = 0; i < ops.size(); ++i) {
    auto ref = ops[i].Delete ? ValidateRef(ops[i].Ref) : ValidateNewRef(ops[i].Ref);
    if (!ref.ok()) {
      results[i].Ref = ops[i].Ref;
      results[i].Err = ref.error();
      continue;
    }
    results[i].Ref = *ref;
    if (Error e = CheckSyncedContent(ops[i], max)) {
      results[i].Err = e;
      continue;
    }
    // Only ops that passed their checks enter the set. A repeated ref fails the entire batch here,
    // before the lock or the backend is touched, because both ops would be judged against the same
    // starting sequence.
    if (!refs.insert(*ref).second)
      return Errorf("secrets: a synced batch names the same ref twice: {}", ErrInvalidSyncedChange());
    accepted.push_back(i);
  }
  if (accepted.empty()) return results;

  ManifestKeyRef key = StoredValueKey(manifests_dir_, warn_);
  ZV_TRY_STATUS(PrimeBackend(ctx));
  Error err = WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(IndexWriteState st, LoadSettling(ctx));
    std::vector<size_t> planned;
    std::vector<BackendChange> changes;
    for (size_t i : accepted) {
      const IndexEntry* e = Find(st.doc, results[i].Ref);
      // Deleting what is already gone succeeds whatever sequence was expected, and EntrySeq stays
      // 0.
      if (ops[i].Delete && !e) continue;
      // Maps the entry to the same scale as ExpectEntrySeq: no entry gives 0, an entry without a
      // sequence gives -1, one with sequence 7 gives 7. If the caller expected 5 and finds 7, the
      // op is refused and the others go on.
      int64_t current = !e ? 0 : (e->seq ? e->seq : -1);
      if (current != ops[i].ExpectEntrySeq) {
        results[i].Err = ErrRefChangedLocally();
        continue;
      }
      planned.push_back(i);
      // changes, planned, seqs and outcomes share one index k; planned[k] leads back to the op and
      // its result.
      changes.push_back({results[i].Ref, ops[i].Delete ? std::string() : ops[i].Value, ops[i].Delete});
    }
    if (planned.empty()) return {};
    std::vector<int64_t> seqs;
    for (size_t k = 0; k < planned.size(); ++k) {
      // Sequences are drawn before the backend is written, so a failure here leaves the backend as
      // it was. An op that fails later leaves its number unused.
      ZV_ASSIGN_OR_RETURN(int64_t s, NextSeq(st));
      seqs.push_back(s);
    }

    std::vector<Error> outcomes(planned.size());
    if (auto* batch = dynamic_cast<BatchBackend*>(backend_.get())) {
      Error e = batch->ApplyChanges(ctx, changes);
      // A batch backend reports one outcome for the whole set, so it is given to each planned op.
      for (auto& o : outcomes) o = e;
    } else {
      for (size_t k = 0; k < changes.size(); ++k) {
        // After cancellation the remaining changes are marked with the context's error, but the
        // loop goes on to the index update, so that the writes already made are still recorded.
        if (Error c = ctx.Err()) {
          outcomes[k] = c;
          continue;
        }
        if (changes[k].del) {
          Error e = backend_->Delete(ctx, changes[k].ref);
          // A ref the backend does not have is as good as deleted, so the index entry still goes.
          if (e && !errors::Is(e, ErrRefNotFound())) outcomes[k] = e;
        } else {
          outcomes[k] = backend_->Set(ctx, changes[k].ref, changes[k].value);
        }
      }
    }
    // These are the function's own copies of the values; the caller's ops are const and keep
    // theirs.
    for (auto& c : changes) Wipe(c.value);

    bool recorded = false;
    const Time now = std::chrono::system_clock::now();
    for (size_t k = 0; k < planned.size(); ++k) {
      size_t i = planned[k];
      // A failed write leaves the index entry, its sequence and any tombstone as they were.
      if (outcomes[k]) {
        results[i].Err = NewSyncedBackendError("write", outcomes[k]);
        continue;
      }
      const std::string& ref = results[i].Ref;
      if (ops[i].Delete) {
        RemoveEntry(st.doc, ref);
        // The tombstone carries the deletion's own sequence, which snapshots then list under
        // Deleted.
        RecordTombstone(st.doc, ref, seqs[k]);
      } else {
        const SyncedMeta& m = ops[i].Meta;
        IndexEntry e;
        if (const IndexEntry* found = Find(st.doc, ref)) {
          // Starts from a copy of the existing entry so that members a sync does not set survive
          // the update.
          e = *found;
        } else {
          e.ref = ref;
          e.created_at = now;
        }
        // A zero CreatedAt keeps the existing time, or now for a new entry. Rotation data and
        // creator are overwritten even when empty, whereas the profile changes only if one was
        // sent.
        if (m.CreatedAt != Time{}) e.created_at = m.CreatedAt;
        e.rotated_at = m.RotatedAt;
        e.rotate_ttl_days = m.RotateTTLDays;
        e.creator = m.Creator;
        if (m.Profile) e.profile = m.Profile->Clone();
        // Takes the value from ops because the copy in changes has been wiped by now.
        FillValueMembers(e, st.doc, ops[i].Value, key);
        e.seq = seqs[k];
        e.pending.clear();
        e.pending_backend.clear();
        PutEntry(st.doc, std::move(e));
        // Keeps a ref from being both live and listed as deleted.
        RemoveTombstone(st.doc, ref);
      }
      results[i].EntrySeq = seqs[k];
      recorded = true;
    }
    // With no successful change there is nothing to commit, and the per-op errors tell the story.
    if (!recorded) return {};
    if (Error e = Commit(st)) {
      for (size_t i : planned) results[i].EntrySeq = 0;
      return e;
    }
    return {};
  });
  if (err) return err;
  return results;
}

// Folds both error levels, batch and op, into one result. A delete of an absent ref comes back as
// 0, not as an error.
Result<int64_t> Store::ApplySyncedOne(const ctx::Context& ctx, SyncedOp op) {
  auto r = ApplySyncedBatch(ctx, {std::move(op)});
  if (!r.ok()) return r.error();
  if ((*r)[0].Err) return (*r)[0].Err;
  return (*r)[0].EntrySeq;
}

Result<int64_t> Store::ApplySynced(const ctx::Context& ctx, const std::string& ref, std::string_view value,
                                   int64_t expect_entry_seq, const SyncedMeta& meta) {
  SyncedOp op;
  op.Ref = ref;
  op.Value = std::string(value);
  op.Meta = meta;
  op.ExpectEntrySeq = expect_entry_seq;
  auto r = ApplySyncedOne(ctx, std::move(op));
  return r;
}

Result<int64_t> Store::DeleteSynced(const ctx::Context& ctx, const std::string& ref, int64_t expect_entry_seq) {
  SyncedOp op;
  op.Ref = ref;
  op.Delete = true;
  op.ExpectEntrySeq = expect_entry_seq;
  return ApplySyncedOne(ctx, std::move(op));
}

// --- the stored-value guard ---

namespace {
// A fingerprint counts only if it was made with the key at hand; without a key, or after a key
// change, none does.
bool Qualifies(const StoredValueFingerprint& f, const ManifestKeyRef& key) {
  return key && !f.hmac.empty() && f.key_id == key->Id();
}
RedactionFingerprint Row(const std::string& ref, const StoredValueFingerprint& f, const ManifestKeyRef& key) {
  return RedactionFingerprint{ref, "", f.hmac, f.len, f.prefix_tag, key};
}
}  // namespace

// An entry that has just value_fingerprint is incomplete. A guard with an empty list of forms
// passes, since no form fails the test.
bool GuardComplete(const IndexEntry& e, const ManifestKeyRef& key) {
  if (!e.guard || !key) return false;
  for (const auto& f : e.guard->forms)
    if (!Qualifies(f, key)) return false;
  return true;
}

// Sorts entries into two lists beside the rows: partial for refs with no full guard, unchecked for
// refs with a fingerprint this key cannot use. An entry in partial can still contribute a row.
ValueGuard ValueGuardOf(const IndexDocument& doc, const ManifestKeyRef& key) {
  std::vector<RedactionFingerprint> rows;
  std::vector<std::string> partial, unchecked;
  for (const IndexEntry& e : doc.refs) {
    if (e.guard) {
      for (const auto& f : e.guard->forms) {
        // Forms accepted before the failing one keep their rows; the break lists the ref just
        // once.
        if (!Qualifies(f, key)) {
          unchecked.push_back(e.ref);
          break;
        }
        rows.push_back(Row(e.ref, f, key));
      }
    } else if (e.value_fingerprint) {
      if (Qualifies(*e.value_fingerprint, key)) {
        rows.push_back(Row(e.ref, *e.value_fingerprint, key));
        partial.push_back(e.ref);
      } else {
        unchecked.push_back(e.ref);
      }
    } else {
      partial.push_back(e.ref);
    }
  }
  std::sort(partial.begin(), partial.end());
  std::sort(unchecked.begin(), unchecked.end());
  return ValueGuard(FingerprintRedactor(rows), std::move(partial), std::move(unchecked));
}

// Uses the key that exists and does not create one, unlike the back-fill.
Result<ValueGuard> Store::ValueGuard(const ctx::Context&) {
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadVisibleIndex(index_path_));
  return ValueGuardOf(doc, CurrentStoredValueKey(manifests_dir_));
}

// Reads the values before taking the store lock, then under the lock fills only entries whose
// sequence is unchanged. Entries it cannot serve are reported, not treated as errors.
Error Store::BackfillValueGuards(const ctx::Context& ctx, GuardBackfill* report) {
  *report = GuardBackfill{};
  ZV_ASSIGN_OR_RETURN(IndexDocument doc, LoadVisibleIndex(index_path_));
  ManifestKeyRef key = CurrentStoredValueKey(manifests_dir_);
  std::vector<const IndexEntry*> candidates;
  for (const IndexEntry& e : doc.refs)
    if (!GuardComplete(e, key)) candidates.push_back(&e);
  // Without candidates the work may still go on, just to set the value_guards flag.
  if (candidates.empty() && doc.value_guards) return {};
  if (!candidates.empty() && !key) {
    auto dir = ReleaseManifestsDir(manifests_dir_);
    if (!dir.ok()) return dir.error();
    auto k = EnsureManifestKey(*dir);
    if (!k.ok()) return Errorf("diagnostics/manifests/manifest.key in the Zolvane home: {}", k.error());
    key = *k;
  }

  struct Taken {
    std::string ref;
    int64_t seq;
  };
  std::vector<Taken> taken;
  std::vector<std::string> stuck;
  for (const IndexEntry* e : candidates) {
    // A pending entry is not read at all, as its value is not settled.
    if (!e->pending.empty())
      stuck.push_back(e->ref);
    else
      taken.push_back({e->ref, e->seq ? e->seq : -1});
  }
  std::map<std::string, std::string> values;
  // Declared after values and so destroyed before it, which erases the fetched values on each way
  // out, early returns included.
  struct Wiper {
    std::map<std::string, std::string>& v;
    ~Wiper() {
      for (auto& [r, val] : v) Wipe(val);
    }
  } wiper{values};
  std::set<std::string> unread;
  if (!taken.empty()) {
    if (auto* batch = dynamic_cast<BatchBackend*>(backend_.get())) {
      std::vector<std::string> refs;
      for (const auto& t : taken) refs.push_back(t.ref);
      auto got = batch->GetMany(ctx, refs);
      if (!got.ok()) {
        // A failed batch read does not end the run; all its refs are reported as unread.
        for (const auto& t : taken) unread.insert(t.ref);
        report->ReadErr = got.error();
      } else {
        values = std::move(*got);
      }
    } else {
      for (const auto& t : taken) {
        auto v = backend_->Get(ctx, t.ref);
        if (v.ok()) {
          values[t.ref] = std::move(*v);
        } else if (!errors::Is(v.error(), ErrRefNotFound())) {
          unread.insert(t.ref);
          if (!report->ReadErr) report->ReadErr = v.error();
        }
      }
    }
  }
  for (const auto& t : taken) {
    if (unread.count(t.ref))
      report->Unread.push_back(t.ref);
    else if (!values.count(t.ref))
      stuck.push_back(t.ref);
  }
  std::sort(stuck.begin(), stuck.end());
  // Set before the lock, so these lists reach the caller even if the commit fails; Filled is
  // written only after it succeeds.
  report->Stuck = std::move(stuck);

  int64_t filled = 0;
  Error err = WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(IndexWriteState st, LoadIndexForWrite(index_path_));
    for (const auto& t : taken) {
      auto v = values.find(t.ref);
      if (v == values.end()) continue;
      IndexEntry* e = Find(st.doc, t.ref);
      // A value set or rotated since it was read must not get the old
      // value's fingerprint: the entry's sequence tells.
      if (!e || !e->pending.empty() || GuardComplete(*e, key) || (e->seq ? e->seq : -1) != t.seq) continue;
      e->guard = NewStoredValueGuard(v->second, key);
      // A fingerprint already made with this key is kept.
      if (!(e->value_fingerprint && Qualifies(*e->value_fingerprint, key)))
        e->value_fingerprint = NewStoredValueFingerprint(v->second, key);
      ++filled;
    }
    if (filled == 0 && st.doc.value_guards) return {};
    st.doc.value_guards = true;
    // Advances the document's sequence but leaves each entry's seq alone, so an expectation a sync
    // already holds still matches.
    ZV_TRY_STATUS(NextSeq(st).error());
    return Commit(st);
  });
  if (err) return err;
  report->Filled = filled;
  return {};
}

}  // namespace zv::secrets
