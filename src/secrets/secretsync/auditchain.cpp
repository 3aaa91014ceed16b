// The reading half of the audit stream: the paged, incremental read from
// the stored tip, the per-entry verifier and the checks of the page head
// and of the devices' audit checkpoints.
#include <utility>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "secrets/secretsync/audit.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/audit.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace {

// No stream position may lie past this.
constexpr int64_t kMaxAuditPosition = 1000000;

// A page whose members are not of the answer's shape: a malformed answer,
// as any vault answer that does not decode. What the members say is
// checked against the chain afterwards.
Error BadPage(std::string_view what) {
  // Keeps ErrMalformedResponse at the front of the text and then names the members at fault.
  // BadPage covers answers of the wrong shape; values that have the right shape but contradict the
  // chain raise an alarm instead.
  return Errorf("{}: audit page: {}", zvvhttp::ErrMalformedResponse(), what);
}

Error RefusedEntry(std::string_view detail) { return Errorf("{}: {}", ErrAuditRefused(), detail); }

// One read's view of the keys: the audit key of an epoch is derived once.
class AuditVerifier {
 public:
  // current_ is the newest key epoch the pulled membership knows and joined_ the epoch at which
  // this device was last added. Next uses the two as the upper bound for entries and as the line
  // above which a missing key is an error.
  AuditVerifier(const Engine& e, const PullState& ps, int64_t joined)
      : vaultID_(e.cfg.VaultID), current_(ps.mv.state.KeyEpoch), joined_(joined), vks_(ps.vks) {}

  // The audit key of the epoch; none without its vault key.
  Result<std::optional<zvv1::Bytes>> AuditKey(int64_t epoch) {
    // Hands back a copy, so callers may keep the key while the cache grows.
    if (auto it = cache_.find(epoch); it != cache_.end()) return std::optional<zvv1::Bytes>(it->second);
    auto vk = vks_.find(epoch);
    // A missing vault key is an empty optional rather than an error, because only Next knows from
    // the entry's epoch whether that is acceptable.
    if (vk == vks_.end()) return std::optional<zvv1::Bytes>();
    ZV_ASSIGN_OR_RETURN(zvv1::Bytes key, zvv1::DeriveAuditKey(vk->second, vaultID_, epoch));
    cache_[epoch] = key;
    return std::optional<zvv1::Bytes>(std::move(key));
  }

  // Verifies the entry at seq after the running tip.
  Result<std::pair<AuditTip, zvv1::Envelope>> Next(const AuditTip& running, int64_t seq,
                                                   const zvv1::Value& entry) {
    auto env = zvv1::ParseEnvelope(entry);
    if (!env.ok()) return alarm("malformed");
    auto epoch = zvv1::ParseEpochTag(env->Kid);
    if (!epoch.ok()) return alarm("malformed");
    // Key epochs may stay equal or rise along the stream but never fall: after an entry of epoch
    // 4, one of epoch 3 is malformed. The first entry of a fresh read has no predecessor to
    // compare with.
    if (running.present && *epoch < running.epoch) return alarm("malformed");
    // An epoch above the pulled membership's is reported as ErrAuditAhead, not as an alarm, and is
    // checked before any key lookup.
    if (*epoch > current_) return ErrAuditAhead();
    ZV_ASSIGN_OR_RETURN(std::optional<zvv1::Bytes> key, AuditKey(*epoch));
    if (key) {
      // The associated data ties the ciphertext to vault, epoch, position and previous entry hash.
      // An entry moved to another position or chained onto another predecessor therefore fails to
      // open, which is how the chain link itself is checked.
      auto plain = zvv1::OpenParsedEnvelope(
          *key, *env, zvv1::AuditAAD(vaultID_, *epoch, seq, running.Prev()));
      if (!plain.ok()) return RefusedEntry("entry does not open");
      auto obj = zvv1::CJSONParse(*plain);
      if (!obj.ok()) return RefusedEntry("event is not canonical JSON");
      if (!obj->is_object()) return RefusedEntry("event is not an object");
      if (auto ev = ParseAuditEvent(obj->as_object()); !ev.ok()) return ev.error();
    } else if (*epoch >= joined_) {
      // From the joined epoch on this device needs the key, so its absence stops the read instead
      // of letting the entry pass unopened.
      return ErrVaultKeyMissing();
    }
    // Below the joined epoch the entry predates this device: its hash
    // chains it, its content is not ours to read.
    auto hash = zvv1::AuditEntryHash(*env);
    if (!hash.ok()) return alarm("malformed");
    return std::make_pair(AuditTip{true, seq, *hash, *epoch}, std::move(env).value());
  }

