/*
 * Follows a sealed operation from key to decision. A vault key and an epoch give a seal key pair,
 * whose public half is published in a signed document that is verified by replaying the membership
 * log. A client seals an operation to that public key, OpenSealedOp decrypts it with the secret
 * half, and CheckSealedDrain then decides whether a device may act on it. Opening proves that the
 * header was not altered, but not that its origin is allowed, so the drain check has to follow it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/membership_fixture.h"
#include "secrets/zvv1/sealedop.h"
#include "secrets/zvv1/sealkey.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::kVaultID;
using testutil::LogBuilder;
using testutil::MakeDevice;
using testutil::MakeRecoveryKey;
using testutil::Outcome;
using testutil::Rec;
using testutil::RekeyBody;

// DeriveSealKeyPair needs 32 bytes here; it refuses the 31-byte key tried below.
const std::string kVaultKey = Fill(32, 0x42);

// Each member stands for one kind of author: a1 may sign seal key documents, while a2 is a
// machine, b1 an editor and r1 a recovery key, and all three are refused.
struct Cast {
  DeviceKeys a1 = MakeDevice(1, "alice");
  DeviceKeys a2 = MakeDevice(2, "alice", "owner", "machine");
  DeviceKeys b1 = MakeDevice(11, "bob", "editor");
  testutil::RecoveryKey r1 = MakeRecoveryKey(1);
};

// alice's A1 (human) and A2 (machine) at genesis; bob joins as an editor
// (seq 1); a rekey to epoch 2 (seq 2).
LogBuilder Log(const Cast& c) {
  // Genesis is position 0, so the two entries added below take positions 1 and 2.
  LogBuilder log("shared", "alice", {c.a1, c.a2}, c.a1, c.r1);
  EXPECT_EQ(log.By(c.a1, "member_add",
                   Object{{"account", "bob"}, {"role", "editor"}, {"devices", Array{Rec(c.b1)}},
                          {"wraps_digest", testutil::kAnyDigest}}),
            "ok");
  // The key epoch is 1 at positions 0 and 1, and 2 from here on. The document tests depend on
  // these numbers.
  EXPECT_EQ(log.By(c.a1, "rekey", RekeyBody(2)), "ok");
  return log;
}

TEST(SealKeys, PairsAreDerivedPerEpoch) {
  auto e1 = DeriveSealKeyPair(kVaultKey, kVaultID, 1);
  auto again = DeriveSealKeyPair(kVaultKey, kVaultID, 1);
  auto e2 = DeriveSealKeyPair(kVaultKey, kVaultID, 2);
  ASSERT_TRUE(e1.ok() && again.ok() && e2.ok());
  // Devices holding the same vault key must arrive at the same pair without exchanging it.
  EXPECT_EQ(e1->Secret, again->Secret);
  EXPECT_EQ(e1->Public, *KxPublicKey(e1->Secret));
  EXPECT_NE(e1->Public, e2->Public);
  // The inputs are checked before use: a key of 32 bytes, an epoch of at least 1 and a well-formed
  // vault ID.
  EXPECT_FALSE(DeriveSealKeyPair(Fill(31, 1), kVaultID, 1).ok());
  EXPECT_FALSE(DeriveSealKeyPair(kVaultKey, kVaultID, 0).ok());
  EXPECT_FALSE(DeriveSealKeyPair(kVaultKey, "not-an-id", 1).ok());
}

TEST(SealKeys, DocumentsVerifyAgainstTheMembershipLog) {
  Cast c;
  LogBuilder log = Log(c);
  // Builds and signs a document for any epoch, position and author. BuildSealKeyDoc does not
  // consult the log, so documents that the log contradicts can be made here and refused later.
  auto build = [&](int64_t epoch, int64_t seq, const DeviceKeys& by) {
    auto d = BuildSealKeyDoc(kVaultKey, kVaultID, epoch, seq, by.Record.DeviceID, 5000, by.SignSeed);
    // ASSERT cannot be used in a lambda that returns a value, so a failed build is reported and an
    // empty value is returned.
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? d->JSONValue() : Value();
  };
  // Without a key, the step that derives the public key again and compares it is left out; the log
  // and signature checks need no secret.
  auto verify = [&](const Value& doc, std::optional<std::string> key = kVaultKey) {
    return Outcome(VerifySealKeyDoc(doc, log.Wire(), "", std::nullopt, kVaultID, key));
  };
  EXPECT_EQ(verify(build(2, 2, c.a1)), "ok");                   // at the head
  EXPECT_EQ(verify(build(2, 2, c.a1), std::nullopt), "ok");     // without the vault key
  EXPECT_EQ(verify(build(1, 0, c.a1)), "ok");                   // an older position, replayed again
  // Position 2 is the rekey itself, so the epoch there is already 2 and a claim of 1 fails. The
  // same claim holds at position 0.
  EXPECT_EQ(verify(build(1, 2, c.a1)), "bad_request seal_key.key_epoch is not the key epoch at membership_seq");
  // The log ends at position 2, so position 3 cannot be checked against any entry.
  EXPECT_EQ(verify(build(2, 3, c.a1)), "bad_request seal_key.membership_seq is beyond the verified membership head");
  // The account is an owner, but the device is a machine. The next line fails on the role instead.
  EXPECT_EQ(verify(build(2, 2, c.a2)), "forbidden seal_key author is not a human owner device at membership_seq");
  EXPECT_EQ(verify(build(2, 2, c.b1)), "forbidden seal_key author is not a human owner device at membership_seq");
  // Signed by the recovery key: never a device.
  auto rec = BuildSealKeyDoc(kVaultKey, kVaultID, 2, 2, c.r1.author, 5000, c.r1.seed);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(verify(rec->JSONValue()), "forbidden seal_key author is not a human owner device at membership_seq");
  // The vault key of another epoch does not give the published key.
  auto e1 = DeriveEpochKey(kVaultKey, kVaultID, 1, kLabelItemKey);
  ASSERT_TRUE(e1.ok());
  // The document is the one accepted above, so only the comparison with the supplied vault key can
  // refuse it.
  EXPECT_EQ(verify(build(2, 2, c.a1), *e1), "forbidden seal_key.seal_pub does not match the vault key");
  // A changed field no longer matches its signature.
  Object forged = build(2, 2, c.a1).as_object();
  forged["ts"] = 5001;
  // The test is on the beginning of the text, so only the error code is fixed and the message may
  // vary.
  EXPECT_EQ(Outcome(VerifySealKeyDoc(forged, log.Wire(), "", std::nullopt, kVaultID, kVaultKey)).rfind("invalid_signature", 0), 0u);
  // An unchanged, valid document, checked against a different vault ID; the form tests below reuse
  // it as their starting point.
  Object other = build(2, 2, c.a1).as_object();
  EXPECT_EQ(Outcome(VerifySealKeyDoc(other, log.Wire(), "", std::nullopt, B64Encode(Fill(16, 9)), kVaultKey)),
            "bad_request seal_key belongs to another vault");
  // Form: "sig" is required and must be 64 bytes.
  Object unsigned_doc = other;
  unsigned_doc.erase("sig");
  // Form is checked by the parser alone, with no log or key at hand.
  EXPECT_EQ(Outcome(ParseSealKeyDoc(unsigned_doc)), "bad_request seal_key.sig is required");
  Object short_sig = other;
  short_sig["sig"] = B64Encode(Fill(63, 1));
  EXPECT_EQ(Outcome(ParseSealKeyDoc(short_sig)), "bad_request seal_key.sig must be 64 bytes");
}

// What a remote client does: seal an operation to the vault's seal key.
Object Seal(const std::string& seal_pub, const Object& plaintext, SealedOp op) {
  // A fixed secret and nonce make the sealed bytes the same on each run.
  std::string eph = Fill(32, 0x33);
  std::string epk = *KxPublicKey(eph);
  std::string shared = *X25519Shared(eph, seal_pub);
  // Both public keys go into the derivation, the sender's first. The opening side must join them
  // in the same order or it gets a different key.
  std::string key = *Hkdf32(shared, epk + seal_pub, kLabelSeal);
  op.Epk = B64Encode(epk);
  op.N = B64Encode(Fill(24, 0x44));
  // The header travels in the clear but is passed as associated data, so changing a bound field
  // makes decryption fail although the ciphertext is intact.
  op.Ct = B64Encode(*XC20PSeal(key, Fill(24, 0x44), *CJSON(plaintext), op.BoundContext()));
  return op.JSONValue().as_object();
}

// Fills the readable header only; the ephemeral key, nonce and ciphertext are left for Seal or the
// test to set.
SealedOp Header(int64_t ts = 1000000) {
  SealedOp op;
  op.SealedID = B64Encode(Fill(16, 7));
  op.VaultID = kVaultID;
  op.KeyEpoch = 1;
  op.Origin = {};
  op.Origin.Kind = "mcp";
  op.Origin.Account = "alice";
  op.Origin.ClientID = "agent-1";
  // The trailing space belongs to the ID: a space is printable ASCII, and the grant check compares
  // the whole string.
  op.Origin.GrantID = "g-1 ";
  op.TS = ts;
  return op;
}

TEST(SealedOps, OpenRoundTripAndEveryBoundFieldCounts) {
  auto pair = DeriveSealKeyPair(kVaultKey, kVaultID, 1);
  ASSERT_TRUE(pair.ok());
  Object wire = Seal(pair->Public, Object{{"op", "set"}, {"name", "STRIPE"}, {"value", ""}}, Header());
  auto opened = OpenSealedOp(pair->Secret, wire, kVaultID);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->Plain.Op, "set");
  // An empty value is a real value and survives the round trip.
  EXPECT_EQ(opened->Plain.Value_, "");
  // A sensitivity missing from the plaintext reads back as an empty string.
  EXPECT_EQ(opened->Plain.Sensitivity, "");
  for (auto change : std::vector<std::function<void(Object&)>>{
           [](Object& w) { w["ts"] = 1000001; },
           [](Object& w) { w["sealed_id"] = B64Encode(Fill(16, 8)); },
           [](Object& w) { w["key_epoch"] = 2; },
           [](Object& w) { w["origin"].as_object()["grant_id"] = "g-2"; },
           [](Object& w) { w["origin"].as_object()["account"] = "mallory"; },
       }) {
    // Each change starts from a fresh copy, so one altered field alone accounts for each failure.
    Object w = wire;
    change(w);
    // Even a changed key_epoch ends here, since the caller picks the secret and the field counts
    // only as bound data.
    EXPECT_EQ(Outcome(OpenSealedOp(pair->Secret, w, kVaultID)), "decrypt_failed AEAD authentication failed");
  }
  auto other_epoch = DeriveSealKeyPair(kVaultKey, kVaultID, 2);
  // The header is intact, but the secret of epoch 2 gives another shared secret and so another
  // key.
  EXPECT_EQ(Outcome(OpenSealedOp(other_epoch->Secret, wire, kVaultID)), "decrypt_failed AEAD authentication failed");
  EXPECT_EQ(Outcome(OpenSealedOp(pair->Secret, wire, B64Encode(Fill(16, 9)))),
            "bad_request sealed op belongs to another vault");
}

TEST(SealedOps, WireAndPlaintextForms) {
  Object w = Header().JSONValue().as_object();
  w["epk"] = B64Encode(Fill(32, 1));
  w["n"] = B64Encode(Fill(24, 1));
  // Sixteen bytes are the shortest ciphertext accepted, the size of the authentication tag with an
  // empty plaintext. The row with 15 falls just below.
  w["ct"] = B64Encode(Fill(16, 1));
  EXPECT_EQ(Outcome(ParseSealedOp(w)), "ok");
  struct Case {
    // Each row breaks one field of a form that parses. An unknown "alg" gives unsupported_version,
    // while the other changes give bad_request.
    std::function<void(Object&)> change;
    std::string want;
  } cases[] = {
      {[](Object& o) { o["alg"] = "x25519-xc20p"; }, "unsupported_version sealed op: unsupported alg"},
      {[](Object& o) { o["ct"] = B64Encode(Fill(15, 1)); }, "bad_request sealed op.ct length out of range"},
      {[](Object& o) { o["origin"].as_object()["kind"] = "web"; }, "bad_request sealed op.origin.kind has an unsupported value"},
      {[](Object& o) { o["origin"].as_object()["client_id"] = std::string(257, 'c'); },
       "bad_request sealed op.origin.client_id must be 1..256 bytes of printable ASCII"},
      {[](Object& o) { o["origin"].as_object()["grant_id"] = std::string(65, 'g'); },
       "bad_request sealed op.origin.grant_id must be 1..64 bytes of printable ASCII"},
      {[](Object& o) { o["origin"].as_object()["grant_id"] = "g\t1"; },
       "bad_request sealed op.origin.grant_id must be 1..64 bytes of printable ASCII"},
  };
  for (const Case& c : cases) {
    Object o = w;
    c.change(o);
    EXPECT_EQ(Outcome(ParseSealedOp(o)), c.want);
  }
  // A delete may not carry a value, not even an empty one.
  EXPECT_EQ(Outcome(ParseSealedOpPlaintext(Object{{"op", "delete"}, {"name", "A"}, {"value", ""}})),
            "bad_request sealed op plaintext has an unknown field");
  EXPECT_EQ(Outcome(ParseSealedOpPlaintext(Object{{"op", "set"}, {"name", "A"}, {"value", "v"}, {"sensitivity", "low"}})),
            "bad_request sealed op plaintext.sensitivity has an unsupported value");
  // A missing "op" is reported as an unsupported value, not as a required field.
  EXPECT_EQ(Outcome(ParseSealedOpPlaintext(Object{{"name", "A"}})), "bad_request sealed op plaintext.op has an unsupported value");
}

TEST(SealedOps, DrainRulesAndTheirPrecedence) {
  OpenedSealedOp op;
  op.Sealed = Header(1000000);
  op.Plain.Op = "set";
  op.Plain.Name = "STRIPE";
  std::set<std::string> seen;
  // Looks at the set by reference, so inserting or clearing an ID below changes the next check.
  auto handled = [&](std::string_view id) { return seen.count(std::string(id)) > 0; };
  // Stands in for the device's own grants: client, grant, action and secret name must all match.
  auto granted = [](const SealedOrigin& o, std::string_view action, std::string_view name) {
    return o.ClientID == "agent-1" && o.GrantID == "g-1 " && action == "set" && name == "STRIPE";
  };
  // The lifetime is in seconds, while ts and now are in milliseconds. An op stamped 1000000
  // therefore lasts through 1060000 and has expired at 1060001.
  const int64_t ttl = 60;
  auto check = [&](int64_t now, const OpenedSealedOp& o) {
    return Outcome(CheckSealedDrain("alice", now, ttl, handled, granted, o));
  };
  EXPECT_EQ(check(1000000 + ttl * 1000, op), "ok");
  EXPECT_EQ(check(1000000 + ttl * 1000 + 1, op), "bad_request sealed op expired");
  // A sender's clock may run ahead by up to 300000 ms: at 700000 the op passes, and at 699999 it
  // counts as coming from the future.
  EXPECT_EQ(check(1000000 - 300000, op), "ok");
  EXPECT_EQ(check(1000000 - 300001, op), "bad_request sealed op ts is in the future");
  // Handled before outranks expired; another account outranks handled.
  seen.insert(op.Sealed.SealedID);
  // This op is both handled and expired, and the answer names only the first.
  EXPECT_EQ(check(1000000 + ttl * 1000 + 1, op), "conflict sealed op already handled");
  OpenedSealedOp elsewhere = op;
  // The copy keeps the ID that is already in the set, so the refusal shows that the account is
  // compared first.
  elsewhere.Sealed.Origin.Account = "bob";
  EXPECT_EQ(check(1000000, elsewhere), "forbidden sealed op belongs to another account");
  // The copies below share this ID, so without the reset they would be refused as handled before
  // reaching the grant rule.
  seen.clear();
  // The origin is the sender's claim: only the device's own grants let it in.
  OpenedSealedOp foreign = op;
  foreign.Sealed.Origin.GrantID = "g-unknown";
  EXPECT_EQ(check(1000000, foreign), "forbidden sealed op names no live local grant that allows it");
  OpenedSealedOp other_name = op;
  // Client and grant still match, but the grant covers a single name.
  other_name.Plain.Name = "AWS";
  EXPECT_EQ(check(1000000, other_name), "forbidden sealed op names no live local grant that allows it");
  // The limits of the inputs.
  EXPECT_EQ(Outcome(CheckSealedDrain("alice", -1, ttl, handled, granted, op)), "bad_request now is out of range");
  EXPECT_EQ(Outcome(CheckSealedDrain("alice", 1000000, 0, handled, granted, op)), "bad_request sealed_ttl_s is out of range");
  EXPECT_EQ(Outcome(CheckSealedDrain("alice", 1000000, kMaxSealedTTLSeconds + 1, handled, granted, op)),
            "bad_request sealed_ttl_s is out of range");
  // The maximum itself is allowed, so the lifetime runs from 1 to kMaxSealedTTLSeconds inclusive.
  EXPECT_EQ(Outcome(CheckSealedDrain("alice", 1000000, kMaxSealedTTLSeconds, handled, granted, op)), "ok");
  // A missing callback is an error, not an empty set; otherwise a repeated op could pass
  // unnoticed.
  EXPECT_EQ(Outcome(CheckSealedDrain("alice", 1000000, ttl, nullptr, granted, op)),
            "bad_request sealed drain needs the seen set");
  // An op with nothing filled in is refused with a message of its own instead of the one about
  // accounts.
  EXPECT_EQ(Outcome(CheckSealedDrain("alice", 1000000, ttl, handled, granted, OpenedSealedOp{})),
            "bad_request sealed drain needs an op opened by OpenSealedOp");
}

}  // namespace
}  // namespace zv::zvv1
