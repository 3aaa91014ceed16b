/*
 * Checks approval requests, the subject sealed inside them and the signed decisions on them, from
 * sealing through signing to opening and verifying. The builders fix keys, ids, times and nonce,
 * so a sealed request comes out the same whenever it is built and failures can be compared as full
 * text. A requester seals the subject under the vault key and signs the request; an approver signs
 * a decision that is tied to that exact request body. Most refusals are listed in case tables
 * beside the expected error.
 */
#include "secrets/zvv1approval/approval.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1approval {
namespace {

using zvv1::Object;

// Each key is filled with a byte of its own, so passing the wrong one cannot go unnoticed.
const std::string kVaultKey(32, '\x42');
const std::string kOtherKey(32, '\x43');
const std::string kSeed(32, '\x07');
const std::string kApproverSeed(32, '\x08');
std::string id(int n) { return zvv1::B64Encode(std::string(16, static_cast<char>(n))); }
std::string pubOf(const std::string& seed) { return zvv1::B64Encode(zvv1::SignPublicKey(seed).value()); }
const std::string kFP = "sha256:" + std::string(64, 'a');

ApprovalSubject subject() {
  ApprovalSubject s;
  s.Secret = "API_KEY";
  s.Agent = "claude-code";
  s.Fingerprint = kFP;
  s.Purpose = "deploy";
  s.MaxTTLS = 3600;
  return s;
}

ApprovalRequestInput input() {
  ApprovalRequestInput in;
  in.VaultKey = kVaultKey;
  in.SignSeed = kSeed;
  in.VaultID = id(1);
  in.KeyEpoch = 1;
  // The requester id is derived from the key that signs, so changing SignSeed alone would leave
  // the two apart.
  in.Requester = zvv1::Kid(zvv1::SignPublicKey(kSeed).value());
  in.RequestID = id(2);
  in.TS = 1'000'000;
  // 3,600,000 after TS; the decision table below tests the edges of exactly this span, so both
  // must change together.
  in.ExpiresAt = 4'600'000;
  in.Subject = subject();
  in.Nonce = std::string(24, '\x05');
  return in;
}

ApprovalRequest sealed() { return SealApprovalRequest(input()).value(); }

std::string approverID() { return zvv1::Kid(zvv1::SignPublicKey(kApproverSeed).value()); }

// The error of r as its printed text.
template <typename T>
std::string text(const Result<T>& r) {
  // Message() yields prefix, code and text together, as in "zvv1 bad_request: ...", so the tables
  // pin the code as well as the wording.
  return r.ok() ? std::string("<ok>") : r.error().Message();
}

TEST(ApprovalDocuments, SealingWithFixedInputsIsDeterministicAndOpens) {
  ApprovalRequest a = sealed();
  ApprovalRequest b = sealed();
  EXPECT_EQ(a.Ct, b.Ct);
  EXPECT_EQ(a.Sig, b.Sig);
  EXPECT_EQ(ApprovalRequestDigest(a.JSONValue()).value(), ApprovalRequestDigest(b.JSONValue()).value());
  auto opened = OpenApprovalRequest(kVaultKey, a.JSONValue(), id(1), pubOf(kSeed));
  ASSERT_TRUE(opened.ok()) << text(opened);
  EXPECT_EQ(opened->Subject.Secret, "API_KEY");
  EXPECT_EQ(opened->Subject.Purpose, "deploy");
  EXPECT_EQ(opened->Subject.Project, "");
  // Another request id gives another subject key, so another ciphertext.
  ApprovalRequestInput in = input();
  in.RequestID = id(3);
  EXPECT_NE(SealApprovalRequest(in)->Ct, a.Ct);
}

TEST(ApprovalDocuments, OpeningRefusesEveryTamperedPart) {
  const ApprovalRequest r = sealed();
  struct Case {
    const char* name;
    std::function<Value()> doc;
    std::string key, vault, pub, want;
  };
  // Edits a copy without signing again, so the stored signature no longer covers the changed
  // member.
  auto with = [&](const char* member, Value v) {
    Object o = r.JSONValue().as_object();
    o[member] = std::move(v);
    return Value(o);
  };
  // In the last row vault, signer and document are all right, so the failure comes from decryption
  // with the wrong key and not from the signature.
  const std::vector<Case> cases = {
      {"another vault expected", [&] { return r.JSONValue(); }, kVaultKey, id(9), pubOf(kSeed),
       "zvv1 bad_request: approval request belongs to another vault"},
      {"another signer", [&] { return r.JSONValue(); }, kVaultKey, id(1), pubOf(kApproverSeed),
       "zvv1 invalid_signature: zvv1/approval-request: signature verification failed"},
      {"a later expiry", [&] { return with("expires_at", int64_t{4'600'001}); }, kVaultKey, id(1), pubOf(kSeed),
       "zvv1 invalid_signature: zvv1/approval-request: signature verification failed"},
      {"the key of another epoch", [&] { return r.JSONValue(); }, kOtherKey, id(1), pubOf(kSeed),
       "zvv1 decrypt_failed: AEAD authentication failed"},
  };
  for (const Case& c : cases) {
    auto got = OpenApprovalRequest(c.key, c.doc(), c.vault, c.pub);
    EXPECT_EQ(text(got), c.want) << c.name;
  }
}

TEST(ApprovalDocuments, ReadersRefuseWithFixedTexts) {
  const Value req = sealed().JSONValue();
  // A value replaces the member and nullopt removes it. The signature goes stale either way, which
  // does not matter: the reader is given no key and checks only the form.
  auto reqWith = [&](const char* member, std::optional<Value> v) {
    Object o = req.as_object();
    if (v) {
      o[member] = *v;
    } else {
      o.erase(member);
    }
    return Value(o);
  };
  Value subj = subject().JSONValue();
  auto subjWith = [&](const char* member, Value v) {
    Object o = subj.as_object();
    o[member] = std::move(v);
    return Value(o);
  };
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"request without alg, with an unknown member",
       [&] { return text(ParseApprovalRequest(reqWith("alg", std::nullopt))); },
       "zvv1 unsupported_version: approval request: unsupported alg"},
      {"request v 2", [&] { return text(ParseApprovalRequest(reqWith("v", int64_t{2}))); },
       "zvv1 unsupported_version: approval request: unsupported version"},
      {"ct of 15 bytes", [&] { return text(ParseApprovalRequest(reqWith("ct", zvv1::B64Encode(std::string(15, 'c'))))); },
       "zvv1 bad_request: approval request.ct length out of range"},
      {"ct of 16401 bytes",
       [&] { return text(ParseApprovalRequest(reqWith("ct", zvv1::B64Encode(std::string(16401, 'c'))))); },
       "zvv1 bad_request: approval request.ct length out of range"},
      {"expires_at equal to ts", [&] { return text(ParseApprovalRequest(reqWith("expires_at", int64_t{1'000'000}))); },
       "zvv1 bad_request: approval request.expires_at must be after ts"},
      {"empty project", [&] { return text(ParseApprovalSubject(subjWith("project", ""))); },
       "zvv1 bad_request: approval subject.project must be a string of length 1..1024"},
      {"upper-case hex in the fingerprint",
       [&] { return text(ParseApprovalSubject(subjWith("fingerprint", "sha256:" + std::string(63, 'a') + "A"))); },
       "zvv1 bad_request: approval subject.fingerprint must be sha256:<64 hex>"},
      {"a fingerprint of 70 bytes",
       [&] { return text(ParseApprovalSubject(subjWith("fingerprint", "sha256:" + std::string(63, 'a')))); },
       "zvv1 bad_request: approval subject.fingerprint must be 71..71 bytes of printable ASCII"},
      {"a secret of 2049 characters above the BMP",
       [&] {
         std::string s;
         // Lengths count UTF-16 units. This character lies above the BMP and takes two, so 2049 of
         // them make 4098 and exceed 4096, though there are far fewer than 4096 characters; 4096
         // plain letters in the next row just fit.
         for (int i = 0; i < 2049; ++i) s += "\xF0\x9F\x94\x91";
         return text(ParseApprovalSubject(subjWith("secret", s)));
       },
       "zvv1 bad_request: approval subject.secret must be a string of length 1..4096"},
      {"a secret of 4096 BMP characters", [&] { return text(ParseApprovalSubject(subjWith("secret", std::string(4096, 's')))); },
       "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

TEST(ApprovalDocuments, SealingRefusesASubjectOverItsCanonicalLimit) {
  ApprovalRequestInput in = input();
  // Every member within its own limit, the whole above 16384 bytes.
  in.Subject.Secret = std::string(4096, 's');
  in.Subject.Project = std::string(1024, 'p');
  in.Subject.Reason = std::string(500, 'r');
  // The length stays 4096, so the member's own rule still passes, but the canonical form needs
  // 4096 * 6 = 24576 bytes for this member alone, above 16384. Plain letters in all three members
  // would take about 5600 and stay well under the limit.
  for (int i = 0; i < 4096; ++i) in.Subject.Secret[i] = '\x01';  // escaped as \u0001: 6 bytes each
  auto got = SealApprovalRequest(in);
  EXPECT_EQ(text(got), "zvv1 bad_request: approval subject exceeds 16384 bytes");
}

TEST(ApprovalDecisions, LifetimeCeilingAndShapeAsATable) {
  const ApprovalRequest r = sealed();
  const Value req = r.JSONValue();
  const std::string pub = pubOf(kApproverSeed);
  // A decision counts from the request's ts inclusive to expires_at exclusive: 1,000,000 and
  // 4,599,999 pass, 999,999 and 4,600,000 do not. max is the ceiling in seconds handed to the
  // verifier, and 0 means none, so 2592000 passes there.
  struct Case {
    const char* name;
    std::string word;
    int64_t ttl, ts, max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"at the request's ts", "allow_once", 0, 1'000'000, 3600, "<ok>"},
      {"just before expires_at", "allow_ttl", 600, 4'599'999, 3600, "<ok>"},
      {"at expires_at", "allow_once", 0, 4'600'000, 3600,
       "zvv1 bad_request: approval decision is outside the request lifetime"},
      {"before the request", "deny", 0, 999'999, 3600,
       "zvv1 bad_request: approval decision is outside the request lifetime"},
      {"ttl_s above max_ttl_s", "allow_ttl", 3601, 2'000'000, 3600,
       "zvv1 bad_request: approval decision exceeds the requested max_ttl_s"},
      {"no ceiling", "allow_ttl", 2592000, 2'000'000, 0, "<ok>"},
  };
  for (const Case& c : cases) {
    auto d = SignApprovalDecision(kApproverSeed, req, c.word, c.ttl, c.ts, approverID());
    // Signing has to succeed for the refused rows too: lifetime and ceiling are enforced when a
    // decision is verified, not when it is made. A caller that only signs gets no such check.
    ASSERT_TRUE(d.ok()) << c.name << ": " << text(d);
    EXPECT_EQ(text(VerifyApprovalDecision(d->JSONValue(), req, pub, c.max)), c.want) << c.name;
  }

  // The allowed members depend on the decision word: ttl_s is an unknown field for allow_once and
  // a required one for allow_ttl. Both documents are edited after signing, so the reader must
  // refuse them by form.
  auto once = SignApprovalDecision(kApproverSeed, req, "allow_once", 0, 2'000'000, approverID()).value();
  Object withTTL = once.JSONValue().as_object();
  withTTL["ttl_s"] = int64_t{600};
  EXPECT_EQ(text(ParseApprovalDecision(Value(withTTL))), "zvv1 bad_request: approval decision has an unknown field");
  auto ttl = SignApprovalDecision(kApproverSeed, req, "allow_ttl", 600, 2'000'000, approverID()).value();
  Object noTTL = ttl.JSONValue().as_object();
  noTTL.erase("ttl_s");
  EXPECT_EQ(text(ParseApprovalDecision(Value(noTTL))), "zvv1 bad_request: approval decision.ttl_s is required");
  Object stringV = once.JSONValue().as_object();
  stringV["v"] = "1";
  EXPECT_EQ(text(ParseApprovalDecision(Value(stringV))),
            "zvv1 unsupported_version: approval decision: unsupported version");
  // 0 stands for no ttl in this call, which is wrong for allow_ttl, and a non-zero value is wrong
  // for deny. 59 below passes that rule and fails the range instead.
  EXPECT_EQ(text(SignApprovalDecision(kApproverSeed, req, "allow_ttl", 0, 2'000'000, approverID())),
            "zvv1 bad_request: ttl_s is required for allow_ttl and refused otherwise");
  EXPECT_EQ(text(SignApprovalDecision(kApproverSeed, req, "deny", 60, 2'000'000, approverID())),
            "zvv1 bad_request: ttl_s is required for allow_ttl and refused otherwise");
  EXPECT_EQ(text(SignApprovalDecision(kApproverSeed, req, "allow_ttl", 59, 2'000'000, approverID())),
            "zvv1 bad_request: approval decision.ttl_s must be an integer in [60, 2592000]");
}

TEST(ApprovalDecisions, ADecisionBindsTheExactRequestBody) {
  const Value req = sealed().JSONValue();
  auto d = SignApprovalDecision(kApproverSeed, req, "allow_once", 0, 2'000'000, approverID()).value();
  // The same ids, sealed again under another nonce: another body.
  ApprovalRequestInput in = input();
  // The nonce alone changes, yet the ciphertext and so the body differ; matching ids are not
  // enough for a decision to carry over.
  in.Nonce = std::string(24, '\x06');
  const Value resealed = SealApprovalRequest(in)->JSONValue();
  EXPECT_EQ(text(VerifyApprovalDecision(d.JSONValue(), resealed, pubOf(kApproverSeed), 0)),
            "zvv1 bad_request: approval decision binds another request body");
  EXPECT_EQ(text(VerifyApprovalDecision(d.JSONValue(), req, pubOf(kSeed), 0)),
            "zvv1 invalid_signature: zvv1/approval-decision: signature verification failed");
}

}  // namespace
}  // namespace zv::zvv1approval
