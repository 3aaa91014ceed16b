#include "gui/api/grants.h"

#include <gtest/gtest.h>

#include "gui/api/audit.h"
#include "gui/api/vaultdocs.h"
#include "secrets/secrets/trust.h"
#include "support/testenv.h"
#include "gui/api/vault_standins.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
using testing::kAgentFP;
using testing::kOtherFP;

ctx::Context Bg() { return ctx::Context::Background(); }
std::string ErrOf(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

// Members initialise in declaration order, so home must come before z, and z before api. The clock
// lambda holds this, so a GrantHome must not be copied or moved. now is cut to whole seconds and
// stays put, which lets an expiry be compared as exact text.
struct GrantHome {
  zv::testing::ScopedHome home;
  std::string z = home.zolvane_home();
  secrets::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  testing::StandInTree tree{false};
  GrantsAPI api{z};
  GrantHome() {
    api.Caller = tree.Caller();
    api.Now = [this] { return now; };
    // The agent is known from the inbox.
    secrets::PendingRequest r;
    // Asks for ANY while the tests grant GH: the fingerprint makes an agent known, not the secret
    // it wanted.
    r.Scope = secrets::GrantScope{"ANY", "default", kAgentFP, "", {}};
    r.AgentLabel = "claude";
    testing::File(z, r, now);
  }
  std::vector<secrets::Grant> Stored() {
    auto list = secrets::GrantsStore::Open(z + "/secrets/grants.json")->List(Bg());
    return list.ok() ? *list : std::vector<secrets::Grant>{};
  }
};

// Extras are set last, so a repeated key replaces the default, as the blank ref in the first case
// below does.
json::Object Grant(std::initializer_list<json::Member> extra) {
  json::Object o{{"ref", "GH"}, {"project", "default"}, {"fingerprint", kAgentFP}};
  for (const json::Member& m : extra) o.Set(m.first, m.second);
  return o;
}

// Several requests break two or more rules at once, and the expected message shows which rule
// comes first. The second case has a 63-digit fingerprint and a window of -1 and must fail on the
// fingerprint; the third has that window and uses 2 and must fail on the window.
TEST(GrantsAPI, RulesAreCheckedInOrderBeforeAnythingIsWritten) {
  GrantHome g;
  // Well formed, with 64 hex digits, so it passes the format check and fails only at the lookup
  // among known agents. The message shows its first 12 digits.
  std::string unknown = "sha256:" + std::string(64, 'c');
  struct Case {
    json::Object req;
    std::string error;
  } cases[] = {
      {Grant({{"ref", " "}, {"fingerprint", "nope"}}), "secrets: name the secret to grant"},
      {Grant({{"fingerprint", "sha256:" + std::string(63, 'a')}, {"ttlMinutes", -1}}),
       "secrets: that is not a binary fingerprint"},
      {Grant({{"ttlMinutes", -1}, {"uses", 2}}), "secrets: a grant window cannot be negative"},
      {Grant({{"uses", 2}, {"persist", true}, {"ttlMinutes", 5}}),
       "secrets: uses must be 0 (usable for the whole window) or 1 (single use)"},
      {Grant({{"persist", true}, {"ttlMinutes", 5}, {"block", true}}),
       "secrets: persist and a time window are mutually exclusive"},
      {Grant({{"ttlMinutes", 5256001}}),
       "secrets: ttlMinutes exceeds the 5256000-minute maximum; use persist for a grant with no expiry"},
      {Grant({{"block", true}, {"repoWide", true}, {"ttlMinutes", 5}}),
       "secrets: the repository-wide option widens an allow; clear it to record a block for this project"},
      {Grant({{"block", true}, {"uses", 1}}), "secrets: a block does not take a time window, a use count, or persist"},
      {Grant({{"block", true}, {"persist", true}}),
       "secrets: a block does not take a time window, a use count, or persist"},
      {Grant({{"fingerprint", unknown}, {"project", "rel/path"}}),
       "secrets: no binary on this host has that fingerprint: cccccccccccc; run the agent once so it appears in the "
       "approval inbox, or pin it with `zv secrets trust`"},
      {Grant({{"project", "rel/path"}}),
       "secrets: project \"rel/path\" must be an absolute path, a repository-wide slot as the grant list shows it, "
       "or \"default\""},
      {Grant({{"project", ""}}), "secrets: project is empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrOf(g.api.GrantSecretAccess(c.req)), c.error) << json::Compact(json::Value(c.req));
  }
  // A request refused by these rules leaves neither a grant nor an audit row, whereas the
  // self-approval refusal in the last test does leave a row.
  EXPECT_TRUE(g.Stored().empty());
  auto rows = QuerySecretAudit(g.z, json::Object{});
  EXPECT_EQ(rows.ok() ? rows->Get("entries")->as_array().size() : 0u, 0u);
}

TEST(GrantsAPI, WindowsUsesAndAnAllowUnderABlock) {
  GrantHome g;
  std::string upper = "SHA256:" + std::string(64, 'A');
  // The capitals in the prefix and digits are folded to the lower-case kAgentFP. With no
  // ttlMinutes, persist or block, the window defaults to 24 hours.
  auto day = g.api.GrantSecretAccess(Grant({{"fingerprint", upper}}));
  ASSERT_TRUE(day.ok()) << ErrOf(day);
  EXPECT_EQ(day->GetString("fingerprint"), kAgentFP);
  EXPECT_EQ(day->GetString("expiresAt"), FormatSecretTime(g.now + 24h));
  EXPECT_EQ(day->GetString("agentLabel"), "claude");  // the known agent's label
  EXPECT_EQ(day->GetString("createdBy"), "desktop");
  EXPECT_FALSE(day->Get("blockedByExistingBlock")->as_bool());
  EXPECT_EQ(day->Get("repoWide"), nullptr);
  EXPECT_EQ(day->Get("warnings"), nullptr);

  // persist may go with uses 1: an empty expiresAt means no expiry, and the use count still
  // applies. A label in the request is trimmed and wins over the known one.
  auto forever = g.api.GrantSecretAccess(Grant({{"persist", true}, {"uses", 1}, {"agentLabel", " mine "}}));
  ASSERT_TRUE(forever.ok()) << ErrOf(forever);
  EXPECT_EQ(forever->GetString("expiresAt"), "");
  EXPECT_EQ(forever->Get("usesRemaining")->number_text(), "1");
  EXPECT_EQ(forever->GetString("agentLabel"), "mine");
  EXPECT_EQ(g.Stored().size(), 2u);  // single-use and windowed allows live side by side

  // The same key again replaces; a block beside the allows is its own grant.
  ASSERT_TRUE(g.api.GrantSecretAccess(Grant({{"ttlMinutes", 5256000}})).ok());
  auto block = g.api.GrantSecretAccess(Grant({{"block", true}}));
  ASSERT_TRUE(block.ok()) << ErrOf(block);
  EXPECT_EQ(block->GetString("state"), "block");
  EXPECT_EQ(block->GetString("expiresAt"), "");
  EXPECT_FALSE(block->Get("blockedByExistingBlock")->as_bool());
  // The windowed allow, whose 24 hours gave way to 5256000 minutes, the single-use allow and the
  // block.
  EXPECT_EQ(g.Stored().size(), 3u);

  // A block does not stop an allow from being recorded; the flag only tells the caller about it.
  // This allow replaces the windowed one, so the list still has 3 rows.
  auto under = g.api.GrantSecretAccess(Grant({{"ttlMinutes", 10}}));
  ASSERT_TRUE(under.ok()) << ErrOf(under);
  EXPECT_TRUE(under->Get("blockedByExistingBlock")->as_bool());
  EXPECT_EQ(under->GetString("expiresAt"), FormatSecretTime(g.now + 10min));

  auto list = g.api.ListSecretGrants();
  ASSERT_TRUE(list.ok()) << ErrOf(list);
  EXPECT_EQ(list->as_array().size(), 3u);
  for (const json::Value& v : list->as_array()) EXPECT_FALSE(v.Get("blockedByExistingBlock")->as_bool());

  auto all = g.api.RevokeAllSecretGrantsForAgent(" " + upper);
  ASSERT_TRUE(all.ok()) << ErrOf(all);
  EXPECT_EQ(all->Get("revoked")->number_text(), "3");  // the block too
  EXPECT_EQ(ErrOf(g.api.RevokeAllSecretGrantsForAgent("sha256:zz")), "secrets: that is not a binary fingerprint");
  EXPECT_EQ(g.api.RevokeAllSecretGrantsForAgent(kAgentFP)->Get("revoked")->number_text(), "0");
}

TEST(GrantsAPI, KnownAgentsTakeTheirFirstSource) {
  GrantHome g;
  // A trust pin naming the inbox agent and another one.
  auto trust = secrets::AdapterAllowlist::Load(g.z + "/trust.json");
  ASSERT_TRUE(trust.ok()) << trust.error().Message();
  secrets::Time pinned = g.now - 24h;
  // kAgentFP is now in the inbox and also pinned as codex. That makes three entries but two
  // fingerprints, and the agent found in both keeps its inbox label.
  ASSERT_FALSE(trust->Pin("codex", {{"/opt/codex", kAgentFP, "", pinned}, {"/opt/codex2", kOtherFP, "", pinned}}));
  auto agents = g.api.ListKnownSecretAgents();
  ASSERT_TRUE(agents.ok()) << ErrOf(agents);
  std::string got = json::Compact(*agents);
  ASSERT_EQ(agents->as_array().size(), 2u) << got;
  EXPECT_EQ(agents->as_array()[0].GetString("source"), "inbox");
  EXPECT_EQ(agents->as_array()[0].GetString("label"), "claude");
  EXPECT_EQ(agents->as_array()[1].GetString("source"), "trust");
  EXPECT_EQ(agents->as_array()[1].GetString("label"), "codex");
}

TEST(GrantsAPI, RevokeMatchesTheWholeScope) {
  GrantHome g;
  auto store = secrets::GrantsStore::Open(g.z + "/secrets/grants.json");
  secrets::Grant exec_grant;
  exec_grant.Scope = secrets::GrantScope{"GH", "default", kAgentFP, "", {"GH_TOKEN", "/usr/bin/gh", kOtherFP}};
  exec_grant.State = "allow";
  exec_grant.CreatedAt = g.now;
  exec_grant.CreatedBy = "cli";
  ASSERT_FALSE(store->Record(Bg(), exec_grant));
  // project is left out, yet the second revoke finds the grant, so a missing project means default
  // here. The first finds nothing because exec is part of the scope.
  json::Object scope{{"ref", "GH"}, {"fingerprint", kAgentFP}};
  EXPECT_EQ(g.api.RevokeSecretGrant(scope)->Get("revoked")->number_text(), "0");  // no exec sent
  auto listed = g.api.ListSecretGrants();
  ASSERT_TRUE(listed.ok());
  const json::Value* exec = listed->as_array()[0].Get("exec");
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->GetString("short"), std::string(12, 'b'));
  scope.Set("exec", *exec);  // sent back as listed
  EXPECT_EQ(g.api.RevokeSecretGrant(scope)->Get("revoked")->number_text(), "1");
  EXPECT_EQ(ErrOf(g.api.RevokeSecretGrant(json::Object{{"ref", ""}, {"fingerprint", kAgentFP}})),
            "secrets: name the secret to revoke");
}

TEST(GrantsAPI, AGrantFromAWindowAnAgentStartedIsRefusedAndRecorded) {
  GrantHome g;
  testing::StandInTree agent(true);
  // Replaces the caller GrantHome installed. The request is otherwise valid, so the refusal
  // depends on who is asking.
  g.api.Caller = agent.Caller();
  EXPECT_EQ(ErrOf(g.api.GrantSecretAccess(Grant({{"purpose", "ci"}}))),
            "secrets: an agent may not answer its own request; do it from a desktop app or terminal you opened "
            "yourself");
  EXPECT_TRUE(g.Stored().empty());
  auto rows = QuerySecretAudit(g.z, json::Object{});
  ASSERT_TRUE(rows.ok()) << ErrOf(rows);
  const json::Array& e = rows->Get("entries")->as_array();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].GetString("errorCode"), "self_approval");
  EXPECT_EQ(e[0].GetString("context"), "desktop grant");
  EXPECT_EQ(e[0].GetString("ref"), "GH");
  EXPECT_EQ(e[0].GetString("purpose"), "ci");
}

}  // namespace
}  // namespace zv::api
