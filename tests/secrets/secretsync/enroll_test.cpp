/*
 * Checks the enrollment code texts two devices exchange: a joiner's join code and an approver's
 * offer code. Helpers build fresh device keys, a request and a signed offer; tests encode these to
 * text, parse them back, and compare the fields or the exact refusal message. Invalid input is
 * made either by changing a struct before Encode or by rewriting an encoded record through Recode,
 * so writing and reading are checked separately. The last tests run both codes end to end and
 * compare the six digits each side computes.
 */
#include "secrets/secretsync/enroll.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/wraps.h"

namespace zv::secretsync {
namespace {

// Refusals in these tests read as this text followed directly by the inner message, so a change to
// the wrapper's wording has to be made here too.
constexpr const char* kMalformed = "secretsync: the enrollment code is malformed: ";

// Makes new keys on each call, so two calls give two distinct devices. The account has to equal
// the one Request sets, because a request whose account differs from its device record is refused.
zvv1::DeviceKeys Keys(const char* role = "owner") {
  auto k = zvv1::CreateDeviceKeys("ada@example.com", role, "human");
  EXPECT_TRUE(k.ok()) << k.error().Message();
  return *k;
}

// Carries only the public record of the joiner, not its seeds. NonceJ is drawn anew per call, so
// two requests from the same joiner yield different codes.
JoinRequest Request(const zvv1::DeviceKeys& joiner) {
  JoinRequest r;
  r.Account = "ada@example.com";
  r.Device = joiner.Record;
  r.NonceJ = zvv1::RandomID();
  r.Label = "Ada's laptop";
  return r;
}

// Answers one join request: Joiner and NonceJ are copied from it, while the approver supplies its
// own id, nonce and signing key. The checkpoint must name the same vault as the offer, or Encode
// refuses it, so cp.VaultID is taken from o.VaultID instead of being drawn again.
Offer MakeOffer(const zvv1::DeviceKeys& approver, const JoinRequest& join) {
  Offer o;
  o.VaultOrigin = "https://vault.zolvane.com";
  o.VaultID = zvv1::RandomID();
  o.Initiator = approver.Record.DeviceID;
  o.Joiner = join.Device.DeviceID;
  o.NonceI = zvv1::RandomID();
  o.NonceJ = join.NonceJ;
  o.TrustAnchor = approver.Record.SignPub;
  zvv1::Checkpoint cp;
  cp.VaultID = o.VaultID;
  cp.MembershipSeq = 3;
  cp.MembershipHead = zvv1::B64Encode(std::string(32, '\x05'));
  cp.LogSeq = 7;
  cp.StateDigest = zvv1::B64Encode(std::string(32, '\x06'));
  cp.KeyEpoch = 1;
  cp.TS = 1767168000000;
  cp.Author = approver.Record.DeviceID;
  // Signing comes after every checkpoint field is filled in, since the signature covers their
  // values. The seed belongs to the same keys whose SignPub is the offer's TrustAnchor.
  auto signed_cp = zvv1::SignCheckpoint(approver.SignSeed, cp);
  EXPECT_TRUE(signed_cp.ok()) << signed_cp.error().Message();
  o.Checkpoint = *signed_cp;
  return o;
}

// The code text of a library record after a change to its members: for
// codes the encoders would refuse to write.
template <typename Change>
std::string Recode(const std::string& prefix, const zvv1::Valuer& record, Change change) {
  // The record is written out and parsed again to obtain a generic tree whose members can be
  // erased, added or retyped, which the typed struct would not allow.
  auto text = zvv1::CJSONString(record.JSONValue());
  EXPECT_TRUE(text.ok());
  auto tree = zvv1::CJSONParse(*text);
  EXPECT_TRUE(tree.ok());
  change(tree->as_object());
  // The changed tree is written canonically again, so a refusal of the result comes from the
  // changed member and not from the form of the JSON.
  auto out = zvv1::CJSONString(*tree);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return prefix + zvv1::B64Encode(*out);
}

// Checks both the sentinel and the full text. With "trust anchor" the whole message must be
// "secretsync: the enrollment code is malformed: trust anchor"; extra context before or after it
// fails the test.
void ExpectMalformed(const Error& err, const std::string& library_message) {
  EXPECT_TRUE(errors::Is(err, ErrEnrollmentCodeMalformed())) << err.Message();
  EXPECT_EQ(err.Message(), kMalformed + library_message);
}

TEST(JoinCodes, ACodeReadsBackEvenWhenBrokenOverLines) {
  const zvv1::DeviceKeys joiner = Keys();
  const JoinRequest req = Request(joiner);
  auto code = req.Encode();
  ASSERT_TRUE(code.ok()) << code.error().Message();
  ASSERT_EQ(code->substr(0, 5), "zvj1-");

  std::string broken = *code;
  // Position 30 is filled before position 12, so both offsets refer to the unbroken code. Both lie
  // past the five-character prefix, so only the body is split.
  broken.insert(30, "\r\n   ");
  broken.insert(12, " ");
  broken += "\n";
  for (const std::string& text : {*code, broken}) {
    auto back = ParseJoinCode(text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Account, req.Account);
    EXPECT_EQ(back->Device.DeviceID, req.Device.DeviceID);
    EXPECT_EQ(back->Device.SignPub, req.Device.SignPub);
    EXPECT_EQ(back->Device.KxPub, req.Device.KxPub);
    EXPECT_EQ(back->Device.Role, "owner");
    EXPECT_EQ(back->NonceJ, req.NonceJ);
    EXPECT_EQ(back->Label, req.Label);
  }
}

TEST(JoinCodes, MalformedTextsAreRefusedWithTheLibraryMessage) {
  JoinRequest req = Request(Keys());
  // A label length whose code leaves trailing bits in its last character.
  while ((req.Encode()->size() - 5) % 4 == 0) req.Label += "x";
  // The loop above adds at most one "x". A body length divisible by 4 means the bytes fill whole
  // groups of three; one more byte leaves a remainder of 2 characters, which has unused bits.
  const std::string code = *req.Encode();
  const std::string body = code.substr(5);
  std::string bad_bits = code;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The lowest bit of the last character is a trailing bit: setting it
  // leaves the decoded bytes as they were for a lax decoder.
  bad_bits.back() = alphabet[alphabet.find(bad_bits.back()) | 1];
  // Unused bits are zero in a correct encoding, so the last character has an even index and
  // setting the lowest bit changes it: "A" (0) becomes "B" (1). This stops the test if the code
  // had no spare bits to set.
  ASSERT_NE(bad_bits, code);
  // A base64 length with remainder 1 cannot occur, as a single leftover character holds 6 bits and
  // no whole byte. From remainder 2 the loop adds three characters, from remainder 3 it adds two.
  std::string one_over = code;
  while ((one_over.size() - 5) % 4 != 1) one_over += "A";
  // Every entry must give the same general message, whichever check refuses it. 9000 is divisible
  // by 4, so that text is not refused for its length remainder.
  const std::string cases[] = {
      "ZVJ1-" + body,  // the prefix is case-sensitive
      one_over,
      bad_bits,
      "zvj1-" + body + "==",
      "zvj1-" + zvv1::B64Encode(R"({"v": 1})"),  // JSON, but not canonical
      "zvj1-" + std::string(9000, 'A'),
      "",
  };
  for (const std::string& text : cases) {
    auto r = ParseJoinCode(text);
    ASSERT_FALSE(r.ok()) << text;
    ExpectMalformed(r.error(), "enrollment code is malformed");
  }

  // Each code kind reads only its own prefix.
  auto as_offer = ParseOfferCode(code);
  ASSERT_FALSE(as_offer.ok());
  ExpectMalformed(as_offer.error(), "enrollment code is malformed");
}

TEST(JoinCodes, BitFlipsThatStillDecodeAreCaughtByTheFieldRules) {
  const JoinRequest req = Request(Keys());
  auto code_of = [&](auto change) { return Recode("zvj1-", req.code(), change); };
  // Messages that begin "enrollment code" concern the members, version and context; those that
  // begin "join code." concern the values of single fields. The nonce case is valid base64 of 5
  // bytes, so only the 16-byte rule can refuse it.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {code_of([](zvv1::Object& o) { o.erase("label"); }), "enrollment code.label is required"},
      {code_of([](zvv1::Object& o) { o["extra"] = zvv1::Value(std::string("x")); }),
       "enrollment code has an unknown field"},
      {code_of([](zvv1::Object& o) { o["v"] = zvv1::Value(int64_t{2}); }),
       "enrollment code: unsupported version"},
      {code_of([](zvv1::Object& o) { o["ctx"] = zvv1::Value(std::string("zolvane/zvv1-offer")); }),
       "enrollment code has the wrong context"},
      {code_of([](zvv1::Object& o) { o["nonce_j"] = zvv1::Value(zvv1::B64Encode("short")); }),
       "join code.nonce_j must be 16 bytes"},
      {code_of([](zvv1::Object& o) { o["account"] = zvv1::Value(std::string()); }),
       "join code.account must be a string of length 1..256"},
  };
  for (const Case& tc : cases) {
    auto r = ParseJoinCode(tc.text);
    ASSERT_FALSE(r.ok()) << tc.message;
    ExpectMalformed(r.error(), tc.message);
    EXPECT_TRUE(r.error().Message().find(kMalformed) == 0);
  }
}

TEST(JoinCodes, OnlyAHumanOwnerOfTheAccountWithAPrintableLabelEncodes) {
  const std::string owner_message = "join code.device must be a human owner device of the account";
  // The label cases sit on the edges of the rule: 64 bytes pass and 65 fail, "~" is byte 126 and
  // passes, 0x1f lies just below the space and fails, and 0xc3 lies above 126.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a case that needs a
    // local variable would need another type here.
    void (*change)(JoinRequest&);
    std::string message;  // "" when the request encodes
  } cases[] = {
      {"64-byte label", [](JoinRequest& r) { r.Label = std::string(64, '~'); }, ""},
      {"empty label", [](JoinRequest& r) { r.Label.clear(); }, ""},
      {"65-byte label", [](JoinRequest& r) { r.Label = std::string(65, 'a'); },
       "join code.label must be 0..64 bytes of printable ASCII"},
      {"control byte", [](JoinRequest& r) { r.Label = "a\x1f"; },
       "join code.label must be 0..64 bytes of printable ASCII"},
      {"byte above 126", [](JoinRequest& r) { r.Label = "caf\xc3\xa9"; },
       "join code.label must be 0..64 bytes of printable ASCII"},
      {"another account", [](JoinRequest& r) { r.Account = "bob@example.com"; }, owner_message},
  };
  const zvv1::DeviceKeys joiner = Keys();
  for (const Case& tc : cases) {
    // Each case starts from a new request, so one case's change does not carry over into the next.
    JoinRequest r = Request(joiner);
    tc.change(r);
    auto code = r.Encode();
    if (tc.message.empty()) {
      ASSERT_TRUE(code.ok()) << tc.name << ": " << code.error().Message();
      auto back = ParseJoinCode(*code);
      ASSERT_TRUE(back.ok()) << tc.name;
      EXPECT_EQ(back->Label, r.Label) << tc.name;
      continue;
    }
    ASSERT_FALSE(code.ok()) << tc.name;
    ExpectMalformed(code.error(), tc.message);
  }

