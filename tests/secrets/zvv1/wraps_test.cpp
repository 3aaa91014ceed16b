/*
 * Checks sets of wrapped vault keys from three sides: the digest of a set, the rules on recipients
 * and epochs, and the match between a set and the signed membership event that announces it. Wire
 * turns the wraps into a JSON array, and their digest goes into the event body as wraps_digest.
 * Two wraps of one key for the same device and epoch still differ, and several tests rely on that
 * to swap a wrap unnoticed by the recipient rules. The last test covers the six-digit code for a
 * joining device.
 */
#include "secrets/zvv1/wraps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/membership_fixture.h"

namespace zv::zvv1 {
namespace {

using namespace testutil;

// The wrapped key is 32 bytes that all equal the epoch, so an opened wrap shows which epoch it
// came from. The cast to char keeps keys distinct only for small epochs: 257 would give the key of
// epoch 1.
X25519Wrap WrapFor(const DeviceKeys& d, int64_t epoch) {
  auto w = WrapToDevice(std::string(32, static_cast<char>(epoch)), kVaultID, epoch, d.Record.DeviceID,
                        *B64Decode(d.Record.KxPub));
  EXPECT_TRUE(w.ok()) << w.error().Message();
  return *w;
}

Array Wire(const std::vector<X25519Wrap>& ws) {
  Array a;
  for (const X25519Wrap& w : ws) a.push_back(w.JSONValue());
  return a;
}

std::string Digest(const std::vector<X25519Wrap>& ws) { return *WrapsDigest(ws); }

TEST(WrapsDigest, IndependentOfOrderAndSortedByRecipientThenEpoch) {
  DeviceKeys a = MakeDevice(1, "alice"), b = MakeDevice(2, "alice");
  X25519Wrap a3 = WrapFor(a, 3), a2 = WrapFor(a, 2), b1 = WrapFor(b, 1);
  std::vector<X25519Wrap> set{a3, b1, a2};
  std::string d = Digest(set);
  std::vector<X25519Wrap> perm = set;
  // next_permutation stops once the order is back at the lowest one, so the loop sees all 3! = 6
  // orders only when it starts sorted. It also needs N to differ between the wraps, or equal ones
  // would be taken as one.
  std::sort(perm.begin(), perm.end(), [](const X25519Wrap& x, const X25519Wrap& y) { return x.N < y.N; });
  do {
    EXPECT_EQ(Digest(perm), d);
  } while (std::next_permutation(perm.begin(), perm.end(),
                                 [](const X25519Wrap& x, const X25519Wrap& y) { return x.N < y.N; }));
  // By hand: recipients in byte order of their text, then epoch 2 before 3.
  std::vector<X25519Wrap> sorted = a.Record.DeviceID < b.Record.DeviceID ? std::vector<X25519Wrap>{a2, a3, b1}
                                                                         : std::vector<X25519Wrap>{b1, a2, a3};
  EXPECT_EQ(d, SHA256B64("zvv1/wraps\n" + *CJSON(Wire(sorted))));
  // Any change of one wrap changes the digest.
  X25519Wrap other = WrapFor(a, 3);
  EXPECT_NE(Digest({other, b1, a2}), d);
}

class WrapSets : public ::testing::Test {
 protected:
  DeviceKeys a1 = MakeDevice(1, "alice");
  DeviceKeys a2 = MakeDevice(2, "alice");
  DeviceKeys a3 = MakeDevice(3, "alice");
  RecoveryKey r = MakeRecoveryKey(1);
};

TEST_F(WrapSets, RecipientsMustBeCurrentDevices) {
  LogBuilder log("personal", "alice", {a1, a2}, a1, r);
  ASSERT_EQ(log.By(a1, "rekey", RekeyBody(2)), "ok");
  const MembershipState& s = log.state();
  // An epoch of 0 admits wraps of mixed epochs up to the state's, here 2 after the rekey; another
  // value demands that exact epoch. With complete set, the two current devices must both have a
  // wrap at the demanded epoch, or at the state's epoch when 0 is passed, so a2 with only epoch 1
  // fails for 0 and passes for 1.
  auto check = [&](std::vector<X25519Wrap> ws, int64_t epoch, bool complete) {
    return Outcome(ValidateWrapRecipients(Wire(ws), epoch, complete, s));
  };
  EXPECT_EQ(check({WrapFor(a1, 1), WrapFor(a1, 2)}, 0, false), "ok");
  EXPECT_EQ(check({WrapFor(a1, 2), WrapFor(a2, 2)}, 0, true), "ok");
  EXPECT_EQ(check({WrapFor(a1, 2), WrapFor(a2, 1)}, 0, true), "bad_request a current device has no wrap");
  EXPECT_EQ(check({WrapFor(a1, 1), WrapFor(a2, 1)}, 1, true), "ok");
  EXPECT_EQ(check({WrapFor(a1, 2), WrapFor(a3, 2)}, 0, false), "forbidden wrap recipient is not a current member device");
  EXPECT_EQ(check({WrapFor(a1, 3)}, 0, false), "bad_request wrap key_epoch is ahead of the membership state");
  EXPECT_EQ(check({WrapFor(a1, 1)}, 2, false), "bad_request wrap key_epoch mismatch");
  // The two wraps differ in their bytes; recipient and epoch alone make them duplicates.
  EXPECT_EQ(check({WrapFor(a1, 2), WrapFor(a1, 2)}, 0, false), "bad_request duplicate wrap for a recipient and epoch");
  Array bad = Wire({WrapFor(a1, 2)});
  bad.push_back(Object{{"v", 1}});
  EXPECT_EQ(Outcome(ValidateWrapRecipients(bad, 0, false, s)), "unsupported_version wraps[1]: unsupported alg");
  // The count is checked before any entry is read.
  EXPECT_EQ(Outcome(ValidateWrapRecipients(Array(100001), 0, false, s)),
            "bad_request wraps must be an array of at most 100000 entries");
  EXPECT_EQ(Outcome(ValidateWrapRecipients(Array(100000), 0, false, s)), "bad_request wraps[0] must be an object");
}

TEST_F(WrapSets, DeviceAddingEvents) {
  MembershipState at3;
  at3.VaultID = kVaultID;
  at3.Seq = 5;
  at3.Head = B64Encode(std::string(32, 'h'));
  at3.KeyEpoch = 3;
  // Signs the digest of whatever set it is given, so a wrong set still matches its event and has
  // to be caught by the recipient and epoch rules.
  auto device_add = [&](const std::vector<X25519Wrap>& signed_set) {
    Object body{{"device", Rec(a3)}, {"sas", kAnyDigest}, {"wraps_digest", Digest(signed_set)}};
    return NextMembershipEvent("device_add", 9, a1.Record.DeviceID, body, a1.SignSeed, at3)->JSONValue();
  };
  std::vector<X25519Wrap> full{WrapFor(a3, 1), WrapFor(a3, 2), WrapFor(a3, 3)};
  Value ev = device_add(full);
  EXPECT_EQ(Outcome(VerifyDeviceWraps(ev, Wire(full))), "ok");
  std::vector<X25519Wrap> reordered{full[2], full[0], full[1]};
  EXPECT_EQ(Outcome(VerifyDeviceWraps(ev, Wire(reordered))), "ok");
  std::vector<X25519Wrap> partial{full[0], full[1]};
  EXPECT_EQ(Outcome(VerifyDeviceWraps(device_add(partial), Wire(partial))), "bad_request wrap set is incomplete");
  std::vector<X25519Wrap> ahead{full[2], WrapFor(a3, 4)};
  EXPECT_EQ(Outcome(VerifyDeviceWraps(device_add(ahead), Wire(ahead))), "bad_request wrap key_epoch is ahead of the event");
  std::vector<X25519Wrap> twice{full[2], WrapFor(a3, 3)};
  EXPECT_EQ(Outcome(VerifyDeviceWraps(device_add(twice), Wire(twice))),
            "bad_request duplicate wrap for a recipient and epoch");
  std::vector<X25519Wrap> stranger{full[2], WrapFor(a2, 3)};
  EXPECT_EQ(Outcome(VerifyDeviceWraps(device_add(stranger), Wire(stranger))),
            "forbidden wrap recipient is not a device added by the event");
  // Complete and well formed, but not the set the author signed.
  std::vector<X25519Wrap> swapped{full[0], full[1], WrapFor(a3, 3)};
  EXPECT_EQ(Outcome(VerifyDeviceWraps(ev, Wire(swapped))), "bad_request wrap set does not match the signed wraps_digest");
  auto rekey = NextMembershipEvent("rekey", 9, a1.Record.DeviceID, RekeyBody(4), a1.SignSeed, at3)->JSONValue();
  EXPECT_EQ(Outcome(VerifyDeviceWraps(rekey, Wire(full))), "bad_request event does not add devices");
}

TEST_F(WrapSets, GenesisMustWrapEveryListedDevice) {
  std::vector<X25519Wrap> both{WrapFor(a1, 1), WrapFor(a2, 1)};
  auto genesis = [&](const std::vector<X25519Wrap>& ws) {
    Object body{{"vault_kind", "personal"}, {"owner_account", "alice"}, {"recovery_sign_pub", r.pub},
                {"devices", Array{Rec(a1), Rec(a2)}}, {"wraps_digest", Digest(ws)}};
    return BuildGenesisEvent(kVaultID, 1, a1.Record.DeviceID, body, a1.SignSeed)->JSONValue();
  };
  EXPECT_EQ(Outcome(VerifyDeviceWraps(genesis(both), Wire(both))), "ok");
  // The author signed the digest of this short set, yet a2 is listed in the event and has no wrap;
  // a matching digest does not replace completeness.
  std::vector<X25519Wrap> one{both[0]};
  EXPECT_EQ(Outcome(VerifyDeviceWraps(genesis(one), Wire(one))), "bad_request wrap set is incomplete");
}

TEST_F(WrapSets, RekeyWrapsAgainstTheStateAfterTheEvent) {
  LogBuilder log("personal", "alice", {a1, a2}, a1, r);
  ASSERT_EQ(log.By(a1, "device_add", DeviceAddBody(a3)), "ok");
  // A copy, because the log's state moves on with the next event; the same state serves below as
  // one that is too old.
  MembershipState before = log.state();
  std::vector<X25519Wrap> set{WrapFor(a1, 2), WrapFor(a2, 2), WrapFor(a3, 2)};
  ASSERT_EQ(log.By(a1, "rekey", Object{{"new_key_epoch", 2}, {"wraps_digest", Digest(set)}, {"needs_rotate", Array{}}}),
            "ok");
  Value ev = log.events().back().JSONValue();
  const MembershipState& after = log.state();
  EXPECT_EQ(Outcome(VerifyRekeyWraps(ev, Wire(set), &after)), "ok");
  // Without a state the current devices are unknown, and the check still accepts the set from the
  // event alone.
  EXPECT_EQ(Outcome(VerifyRekeyWraps(ev, Wire(set), nullptr)), "ok");
  EXPECT_EQ(Outcome(VerifyRekeyWraps(ev, Wire(set), &before)), "bad_request membership state is not at the rekey event");
  EXPECT_EQ(Outcome(VerifyRekeyWraps(ev, Array{}, &after)), "bad_request a current device has no wrap");
  // This set and the empty, doubled and foreign ones also miss the signed digest, but each gets
  // its own error: the digest is compared after the recipient and epoch rules. Move it first and
  // these texts change.
  std::vector<X25519Wrap> old{set[0], set[1], WrapFor(a3, 1)};
  EXPECT_EQ(Outcome(VerifyRekeyWraps(ev, Wire(old), &after)), "bad_request wrap key_epoch differs from new_key_epoch");
  std::vector<X25519Wrap> dup{set[0], set[1], set[2], WrapFor(a3, 2)};
  EXPECT_EQ(Outcome(VerifyRekeyWraps(ev, Wire(dup), &after)), "bad_request duplicate wrap recipient");
  std::vector<X25519Wrap> outsider{set[0], set[1], WrapFor(MakeDevice(9, "alice"), 2)};
  EXPECT_EQ(Outcome(VerifyRekeyWraps(ev, Wire(outsider), &after)), "forbidden wrap recipient is not a current member device");
  // Right devices and epochs, but a fresh wrap for a3, so only the digest can tell.
  std::vector<X25519Wrap> substituted{set[0], set[1], WrapFor(a3, 2)};
  EXPECT_EQ(Outcome(VerifyRekeyWraps(ev, Wire(substituted), &after)),
            "bad_request wrap set does not match the signed wraps_digest");
  Value add = log.events()[1].JSONValue();
  EXPECT_EQ(Outcome(VerifyRekeyWraps(add, Wire(set), nullptr)), "bad_request event is not a rekey");
  // Each member of the set opens for its own device only.
  auto key = UnwrapFromDevice(set[2].JSONValue(), kVaultID, a3.Record.DeviceID, a3.KxSecret);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, std::string(32, '\2'));
}

TEST(ShortAuthenticationString, CodeFromDigestAndWhatItCovers) {
  // The code is the first four bytes read big-endian, modulo 1000000, padded to six digits:
  // ffffffff is 4294967295, which leaves 967295. The explicit length 4 is needed because the
  // literal begins with a zero byte.
  EXPECT_EQ(SASCodeFromDigest(std::string("\0\0\0\1", 4) + std::string(28, 'x')), "000001");
  EXPECT_EQ(SASCodeFromDigest(std::string(4, '\xff') + std::string(28, 'x')), "967295");
  DeviceKeys j = MakeDevice(5, "alice");
  std::string vid = kVaultID, init = MakeDevice(1, "alice").Record.DeviceID;
  std::string ni = B64Encode(std::string(16, 'i')), nj = B64Encode(std::string(16, 'j'));
  std::string base = *SASDigest(vid, init, Rec(j), ni, nj);
  std::string code = *SASCode(vid, init, Rec(j), ni, nj);
  EXPECT_EQ(code, SASCodeFromDigest(*B64Decode(base)));
  // One letter of the account, one nonce and the initiator id are changed in turn while the rest
  // stays, so a digest that left one of them out would fail here.
  Object other = Rec(j).as_object();
  other["account"] = "alicf";
  EXPECT_NE(*SASDigest(vid, init, other, ni, nj), base);
  EXPECT_NE(*SASDigest(vid, init, Rec(j), B64Encode(std::string(16, 'k')), nj), base);
  EXPECT_NE(*SASDigest(vid, j.Record.DeviceID, Rec(j), ni, nj), base);
  EXPECT_EQ(Outcome(SASCode("x", init, Rec(j), ni, nj)), "bad_request invalid base64url length");
  EXPECT_EQ(Outcome(SASCode(vid, init, Rec(j), B64Encode("short"), nj)), "bad_request nonce_i must be 16 bytes");
  Object bad = Rec(j).as_object();
  bad["role"] = "root";
  EXPECT_EQ(Outcome(SASDigest(vid, init, bad, ni, nj)), "bad_request joiner.role has an unsupported value");
}

}  // namespace
}  // namespace zv::zvv1
