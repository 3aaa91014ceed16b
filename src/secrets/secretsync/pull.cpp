/*
 * Brings this device's stored replay up to the vault's change log and returns the verified result
 * as a PullState. PullWithRetry runs PullOnce, which loads a ReplayContext from the store, syncs
 * membership, replays the change pages and then compares the outcome with the posted checkpoints.
 * The ReplayContext passes from step to step with the cursor, log position, membership view and
 * keys. Membership must be current before a page is judged, so PullChanges syncs it again when the
 * vault reports a newer one. Each page commits separately, and a failed pull resumes after the
 * last committed page.
 */
#include "secrets/secretsync/pull.h"

#include <memory>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/errors.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace {

constexpr int kMaxPageRequests = 100000;
constexpr int kMaxMembershipMoves = 4;

Error removed(const Error& err) {
  if (HasCode(err, "forbidden")) return ErrDeviceRemoved();
  return err;
}

bool IntMember(const json::Value& o, std::string_view key, int64_t* out) {
  const json::Value* v = o.Get(key);
  return v != nullptr && v->GetInt64(out);
}

Result<WireHead> ParseHead(const json::Value& v) {
  WireHead h;
  const json::Value* lh = v.Get("log_head");
  const json::Value* mh = v.Get("membership_head");
  const json::Value* rk = v.Get("rekey_required");
  if (!v.is_object() || !IntMember(v, "log_seq", &h.log_seq) ||
      !IntMember(v, "membership_seq", &h.membership_seq) ||
      !IntMember(v, "key_epoch", &h.key_epoch) || lh == nullptr || !lh->is_string() ||
      mh == nullptr || !mh->is_string() || rk == nullptr || !rk->is_bool()) {
    return Errorf("{}: change-log head is malformed", zvvhttp::ErrMalformedResponse());
  }
  h.log_head = lh->as_string();
  h.membership_head = mh->as_string();
  h.rekey_required = rk->as_bool();
  return h;
}

WireHead ExpectedHead(const ReplayContext& rc) {
  const zvv1::MembershipState& s = rc.mv.state;
  return WireHead{rc.logSeq, rc.logHead, s.Seq, s.Head, s.KeyEpoch, s.RekeyRequired};
}

// Sends the log walk back to position 0 but leaves rc.cursor where it was, so applied progress is
// kept. emplace drops any half-finished re-read. The flag is cleared in the context only; the
// stored replay_from_start key is not touched here.
void StartReread(ReplayContext& rc) {
  rc.replayFromStart = false;
  rc.reread.emplace();
  rc.logSeq = 0;
  rc.logHead.clear();
}

}  // namespace

// ---- wire forms ----

Result<std::string> ChangesHeadTag(const WireHead& h) {
  // The six members are hashed as canonical JSON, so heads with equal fields give equal tags.
  // PullUnchanged depends on this when it compares its own tag with the vault's head.
  zvv1::Object o{{"log_seq", h.log_seq},
                 {"log_head", h.log_head},
                 {"membership_seq", h.membership_seq},
                 {"membership_head", h.membership_head},
                 {"key_epoch", h.key_epoch},
                 {"rekey_required", h.rekey_required}};
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes enc, zvv1::CJSON(zvv1::Value(std::move(o))));
  return zvv1::SHA256B64(enc);
}

