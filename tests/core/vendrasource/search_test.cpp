/*
 * Runs registry searches against a fixture that serves fixed answers and records requests, name
 * lookups and sleeps. A test sets a route, builds a client, searches, and then checks both the
 * hits and what was sent. Bad input has to be stopped before a request leaves, while odd values
 * inside a valid answer are blanked or shortened without losing the hit. The last test calls the
 * text-shortening helper directly.
 */
#include <gtest/gtest.h>

#include "core/vendrasource/client.h"
#include "base/strutil/strutil.h"
#include "core/vendrasource/registry_fixture.h"

namespace zv::vendrasource {
namespace {

using fixture::RegistryTest;
using fixture::StandinResponse;

// The context is built on first use and lives until the program ends, so the returned reference
// stays valid in every test.
const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// An empty identity leaves the member out altogether instead of sending an empty string. The
// "extra" member is there to show that members the client does not use do no harm.
std::string Result_(const std::string& identity, const std::string& description = "d") {
  json::Object o{{"slug", "s"}, {"name", "n"}, {"description", description}, {"author", "a"},
                 {"category", "c"}, {"risk_label", "low"}, {"is_paid", true}, {"extra", 1}};
  if (!identity.empty()) o.Set("identity", identity);
  return json::Compact(json::Value(o));
}

// The items are joined as raw JSON text without quoting, so each must already be a complete JSON
// value.
std::string Listing(const std::vector<std::string>& results) {
  return R"({"results":[)" + strutil::Join(results, ",") + "]}";
}

// Deriving an empty class gives these tests their own suite name while they reuse the fixture's
// set-up.
class SearchTest : public RegistryTest {};

TEST_F(SearchTest, SendsNoCredentialAndKeepsTheRegistryOrder) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(Result_("@acme/tool" + std::to_string(i)));
  Route("/api/search", {200, "application/json", Listing(twelve)});
  std::unique_ptr<Client> c = NewClient(std::make_shared<StaticToken>("secret-token"));
  Result<std::vector<SearchHit>> hits = c->Search(Bg(), "pdf tables", 5);
  ASSERT_TRUE(hits.ok()) << hits.error().Message();
  // The registry sends twelve results although five were asked for, so the client has to apply the
  // limit itself. It keeps the first five, tool0 to tool4, in the order received.
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ((*hits)[0].Identity, "@acme/tool0");
  EXPECT_EQ((*hits)[4].Identity, "@acme/tool4");
  EXPECT_EQ((*hits)[0].RiskLabel, "low");
  EXPECT_TRUE((*hits)[0].Paid);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].query, "limit=5&q=pdf+tables");
  // The client was given a token, yet the recorded request carries no authorization value.
  EXPECT_EQ(requests()[0].Header("authorization"), "");

  // Never cached: the same search asks again.
  ASSERT_TRUE(c->Search(Bg(), "pdf tables", 10).ok());
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].query, "limit=10&q=pdf+tables");
}