 private:
  std::string vaultID_;
  int64_t current_;
  int64_t joined_;
  // Held by reference, so the PullState given to the constructor must outlive the verifier.
  const keystore::VaultKeys& vks_;
  std::map<int64_t, zvv1::Bytes> cache_;
};

// One decoded answer. Only its shape has been checked; positions, head and checkpoints are still
// the service's claims until ReadAuditChain holds them against the chain.
struct AuditPage {
  std::vector<std::pair<int64_t, zvv1::Value>> entries;
  int64_t next_cursor = 0;
  bool has_more = false;
  std::optional<std::pair<int64_t, std::string>> head;
  std::vector<zvv1::Value> checkpoints;
};

// Fetches the entries from cursor on, with the entry at cursor itself included, and decodes them
// without verifying anything.
Result<AuditPage> FetchAuditPage(const ctx::Context& ctx, Engine& e, int64_t cursor,
                                 int64_t limit) {
  auto body = e.GetJson(ctx, "/v1/vaults/" + e.cfg.VaultID + "/audit?cursor=" +
                                 std::to_string(cursor) + "&limit=" + std::to_string(limit));
  if (!body.ok()) {
    // For this request a "forbidden" answer is taken to mean that the device is no longer a
    // member; other errors pass through unchanged.
    if (HasCode(body.error(), "forbidden")) return ErrDeviceRemoved();
    return body.error();
  }
  AuditPage p;
  const json::Value* entries = body->Get("entries");
  const json::Value* next = body->Get("next_cursor");
  const json::Value* more = body->Get("has_more");
  // next_cursor must be an integer even on the last page, where ReadAuditChain does not look at
  // it.
  if (entries == nullptr || !entries->is_array() || next == nullptr ||
      !next->GetInt64(&p.next_cursor) || more == nullptr || !more->is_bool()) {
    return BadPage("entries, next_cursor or has_more");
  }
  p.has_more = more->as_bool();
  for (const json::Value& w : entries->as_array()) {
    int64_t seq = 0;
    const json::Value* s = w.Get("seq");
    const json::Value* raw = w.Get("entry");
    if (s == nullptr || !s->GetInt64(&seq) || raw == nullptr) return BadPage("entry");
    // The entry is written out again and parsed by the zvv1 reader, since the envelope functions
    // work on its value type. What that reader rejects is an alarm, not a malformed answer.
    auto v = zvv1::ParseJSON(json::Compact(*raw));
    if (!v.ok() || !v->is_object()) return alarm("malformed");
    p.entries.emplace_back(seq, std::move(v).value());
  }
  // An absent head and a null head both mean that the service claims an empty stream.
  if (const json::Value* h = body->Get("head"); h != nullptr && !h->is_null()) {
    int64_t seq = 0;
    const json::Value* s = h->Get("seq");
    const json::Value* hash = h->Get("head");
    if (s == nullptr || !s->GetInt64(&seq) || hash == nullptr || !hash->is_string()) {
      return BadPage("head");
    }
    p.head = std::make_pair(seq, hash->as_string());
  }
  if (const json::Value* cps = body->Get("checkpoints"); cps != nullptr && !cps->is_null()) {
    if (!cps->is_array()) return BadPage("checkpoints");
    for (const json::Value& raw : cps->as_array()) {
      auto v = zvv1::ParseJSON(json::Compact(raw));
      if (!v.ok() || !v->is_object()) return alarm("malformed");
      p.checkpoints.push_back(std::move(v).value());
    }
  }
  return p;
}

