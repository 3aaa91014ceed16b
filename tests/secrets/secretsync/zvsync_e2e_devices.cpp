// Two homes on one vault: creates, edits and deletions flowing both ways,
// and a conflict the two devices made settled from one of them.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/errors.h"
#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

int64_t openConflicts(Engine& e) { return intOf(stored(e), "open_conflicts"); }

// The item a home maps a secret's name to; empty when none.
std::string itemOf(Engine& e, const std::string& ref) {
  std::string out;
  auto mac = secretsync::NameMacOf(e, ref);
  if (!mac.ok()) return out;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto row = tx.LocalMapByName(kBG, *mac);
    if (row.ok() && *row) out = (*row)->ItemID;
    return {};
  });
  return out;
}

std::vector<std::string> openBranchIDs(Engine& e, const std::string& item) {
  std::vector<std::string> out;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto rows = tx.Conflicts(kBG, item, true);
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.ConflictID);
    }
    return {};
  });
  return out;
}

// A: this device (the seeded home); B: the other owner device's home.
Outcome twoDeviceSync(SeededVault& v, Engine& a, Summary& s) {
  const std::string dir = ScenarioRoot() + "/peer/.zolvane";
  std::filesystem::create_directories(dir);
  PeerHome home(v, dir);
  auto opened = home.Open();
  s.Expect("peer_opened", opened.ok());
  if (!opened.ok()) return {opened.error(), {}};
  Engine& b = **opened;
  secrets::Store& sa = *v.store;
  secrets::Store& sb = *home.store;

  (void)sa.Set(kBG, "SHARED", "a1", "cli");
  (void)sa.Set(kBG, "ONLY_A", "a", "cli");
  Outcome o = cycle(a);
  s.Expect("a_created_ok", !o.err);
  s.Expect("a_pushed_two", o.report.Pushed == 2);
  o = cycle(b);
  s.Expect("b_pulled_ok", !o.err);
  s.Expect("b_has_creates",
           storedValue(sb, "SHARED") == "a1" && storedValue(sb, "ONLY_A") == "a");

  (void)sb.Set(kBG, "SHARED", "b2", "cli");
  (void)sb.Set(kBG, "ONLY_B", "b", "cli");
  (void)sb.Delete(kBG, "ONLY_A");
  o = cycle(b);
  s.Expect("b_changes_ok", !o.err);
  s.Expect("b_pushed_three", o.report.Pushed == 3);
  o = cycle(a);
  s.Expect("a_pulled_ok", !o.err);
  s.Expect("a_has_edit", storedValue(sa, "SHARED") == "b2");
  s.Expect("a_has_create", storedValue(sa, "ONLY_B") == "b");
  s.Expect("a_has_deletion", !storedValue(sa, "ONLY_A"));

  // Nothing left to do on either side.
  Outcome quietA = cycle(a), quietB = cycle(b);
  s.Expect("quiet", !quietA.err && !quietB.err && quietA.report.Pushed == 0 &&
                        quietB.report.Pushed == 0 && quietA.report.Applied == 0 &&
                        quietB.report.Applied == 0);
  s.Expect("no_conflicts", openConflicts(a) == 0 && openConflicts(b) == 0);
  (void)b.Close();
  return quietA;
}

