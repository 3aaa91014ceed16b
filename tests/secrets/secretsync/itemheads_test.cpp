/*
 * Checks how a replayed item head becomes a stored row, and how the digest over all items is
 * computed. Records are sealed with chosen authors, epochs and metadata, wrapped in an ItemReplay
 * as a replay would leave it, and given to StoreReplayedItem inside a write transaction. The
 * outcome is read back from the database, together with the attention entries collected on the
 * way. Successive heads of one item must be stored in order, because each replay starts from the
 * row stored before it. The digest part compares StateDigestRows with the protocol's own
 * computation.
 */
#include "secrets/secretsync/itemheads.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/sync_fixture.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/itemstate.h"

namespace zv::secretsync {
namespace {

using namespace testfix;

TEST(SyncItemHeads, ARecordOpensOnlyWithTheKeyOfItsEpoch) {
  Device author = MakeDevice(3);
  zvv1::SignedRecord rec = SealRecord(author, RecordSpec{}, Live());

  keystore::VaultKeys both{{1, kKeyE1}, {2, kKeyE2}};
  auto opened = OpenRecord(both, rec);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->Name, "API_KEY");
  EXPECT_EQ(opened->Value_, "v");

  // A key set without the record's epoch has its own error, distinct from a failed decryption.
  auto missing = OpenRecord(keystore::VaultKeys{{2, kKeyE2}}, rec);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrVaultKeyMissing()));

  // The epoch is present here but maps to the other key's bytes, so the lookup succeeds and
  // decryption is what fails.
  auto wrong = OpenRecord(keystore::VaultKeys{{1, kKeyE2}}, rec);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(zvv1::CodeOf(wrong.error()), zvv1::kDecryptFailed);

  // The record binds the plaintext: another author on the same envelope
  // does not open.
  zvv1::SignedRecord moved = rec;
  moved.Author = MakeDevice(4).id;
  EXPECT_EQ(zvv1::CodeOf(OpenRecord(both, moved).error()), zvv1::kDecryptFailed);
}

class SyncStoreReplayedItem : public EngineTest {
 protected:
  // The replay of item at revision rev with head rec, as a page leaves it.
  ItemReplay Replayed(const zvv1::SignedRecord& rec, int64_t rev, int64_t log_seq) {
    ItemReplay r;
    auto stored = Read(rec.ItemID);
    if (stored) {
      r.found = true;
      r.stored = *stored;
    }
    r.st.VaultID = kVault;
    r.st.ItemID = rec.ItemID;
    r.st.Revision = rev;
    r.st.Tombstone = rec.Tombstone;
    // A deletion records the revision it happened at, and a live head has 0 here.
    r.st.TombstoneRevision = rec.Tombstone ? rev : 0;
    // The digest and the JSON text both come from the same record, so the state and the head in
    // the replay agree.
    r.st.Head = zvv1::RecordDigest(rec).value();
    r.head = rec;
    r.headJSON = zvv1::CJSONString(rec.JSONValue()).value();
    r.headLogSeq = log_seq;
    r.headChanged = true;
    return r;
  }

  // Empty when the item has no row, which lets a test tell nothing written from a row with default
  // values.
  std::optional<syncstate::ItemRow> Read(const std::string& item) {
    std::optional<syncstate::ItemRow> row;
    EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(row, tx.GetItem(Bg(), item));
      return {};
    }));
    return row;
  }

  // Uses vks_ as it stands at the call, so a test can add a key between two heads.
  Error Store(const ItemReplay& r, std::vector<Attention>& attention) {
    return Write(
        [&](syncstate::Tx& tx) { return StoreReplayedItem(Bg(), tx, vks_, r, attention); });
  }

  // Starts with the key of epoch 1 alone; a head of a later epoch cannot be opened until a test
  // adds its key.
  keystore::VaultKeys vks_{{1, kKeyE1}};
  RecordSpec spec_;
};

