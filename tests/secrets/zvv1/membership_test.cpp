/*
 * Exercises the membership log from single events up to whole chains. LogBuilder signs an event on
 * top of the current state and keeps it when the complete log still verifies, which covers the
 * replay rules. Chains that a builder would refuse to make are assembled by hand, signed and
 * passed straight to VerifyMembershipChain. Outcomes are compared as exact "code message" strings,
 * so a case must break one rule while satisfying those checked before it. Cast and the id helpers
 * are deterministic, which makes every log reproducible.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/replay.h"
#include "secrets/zvv1/membership_fixture.h"

namespace zv::zvv1 {
namespace {

using namespace testutil;

// Gives a well-formed 16-byte id that differs in its last byte. For 1, 2 and 3 the encoded text
// ends in AQ, Ag and Aw, so these ids also sort in the order of n.
std::string Id(int n) { return B64Encode(std::string(15, 'i') + static_cast<char>(n)); }
// Has the 32-byte length that prev and log_head require, but is not the hash of an event, so it
// also serves as a wrong link.
std::string Hash(int n) { return B64Encode(std::string(31, 'h') + static_cast<char>(n)); }

// The number passed to MakeDevice fixes the secrets, so two Cast objects hold identical keys, and
// one number under two roles would still be the same signing key. SharedBase uses a1, a2, b1 and
// r1. The others stay outside the log until a test brings them in, which lets them stand for
// unknown devices and fresh keys.
struct Cast {
  DeviceKeys a1 = MakeDevice(1, "alice");                       // human owner
  DeviceKeys a2 = MakeDevice(2, "alice", "owner", "machine");   // machine owner
  DeviceKeys a3 = MakeDevice(3, "alice");
  DeviceKeys a4 = MakeDevice(4, "alice");
  DeviceKeys b1 = MakeDevice(11, "bob", "editor");
  DeviceKeys b2 = MakeDevice(12, "bob", "editor");
  RecoveryKey r1 = MakeRecoveryKey(1);
  RecoveryKey r2 = MakeRecoveryKey(2);
};

// A shared vault: alice's A1 (human) and A2 (machine) from genesis, bob as
// an editor with B1.
LogBuilder SharedBase(const Cast& c) {
  // Genesis takes seq 0 and the member_add below takes seq 1, so the first event a test appends
  // gets seq 2. The sequence numbers expected in later tests count from there.
  LogBuilder log("shared", "alice", {c.a1, c.a2}, c.a1, c.r1);
  EXPECT_EQ(log.By(c.a1, "member_add",
                   Object{{"account", "bob"}, {"role", "editor"}, {"devices", Array{Rec(c.b1)}},
                          {"wraps_digest", kAnyDigest}}),
            "ok");
  return log;
}

TEST(MembershipChain, GenesisAlone) {
  Cast c;
  LogBuilder log("personal", "alice", {c.a1, c.a2}, c.a1, c.r1);
  const MembershipState& s = log.state();
  EXPECT_EQ(s.Seq, 0);
  EXPECT_EQ(s.MembershipEpoch, 0);
  EXPECT_EQ(s.KeyEpoch, 1);
  // The head is the hash of the last event, which is what the next event must carry as its prev.
  EXPECT_EQ(s.Head, *MembershipEventHash(log.events()[0]));
  // Genesis does carry a wraps_digest in its body, yet the state does not take it over, and the
  // serialised form shows null below. Further on, after two rekeys, the state holds the digest.
  EXPECT_EQ(s.WrapsDigest, "");
  EXPECT_EQ(s.TrustAnchor, c.a1.Record.SignPub);
  EXPECT_EQ(s.RecoveryAuthor, c.r1.author);
  auto json = CJSON(Value::Of(s));
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"wraps_digest\":null"), std::string::npos);
  EXPECT_NE(json->find("\"removals\":[]"), std::string::npos);
  EXPECT_NE(json->find("\"members\":[{\"account\":\"alice\",\"role\":\"owner\"}]"), std::string::npos);
}

// Follows one log from seq 2 to seq 9: two device_adds (2, 3), role_set (4), device_remove (5),
// two rekeys (6, 7), recovery_rotate (8) and a device_add signed by the new recovery key (9). The
// order matters to the expectations, because removals and role changes record the seq, role and
// key epoch in force when they happened.
TEST(MembershipChain, LogVerifiesIntoTheExpectedState) {
  Cast c;
  LogBuilder log = SharedBase(c);
  EXPECT_EQ(log.By(c.a1, "device_add", DeviceAddBody(c.a3)), "ok");
  EXPECT_EQ(log.By(c.a1, "device_add",
                   Object{{"device", Rec(c.b2)}, {"sas", kAnyDigest}, {"wraps_digest", kAnyDigest}}),
            "ok");
  EXPECT_EQ(log.By(c.a1, "role_set", Object{{"account", "bob"}, {"role", "reader"}, {"log_fence", 5}, {"log_head", Hash(5)}}),
            "ok");
  EXPECT_EQ(log.By(c.a1, "device_remove", RemoveBody(c.b1, 7, Hash(7))), "ok");
  // Removing a device leaves the state asking for a new key epoch. The rekeys that follow clear
  // the flag, and the later device_add does not raise it again.
  EXPECT_TRUE(log.state().RekeyRequired);
  // The ids are given out of order, and Id(2) is named again by the next rekey. The state merges
  // the two lists into a sorted one without repeats: {2, 1} and {3, 2} become {1, 2, 3}.
  EXPECT_EQ(log.By(c.a1, "rekey", RekeyBody(2, Array{Id(2), Id(1)})), "ok");
  EXPECT_EQ(log.By(c.a1, "rekey", RekeyBody(3, Array{Id(3), Id(2)})), "ok");
  EXPECT_EQ(log.By(c.a1, "recovery_rotate", Object{{"recovery_sign_pub", c.r2.pub}}), "ok");
  // Must come after the rotation, since r2 has no authority before it. An add signed by the
  // recovery key carries an empty sas, where an owner's add needs 32 bytes.
  EXPECT_EQ(log.ByRecovery(c.r2, "device_add", DeviceAddBody(c.a4, "")), "ok");

  const MembershipState& s = log.state();
  EXPECT_EQ(s.Seq, 9);
  EXPECT_EQ(s.MembershipEpoch, 9);
  EXPECT_EQ(s.KeyEpoch, 3);
  EXPECT_FALSE(s.RekeyRequired);
  EXPECT_EQ(s.WrapsDigest, kAnyDigest);
  EXPECT_EQ(s.VaultKind, "shared");
  EXPECT_EQ(s.RecoverySignPub, c.r2.pub);
  EXPECT_EQ(s.RecoveryAuthor, c.r2.author);
  std::vector<std::string> ids{Id(1), Id(2), Id(3)};
  EXPECT_EQ(s.NeedsRotate, ids);
  ASSERT_EQ(s.Members.size(), 2u);
  EXPECT_EQ(s.Members[0].Account + "/" + s.Members[0].Role, "alice/owner");
  EXPECT_EQ(s.Members[1].Account + "/" + s.Members[1].Role, "bob/reader");
  std::vector<std::string> devices;
  for (const auto& d : s.Devices) devices.push_back(d.DeviceID);
  std::vector<std::string> want{c.a1.Record.DeviceID, c.a2.Record.DeviceID, c.a3.Record.DeviceID,
                                c.a4.Record.DeviceID, c.b2.Record.DeviceID};
  // The state keeps its devices ordered by id, not by when they were added. Ids are plain ASCII,
  // so the byte order of std::sort agrees with UTF-16 order here.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(devices, want);
  ASSERT_NE(s.FindDevice(c.b2.Record.DeviceID), nullptr);
  // b2 was added with an editor record at seq 3. The role_set at seq 4 rewrote the role of the
  // account's devices as well as that of the account.
  EXPECT_EQ(s.FindDevice(c.b2.Record.DeviceID)->Role, "reader");
  EXPECT_EQ(s.FindDevice(c.b1.Record.DeviceID), nullptr);
  EXPECT_EQ(s.RemovedDeviceIDs, std::vector<std::string>{c.b1.Record.DeviceID});
  ASSERT_EQ(s.Removals.size(), 1u);
  // The entry is a snapshot taken at seq 5. The role is already "reader" because of the role_set
  // at seq 4, and the key epoch is still 1 because the first rekey came at seq 6.
  EXPECT_EQ(*CJSON(Value::Of(s.Removals[0])),
            *CJSON(Object{{"device_id", c.b1.Record.DeviceID}, {"sign_pub", c.b1.Record.SignPub}, {"removed_seq", 5},
                          {"key_epoch", 1}, {"log_fence", 7}, {"log_head", Hash(7)}, {"role", "reader"},
                          {"kind", "human"}}));
  // One entry for each device bob had at seq 4, b1 and b2. The entry for b1 outlives its removal
  // at seq 5.
  ASSERT_EQ(s.RoleChanges.size(), 2u);
  for (const RoleChange& rc : s.RoleChanges) {
    EXPECT_EQ(rc.ChangedSeq, 4);
    EXPECT_EQ(rc.PrevRole, "editor");
    EXPECT_EQ(rc.Role, "reader");
    EXPECT_TRUE(rc.Fenced());
  }
  EXPECT_TRUE(UTF16Less(s.RoleChanges[0].DeviceID, s.RoleChanges[1].DeviceID));
  // The stored form reads back through the strict canonical parser.
  auto json = CJSON(Value::Of(s));
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(CJSONParse(*json).ok());
}

// Each run gets its own cast and a log built by SharedBase, and returns the outcome of its final
// append. If a preparing step fails, it returns that outcome instead, which then shows up as a
// mismatch with want.
struct RuleCase {
  const char* name;
  std::function<std::string(const Cast&, LogBuilder&)> run;
  std::string want;
};

TEST(MembershipReplay, EachRuleRefuses) {
  // The device is a new one with a matching account and role, so the fact that bob is already a
  // member is the rule left to refuse it.
  Object bob_member{{"account", "bob"}, {"role", "editor"}, {"devices", Array{Rec(MakeDevice(13, "bob", "editor"))}},
                    {"wraps_digest", kAnyDigest}};
  RuleCase cases[] = {
      {"machine owner authors", [](const Cast& c, LogBuilder& l) { return l.By(c.a2, "device_remove", RemoveBody(c.b1)); },
       "forbidden author is not a human owner device"},
      {"editor authors", [](const Cast& c, LogBuilder& l) { return l.By(c.b1, "rekey", RekeyBody(2)); },
       "forbidden author is not a human owner device"},
      {"unknown author", [](const Cast& c, LogBuilder& l) { return l.By(c.a3, "rekey", RekeyBody(2)); },
       "forbidden author is not a current device"},
      {"recovery key authors a rekey", [](const Cast& c, LogBuilder& l) { return l.ByRecovery(c.r1, "rekey", RekeyBody(2)); },
       "forbidden recovery key may only author device_add"},
      {"recovery device_add with a sas",
       [](const Cast& c, LogBuilder& l) { return l.ByRecovery(c.r1, "device_add", DeviceAddBody(c.a3)); },
       "bad_request recovery-authored device_add must carry sas \"\""},
      {"recovery adds an editor",
       [](const Cast& c, LogBuilder& l) {
         // The empty sas is right for a recovery author, and the role equals bob's role in the
         // log. That leaves the rule that the recovery key adds owner devices.
         return l.ByRecovery(c.r1, "device_add", DeviceAddBody(MakeDevice(14, "bob", "editor"), ""));
       },
       "forbidden recovery key may only add owner devices"},
      {"owner device_add without a sas",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "device_add", DeviceAddBody(c.a3, "")); },
       "bad_request device_add.body.sas must be 32 bytes"},
      {"last human owner device removed, a machine owner left",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "device_remove", RemoveBody(c.a1)); },
       "forbidden cannot remove the last human owner device"},
      {"account added twice", [&](const Cast& c, LogBuilder& l) { return l.By(c.a1, "member_add", bob_member); },
       "bad_request account is already a member"},
      {"device of a non-member",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "device_add", DeviceAddBody(MakeDevice(20, "carol"))); },
       "forbidden device account is not a member"},
      {"device role differs from its account's",
       [](const Cast& c, LogBuilder& l) {
         // The account is a member and the device is new, but alice is an owner and the record
         // says editor.
         return l.By(c.a1, "device_add", DeviceAddBody(MakeDevice(21, "alice", "editor")));
       },
       "bad_request device role must equal its account role"},
      {"device already a member", [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "device_add", DeviceAddBody(c.a2)); },
       "bad_request device is already a member"},
      {"remove a device that is not current",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "device_remove", RemoveBody(c.a3)); },
       "bad_request device is not a current member"},
      {"fence with a head at position 0",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "device_remove", RemoveBody(c.b1, 0, Hash(1))); },
       "bad_request device_remove.body.log_head must be \"\" at position 0"},
      {"rekey skipping an epoch", [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "rekey", RekeyBody(3)); },
       "bad_request rekey must advance key_epoch by exactly 1"},
      {"rekey naming an item twice",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "rekey", RekeyBody(2, Array{Id(1), Id(1)})); },
       "bad_request rekey.body.needs_rotate contains duplicates"},
      {"role_set with only a fence",
       [](const Cast& c, LogBuilder& l) {
         // The fence and the head form a pair: giving log_fence makes log_head required as well.
         return l.By(c.a1, "role_set", Object{{"account", "bob"}, {"role", "reader"}, {"log_fence", 3}});
       },
       "bad_request role_set.body.log_head must be base64url"},
      {"unfenced role_set after a fenced one",
       [](const Cast& c, LogBuilder& l) {
         // Position 0 still counts as a fence, because what matters is that the two fields are
         // present. From then on a role_set without them is refused, although it is accepted in a
         // log that has had no fenced one.
         std::string first = l.By(c.a1, "role_set",
                                  Object{{"account", "bob"}, {"role", "reader"}, {"log_fence", 0}, {"log_head", ""}});
         if (first != "ok") return first;
         return l.By(c.a1, "role_set", Object{{"account", "bob"}, {"role", "editor"}});
       },
       "bad_request role_set must carry log_fence and log_head after a fenced role_set"},
      {"last owner demoted",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "role_set", Object{{"account", "alice"}, {"role", "editor"}}); },
       "forbidden cannot demote the last owner"},
      {"role_set of a non-member",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "role_set", Object{{"account", "carol"}, {"role", "editor"}}); },
       "bad_request account is not a member"},
      {"last owner removed",
       [](const Cast& c, LogBuilder& l) {
         return l.By(c.a1, "member_remove", Object{{"account", "alice"}, {"log_fence", 0}, {"log_head", ""}});
       },
       "forbidden cannot remove the last owner"},
      {"member_remove of a non-member",
       [](const Cast& c, LogBuilder& l) {
         return l.By(c.a1, "member_remove", Object{{"account", "carol"}, {"log_fence", 0}, {"log_head", ""}});
       },
       "bad_request account is not a member"},
      {"recovery_rotate to the key in force",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "recovery_rotate", Object{{"recovery_sign_pub", c.r1.pub}}); },
       "bad_request recovery_rotate must move to a recovery key never used before"},
      {"recovery_rotate back to an earlier key",
       [](const Cast& c, LogBuilder& l) {
         std::string first = l.By(c.a1, "recovery_rotate", Object{{"recovery_sign_pub", c.r2.pub}});
         if (first != "ok") return first;
         // r1 was in force from genesis until the line above. Replay remembers earlier recovery
         // keys, so a replaced key cannot return.
         return l.By(c.a1, "recovery_rotate", Object{{"recovery_sign_pub", c.r1.pub}});
       },
       "bad_request recovery_rotate must move to a recovery key never used before"},
      {"recovery_rotate to a device key",
       [](const Cast& c, LogBuilder& l) {
         return l.By(c.a1, "recovery_rotate", Object{{"recovery_sign_pub", c.a2.Record.SignPub}});
       },
       "bad_request recovery key collides with a device key"},
      {"recovery_rotate to a removed device's key",
       [](const Cast& c, LogBuilder& l) {
         std::string first = l.By(c.a1, "device_remove", RemoveBody(c.b1));
         if (first != "ok") return first;
         // The device is no longer current, but its signing key stays reserved. Removal does not
         // free a key for use as a recovery key.
         return l.By(c.a1, "recovery_rotate", Object{{"recovery_sign_pub", c.b1.Record.SignPub}});
       },
       "bad_request recovery key collides with a device key"},
      {"old recovery key after a rotation",
       [](const Cast& c, LogBuilder& l) {
         std::string first = l.By(c.a1, "recovery_rotate", Object{{"recovery_sign_pub", c.r2.pub}});
         if (first != "ok") return first;
         // Once replaced, the old key is not recognised as a recovery author at all. The lookup
         // moves on to the devices and fails there, which explains the wording of the refusal.
         return l.ByRecovery(c.r1, "device_add", DeviceAddBody(c.a3, ""));
       },
       "forbidden author is not a current device"},
      {"removed device back through member_add",
       [](const Cast& c, LogBuilder& l) {
         std::string first = l.By(c.a1, "device_remove", RemoveBody(c.b1));
         if (first != "ok") return first;
         // Builds a record for carol from b1's secrets. The device id follows from the signing
         // key, so it is b1's id again under another account. As carol is new to the vault, the
         // refusal rests on the removed device and not on the account.
         DeviceKeys again = *testonly::CreateDeviceKeys("carol", "editor", "human", c.b1.SignSeed, c.b1.KxSecret);
         return l.By(c.a1, "member_add",
                     Object{{"account", "carol"}, {"role", "editor"}, {"devices", Array{Rec(again)}},
                            {"wraps_digest", kAnyDigest}});
       },
       "forbidden removed device reappears without a fresh device_add"},
      {"unknown body member",
       [](const Cast& c, LogBuilder& l) {
         Object b = RekeyBody(2);
         b["note"] = "x";
         return l.By(c.a1, "rekey", b);
       },
       "bad_request rekey.body has an unknown field"},
      {"genesis event type passed to the builder",
       [](const Cast& c, LogBuilder& l) { return l.By(c.a1, "genesis", Object{}); },
       "unsupported_version unsupported event type"},
  };
  for (const RuleCase& rc : cases) {
    // Rebuilt for each case, so events kept by one case cannot influence another.
    Cast c;
    LogBuilder log = SharedBase(c);
    size_t before = log.events().size();
    EXPECT_EQ(rc.run(c, log), rc.want) << rc.name;
    // Append drops an event that fails to verify. A case may therefore leave behind its one
    // preparing step, but never the refused event: the log starts with two events and ends with at
    // most three.
    EXPECT_LE(log.events().size(), before + 1) << rc.name;
  }
}

TEST(MembershipReplay, PersonalVaultsHaveOneMember) {
  Cast c;
  LogBuilder log("personal", "alice", {c.a1}, c.a1, c.r1);
  EXPECT_EQ(log.By(c.a1, "member_add",
                   Object{{"account", "bob"}, {"role", "editor"}, {"devices", Array{Rec(c.b1)}},
                          {"wraps_digest", kAnyDigest}}),
            "forbidden member_add is only allowed in shared vaults");
  // Alice is also the last owner, yet the message names the vault kind, so that rule is checked
  // before the owner rule.
  EXPECT_EQ(log.By(c.a1, "member_remove", Object{{"account", "alice"}, {"log_fence", 0}, {"log_head", ""}}),
            "forbidden member_remove is only allowed in shared vaults");
}

// Separates the two records of a removal. Adding the device again takes its id out of
// RemovedDeviceIDs, while the entry in Removals stays as history.
TEST(MembershipReplay, RemovedDeviceReturnsOnlyThroughDeviceAdd) {
  Cast c;
  LogBuilder log = SharedBase(c);
  ASSERT_EQ(log.By(c.a1, "device_remove", RemoveBody(c.b1)), "ok");
  EXPECT_EQ(log.state().RemovedDeviceIDs, std::vector<std::string>{c.b1.Record.DeviceID});
  ASSERT_EQ(log.By(c.a1, "device_add", DeviceAddBody(c.b1)), "ok");
  EXPECT_TRUE(log.state().RemovedDeviceIDs.empty());
  EXPECT_EQ(log.state().Removals.size(), 1u);
  EXPECT_NE(log.state().FindDevice(c.b1.Record.DeviceID), nullptr);
}

TEST(MembershipReplay, MemberRemoveTakesEveryDeviceInOrder) {
  Cast c;
  LogBuilder log("shared", "alice", {c.a1}, c.a1, c.r1);
  std::vector<DeviceKeys> bobs{MakeDevice(31, "bob", "editor"), MakeDevice(32, "bob", "editor"),
                               MakeDevice(33, "bob", "editor")};
  ASSERT_EQ(log.By(c.a1, "member_add",
                   Object{{"account", "bob"}, {"role", "editor"}, {"devices", Array{Rec(bobs[0]), Rec(bobs[1]), Rec(bobs[2])}},
                          {"wraps_digest", kAnyDigest}}),
            "ok");
  ASSERT_EQ(log.By(c.a1, "member_remove", Object{{"account", "bob"}, {"log_fence", 4}, {"log_head", Hash(4)}}), "ok");
  const auto& r = log.state().Removals;
  ASSERT_EQ(r.size(), 3u);
  for (size_t i = 0; i < r.size(); ++i) {
    // Genesis is seq 0 and member_add seq 1, so the removal is seq 2. That single event yields
    // three entries with the same seq and fence, ordered by device id.
    EXPECT_EQ(r[i].RemovedSeq, 2);
    EXPECT_EQ(r[i].LogFence, 4);
    if (i > 0) {
      EXPECT_TRUE(UTF16Less(r[i - 1].DeviceID, r[i].DeviceID));
    }
  }
  EXPECT_TRUE(log.state().RekeyRequired);
  EXPECT_EQ(log.state().Members.size(), 1u);
}

TEST(MembershipReplay, GenesisRules) {
  Cast c;
  // Verifies a one-event chain directly. LogBuilder would not do here, because its constructor
  // expects genesis to verify and fails the test otherwise.
  auto verify_genesis = [&](Object body, const DeviceKeys& author) {
    auto g = BuildGenesisEvent(kVaultID, 1, author.Record.DeviceID, std::move(body), author.SignSeed);
    EXPECT_TRUE(g.ok());
    return Outcome(VerifyMembershipChain(Array{g->JSONValue()}, "", std::nullopt, ""));
  };
  auto body = [&](Array devices, std::string recovery) {
    return Object{{"vault_kind", "personal"}, {"owner_account", "alice"}, {"recovery_sign_pub", recovery},
                  {"devices", devices}, {"wraps_digest", kAnyDigest}};
  };
  EXPECT_EQ(verify_genesis(body(Array{Rec(c.a1), Rec(c.a2)}, c.r1.pub), c.a2),
            "forbidden genesis author must be a human owner device in genesis");
  EXPECT_EQ(verify_genesis(body(Array{}, c.r1.pub), c.a1), "bad_request genesis needs at least one device");
  EXPECT_EQ(verify_genesis(body(Array{Rec(c.a1), Rec(c.b1)}, c.r1.pub), c.a1),
            "bad_request genesis devices must be owner devices of owner_account");
  EXPECT_EQ(verify_genesis(body(Array{Rec(c.a1), Rec(c.a1)}, c.r1.pub), c.a1), "bad_request device is already a member");
  EXPECT_EQ(verify_genesis(body(Array{Rec(c.a1)}, c.a1.Record.SignPub), c.a1),
            "bad_request device key collides with a recovery key");
  Array many;
  // The entries are all the same device, which would break the duplicate rule too. The size limit
  // is reported, so it is applied before devices are compared.
  for (int i = 0; i < 65; ++i) many.push_back(Rec(c.a1));
  EXPECT_EQ(verify_genesis(body(many, c.r1.pub), c.a1),
            "bad_request genesis.body.devices must be an array of at most 64 entries");
  // The trust anchor is the human device's key.
  LogBuilder log("personal", "alice", {c.a2, c.a1}, c.a1, c.r1);
  // The machine device a2 is listed first, so the anchor is not simply the first entry of the
  // list.
  EXPECT_EQ(log.state().TrustAnchor, c.a1.Record.SignPub);
}

// An event signed as given, for chains no builder would make.
Value Signed(MembershipEvent e, const std::string& seed) {
  // Signing comes after the edits, so an altered event still carries a valid signature and the
  // chain rule under test is what refuses it.
  auto s = SignMembershipEvent(std::move(e), seed);
  EXPECT_TRUE(s.ok());
  return s->JSONValue();
}

TEST(MembershipChain, ChainLinksAndEpochs) {
  Cast c;
  LogBuilder log = SharedBase(c);
  ASSERT_EQ(log.By(c.a1, "rekey", RekeyBody(2)), "ok");
  // A copy of the three good events, seq 0 to 2. Cases extend or alter their own copies, so they
  // do not disturb each other.
  const Array good = log.Wire();
  const MembershipEvent g = log.events()[0];
  const MembershipEvent second = log.events()[1];
  auto run = [](Array events, std::string anchor = "", std::string vault = "") {
    return Outcome(VerifyMembershipChain(events, anchor, std::nullopt, vault));
  };
  // Appends a role_set that is correct in every field (seq 3, key epoch 2, prev equal to the
  // current head) after applying one edit to it. The edit happens before signing, so what fails is
  // the edited field and not the signature.
  auto next = [&](std::function<void(MembershipEvent&)> edit) {
    MembershipEvent e;
    e.Type = "role_set";
    e.VaultID = kVaultID;
    e.Seq = 3;
    e.Prev = log.state().Head;
    e.MembershipEpoch = 3;
    e.KeyEpoch = 2;
    e.TS = 5;
    e.Author = c.a1.Record.DeviceID;
    e.Body = Object{{"account", "bob"}, {"role", "reader"}};
    edit(e);
    Array a = good;
    a.push_back(Signed(e, c.a1.SignSeed));
    return a;
  };
  // The unedited event has to pass; otherwise the refusals below could come from a mistake in the
  // template.
  EXPECT_EQ(run(next([](MembershipEvent&) {})), "ok");
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty", run(Array{}), "bad_request membership chain is empty"},
      {"first event at seq 1", run(Array{Signed([&] { auto e = g; e.Seq = 1; e.MembershipEpoch = 1; return e; }(), c.a1.SignSeed)}),
       "bad_request non-sequential seq"},
      {"first event not genesis",
       run(Array{Signed([&] { auto e = g; e.Type = "rekey"; return e; }(), c.a1.SignSeed)}),
       "bad_request chain must start with genesis"},
      {"genesis at key epoch 2", run(Array{Signed([&] { auto e = g; e.KeyEpoch = 2; return e; }(), c.a1.SignSeed)}),
       "bad_request genesis key_epoch must be 1"},
      {"genesis with a prev", run(Array{Signed([&] { auto e = g; e.Prev = Hash(1); return e; }(), c.a1.SignSeed)}),
       "bad_request wrong prev hash"},
      {"another expected vault", run(good, "", "AAAAAAAAAAAAAAAAAAAAAA"),
       "bad_request membership chain belongs to another vault"},
      {"untrusted genesis author", run(good, c.a3.Record.SignPub), "forbidden genesis author is not the trusted anchor"},
      {"wrong prev", run(next([](MembershipEvent& e) { e.Prev = Hash(9); })), "bad_request wrong prev hash"},
      {"seq skips", run(next([](MembershipEvent& e) { e.Seq = 4; e.MembershipEpoch = 4; })),
       "bad_request non-sequential seq"},
      {"membership epoch differs", run(next([](MembershipEvent& e) { e.MembershipEpoch = 2; })),
       "bad_request membership_epoch must equal seq"},
      {"event of another vault", run(next([](MembershipEvent& e) { e.VaultID = "AAAAAAAAAAAAAAAAAAAAAA"; })),
       "bad_request membership event belongs to another vault"},
      {"a second genesis", run(next([](MembershipEvent& e) { e.Type = "genesis"; })),
       "bad_request genesis must be the first event only"},
      {"key epoch goes back", run(next([](MembershipEvent& e) { e.KeyEpoch = 1; })), "rollback key_epoch decreased"},
      {"key epoch moves without a rekey", run(next([](MembershipEvent& e) { e.KeyEpoch = 3; })),
       "bad_request key_epoch changes only on rekey"},
      {"signed by another key",
       [&] {
         Array a = next([](MembershipEvent&) {});
         Object last = a.back().as_object();
         // The event still names a1 as its author but is signed with a3's seed. Its links and
         // epochs are right, so the signature check is the one to fail.
         last["sig"] = *SignDetached(kCtxMembership, last, c.a3.SignSeed);
         a.back() = last;
         return run(a);
       }(),
       "invalid_signature zvv1/membership: signature verification failed"},
      {"malformed event names its position",
       [&] {
         // The index in the expected message counts from 0, so damage to a[1] is reported as event
         // 1.
         Array a = good;
         Object o = a[1].as_object();
         o["ts"] = Value("x");
         a[1] = o;
         return run(a);
       }(),
       "bad_request membership event 1.ts must be an integer in [0, 9007199254740991]"},
      {"changed body breaks the next link",
       [&] {
         Array a = good;
         // The altered event is valid in itself, because it is signed again. Its hash has changed,
         // though, so the prev of the event at seq 2 no longer matches.
         a[1] = Signed([&] { auto e = second; e.TS += 1; return e; }(), c.a1.SignSeed);
         return run(a);
       }(),
       "bad_request wrong prev hash"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.name;
  // The entries are default-constructed values and not events, so they could not pass parsing. The
  // refusal by count shows that the size is checked first.
  Array too_many(kMaxMembershipEvents + 1);
  EXPECT_EQ(run(too_many), "bad_request membership events must be an array of at most 1000000 entries");
}

// A witnessed checkpoint is a position and the hash seen there. The chain must reach that position
// and carry the same hash at it; it may go on further.
TEST(MembershipChain, WitnessedPositions) {
  Cast c;
  LogBuilder log = SharedBase(c);
  ASSERT_EQ(log.By(c.a1, "rekey", RekeyBody(2)), "ok");
  Array wire = log.Wire();
  std::string h1 = *MembershipEventHash(log.events()[1]);
  auto run = [&](WitnessedMembership w) { return Outcome(VerifyMembershipChain(wire, "", w, kVaultID)); };
  EXPECT_EQ(run({kVaultID, 2, log.state().Head}), "ok");
  // The chain ends at seq 2 while the checkpoint is at seq 1. A longer chain that agrees at the
  // witnessed position is accepted.
  EXPECT_EQ(run({kVaultID, 1, h1}), "ok");
  EXPECT_EQ(run({"", 1, h1}), "ok");
  // Position 3 lies past the last event, so the chain counts as behind. A negative position is
  // refused in the same way below.
  EXPECT_EQ(run({kVaultID, 3, log.state().Head}), "rollback membership chain is behind the witnessed checkpoint");
  EXPECT_EQ(run({kVaultID, -1, h1}), "rollback membership chain is behind the witnessed checkpoint");
  // The chain does reach seq 1, but the hash there is another one. That is reported as a fork, not
  // as being behind.
  EXPECT_EQ(run({kVaultID, 1, Hash(1)}), "rollback membership chain forks from the witnessed checkpoint");
  EXPECT_EQ(run({"AAAAAAAAAAAAAAAAAAAAAA", 1, h1}), "bad_request checkpoint belongs to another vault");
  // A server serving only the first two events is behind a witnessed seq 2.
  Array shorter(wire.begin(), wire.begin() + 2);
  EXPECT_EQ(Outcome(VerifyMembershipChain(shorter, "", WitnessedMembership{kVaultID, 2, log.state().Head}, "")),
            "rollback membership chain is behind the witnessed checkpoint");
  // A signature is no part of the hash: re-signing keeps every position.
  MembershipEvent e = log.events()[1];
  e.Sig = B64Encode(std::string(64, 'z'));
  EXPECT_EQ(*MembershipEventHash(e), h1);
}

TEST(MembershipEvents, Builders) {
  // Filled in by hand, without a log. The builder needs the vault, seq, head and key epoch to
  // place the next event, and it does not replay earlier ones.
  MembershipState s;
  s.VaultID = kVaultID;
  s.Seq = 7;
  s.Head = Hash(7);
  s.KeyEpoch = 3;
  DeviceKeys a = MakeDevice(1, "alice");
  auto rk = NextMembershipEvent("rekey", 9, a.Record.DeviceID, RekeyBody(4), a.SignSeed, s);
  ASSERT_TRUE(rk.ok());
  // State seq 7 leads to seq 8, and the membership epoch always equals seq. The rekey moves the
  // key epoch from 3 to 4, while the role_set below stays at 3.
  EXPECT_EQ(rk->Seq, 8);
  EXPECT_EQ(rk->MembershipEpoch, 8);
  EXPECT_EQ(rk->KeyEpoch, 4);
  EXPECT_EQ(rk->Prev, Hash(7));
  // An empty body is accepted at this point: the rules for a role_set body are applied when the
  // chain is verified, not when the event is built.
  auto rs = NextMembershipEvent("role_set", 9, a.Record.DeviceID, Object{}, a.SignSeed, s);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->KeyEpoch, 3);
  EXPECT_EQ(Outcome(NextMembershipEvent("genesis", 9, a.Record.DeviceID, Object{}, a.SignSeed, s)),
            "unsupported_version unsupported event type");
  EXPECT_EQ(Outcome(NextMembershipEvent("rekey", 9, a.Record.DeviceID, Object{}, "short", s)),
            "bad_request secret key must be 32 bytes");
  auto enc = CJSON(rk->JSONValue());
  ASSERT_TRUE(enc.ok());
  // Canonical JSON sorts its keys, so "author" comes first whatever order the fields were set in.
  EXPECT_EQ(enc->substr(0, 10), "{\"author\":");
}

TEST(MembershipEvents, ParserRefusals) {
  DeviceKeys a = MakeDevice(1, "alice");
  MembershipEvent e;
  e.Type = "role_set";
  e.VaultID = kVaultID;
  e.Seq = 0;
  e.KeyEpoch = 1;
  e.Author = a.Record.DeviceID;
  e.Body = Object{};
  Object good = SignMembershipEvent(e, a.SignSeed)->JSONValue().as_object();
  // Changes one member and leaves the old signature in place. The case with another prev still
  // parses, which shows that the parser checks form and leaves signatures and links to chain
  // verification.
  auto with = [&](const std::string& k, Value v) {
    Object o = good;
    o[k] = std::move(v);
    return Value(o);
  };
  auto without = [&](const std::string& k) {
    Object o = good;
    o.erase(k);
    return Value(o);
  };
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(good), "ok"},
      {with("x", 1), "bad_request membership event has an unknown field"},
      {without("type"), "unsupported_version membership event: unsupported event type"},
      {with("type", "grant"), "unsupported_version membership event: unsupported event type"},
      {without("v"), "unsupported_version membership event: unsupported version"},
      {with("key_epoch", 0), "bad_request membership event.key_epoch must be an integer in [1, 9007199254740991]"},
      {with("prev", Hash(1)), "ok"},
      {with("prev", Id(1)), "bad_request membership event.prev must be 32 bytes"},
      {without("sig"), "bad_request membership event.sig is required"},
      {with("body", Array{}), "bad_request membership event.body must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ParseMembershipEvent(c.in)), c.want) << *CJSON(c.in);

  Object dev = Rec(a).as_object();
  Object other = dev;
  // Well formed as an id, but not the one derived from this device's sign_pub, so the parser has
  // to recompute the id to notice.
  other["device_id"] = Id(1);
  EXPECT_EQ(Outcome(ParseDevice(other)), "bad_request device.device_id does not match sign_pub");
  Object machine = dev;
  machine["kind"] = "robot";
  EXPECT_EQ(Outcome(ParseDevice(machine)), "bad_request device.kind has an unsupported value");
  // Both lists repeat one device. The list of 64 passes, so repeats are not the parser's concern;
  // replay refuses them with "device is already a member".
  Array list64(64, Value(dev)), list65(65, Value(dev));
  EXPECT_TRUE(ParseDeviceList(list64, "devices").ok());
  EXPECT_EQ(Outcome(ParseDeviceList(list65, "devices")), "bad_request devices must be an array of at most 64 entries");
  EXPECT_EQ(Outcome(ParseDeviceList(Array{Value(other)}, "devices")),
            "bad_request devices[].device_id does not match sign_pub");
}

TEST(MembershipEvents, StateSerialisation) {
  // Leaves the fence unset. Both fence members are still written, as null, so the serialised
  // object has the same keys whether or not it is fenced.
  RoleChange unfenced;
  unfenced.DeviceID = Id(1);
  unfenced.ChangedSeq = 3;
  unfenced.PrevRole = "editor";
  unfenced.Role = "reader";
  EXPECT_EQ(*CJSON(Value::Of(unfenced)),
            "{\"changed_seq\":3,\"device_id\":\"" + Id(1) +
                "\",\"log_fence\":null,\"log_head\":null,\"prev_role\":\"editor\",\"role\":\"reader\"}");
  RoleChange fenced = unfenced;
  fenced.LogFence = 4;
  fenced.LogHead = Hash(4);
  EXPECT_NE(CJSON(Value::Of(fenced))->find("\"log_fence\":4"), std::string::npos);
}

TEST(MembershipReplay, UTF16Order) {
  // UTF-16 order differs from byte order here. U+1F600 becomes the surrogate pair D83D DE00, and
  // D83D is below FF21, although its first UTF-8 byte F0 is above EF. A plain std::string
  // comparison would give the opposite answer.
  EXPECT_TRUE(UTF16Less("\xf0\x9f\x98\x80", "\xef\xbc\xa1"));   // U+1F600 before U+FF21
  EXPECT_FALSE(UTF16Less("\xef\xbc\xa1", "\xf0\x9f\x98\x80"));
  // Within ASCII the order is that of the character codes: "-" (2D), "0" (30), "Z" (5A), "_" (5F),
  // "a" (61). These occur in base64url ids, which is why sorted device ids follow it.
  EXPECT_TRUE(UTF16Less("-", "0"));
  EXPECT_TRUE(UTF16Less("Z", "_"));
  EXPECT_TRUE(UTF16Less("_", "a"));
  EXPECT_TRUE(UTF16Less("a", "ab"));
  // Equal strings are not less than each other, as sorting with this comparison requires.
  EXPECT_FALSE(UTF16Less("ab", "ab"));
}

}  // namespace
}  // namespace zv::zvv1