// Both devices edit one secret from the same revision: the later push
// becomes a conflict branch, and one settlement from B (keeping its own
// value) closes it on every device.
Outcome conflictSettle(SeededVault& v, Engine& a, Summary& s) {
  const std::string dir = ScenarioRoot() + "/peer/.zolvane";
  std::filesystem::create_directories(dir);
  PeerHome home(v, dir);
  auto opened = home.Open();
  s.Expect("peer_opened", opened.ok());
  if (!opened.ok()) return {opened.error(), {}};
  Engine& b = **opened;
  secrets::Store& sa = *v.store;
  secrets::Store& sb = *home.store;

  (void)sa.Set(kBG, "API", "a1", "cli");
  s.Expect("a_created", !cycle(a).err);
  s.Expect("b_synced", !cycle(b).err && storedValue(sb, "API") == "a1");

  (void)sa.Set(kBG, "API", "a2", "cli");
  (void)sb.Set(kBG, "API", "b2", "cli");
  s.Expect("a_edit_pushed", !cycle(a).err);
  Outcome o = cycle(b);
  s.Expect("b_edit_pushed", !o.err && o.report.Pushed == 1);
  s.Expect("b_keeps_its_edit", storedValue(sb, "API") == "b2");
  s.Expect("conflict_open", openConflicts(b) == 1);
  o = cycle(a);
  s.Expect("a_sees_conflict", !o.err && openConflicts(a) == 1);
  s.Expect("a_keeps_head", storedValue(sa, "API") == "a2");

  Report settled;
  Error err = b.Settle(kBG, "API", "local", SyncOptions{}, settled);
  s.Expect("settled_ok", !err);
  s.Expect("settle_pushed", settled.Pushed == 1);
  s.Expect("b_conflict_closed", openConflicts(b) == 0);
  s.Expect("b_value", storedValue(sb, "API") == "b2");
  o = cycle(a);
  s.Expect("a_conflict_closed", !o.err && openConflicts(a) == 0);
  s.Expect("a_has_settled_value", storedValue(sa, "API") == "b2");
  Report again;
  err = b.Settle(kBG, "API", "local", SyncOptions{}, again);
  s.Expect("nothing_left_to_settle", errors::Is(err, secretsync::ErrNoConflict()));

  // A keeps the vault's branch of another conflicted secret, by item id.
  (void)sa.Set(kBG, "PICK", "p1", "cli");
  s.Expect("pick_created", !cycle(a).err && !cycle(b).err);
  (void)sa.Set(kBG, "PICK", "pa", "cli");
  (void)sb.Set(kBG, "PICK", "pb", "cli");
  s.Expect("pick_edits_pushed", !cycle(a).err && !cycle(b).err && !cycle(a).err);
  const std::string pick = itemOf(a, "PICK");
  const std::vector<std::string> pickBranches = openBranchIDs(a, pick);
  s.Expect("pick_one_branch", pickBranches.size() == 1);
  if (pickBranches.size() == 1) {
    err = a.SettleItem(kBG, pick, "branch:" + pickBranches[0], SyncOptions{}, again);
    s.Expect("pick_settled", !err);
    s.Expect("pick_branch_value_here", storedValue(sa, "PICK") == "pb");
    o = cycle(b);
    s.Expect("pick_closed_everywhere",
             !o.err && openBranchIDs(a, pick).empty() && openBranchIDs(b, pick).empty());
    s.Expect("pick_value_there", storedValue(sb, "PICK") == "pb");
  }

  // A deleted secret with a live branch stays deleted: a live record
  // resolves the branch, a deletion follows it.
  (void)sa.Set(kBG, "GONE", "g1", "cli");
  s.Expect("gone_created", !cycle(a).err && !cycle(b).err);
  (void)sa.Set(kBG, "GONE", "g2", "cli");
  (void)sb.Set(kBG, "GONE", "gb", "cli");
  s.Expect("gone_edits_pushed", !cycle(a).err && !cycle(b).err && !cycle(a).err);
  (void)sa.Delete(kBG, "GONE");
  s.Expect("gone_deleted", !cycle(a).err);
  const std::string gone = itemOf(a, "GONE");
  s.Expect("gone_branch_open", openBranchIDs(a, gone).size() == 1);
  const size_t logged = v.vault->entries().size();
  err = a.Settle(kBG, "GONE", "remote", SyncOptions{}, again);
  s.Expect("gone_settled", !err);
  s.Expect("gone_two_records", again.Pushed == 2 && v.vault->entries().size() == logged + 2);
  o = cycle(b);
  s.Expect("gone_closed_everywhere",
           !o.err && openBranchIDs(a, gone).empty() && openBranchIDs(b, gone).empty());
  s.Expect("gone_stays_deleted", !storedValue(sa, "GONE") && !storedValue(sb, "GONE"));
  (void)b.Close();
  return o;
}

// Both devices create one name before either has pulled the other's item:
// two items exist for a while, and both homes end on the one with the
// smaller id, with no duplicate left live.
Outcome concurrentCreate(SeededVault& v, Engine& a, Summary& s) {
  const std::string dir = ScenarioRoot() + "/peer/.zolvane";
  std::filesystem::create_directories(dir);
  PeerHome home(v, dir);
  auto opened = home.Open();
  s.Expect("peer_opened", opened.ok());
  if (!opened.ok()) return {opened.error(), {}};
  Engine& b = **opened;
  secrets::Store& sa = *v.store;
  secrets::Store& sb = *home.store;

  (void)sa.Set(kBG, "DUP", "same", "cli");
  (void)sb.Set(kBG, "DUP", "same", "cli");
  // B seals its create and stops before sending it; A sends its own.
  bool stopped = false;
  b.crashAt = [&](std::string_view point) -> Error {
    if (point != "after_enqueue" || stopped) return {};
    stopped = true;
    return Errorf("stopped at {}", point);
  };
  s.Expect("b_stopped", static_cast<bool>(cycle(b).err) && stopped);
  b.crashAt = nullptr;
  s.Expect("a_pushed", !cycle(a).err);
  Outcome o;
  for (int round = 0; round < 3; ++round) {
    o = cycle(b);
    s.Expect("b_round_" + std::to_string(round), !o.err);
    o = cycle(a);
    s.Expect("a_round_" + std::to_string(round), !o.err);
  }
  const std::string ia = itemOf(a, "DUP"), ib = itemOf(b, "DUP");
  s.facts.Set("item_a", ia);
  s.facts.Set("item_b", ib);
  s.Expect("one_item_for_the_name", !ia.empty() && ia == ib);
  std::set<std::string> logged;
  for (const auto& en : v.vault->entries()) logged.insert(en.itemID);
  s.Expect("two_items_were_created", logged.size() == 2);
  int live = 0;
  (void)a.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto items = tx.ListItems(kBG);
    if (items.ok()) {
      for (const auto& it : *items) live += it.Tombstone ? 0 : 1;
    }
    return {};
  });
  s.Expect("duplicate_retired", live == 1);
  s.Expect("values_kept", storedValue(sa, "DUP") == "same" && storedValue(sb, "DUP") == "same");
  (void)b.Close();
  return o;
}

const RegisterScenarios kDevices{
    {"concurrent-create", concurrentCreate},
    {"two-device-sync", twoDeviceSync},
    {"conflict-settle", conflictSettle},
};

}  // namespace
}  // namespace zv::e2e