TEST_F(SyncStoreReplayedItem, AHeadThatDoesNotOpenIsQuarantinedUntilOneDoes) {
  spec_.epoch = 2;  // no key of epoch 2 here
  zvv1::SignedRecord first = SealRecord(other_, spec_, Live(), kKeyE2);
  std::vector<Attention> attention;
  ASSERT_FALSE(Store(Replayed(first, 1, 1), attention));
  auto row = Read(spec_.item);
  ASSERT_TRUE(row);
  // The missing key is stored as decrypt_failed. The row still takes the revision, log position,
  // epoch and full record of the head, so the item is known although its content is not.
  EXPECT_EQ(row->Quarantine, "decrypt_failed");
  EXPECT_EQ(row->Kind, "secret");
  EXPECT_EQ(row->Revision, 1);
  EXPECT_EQ(row->HeadLogSeq, 1);
  EXPECT_EQ(row->KeyEpoch, 2);
  EXPECT_EQ(row->HeadRecordJSON, zvv1::CJSONString(first.JSONValue()).value());
  EXPECT_EQ(attention,
            (std::vector<Attention>{{"item_quarantined", "decrypt_failed", spec_.item, ""}}));

  // The key of epoch 2 arrives; the next head opens.
  vks_[2] = kKeyE2;
  // The base names the revision this head follows: base 1 for revision 2.
  spec_.base = 1;
  attention.clear();
  ASSERT_FALSE(Store(Replayed(SealRecord(other_, spec_, Live(), kKeyE2), 2, 2), attention));
  // An opened head clears this mark without further action, unlike the kind_changed mark tested
  // below.
  EXPECT_EQ(Read(spec_.item)->Quarantine, "");
  EXPECT_TRUE(attention.empty());
}

TEST_F(SyncStoreReplayedItem, TheKindComesFromTheOpenedHead) {
  struct Case {
    std::string what;
    zvv1::Value kind;  // null: no kind member
    std::string want;
  };
  // Of these just the text "policy" gives the policy kind. A kind that is absent, empty, not text
  // or unknown falls back to secret and raises no attention.
  std::vector<Case> cases = {
      {"no kind", nullptr, "secret"},     {"policy", "policy", "policy"},
      {"empty kind", "", "secret"},       {"kind not text", 7, "secret"},
      {"another kind", "note", "secret"},
  };
  int n = 0x50;
  for (const Case& c : cases) {
    RecordSpec s;
    // Each case gets its own item, so no row from an earlier case can turn it into a kind change.
    // The first uses ID(0x50) and, after the increment, log position 0x51.
    s.item = ID(n++);
    zvv1::Object meta{{"schema", "zolvane.secret/v1"}};
    // Null leaves the member out altogether, which is a different input from the empty string.
    if (!c.kind.is_null()) meta["kind"] = c.kind;
    std::vector<Attention> attention;
    ASSERT_FALSE(Store(Replayed(SealRecord(other_, s, Live(meta)), 1, n), attention)) << c.what;
    EXPECT_EQ(Read(s.item)->Kind, c.want) << c.what;
    EXPECT_TRUE(attention.empty()) << c.what;
  }
}

TEST_F(SyncStoreReplayedItem, ATombstoneKeepsTheKindAndAKindChangeIsQuarantined) {
  zvv1::Object policy{{"schema", "zolvane.secret/v1"}, {"kind", "policy"}};
  std::vector<Attention> attention;
  ASSERT_FALSE(Store(Replayed(SealRecord(other_, spec_, Live(policy)), 1, 1), attention));
  spec_.base = 1;
  spec_.tombstone = true;
  // The row keeps policy from the earlier head, while the tombstone flag and its revision come
  // from this one.
  ASSERT_FALSE(Store(Replayed(SealRecord(other_, spec_, Deleted()), 2, 2), attention));
  auto row = Read(spec_.item);
  EXPECT_EQ(row->Kind, "policy");
  EXPECT_TRUE(row->Tombstone);
  EXPECT_EQ(row->TombstoneRevision, 2);
  EXPECT_TRUE(attention.empty());

  // A live secret item whose next head says policy: the store marks it,
  // and the mark stays through a later head that opens.
  RecordSpec s;
  s.item = ID(0x61);
  // Metadata without a kind makes this a secret item, so the policy head at revision 2 is a change
  // of kind.
  ASSERT_FALSE(Store(Replayed(SealRecord(other_, s, Live()), 1, 3), attention));
  s.base = 1;
  ASSERT_FALSE(Store(Replayed(SealRecord(other_, s, Live(policy)), 2, 4), attention));
  EXPECT_EQ(Read(s.item)->Quarantine, "kind_changed");
  s.base = 2;
  ASSERT_FALSE(Store(Replayed(SealRecord(other_, s, Live()), 3, 5), attention));
  EXPECT_EQ(Read(s.item)->Quarantine, "kind_changed");
  // The list is not cleared between the stores. The first entry comes from the policy head and the
  // second from revision 3, which opens and is a secret again but leaves the item marked.
  EXPECT_EQ(attention, (std::vector<Attention>{{"item_quarantined", "kind_changed", s.item, ""},
                                               {"item_quarantined", "kind_changed", s.item, ""}}));
}

