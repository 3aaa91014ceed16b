#include "core/effectiveness/contribution.h"

#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"
#include "core/effectiveness/records_fixture.h"
#include "core/effectiveness/service.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"
#include "support/testenv.h"

namespace zv::effectiveness {
namespace {

using namespace effectiveness::testing;
using Clock = std::chrono::system_clock;

ctx::Context Bg() { return ctx::Context::Background(); }

// A time that does not parse fails the test but does not stop it; the caller then gets the epoch.
Clock::time_point At(const char* rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : Clock::time_point{};
}

int64_t Ms(const char* rfc3339) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(At(rfc3339).time_since_epoch()).count();
}

// The malformed months are paired with a current time after 2025, so their form alone causes the
// refusal and not their being open.
TEST(ContributionMonth, OnlyClosedMonthsWrittenExactly) {
  struct Case {
    const char* month;
    const char* now;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"2025-01", "2025-02-01T00:00:00.001Z", true},
           {"2025-01", "2025-02-01T00:00:00Z", false},  // the next month has only just begun
           {"2025-01", "2025-01-20T00:00:00Z", false},  // the current month
           {"2025-03", "2025-01-20T00:00:00Z", false},  // a future month
           {"2024-12", "2025-01-20T00:00:00Z", true},
           {"2999-01", "2025-01-20T00:00:00Z", false},
           {"2025-1", "2026-01-01T00:00:00Z", false},
           {"2025-13", "2027-01-01T00:00:00Z", false},
           {"2025-00", "2027-01-01T00:00:00Z", false},
           {"2025-01-01", "2027-01-01T00:00:00Z", false},
           {"", "2027-01-01T00:00:00Z", false},
       }) {
    auto r = ClosedMonth(c.month, At(c.now));
    EXPECT_EQ(r.ok(), c.ok) << c.month << " at " << c.now;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(), "contributions require a closed UTC month (YYYY-MM)");
    }
  }
}

// The skill's revision must equal the one Tasks sets, since the aggregation tests rely on these
// records matching the catalog. The agent is listed with an empty revision.
std::string Catalog() {
  return R"([{"entity":"skills","id":"zv-review","revision":")" + Rev('a') +
         R"("},{"entity":"agents","id":"main","revision":""}])";
}

// n tasks of one skill in January 2025, each one execution.
std::vector<em::Execution> Tasks(int n, const std::string& skill = "zv-review",
                                 const std::string& model = "gpt-5-mini", const std::string& prefix = "x") {
  std::vector<em::Execution> out;
  for (int i = 0; i < n; ++i) {
    // Start and end shift together by i milliseconds, so each execution lasts exactly 30 seconds
    // and falls into the "under-1m" time bucket.
    em::Execution e = Exec(prefix + std::to_string(i), skill, Ms("2025-01-10T00:00:00Z") + i,
                           Ms("2025-01-10T00:00:30Z") + i);
    (*e.Skills)[0].Revision = Rev('a');
    e.Agent.ID = "main";
    e.Model = model;
    out.push_back(e);
  }
  return out;
}

json::Value Cells(const ContributionPreview& p) {
  auto v = json::Decode(p.Payload);
  EXPECT_TRUE(v.ok()) << p.Payload;
  return v.ok() && v->Get("cells") ? *v->Get("cells") : json::Value();
}

// A current time two months after the start of January 2025, so that month is closed in each
// aggregation test.
const Clock::time_point kMarch = At("2025-03-01T00:00:00Z");