TEST_F(SearchTest, RefusesBadQueriesAndLimitsBeforeSending) {
  struct Case {
    std::string query;
    int limit;
    std::string message;
  };
  const std::string queryError = "the search query must be lowercase keywords of at most 128 bytes";
  const std::string limitError = "the search limit must be between 1 and 10";
  // The query cases cover an upper-case letter, a double space, a leading space, a hyphen, an
  // empty text and 129 bytes. The limits 0 and 11 lie just outside the range.
  const std::vector<Case> cases = {
      {"PDF tables", 5, queryError}, {"pdf  tables", 5, queryError}, {" pdf", 5, queryError},
      {"pdf-tables", 5, queryError}, {"", 5, queryError},           {std::string(129, 'a'), 5, queryError},
      {"pdf", 0, limitError},        {"pdf", 11, limitError},
  };
  // The route would answer a query that slipped through, so such a case fails at the assertion
  // below and also shows in the request count.
  Route("/api/search", {200, "application/json", Listing({})});
  std::unique_ptr<Client> c = NewClient();
  for (const Case& tc : cases) {
    Result<std::vector<SearchHit>> r = c->Search(Bg(), tc.query, tc.limit);
    ASSERT_FALSE(r.ok()) << tc.query;
    EXPECT_EQ(skillsource::CodeOf(r.error()), "source.untrusted");
    EXPECT_NE(r.error().Message().find(tc.message), std::string::npos) << tc.query << ": " << r.error().Message();
  }
  EXPECT_EQ(requests().size(), 0u);
  // Both values sit on their bounds, 128 bytes and a limit of 1, and must pass. The request count
  // of 1 also proves that none of the refused cases was sent.
  Result<std::vector<SearchHit>> longest = c->Search(Bg(), std::string(128, 'a'), 1);
  EXPECT_TRUE(longest.ok()) << longest.error().Message();
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SearchTest, TreatsEveryAnswerTextAsUntrusted) {
  // 511 bytes, a two-byte character and 87 more make 600. A cut at 512 would keep only the first
  // half of the character, so that byte goes too and 511 remain.
  const std::string split = std::string(511, 'x') + "\xC3\xA9" + std::string(87, 'y');  // é across byte 512
  Route("/api/search",
        {200, "application/json",
         Listing({Result_("@zolvane/tool"), Result_("not an identity"), Result_(""), Result_("@acme/ok", split),
                  Result_("@acme/short", std::string(512, 'z'))})});
  std::unique_ptr<Client> c = NewClient();
  Result<std::vector<SearchHit>> hits = c->Search(Bg(), "tool", 10);
  ASSERT_TRUE(hits.ok()) << hits.error().Message();
  ASSERT_EQ(hits->size(), 5u);
  // The first three hits have an identity in the @zolvane scope, one that is not an identity, and
  // none. Each ends up with an empty Identity, so a caller must expect that value in a successful
  // result.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*hits)[i].Identity, "") << i;
    EXPECT_EQ((*hits)[i].Name, "n") << i;  // the rest of the hit is kept
  }
  EXPECT_EQ((*hits)[3].Identity, "@acme/ok");
  EXPECT_EQ((*hits)[3].Description, std::string(511, 'x'));
  EXPECT_EQ((*hits)[4].Description, std::string(512, 'z'));
}

TEST_F(SearchTest, FailsOnAnswersThatAreNotListings) {
  struct Case {
    std::string name, body, message;
  };
  // The second body is valid JSON without a results array. In the third, the run of letters alone
  // is 1048576 bytes, so the JSON around it takes the body over the cap.
  const std::vector<Case> cases = {
      {"not json", "<html>", "the search answer is not a listing document"},
      {"no results", R"({"hits":[]})", "the search answer is not a listing document"},
      {"over 1 MiB", R"({"results":[")" + std::string(1 << 20, 'a') + R"("]})", "response body exceeds its size cap"},
  };
  for (const Case& tc : cases) {
    Route("/api/search", {200, "application/json", tc.body});
    std::unique_ptr<Client> c = NewClient();
    Result<std::vector<SearchHit>> r = c->Search(Bg(), "tool", 5);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_NE(r.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << r.error().Message();
  }
}

TEST_F(SearchTest, AnOfflineRegistryFailsOnceWithoutMarkingTheClientOffline) {
  // Removing the host makes the name lookup itself fail, which must be reported as offline. The
  // checks below also rule out a wait before a retry and a lasting offline mark on the client.
  resolver_->Remove("registry.test");
  std::unique_ptr<Client> c = NewClient();
  Result<std::vector<SearchHit>> r = c->Search(Bg(), "tool", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(skillsource::CodeOf(r.error()), "source.offline");
  EXPECT_EQ(resolver_->lookups(), 1);  // one attempt, no retry
  EXPECT_FALSE(c->OfflineFailure());
  EXPECT_TRUE(sleeps().empty());
}

TEST(BoundedText, CutsAtTheBoundAndDropsASplitCharacter) {
  EXPECT_EQ(BoundedText("abc", 3), "abc");
  EXPECT_EQ(BoundedText("ab\xC3\xA9", 3), "ab");
  // Shorter texts pass unchanged, even with invalid bytes.
  EXPECT_EQ(BoundedText("a\xFF", 3), "a\xFF");
  // Five bytes are first cut to four, and then the invalid byte is removed, leaving three. The
  // literal is in two pieces because b, c and d are hex digits and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(BoundedText("a\xFF" "bcd", 4), "abc");
}

}  // namespace
}  // namespace zv::vendrasource
