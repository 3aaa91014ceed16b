/*
 * Follows a lease from request to opened grant and pins the limits and error texts on the way. The
 * request seals a list of variables to the vault's seal key and is signed with the request key;
 * its digest is the lease code that the opener must present. The approver's grant carries sealed
 * values for the lease key named in the request, or is a deny without values, and it is bound to
 * that request body. Fixed keys, nonce and times make the request repeatable, and some tests clear
 * such fields to have them drawn anew.
 */
#include "secrets/zvv1lease/lease.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/sealkey.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1lease {
namespace {

using zvv1::Object;

const std::string kVault = zvv1::B64Encode(std::string(16, '\x01'));
const std::string kVaultKey(32, '\x42');
// The request key, the lease secret and the approver key are three separate secrets: the first
// signs the request, the second opens the grant, the third signs the grant. Granting with the
// first is refused.
const std::string kRequestSeed(32, '\x11');
const std::string kLeaseSecret(32, '\x12');
const std::string kApproverSeed(32, '\x13');
// Times are in milliseconds while ttl_s is in seconds: 600 becomes an offset of 600,000 in the
// grant tests.
constexpr int64_t kTS = 1'700'000'000'000;

template <typename T>
std::string text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().Message();
}

// Derived again at each call, but from the same vault key, vault id and epoch, so the public half
// in input() and the secret half used for opening belong together.
zvv1::SealKeyPair seal() { return zvv1::DeriveSealKeyPair(kVaultKey, kVault, 1).value(); }

LeaseSubject subject() {
  LeaseSubject s;
  s.Secrets = {{"API_KEY", "prod/api"}, {"DB_URL", "prod/db"}};
  s.Purpose = "ci run";
  return s;
}

LeaseRequestInput input() {
  LeaseRequestInput in;
  in.SignSeed = kRequestSeed;
  in.VaultID = kVault;
  in.KeyEpoch = 1;
  in.Account = "ada@example.com";
  in.SealPub = seal().Public;
  in.LeasePub = zvv1::KxPublicKey(kLeaseSecret).value();
  in.TTLS = 600;
  in.TS = kTS;
  in.ExpiresAt = kTS + 1'800'000;
  in.Subject = subject();
  // This field and the next two are optional: left empty, sealing draws them anew. Setting them is
  // what makes two seals of this input equal.
  in.LeaseID = zvv1::B64Encode(std::string(16, '\x02'));
  in.EphemeralSecret = std::string(32, '\x14');
  in.Nonce = std::string(24, '\x15');
  return in;
}

LeaseRequest request() { return SealLeaseRequest(input()).value(); }

// Covers one of the two variables asked for, so the accepted grants also show that a partial
// answer is allowed.
LeasePayload payload() {
  LeasePayload p;
  p.Secrets = {{"API_KEY", "k-123"}};
  return p;
}

LeaseGrantInput grantInput(const LeaseRequest& r, std::string decision = "allow") {
  LeaseGrantInput g;
  g.SignSeed = kApproverSeed;
  g.Request = r.JSONValue();
  g.Decision = std::move(decision);
  if (g.Decision == "allow") g.Payload = payload();
  g.TS = kTS + 1000;
  // The subject is sealed inside the request, so the signer is told the variable names here; it
  // needs them to refuse a value nobody asked for.
  g.RequestedVars = {"API_KEY", "DB_URL"};
  return g;
}

std::string approverID() { return zvv1::Kid(zvv1::SignPublicKey(kApproverSeed).value()); }