// A cell needs at least twenty tasks and then reports its count rounded down to a multiple of ten:
// 19 is withheld, 25 becomes 20 and 39 becomes 30.
TEST(ContributionAggregate, CellsOfTwentyTasksRoundedDownToTens) {
  struct Case {
    int tasks;
    int64_t reported;  // 0: suppressed
  };
  for (const Case& c : std::vector<Case>{{19, 0}, {20, 20}, {25, 20}, {39, 30}}) {
    SCOPED_TRACE(c.tasks);
    auto p = AggregateContribution("2025-01", kMarch, Snap(Tasks(c.tasks)), Catalog());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    json::Value cells = Cells(*p);
    if (c.reported == 0) {
      EXPECT_EQ(p->Status, "insufficient-cohort");
      EXPECT_TRUE(cells.as_array().empty());
      // Both the skill and the agent bucket fall short.
      EXPECT_EQ(p->Suppressed, 2 * c.tasks);
      continue;
    }
    EXPECT_EQ(p->Status, "preview");
    ASSERT_EQ(cells.as_array().size(), 2u);  // the agent, then the skill
    const json::Value& skill = cells.as_array()[1];
    // The whole cell is compared as text, so an added or reordered member fails too. These tasks
    // carry no evaluation or cost, hence the two "unknown" values, and gpt-5-mini is reduced to
    // its family gpt-5.
    EXPECT_EQ(json::Compact(skill),
              R"({"entity":"skills","artifact":"zv-review","revision":")" + Rev('a') +
                  R"(","runtime":"codex","modelFamily":"gpt-5","exposure":"invoked","quality":"unknown","cost":"unknown","time":"under-1m","tasks":)" +
                  std::to_string(c.reported) + "}");
    // The digest is taken over the exact payload text, so a consumer must hash the bytes as they
    // stand and not a re-encoded document.
    EXPECT_EQ(p->Digest, Digest(p->Payload));
    EXPECT_EQ(p->Payload.find("x0"), std::string::npos);  // no task ids leave
  }
}

TEST(ContributionAggregate, WhatIsSuppressedAndHowArtifactsAreNamed) {
  // Ten tasks under each spelling: neither group reaches twenty alone, so the skill cell appears
  // only if the two names are merged.
  std::vector<em::Execution> ex = Tasks(10, "zv:review", "gpt-50", "a");
  std::vector<em::Execution> more = Tasks(10, "zv-review", "gpt-50", "b");
  ex.insert(ex.end(), more.begin(), more.end());
  em::Execution child = Tasks(1, "zv-review", "gpt-50", "c")[0];
  // The child shares the task and attempt of a0, so it is a further execution of a task already
  // present and must not raise the task count.
  child.ParentID = "a0";
  child.TaskID = ex[0].TaskID;
  child.AttemptID = ex[0].AttemptID;
  em::Execution foreign = Tasks(1, "zv-review", "gpt-50", "d")[0];
  foreign.Runtime = "pi";
  em::Execution unlisted = Tasks(1, "acme-other", "gpt-50", "e")[0];
  em::Execution february = Tasks(1, "zv-review", "gpt-50", "f")[0];
  // The first instant of February lies outside January, so the month's upper bound is exclusive.
  // Only the start is moved; the end stays in January.
  february.StartedAt = Ms("2025-02-01T00:00:00Z");
  // The skill bucket stays at 10 + 10 = 20. The agent bucket gains the unlisted skill's task and
  // reaches 21, which also rounds to 20.
  ex.insert(ex.end(), {child, foreign, unlisted, february});
  auto p = AggregateContribution("2025-01", kMarch, Snap(ex), Catalog());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  json::Value cells = Cells(*p);
  ASSERT_EQ(cells.as_array().size(), 2u) << p->Payload;
  // The agent's bucket has 21 tasks: the unlisted skill's task counts there.
  EXPECT_EQ(cells.as_array()[0].GetString("entity"), "agents");
  EXPECT_EQ(cells.as_array()[0].Get("tasks")->number_text(), "20");
  const json::Value& skill = cells.as_array()[1];
  EXPECT_EQ(skill.GetString("artifact"), "zv-review");  // "zv:" and "zv-" are one artifact
  EXPECT_EQ(skill.GetString("modelFamily"), "unknown");  // gpt-50 is no gpt-5
  EXPECT_EQ(skill.Get("tasks")->number_text(), "20");
  // The child execution, the runtime outside the list and the unlisted
  // skill, one each; February is not January's.
  EXPECT_EQ(p->Suppressed, 3);
}

TEST(ContributionAggregate, RefusesTruncatedSnapshots) {
  // Twenty tasks would be enough for a preview, so the truncated flag alone causes the refusal.
  em::Snapshot s = Snap(Tasks(20));
  s.Truncated = true;
  auto p = AggregateContribution("2025-01", kMarch, s, Catalog());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "cannot contribute a truncated snapshot");
}

