// Verification of change pages against the kept log-head chain and the
// signed fences, and the re-read: entries already replayed are rebuilt in
// memory from position 0 and compared with what was recorded the first time.
#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/pull.h"
#include "secrets/zvv1/changelog.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"

namespace zv::secretsync {

namespace {

// The signed fences of the membership state: removals first, then the
// role changes that carry both a position and a head.
std::vector<std::pair<int64_t, std::string>> FencesOf(const zvv1::MembershipState& st) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const zvv1::DeviceRemoval& r : st.Removals) out.emplace_back(r.LogFence, r.LogHead);
  for (const zvv1::RoleChange& c : st.RoleChanges) {
    // Fenced guards the two dereferences, so a role change without a fence is left out.
    if (c.Fenced()) out.emplace_back(*c.LogFence, *c.LogHead);
  }
  return out;
}

}  // namespace

Error ChangeLogAlarm(const Error& refusal) {
  const std::string code = zvv1::CodeOf(refusal);
  // A refusal with any code not matched below counts as malformed.
  std::string alarmCode = "malformed";
  if (code == zvv1::kRollback) alarmCode = "rollback";
  if (code == zvv1::kForbidden) alarmCode = "forbidden_author";
  if (code == zvv1::kInvalidSignature) alarmCode = "invalid_signature";
  Error inner = alarm(alarmCode);
  // Wraps the plain alarm in a LogRefusalError with the same text, so the chain can be searched
  // for either type.
  return Error::Typed(inner.Message(), LogRefusalError{alarmCode}, {inner});
}

// Gives the head after the entry at position, or none when the store has no row for it.
Result<std::optional<std::string>> KeptHead(const ctx::Context& ctx, syncstate::Tx& tx,
                                            const ReplayContext& rc, int64_t position) {
  // During a re-read the heads rebuilt so far win over stored ones. Positions count from 1 and the
  // vector from 0, so position 3 is heads[2]; a position past the rebuilt part falls through to
  // the store.
  if (rc.reread && position >= 1 && position <= static_cast<int64_t>(rc.reread->heads.size())) {
    return std::optional<std::string>(rc.reread->heads[static_cast<size_t>(position - 1)]);
  }
  if (position == 0) return std::optional<std::string>("");
  return tx.LogHeadAt(ctx, position);
}

Result<VerifiedPage> VerifyChangesFrom(const ctx::Context& ctx, syncstate::Tx& tx, Engine&,
                                       const ReplayContext& rc, int64_t from,
                                       const std::string& from_head, bool final_page,
                                       const std::vector<WireChange>& entries) {
  zvv1::Array lib;
  lib.reserve(entries.size());
  for (const WireChange& w : entries) {
    // Must come before the record is dereferenced for the library's object below.
    if (!w.record) return alarm("malformed");
    lib.push_back(zvv1::Object{
        {"log_seq", w.log_seq},
        {"conflict_id", w.conflict_id ? zvv1::Value(*w.conflict_id) : zvv1::Value()},
        {"record", *w.record}});
  }
  // Starts with the replay's own position, which may lie past from: VerifyKeptPosition relies on
  // that to have its entry checked against the head already kept.
  std::map<int64_t, std::string> kept{{rc.logSeq, rc.logHead}};
  for (const auto& [pos, head] : FencesOf(rc.mv.state)) {
    // Only fences before the page need a kept head. With from and logSeq at 10 and fences at 0, 4
    // and 12, just position 4 is looked up.
    if (pos == 0 || pos >= from || kept.count(pos) > 0) continue;
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> k, KeptHead(ctx, tx, rc, pos));
    // A missing head for a position already passed is a fault of the local state, so it is not
    // raised as an alarm.
    if (!k) return ErrCorruptState();
    kept[pos] = *k;
  }
  auto page = zvv1::VerifyChangeLog(lib, zvv1::Value(from), zvv1::Value(from_head), final_page,
                                    kept, rc.mv.state);
  if (!page.ok()) return ChangeLogAlarm(page.error());
  // The loop below indexes records and entries together, so the counts must agree.
  if (page->Records.size() != entries.size()) return alarm("malformed");
  VerifiedPage out;
  out.heads.reserve(entries.size());
  out.digests.reserve(entries.size());
  // The library returns only the end head, but callers need the head after each entry, so the
  // chain is walked again from from_head.
  std::string prev = from_head;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto digest = zvv1::RecordDigest(page->Records[i]);
    if (!digest.ok()) return alarm("malformed");
    auto next = zvv1::NextLogHead(prev, entries[i].log_seq, entries[i].conflict_id.value_or(""),
                                  *digest);
    if (!next.ok()) return alarm("malformed");
    prev = std::move(next).value();
    out.heads.push_back(prev);
    out.digests.push_back(std::move(digest).value());
  }
  // Both heads were computed here from the same entries, so a difference is a plain error and not
  // an alarm. An empty page must end on from_head.
  if (prev != page->EndHead) {
    return Error::New("secretsync: change-log head chain disagrees with its verification");
  }
  out.records = std::move(page->Records);
  out.endSeq = page->EndSeq;
  out.endHead = page->EndHead;
  return out;
}

