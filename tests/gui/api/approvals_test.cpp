#include "gui/api/approvals.h"

#include <gtest/gtest.h>

#include "gui/api/audit.h"
#include "gui/api/vaultdocs.h"
#include "support/testenv.h"
#include "gui/api/vault_standins.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
using testing::kAgentFP;
using testing::kOtherFP;

ctx::Context Bg() { return ctx::Context::Background(); }
std::string ErrOf(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

secrets::PendingRequest Request(std::string ref, std::string project, std::string fp, std::string purpose = "") {
  secrets::PendingRequest r;
  r.Scope = secrets::GrantScope{std::move(ref), std::move(project), std::move(fp), std::move(purpose), {}};
  r.AgentLabel = "claude";
  r.SessionID = "sess-1";
  return r;
}

json::Array Rows(const std::string& z) {
  auto page = QuerySecretAudit(z, json::Object{});
  return page.ok() ? page->Get("entries")->as_array() : json::Array{};
}

struct Inbox {
  zv::testing::ScopedHome home;
  std::string z = home.zolvane_home();
  secrets::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  testing::StandInTree tree{false};
  ApprovalsAPI api{z};
  Inbox() {
    api.Caller = tree.Caller();
    api.Now = [this] { return now; };
  }
  std::vector<secrets::Grant> Grants() {
    auto store = secrets::GrantsStore::Open(z + "/secrets/grants.json");
    auto list = store->List(Bg());
    return list.ok() ? *list : std::vector<secrets::Grant>{};
  }
};

TEST(ApprovalsAPI, AnswerGrammar) {
  struct Case {
    json::Object answer;
    const char* error;     // "" for accepted
    int64_t window_min;    // when accepted
  } cases[] = {
      {{{"answer", " once "}}, "", 24 * 60},
      {{{"answer", "once"}, {"ttlMinutes", 30}}, "", 30},
      {{{"answer", "ttl"}, {"ttlMinutes", 0}}, "", 24 * 60},
      {{{"answer", "ttl"}, {"ttlMinutes", 5256000}}, "", 5256000},
      {{{"answer", "persist"}, {"repoWide", true}}, "", 24 * 60},
      {{{"answer", "Once"}}, "secrets: answer the request with deny, once, ttl, or persist", 0},
      {{{"answer", ""}}, "secrets: answer the request with deny, once, ttl, or persist", 0},
      {{{"answer", "deny"}, {"ttlMinutes", -1}, {"repoWide", true}}, "secrets: a grant window cannot be negative", 0},
      {{{"answer", "deny"}, {"ttlMinutes", 5}, {"repoWide", true}},
       "secrets: the repository-wide option widens an allow; a denial stays on the request it refuses, so clear the "
       "option and deny again",
       0},
      {{{"answer", "deny"}, {"ttlMinutes", 5}}, "secrets: a deny answer does not take a time window", 0},
      {{{"answer", "persist"}, {"ttlMinutes", 1}}, "secrets: a persist answer does not take a time window", 0},
      {{{"answer", "ttl"}, {"ttlMinutes", 5256001}},
       "secrets: a grant window cannot exceed 5256000 minutes; answer persist for a grant with no expiry", 0},
  };
  for (const Case& c : cases) {
    auto r = ParseSecretApprovalAnswer(c.answer);
    std::string where = json::Compact(json::Value(c.answer));
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << where << ": " << r.error().Message();
      EXPECT_EQ(r->Window, std::chrono::minutes(c.window_min)) << where;
    } else {
      EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error) << where;
    }
  }
}