// One bad entry fails the whole page. Null counts as missing for head, revision, conflict_id and
// record.
Result<WireChanges> ParseChanges(const json::Value& body) {
  const json::Value* changes = body.Get("changes");
  const json::Value* more = body.Get("has_more");
  if (!body.is_object() || changes == nullptr || !changes->is_array() || more == nullptr ||
      !more->is_bool()) {
    return Errorf("{}: change page is malformed", zvvhttp::ErrMalformedResponse());
  }
  WireChanges page;
  page.has_more = more->as_bool();
  if (const json::Value* head = body.Get("head"); head != nullptr && !head->is_null()) {
    ZV_ASSIGN_OR_RETURN(page.head, ParseHead(*head));
  }
  for (const json::Value& c : changes->as_array()) {
    WireChange w;
    const json::Value* kind = c.Get("kind");
    const json::Value* item = c.Get("item_id");
    if (!c.is_object() || !IntMember(c, "log_seq", &w.log_seq) || kind == nullptr ||
        !kind->is_string() || item == nullptr || !item->is_string()) {
      return Errorf("{}: change entry is malformed", zvvhttp::ErrMalformedResponse());
    }
    w.kind = kind->as_string();
    w.item_id = item->as_string();
    if (const json::Value* rev = c.Get("revision"); rev != nullptr && !rev->is_null()) {
      int64_t r = 0;
      if (!rev->GetInt64(&r)) {
        return Errorf("{}: change entry revision is malformed", zvvhttp::ErrMalformedResponse());
      }
      w.revision = r;
    }
    if (const json::Value* cid = c.Get("conflict_id"); cid != nullptr && !cid->is_null()) {
      if (!cid->is_string()) {
        return Errorf("{}: change entry conflict id is malformed",
                      zvvhttp::ErrMalformedResponse());
      }
      w.conflict_id = cid->as_string();
    }
    // recordPresent is set before the strict parse, so a record that fails it is left present
    // without a value. Later checks can then tell it from an entry that carried no record.
    if (const json::Value* rec = c.Get("record"); rec != nullptr && !rec->is_null()) {
      w.recordPresent = true;
      auto parsed = zvv1::ParseJSON(json::Compact(*rec));
      if (parsed.ok()) w.record = std::move(parsed).value();
    }
    page.changes.push_back(std::move(w));
  }
  return page;
}

// ---- the pull ----

Result<PullState> PullWithRetry(const ctx::Context& ctx, Engine& e, Report& report,
                       const ServerLimits& limits) {
  // Only a LogRefusalError earns a second run, whose result is final. PullOnce builds its context
  // anew from the store, so the retry continues from whatever pages the first run committed.
  auto first = PullOnce(ctx, e, report, limits);
  if (first.ok() || errors::As<LogRefusalError>(first.error()) == nullptr) return first;
  return PullOnce(ctx, e, report, limits);
}

Error HeldConflictsOnNewItems(const ctx::Context& ctx, syncstate::Tx& tx, ReplayContext& rc) {
  // rc.digests holds a row for every stored item head: a mapped item
  // without one is new here, with no head record to read. Only the items
  // with open conflicts are looked up, not the whole local map; they are
  // taken in name MAC order, as a walk of the local map would take them.
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ConflictRow> open, tx.Conflicts(ctx, "", true));
  std::map<std::string, std::vector<syncstate::ConflictRow>> byItem;
  for (syncstate::ConflictRow& c : open) {
    if (c.ItemID.empty() || rc.digests.rows.count(c.ItemID) > 0) continue;
    byItem[c.ItemID].push_back(std::move(c));
  }
  // Points into the vectors of byItem, which stay put because that map isn't changed after this.
  // An item with no local map row is left out.
  std::map<std::string, std::vector<syncstate::ConflictRow>*> byName;
  for (auto& [item, conflicts] : byItem) {
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> row, tx.LocalMapByItem(ctx, item));
    if (row) byName[row->NameMAC] = &conflicts;
  }
  for (auto& [name, conflicts] : byName) {
    for (syncstate::ConflictRow& c : *conflicts) {
      if (c.LogSeq > rc.cursor) rc.held[c.LogSeq] = std::move(c);
    }
  }
  return {};
}

namespace {

struct loaded {
  std::string anchor;
  std::optional<zvv1::Checkpoint> witnessed;
};

// One read transaction serves all the loads, so the cursor, log head, membership and digests
// belong to the same moment. HeldConflictsOnNewItems comes last because it reads rc.cursor and
// rc.digests.
Result<loaded> LoadReplayContext(const ctx::Context& ctx, Engine& e, ReplayContext& rc) {
  loaded out;
  Error err = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> anchor, tx.MetaString(ctx, "trust_anchor"));
    out.anchor = anchor.value_or("");
    ZV_ASSIGN_OR_RETURN(out.witnessed, tx.WitnessedCheckpoint(ctx));
    ZV_ASSIGN_OR_RETURN(std::optional<int64_t> cursor, tx.MetaInt(ctx, kCursorKey));
    rc.cursor = cursor.value_or(0);
    ZV_ASSIGN_OR_RETURN(syncstate::LogHead last, tx.LastLogHead(ctx));
    rc.logSeq = last.LogSeq;
    rc.logHead = last.Head;
    // The cursor and the last stored log head normally agree. A cursor of 30 with a stored head at
    // 0 starts a re-read from the beginning; 30 with a head at 12, or a head beyond the cursor, is
    // corrupt state.
    if (rc.cursor < rc.logSeq) return ErrCorruptState();
    if (rc.logSeq < rc.cursor) {
      if (rc.logSeq != 0) return ErrCorruptState();
      rc.reread.emplace();
    }
    ZV_ASSIGN_OR_RETURN(rc.mv, StoredMembership(ctx, tx));
    ZV_ASSIGN_OR_RETURN(rc.replayFromStart, LoadReplayFromStart(ctx, tx));
    ZV_ASSIGN_OR_RETURN(rc.digests, StoredStateRows(ctx, tx));
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ConflictRow> open, tx.Conflicts(ctx, "", true));
    for (syncstate::ConflictRow& c : open) {
      if (c.LogSeq > rc.cursor) rc.held[c.LogSeq] = std::move(c);
    }
    return HeldConflictsOnNewItems(ctx, tx, rc);
  });
  if (err) return err;
  return out;
}