  // An editor device is refused on the way in as well as on the way out.
  JoinRequest editor = Request(Keys("editor"));
  auto refused = editor.Encode();
  ASSERT_FALSE(refused.ok());
  ExpectMalformed(refused.error(), owner_message);
  // The empty change makes Recode write the very record Encode has just refused, which shows that
  // parsing applies the owner rule itself and does not rely on the sender.
  auto parsed = ParseJoinCode(Recode("zvj1-", editor.code(), [](zvv1::Object&) {}));
  ASSERT_FALSE(parsed.ok());
  ExpectMalformed(parsed.error(), owner_message);
}

TEST(OfferCodes, AnOfferReadsBackWithItsCheckpoint) {
  const zvv1::DeviceKeys approver = Keys();
  const Offer offer = MakeOffer(approver, Request(Keys()));
  auto code = offer.Encode();
  ASSERT_TRUE(code.ok()) << code.error().Message();
  ASSERT_EQ(code->substr(0, 5), "zvo1-");
  auto back = ParseOfferCode(*code);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->VaultOrigin, offer.VaultOrigin);
  EXPECT_EQ(back->VaultID, offer.VaultID);
  EXPECT_EQ(back->Initiator, offer.Initiator);
  EXPECT_EQ(back->Joiner, offer.Joiner);
  EXPECT_EQ(back->NonceI, offer.NonceI);
  EXPECT_EQ(back->NonceJ, offer.NonceJ);
  EXPECT_EQ(back->TrustAnchor, offer.TrustAnchor);
  EXPECT_EQ(back->Checkpoint.LogSeq, 7);
  // An equal signature shows the nested checkpoint passed through the text with the value its
  // author signed.
  EXPECT_EQ(back->Checkpoint.Sig, offer.Checkpoint.Sig);
  EXPECT_EQ(back->Checkpoint.Author, approver.Record.DeviceID);

  auto as_join = ParseJoinCode(*code);
  ASSERT_FALSE(as_join.ok());
  ExpectMalformed(as_join.error(), "enrollment code is malformed");
}

