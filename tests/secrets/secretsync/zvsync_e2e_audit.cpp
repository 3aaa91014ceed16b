// The audit stream, the membership alarm re-check, exposure marking and the
// synced policy gate, each through whole cycles over the stand-in vault.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "secrets/secretsync/audit.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/policygate.h"
#include "secrets/secretsync/status.h"
#include "secrets/zvv1/audit.h"
#include "secrets/zvv1/devicekeys.h"
#include "synced_items.h"
#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

namespace ti = secretsync::testitems;

// The event types of the vault's stream, opened with the vault key; "?" for
// an entry that does not open.
std::vector<std::string> streamTypes(SeededVault& v) {
  std::vector<std::string> out;
  std::string prev;
  int64_t seq = 0;
  for (const auto& s : v.vault->auditEntries()) {
    auto ev = zvv1::OpenAuditEntry(v.vaultKey, v.vaultID, s.entry, seq++, prev);
    out.push_back(ev.ok() ? ev->Find("type")->as_string() : "?");
    prev = s.hash;
  }
  return out;
}

json::Value strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

int64_t pendingAudit(Engine& e) {
  int64_t n = -1;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto rows = secretsync::PendingAuditRows(kBG, tx);
    if (rows.ok()) n = static_cast<int64_t>(rows->size());
    return {};
  });
  return n;
}

// Another device's entry appended to the stream, with its audit checkpoint.
void peerAppends(SeededVault& v) {
  auto stream = v.vault->auditEntries();
  std::optional<zvv1::AuditHead> head;
  if (!stream.empty()) head = zvv1::AuditHead{static_cast<int64_t>(stream.size()) - 1, stream.back().hash};
  secretsync::AuditEvent ev;
  ev.Type = "item_put";
  ev.ItemID = testing::StandinID(4444);
  ev.Revision = 1;
  ev.DeviceID = v.peer.Record.DeviceID;
  ev.TS = 1'800'000'000'000;
  auto entry = zvv1::AppendAuditEntry(v.vaultKey, v.vaultID, 1, head, zvv1::Value(ev.JsonValue()));
  if (!entry.ok()) return;
  v.vault->AppendAuditEntries({entry->Env.JSONValue()});
  zvv1::AuditCheckpoint cp;
  cp.VaultID = v.vaultID;
  cp.Seq = entry->Seq;
  cp.Head = entry->Hash;
  cp.Author = v.peer.Record.DeviceID;
  cp.TS = 1;
  auto signed_cp = zvv1::SignAuditCheckpoint(v.peer.SignSeed, cp);
  if (signed_cp.ok()) v.vault->PutAuditCheckpoint(*signed_cp);
}

// This device's membership changes go into the stream once each, chained
// after what another device appended meanwhile.
Outcome auditVerify(SeededVault& v, Engine& e, Summary& s) {
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  s.Expect("own_membership_audited",
           streamTypes(v) == std::vector<std::string>{"member_add", "device_add"});
  s.Expect("tip_stored", metaInt(e, "audit_seq") == 1);

  peerAppends(v);
  v.AppendEvent(v.self, "role_set",
                zvv1::Object{{"account", "bob@example.com"}, {"role", "editor"}});
  Outcome second = cycle(e);
  s.Expect("second_ok", !second.err);
  const auto types = streamTypes(v);
  s.facts.Set("stream", strings(types));
  s.Expect("chained_after_the_peer",
           types == std::vector<std::string>{"member_add", "device_add", "item_put", "role_set"});
  s.Expect("tip_at_the_end", metaInt(e, "audit_seq") == 3);
  s.Expect("nothing_pending", pendingAudit(e) == 0);

  const int appends = v.vault->auditAppends();
  Outcome third = cycle(e);
  s.Expect("third_ok", !third.err);
  s.Expect("nothing_appended_twice", v.vault->auditAppends() == appends);

  // A secret created here is pushed, and the write that landed is audited.
  (void)v.store->Set(kBG, "NEW_SECRET", "value", "test");
  Outcome fourth = cycle(e);
  s.Expect("fourth_ok", !fourth.err);
  s.Expect("fourth_pushed_one", fourth.report.Pushed == 1);
  const auto after = streamTypes(v);
  s.facts.Set("stream_after_push", strings(after));
  s.Expect("landed_write_audited", after.size() == 5 && after.back() == "item_put");
  s.Expect("tip_after_push", metaInt(e, "audit_seq") == 4);
  return fourth;
}