TEST(LeaseDocuments, RequestRoundTripAndLeaseCode) {
  const LeaseRequest r = request();
  EXPECT_EQ(SealLeaseRequest(input())->Ct, r.Ct);  // fixed inputs seal the same
  const std::string code = LeaseRequestDigest(r.JSONValue()).value();
  ASSERT_EQ(code.size(), 43u);
  auto opened = OpenLeaseRequest(seal().Secret, r.JSONValue(), kVault, "ada@example.com", code);
  ASSERT_TRUE(opened.ok()) << text(opened);
  EXPECT_EQ(opened->Subject.Vars(), (std::vector<std::string>{"API_KEY", "DB_URL"}));
  EXPECT_EQ(opened->Subject.Purpose, "ci run");
  EXPECT_EQ(opened->Digest, code);

  std::string offByOne = code;
  offByOne[5] = offByOne[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string vault, account, code, want;
  };
  // The code is compared exactly, so a trailing blank from copying is refused and not trimmed.
  const std::vector<Case> cases = {
      {"one character off", kVault, "ada@example.com", offByOne,
       "zvv1 forbidden: lease request does not match the lease code"},
      {"a trailing blank", kVault, "ada@example.com", code + " ",
       "zvv1 forbidden: lease request does not match the lease code"},
      {"another vault", zvv1::B64Encode(std::string(16, '\x09')), "ada@example.com", code,
       "zvv1 bad_request: lease request belongs to another vault"},
      {"another account", kVault, "bob@example.com", code,
       "zvv1 bad_request: lease request belongs to another account"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(OpenLeaseRequest(seal().Secret, r.JSONValue(), c.vault, c.account, c.code)), c.want) << c.name;
  }
  // A re-sealed request (new lease id, ephemeral key and nonce) has another
  // code; signing is deterministic, so re-signing alone would not.
  LeaseRequestInput again = input();
  again.LeaseID.reset();
  again.EphemeralSecret.reset();
  again.Nonce.reset();
  EXPECT_NE(LeaseRequestDigest(SealLeaseRequest(again)->JSONValue()).value(), code);
}

