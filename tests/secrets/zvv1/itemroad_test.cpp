// One secret all the way round, and the refusals of item state, change log
// and checkpoints.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "secrets/zvv1/changelog.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/itemstate.h"
#include "secrets/zvv1/membership_fixture.h"

namespace zv::zvv1 {
namespace {

using namespace testutil;

// MakeRecord seals with this key, so a test that opens an item has to use it too.
const std::string kVaultKey(32, '\x07');

// Fifteen fixed bytes and one varying byte make the 16 bytes of an id. Values of n from 0 to 255
// give distinct ids.
std::string ItemID(int n) { return B64Encode(std::string(15, 'I') + static_cast<char>(n)); }

// Seals a payload and wraps it in a signed record. The base is the revision the author had seen: a
// record with base 1 becomes revision 2 if the item is still at revision 1, and otherwise ends up
// as a conflict or is refused.
SignedRecord MakeRecord(const DeviceKeys& author, const std::string& item, int64_t base, int64_t epoch = 1,
                        bool tomb = false, std::vector<std::string> resolves = {}, std::string value = "v") {
  // The same values go into the context here and into the record below. They must agree, because a
  // reader rebuilds the context from the record to open the envelope.
  ItemContext c{kVaultID, item, base, epoch, author.Record.DeviceID, tomb};
  ItemPayload p;
  p.Deleted = tomb;
  // A tombstone's payload carries just the deleted mark, with no name, value or sensitivity.
  if (!tomb) {
    // The first four characters encode the first three bytes of the id, which ItemID keeps fixed,
    // so its items all share one name.
    p.Name = "NAME_" + item.substr(0, 4);
    p.Value_ = value;
    p.Sensitivity = "normal";
  }
  auto env = SealItem(kVaultKey, c, p);
  // ASSERT macros need a function that returns void, so a helper that returns a record has to use
  // EXPECT.
  EXPECT_TRUE(env.ok()) << env.error().Message();
  SignedRecord r;
  r.VaultID = kVaultID;
  r.ItemID = item;
  r.BaseRevision = base;
  r.KeyEpoch = epoch;
  r.Tombstone = tomb;
  r.Author = author.Record.DeviceID;
  r.TS = 100 + base;
  r.Resolves = std::move(resolves);
  r.Env = *env;
  // Signing comes last so that the signature covers the fields set above. The forged record
  // further down, with a changed ts, relies on this.
  return *SignRecord(author.SignSeed, r);
}

// A change log as the service would serve it: entries and their heads.
struct Log {
  Array entries;
  std::vector<std::string> heads{""};  // heads[n] is the head at position n
  // Appends one entry and the head that follows from it. Positions start at 1, so the first entry
  // has log_seq 1 and its head is heads[1], while heads[0] is the empty start.
  void Add(const SignedRecord& r, const std::string& conflict = "") {
    int64_t seq = static_cast<int64_t>(entries.size()) + 1;
    // A missing conflict id is null in the entry but an empty string in the head computation
    // below.
    entries.push_back(Object{{"log_seq", seq}, {"conflict_id", conflict.empty() ? Value() : Value(conflict)},
                             {"record", r.JSONValue()}});
    // Each head takes in the one before it, the position, the conflict id and the record digest.
    // Changing an early entry therefore changes every later head too.
    heads.push_back(*NextLogHead(heads.back(), seq, conflict, *RecordDigest(r)));
  }
};

// A membership log with alice's owner device a1, her machine device m1 and bob's editor device b1.
// Members are initialised in the order they are declared, so the devices and the recovery key have
// to stand before the LogBuilder that uses them.
struct Vault {
  DeviceKeys a1 = MakeDevice(1, "alice");
  DeviceKeys b1 = MakeDevice(11, "bob", "editor");
  DeviceKeys m1 = MakeDevice(21, "alice", "owner", "machine");
  RecoveryKey r = MakeRecoveryKey(1);
  LogBuilder members{"shared", "alice", {a1, m1}, a1, r};
  // Bob joins through a signed member_add, so b1 is a member only once this constructor has run.
  // ASSERT can't be used in a constructor, hence EXPECT.
  Vault() {
    EXPECT_EQ(members.By(a1, "member_add",
                         Object{{"account", "bob"}, {"role", "editor"}, {"devices", Array{Rec(b1)}},
                                {"wraps_digest", kAnyDigest}}),
              "ok");
  }
};

// Wraps the plain position and head as JSON values and reduces the result to a string. The
// complete flag says that the page reaches the end of the log, which turns a log that stops too
// early into an error.
std::string Verify(const Array& entries, int64_t from, const std::string& head, bool complete,
                   const std::map<int64_t, std::string>& kept, const MembershipState& s) {
  return Outcome(VerifyChangeLog(entries, Value(from), Value(head), complete, kept, s));
}

TEST(ItemRoad, SealedSignedLoggedVerifiedAppliedAndCheckpointed) {
  Vault v;
  Log log;
  // The first record creates item 1 as revision 1. The next two both build on revision 1: the one
  // logged first becomes revision 2, and the other arrives too late and becomes a conflict branch.
  SignedRecord first = MakeRecord(v.a1, ItemID(1), 0, 1, false, {}, "s3cr3t");
  SignedRecord second = MakeRecord(v.b1, ItemID(1), 1, 1, false, {}, "rotated");
  SignedRecord branch = MakeRecord(v.a1, ItemID(1), 1, 1, false, {}, "concurrent");
  std::string conflict = B64Encode(std::string(16, '\x22'));
  SignedRecord other = MakeRecord(v.a1, ItemID(2), 0);
  log.Add(first);
  log.Add(second);
  log.Add(branch, conflict);
  log.Add(other);

  const MembershipState& s = v.members.state();
  // A first pull starts at position 0 with an empty head and no heads kept from earlier.
  auto page = VerifyChangeLog(log.entries, Value(0), Value(""), true, {}, s);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->EndSeq, 4);
  EXPECT_EQ(page->EndHead, log.heads[4]);
  ASSERT_EQ(page->Records.size(), 4u);