Result<VerifiedPage> VerifyChangePage(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                      const ReplayContext& rc,
                                      const std::vector<WireChange>& entries, bool final_page) {
  return VerifyChangesFrom(ctx, tx, e, rc, rc.logSeq, rc.logHead, final_page, entries);
}

// Steps back one entry and verifies it again, to see that the vault still serves the entry this
// device ended on. With logSeq 8 it starts from the head at 7 and checks one entry against the
// head kept for 8. Needs logSeq of at least 1; at 1 the start is position 0, which needs no stored
// row.
Error VerifyKeptPosition(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                         const ReplayContext& rc, const std::vector<WireChange>& entries) {
  const int64_t p = rc.logSeq - 1;
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> head, KeptHead(ctx, tx, rc, p));
  if (!head) return ErrCorruptState();
  std::vector<WireChange> first;
  if (!entries.empty()) first.push_back(entries.front());
  // An empty answer goes in as a final page ending at p, while the kept heads still name logSeq,
  // one past that end.
  return VerifyChangesFrom(ctx, tx, e, rc, p, *head, entries.empty(), first).error();
}

bool SameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Sorts copies, so order is ignored but repeats count: a, a, b differs from a, b, b.
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

Error CheckRereadBranches(const std::vector<syncstate::ConflictRow>& rows,
                          const std::string& record_json, const WireChange& entry,
                          const zvv1::SignedRecord& rec) {
  const syncstate::ConflictRow* last = nullptr;
  for (const syncstate::ConflictRow& r : rows) {
    if (r.LogSeq == entry.log_seq) last = &r;
  }
  // An entry that made a branch must find its stored row, with the same id and the same record
  // text.
  if (entry.conflict_id) {
    if (last == nullptr || last->ConflictID != *entry.conflict_id ||
        last->RecordJSON != record_json) {
      return alarm("rollback");
    }
    return {};
  }
  // An entry that is not a branch must have no branch row at its position, and each branch it
  // resolves must be stored as resolved by exactly this entry.
  if (last != nullptr) return alarm("rollback");
  for (const std::string& id : rec.Resolves) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const syncstate::ConflictRow& r) { return r.ConflictID == id; });
    if (it == rows.end() || it->ResolvedAtLogSeq != entry.log_seq) return alarm("rollback");
  }
  return {};
}