// A trailing slash, an explicit default port, an upper-case host and plain http are refused, not
// normalised. The two directions report it differently: parsing gives the message naming the
// field, Encode gives "vault origin".
TEST(OfferCodes, OriginsMustAlreadyBeCanonical) {
  const Offer offer = MakeOffer(Keys(), Request(Keys()));
  // Forms the library itself refuses.
  for (const char* origin : {"https://vault.zolvane.com/", "https://vault.zolvane.com:443",
                             "https://Vault.zolvane.com", "http://vault.zolvane.com"}) {
    // Encode would refuse these origins, so the text for the parsing half has to come from Recode.
    std::string text = Recode("zvo1-", offer.code(), [&](zvv1::Object& o) {
      o["vault_origin"] = zvv1::Value(std::string(origin));
    });
    auto r = ParseOfferCode(text);
    ASSERT_FALSE(r.ok()) << origin;
    ExpectMalformed(r.error(), "offer code.vault_origin is not a canonical origin");

    Offer o = offer;
    o.VaultOrigin = origin;
    auto enc = o.Encode();
    ASSERT_FALSE(enc.ok()) << origin;
    ExpectMalformed(enc.error(), "vault origin");
  }
}

TEST(OfferCodes, TheOfferIsCheckedBeforeTheLibraryEncodesIt) {
  const Offer offer = MakeOffer(Keys(), Request(Keys()));
  Offer short_anchor = offer;
  // This is well-formed base64 of 16 bytes, so the anchor is refused for its length and not its
  // encoding.
  short_anchor.TrustAnchor = zvv1::B64Encode(std::string(16, 'a'));
  auto r = short_anchor.Encode();
  ASSERT_FALSE(r.ok());
  ExpectMalformed(r.error(), "trust anchor");

  Offer other_vault = offer;
  // Only the offer's id changes; the checkpoint keeps the old one, and the mismatch is what gets
  // refused.
  other_vault.VaultID = zvv1::RandomID();
  auto v = other_vault.Encode();
  ASSERT_FALSE(v.ok());
  ExpectMalformed(v.error(), "offer code.checkpoint names another vault");

  Offer short_nonce = offer;
  short_nonce.NonceI = zvv1::B64Encode("1234");
  auto n = short_nonce.Encode();
  ASSERT_FALSE(n.ok());
  ExpectMalformed(n.error(), "offer code.nonce_i must be 16 bytes");
}