  // Apply in log order with the service's conflict ids.
  std::map<std::string, ItemState> items;
  // One conflict id per record in log order. Only the third record was logged as a branch.
  const std::string ids[] = {"", "", conflict, ""};
  std::string outcomes;
  for (size_t i = 0; i < page->Records.size(); ++i) {
    const SignedRecord& rec = page->Records[i];
    auto it = items.find(rec.ItemID);
    // An item not seen before is passed as a null state. The new state comes back in the result
    // and has to be stored by the caller, as is done below.
    auto res = ApplyRecord(it == items.end() ? nullptr : &it->second, ids[i], rec);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    outcomes += res->Outcome + " ";
    items[rec.ItemID] = res->State;
  }
  EXPECT_EQ(outcomes, "applied applied conflict applied ");
  // The branch doesn't raise the revision or move the head. It is kept beside them until a later
  // record resolves it.
  EXPECT_EQ(items[ItemID(1)].Revision, 2);
  EXPECT_EQ(items[ItemID(1)].Head, *RecordDigest(second));
  ASSERT_EQ(items[ItemID(1)].Conflicts.size(), 1u);
  EXPECT_EQ(items[ItemID(1)].Conflicts[0].ConflictID, conflict);

  // The reading device opens the current revision.
  auto payload = OpenItem(kVaultKey, second.Env.JSONValue(), second.Context());
  ASSERT_TRUE(payload.ok());
  // The winning value is opened with the context taken from the signed record itself.
  EXPECT_EQ(payload->Value_, "rotated");

  std::vector<StateRow> rows;
  for (const auto& [id, st] : items) rows.push_back({id, st.Revision, st.Head});
  auto digest = ComputeStateDigest(rows);
  ASSERT_TRUE(digest.ok());
  // Rows may come in any order. Clients that store their items differently must still reach the
  // same digest.
  std::vector<StateRow> reversed(rows.rbegin(), rows.rend());
  EXPECT_EQ(*ComputeStateDigest(reversed), *digest);

