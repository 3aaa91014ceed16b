/*
 * Builds signed request proofs with BuildProof, takes them apart again, and reads log positions
 * with ParseLogPosition. A proof is base64 payload text, a dot, and a detached signature made with
 * the caller's seed. The first test decodes the payload, compares it byte for byte and verifies
 * the signature with the public key of the same seed. The two table tests compare Outcome strings,
 * so the wording of a refusal is part of what is checked.
 */
#include "secrets/zvv1/proof.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/changelog.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;

// BuildProof takes a seed of 32 bytes; the "short" row in Refusals shows what any other use gets
// back.
const std::string kSeed = Fill(32, 7);
// An ID of 22 unpadded base64 characters carries the 16 bytes that BuildProof asks for. Passing it
// pins the one value that would otherwise change from call to call.
const std::string kJti = "AAECAwQFBgcICQoLDA0ODw";

TEST(TransportProofs, SignedOverTheCanonicalPayload) {
  auto p = BuildProof("GET", "https://vault.example/v1/items", 1700000000000, "tok", "", kSeed, kJti);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  size_t dot = p->find('.');
  ASSERT_NE(dot, std::string::npos);
  auto payload = B64Decode(p->substr(0, dot));
  ASSERT_TRUE(payload.ok());
  // The expected text has its keys in sorted order and no spaces. Token and body appear only as
  // hashes, and an empty body still gets a "bh" entry, the hash of "".
  EXPECT_EQ(*payload, "{\"ath\":\"" + SHA256B64("tok") + "\",\"bh\":\"" + SHA256B64("") +
                          "\",\"htm\":\"GET\",\"htu\":\"https://vault.example/v1/items\",\"jti\":\"" + kJti +
                          "\",\"ts\":1700000000000}");
  // The signature is checked against the parsed JSON value under kCtxProof, not against the base64
  // text before the dot.
  auto tree = CJSONParse(*payload);
  ASSERT_TRUE(tree.ok());
  EXPECT_TRUE(VerifyDetached(kCtxProof, *tree, p->substr(dot + 1), *SignPublicKey(kSeed)));
  // Deterministic for fixed inputs; fresh ids otherwise.
  EXPECT_EQ(*BuildProof("GET", "https://vault.example/v1/items", 1700000000000, "tok", "", kSeed, kJti), *p);
  // With the last argument left out, each call picks its own ID, so equal inputs still give a
  // different payload and a different signature.
  auto f1 = BuildProof("GET", "u", 1, "tok", "", kSeed);
  auto f2 = BuildProof("GET", "u", 1, "tok", "", kSeed);
  ASSERT_TRUE(f1.ok() && f2.ok());
  EXPECT_NE(f1->substr(0, f1->find('.')), f2->substr(0, f2->find('.')));
  EXPECT_NE(f1->substr(f1->find('.')), f2->substr(f2->find('.')));
  // The ID is pinned here, so a difference can come only from the one changed letter in the body,
  // or in the token on the next line.
  EXPECT_NE(*BuildProof("POST", "u", 1, "tok", "body", kSeed, kJti), *BuildProof("POST", "u", 1, "tok", "bodz", kSeed, kJti));
  EXPECT_NE(*BuildProof("POST", "u", 1, "tok", "body", kSeed, kJti), *BuildProof("POST", "u", 1, "toj", "body", kSeed, kJti));
}

TEST(TransportProofs, Refusals) {
  struct Case {
    std::string method, url;
    int64_t ts;
    // Either "ok" or the error code followed by its message. Limits are tested from both sides: a
    // method of 16 letters passes and 17 fail, a URL of 2048 characters passes and 2049 fail.
    std::string seed, jti, want;
  } cases[] = {
      {"get", "u", 1, kSeed, kJti, "bad_request proof.htm must be an uppercase method"},
      {"GET1", "u", 1, kSeed, kJti, "bad_request proof.htm must be an uppercase method"},
      {"ABCDEFGHIJKLMNOPQ", "u", 1, kSeed, kJti, "bad_request proof.htm must be a string of length 1..16"},
      {"ABCDEFGHIJKLMNOP", "u", 1, kSeed, kJti, "ok"},
      {"", "u", 1, kSeed, kJti, "bad_request proof.htm must be a string of length 1..16"},
      {"GET", std::string(2049, 'u'), 1, kSeed, kJti, "bad_request proof.htu must be a string of length 1..2048"},
      {"GET", std::string(2048, 'u'), 1, kSeed, kJti, "ok"},
      {"GET", "u", -1, kSeed, kJti, "bad_request proof.ts must be an integer in [0, 9007199254740991]"},
      {"GET", "u", 1, kSeed, "AAAA", "bad_request proof.jti must be 16 bytes"},
      {"GET", "u", 1, "short", kJti, "bad_request secret key must be 32 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(BuildProof(c.method, c.url, c.ts, "tok", "", c.seed, c.jti)), c.want) << c.method << " " << c.ts;
}

TEST(LogPositions, Reader) {
  std::string head = B64Encode(Fill(32, 1));
  struct Case {
    // These are JSON values rather than native types so that a row can pass Value() for a field
    // that holds no number or string. Position 0 goes only with the head "", and position 3 only
    // with a head of 32 bytes.
    Value seq, head;
    std::string want;
  } cases[] = {
      {0, "", "ok"},
      {0, head, "bad_request from.log_head must be \"\" at position 0"},
      {0, Value(), "bad_request from.log_head must be \"\" at position 0"},
      {3, head, "ok"},
      {3, B64Encode(Fill(31, 1)), "bad_request from.log_head must be 32 bytes"},
      {3, "", "bad_request from.log_head must be 32 bytes"},
      {Value(), head, "bad_request from.log_seq must be an integer in [0, 9007199254740991]"},
  };
  // The two names passed in are what the messages quote, so a caller can report its own field
  // paths.
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(ParseLogPosition(c.seq, c.head, "from.log_seq", "from.log_head")), c.want);
  auto p = ParseLogPosition(3, head, "s", "h");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Seq, 3);
  // The head is kept as the base64 text it came in, not as decoded bytes.
  EXPECT_EQ(p->Head, head);
}

}  // namespace
}  // namespace zv::zvv1
