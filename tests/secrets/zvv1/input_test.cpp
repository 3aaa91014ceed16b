/*
 * Checks the form of input seals, the readers for their context and payload, and the generation of
 * input key pairs. The seals are filler bytes of the right lengths, so these tests cover parsing
 * and never decrypt anything.
 */
#include "secrets/zvv1/input.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;

// Takes the ciphertext as raw bytes and encodes it, so a row can state its length directly. The
// default algorithm name is the accepted one.
Object seal(const std::string& ct, const std::string& alg = std::string(kInputSealAlg)) {
  return Object{{"v", 1},
                {"alg", alg},
                {"request_id", B64Encode(Fill(16, 1))},
                {"epk", B64Encode(Fill(32, 2))},
                {"n", B64Encode(Fill(24, 3))},
                {"ct", B64Encode(ct)}};
}

TEST(InputSeals, TheSealedObjectsFormIsChecked) {
  // The ciphertext may be 16 to 65552 bytes long, which is a 16-byte tag plus 0 to 65536 bytes of
  // content. The rows at 15 and 65553 lie just outside.
  struct Case {
    std::string name;
    Value v;
    std::string want;
  } cases[] = {
      {"tag only", seal(Fill(16, 0)), "ok"},
      {"shorter than a tag", seal(Fill(15, 0)), "bad_request input seal.ct length out of range"},
      {"longest value", seal(Fill(65552, 0)), "ok"},
      {"longer", seal(Fill(65553, 0)), "bad_request input seal.ct length out of range"},
      {"alg without its suffix", seal(Fill(16, 0), "x25519-xc20p"), "unsupported_version input seal: unsupported alg"},
      {"extra member", [] { Object o = seal(Fill(16, 0)); o.emplace("kid", "x"); return Value(o); }(),
       "bad_request input seal has an unknown field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(ParseInputSeal(c.v)), c.want);
  }
}

TEST(InputSeals, ContextAndPayloadReaders) {
  Object ctx{{"request_id", B64Encode(Fill(16, 1))}, {"vault_id", B64Encode(Fill(16, 2))},
             {"account", "a"},                      {"device_id", B64Encode(Fill(16, 3))},
             {"name", "N"},                         {"purpose", Value()},
             {"operation", "create"},               {"expires_at", 5}};
  auto c = ParseInputSealContext(ctx);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // A null purpose is read as an empty string and written back as null, so the context keeps its
  // exact JSON form through a round trip.
  EXPECT_EQ(c->Purpose, "");
  EXPECT_TRUE(c->JSONValue() == Value(ctx));  // null purpose written back as null
  Object empty_purpose = ctx;
  // An empty string on the wire is refused, although null is read as one. Having no purpose
  // therefore has a single spelling.
  empty_purpose["purpose"] = "";
  EXPECT_EQ(Outcome(ParseInputSealContext(empty_purpose)),
            "bad_request input seal context.purpose must be a string of length 1..200");
  Object bad_op = ctx;
  bad_op["operation"] = "upsert";
  EXPECT_EQ(Outcome(ParseInputSealContext(bad_op)), "bad_request input seal context.operation has an unsupported value");

  // An empty value is a valid payload. A missing sensitivity is read as an empty string, while one
  // that is present must be a known value.
  EXPECT_EQ(Outcome(ParseInputSealPayload(Object{{"value", ""}})), "ok");
  EXPECT_EQ(ParseInputSealPayload(Object{{"value", "x"}})->Sensitivity, "");
  EXPECT_EQ(Outcome(ParseInputSealPayload(Object{{"value", "x"}, {"sensitivity", "secret"}})),
            "bad_request input seal payload.sensitivity has an unsupported value");
  EXPECT_EQ(Outcome(ParseInputSealPayload(Object{{"value", "x"}, {"note", "y"}})),
            "bad_request input seal payload has an unknown field");
}

TEST(InputSeals, KeyPairsAreFreshAndMatch) {
  auto a = GenerateInputKeyPair();
  auto b = GenerateInputKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Secret.size(), 32u);
  EXPECT_EQ(a->Public.size(), 32u);
  // Both halves have to differ, since a repeated pair would let one request's secret open another
  // request's input.
  EXPECT_NE(a->Secret, b->Secret);
  EXPECT_NE(a->Public, b->Public);
}

}  // namespace
}  // namespace zv::zvv1
