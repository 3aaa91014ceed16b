#include <gtest/gtest.h>

#include "core/vendrasource/client.h"
#include "base/strutil/strutil.h"
#include "core/vendrasource/registry_fixture.h"

namespace zv::vendrasource {
namespace {

using fixture::RegistryTest;
using fixture::StandinRequest;
using fixture::StandinResponse;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

const std::string kKit = "/api/v1/kits/@me/kit";
const std::string kRev = "rev_0123456789abcdef0123456789abcdef0123";

// Counts how often the token was asked for.
class CountingTokens : public TokenSource, public OwnerTokenSource {
 public:
  Result<std::string> Token(const ctx::Context&) override {
    ++reads;
    return std::string("kit-token");
  }
  Result<std::string> OwnerToken(const ctx::Context&) override {
    ++reads;
    return std::string("owner-key");
  }
  // Shared by both token kinds, so a zero proves that neither the kit token nor the owner key was
  // read.
  int reads = 0;
};

class KitTest : public RegistryTest {
 protected:
  // Held by shared_ptr so that the client and the test look at the same counter.
  std::shared_ptr<CountingTokens> tokens_ = std::make_shared<CountingTokens>();
};

TEST_F(KitTest, RefusesBadNamesAndBodiesBeforeReadingAToken) {
  std::unique_ptr<Client> c = NewClient(tokens_);
  // In turn: a dot, an underscore, a missing @, an upper-case handle and an empty name.
  for (const std::string name : {"@me/my.kit", "@me/my_kit", "me/kit", "@Me/kit", "@me/"}) {
    Result<KitSummary> r = c->KitGet(Bg(), name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), "vendrasource: \"" + name + "\" is not a personal kit name @<handle>/<name>");
    EXPECT_FALSE(c->KitDelete(Bg(), name).ok()) << name;
  }
  EXPECT_TRUE(ValidateKitName("@me/my-kit-2").ok());

  // The body is the document plus its frame: make the whole 1114113 bytes.
  const std::string frame = R"({"expectedGeneration":1,"idempotencyKey":"key-12345","document":""})";
  // The frame already counts the two quotes of the empty document, and each 'a' is one unescaped
  // byte in JSON. Filling it with kMaxKitBody + 1 - frame.size() letters therefore gives 1114112 +
  // 1 = 1114113 bytes. A change to the generation or the key changes the frame and must be made in
  // both places.
  const json::Value doc(std::string(kMaxKitBody + 1 - frame.size(), 'a'));
  Result<StoredRevision> big = c->KitStoreRevision(Bg(), "@me/kit", 1, "key-12345", doc);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "vendrasource: the request body is 1114113 bytes, over the Vendra cap of 1114112");
  EXPECT_FALSE(c->KitStoreRevision(Bg(), "@me/kit", 1, "short", json::Value()).ok());
  // The digest is not what fails here, since other tests send one just as short; "rev-1" lacks the
  // shape of kRev.
  EXPECT_FALSE(c->KitActivate(Bg(), "@me/kit", 1, "rev-1", "sha256:x").ok());
  EXPECT_EQ(tokens_->reads, 0);
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(KitTest, TheSummaryETagMustNameItsGeneration) {
  const std::string body = R"({"kit":"@me/kit","visibility":"private","generation":12,"effectiveRevision":null})";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  };
  // A missing ETag is accepted, but one that is present must be the quoted generation of the body:
  // 12 needs "g12" with its quotes.
  const std::vector<Case> cases = {
      {"quoted", {{"ETag", "\"g12\""}}, true},
      {"absent", {}, true},
      {"unquoted", {{"ETag", "g12"}}, false},
      {"other generation", {{"ETag", "\"g11\""}}, false},
  };
  for (const Case& tc : cases) {
    StandinResponse r{200, "application/json", body};
    r.headers = tc.headers;
    Route(kKit, r);
    std::unique_ptr<Client> c = NewClient(tokens_);
    Result<KitSummary> got = c->KitGet(Bg(), "@me/kit");
    EXPECT_EQ(got.ok(), tc.ok) << tc.name << ": " << (got.ok() ? "" : got.error().Message());
    if (got.ok()) {
      EXPECT_EQ(got->Generation, 12);
      EXPECT_FALSE(got->EffectiveRevision.has_value());
    } else {
      EXPECT_NE(got.error().Message().find("the kit summary names generation 12 but its ETag is"), std::string::npos);
    }
  }
}