TEST_F(SyncStoreReplayedItem, AHeadBehindTheStoredOneRaisesTheRollbackAlarm) {
  std::vector<Attention> attention;
  spec_.base = 2;
  ASSERT_FALSE(Store(Replayed(SealRecord(other_, spec_, Live()), 3, 3), attention));
  spec_.base = 1;
  // The log position rises from 3 to 4 while the revision falls from 3 to 2, so it is the revision
  // going back that raises the alarm.
  Error err = Store(Replayed(SealRecord(other_, spec_, Live()), 2, 4), attention);
  ASSERT_TRUE(err);
  ASSERT_NE(AsAlarmError(err), nullptr) << err.Message();
  EXPECT_EQ(AsAlarmError(err)->Code, "rollback");
  EXPECT_EQ(err.Message(), "secretsync: integrity alarm, sync halted: rollback");
  // The refused head leaves the stored row at revision 3.
  EXPECT_EQ(Read(spec_.item)->Revision, 3);
}

TEST_F(SyncStoreReplayedItem, AnUnchangedHeadWritesNothing) {
  ItemReplay r = Replayed(SealRecord(other_, spec_, Live()), 1, 1);
  r.headChanged = false;
  std::vector<Attention> attention;
  ASSERT_FALSE(Store(r, attention));
  // The item had no row before, so finding none shows that headChanged alone decides whether
  // anything is written.
  EXPECT_FALSE(Read(spec_.item));
}

TEST(SyncStateDigest, StreamedDigestEqualsTheProtocolsDigest) {
  // A fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Size 0 covers the digest of an empty state.
  for (int size : {0, 1, 2, 17, 300}) {
    StateDigestRows rows;
    std::vector<zvv1::StateRow> list;
    for (int i = 0; i < size; ++i) {
      zvv1::StateRow row;
      std::string raw(16, '\0');
      for (char& c : raw) c = static_cast<char>(rng());
      row.ItemID = zvv1::B64Encode(raw);
      row.Revision = static_cast<int64_t>(rng() % 4);  // revision 0 rows are left out
      row.Head = Digest(static_cast<int>(rng() % 256));
      rows.rows[row.ItemID] = row;
      list.push_back(row);
    }
    auto want = zvv1::ComputeStateDigest(list);
    auto got = rows.digest();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, *want) << size;
  }
  // One set of rows digested again and again as a replay changes it: the
  // kept encoding must follow every kind of change.
  StateDigestRows live;
  // Recomputes the digest from all current rows without any kept encoding, which makes it the
  // reference for each step.
  auto protocol = [&] {
    std::vector<zvv1::StateRow> list;
    for (const auto& [_, r] : live.rows) list.push_back(r);
    return zvv1::ComputeStateDigest(list).value();
  };
  std::vector<std::string> ids;
  for (int i = 1; i <= 40; ++i) ids.push_back(ID(i));
  // With 400 steps over 40 ids an item is touched about ten times on average, so rows are changed,
  // dropped and brought back. Checking after each step shows the first change that the kept
  // encoding misses.
  for (int step = 0; step < 400; ++step) {
    const std::string& id = ids[rng() % ids.size()];
    // Creates the row if the id is absent, so an item erased in one step can return in a later
    // one.
    zvv1::StateRow& row = live.rows[id];
    row.ItemID = id;
    switch (rng() % 5) {
      case 0:
        row.Revision = 0;
        break;  // not (or no longer) counted
      case 1:
        row.Revision += 1;
        break;  // may grow a digit
      case 2:
        row.Revision = 1 + rng() % 200;
        break;  // any revision
      case 3:
        // The reference row dangles after this and must not be used again in this step. The
        // reference id points into ids, not into the map, and stays valid.
        live.rows.erase(id);
        break;  // gone from the map
      default:
        row.Head = Digest(static_cast<int>(rng() % 256));
        break;
    }
    auto got = live.digest();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(*got, protocol()) << "step " << step;
  }
  // A text that would need escaping goes through the protocol's encoder,
  // and the next plain state is digested right again.
  live.rows[ids[0]] = zvv1::StateRow{ids[0], 5, "a\"b"};
  EXPECT_EQ(live.digest().value(), protocol());
  // Replaces the quoted text with an ordinary digest, so the state is plain again.
  live.rows[ids[0]].Head = Digest(9);
  EXPECT_EQ(live.digest().value(), protocol());

  // A map keyed inconsistently is judged by the protocol itself.
  StateDigestRows twice;
  // The map keys differ but both rows name ID(1). Distinct keys therefore do not prove distinct
  // items, and the digest has to fail with the protocol's duplicate error.
  twice.rows["a"] = zvv1::StateRow{ID(1), 1, Digest(1)};
  twice.rows["b"] = zvv1::StateRow{ID(1), 2, Digest(2)};
  auto dup = twice.digest();
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().Message().find("duplicate item in state"), std::string::npos);
}

}  // namespace
}  // namespace zv::secretsync