Error RereadEntry(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e, ReplayContext& rc,
                  const std::string& head, const WireChange& entry,
                  const zvv1::SignedRecord& rec) {
  // Entries must come one by one from position 1: with four heads rebuilt, only entry 5 is
  // accepted.
  if (!rc.reread || entry.log_seq != static_cast<int64_t>(rc.reread->heads.size()) + 1) {
    return ErrCorruptState();
  }
  RereadState& rr = *rc.reread;
  if (rec.ItemID != entry.item_id || rec.KeyEpoch > rc.mv.state.KeyEpoch) return alarm("fork");
  auto json = zvv1::CJSONString(zvv1::Value::Of(rec));
  if (!json.ok()) return alarm("malformed");
  auto it = rr.items.find(entry.item_id);
  if (it == rr.items.end()) {
    ItemReplay fresh;
    fresh.st.VaultID = e.cfg.VaultID;
    fresh.st.ItemID = entry.item_id;
    // The stored branches are loaded once, when the item first appears, and FinishReread uses the
    // same rows.
    ZV_ASSIGN_OR_RETURN(rr.conflicts[entry.item_id], tx.Conflicts(ctx, entry.item_id, false));
    it = rr.items.emplace(entry.item_id, std::move(fresh)).first;
  }
  ItemReplay& item = it->second;
  ZV_ASSIGN_OR_RETURN(int64_t revision, ReplayOne(item, *json, entry, rec));
  (void)revision;
  ZV_TRY_STATUS(CheckRereadBranches(rr.conflicts[entry.item_id], *json, entry, rec));
  // The row must be updated after ReplayOne and before the digest below, which covers the items'
  // state as of this entry.
  rr.digests.rows[entry.item_id] = zvv1::StateRow{entry.item_id, item.st.Revision, item.st.Head};
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> recorded, tx.StateDigestAt(ctx, entry.log_seq));
  // Positions without a recorded digest are passed over; the comparison in FinishReread still
  // covers their items.
  if (recorded) {
    auto digest = rr.digests.digest();
    if (!digest.ok() || *digest != *recorded) return alarm("rollback");
  }
  // Added only after the checks above passed, as the number of heads decides which entry may come
  // next.
  rr.heads.push_back(head);
  if (entry.log_seq == rc.cursor) return FinishReread(ctx, tx, rc);
  return {};
}

Error FinishReread(const ctx::Context& ctx, syncstate::Tx& tx, ReplayContext& rc) {
  RereadState& rr = *rc.reread;
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ItemRow> stored, tx.ListItems(ctx));
  std::map<std::string, const syncstate::ItemRow*> byID;
  for (const syncstate::ItemRow& r : stored) byID[r.ItemID] = &r;
  size_t counted = 0;
  for (const auto& [id, item] : rr.items) {
    auto s = byID.find(id);
    const bool isStored = s != byID.end();
    // An item that got no head in the rebuild must have no stored row, and one that did must have
    // one.
    if (isStored != (item.headLogSeq > 0)) return alarm("rollback");
    if (isStored) {
      const syncstate::ItemRow& row = *s->second;
      if (row.Revision != item.st.Revision || row.Tombstone != item.st.Tombstone ||
          row.TombstoneRevision != item.st.TombstoneRevision || row.HeadDigest != item.st.Head ||
          row.HeadLogSeq != item.headLogSeq) {
        return alarm("rollback");
      }
      ++counted;
    }
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> digests, tx.RecordDigests(ctx, id));
    if (!SameStrings(digests, item.st.Seen)) return alarm("rollback");
    std::vector<std::string> open, rows;
    for (const zvv1::ConflictBranch& b : item.st.Conflicts) open.push_back(b.ConflictID);
    for (const syncstate::ConflictRow& r : rr.conflicts[id]) {
      // Compares only branches still open and made up to the cursor, which is as far as the
      // rebuild goes.
      if (r.ResolvedAtLogSeq == 0 && r.LogSeq <= rc.cursor) rows.push_back(r.ConflictID);
    }
    if (!SameStrings(open, rows)) return alarm("rollback");
  }
  // Catches stored items the re-read never met: with three stored and two matched, the vault has
  // left one out.
  if (counted != stored.size()) return alarm("rollback");
  for (size_t i = 0; i < rr.heads.size(); ++i) {
    // Heads are written only once every comparison has passed; index 0 is position 1.
    ZV_TRY_STATUS(RollbackAlarm(tx.PutLogHead(ctx, static_cast<int64_t>(i) + 1, rr.heads[i])));
  }
  // Ends the re-read and destroys what rr refers to, so rr must not be used after this.
  rc.reread.reset();
  return ClearReplayFromStart(ctx, tx);
}

}  // namespace zv::secretsync
