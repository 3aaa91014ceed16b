// The local-half scenarios: the mass-delete guard around its limit, and a
// cycle stopped between the store write and its record.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

// Appends a new item written by the other device.
std::string remoteCreate(SeededVault& v, int n, const std::string& name, const std::string& value) {
  const std::string id = testing::StandinID(4000 + n);
  v.vault->Append("applied", v.Record(v.peer, id, 0, name, value), 1, std::nullopt);
  v.revisions[id] = 1;
  return id;
}

std::string name(int i) { return "SECRET_" + std::to_string(i); }

std::optional<std::string> valueOf(SeededVault& v, const std::string& ref) {
  auto got = v.store->Get(kBG, ref);
  if (!got.ok()) return std::nullopt;
  return got->first;
}

int64_t journalRows(Engine& e) {
  int64_t n = -1;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto rows = tx.ApplyPending(kBG);
    if (rows.ok()) n = static_cast<int64_t>(rows->size());
    return {};
  });
  return n;
}

std::map<std::string, int64_t> entrySeqs(SeededVault& v) {
  std::map<std::string, int64_t> out;
  auto snap = v.store->Snapshot(kBG);
  if (snap.ok()) {
    for (const auto& en : snap->Entries) out[en.Ref] = en.Seq;
  }
  return out;
}

// Homes with 29 and 30 synced secrets delete 5, 6 and 6, 7 of them: the
// guard lets up to max(5, 20%) deletions through, and a blocked cycle
// still applies what it pulled and pushes nothing.
Outcome massDelete(SeededVault&, Engine&, Summary& s) {
  struct Case {
    int synced, deletes;
    bool blocked;
  };
  Outcome last;
  for (const Case& c : {Case{29, 5, false}, Case{29, 6, true}, Case{30, 6, false},
                        Case{30, 7, true}}) {
    const std::string tag = std::to_string(c.synced) + "_" + std::to_string(c.deletes);
    const std::string home = ScenarioRoot() + "/mass-" + tag + "/.zolvane";
    std::filesystem::create_directories(home);
    SeededVault v(home);
    auto opened = v.Open(kBG);
    s.Expect("open_" + tag, opened.ok());
    if (!opened.ok()) return {opened.error(), {}};
    Engine& e = **opened;
    std::string lastID;
    for (int i = 0; i < c.synced; ++i) lastID = remoteCreate(v, i, name(i), "v");
    Outcome first = cycle(e);
    s.Expect("synced_" + tag, !first.err && first.report.Applied == c.synced);
    for (int i = 0; i < c.deletes; ++i) (void)v.store->Delete(kBG, name(i));
    // The other device edits a secret this home keeps.
    const std::string kept = name(c.synced - 1);
    v.vault->Append("applied", v.Record(v.peer, lastID, 1, kept, "edited"), 2, std::nullopt);
    const size_t logged = v.vault->entries().size();

    last = cycle(e);
    const bool blocked = errors::Is(last.err, secretsync::ErrMassDelete());
    s.Expect("blocked_" + tag, blocked == c.blocked);
    s.Expect("pull_landed_" + tag, valueOf(v, kept) == "edited");
    if (c.blocked) {
      s.Expect("last_error_" + tag, metaText(e, "last_error") == "mass_delete_blocked");
      s.Expect("nothing_pushed_" + tag,
               last.report.Pushed == 0 && v.vault->entries().size() == logged);
      bool attention = false;
      for (const auto& a : last.report.Attention) attention = attention || a.Code == "mass_delete_blocked";
      s.Expect("attention_" + tag, attention);
      // The same deletions are found again and go through when allowed.
      Outcome again = cycle(e);
      s.Expect("still_blocked_" + tag, errors::Is(again.err, secretsync::ErrMassDelete()));
      Outcome allowed;
      SyncOptions opts;
      opts.AllowMassDelete = true;
      allowed.err = e.SyncOnce(kBG, opts, allowed.report);
      s.Expect("allowed_" + tag, !allowed.err);
      // The allowed cycle sent every deletion.
      s.Expect("allowed_pushed_" + tag, allowed.report.Pushed == c.deletes);
    } else {
      s.Expect("passed_" + tag, !last.err);
      s.Expect("deletions_pushed_" + tag, last.report.Pushed == c.deletes);
    }
    s.facts.Set("pushed_" + tag, last.report.Pushed);
    (void)e.Close();
  }
  return last;
}

// The process stops after the store batch and before its outcome is
// recorded: the next cycle records what landed from the store itself and
// writes nothing a second time.
Outcome crashAfterStoreApply(SeededVault& v, Engine& e, Summary& s) {
  const std::string edit = remoteCreate(v, 1, "EDIT", "e1");
  const std::string gone = remoteCreate(v, 2, "GONE", "g1");
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err && first.report.Applied == 2);

  v.vault->Append("applied", v.Record(v.peer, edit, 1, "EDIT", "e2"), 2, std::nullopt);
  {
    // The other device deletes GONE.
    zvv1::SignedRecord r;
    r.VaultID = v.vaultID;
    r.ItemID = gone;
    r.BaseRevision = 1;
    r.KeyEpoch = 1;
    r.Tombstone = true;
    r.Author = v.peer.Record.DeviceID;
    r.TS = 1'800'000'000'001;
    zvv1::ItemPayload p;
    p.Deleted = true;
    auto env = zvv1::SealItem(v.vaultKey, r.Context(), p);
    if (env.ok()) r.Env = *env;
    auto signedRec = zvv1::SignRecord(v.peer.SignSeed, r);
    s.Expect("tombstone_signed", env.ok() && signedRec.ok());
    if (signedRec.ok()) v.vault->Append("applied", *signedRec, 2, std::nullopt);
  }
  remoteCreate(v, 3, "NEW", "n1");

  bool stopped = false;
  e.crashAt = [&](std::string_view point) -> Error {
    if (point != "after_store_apply" || stopped) return {};
    stopped = true;
    return Errorf("stopped at {}", point);
  };
  Outcome crashed = cycle(e);
  e.crashAt = nullptr;
  s.Expect("stopped", stopped && static_cast<bool>(crashed.err));
  s.Expect("journal_kept", journalRows(e) == 3);
  s.Expect("store_written", valueOf(v, "EDIT") == "e2" && !valueOf(v, "GONE") &&
                                valueOf(v, "NEW") == "n1");
  const auto seqs = entrySeqs(v);

  Outcome resumed = cycle(e);
  s.Expect("resumed_ok", !resumed.err);
  s.Expect("journal_empty", journalRows(e) == 0);
  s.Expect("no_second_store_write", entrySeqs(v) == seqs && resumed.report.Applied == 0);
  s.Expect("values_kept", valueOf(v, "EDIT") == "e2" && !valueOf(v, "GONE") &&
                              valueOf(v, "NEW") == "n1");
  Outcome after = cycle(e);
  s.Expect("settled", !after.err && after.report.Applied == 0 && entrySeqs(v) == seqs);
  return after;
}

const RegisterScenarios kLocal{
    {"mass-delete", massDelete},
    {"crash-after-store-apply", crashAfterStoreApply},
};

}  // namespace
}  // namespace zv::e2e