Result<std::vector<zvv1::Value>> FetchCheckpoints(const ctx::Context& ctx, Engine& e) {
  auto list = e.GetJson(ctx, "/v1/vaults/" + e.cfg.VaultID + "/checkpoints");
  if (!list.ok()) return removed(list.error());
  const json::Value* cps = list->Get("checkpoints");
  if (cps == nullptr || !cps->is_array()) {
    return Errorf("{}: checkpoint list is malformed", zvvhttp::ErrMalformedResponse());
  }
  std::vector<zvv1::Value> raw;
  for (const json::Value& c : cps->as_array()) {
    auto v = zvv1::ParseJSON(json::Compact(c));
    // An unparsable checkpoint is the verifier's to refuse.
    raw.push_back(v.ok() ? std::move(v).value() : zvv1::Value());
  }
  return raw;
}

}  // namespace

// The result is returned only when the checks after paging pass too. Pages replayed before a
// failed check stay committed, so an alarm there does not undo them.
Result<PullState> PullOnce(const ctx::Context& ctx, Engine& e, Report& report,
                           const ServerLimits& limits) {
  ReplayContext rc;
  ZV_ASSIGN_OR_RETURN(loaded base, LoadReplayContext(ctx, e, rc));
  // Without a trust anchor there is nothing to verify the membership log against, so the pull
  // stops before any request.
  if (base.anchor.empty()) return alarm("membership");
  {
    auto keys = e.keys->LoadVaultKeys(ctx, e.cfg.VaultID);
    if (!keys.ok()) return Errorf("secretsync: load vault keys: {}", keys.error());
    for (const auto& [epoch, key] : *keys) rc.vks[epoch] = key;
  }
  // Fetched before the log is paged. A checkpoint posted by another device during paging could lie
  // beyond the head this pull ends on, and VerifyPeerCheckpoint would then raise a withheld alarm
  // against an honest vault.
  ZV_ASSIGN_OR_RETURN(std::vector<zvv1::Value> checkpoints, FetchCheckpoints(ctx, e));
  ZV_TRY_STATUS(SyncMembership(ctx, e, base.anchor, base.witnessed, rc, report, limits));
  if (rc.replayFromStart && rc.cursor != 0) StartReread(rc);
  ZV_ASSIGN_OR_RETURN(WireHead head, PullChanges(ctx, e, base.anchor, base.witnessed, rc, report,
                                                 limits));

  // This device already knows of a conflict at each held position, so a head short of one means
  // the vault is leaving out entries.
  for (const auto& [pos, row] : rc.held) {
    if (pos > head.log_seq) return alarm("withheld");
  }
  bool beyond = false;
  // PushRow noted these positions when the vault accepted a write. A head that covers one settles
  // it; a write accepted at 41 followed by a head at 40 is an alarm, and its entry stays for the
  // next pull.
  for (auto it = e.heldApplied.begin(); it != e.heldApplied.end();) {
    if (it->first <= head.log_seq) {
      it = e.heldApplied.erase(it);
    } else {
      beyond = true;
      ++it;
    }
  }
  if (beyond) return alarm("withheld");

  PullState ps;
  ps.mv = std::move(rc.mv);
  ps.vks = std::move(rc.vks);
  ps.head = head;
  ps.logHead = rc.logHead;
  ps.witnessed = base.witnessed;
  report.Attention.insert(report.Attention.end(), rc.attention.begin(), rc.attention.end());
  ZV_TRY_STATUS(CheckPulledState(ctx, e, ps, checkpoints));
  // Audit events are queued only once the checkpoints agree. A cancelled caller does not stop the
  // queueing, and its failure goes into auditErr without failing the pull.
  if (!rc.audit.empty()) {
    ps.auditErr = QueueAuditEvents(ctx::WithoutCancel(ctx), e, ps, rc.audit, limits, &report);
  }
  return ps;
}