TEST(LeaseDocuments, ReadersRefuseWithFixedTexts) {
  // Goes through JSON and back, so the limits tested are the reader's; reqWith below gets its
  // refusals from sealing, which already applies the request's limits.
  auto subjWith = [](std::function<void(LeaseSubject&)> change) {
    LeaseSubject s = subject();
    change(s);
    return text(ParseLeaseSubject(s.JSONValue()));
  };
  auto reqWith = [](std::function<void(LeaseRequestInput&)> change) {
    LeaseRequestInput in = input();
    change(in);
    return text(SealLeaseRequest(in));
  };
  struct Case {
    const char* name;
    std::string got, want;
  };
  // The purpose length counts UTF-16 units: 199 letters and one character above the BMP are 200
  // characters but 201 units, one too many. A name of 129 letters gets the length error and not
  // the pattern error, so length is checked first.
  const std::vector<Case> cases = {
      {"no secrets", subjWith([](LeaseSubject& s) { s.Secrets.clear(); }),
       "zvv1 bad_request: lease subject.secrets is empty"},
      {"33 secrets",
       subjWith([](LeaseSubject& s) {
         s.Secrets.clear();
         // 33 distinct names, V0 to V32, so the count limit is the rule that fires and not the one
         // against repeats.
         for (int i = 0; i < 33; ++i) s.Secrets.push_back({"V" + std::to_string(i), "r"});
       }),
       "zvv1 bad_request: lease subject.secrets must be an array of at most 32 entries"},
      {"one letter", subjWith([](LeaseSubject& s) { s.Secrets = {{"A", "r"}}; }), "<ok>"},
      {"underscore and digits", subjWith([](LeaseSubject& s) { s.Secrets = {{"_1", "r"}}; }), "<ok>"},
      {"leading digit", subjWith([](LeaseSubject& s) { s.Secrets = {{"1A", "r"}}; }),
       "zvv1 bad_request: lease subject.secrets[].var must match ^[A-Z_][A-Z0-9_]{0,127}$"},
      {"lower case", subjWith([](LeaseSubject& s) { s.Secrets = {{"Api", "r"}}; }),
       "zvv1 bad_request: lease subject.secrets[].var must match ^[A-Z_][A-Z0-9_]{0,127}$"},
      {"129 characters", subjWith([](LeaseSubject& s) { s.Secrets = {{std::string(129, 'A'), "r"}}; }),
       "zvv1 bad_request: lease subject.secrets[].var must be a string of length 1..128"},
      {"a var twice", subjWith([](LeaseSubject& s) { s.Secrets = {{"A", "r"}, {"A", "q"}}; }),
       "zvv1 bad_request: lease subject.secrets repeats a var"},
      {"purpose of 200", subjWith([](LeaseSubject& s) { s.Purpose = std::string(200, 'p'); }), "<ok>"},
      {"purpose of 201 units",
       subjWith([](LeaseSubject& s) { s.Purpose = std::string(199, 'p') + "\xF0\x9F\x94\x91"; }),
       "zvv1 bad_request: lease subject.purpose must be a string of length 1..200"},
      {"ttl_s 59", reqWith([](LeaseRequestInput& in) { in.TTLS = 59; }),
       "zvv1 bad_request: lease request.ttl_s must be an integer in [60, 86400]"},
      {"ttl_s 86401", reqWith([](LeaseRequestInput& in) { in.TTLS = 86401; }),
       "zvv1 bad_request: lease request.ttl_s must be an integer in [60, 86400]"},
      {"ttl_s 86400", reqWith([](LeaseRequestInput& in) { in.TTLS = 86400; }), "<ok>"},
      {"expires_at equal to ts", reqWith([](LeaseRequestInput& in) { in.ExpiresAt = in.TS; }),
       "zvv1 bad_request: lease request.expires_at must be after ts"},
      {"a short seal key", reqWith([](LeaseRequestInput& in) { in.SealPub.pop_back(); }),
       "zvv1 bad_request: seal_pub must be 32 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  Object present = subject().JSONValue().as_object();
  present["purpose"] = "";
  EXPECT_EQ(text(ParseLeaseSubject(Value(present))),
            "zvv1 bad_request: lease subject.purpose must be a string of length 1..200");
  Object noAlg = request().JSONValue().as_object();
  noAlg["alg"] = "x25519-xc20p-lease";
  EXPECT_EQ(text(ParseLeaseRequest(Value(noAlg))), "zvv1 unsupported_version: lease request: unsupported alg");
}

TEST(LeaseGrants, SignVerifyAndOpenAsATable) {
  const LeaseRequest r = request();
  struct Case {
    const char* name;
    std::function<void(LeaseGrantInput&)> change;
    std::string want;
  };
  // A grant may be dated from the request's ts up to, but not at, its expires_at. Its own end may
  // lie at most ttl_s after its ts: 600 s allow an offset of 600,000 ms, and 600,001 is refused.
  // These rules hold at signing already, so a refused row yields no grant to verify.
  const std::vector<Case> cases = {
      {"whole lifetime", [](LeaseGrantInput&) {}, "<ok>"},
      {"at the request's ts", [&](LeaseGrantInput& g) { g.TS = r.TS; }, "<ok>"},
      {"at the request's expires_at", [&](LeaseGrantInput& g) { g.TS = r.ExpiresAt; },
       "zvv1 bad_request: grant is outside the request lifetime"},
      {"an end one millisecond too late", [](LeaseGrantInput& g) { g.ExpiresAt = g.TS + 600'001; },
       "zvv1 bad_request: grant expiry outside (ts, ts + ttl_s]"},
      {"a var not asked for", [](LeaseGrantInput& g) { g.Payload->Secrets = {{"OTHER", "x"}}; },
       "zvv1 forbidden: lease payload names a var the request did not ask for"},
      {"an empty value", [](LeaseGrantInput& g) { g.Payload->Secrets = {{"API_KEY", ""}}; }, "<ok>"},
      {"signed by its requester", [](LeaseGrantInput& g) { g.SignSeed = kRequestSeed; },
       "zvv1 forbidden: a lease cannot be granted by its requester"},
      {"an allow without values", [](LeaseGrantInput& g) { g.Payload.reset(); },
       "zvv1 bad_request: an allow carries the approved values"},
  };
  for (const Case& c : cases) {
    LeaseGrantInput in = grantInput(r);
    c.change(in);
    auto g = SignLeaseGrant(in);
    EXPECT_EQ(text(g), c.want) << c.name;
    if (!g.ok()) continue;
    EXPECT_TRUE(VerifyLeaseGrant(g->JSONValue(), r.JSONValue()).ok()) << c.name;
  }
  LeaseGrantInput whole = grantInput(r);
  const LeaseGrant g = SignLeaseGrant(whole).value();
  // No end was set in the input, so the grant takes the full ttl_s: 600 s after its ts.
  EXPECT_EQ(g.ExpiresAt, whole.TS + 600'000);
  const std::vector<std::string> vars{"API_KEY", "DB_URL"};
  // The end is exclusive: one millisecond before it the grant opens, and at ExpiresAt itself it
  // has expired.
  auto opened = OpenLeaseGrant(kLeaseSecret, g.JSONValue(), r.JSONValue(), g.ExpiresAt - 1, vars, std::nullopt);
  ASSERT_TRUE(opened.ok()) << text(opened);
  ASSERT_TRUE(opened->Payload.has_value());
  EXPECT_EQ(opened->Payload->Secrets.at(0).Value_, "k-123");
  EXPECT_EQ(text(OpenLeaseGrant(kLeaseSecret, g.JSONValue(), r.JSONValue(), g.ExpiresAt, vars, std::nullopt)),
            "zvv1 bad_request: lease expired");
  EXPECT_EQ(text(OpenLeaseGrant(std::string(32, '\x16'), g.JSONValue(), r.JSONValue(), kTS, vars, std::nullopt)),
            "zvv1 decrypt_failed: lease secret does not match the request");
  // An absent list of approvers means no pinning, while an empty list admits nobody. kTS is 1000
  // ms before the grant's own ts, and the last call still opens it, so an opener's clock may run
  // behind.
  EXPECT_EQ(text(OpenLeaseGrant(kLeaseSecret, g.JSONValue(), r.JSONValue(), kTS, vars,
                                std::vector<std::string>{})),
            "zvv1 forbidden: lease grant from an approver outside the pinned set");
  EXPECT_TRUE(OpenLeaseGrant(kLeaseSecret, g.JSONValue(), r.JSONValue(), kTS, vars,
                             std::vector<std::string>{approverID()})
                  .ok());
}

TEST(LeaseGrants, DenyShapeAndBinding) {
  const LeaseRequest r = request();
  LeaseGrantInput deny = grantInput(r, "deny");
  const LeaseGrant d = SignLeaseGrant(deny).value();
  // The time is far beyond the request's expiry, which is 1,800,000 after kTS. A deny has no end
  // of its own, so it still opens and reports no payload.
  auto opened = OpenLeaseGrant(kLeaseSecret, d.JSONValue(), r.JSONValue(), kTS + 999'999'999,
                               {"API_KEY"}, std::nullopt);
  ASSERT_TRUE(opened.ok()) << text(opened);
  EXPECT_FALSE(opened->Payload.has_value());
  deny.Payload = payload();
  EXPECT_EQ(text(SignLeaseGrant(deny)), "zvv1 bad_request: a deny carries no values or expiry");
  Object withEnd = d.JSONValue().as_object();
  withEnd["expires_at"] = kTS + 5;
  EXPECT_EQ(text(ParseLeaseGrant(Value(withEnd))), "zvv1 bad_request: lease grant has an unknown field");
  Object noDecision = d.JSONValue().as_object();
  noDecision.erase("decision");
  EXPECT_EQ(text(ParseLeaseGrant(Value(noDecision))), "zvv1 bad_request: lease grant.decision has an unsupported value");
  // A grant for another request body of the same lease is refused.
  LeaseRequestInput in = input();
  in.Nonce = std::string(24, '\x17');
  const LeaseRequest other = SealLeaseRequest(in).value();
  const LeaseGrant g = SignLeaseGrant(grantInput(r)).value();
  EXPECT_EQ(text(VerifyLeaseGrant(g.JSONValue(), other.JSONValue())),
            "zvv1 bad_request: lease grant binds another request body");
}

TEST(LeaseDocuments, SealKeyFingerprintIsLowerHexOfTheKey) {
  // The result is a SHA-256 digest of the key, not the key bytes themselves: 64 hex digits after
  // the prefix, in lower case.
  const std::string fp = SealKeyFingerprint(std::string(32, '\0'));
  EXPECT_EQ(fp, "sha256:66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

// The id is typed as a bare argument after the sandbox prints it; drawn
// fresh it never begins with "-", where it would read as flags. Enough
// draws that a leading "-" (one in 64) would all but surely show.
TEST(LeaseDocuments, AFreshLeaseIdNeverBeginsWithADash) {
  LeaseRequestInput in = input();
  in.LeaseID.reset();
  // At one in 64, 2000 draws would show about 31 leading dashes without the rule. The id is the
  // only field drawn anew; its 22 characters are 16 bytes.
  for (int i = 0; i < 2000; ++i) {
    LeaseRequest r = SealLeaseRequest(in).value();
    ASSERT_EQ(r.LeaseID.size(), 22u);
    ASSERT_NE(r.LeaseID[0], '-') << r.LeaseID;
  }
}

}  // namespace
}  // namespace zv::zvv1lease
