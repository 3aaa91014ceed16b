/*
 * Exercises sealing, opening, signing and verifying of vault items, and pins refusals as one "code
 * message" string, so a changed error code or wording fails here. The payload tests pass an
 * ItemContext to SealItem and the same or an altered one to OpenItem. The record tests share a
 * fixture that seals a payload, puts the envelope in a record and signs it, then they alter its
 * JSON or the membership state. Since one message is expected per input, the order of the checks
 * under test matters as well.
 */
#include "secrets/zvv1/items.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/membership_fixture.h"

namespace zv::zvv1 {
namespace {

using namespace testutil;

const std::string kItem = "EBESExQVFhcYGRobHB0eHw";
const std::string kVaultKey(32, '\x01');

ItemPayload Live(std::string name, std::string value) {
  ItemPayload p;
  p.Name = std::move(name);
  p.Value_ = std::move(value);
  p.Sensitivity = "normal";
  return p;
}

// The defaults describe a live item at base revision 0 and key epoch 1. A test that seals under
// other values must open under the same ones.
ItemContext Ctx(const std::string& author, int64_t base = 0, int64_t epoch = 1, bool tomb = false) {
  return ItemContext{kVaultID, kItem, base, epoch, author, tomb};
}

TEST(ItemPayloads, SealAndOpenUnderTheirContextOnly) {
  DeviceKeys a = MakeDevice(1, "alice");
  ItemContext c = Ctx(a.Record.DeviceID, 4, 2);
  auto env = SealItem(kVaultKey, c, Live("API_KEY", "s3cr3t"));
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(env->Kid, "e2");
  auto back = OpenItem(kVaultKey, Value::Of(*env), c);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Name, "API_KEY");
  EXPECT_EQ(back->Value_, "s3cr3t");
  EXPECT_TRUE(back->Meta.empty());
  // Edits a fresh copy of the context and opens the unchanged envelope under it, so each
  // expectation below differs from the successful open in one field.
  auto changed = [&](std::function<void(ItemContext&)> edit) {
    ItemContext x = c;
    edit(x);
    return Outcome(OpenItem(kVaultKey, Value::Of(*env), x));
  };
  const std::string failed = "decrypt_failed AEAD authentication failed";
  EXPECT_EQ(changed([](ItemContext& x) { x.BaseRevision = 5; }), failed);
  // The replacement is another well-formed device id, so the refusal comes from the authentication
  // of the context and not from a format check.
  EXPECT_EQ(changed([&](ItemContext& x) { x.Author = MakeDevice(2, "alice").Record.DeviceID; }), failed);
  EXPECT_EQ(changed([](ItemContext& x) { x.ItemID = "AAAAAAAAAAAAAAAAAAAAAA"; }), failed);
  EXPECT_EQ(changed([](ItemContext& x) { x.VaultID = "AAAAAAAAAAAAAAAAAAAAAA"; }), failed);
  // The envelope carries kid "e2" while epoch 3 calls for "e3". This mismatch is reported with its
  // own code, ahead of any decryption failure.
  EXPECT_EQ(changed([](ItemContext& x) { x.KeyEpoch = 3; }), "bad_request envelope kid mismatch");
  // The tombstone flag is bound too; the live payload does not even parse
  // as a tombstone once the flag is changed in the context alone.
  EXPECT_EQ(changed([](ItemContext& x) { x.Tombstone = true; }), failed);
}

TEST(ItemPayloads, PayloadForms) {
  DeviceKeys a = MakeDevice(1, "alice");
  ItemPayload tomb;
  tomb.Deleted = true;
  // The payload form must match the context's tombstone flag: a deleted payload under a live
  // context lacks a name, and the next check tries the reverse pairing.
  EXPECT_EQ(Outcome(SealItem(kVaultKey, Ctx(a.Record.DeviceID), tomb)), "bad_request item payload.name is required");
  EXPECT_EQ(Outcome(SealItem(kVaultKey, Ctx(a.Record.DeviceID, 1, 1, true), Live("A", "x"))),
            "bad_request tombstone payload.deleted is required");
  EXPECT_TRUE(SealItem(kVaultKey, Ctx(a.Record.DeviceID, 1, 1, true), tomb).ok());
  EXPECT_EQ(Outcome(ParseItemPayload(Object{{"deleted", false}}, true)),
            "bad_request tombstone payload must be {\"deleted\":true}");
  EXPECT_EQ(Outcome(ParseItemPayload(Object{{"deleted", true}, {"x", 1}}, true)),
            "bad_request tombstone payload has an unknown field");
  EXPECT_EQ(Outcome(SealItem(kVaultKey, Ctx(a.Record.DeviceID), Live("", "x"))),
            "bad_request item payload.name must be a string of length 1..4096");
  EXPECT_TRUE(SealItem(kVaultKey, Ctx(a.Record.DeviceID), Live("A", "")).ok());
  ItemPayload high = Live("A", "x");
  high.Sensitivity = "low";
  EXPECT_EQ(Outcome(SealItem(kVaultKey, Ctx(a.Record.DeviceID), high)),
            "bad_request item payload.sensitivity has an unsupported value");
  // The limit covers the whole serialised plaintext, not the value alone. A value of 65536 bytes
  // already fills it, and the JSON around it goes over.
  EXPECT_EQ(Outcome(SealItem(kVaultKey, Ctx(a.Record.DeviceID), Live("A", std::string(65536, 'v')))),
            "bad_request plaintext exceeds 65536 bytes");
  // A plaintext that opens but is not canonical is refused.
  auto key = DeriveItemKey(kVaultKey, kVaultID, kItem, 1);
  auto aad = ItemAAD(Ctx(a.Record.DeviceID));
  ASSERT_TRUE(key.ok() && aad.ok());
  // Sealed directly with SealEnvelope, since SealItem would serialise the payload itself. Key,
  // associated data and kid all fit epoch 1, so decryption succeeds and the refusal comes from
  // parsing: there is a space after the first comma and the keys are not sorted.
  auto env = SealEnvelope(*key, "{\"name\":\"A\", \"value\":\"x\",\"meta\":{},\"sensitivity\":\"normal\"}", *aad, "e1");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(Outcome(OpenItem(kVaultKey, Value::Of(*env), Ctx(a.Record.DeviceID))),
            "bad_request cjson: input is not canonical");
}

TEST(ItemPayloads, NameTagsAndPutBodies) {
  auto index = NameIndexKey(kVaultKey, kVaultID, 1);
  ASSERT_TRUE(index.ok());
  // The same visible name in two Unicode spellings: U+00E9 as one code point, then "e" followed by
  // the combining accent U+0301. Equal tags mean that both spellings are normalised before the tag
  // is computed, while plain "ete" stays distinct.
  auto pre = NameTag(*index, "\xc3\xa9t\xc3\xa9");
  auto dec = NameTag(*index, "e\xcc\x81te\xcc\x81");
  ASSERT_TRUE(pre.ok() && dec.ok());
  EXPECT_EQ(*pre, *dec);
  EXPECT_NE(*NameTag(*index, "ete"), *pre);
  EXPECT_EQ(Outcome(NameTag(*index, "\xff")), "bad_request name must be valid UTF-8");
  EXPECT_EQ(Outcome(NameTag("short", "a")), "bad_request name index key must be 32 bytes");
  EXPECT_EQ(Outcome(NameTag(*index, "")), "bad_request name must be a string of length 1..4096");

  SignedRecord rec;
  rec.KeyEpoch = 2;
  ItemNameTag tag{};
  tag.KeyEpoch = 2;
  tag.Tag = *pre;
  auto body = NewItemPutBody(tag, rec);
  ASSERT_TRUE(body.ok());
  const Value tree = body->JSONValue();
  EXPECT_TRUE(tree.Find("name_tag") && tree.Find("record"));
  EXPECT_TRUE(NewItemPutBody(std::nullopt, rec)->JSONValue().Find("base_revision"));
  tag.KeyEpoch = 1;
  EXPECT_EQ(Outcome(NewItemPutBody(tag, rec)), "bad_request name_tag.key_epoch must equal record.key_epoch");
  rec.Tombstone = true;
  // Back to the record's epoch 2, so that the tombstone rule and not the epoch comparison above
  // decides the result.
  tag.KeyEpoch = 2;
  EXPECT_EQ(Outcome(NewItemPutBody(tag, rec)), "bad_request a tombstone carries no name_tag");
}

// Holds one record twice: rec without a signature and signed_ with one. SetUp seals the payload
// under the same vault, item, epoch and author that it then writes into the record; changing one
// side alone would break that agreement. The device keys are ready before SetUp runs, because
// member initialisers run during construction.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = SealItem(kVaultKey, Ctx(a.Record.DeviceID, 0, 1), Live("A", "x"));
    ASSERT_TRUE(env.ok());
    rec.VaultID = kVaultID;
    rec.ItemID = kItem;
    rec.KeyEpoch = 1;
    rec.Author = a.Record.DeviceID;
    rec.TS = 5;
    rec.Env = *env;
    auto s = SignRecord(a.SignSeed, rec);
    ASSERT_TRUE(s.ok());
    signed_ = *s;
  }
  // Replaces or adds one member of the signed record's JSON without signing again. That suits
  // parser tests, but a changed value would no longer match the signature in VerifyRecord.
  Value With(const std::string& k, Value v) const {
    Object o = signed_.JSONValue().as_object();
    o[k] = std::move(v);
    return o;
  }
  DeviceKeys a = MakeDevice(1, "alice");
  SignedRecord rec, signed_;
};