Error SyncMembership(const ctx::Context& ctx, Engine& e, const std::string& anchor,
                     const std::optional<zvv1::Checkpoint>& witnessed, ReplayContext& rc,
                     Report& report, const ServerLimits& limits) {
  // Marks where new events begin. With 5 events held, a role change at sequence 5 is new and one
  // at 4 was already known.
  const size_t prior = rc.mv.events.size();
  ZV_TRY_STATUS(FetchMembership(ctx, e, rc.mv, anchor, witnessed, limits.membership_page_max));
  bool owed = false;
  // A new role change with no fence, or with a fence behind the cursor, affects entries replayed
  // before the change was known. With the cursor at 50, a fence at 30 makes a re-read due and one
  // at 50 does not.
  if (rc.cursor != 0) {
    for (const zvv1::RoleChange& rch : rc.mv.state.RoleChanges) {
      if (rch.ChangedSeq < static_cast<int64_t>(prior)) continue;
      if (!rch.Fenced() || *rch.LogFence < rc.cursor) owed = true;
    }
  }
  // New keys reach the keystore before the membership is stored. If a save fails, the stored
  // membership stays behind and the next pull goes through the same events again.
  ZV_ASSIGN_OR_RETURN(auto fresh, FetchRekeyKeys(ctx, e, rc.mv, rc.vks));
  for (const auto& [epoch, key] : fresh) {
    if (Error err = e.keys->SaveVaultKey(ctx, e.cfg.VaultID, epoch, key)) {
      return Errorf("secretsync: save vault key: {}", err);
    }
    rc.vks[epoch] = key;
  }
  std::vector<Attention> raised;
  // The re-read flag commits together with the new events. Stored separately, a stop between the
  // two could lose it, because the next run would count those events as already known.
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(raised, PersistMembership(ctx, tx, rc.mv, e.cfg.DeviceID));
    if (owed) {
      ZV_TRY_STATUS(tx.SetMetaInt(ctx, "replay_from_start", 1));
      rc.replayFromStart = true;
    }
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> pub, tx.MetaString(ctx, "recovery_sign_pub"));
    if (pub.value_or("") != rc.mv.state.RecoverySignPub && !rc.mv.state.RecoverySignPub.empty()) {
      ZV_TRY_STATUS(tx.SetMetaString(ctx, "recovery_sign_pub", rc.mv.state.RecoverySignPub));
    }
    return {};
  });
  if (err) return RollbackAlarm(err);
  rc.mv.newFrom = rc.mv.events.size();
  report.Attention.insert(report.Attention.end(), raised.begin(), raised.end());
  return {};
}

Result<std::optional<WireHead>> PullUnchanged(const ctx::Context& ctx, Engine& e,
                                              ReplayContext& rc) {
  if (rc.reread || rc.logSeq <= 0 || rc.logSeq != rc.cursor || rc.logHead.empty()) {
    return std::optional<WireHead>();
  }
  const WireHead want = ExpectedHead(rc);
  auto tag = ChangesHeadTag(want);
  if (!tag.ok()) return std::optional<WireHead>();
  auto resp = e.tr->Do(ctx, "GET",
                       "/v1/vaults/" + e.cfg.VaultID + "/changes?cursor=" +
                           std::to_string(rc.logSeq) + "&limit=1&if_head=" + *tag,
                       "", zvvhttp::kScopeRead, "");
  if (!resp.ok()) return removed(resp.error());
  // A 304 says the head still has this tag. A full answer counts as unchanged too when it has no
  // entries, no further pages and a head with the same tag.
  bool same = resp->Status == 304;
  if (!same) {
    ZV_ASSIGN_OR_RETURN(json::Value body, DecodeBody(resp->Body));
    ZV_ASSIGN_OR_RETURN(WireChanges page, ParseChanges(body));
    if (page.head && page.changes.empty() && !page.has_more) {
      auto got = ChangesHeadTag(*page.head);
      same = got.ok() && *got == *tag;
    }
  }
  if (!same) return std::optional<WireHead>();
  Error err = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    return VerifyChangePage(ctx, tx, e, rc, {}, true).error();
  });
  if (err) return err;
  return std::optional<WireHead>(want);
}