// The stored tip's JSON: {"head":...,"key_epoch":...} in that order.
std::string StoredHeadJson(const AuditTip& tip) {
  json::Object o;
  o.Set("head", json::Value(tip.hash));
  o.Set("key_epoch", json::Value(tip.epoch));
  return json::Compact(json::Value(std::move(o)));
}

}  // namespace

Result<int64_t> JoinedKeyEpoch(const std::vector<zvv1::MembershipEvent>& events,
                               std::string_view device_id) {
  // Later additions overwrite earlier ones: a device added at epoch 2, removed, and added again at
  // epoch 5 gives 5. Zero remains when no event added it.
  int64_t joined = 0;
  for (const zvv1::MembershipEvent& ev : events) {
    auto added = zvv1::AddedDevices(ev);
    if (!added.ok()) return alarm("membership");
    for (const zvv1::DeviceRecord& d : *added) {
      if (d.DeviceID == device_id) joined = ev.KeyEpoch;
    }
  }
  if (joined <= 0) return ErrCorruptState();
  return joined;
}

Result<AuditTip> LoadAuditTip(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> seq, tx.MetaInt(ctx, "audit_seq"));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> head, tx.MetaString(ctx, "audit_head"));
  // Neither key present is the normal state before the first read. One without the other is
  // corrupt, since StoreAuditTip writes both.
  if (!seq && !head) return AuditTip{};
  if (!seq || !head) return ErrCorruptState();
  auto parsed = json::Decode(*head);
  if (!parsed.ok() || !parsed->is_object()) return ErrCorruptState();
  const json::Value* h = parsed->Get("head");
  const json::Value* k = parsed->Get("key_epoch");
  int64_t epoch = 0;
  if (h == nullptr || !h->is_string() || h->as_string().empty() || k == nullptr ||
      !k->GetInt64(&epoch) || epoch <= 0) {
    return ErrCorruptState();
  }
  return AuditTip{true, *seq, h->as_string(), epoch};
}

Error StoreAuditTip(const ctx::Context& ctx, syncstate::Tx& tx, const AuditTip& tip) {
  if (Error err = tx.SetMetaInt(ctx, "audit_seq", tip.seq)) return RollbackAlarm(err);
  return tx.SetMetaString(ctx, "audit_head", StoredHeadJson(tip));
}

// Every checkpoint of a current device must verify against the membership and lie no further than
// the verified tip. With the tip at 41, a checkpoint for 42 shows that an entry was withheld.
Error CheckAuditCheckpoints(const PullState& ps, const std::vector<zvv1::Value>& raw,
                            const AuditTip& tip, const std::map<int64_t, std::string>& hashes) {
  for (const zvv1::Value& v : raw) {
    auto cp = zvv1::ParseAuditCheckpoint(v);
    if (!cp.ok()) return alarm("malformed");
    // A removed device's word no longer counts, whatever it says.
    if (ps.mv.state.FindDevice(cp->Author) == nullptr) continue;
    auto verified = zvv1::VerifyAuditCheckpoint(v, ps.mv.state);
    if (!verified.ok()) {
      if (zvv1::CodeOf(verified.error()) == "invalid_signature") return alarm("invalid_signature");
      return alarm("malformed");
    }
    if (!tip.present || cp->Seq > tip.seq) return alarm("withheld");
    // hashes covers only the positions read in this run, so a checkpoint older than the stored tip
    // has no hash to be compared with here.
    auto it = hashes.find(cp->Seq);
    if (it != hashes.end() && it->second != cp->Head) return alarm("fork");
  }
  return {};
}

