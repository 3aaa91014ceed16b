/*
 * Checks the text codes that two devices exchange during enrollment, and the origin strings an
 * offer carries. Join, SignedCheckpoint and Offer build valid structures, which the tests encode,
 * break up with whitespace, parse back and compare as canonical JSON. Refusals come from spoiling
 * one part of a valid structure or from assembling a code by hand out of a prefix and base64url
 * JSON. The hand-made codes are needed because the encoders refuse bad content themselves.
 */
#include "secrets/zvv1/enroll.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/membership_fixture.h"

namespace zv::zvv1 {
namespace {

using namespace testutil;

// Account is copied from the device record, because a join code whose account differs from its
// device's account is refused.
JoinCode Join(const DeviceKeys& d) {
  JoinCode j;
  j.Account = d.Record.Account;
  j.Device = d.Record;
  j.NonceJ = B64Encode(std::string(16, 'j'));
  j.Label = "laptop";
  return j;
}

// The vault parameter lets a test make a correctly signed checkpoint for another vault, so that a
// refusal is due to the vault id and not to the signature.
Checkpoint SignedCheckpoint(const DeviceKeys& by, const std::string& vault = kVaultID) {
  Checkpoint c;
  c.VaultID = vault;
  c.MembershipHead = B64Encode(std::string(32, 'm'));
  c.StateDigest = B64Encode(std::string(32, 's'));
  c.KeyEpoch = 1;
  c.Author = by.Record.DeviceID;
  return *SignCheckpoint(by.SignSeed, c);
}

// The trust anchor is the signing key of the initiator, the same device that signs the enclosed
// checkpoint. NonceJ repeats the value that Join uses.
OfferCode Offer(const DeviceKeys& init, const DeviceKeys& joiner) {
  OfferCode o;
  o.VaultOrigin = "https://vault.example";
  o.VaultID = kVaultID;
  o.Initiator = init.Record.DeviceID;
  o.Joiner = joiner.Record.DeviceID;
  o.NonceI = B64Encode(std::string(16, 'i'));
  o.NonceJ = B64Encode(std::string(16, 'j'));
  o.TrustAnchor = init.Record.SignPub;
  o.Checkpoint_ = SignedCheckpoint(init);
  return o;
}

// Wraps text at every n characters with the separator.
std::string Split(const std::string& t, size_t n, const std::string& sep) {
  std::string out;
  // The separator goes before each piece except the first, so splitting "abcde" at 2 with "-"
  // gives "ab-cd-e". A zero n would never advance the loop.
  for (size_t i = 0; i < t.size(); i += n) out += (i ? sep : "") + t.substr(i, n);
  return out;
}

TEST(EnrollmentCodes, JoinCodeReadsTheSameHoweverItIsBroken) {
  DeviceKeys d = MakeDevice(5, "alice");
  auto text = EncodeJoinCode(Join(d));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(text->substr(0, 5), "zvj1-");
  // Line breaks, tabs, the no-break space and the ideographic space are all ignored, as happens to
  // text copied from a terminal or a chat.
  for (const std::string& t : {*text, Split(*text, 40, "\n    "), Split(*text, 7, "\xc2\xa0"), Split(*text, 9, "\r\n\t"),
                               Split(*text, 11, "\xe3\x80\x80")}) {
    auto j = ParseJoinCode(t);
    ASSERT_TRUE(j.ok()) << t << " " << j.error().Message();
    EXPECT_EQ(*CJSON(Value::Of(*j)), *CJSON(Value::Of(Join(d))));
  }
  const std::string malformed = "bad_request enrollment code is malformed";
  std::string upper = *text;
  upper[1] = 'V';
  // The byte order mark and the zero width space are not treated as whitespace, so they spoil a
  // code. The other entries have a changed prefix, base64 padding, JSON with extra spaces, a byte
  // that isn't UTF-8, and too great a length.
  for (const std::string& t : {Split(*text, 9, "\xef\xbb\xbf"), Split(*text, 9, "\xe2\x80\x8b"), upper,
                               *text + "==", std::string("zvj1-") + B64Encode("{\"a\" : 1}"), std::string("\xff") + *text,
                               *text + std::string(8193, 'A')})
    EXPECT_EQ(Outcome(ParseJoinCode(t)), malformed);
  EXPECT_EQ(Outcome(ParseOfferCode(*text)), malformed);
  // A join object under the offer prefix fails on the first offer key.
  std::string as_offer = "zvo1-" + text->substr(5);
  EXPECT_EQ(Outcome(ParseOfferCode(as_offer)), "bad_request enrollment code.vault_origin is required");
}

TEST(EnrollmentCodes, JoinRefusals) {
  DeviceKeys d = MakeDevice(5, "alice");
  JoinCode machine = Join(MakeDevice(6, "alice", "owner", "machine"));
  EXPECT_EQ(Outcome(EncodeJoinCode(machine)), "bad_request join code.device must be a human owner device of the account");
  JoinCode other = Join(d);
  // The device still belongs to alice, so only the mismatch between code and device is under test.
  other.Account = "bob";
  EXPECT_EQ(Outcome(EncodeJoinCode(other)), "bad_request join code.device must be a human owner device of the account");
  JoinCode label = Join(d);
  label.Label = std::string(64, 'l');
  EXPECT_TRUE(EncodeJoinCode(label).ok());
  label.Label = "";
  auto empty = EncodeJoinCode(label);
  ASSERT_TRUE(empty.ok());
  // Dropping the 5-byte prefix leaves the base64url part. An empty label is written out as an
  // empty string and not left out.
  EXPECT_NE(B64Decode(empty->substr(5))->find("\"label\":\"\""), std::string::npos);
  for (std::string bad : {std::string(65, 'l'), std::string("a\tb"), std::string("caf\xc3\xa9")}) {
    label.Label = bad;
    EXPECT_EQ(Outcome(EncodeJoinCode(label)), "bad_request join code.label must be 0..64 bytes of printable ASCII");
  }
  // Hand-made codes with a wrong version or context.
  Object o = Join(d).JSONValue().as_object();
  o["v"] = 2;
  EXPECT_EQ(Outcome(ParseJoinCode("zvj1-" + B64Encode(*CJSON(Value(o))))),
            "unsupported_version enrollment code: unsupported version");
  // The version is put right again so that parsing gets as far as the context.
  o["v"] = 1;
  o["ctx"] = "zolvane/zvv1-offer";
  EXPECT_EQ(Outcome(ParseJoinCode("zvj1-" + B64Encode(*CJSON(Value(o))))),
            "bad_request enrollment code has the wrong context");
  // The context is still wrong here, yet the unknown field is reported, so fields are checked
  // before the context.
  o["extra"] = 1;
  EXPECT_EQ(Outcome(ParseJoinCode("zvj1-" + B64Encode(*CJSON(Value(o))))),
            "bad_request enrollment code has an unknown field");
}

TEST(EnrollmentCodes, OfferCodes) {
  DeviceKeys init = MakeDevice(1, "alice"), joiner = MakeDevice(5, "alice");
  OfferCode o = Offer(init, joiner);
  auto text = EncodeOfferCode(o);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  auto back = ParseOfferCode(Split(*text, 30, " "));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*CJSON(Value::Of(*back)), *CJSON(Value::Of(o)));
  OfferCode unsigned_cp = o;
  // An offer can't be encoded around an unsigned checkpoint.
  unsigned_cp.Checkpoint_.Sig.clear();
  EXPECT_EQ(Outcome(EncodeOfferCode(unsigned_cp)), "bad_request checkpoint.sig is required");
  OfferCode elsewhere = o;
  elsewhere.Checkpoint_ = SignedCheckpoint(init, "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(Outcome(EncodeOfferCode(elsewhere)), "bad_request offer code.checkpoint names another vault");
  OfferCode bad_origin = o;
  bad_origin.VaultOrigin = "https://vault.example/";
  EXPECT_EQ(Outcome(EncodeOfferCode(bad_origin)), "bad_request offer code.vault_origin is not a canonical origin");
  Object wire = o.JSONValue().as_object();
  Object cp = wire["checkpoint"].as_object();
  // The nested version error is not passed on: the offer parser reports its own bad_request in
  // place of unsupported_version.
  cp["v"] = 2;
  wire["checkpoint"] = cp;
  EXPECT_EQ(Outcome(ParseOfferCode("zvo1-" + B64Encode(*CJSON(Value(wire))))),
            "bad_request offer code.checkpoint does not parse");
}

TEST(EnrollmentCodes, CodeLengthBound) {
  // A code of exactly 8192 bytes is within bounds on both sides, one more is not.
  DeviceKeys d = MakeDevice(5, "alice");
  JoinCode j = Join(d);
  std::string text = *EncodeJoinCode(j);
  // The spaces fill the code up to 8192 bytes. The subtraction is unsigned, so the code itself
  // must not be longer than that.
  std::string padded = text + std::string(8192 - text.size(), ' ');
  EXPECT_TRUE(ParseJoinCode(padded).ok());
  std::string over = text + std::string(8193, 'A');
  EXPECT_EQ(Outcome(ParseJoinCode(over)), "bad_request enrollment code is malformed");
  // An account of 256 characters is the longest a device accepts, and its join code must still
  // encode.
  JoinCode huge = Join(MakeDevice(7, std::string(256, 'a')));
  EXPECT_TRUE(EncodeJoinCode(huge).ok());
}

TEST(EnrollmentCodes, VaultOrigins) {
  for (std::string ok : {"http://localhost:8080", "http://127.0.0.1:3000", "http://[::1]", "https://name:8443",
                         "https://vault.example", "http://127.255.0.9", "https://a"})
    EXPECT_TRUE(ValidateVaultOrigin(ok).ok()) << ok;
  // An origin must have one spelling, so default ports, capitals, a trailing slash and leading
  // zeros are refused, not corrected.
  for (std::string bad : {"https://name:443", "http://localhost:80", "https://Name", "HTTPS://name", "https://name/",
                          "https://a..b", "https://name:0", "https://name:65536", "http://vault.example",
                          "http://127.0.0.01", "https://name:08443", "https://-name", "https://user@name",
                          "https://name?x", "ftp://name", "https://", "http://127.0.0.256", "https://[]"})
    EXPECT_EQ(Outcome(ValidateVaultOrigin(bad)), "bad_request vault origin is not canonical") << bad;
}

}  // namespace
}  // namespace zv::zvv1