// A vault that publishes a body limit far above the outbox's cap: batches
// stay within the cap and every event still goes out.
Outcome auditLargeLimit(SeededVault& v, Engine& e, Summary& s) {
  v.vault->SetLimit("request_body_max_bytes", int64_t{64} << 20);
  v.vault->SetLimit("audit_batch_max", 100000);
  int n = 100;
  int64_t devices = 0;
  // One member_add adds at most 64 devices; sixteen of them give near a
  // thousand events, more than one 256 KiB batch holds.
  const int members = 16;
  for (int m = 0; m < members; ++m) {
    zvv1::Array recs;
    const std::string account = "m" + std::to_string(m) + "@example.com";
    for (int d = 0; d < 60; ++d) {
      // Two bytes of the number in the seeds: more devices than one byte tells apart.
      const std::string tail{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
      ++n;
      auto dev = zvv1::testonly::CreateDeviceKeys(account, "reader", "human",
                                                  std::string(30, 'q') + tail,
                                                  std::string(30, 'k') + tail);
      if (!dev.ok()) continue;
      recs.push_back(dev->Record.JSONValue());
    }
    devices += 60;
    v.AppendEvent(v.self, "member_add",
                  zvv1::Object{{"account", account},
                               {"role", "reader"},
                               {"devices", std::move(recs)},
                               {"wraps_digest", zvv1::B64Encode(std::string(32, '\x5a'))}});
  }
  Outcome o = cycle(e);
  s.Expect("cycle_ok", !o.err);
  if (o.err) s.facts.Set("error", o.err.Message());
  size_t largest = 0;
  int batches = 0;
  for (const auto& r : v.vault->requests()) {
    if (r.method != "POST" || r.path.size() < 6 || r.path.compare(r.path.size() - 6, 6, "/audit")) continue;
    largest = std::max(largest, r.body.size());
    ++batches;
  }
  const int64_t want = 2 + members + devices;  // the seeded member, then each member and its devices
  s.facts.Set("batches", batches);
  s.facts.Set("largest_batch_bytes", static_cast<int64_t>(largest));
  s.Expect("every_event_appended", static_cast<int64_t>(v.vault->auditEntries().size()) == want);
  s.Expect("batches_within_the_outbox_cap", largest > 0 && largest <= 262144 && batches > 1);
  s.Expect("nothing_pending", pendingAudit(e) == 0);
  return o;
}

// The vault rewrites the entry this device verified last.
Outcome auditFork(SeededVault& v, Engine& e, Summary& s) {
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  v.AppendEvent(v.self, "role_set",
                zvv1::Object{{"account", "bob@example.com"}, {"role", "editor"}});
  VaultFaults f;
  f.auditAlterSeq = 1;
  v.vault->SetFaults(f);
  Outcome o = cycle(e);
  expectLatched(s, v, e, o, "fork");
  s.Expect("row_kept", pendingAudit(e) == 1);
  s.Expect("alarm_reason", secretsync::AlarmReason(metaText(e, "alarm")) == "fork");
  return o;
}

Error storeAlarm(Engine& e, const std::string& code) {
  return e.state->Update(kBG, [&](syncstate::Tx& tx) { return tx.SetMetaString(kBG, "alarm", code); });
}

// A "membership" alarm stored before the current verifiers is verified once
// more: a log that holds clears it; one that still fails keeps it for good.
Outcome membershipRecheck(SeededVault& v, Engine& e, Summary& s) {
  s.Expect("alarm_stored", !storeAlarm(e, "membership"));
  Outcome cleared = cycle(e);
  s.Expect("log_fetched_again", v.vault->CountRequests("/membership") > 0);
  s.Expect("cleared_cycle_ok", !cleared.err);
  s.Expect("alarm_cleared", metaText(e, "alarm").empty());
  s.Expect("mark_set", metaInt(e, "alarm_verifier_gen") == 1);

  // A second home whose log does not verify as served: the alarm stays,
  // marked, and the next cycle refuses before asking anything.
  SeededVault other(ScenarioRoot() + "/home2");
  auto e2 = other.Open(kBG);
  if (!e2.ok()) {
    s.Expect("second_home_opened", false);
    return cleared;
  }
  s.Expect("second_alarm_stored", !storeAlarm(**e2, "membership"));
  VaultFaults f;
  f.badMembershipSig = true;
  other.vault->SetFaults(f);
  Outcome kept = cycle(**e2);
  expectLatched(s, other, **e2, kept, "membership");
  s.Expect("alarm_reason", secretsync::AlarmReason(metaText(**e2, "alarm")) == "membership_violation");
  (void)(*e2)->Close();
  return cleared;
}

// Two secrets of the vault, each logged by this device under its own name.
void seedNamed(SeededVault& v, const std::vector<std::pair<std::string, std::string>>& items) {
  for (const auto& [id, name] : items) {
    v.vault->Append("applied", ti::Sealed(v, {id}, ti::Secret(name)), 1, std::nullopt);
  }
}

bool exposedRef(SeededVault& v, const std::string& ref) {
  auto md = v.store->Describe(kBG, ref);
  return md.ok() && md->Exposed();
}

std::set<std::string> needsRotate(Engine& e) {
  std::set<std::string> out;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto rows = tx.NeedsRotate(kBG);
    if (rows.ok()) {
      for (const auto& [item, since] : *rows) out.insert(item);
    }
    return {};
  });
  return out;
}