Result<AuditRead> ReadAuditChain(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                 int64_t page_size) {
  AuditTip stored;
  // The tip is loaded in a short transaction of its own, so none is open during the network reads
  // that follow.
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(stored, LoadAuditTip(ctx, tx));
    return {};
  }));
  ZV_ASSIGN_OR_RETURN(int64_t joined, JoinedKeyEpoch(ps.mv.events, e.cfg.DeviceID));
  AuditVerifier verifier(e, ps, joined);
  // The current epoch's key is required up front, even if the stream turns out to hold nothing
  // new.
  if (ps.vks.find(ps.mv.state.KeyEpoch) == ps.vks.end()) return ErrVaultKeyMissing();

  // The read starts at the stored entry, not after it, so the service must show that entry again.
  // With the tip at 41 and a page of three, positions 41, 42 and 43 arrive, want ends at 44, and
  // the next page must start there.
  int64_t cursor = stored.present ? stored.seq : 0;
  AuditTip running;
  std::map<int64_t, std::string> hashes;
  std::vector<zvv1::Envelope> envelopes;
  AuditPage page;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(page, FetchAuditPage(ctx, e, cursor, page_size));
    const int64_t count = static_cast<int64_t>(page.entries.size());
    if (count > page_size || cursor + count > kMaxAuditPosition) return alarm("malformed");
    int64_t want = cursor;
    for (const auto& [seq, entry] : page.entries) {
      // Positions must run without gap or repeat, which also guarantees that a stored entry comes
      // first and sets running before any new entry is verified.
      if (seq != want) return alarm("malformed");
      ++want;
      if (stored.present && seq == stored.seq) {
        // Not opened again: it must be the very entry verified before.
        auto env = zvv1::ParseEnvelope(entry);
        if (!env.ok()) return alarm("fork");
        auto hash = zvv1::AuditEntryHash(*env);
        if (!hash.ok() || *hash != stored.hash) return alarm("fork");
        running = stored;
      } else {
        ZV_ASSIGN_OR_RETURN(auto verified, verifier.Next(running, seq, entry));
        running = verified.first;
        envelopes.push_back(std::move(verified.second));
      }
      hashes[seq] = running.hash;
    }
    if (!page.has_more) break;
    // A page that promises more must have moved forward; otherwise the loop could ask for the same
    // cursor forever.
    if (count == 0 || page.next_cursor != want) return alarm("malformed");
    cursor = want;
  }

  // Nothing was returned at the stored position, so the stream is now shorter than what was
  // verified before.
  if (stored.present && !running.present) return alarm("rollback");
  // Checked over the new envelopes of all pages together, so a nonce repeated across a page
  // boundary is found too.
  if (!zvv1::AssertUniqueNonces(envelopes).ok()) return alarm("malformed");
  if (!page.head) {
    if (running.present) return alarm("malformed");
  } else {
    const auto& [head_seq, head_hash] = *page.head;
    // A head beyond the last entry read means entries were held back. A head behind it, or a
    // different hash at the same position, contradicts the entries just served.
    if (!running.present || running.seq < head_seq) return alarm("withheld");
    if (running.seq > head_seq || running.hash != head_hash) return alarm("malformed");
  }
  // page still holds the last answer, so head and checkpoints are judged against the whole chain
  // read, not against an earlier page.
  ZV_TRY_STATUS(CheckAuditCheckpoints(ps, page.checkpoints, running, hashes));

  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    // The tip moves only after every check has passed, and in the same transaction that drops the
    // logged rows. An unchanged tip is not rewritten, but the rows are still compared, as one may
    // match the stored entry itself.
    if (running.present && running != stored) ZV_TRY_STATUS(StoreAuditTip(ctx, tx, running));
    return CompleteLoggedAuditRows(ctx, tx, hashes);
  });
  if (err) return err;
  return AuditRead{running, std::move(hashes)};
}

}  // namespace zv::secretsync