TEST_F(Records, DigestIgnoresTheSignature) {
  // The two records differ in the signature alone, so equal digests show that it is left out of
  // the hash.
  EXPECT_EQ(*RecordDigest(rec), *RecordDigest(signed_));
  EXPECT_EQ(rec.JSONValue().Find("sig"), nullptr);
  EXPECT_NE(signed_.JSONValue().Find("resolves"), nullptr);
  EXPECT_EQ(Outcome(SignRecord("short", rec)), "bad_request secret key must be 32 bytes");
  EXPECT_TRUE(rec.Sig.empty());
}

TEST_F(Records, ParserRefusals) {
  Array many;
  // Makes 257 distinct 16-byte ids, one above the limit. The last two bytes count upwards: 255
  // gives (0, 255) and 256 gives (1, 0). With no repeats, the duplicate rule cannot be what
  // refuses the list.
  for (int i = 0; i < 257; ++i) many.push_back(B64Encode(std::string(14, 'r') + static_cast<char>(i / 256) + static_cast<char>(i % 256)));
  Object env = signed_.Env.JSONValue().as_object();
  // The record is at key epoch 1, so its envelope must carry "e1".
  env["kid"] = "e2";
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {signed_.JSONValue(), "ok"},
      {With("v", 2), "unsupported_version record: unsupported version"},
      {rec.JSONValue(), "bad_request record.sig is required"},
      {With("sig", ""), "bad_request record.sig must be 64 bytes"},
      {With("resolves", many), "bad_request record.resolves must be an array of at most 256 entries"},
      {With("resolves", Array{kItem, kItem}), "bad_request record.resolves contains duplicates"},
      {With("resolves", Array{B64Encode(std::string(15, 'x'))}), "bad_request record.resolves[] must be 16 bytes"},
      {With("env", env), "bad_request record.env.kid must be the epoch tag"},
      {With("tombstone", 0), "bad_request record.tombstone must be a boolean"},
      {With("x", 0), "bad_request record has an unknown field"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ParseRecord(c.in)), c.want) << *CJSON(c.in);
}

