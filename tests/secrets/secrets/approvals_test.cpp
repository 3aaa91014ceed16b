/*
 * Checks how requests for a secret wait, are answered and leave an audit trail, and how aliases
 * lead to a stored ref. A request goes into the pending file; ApprovalRecorder turns the answer
 * into a grant or an audit row and then clears the request. The ledger tests write through the
 * throttle or the audit sink and read back with QueryAudit. The alias tests write the file through
 * AliasStore or by hand and look at what loads. Each test works in its own temporary folder or
 * home, and many read the files directly to see what was really written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "state/operationalstore/store.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/approvals.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/store.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

const std::string kA = "sha256:" + std::string(64, 'a');
ctx::Context Bg() { return ctx::Context::Background(); }

// Calls with the same project give equal scopes, which is what makes two requests count as one.
// The project is the only part that tests vary here.
GrantScope Scope(std::string project = "default") { return GrantScope{"GITHUB_TOKEN", project, kA, "deploy", {}}; }

// A pending store on a clock that moves only when a test moves it. The members depend on their
// order, since path needs tmp and store needs path, and the clock function captures this, so an
// Inbox must not be copied or moved.
struct Inbox {
  TempDir tmp;
  std::string path = tmp.Join("secrets/pending.json");
  PendingStore store = PendingStore::Open(path).value();
  Time clock = std::chrono::system_clock::now();
  Inbox() {
    store.now = [this] { return clock; };
  }
  // Decodes the file itself, so the checks see what is on disk and not what the store answers.
  json::Value File() { return json::Decode(testing::ReadFile(path)).value(); }
};

TEST(Pending, RepeatsMergeIntoOneEntry) {
  Inbox in;
  PendingRequest r{Scope(), "claude", "s1"};
  ASSERT_FALSE(in.store.Record(Bg(), r));
  Time first = in.clock;
  in.clock += 10min;
  // The repeat has an empty label and session, to show that the two fields merge by different
  // rules.
  ASSERT_FALSE(in.store.Record(Bg(), PendingRequest{Scope(), "", ""}));
  auto list = in.store.List(Bg()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Count, 2);
  EXPECT_EQ(list[0].FirstSeen, first);
  EXPECT_EQ(list[0].LastSeen, in.clock);
  EXPECT_EQ(list[0].SessionID, "");      // replaced even by an empty one
  EXPECT_EQ(list[0].AgentLabel, "claude");  // kept when the new one is empty
}

TEST(Pending, ExpiryAndSchemaVersions) {
  Inbox in;
  GrantScope exec = Scope();
  exec.Exec = {"TOKEN", "/opt/tool", "sha256:" + std::string(64, 'c')};
  ASSERT_FALSE(in.store.Record(Bg(), PendingRequest{exec}));
  // An entry with an exec target raises the file to version 2. Once the last such entry is
  // resolved, the file is written as version 1 again.
  EXPECT_EQ(in.File().Get("schemaVersion")->number_text(), "2");
  EXPECT_EQ(in.store.Resolve(Bg(), exec).value(), 1);
  EXPECT_EQ(in.File().Get("schemaVersion")->number_text(), "1");

  ASSERT_FALSE(in.store.Record(Bg(), PendingRequest{Scope()}));
  // The request is exactly 24 hours old now, and that already counts as expired.
  in.clock += 24h;
  EXPECT_TRUE(in.store.List(Bg()).value().empty());
  EXPECT_TRUE(in.File().Get("requests")->as_array().empty());  // List wrote the pruned file

  Inbox fresh;
  // Resolving something that is not there reports 0 and is no error, yet it still writes a file
  // with an empty list.
  EXPECT_EQ(fresh.store.Resolve(Bg(), Scope()).value(), 0);
  EXPECT_TRUE(fresh.File().Get("requests")->is_array());

  testing::WriteFile(in.path, "{broken");
  EXPECT_TRUE(errors::Is(in.store.List(Bg()).error(), ErrPendingCorrupt()));
  EXPECT_EQ(testing::ReadFile(in.path), "{broken");  // never replaced by an empty inbox
  // The file is still broken at this point, so getting the invalid-request error shows that the
  // request is checked before the file is read.
  EXPECT_TRUE(errors::Is(in.store.Record(Bg(), PendingRequest{GrantScope{"A", "default", kA, "x\n", {}}}),
                         ErrInvalidPendingRequest()));
}

// Everything an answer touches. The recorder holds pointers to the members declared before it, so
// this object must stay in place and keep that order.
struct Answering {
  Inbox in;
  GrantsStore grants = GrantsStore::Open(in.tmp.Join("secrets/grants.json")).value();
  // Keeps rows in memory and returns an empty Error, which means success.
  struct Sink : AuditSink {
    std::vector<AuditRecord> rows;
    Error Record(const ctx::Context&, const AuditRecord& r) override {
      rows.push_back(r);
      return {};
    }
  } sink;
  // The last two texts come back in the checks below: "zv secrets approve" as the grant's
  // CreatedBy and "operator" as the audit row's Context.
  ApprovalRecorder rec{&grants, &in.store, &sink, "cli", "zv secrets approve", "operator"};
};

TEST(Approvals, AnswersRecordAndClear) {
  Answering a;
  // The fourth field marks the request as needing a fresh approval each time, so a lasting "ttl"
  // answer is refused while "once" is accepted.
  PendingRequest fresh{Scope(), "claude", "s", true};
  ASSERT_FALSE(a.in.store.Record(Bg(), fresh));
  auto refused = a.rec.Apply(Bg(), "ttl", 1h, fresh);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrFreshApprovalRequired()));
  // The stage tells the caller how far the answer got. It failed at the grant, so the request has
  // not been cleared and can be answered again.
  EXPECT_EQ(AsApprovalError(refused.error())->stage, ApprovalStage::kGrant);
  EXPECT_EQ(a.in.store.List(Bg()).value().size(), 1u);  // still waiting

  auto once = a.rec.Apply(Bg(), "once", 1h, fresh);
  ASSERT_TRUE(once.ok()) << once.error().Message();
  EXPECT_TRUE(once->SingleUse);
  // A single-use grant also has an end: it lapses after the given hour even if nobody uses it.
  EXPECT_TRUE(once->ExpiresAt.has_value());
  EXPECT_TRUE(a.in.store.List(Bg()).value().empty());
  auto rows = a.grants.List(Bg()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UsesRemaining, 1);
  EXPECT_EQ(rows[0].CreatedBy, "zv secrets approve");
  EXPECT_TRUE(a.sink.rows.empty());  // allow answers write no row here

  PendingRequest plain{Scope(), "claude", "s"};
  ASSERT_FALSE(a.in.store.Record(Bg(), plain));
  ASSERT_TRUE(a.rec.Apply(Bg(), "deny", 0s, plain).ok());
  // A denial is the answer that writes an audit row, and it clears the request just as an approval
  // does.
  ASSERT_EQ(a.sink.rows.size(), 1u);
  EXPECT_EQ(a.sink.rows[0].ErrorCode, "approval_denied");
  EXPECT_EQ(a.sink.rows[0].Context, "operator");
  EXPECT_TRUE(a.in.store.List(Bg()).value().empty());
  EXPECT_EQ(a.rec.Apply(Bg(), "maybe", 0s, plain).error().Message(),
            "secrets: answer the request with deny, once, ttl, or persist");
}

TEST(Approvals, RepositoryWideOnceRecordsOnTheSlot) {
  Answering a;
  std::string repo = a.in.tmp.Join("repo");
  std::filesystem::create_directories(repo);
  // The folder has to be a real repository, because the grant is recorded under the slot that
  // RepoProjectSlot derives from it.
  ASSERT_EQ(std::system(("git -C '" + repo + "' init -q >/dev/null 2>&1").c_str()), 0);
  PendingRequest r{Scope(repo), "claude"};
  ASSERT_FALSE(a.in.store.Record(Bg(), r));
  a.rec.RepoWide = true;
  auto out = a.rec.Apply(Bg(), "once", 1h, r);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The grant moves from the plain project path to the repository's slot, and the returned outcome
  // names the slot too.
  EXPECT_EQ(out->Project, RepoProjectSlot(repo).value());
  EXPECT_EQ(a.grants.List(Bg()).value()[0].Scope.Project, out->Project);
  EXPECT_TRUE(a.in.store.List(Bg()).value().empty());  // the plain project's request was cleared

  // "default" is no repository, so a repository-wide answer has nowhere to go and is refused with
  // advice.
  PendingRequest outside{Scope("default"), "claude"};
  auto refused = a.rec.Apply(Bg(), "persist", 0s, outside);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(AsApprovalError(refused.error())->stage, ApprovalStage::kGrant);
  EXPECT_NE(refused.error().Message().find("answer it without the repository-wide option"), std::string::npos);
}

TEST(Throttle, UnenforcedPolicyAdmitsAndStillWrites) {
  testing::ScopedHome home;
  // With 0 as the middle value the policy holds nothing back: three identical requests in a row
  // are all admitted.
  auto t = HomeThrottle::New(home.zolvane_home(), RateLimitPolicy{60s, 0, 300s});
  ASSERT_TRUE(t.ok());
  for (int i = 0; i < 3; ++i) {
    auto a = t->Admit(Bg(), AuditRecord{{}, "GITHUB_TOKEN", "default", kA, "", "", "deny", "adapter"});
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_TRUE(a->Admitted);
  }
  auto page = QueryAudit(Bg(), home.zolvane_home(), 10, {}).value();
  ASSERT_EQ(page.rows.size(), 3u);
  // The records passed in carry no such code, so Admit adds it when it writes the row.
  for (const auto& row : page.rows) EXPECT_EQ(row.ErrorCode, "approval_pending");
}

// ---- the ledger ----

TEST(AuditLedger, PagesNewestFirstWithACursor) {
  testing::ScopedHome home;
  auto sink = HomeAuditSink::New(home.zolvane_home()).value();
  // Asking whether the ledger exists must not create it, so the folder is still absent afterwards.
  EXPECT_FALSE(sink.LedgerExists().value());
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/operational"));
  Time base = std::chrono::system_clock::now() - 1h;
  std::vector<AuditRecord> rows;
  // i / 2 gives the offsets 0, 0, 1, 1, 2, 2, 3, so neighbours share a millisecond. With pages of
  // three, the second page ends at REF1, and REF0 has the same time: a cursor made of the time
  // alone would lose or repeat a row.
  for (int i = 0; i < 7; ++i)
    rows.push_back(AuditRecord{base + std::chrono::milliseconds(i / 2), "REF" + std::to_string(i), "default", kA,
                               "", "", "allow", "cli"});
  auto [n, err] = sink.RecordAll(Bg(), rows);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(sink.LedgerExists().value());

  std::vector<std::string> seen;
  operationalstore::SecretsAuditFilter f;
  // The bound of ten stops the loop if a cursor ever fails to advance; seven rows need three
  // pages.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = QueryAudit(Bg(), home.zolvane_home(), 3, f).value();
    for (const auto& r : page.rows) seen.push_back(r.Ref);
    if (!page.has_more) {
      EXPECT_EQ(page.next_cursor, "");
      break;
    }
    auto cur = ParseAuditCursor(page.next_cursor).value();
    // Both halves of the cursor are set together: the id settles the order among rows of the same
    // millisecond.
    f.BeforeCreatedAtMS = cur.ms;
    f.BeforeID = cur.id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"REF6", "REF5", "REF4", "REF3", "REF2", "REF1", "REF0"}));

  // A ref of only spaces is refused, and the caller sees it as the ledger being unavailable.
  auto blank = sink.Record(Bg(), AuditRecord{{}, " ", "default", kA, "", "", "allow", "cli"});
  EXPECT_TRUE(errors::Is(blank, ErrAuditLedgerUnavailable()));
}

TEST(AuditLedger, BusyStoreIsReportedWithItsRemedy) {
  testing::ScopedHome home;
  // This handle keeps the store open during the Record below, which is what makes it busy. It is
  // closed only at the end.
  auto held = operationalstore::Open(Bg(), home.zolvane_home(), 0s);
  ASSERT_EQ(held.health, operationalstore::Health::kReady);
  auto sink = HomeAuditSink::New(home.zolvane_home()).value();
  Error e = sink.Record(Bg(), AuditRecord{{}, "REF", "default", kA, "", "", "allow", "cli"});
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrAuditLedgerUnavailable()));
  // The busy state can be read from the error as a typed value, so callers need not search the
  // text.
  ASSERT_NE(AsStoreNotReady(e), nullptr);
  EXPECT_EQ(AsStoreNotReady(e)->health, "busy");
  EXPECT_EQ(errors::PublicSummary(e),
            "secrets: audit ledger is unavailable: operational store is busy: another Zolvane process holds the "
            "operational store; retry when it finishes; `zv data status` shows the store's state");
  ASSERT_FALSE(held.service->Close(Bg()));
}

TEST(AuditLedger, Helpers) {
  // Zero means the default of 100. A negative size also gives 100 but comes with an error, and
  // anything above 500 is cut to 500.
  EXPECT_EQ(ResolveAuditPageLimit(0).first, 100);
  EXPECT_EQ(ResolveAuditPageLimit(-1).first, 100);
  EXPECT_EQ(ResolveAuditPageLimit(-1).second.Message(), "secrets audit: a page cannot hold -1 rows");
  EXPECT_EQ(ResolveAuditPageLimit(501).first, 500);
  // The comparison is exact, so a capital letter is enough for a refusal.
  EXPECT_EQ(CheckAuditVocabulary("decision", "Allow", {"allow", "block", "deny"}).Message(),
            "secrets audit: decision \"Allow\" is not one of allow, block, deny");
  // A cursor is milliseconds, a colon and an id, with outer spaces ignored. The bad ones below
  // have a zero time, a time that is no number, a blank id and no colon.
  auto c = ParseAuditCursor("  1700000000000:0190-abc ");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ms, 1700000000000);
  EXPECT_EQ(c->id, "0190-abc");
  for (const char* bad : {"0:id", "x1:id", "17:  ", "17"})
    EXPECT_NE(ParseAuditCursor(bad).error().Message().find("is not a page cursor"), std::string::npos) << bad;
  // The exec part shows the variable and the path; the hash is left out.
  EXPECT_EQ(CombineContext("mine", "api.example", ExecTarget{"T", "/opt/tool", "sha256:x"}),
            "mine host:api.example exec:T=/opt/tool");
}

// ---- aliases ----

struct Aliases {
  TempDir tmp;
  std::string path = tmp.Join("secrets/aliases.json");
  AliasStore store = AliasStore::Open(path).value();
};

TEST(SecretAliases, SetMovesAndRefuses) {
  Aliases a;
  // A slash is not allowed in a target. Only the first 29 characters are compared, enough to show
  // that the target is what was refused.
  EXPECT_EQ(a.store.Set(Bg(), "GITHUB_TOKEN", "  gh/main ").error().Message().substr(0, 29),
            "secrets: invalid alias: targe");
  // Set trims the target and returns the one it replaced: empty the first time, "gh-main" when the
  // alias is moved.
  EXPECT_EQ(a.store.Set(Bg(), "GITHUB_TOKEN", "  gh-main ").value(), "");
  EXPECT_EQ(a.store.Lookup("GITHUB_TOKEN").value().value_or(""), "gh-main");
  EXPECT_EQ(a.store.Set(Bg(), "GITHUB_TOKEN", "gh-other").value(), "gh-main");
  // The names fail for a leading digit, for a hyphen and for a length of 129, all with the same
  // message.
  for (std::string bad : {std::string("1TOKEN"), std::string("MY-TOKEN"), std::string(129, 'A')})
    EXPECT_EQ(a.store.Set(Bg(), bad, "x").error().Message(),
              "secrets: invalid alias: " + json::Quote(bad, false) +
                  " is not an environment-variable name (letters, digits, _; not starting with a digit)");
  EXPECT_EQ(a.store.Set(Bg(), "SELF", "SELF").error().Message(),
            "secrets: invalid alias: \"SELF\" cannot point at itself; use the ref directly");
  std::string before = testing::ReadFile(a.path);
  // An Unset that finds nothing must leave the file byte for byte as it was.
  EXPECT_TRUE(errors::Is(a.store.Unset(Bg(), "NOPE").error(), ErrAliasNotFound()));
  EXPECT_EQ(testing::ReadFile(a.path), before);
  EXPECT_EQ(before.back(), '\n');
}

TEST(SecretAliases, FileRules) {
  Aliases a;
  // A newer version, a name used twice and a target with a leading space each refuse the whole
  // file, not just the row.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"schemaVersion":2,"aliases":[]})", "has schemaVersion 2, newer than this build understands (1)"},
      {R"({"aliases":[{"name":"A","ref":"x"},{"name":"A","ref":"y"}]})", ": secrets: invalid alias: row \"A\""},
      {R"({"aliases":[{"name":"B","ref":" x"}]})", ": secrets: invalid alias: row \"B\""},
  };
  for (const Case& c : cases) {
    testing::WriteFile(a.path, c.text);
    auto got = LoadAliases(a.path);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
  }
  // A file without a version, out of order and with an unknown key still loads. The next Set
  // writes it in normal form: version 1, sorted by name, the unknown key gone.
  testing::WriteFile(a.path, R"({"aliases":[{"name":"Z","ref":"z"},{"name":"A","ref":"a"}],"extra":1})");
  ASSERT_EQ(a.store.Targets().value().size(), 2u);
  ASSERT_TRUE(a.store.Set(Bg(), "M", "m").ok());
  auto doc = json::Decode(testing::ReadFile(a.path)).value();
  EXPECT_EQ(doc.Get("schemaVersion")->number_text(), "1");
  EXPECT_EQ(doc.Get("extra"), nullptr);
  EXPECT_EQ(doc.Get("aliases")->as_array()[0].GetString("name"), "A");
}

TEST(SecretAliases, StoredRefWins) {
  testing::ScopedHome home;
  Aliases a;
  Config c;
  c.Backend = "memory";
  c.IndexPath = a.tmp.Join("secrets/index.json");
  c.ManifestsDir = a.tmp.Join("manifests");
  auto store = std::move(Store::Open(c)).value();
  ASSERT_FALSE(store->Set(Bg(), "BOTH", "value-one-1234567", "cli"));
  // BOTH is now a stored ref and an alias as well, the conflict that this test settles.
  ASSERT_TRUE(a.store.Set(Bg(), "BOTH", "elsewhere").ok());
  ASSERT_TRUE(a.store.Set(Bg(), "ONLY_ALIAS", "BOTH").ok());
  auto both = FollowAlias(Bg(), *store, a.store, "BOTH").value();
  EXPECT_EQ(both.ref, "BOTH");
  // An empty alias tells the caller that none was followed.
  EXPECT_EQ(both.alias, "");
  auto only = FollowAlias(Bg(), *store, a.store, "ONLY_ALIAS").value();
  // The result is BOTH and not "elsewhere": the stored ref is taken although an alias of that name
  // exists.
  EXPECT_EQ(only.ref, "BOTH");
  EXPECT_EQ(only.alias, "ONLY_ALIAS");
  // A name that is neither stored nor an alias comes back unchanged and without an error.
  EXPECT_EQ(FollowAlias(Bg(), *store, a.store, "NEITHER").value().ref, "NEITHER");
  // Lists the aliases that can have no effect because a stored ref has their name. ONLY_ALIAS is
  // not stored, so it is not among them.
  auto shadowed = ShadowedAliases(Bg(), *store, LoadAliases(a.path).value());
  ASSERT_EQ(shadowed.size(), 1u);
  EXPECT_EQ(shadowed[0].Name, "BOTH");
}

}  // namespace
}  // namespace zv::secrets