TEST(ApprovalsAPI, ListsLiveRequestsAndAnswersTheOneNamed) {
  Inbox in;
  testing::File(in.z, Request("GH_TOKEN", "default", kAgentFP, "deploy"), in.now - 2h);
  testing::File(in.z, Request("NPM", "/nowhere/proj", kOtherFP), in.now - 1h);
  testing::File(in.z, Request("STALE", "default", kAgentFP), in.now - 25h);

  auto list = in.api.ListSecretApprovals();
  ASSERT_TRUE(list.ok()) << ErrOf(list);
  ASSERT_EQ(list->as_array().size(), 2u);  // the one not filed again for 25 hours is gone
  const json::Value& first = list->as_array()[0];
  EXPECT_EQ(first.GetString("ref"), "GH_TOKEN");
  EXPECT_EQ(first.GetString("short"), std::string(12, 'a'));
  EXPECT_EQ(first.GetString("firstSeen"), FormatSecretTime(in.now - 2h));
  EXPECT_EQ(first.Get("count")->number_text(), "1");
  EXPECT_EQ(first.Get("exec"), nullptr);
  EXPECT_EQ(first.Get("repoSlot"), nullptr);
  EXPECT_EQ(first.Get("freshApproval"), nullptr);

  // Not the named request: another exec target, another purpose, the stale one.
  struct Miss {
    json::Object answer;
  } misses[] = {
      {{{"ref", "GH_TOKEN"}, {"fingerprint", kAgentFP}, {"purpose", "deploy"}, {"answer", "once"},
        {"exec", json::Object{{"env", "T"}, {"path", "/bin/gh"}, {"hash", kOtherFP}}}}},
      {{{"ref", "GH_TOKEN"}, {"fingerprint", kAgentFP}, {"answer", "once"}}},
      {{{"ref", "STALE"}, {"fingerprint", kAgentFP}, {"answer", "once"}}},
  };
  for (const Miss& m : misses) {
    EXPECT_EQ(ErrOf(in.api.AnswerSecretApproval(m.answer)), "secrets: no request is waiting for that answer")
        << json::Compact(json::Value(m.answer));
  }
  EXPECT_EQ(ErrOf(in.api.AnswerSecretApproval(json::Object{
                {"ref", "GH_TOKEN"}, {"answer", "once"}, {"exec", json::Object{{"env", "T"}, {"path", "/bin/gh"}}}})),
            "secrets: an exec scope needs its variable, program path and full program hash, as listed");

  // An empty project is "default", and the fingerprint may be upper case.
  std::string upper = "SHA256:" + std::string(64, 'A');
  auto once = in.api.AnswerSecretApproval(json::Object{{"ref", " GH_TOKEN "},
                                                        {"project", ""},
                                                        {"fingerprint", upper},
                                                        {"purpose", "deploy"},
                                                        {"answer", "once"},
                                                        {"ttlMinutes", 30}});
  ASSERT_TRUE(once.ok()) << ErrOf(once);
  EXPECT_EQ(json::Compact(*once), json::Compact(json::Value(json::Object{
                                      {"ref", "GH_TOKEN"},
                                      {"answer", "once"},
                                      {"expiresAt", FormatSecretTime(in.now + 30min)},
                                      {"singleUse", true},
                                      {"waiting", 1}})));
  std::vector<secrets::Grant> grants = in.Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].UsesRemaining, 1);
  EXPECT_EQ(grants[0].CreatedBy, "desktop");
  EXPECT_EQ(grants[0].Scope.Purpose, "deploy");

  auto deny = in.api.AnswerSecretApproval(
      json::Object{{"ref", "NPM"}, {"project", "/nowhere/proj"}, {"fingerprint", kOtherFP}, {"answer", "deny"}});
  ASSERT_TRUE(deny.ok()) << ErrOf(deny);
  EXPECT_EQ(deny->Get("waiting")->number_text(), "0");
  EXPECT_EQ(deny->GetString("expiresAt"), "");
  json::Array rows = Rows(in.z);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetString("decision"), "deny");
  EXPECT_EQ(rows[0].GetString("source"), "desktop");
  EXPECT_EQ(json::Compact(*in.api.ListSecretApprovals()), "[]");
}

TEST(ApprovalsAPI, RepositoryWideNeedsAGitProjectAndWritesNothingWithout) {
  Inbox in;
  std::string dir = in.home.home() + "/plain";
  zv::testing::WriteFile(dir + "/f", "x");
  testing::File(in.z, Request("K", dir, kAgentFP), in.now);
  auto r = in.api.AnswerSecretApproval(
      json::Object{{"ref", "K"}, {"project", dir}, {"fingerprint", kAgentFP}, {"answer", "persist"}, {"repoWide", true}});
  std::string err = ErrOf(r);
  EXPECT_EQ(err.rfind("secrets: the repository-wide option needs a project inside a git repository, and \"" + dir +
                          "\" is not one (",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("clear the option to answer for this project only"), std::string::npos) << err;
  EXPECT_TRUE(in.Grants().empty());
  EXPECT_EQ(in.api.ListSecretApprovals()->as_array().size(), 1u);
}

TEST(ApprovalsAPI, AWindowStartedByAnAgentAnswersNothing) {
  Inbox in;
  testing::StandInTree agent(true);
  in.api.Caller = agent.Caller();
  testing::File(in.z, Request("K", "default", kOtherFP, "ci"), in.now);
  for (const char* word : {"once", "deny"}) {
    auto r = in.api.AnswerSecretApproval(json::Object{{"ref", "K"}, {"fingerprint", kOtherFP}, {"purpose", "ci"},
                                                       {"answer", word}});
    EXPECT_EQ(ErrOf(r),
              "secrets: an agent may not answer its own request; do it from a desktop app or terminal you opened "
              "yourself");
  }
  json::Array rows = Rows(in.z);
  ASSERT_EQ(rows.size(), 2u);  // one per refusal
  for (const json::Value& row : rows) {
    EXPECT_EQ(row.GetString("errorCode"), "self_approval");
    EXPECT_EQ(row.GetString("decision"), "deny");
    EXPECT_EQ(row.GetString("context"), "desktop approval");
    EXPECT_EQ(row.GetString("fingerprint"), kAgentFP);  // the agent above, not the requester
    EXPECT_EQ(row.GetString("agentLabel"), "claude");
    EXPECT_EQ(row.GetString("sessionId"), "sess-1");
    EXPECT_EQ(row.GetString("purpose"), "ci");
  }
  EXPECT_TRUE(in.Grants().empty());
  EXPECT_EQ(in.api.ListSecretApprovals()->as_array().size(), 1u);

  // A check that cannot classify the walk fails closed, writing nothing.
  in.api.Caller = [](const ctx::Context&) -> Result<secrets::Identity> { return Error::New("trust file unreadable"); };
  auto r = in.api.AnswerSecretApproval(json::Object{{"ref", "K"}, {"fingerprint", kOtherFP}, {"purpose", "ci"},
                                                     {"answer", "once"}});
  EXPECT_EQ(ErrOf(r),
            "secrets: the check that an agent is not answering for itself failed, so nothing was changed; fix the "
            "cause and retry: trust file unreadable");
  EXPECT_EQ(Rows(in.z).size(), 2u);
}

}  // namespace
}  // namespace zv::api