  Checkpoint cp;
  // The checkpoint joins the two logs: it records how far membership and changes had been verified
  // and what item state followed from them.
  cp.VaultID = kVaultID;
  cp.MembershipSeq = s.Seq;
  cp.MembershipHead = s.Head;
  cp.LogSeq = page->EndSeq;
  cp.StateDigest = *digest;
  cp.KeyEpoch = s.KeyEpoch;
  cp.TS = 9;
  cp.Author = v.a1.Record.DeviceID;
  auto signed_cp = SignCheckpoint(v.a1.SignSeed, cp);
  ASSERT_TRUE(signed_cp.ok());
  auto verified = VerifyCheckpoint(signed_cp->JSONValue(), s);
  ASSERT_TRUE(verified.ok()) << verified.error().Message();
  // A view equal to the witnessed one is no rollback, so pulling again without new changes is
  // accepted.
  EXPECT_TRUE(CheckRollback(verified->View(), cp.View()).ok());

  // The next pull starts from the kept position and head.
  SignedRecord settle = MakeRecord(v.a1, ItemID(1), 2, 1, false, {conflict}, "settled");
  log.Add(settle);
  // Entries are indexed from 0 and positions from 1, so skipping four entries leaves the one with
  // log_seq 5. The starting point is 4, the last position already verified.
  Array rest(log.entries.begin() + 4, log.entries.end());
  auto next = VerifyChangeLog(rest, Value(4), Value(page->EndHead), true, {{4, page->EndHead}}, s);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  auto res = ApplyRecord(&items[ItemID(1)], "", next->Records[0]);
  ASSERT_TRUE(res.ok());
  // The settling record has base 2, so it becomes revision 3, and naming the branch in resolves
  // removes it.
  EXPECT_EQ(res->Revision, 3);
  EXPECT_TRUE(res->State.Conflicts.empty());
}

TEST(ItemState, Rules) {
  DeviceKeys a = MakeDevice(1, "alice");
  std::string item = ItemID(1);
  // Stores the new state only after success, so a refused record leaves the item as it was for the
  // next step. Note that "conflict 0" is an outcome with its revision, while "conflict replayed
  // record" is an error that starts with the same word.
  auto apply = [](ItemState* s, const SignedRecord& r, std::string cid = "") {
    auto res = ApplyRecord(s, cid, r);
    if (res.ok() && s) *s = res->State;
    return res.ok() ? res->Outcome + " " + std::to_string(res->Revision) : Outcome(res.error());
  };
  // An item that doesn't exist counts as revision 0, so base 1 doesn't fit and the record becomes
  // a branch.
  EXPECT_EQ(apply(nullptr, MakeRecord(a, item, 1)), "conflict 0");
  EXPECT_EQ(apply(nullptr, MakeRecord(a, item, 0, 1, true)), "bad_request cannot delete a missing or deleted item");
  ItemState s;
  s.VaultID = kVaultID;
  s.ItemID = item;
  SignedRecord r0 = MakeRecord(a, item, 0);
  EXPECT_EQ(apply(&s, r0), "applied 1");
  // The same signed record can't be applied twice, whether it was applied before or, as shown
  // below, kept as a branch.
  EXPECT_EQ(apply(&s, r0), "conflict replayed record");
  SignedRecord stray = MakeRecord(a, item, 7);
  std::string c1 = B64Encode(std::string(16, '1')), c2 = B64Encode(std::string(16, '2'));
  EXPECT_EQ(apply(&s, stray, c1), "conflict 0");
  // The replay is found although the conflict id is a new one, so it is the record that is
  // recognised and not the id.
  EXPECT_EQ(apply(&s, stray, c2), "conflict replayed record");
  // This is the reverse case: a new record under an id that is already taken.
  EXPECT_EQ(apply(&s, MakeRecord(a, item, 9), c1), "bad_request duplicate conflict_id");
  // An unknown id in resolves is accepted here because the record itself becomes a branch and
  // resolves nothing. The same id in a record that fits the current revision is refused below.
  EXPECT_EQ(apply(&s, MakeRecord(a, item, 8, 1, false, {B64Encode(std::string(16, '9'))}), c2), "conflict 0");
  EXPECT_EQ(s.Revision, 1);
  EXPECT_EQ(apply(&s, MakeRecord(a, item, 1, 1, false, {B64Encode(std::string(16, '9'))})),
            "bad_request resolves names an unknown conflict branch");
  // Base 1 matches revision 1, so this applies and closes c1. The branch c2 wasn't named and stays
  // open.
  EXPECT_EQ(apply(&s, MakeRecord(a, item, 1, 1, false, {c1})), "applied 2");
  ASSERT_EQ(s.Conflicts.size(), 1u);
  EXPECT_EQ(s.Conflicts[0].ConflictID, c2);
  // Base 2 gives revision 3 and base 3 gives revision 4, which brings the item to the base that
  // the deletion needs.
  for (int64_t base = 2; base < 4; ++base) EXPECT_EQ(apply(&s, MakeRecord(a, item, base)), "applied " + std::to_string(base + 1));
  EXPECT_EQ(apply(&s, MakeRecord(a, item, 4, 1, true)), "applied 5");
  EXPECT_EQ(s.TombstoneRevision, 5);
  EXPECT_EQ(apply(&s, MakeRecord(a, item, 5, 1, true)), "bad_request cannot delete a missing or deleted item");
  // Base 4 is below the deletion at revision 5, so its author hadn't seen the deletion. Such a
  // record is refused outright and isn't kept as a branch.
  EXPECT_EQ(apply(&s, MakeRecord(a, item, 4, 1, false, {}, "late")), "tombstoned item was deleted at a later revision");
  // Base 5 is the deletion itself, so the author knew of it and may create the item again.
  EXPECT_EQ(apply(&s, MakeRecord(a, item, 5)), "applied 6");
  EXPECT_FALSE(s.Tombstone);
  // The deletion revision outlives the new creation. It is what still refuses the late record with
  // base 2 further down, when the item is live at revision 6.
  EXPECT_EQ(s.TombstoneRevision, 5);
  EXPECT_EQ(apply(&s, MakeRecord(a, ItemID(2), 6)), "bad_request record does not belong to this item");
  // A fresh id is drawn when the service gave none.
  auto drawn = ApplyRecord(&s, "", MakeRecord(a, item, 2, 1, false, {}, "x"));
  EXPECT_EQ(Outcome(drawn), "tombstoned item was deleted at a later revision");
  // Base 9 doesn't fit revision 6 and isn't below the deletion either, so the record becomes a
  // branch and gets an id of its own.
  auto fresh = ApplyRecord(&s, "", MakeRecord(a, item, 9, 1, false, {}, "y"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->ConflictID.size(), 22u);
}

TEST(ItemState, StateDigest) {
  std::string h = B64Encode(std::string(32, 'h'));
  // A row at revision 0 stands for an item that doesn't exist, so it adds nothing to the digest.
  EXPECT_EQ(*ComputeStateDigest({}), *ComputeStateDigest({{ItemID(1), 0, ""}}));
  EXPECT_EQ(Outcome(ComputeStateDigest({{ItemID(1), 1, h}, {ItemID(1), 2, h}})), "bad_request duplicate item in state");
  // Such a row doesn't count as a duplicate either, even beside a real row for the same item.
  EXPECT_TRUE(ComputeStateDigest({{ItemID(1), 1, h}, {ItemID(1), 0, ""}}).ok());
}

TEST(ChangeLog, PageRefusals) {
  Vault v;
  Log log;
  // Eight entries give the heads 0 to 8, which the cases below combine with cut or shortened
  // pages.
  for (int i = 0; i < 8; ++i) log.Add(MakeRecord(v.a1, ItemID(i), 0));
  const MembershipState& s = v.members.state();
  Array e = log.entries;
  EXPECT_EQ(Verify(e, 0, "", true, {}, s), "ok");
  EXPECT_EQ(Verify(Array{}, 0, "", true, {}, s), "ok");
  EXPECT_EQ(Verify(e, 0, log.heads[1], true, {}, s), "bad_request from.log_head must be \"\" at position 0");
  EXPECT_EQ(Verify(e, 3, B64Encode(std::string(31, 'x')), true, {}, s), "bad_request from.log_head must be 32 bytes");
  // These have the positions 4, 5 and 7, so the page starts correctly after 3 and then skips 6.
  Array gap{e[3], e[4], e[6]};
  EXPECT_EQ(Verify(gap, 3, log.heads[3], false, {}, s), "rollback change log is not contiguous");
  // The count is checked before the entries are looked at. With 100001 empty values the size is
  // refused, and with 100000 the first entry is.
  EXPECT_EQ(Verify(Array(100001), 0, "", false, {}, s), "bad_request entries must be an array of at most 100000 entries");
  EXPECT_EQ(Verify(Array(100000), 0, "", false, {}, s), "bad_request entries[0] must be an object");
  // The page fits the head it starts from, but that head contradicts the one kept for position 2.
  EXPECT_EQ(Verify(Array(e.begin() + 2, e.end()), 2, log.heads[2], false, {{2, log.heads[1]}}, s),
            "rollback change log differs from a head this client kept");
  // The page is said to be complete but ends at 3, while the client had already kept a head for 5.
  EXPECT_EQ(Verify(Array(e.begin(), e.begin() + 3), 0, "", true, {{5, log.heads[5]}}, s),
            "rollback change log is behind a head this client kept");
  // The conflict id is part of the head.
  Log with_conflict;
  with_conflict.Add(MakeRecord(v.a1, ItemID(1), 0), B64Encode(std::string(16, 'c')));
  EXPECT_NE(with_conflict.heads[1], log.heads[1]);
}

TEST(ChangeLog, SignedFences) {
  Vault v;
  Log log;
  for (int i = 0; i < 5; ++i) log.Add(MakeRecord(v.b1, ItemID(i), 0));
  // bob's device is removed with a fence at position 5.
  ASSERT_EQ(v.members.By(v.a1, "device_remove", RemoveBody(v.b1, 5, log.heads[5])), "ok");
  const MembershipState& s = v.members.state();
  // Bob's records stay valid after his removal, because all five lie at or before the fence.
  EXPECT_EQ(Verify(log.entries, 0, "", true, {}, s), "ok");
  // A record at the fence passes; one after it is refused.
  Log after = log;
  // This record has a good signature and takes position 6, one past the fence.
  after.Add(MakeRecord(v.b1, ItemID(9), 0));
  EXPECT_EQ(Verify(after.entries, 0, "", true, {}, s),
            "forbidden record by a removed author is ordered after its removal fence");
  // A service that rewrote the log before the fence is caught at the fence.
  Log rewritten;
  // Author and length are the same and only the items differ. The head at position 5 therefore
  // isn't the one the signed removal names.
  for (int i = 0; i < 5; ++i) rewritten.Add(MakeRecord(v.b1, ItemID(i + 20), 0));
  EXPECT_EQ(Verify(rewritten.entries, 0, "", true, {}, s),
            "rollback change log differs from the log a signed fence bound");
  // Complete and ending before the fence: behind.
  EXPECT_EQ(Verify(Array(log.entries.begin(), log.entries.begin() + 3), 0, "", true, {}, s),
            "rollback change log is behind a signed fence");
  // The same short page passes when it isn't marked complete, since the rest may still follow.
  EXPECT_EQ(Verify(Array(log.entries.begin(), log.entries.begin() + 3), 0, "", false, {}, s), "ok");
  // A start past the fence needs the head kept there.
  Log more = log;
  more.Add(MakeRecord(v.a1, ItemID(30), 0));
  more.Add(MakeRecord(v.a1, ItemID(31), 0));
  // Index 6 holds position 7, so the page starts after 6 and never passes the fence at 5. The
  // verifier then needs a kept head for 5 to compare with the signed one.
  Array tail{more.entries[6]};
  EXPECT_EQ(Verify(tail, 6, more.heads[6], true, {}, s),
            "bad_request a signed fence lies below from; pass the head kept at that position");
  EXPECT_EQ(Verify(tail, 6, more.heads[6], true, {{5, more.heads[5]}}, s), "ok");
  EXPECT_EQ(Verify(tail, 6, more.heads[6], true, {{5, more.heads[4]}}, s),
            "rollback change log differs from the log a signed fence bound");
}

TEST(ChangeLog, AuthorsAtTheirLogPosition) {
  Vault v;
  const MembershipState& s0 = v.members.state();
  SignedRecord by_bob = MakeRecord(v.b1, ItemID(1), 0);
  // Judges a single record as if it stood at the given position, without building a log around it.
  auto at = [&](const SignedRecord& r, int64_t pos, const MembershipState& s) {
    return Outcome(VerifyLoggedRecord(r.JSONValue(), pos, s));
  };
  EXPECT_EQ(at(by_bob, 1, s0), "ok");
  // The device belongs to an owner account, but a machine device can't write records.
  EXPECT_EQ(at(MakeRecord(v.m1, ItemID(1), 0), 1, s0), "forbidden record author could not write at this log position");
  EXPECT_EQ(at(MakeRecord(MakeDevice(40, "carol"), ItemID(1), 0), 1, s0),
            "forbidden record author was never a member device");
  // The vault is still at epoch 1 here, so a record sealed under epoch 2 claims a key that the
  // verified membership doesn't know.
  EXPECT_EQ(at(MakeRecord(v.a1, ItemID(1), 0, 2), 1, s0),
            "forbidden record key epoch is newer than the verified membership");
  Object forged = by_bob.JSONValue().as_object();
  forged["ts"] = 1;
  EXPECT_EQ(Outcome(VerifyLoggedRecord(forged, 1, s0)), "invalid_signature zvv1/record: signature verification failed");
  // bob becomes a reader through a fenced change at position 20.
  ASSERT_EQ(v.members.By(v.a1, "role_set",
                         Object{{"account", "bob"}, {"role", "reader"}, {"log_fence", 20},
                                {"log_head", B64Encode(std::string(32, 'f'))}}),
            "ok");
  const MembershipState& s1 = v.members.state();
  // The fence position itself still counts under the old role: 20 is accepted and 21 refused,
  // although the record is the same.
  EXPECT_EQ(at(by_bob, 20, s1), "ok");
  EXPECT_EQ(at(by_bob, 21, s1), "forbidden record author could not write at this log position");
}

TEST(ChangeLog, UnfencedRoleChangesCountOnBothSides) {
  Vault v;
  SignedRecord by_bob = MakeRecord(v.b1, ItemID(1), 0);
  // Without log_fence and log_head, nothing fixes where in the change log the new role begins, so
  // the verifier can't tell an old record from a late one.
  ASSERT_EQ(v.members.By(v.a1, "role_set", Object{{"account", "bob"}, {"role", "reader"}}), "ok");
  // Unfenced: the old editor role still counts at any later position.
  EXPECT_EQ(Outcome(VerifyLoggedRecord(by_bob.JSONValue(), 1000, v.members.state())), "ok");
}

TEST(ChangeLog, RemovedAndReenrolledAuthorIsJudgedByTheTermOfItsEpoch) {
  Vault v;
  ASSERT_EQ(v.members.By(v.a1, "device_remove", RemoveBody(v.b1, 10, B64Encode(std::string(32, 'f')))), "ok");
  // The rekey stands between the removal and the return, so bob's first term belongs to epoch 1
  // and his second to epoch 2.
  ASSERT_EQ(v.members.By(v.a1, "rekey", RekeyBody(2)), "ok");
  ASSERT_EQ(v.members.By(v.a1, "device_add", DeviceAddBody(v.b1)), "ok");
  const MembershipState& s = v.members.state();
  EXPECT_EQ(Outcome(VerifyLoggedRecord(MakeRecord(v.b1, ItemID(1), 0, 1).JSONValue(), 10, s)), "ok");
  EXPECT_EQ(Outcome(VerifyLoggedRecord(MakeRecord(v.b1, ItemID(1), 0, 1).JSONValue(), 11, s)),
            "forbidden record by a removed author is ordered after its removal fence");
  // The same position 11 that is refused for epoch 1 is accepted for epoch 2. The key epoch in the
  // record picks the term, and the old fence doesn't bind the new one.
  EXPECT_EQ(Outcome(VerifyLoggedRecord(MakeRecord(v.b1, ItemID(1), 0, 2).JSONValue(), 11, s)), "ok");
}

TEST(Checkpoints, ParseVerifyAndRollbackOrder) {
  Vault v;
  const MembershipState& s = v.members.state();
  Checkpoint cp;
  cp.VaultID = kVaultID;
  cp.MembershipSeq = 0;
  cp.MembershipHead = B64Encode(std::string(32, 'm'));
  cp.StateDigest = B64Encode(std::string(32, 's'));
  cp.KeyEpoch = 1;
  // An editor device may author a checkpoint as well, not just an owner's.
  cp.Author = v.b1.Record.DeviceID;
  Checkpoint signed_cp = *SignCheckpoint(v.b1.SignSeed, cp);
  EXPECT_TRUE(VerifyCheckpoint(signed_cp.JSONValue(), s).ok());
  Object o = signed_cp.JSONValue().as_object();
  // Changes one field of the signed checkpoint and leaves the signature as it was. Form errors are
  // found by parsing, while the changed ts below is well formed and fails at the signature.
  auto with = [&](const std::string& k, Value val) {
    Object x = o;
    x[k] = std::move(val);
    return Value(x);
  };
  EXPECT_EQ(Outcome(ParseCheckpoint(with("v", 2))), "unsupported_version checkpoint: unsupported version");
  EXPECT_EQ(Outcome(ParseCheckpoint(with("key_epoch", 0))),
            "bad_request checkpoint.key_epoch must be an integer in [1, 9007199254740991]");
  EXPECT_EQ(Outcome(ParseCheckpoint(with("membership_head", ""))), "bad_request checkpoint.membership_head must be 32 bytes");
  EXPECT_EQ(Outcome(ParseCheckpoint(cp.JSONValue())), "bad_request checkpoint.sig is required");
  EXPECT_EQ(Outcome(VerifyCheckpoint(with("ts", 5), s)),
            "invalid_signature zvv1/checkpoint: signature verification failed");
  ASSERT_EQ(v.members.By(v.a1, "device_remove", RemoveBody(v.b1)), "ok");
  // The signature is still good, but a checkpoint needs an author who is a member now. Records
  // differ in this, as they are judged by their log position.
  EXPECT_EQ(Outcome(VerifyCheckpoint(signed_cp.JSONValue(), v.members.state())),
            "forbidden checkpoint author is not a current device");

  // The witnessed view. Heads and digest are plain words, since the comparison needs them only to
  // be equal or different.
  CheckpointView w{kVaultID, 5, "M5", 10, "S10", 2};
  // Starts from a view equal to the witnessed one, applies one edit and compares the two, with the
  // witnessed view as the first argument.
  auto c = [&](std::function<void(CheckpointView&)> edit) {
    CheckpointView x = w;
    edit(x);
    return Outcome(CheckRollback(w, x));
  };
  // Some rows hold two changes and so fix the order of the checks: vault first, then membership,
  // then log. A different head at the same membership position is a fork, while at a later
  // position it is normal growth. The state digest follows the same rule against log_seq: a new
  // digest at 10 is a fork and at 11 is accepted.
  struct Case {
    std::string got, want;
  } cases[] = {
      {c([](CheckpointView&) {}), "ok"},
      {c([](CheckpointView& x) { x.VaultID = "other"; x.MembershipSeq = 1; }), "bad_request checkpoint belongs to another vault"},
      {c([](CheckpointView& x) { x.MembershipSeq = 4; x.LogSeq = 1; }), "rollback membership head is behind the witnessed checkpoint"},
      {c([](CheckpointView& x) { x.MembershipHead = "other"; x.LogSeq = 11; }),
       "rollback membership head forks from the witnessed checkpoint"},
      {c([](CheckpointView& x) { x.MembershipSeq = 6; x.MembershipHead = "any"; }), "ok"},
      {c([](CheckpointView& x) { x.MembershipSeq = 6; x.LogSeq = 9; }), "rollback log_seq is behind the witnessed checkpoint"},
      {c([](CheckpointView& x) { x.StateDigest = "other"; }), "rollback state forks from the witnessed checkpoint"},
      {c([](CheckpointView& x) { x.StateDigest = "other"; x.LogSeq = 11; }), "ok"},
      {c([](CheckpointView& x) { x.KeyEpoch = 1; }), "rollback key_epoch is behind the witnessed checkpoint"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

}  // namespace
}  // namespace zv::zvv1
