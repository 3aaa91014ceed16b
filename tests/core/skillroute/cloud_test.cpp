/*
 * Checks what may leave the machine for a cloud catalog search and what may come back from it.
 * DeriveCloudQuery turns an intent into a short keyword query plus the kinds of text it removed.
 * Discover sends that query through a CloudSearcher, here a FakeSearcher that records its calls,
 * and turns the hits into candidates that are never installable. CloudQualifies decides from the
 * local route result whether a search is worth making at all.
 */
#include "core/skillroute/cloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::skillroute {
namespace {

using Strings = std::vector<std::string>;

// Records every query; answers with the hits it was given or an error.
class FakeSearcher final : public CloudSearcher {
 public:
  std::vector<CloudHit> hits;
  bool fail = false;
  mutable Strings queries;
  mutable std::vector<int> maxima;
  Result<std::vector<CloudHit>> Search(const ctx::Context&, std::string_view query, int maxHits) const override {
    queries.emplace_back(query);
    maxima.push_back(maxHits);
    if (fail) return Errorf("registry said: secret-internal-detail");
    // Ignores maxHits and returns the full list, which leaves the cut to Discover.
    return hits;
  }
};

TEST(CloudQueryTest, Redactions) {
  struct Case {
    std::string intent, query;
    Strings redactions;
  };
  // The kinds are listed once each and sorted: the text has email, url, number and the row expects
  // email, number, url. In "the token abc def ghi jkl mno" the three words after token go with it,
  // while a full stop or a newline ends that span early. "keyboard" survives although it contains
  // "key". Overlong or odd words such as v123 are dropped without any redaction being reported.
  const std::vector<Case> cases = {
      {"```\nrm -rf /\n```", "", {"code"}},
      {"format `x = 1` nicely", "format nicely", {"code"}},
      {"mail bob@example.com see https://example.com/x call 12345678 now",
       "mail see call now", {"email", "number", "url"}},
      {"my password is hunter two three. then deploy", "deploy",
       {"secret"}},
      {"the token abc def ghi jkl mno", "jkl mno", {"secret"}},
      {"the token abc. def ghi", "def ghi", {"secret"}},
      {"the password abc\nnext line", "next line", {"secret"}},
      {"set apiKey and my_password or ClientSecret", "set", {"secret"}},
      {"keyboard shortcuts", "keyboard shortcuts", {}},
      {"brand iPhone word abc12345 hex deadbeefdeadbeef0 pad abc= end",
       "brand word hex pad end", {"secret"}},
      {"open src/main.cpp and ~/notes or C:\\x or README.md now", "open now", {"path"}},
      {"connect 10.0.0.1:8080 and fe80::1 now", "connect now", {"address"}},
      {"review review code code", "review code", {}},
      {"abcdefghijklmnopqrstuvwxy v123 abcdefabc ok", "ok", {}},
      {"Bearer abcdefghijk rest", "rest", {"secret"}},
      {"id 123e4567-e89b-12d3-a456-426614174000 done", "id done", {"secret"}},
  };
  for (const Case& c : cases) {
    CloudQuery q = DeriveCloudQuery(c.intent);
    EXPECT_EQ(q.query, c.query) << c.intent;
    EXPECT_EQ(q.redactions, c.redactions) << c.intent;
  }
}

TEST(CloudQueryTest, QueryNeverExceeds128Bytes) {
  std::string intent;
  // Makes 60 distinct six-letter words, since repeated ones would collapse. Eighteen of them with
  // single spaces take 18 * 6 + 17 = 125 bytes and a nineteenth would make 132, which is why the
  // lower bound of 110 holds.
  for (int i = 0; i < 60; ++i) intent += "word" + std::string(1, static_cast<char>('a' + i % 26)) +
                                         std::string(1, static_cast<char>('a' + i / 26)) + " ";
  CloudQuery q = DeriveCloudQuery(intent);
  EXPECT_LE(q.query.size(), 128u);
  EXPECT_GT(q.query.size(), 110u);
  // The first keyword that does not fit ends the query: a shorter later one
  // is not tried.
  std::string fill;
  // Each word has 10 letters, so 11 of them take 120 bytes and the twelfth would reach 131. "zz"
  // would still fit at 123 bytes, but the query has already ended.
  for (int i = 0; i < 12; ++i) fill += "keyword" + std::string(1, static_cast<char>('a' + i)) + "xx ";
  CloudQuery f = DeriveCloudQuery(fill + "zz");
  EXPECT_EQ(f.query.find("zz"), std::string::npos);
}

TEST(CloudDiscoverTest, NothingIsSentWithoutAQueryOrASearcher) {
  FakeSearcher s;
  // The searcher is present here, so the empty query alone must prevent the call. The redactions
  // are still reported, which tells the user why nothing was left to send.
  CloudDiscovery empty = Discover(ctx::Context::Background(), "```\ncode only\n```", "reg.example", &s);
  EXPECT_TRUE(s.queries.empty());
  EXPECT_EQ(empty.Status, "skipped");
  EXPECT_EQ(empty.SentQuery, "");
  ASSERT_EQ(empty.Errors.size(), 1u);
  EXPECT_EQ(empty.Errors[0].Code, "cloud.query_empty");
  EXPECT_EQ(empty.Redactions, Strings{"code"});

  CloudDiscovery none = Discover(ctx::Context::Background(), "review code", "", nullptr);
  EXPECT_EQ(none.Status, "skipped");
  EXPECT_EQ(none.SentQuery, "");
  ASSERT_EQ(none.Errors.size(), 1u);
  EXPECT_EQ(none.Errors[0].Code, "cloud.unavailable");
  EXPECT_EQ(none.Errors[0].Message, "no cloud catalog is configured");
}

TEST(CloudDiscoverTest, FailedSearchKeepsItsTextOut) {
  FakeSearcher s;
  s.fail = true;
  CloudDiscovery d = Discover(ctx::Context::Background(), "review code", "reg.example", &s);
  EXPECT_EQ(d.Status, "failed");
  // The query is reported even though the search failed, because it did go out.
  EXPECT_EQ(d.SentQuery, "review code");
  ASSERT_EQ(d.Errors.size(), 1u);
  EXPECT_EQ(d.Errors[0].Message, "the cloud catalog search failed; the local answer stands");
  // Looks through the whole encoded answer, so the searcher's text may not turn up in any other
  // member either.
  EXPECT_EQ(json::Encode(ToJSON(d)).find("secret-internal"), std::string::npos);
}

TEST(CloudDiscoverTest, HitsBecomeUntrustedCandidates) {
  FakeSearcher s;
  // Two of the eight hits fall out, the uppercase slug and the empty one. Six remain and the limit
  // of five drops "five", the last. The hit with slug "fake" stays but loses its identity, as does
  // the one whose identity is malformed.
  s.hits = {
      {"@acme/lint", "lint", "Lint", "Lints code. Really.", "Acme", "dev", "low", false},
      {"", "UPPER", "x", "", "", "", "", false},
      {"", "", "x", "", "", "", "", false},
      {"@zolvane/fake", "fake", "", "", "", "", "", true},
      {"not an identity", "two", std::string(100, 'n'), "", "", "", "", false},
      {"", "three", "a\tb\nc", "", "", "", "", false},
      {"", "four", "", "", "", "", "", false},
      {"", "five", "", "", "", "", "", false},
  };
  CloudDiscovery d = Discover(ctx::Context::Background(), "lint my code", "reg.example", &s);
  // One element also proves that a single search was made.
  EXPECT_EQ(s.maxima, std::vector<int>{5});
  EXPECT_EQ(d.Status, "searched");
  EXPECT_EQ(d.Host, "reg.example");
  ASSERT_EQ(d.Candidates.size(), 5u);
  EXPECT_EQ(d.Candidates[0].Identity, "@acme/lint");
  EXPECT_EQ(d.Candidates[0].Intent, "Lints code.");
  EXPECT_EQ(d.Candidates[0].NextSteps,
            (Strings{"zv skills inspect @acme/lint", "zv skills install @acme/lint --dry-run"}));
  // An empty name falls back to the slug. Without an identity the next steps carry a publisher
  // placeholder for the user to fill in.
  EXPECT_EQ(d.Candidates[1].Slug, "fake");
  EXPECT_EQ(d.Candidates[1].Identity, "");
  EXPECT_EQ(d.Candidates[1].Name, "fake");
  EXPECT_TRUE(d.Candidates[1].Paid);
  EXPECT_EQ(d.Candidates[1].NextSteps,
            (Strings{"zv skills inspect @<publisher>/fake", "zv skills install @<publisher>/fake --dry-run"}));
  EXPECT_EQ(d.Candidates[2].Name, std::string(64, 'n'));
  EXPECT_EQ(d.Candidates[2].Identity, "");
  EXPECT_EQ(d.Candidates[3].Name, "a b c");
  EXPECT_EQ(d.Candidates[4].Slug, "four");
  for (const CloudCandidate& c : d.Candidates) EXPECT_FALSE(c.Installable);
  EXPECT_TRUE(d.Untrusted);
  EXPECT_EQ(d.Provider, "vendra");
}

TEST(CloudDiscoverTest, Qualifies) {
  RouteResult none;
  none.Outcome = "NONE";
  EXPECT_TRUE(CloudQualifies(none));
  RouteResult named = none;
  named.Explicit = "review";
  EXPECT_FALSE(CloudQualifies(named));
  RouteResult errs = none;
  errs.Errors.push_back(Diagnostic{"route.not_found", "x", {}});
  EXPECT_FALSE(CloudQualifies(errs));
  RouteResult selected;
  selected.Outcome = "selected";
  EXPECT_FALSE(CloudQualifies(selected));
  RouteResult clarify;
  clarify.Outcome = "clarify";
  clarify.Candidates.resize(2);
  EXPECT_TRUE(CloudQualifies(clarify));
  // One installed candidate is enough to keep the question local, even the second in the list.
  clarify.Candidates[1].States.Installed = true;
  EXPECT_FALSE(CloudQualifies(clarify));
}

}  // namespace
}  // namespace zv::skillroute