// Items the removed devices could read: every local secret that still holds
// the synced value is marked exposed after the cycle, and an item deleted in
// the vault drops its mark. (A local edit that no cycle sent yet is never
// marked; the unit tests hold that case, since a cycle sends the edit.)
Outcome exposure(SeededVault& v, Engine& e, Summary& s) {
  const std::string a = testing::StandinID(1000), b = testing::StandinID(1001);
  seedNamed(v, {{a, "A_SECRET"}, {b, "B_SECRET"}});
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  s.Expect("pulled_into_the_store", v.store->Describe(kBG, "A_SECRET").ok() &&
                                        v.store->Describe(kBG, "B_SECRET").ok());
  // What a removal's rekey leaves: both items marked to rotate since epoch 2.
  Error seeded = e.state->Update(kBG, [&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.MarkNeedsRotate(kBG, a, 2));
    return tx.MarkNeedsRotate(kBG, b, 2);
  });
  s.Expect("seeded", !seeded);
  Outcome marked = cycle(e);
  s.Expect("marked_cycle_ok", !marked.err);
  s.Expect("both_exposed", exposedRef(v, "A_SECRET") && exposedRef(v, "B_SECRET"));

  v.vault->Append("applied", ti::Sealed(v, {a, 1, 1, true}, ti::Gone()), 2, std::nullopt);
  Outcome cleared = cycle(e);
  s.Expect("cleared_cycle_ok", !cleared.err);
  s.Expect("deleted_item_unmarked", !exposedRef(v, "A_SECRET"));
  s.Expect("only_the_unresolved_row_left", needsRotate(e) == std::set<std::string>{b});
  s.Expect("other_still_exposed", exposedRef(v, "B_SECRET"));
  return cleared;
}

std::string verdict(const Result<secrets::PolicyVerdict>& r) {
  if (!r.ok()) {
    const secrets::PolicyRefusal* p = secrets::AsPolicyRefusal(r.error());
    return p ? p->reason : r.error().Message();
  }
  return !r->Governed ? "free" : r->Policy ? "governed+policy" : "governed";
}

// A policy item pulled from the vault governs the secret it binds; one
// record that does not decrypt then refuses every release.
Outcome policyGate(SeededVault& v, Engine& e, Summary& s) {
  const std::string a = testing::StandinID(1000), b = testing::StandinID(1001);
  seedNamed(v, {{a, "A_SECRET"}, {b, "B_SECRET"}});
  zvv1::ItemPayload p;
  p.Name = "policy";
  p.Meta = zvv1::Object{{"kind", "policy"},
                        {"item_ids", zvv1::Array{a}},
                        {"policy", zvv1::Object{{"max_ttl_s", 60}}}};
  p.Sensitivity = "normal";
  v.vault->Append("applied", ti::Sealed(v, {testing::StandinID(3000)}, p), 1, std::nullopt);
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  auto keys = v.keys;
  auto gate = secretsync::NewPolicyGate(
      {v.syncDir, nullptr, nullptr,
       [keys](const keystore::Config&) -> Result<std::shared_ptr<keystore::Keystore>> {
         return std::static_pointer_cast<keystore::Keystore>(keys);
       }});
  if (!gate.ok()) {
    s.Expect("gate", false);
    return first;
  }
  const std::string va = verdict((*gate)->Evaluate(kBG, "A_SECRET"));
  const std::string vb = verdict((*gate)->Evaluate(kBG, "B_SECRET"));
  s.facts.Set("bound", va);
  s.facts.Set("unbound", vb);
  s.Expect("bound_secret_governed_by_the_policy", va == "governed+policy");
  s.Expect("other_secret_governed_without_policy", vb == "governed");
  s.Expect("unsynced_secret_free", verdict((*gate)->Evaluate(kBG, "LOCAL")) == "free");

  v.vault->Append("applied",
                  ti::Sealed(v, {testing::StandinID(3001), 0, 1, false, std::string(32, '\x66')},
                             ti::Secret("X_SECRET")),
                  1, std::nullopt);
  Outcome second = cycle(e);
  s.facts.Set("second_error", second.err ? second.err.Message() : "");
  const std::string after = verdict((*gate)->Evaluate(kBG, "A_SECRET"));
  s.facts.Set("after_undecryptable", after);
  s.Expect("every_release_refused",
           after == "policy_decrypt_failed" &&
               verdict((*gate)->Evaluate(kBG, "B_SECRET")) == "policy_decrypt_failed");
  return second;
}

const RegisterScenarios kAudit{
    {"audit-verify", auditVerify},
    {"audit-large-limit", auditLargeLimit},
    {"audit-fork", auditFork},
    {"membership-recheck", membershipRecheck},
    {"exposure", exposure},
    {"policy-gate", policyGate},
};

}  // namespace
}  // namespace zv::e2e