TEST(ContributionAggregate, TheCarriedCatalogApprovesNothingYet) {
  // Thirty tasks pass the threshold with the test catalog, so here the embedded catalog is what
  // leaves the cells empty.
  auto p = AggregateContribution("2025-01", kMarch, Snap(Tasks(30)), EmbeddedApprovedCatalog());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Status, "insufficient-cohort");
  auto again = AggregateContribution("2025-01", kMarch, Snap(Tasks(30)), EmbeddedApprovedCatalog());
  EXPECT_NE(again->Digest, p->Digest);  // a new contribution id each time
}

// Gives each test a service with collection and sharing allowed and 25 recorded tasks, enough for
// a skill cell and an agent cell of 20. The calls return an error object that converts to false on
// success, hence ASSERT_FALSE.
class ContributionService : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Home = home_.zolvane_home();
    svc_.ApprovedCatalog = Catalog();
    ASSERT_FALSE(svc_.SetConsent(Bg(), em::Consent{true, true, "1", 0}));
    ASSERT_FALSE(svc_.Record(Bg(), Tasks(25), {}));
  }
  // The first call freezes January's payload. Later calls return the stored one, so tests also use
  // this to read the month's current status.
  ContributionPreview Frozen() {
    auto p = svc_.PreviewContribution(Bg(), "2025-01");
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : ContributionPreview{};
  }
  // Declared before the service, so it is destroyed after it and the directory outlives its user.
  zv::testing::ScopedHome home_;
  Service svc_;
};

TEST_F(ContributionService, ASecondPreviewReturnsTheFrozenDigest) {
  ContributionPreview first = Frozen();
  EXPECT_EQ(first.Status, "preview");
  // With ten more tasks the month holds 35, which would be reported as 30. An unchanged digest
  // shows that the frozen payload was returned and not computed again.
  ASSERT_FALSE(svc_.Record(Bg(), Tasks(10, "zv-review", "gpt-5-mini", "late"), {}));
  ContributionPreview second = Frozen();
  EXPECT_EQ(second.Digest, first.Digest);
  EXPECT_EQ(second.Payload, first.Payload);
  // The status moves from "preview" on the first call to "pending" once a frozen payload exists.
  EXPECT_EQ(second.Status, "pending");
  EXPECT_EQ(second.Suppressed, 0);

  for (const char* month : {"2999-01", "2025-1", "2025-13"}) {
    auto refused = svc_.PreviewContribution(Bg(), month);
    ASSERT_FALSE(refused.ok()) << month;
    EXPECT_EQ(refused.error().Message(), "contributions require a closed UTC month (YYYY-MM)");
  }
  // Switching collection off blocks even a month that is already frozen.
  ASSERT_FALSE(svc_.SetConsent(Bg(), em::Consent{false, false, "1", 0}));
  auto off = svc_.PreviewContribution(Bg(), "2025-01");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "local collection is disabled");
}

TEST_F(ContributionService, SubmissionRefusalsComeBeforeAnyRequest) {
  ContributionPreview p = Frozen();
  int calls = 0;
  zv::testing::RegistryStandin server([&](const zv::testing::StandinRequest&) {
    ++calls;
    return zv::testing::StandinResponse{};
  });
  std::string config = "configure an approved HTTPS contribution endpoint without credentials or query";
  struct Case {
    std::string endpoint, digest, message;
  };
  std::string port = std::to_string(server.port());
  for (const Case& c : std::vector<Case>{
           {"", p.Digest, config},
           {server.url() + "/c", p.Digest, config},
           {"https://user:pw@localhost:" + port + "/c", p.Digest, config},
           {"https://localhost:" + port + "/c?x=1", p.Digest, config},
           {"https://localhost:" + port + "/c#frag", p.Digest, config},
           {"https://localhost:" + port + "/c", Rev('0'), "month already has a different frozen contribution"},
       }) {
    auto r = svc_.SubmitContribution(Bg(), "2025-01", c.digest, c.endpoint);
    ASSERT_FALSE(r.ok()) << c.endpoint;
    EXPECT_EQ(r.error().Message(), c.message) << c.endpoint;
  }
  // November 2024 was never previewed, so there is nothing frozen to send even though the digest
  // belongs to a real payload.
  auto unfrozen = svc_.SubmitContribution(Bg(), "2024-11", p.Digest, "https://localhost:" + port + "/c");
  ASSERT_FALSE(unfrozen.ok());
  EXPECT_EQ(unfrozen.error().Message(), "inspect and freeze a contribution preview before submitting");
  // Collection stays on and only sharing is withdrawn. This comes last because the withdrawal
  // would apply to later submissions too.
  ASSERT_FALSE(svc_.SetConsent(Bg(), em::Consent{true, false, "1", 0}));
  auto sharing = svc_.SubmitContribution(Bg(), "2025-01", p.Digest, "https://localhost:" + port + "/c");
  ASSERT_FALSE(sharing.ok());
  EXPECT_EQ(sharing.error().Message(), "voluntary sharing consent is disabled");
  EXPECT_EQ(calls, 0);
}

