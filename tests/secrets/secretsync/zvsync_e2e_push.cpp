// Two homes on one vault: an edit that meets another device's deletion in
// flight, and a name looked up from the device that did not write it.
#include <filesystem>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/nametags.h"
#include "secrets/syncstate/macs.h"
#include "secrets/zvv1/items.h"
#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

bool hasAttention(const Report& r, const secretsync::Attention& a) {
  for (const auto& x : r.Attention) {
    if (x == a) return true;
  }
  return false;
}

std::string mappedItem(Engine& e, const std::string& ref) {
  std::string item;
  auto mac = syncstate::LocalMac(e.dev.LSK, syncstate::kNameMACLabel, {ref});
  if (!mac.ok()) return item;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto row = tx.LocalMapByName(kBG, *mac);
    if (row.ok() && *row) item = (*row)->ItemID;
    return {};
  });
  return item;
}

int64_t outboxRows(Engine& e) {
  int64_t n = -1;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto rows = tx.PendingOutbox(kBG);
    if (rows.ok()) n = static_cast<int64_t>(rows->size());
    return {};
  });
  return n;
}

int64_t loggedRecords(SeededVault& v, const std::string& item) {
  int64_t n = 0;
  for (const auto& en : v.vault->entries()) n += en.itemID == item;
  return n;
}

// B's deletion of item at base, signed with B's device key.
zvv1::SignedRecord deletionBy(SeededVault& v, const std::string& item, int64_t base) {
  zvv1::SignedRecord r;
  r.VaultID = v.vaultID;
  r.ItemID = item;
  r.BaseRevision = base;
  r.KeyEpoch = 1;
  r.Tombstone = true;
  r.Author = v.peer.Record.DeviceID;
  r.TS = 1'800'000'100'000;
  zvv1::ItemPayload deleted;
  deleted.Deleted = true;
  auto env = zvv1::SealItem(v.vaultKey, r.Context(), deleted);
  if (env.ok()) r.Env = *env;
  auto signedRec = zvv1::SignRecord(v.peer.SignSeed, r);
  return signedRec.ok() ? *signedRec : r;
}

// A edits a shared secret while B's deletion of it lands first. The vault
// keeps the deletion; A keeps its entry, reports the secret by name, and
// sends nothing more for it.
Outcome deleteVsEdit(SeededVault& v, Engine& a, Summary& s) {
  const std::string dir = ScenarioRoot() + "/peer/.zolvane";
  std::filesystem::create_directories(dir);
  PeerHome home(v, dir);
  auto opened = home.Open();
  s.Expect("peer_opened", opened.ok());
  if (!opened.ok()) return {opened.error(), {}};
  Engine& b = **opened;
  secrets::Store& sa = *v.store;
  secrets::Store& sb = *home.store;

  (void)sb.Set(kBG, "DB_PASS", "b1", "cli");
  s.Expect("b_created", !cycle(b).err);
  s.Expect("a_synced", !cycle(a).err && storedValue(sa, "DB_PASS") == "b1");
  const std::string item = mappedItem(a, "DB_PASS");
  s.Expect("a_mapped", !item.empty() && item == mappedItem(b, "DB_PASS"));

  // B's deletion reaches the vault while A's edit is on its way.
  (void)sa.Set(kBG, "DB_PASS", "a-edit", "cli");
  v.vault->LogBeforeNextPut(deletionBy(v, item, 1));
  Outcome first = cycle(a);
  s.facts.Set("first_error", first.err ? first.err.Message() : "");
  s.Expect("first_refused_tombstoned",
           hasAttention(first.report, {"push_refused", "tombstoned", item, ""}));
  Outcome o = first;
  // The next cycle sees the deletion it was refused for.
  if (!hasAttention(o.report, {"discarded_deleted_remotely", "", item, "DB_PASS"})) o = cycle(a);
  s.facts.Set("second_error", o.err ? o.err.Message() : "");
  s.facts.Set("report", reportJSON(o.report));
  s.Expect("discard_reported",
           hasAttention(o.report, {"discarded_deleted_remotely", "", item, "DB_PASS"}));
  s.Expect("a_keeps_its_entry", storedValue(sa, "DB_PASS") == "a-edit");
  s.Expect("a_outbox_empty", outboxRows(a) == 0);
  // The vault holds the create and the deletion, and no edit.
  s.Expect("vault_kept_the_deletion", loggedRecords(v, item) == 2);

  Outcome quiet = cycle(a);
  s.Expect("a_quiet", !quiet.err && quiet.report.Pushed == 0 && outboxRows(a) == 0);
  s.Expect("a_still_keeps_it", storedValue(sa, "DB_PASS") == "a-edit");
  s.Expect("vault_unchanged", loggedRecords(v, item) == 2);
  Outcome ob = cycle(b);
  s.Expect("b_sees_the_deletion", !ob.err && !storedValue(sb, "DB_PASS"));
  (void)b.Close();
  return quiet;
}

// A writes secrets; B, which never wrote them, finds them by name through
// the vault's tags, each hit fetched and verified.
Outcome nameLookup(SeededVault& v, Engine& a, Summary& s) {
  const std::string dir = ScenarioRoot() + "/peer/.zolvane";
  std::filesystem::create_directories(dir);
  PeerHome home(v, dir);
  auto opened = home.Open();
  s.Expect("peer_opened", opened.ok());
  if (!opened.ok()) return {opened.error(), {}};
  Engine& b = **opened;
  secrets::Store& sa = *v.store;

  s.Expect("no_offer_refused",
           errors::Is(b.LookupName(kBG, "DB_URL").error(), secretsync::ErrNoLookup()));
  v.vault->SetLimit("lookup_tags_max", 4);
  (void)sa.Set(kBG, "DB_URL", "postgres://a", "cli");
  (void)sa.Set(kBG, "CAF\xC3\x89", "c", "cli");  // precomposed É
  Outcome o = cycle(a);
  s.Expect("a_pushed", !o.err && o.report.Pushed == 2);
  const std::string db = mappedItem(a, "DB_URL");
  const std::string cafe = mappedItem(a, "CAF\xC3\x89");
  s.Expect("tags_kept", !v.vault->NameTagOf(db).empty() && !v.vault->NameTagOf(cafe).empty());
  s.Expect("b_synced", !cycle(b).err);

  auto hits = b.LookupName(kBG, "DB_URL");
  s.Expect("db_found", hits.ok() && hits->size() == 1 && (*hits)[0].ItemID == db &&
                           (*hits)[0].Revision == 1 && (*hits)[0].KeyEpoch == 1);
  hits = b.LookupName(kBG, "CAFE\xCC\x81");  // E and a combining accent
  s.Expect("other_form_found", hits.ok() && hits->size() == 1 && (*hits)[0].ItemID == cafe);
  hits = b.LookupName(kBG, "NOT_THERE");
  s.Expect("unknown_not_found", hits.ok() && hits->empty());

  // A deletes one: the vault may still hold its tag, but the item read
  // shows the deletion and the hit is left out.
  (void)sa.Delete(kBG, "DB_URL");
  s.Expect("a_deleted", !cycle(a).err);
  hits = b.LookupName(kBG, "DB_URL");
  s.Expect("deleted_not_found", hits.ok() && hits->empty());
  Outcome last = cycle(b);
  (void)b.Close();
  return last;
}

const RegisterScenarios kPush{
    {"delete-vs-edit", deleteVsEdit},
    {"name-lookup", nameLookup},
};

}  // namespace
}  // namespace zv::e2e