TEST_F(Records, VerifyAgainstTheCurrentMembers) {
  RecoveryKey r = MakeRecoveryKey(1);
  DeviceKeys b = MakeDevice(2, "alice");
  // Device b authors the log because a is removed further down, and a human owner device has to
  // remain to sign that removal.
  LogBuilder log("personal", "alice", {a, b}, b, r);
  EXPECT_EQ(Outcome(VerifyRecord(signed_.JSONValue(), log.state())), "ok");
  Object forged = signed_.JSONValue().as_object();
  forged["ts"] = 6;
  EXPECT_EQ(Outcome(VerifyRecord(forged, log.state())), "invalid_signature zvv1/record: signature verification failed");
  ASSERT_EQ(log.By(b, "device_remove", RemoveBody(a)), "ok");
  // The record and its signature are unchanged since the successful check. Membership is judged
  // against the state passed in, so an author who has since been removed is refused.
  EXPECT_EQ(Outcome(VerifyRecord(signed_.JSONValue(), log.state())), "forbidden record author is not a current device");
  // Copied after the removal, so the author is not current here either. The vault mismatch is
  // reported instead, which shows that it is checked first.
  MembershipState other = log.state();
  other.VaultID = "AAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(Outcome(VerifyRecord(signed_.JSONValue(), other)), "bad_request record belongs to another vault");
}

}  // namespace
}  // namespace zv::zvv1