Result<WireHead> PullChanges(const ctx::Context& ctx, Engine& e, const std::string& anchor,
                             const std::optional<zvv1::Checkpoint>& witnessed, ReplayContext& rc,
                             Report& report, const ServerLimits& limits) {
  ZV_ASSIGN_OR_RETURN(std::optional<WireHead> same, PullUnchanged(ctx, e, rc));
  if (same) return *same;
  // The entry at the kept position is requested again and compared before anything is added after
  // it. With logSeq 12 the request asks for cursor 11, checks the returned entry 12, drops it and
  // replays from 13.
  bool keepCheck = !rc.reread && rc.logSeq > 0;
  int moves = 0;
  const int64_t n = limits.changes_page_max;
  for (int requests = 0;; ++requests) {
    if (requests >= kMaxPageRequests) {
      return Errorf("{}: change paging did not end", zvvhttp::ErrMalformedResponse());
    }
    const int64_t c = keepCheck ? rc.logSeq - 1 : rc.logSeq;
    auto body = e.GetJson(ctx, "/v1/vaults/" + e.cfg.VaultID + "/changes?cursor=" +
                                   std::to_string(c) + "&limit=" + std::to_string(n));
    if (!body.ok()) return removed(body.error());
    ZV_ASSIGN_OR_RETURN(WireChanges page, ParseChanges(*body));
    if (!page.head || static_cast<int64_t>(page.changes.size()) > n) return alarm("malformed");
    const WireHead& head = *page.head;
    const zvv1::MembershipState& st = rc.mv.state;
    // Entries are judged against the membership the vault answered under. A sequence older than
    // the verified one is a rollback; a newer one discards the page, syncs and asks again, and the
    // fourth such move gives up.
    if (head.membership_seq < st.Seq) return alarm("rollback");
    if (head.membership_seq > st.Seq) {
      if (++moves >= kMaxMembershipMoves) return ErrMembershipChurn();
      ZV_TRY_STATUS(SyncMembership(ctx, e, anchor, witnessed, rc, report, limits));
      if (rc.replayFromStart && rc.cursor != 0) StartReread(rc);
      keepCheck = false;
      continue;
    }
    if (head.membership_head != st.Head || head.key_epoch != st.KeyEpoch ||
        head.rekey_required != st.RekeyRequired) {
      return alarm("fork");
    }
    if (rc.cursor > head.log_seq) return alarm("rollback");
    // Such a page would not move the position, so the loop would keep asking for it.
    if (page.changes.empty() && page.has_more) {
      return Errorf("{}: change page is empty but has more", zvvhttp::ErrMalformedResponse());
    }
    const bool finalPage = !page.has_more;
    std::vector<WireChange> entries = std::move(page.changes);
    if (keepCheck) {
      Error err = e.state->View(ctx, [&](syncstate::Tx& tx) {
        return VerifyKeptPosition(ctx, tx, e, rc, entries);
      });
      if (err) return err;
      entries.erase(entries.begin());
    }
    if (!entries.empty()) {
      const int64_t before = rc.cursor;
      // The replay works on a copy, so that a page rolled back leaves the
      // context as the last committed page left it.
      ReplayContext work = rc;
      Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) {
        return ReplayPage(ctx, tx, e, work, entries, finalPage);
      });
      if (err) return err;
      rc = std::move(work);
      // Counted by how far the cursor moved, not by entries: from 40 to 52 adds 12, and re-read
      // entries that leave it in place add none.
      report.Pulled += rc.cursor - before;
      ZV_TRY_STATUS(e.Crash("after_replay_commit"));
    } else {
      Error err = e.state->View(ctx, [&](syncstate::Tx& tx) {
        return VerifyChangePage(ctx, tx, e, rc, {}, finalPage).error();
      });
      if (err) return err;
    }
    if (!finalPage) {
      keepCheck = false;
      continue;
    }
    // The last page must end exactly on the reported head. A head of 20 with entries ending at 18
    // is an alarm, and a re-read must have caught up with the cursor as well.
    if (head.log_seq != rc.cursor || head.log_seq != rc.logSeq) return alarm("rollback");
    return head;
  }
}

}  // namespace zv::secretsync