TEST_F(KitTest, MapsTheRegistrysRefusals) {
  struct Case {
    std::string name;
    StandinResponse resp;
    std::string code;  // "kit" for a KitError
    std::string message;
  };
  // The first rows show the fallbacks: a 412 without a body still becomes a KitError with the code
  // kit.generation_conflict, and reasons are joined with "; " inside parentheses. A 404 splits on
  // its code, so a disabled feature is not mistaken for a missing kit.
  const std::vector<Case> cases = {
      {"412 without a body", {412, "application/json", ""}, "kit", "Vendra answered 412 kit.generation_conflict"},
      {"412 with a code", {412, "application/json", R"({"error":{"code":"kit.stale","message":"m","reasons":["a","b"]}})"},
       "kit", "Vendra answered 412 kit.stale: m (a; b)"},
      {"413", {413, "application/json", ""}, "source.untrusted", "Vendra answered 413: unexpected status"},
      {"disabled", {404, "application/json", R"({"error":{"code":"kit.api_disabled"}})"}, "source.unsupported",
       "personal kits are not enabled for your account yet"},
      {"not found", {404, "application/json", ""}, "source.not_found", "no such personal kit"},
      {"token in a message", {400, "application/json", R"({"error":{"code":"bad","message":"kit-token is bad"}})"},
       "kit", "[REDACTED] is bad"},
  };
  for (const Case& tc : cases) {
    Route(kKit + "/activate", tc.resp);
    std::unique_ptr<Client> c = NewClient(tokens_);
    Result<ActivatedRevision> got = c->KitActivate(Bg(), "@me/kit", 3, kRev, "sha256:d");
    ASSERT_FALSE(got.ok()) << tc.name;
    if (tc.code == "kit") {
      EXPECT_NE(KitErrorOf(got.error()), nullptr) << tc.name;
    } else {
      EXPECT_EQ(skillsource::CodeOf(got.error()), tc.code) << tc.name;
    }
    EXPECT_NE(got.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << got.error().Message();
    // Checked on every row, so the sentinel must match the disabled answer and none of the others.
    EXPECT_EQ(errors::Is(got.error(), ErrKitAPIDisabled()), tc.name == "disabled") << tc.name;
    // The registry may echo the token in its message; the error text must not pass it on.
    EXPECT_EQ(got.error().Message().find("kit-token"), std::string::npos) << tc.name;
  }
  EXPECT_EQ(requests().back().body,
            R"({"expectedGeneration":3,"revisionId":")" + kRev + R"(","approval":{"revisionDigest":"sha256:d"}})");
}

TEST_F(KitTest, ChecksWhatTheRegistryAnswers) {
  std::vector<std::string> warnings;
  // Every eighth of the 40 entries, five in all, is a lone control character, which leaves 35
  // ordinary warnings. That is still more than the 32 expected below, so the limit applies even
  // when the control entries do not count.
  for (int i = 0; i < 40; ++i) warnings.push_back(i % 8 == 0 ? "\"\\u0007\"" : "\"w" + std::to_string(i) + "\"");
  Route(kKit + "/revisions",
        {201, "application/json",
         R"({"revision":{"id":")" + kRev + R"(","number":2},"generation":4,"replayed":true,"warnings":[)" +
             strutil::Join(warnings, ",") + "]}"});
  std::unique_ptr<Client> c = NewClient(tokens_);
  Result<StoredRevision> stored =
      c->KitStoreRevision(Bg(), "@me/kit", 3, "key-12345", *json::Decode(R"({"b": 1, "a": [true]})"));
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(stored->Warnings.size(), 32u);
  EXPECT_TRUE(stored->Replayed);
  // The document keeps its key order, b before a, and loses only its spacing.
  EXPECT_EQ(requests().back().body,
            R"({"expectedGeneration":3,"idempotencyKey":"key-12345","document":{"b":1,"a":[true]}})");

  // A 200 is not enough: the id in the answer must be the revision that was asked for.
  Route(kKit + "/activate", {200, "application/json", R"({"effectiveRevisionId":"rev_other","generation":5})"});
  Result<ActivatedRevision> act = c->KitActivate(Bg(), "@me/kit", 4, kRev, "sha256:d");
  ASSERT_FALSE(act.ok());
  EXPECT_NE(act.error().Message().find("Vendra activated \"rev_other\", not the requested revision"), std::string::npos);

  Route(kKit + "/lock", {200, "application/json", R"({"lock":{"v":1},"documents":[]})"});
  Result<KitLock> lock = c->KitLockOf(Bg(), "@me/kit", kRev);
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().Message().find("the lock answer carries no revision document"), std::string::npos);
  EXPECT_EQ(requests().back().query, "revision=" + kRev);

  // The deletedAt time has no zone while restoreDeadline ends in Z, so the first is what makes the
  // answer malformed.
  Route(kKit + "/delete", {200, "application/json",
                           R"({"kit":"@me/kit","deletedAt":"2026-01-01T10:00:00","restoreDeadline":"2026-02-01T10:00:00Z"})"});
  Result<KitDeletion> del = c->KitDelete(Bg(), "@me/kit");
  ASSERT_FALSE(del.ok());
  EXPECT_NE(del.error().Message().find("Vendra answered a malformed delete of @me/kit"), std::string::npos);
  // Deleting presents the owner key, not the ordinary kit token.
  EXPECT_EQ(requests().back().Header("authorization"), "Bearer owner-key");
}

TEST_F(KitTest, AnOwnerRefusalSaysWhoMayUnpublish) {
  Route(kKit + "/delete", {401, "application/json", R"({"error":{"code":"invalid_token"}})"});
  std::unique_ptr<Client> c = NewClient(tokens_);
  Result<KitDeletion> del = c->KitDelete(Bg(), "@me/kit");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(skillsource::CodeOf(del.error()), "source.unauthorized");
  EXPECT_NE(del.error().Message().find("only for its owner with an unscoped Vendra API key"), std::string::npos);
  bool cause = false;  // the registry's own refusal stays in the chain
  // The outermost error is skipped by address, so only a wrapped cause can satisfy the check.
  // Without that, a refusal text copied into the top message would pass too.
  errors::Walk(del.error(), [&](const Error& e) {
    cause = cause || (&e != &del.error() && e.Message().find("Vendra answered 401 invalid_token") != std::string::npos);
    return false;
  });
  EXPECT_TRUE(cause);
  EXPECT_EQ(requests().size(), 1u);  // never renewed
}

}  // namespace
}  // namespace zv::vendrasource