TEST_F(ContributionService, OnlyAnAcknowledgementOfTheDigestSubmits) {
  ContributionPreview p = Frozen();
  zv::testing::TestCA ca = zv::testing::MakeTestCA({"localhost"});
  std::string ca_file = home_.home() + "/ca.pem";
  zv::testing::WriteFile(ca_file, ca.ca_pem);
  zv::testing::ScopedEnv env;
  env.Set("SSL_CERT_FILE", ca_file);
  std::vector<zv::testing::StandinResponse> answers;
  auto ack = [&](const std::string& digest, const std::string& status) {
    zv::testing::StandinResponse r;
    r.body = R"({"digest":")" + digest + R"(","status":")" + status + R"("})";
    return r;
  };
  zv::testing::StandinResponse accepted202 = ack(p.Digest, "accepted");
  accepted202.status = 202;
  zv::testing::StandinResponse redirect;
  redirect.status = 307;
  redirect.headers = {{"Location", "https://localhost/elsewhere"}};
  // The five answers are spent in order, one per submission. The first has a correct body but
  // status 202, the second redirects, the third names another digest and the fourth has another
  // status. Only the last has everything a receipt needs.
  answers = {accepted202, redirect, ack(Rev('9'), "accepted"), ack(p.Digest, "queued"),
             ack(p.Digest, "accepted")};
  size_t next = 0;
  zv::testing::RegistryStandin server(
      [&](const zv::testing::StandinRequest&) { return answers[std::min(next++, answers.size() - 1)]; },
      zv::testing::StandinTLS{ca.cert_pem, ca.key_pem});
  std::string endpoint = "https://localhost:" + std::to_string(server.port()) + "/contributions";
  for (const char* message : {"contribution endpoint returned HTTP 202; receipt remains pending",
                              "contribution delivery uncertain; retry the same month and digest",
                              "invalid contribution receipt; delivery remains uncertain",
                              "invalid contribution receipt; delivery remains uncertain"}) {
    auto r = svc_.SubmitContribution(Bg(), "2025-01", p.Digest, endpoint);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().Message(), message);
    // A failed delivery leaves the month pending, so the next round can submit the same digest
    // again.
    EXPECT_EQ(Frozen().Status, "pending") << message;
  }
  auto done = svc_.SubmitContribution(Bg(), "2025-01", p.Digest, endpoint);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->Status, "submitted");
  EXPECT_GT(done->SubmittedAt, 0);
  EXPECT_EQ(Frozen().Status, "submitted");
  std::vector<zv::testing::StandinRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  // Each attempt sends identical bytes, with the digest as idempotency key, so a receiver can
  // recognise a retry after an uncertain delivery.
  for (const zv::testing::StandinRequest& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/contributions");
    EXPECT_EQ(r.Header("idempotency-key"), p.Digest);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.body, p.Payload);
  }
  // A submitted month answers from the store.
  auto again = svc_.SubmitContribution(Bg(), "2025-01", p.Digest, endpoint);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SubmittedAt, done->SubmittedAt);
  // The count is still five, so the repeated submission returned the stored time without
  // contacting the endpoint.
  EXPECT_EQ(server.requests().size(), 5u);
}

}  // namespace
}  // namespace zv::effectiveness