// With no library record to take a message from, the cause's own message follows the prefix, and
// the cause stays reachable through errors::Is beside the malformed sentinel.
TEST(EnrollmentErrors, AnErrorWithoutALibraryRecordIsWrappedWhole) {
  Error cause = Error::Sentinel("disk on fire");
  Error err = CodeErr(cause);
  EXPECT_EQ(err.Message(), std::string(kMalformed) + "disk on fire");
  EXPECT_TRUE(errors::Is(err, ErrEnrollmentCodeMalformed()));
  EXPECT_TRUE(errors::Is(err, cause));
}

TEST(ShortAuthenticationString, BothSidesComputeTheSameDigits) {
  const zvv1::DeviceKeys approver = Keys();
  const zvv1::DeviceKeys joiner = Keys();
  // Both values pass through their code text, so the digits are computed from what a peer would
  // really read. The join code comes first because the offer is built from its device id and
  // nonce.
  const JoinRequest join = *ParseJoinCode(*Request(joiner).Encode());
  const Offer offer = *ParseOfferCode(*MakeOffer(approver, join).Encode());

  // The approver's view: its own ids and the join code's device and nonce.
  auto at_approver = zvv1::SASCode(offer.VaultID, approver.Record.DeviceID, join.Device.JSONValue(),
                                   offer.NonceI, join.NonceJ);
  // The joiner's view: the offer's ids and nonces and its own record.
  auto at_joiner = zvv1::SASCode(offer.VaultID, offer.Initiator, joiner.Record.JSONValue(),
                                 offer.NonceI, offer.NonceJ);
  ASSERT_TRUE(at_approver.ok() && at_joiner.ok());
  EXPECT_EQ(*at_approver, *at_joiner);
  ASSERT_EQ(at_joiner->size(), 6u);
  // The digits are split three and three with a space, as in "042 917", and must still match the
  // unspaced code.
  EXPECT_TRUE(SasMatches(at_joiner->substr(0, 3) + " " + at_joiner->substr(3), *at_approver));
}

TEST(ShortAuthenticationString, TypedDigitsIgnoreOnlySpacesAndHyphens) {
  // Tabs, dots and the two-byte no-break space are not dropped, so those entries fail. That last
  // literal is split in two because a hex escape takes every hex digit after it, and "917" would
  // otherwise become part of it.
  struct Case {
    const char* typed;
    bool match;
  } cases[] = {
      {"042917", true},
      {"042 917", true},
      {"04-29-17", true},
      {" 0 4 2 9 1 7 ", true},
      {"042.917", false},
      {"042\t917", false},
      {"0429171", false},
      {"04291", false},
      {"042918", false},
      {"", false},
      {"042\xc2\xa0"
       "917",
       false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(SasMatches(tc.typed, "042917"), tc.match) << tc.typed;
  }
  // Two empty strings are equal, yet must not match: an absent code cannot be confirmed by typing
  // nothing.
  EXPECT_FALSE(SasMatches("", ""));
}

}  // namespace
}  // namespace zv::secretsync
