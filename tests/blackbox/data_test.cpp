// Black-box tests of `zv data status|retention|ingest` over fixture Claude
// Code and Codex transcripts in a temporary home.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "platform/digest/sha256.h"
#include "state/operationalstore/store.h"
#include "platform/sqlitedb/sqlitedb.h"
#include "support/testenv.h"

namespace {

using zv::json::Value;
using zv::testing::ReadFile;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Runs the `data` commands against hand-written transcripts, then checks both what they print and
// what they leave in the SQLite store. The line builders each make one JSONL record; the fixture
// places such records under a temporary home, runs zv there and opens the database itself to count
// rows. Steps within a test build on the store that earlier steps left, so their order matters.
// Where a command must not write, a digest of the database file is compared before and after it.
// The last test works without the fixture and gives each case its own home.
std::string assistant(int minute, int in, int out, const std::string& id) {
  // The id goes into both `requestId` and the message id, so two calls with equal arguments give
  // identical lines, which is how the tests make a repeated response. Doubled braces are fmt's
  // escape for a literal brace.
  return fmt::format(
      R"({{"type":"assistant","requestId":"r-{0}","timestamp":"2026-01-01T00:{1:02}:00Z","message":{{"id":"m-{0}","role":"assistant","usage":{{"input_tokens":{2},"output_tokens":{3}}},"content":[{{"type":"text","text":"x"}}]}}}})",
      id, minute, in, out);
}
std::string meta(const std::string& cwd) {
  return fmt::format(R"({{"type":"session_meta","timestamp":"2026-01-04T10:00:00Z","payload":{{"cwd":"{}"}}}})", cwd);
}
// `total` is the running sum of the session and `turn` the share of the latest turn, so a
// following record must raise `total` by its own `turn`: 500/500, then 700/200.
std::string tokens(int minute, int64_t total, int64_t turn) {
  return fmt::format(
      R"({{"type":"event_msg","timestamp":"2026-01-04T10:{:02}:00Z","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{}}},"last_token_usage":{{"input_tokens":{}}}}}}}}})",
      minute, total, turn);
}

// `app` is the one spelling of the project folder that the Codex `cwd`, the project registry and
// the Claude folder name are all built from.
struct Data : ::testing::Test {
  ScopedHome home;
  std::string app;

  void SetUp() override {
    std::string p = home.home() + "/work/app";
    // The file exists only to create the folder, since `realpath` fails on a path that does not
    // exist. Resolving matters when the temporary home lies behind a symlink; on failure the
    // unresolved path is kept.
    WriteFile(p + "/.keep", "");
    char buf[PATH_MAX];
    app = ::realpath(p.c_str(), buf) ? std::string(buf) : p;
  }
  std::string db() const { return home.zolvane_home() + "/operational/operational.db"; }
  std::string claude(const std::string& rel) const { return home.home() + "/.claude/projects/" + rel; }
  std::string codex(const std::string& rel) const { return home.home() + "/.codex/sessions/" + rel; }
  RunResult zv(std::vector<std::string> args, zv::testing::RunOptions o = {}) {
    return RunZv(home.home(), args, o);
  }
  // Bad JSON fails the test but returns an empty Value, so the checks after it still run.
  Value json(const std::string& text) {
    auto v = zv::json::Decode(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Value();
  }
  // Opens the store afresh and read-only for each query, so it reads what the last zv run left. A
  // failure records a test failure and gives -1, which no count or sum here expects.
  int64_t q(const std::string& sql) {
    auto d = zv::sqlitedb::DB::Open(db(), {.read_only = true, .no_follow = false});
    EXPECT_TRUE(d.ok());
    if (!d.ok()) return -1;
    auto v = d->QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().Message();
    return v.ok() ? *v : -1;
  }
  // Changes the store behind zv's back. The connection closes on return, before the next zv run or
  // digest. A failed ASSERT leaves only this helper, not the calling test.
  void rw(const std::string& sql) {
    auto d = zv::sqlitedb::DB::Open(db(), {.no_follow = false});
    ASSERT_TRUE(d.ok());
    ASSERT_FALSE(d->Exec(sql)) << sql;
  }
  std::string digestOf(const std::string& path) {
    auto h = zv::digest::Sha256File(path);
    return h.ok() ? *h : "missing";
  }
  // The ASSERT ends only this helper, so after a failed ingest the caller goes on and its own
  // checks fail as well.
  void ingestOK() {
    RunResult r = zv({"data", "ingest", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    Value v = json(r.out);
    EXPECT_EQ(v.GetString("kind"), "data.ingest");
    EXPECT_TRUE(v.Get("data")->Get("ok")->as_bool());
  }
};

TEST_F(Data, IngestKeepsTheStoreInStepWithTheTranscripts) {
  WriteFile(claude("p1/abc.jsonl"), assistant(1, 100, 20, "1") + "\n" + assistant(1, 100, 20, "1") + "\n" +
                                        assistant(2, 50, 5, "2") + "\n");
  WriteFile(codex("2026/01/04/rollout-a.jsonl"), meta(app) + "\n" + tokens(1, 1000, 1000) + "\n");
  ingestOK();
  // Left open at the end so that a quoted runtime id can be appended.
  const std::string sum =
      "SELECT SUM(m.input_tokens + m.output_tokens) FROM sessions s JOIN session_metrics m ON "
      "m.session_id = s.id WHERE s.runtime_id = ";
  // 100 + 20 once for the two identical lines, plus 50 + 5, makes 175.
  EXPECT_EQ(q(sum + "'claude-code'"), 175);  // the repeated response counts once
  EXPECT_EQ(q(sum + "'codex'"), 1000);
  EXPECT_EQ(q("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(q("SELECT COUNT(*) FROM sessions WHERE length(session_key) = 64"), 2);
  // Any rewrite of a session row by the next ingest would move this stamp, so an equal value
  // afterwards shows that unchanged transcripts are left alone.
  const int64_t stamp = q("SELECT MAX(updated_at_ms) FROM sessions");

  ingestOK();
  EXPECT_EQ(q("SELECT MAX(updated_at_ms) FROM sessions"), stamp);
  EXPECT_EQ(q(sum + "'claude-code'"), 175);

  // The old lines stay the same and one is added, so the total grows by 1 + 1 to 177 and the
  // source remains at revision 1.
  WriteFile(claude("p1/abc.jsonl"), assistant(1, 100, 20, "1") + "\n" + assistant(1, 100, 20, "1") + "\n" +
                                        assistant(2, 50, 5, "2") + "\n" + assistant(3, 1, 1, "3") + "\n");
  ingestOK();
  EXPECT_EQ(q(sum + "'claude-code'"), 177);
  EXPECT_EQ(q("SELECT MAX(revision) FROM runtime_sources"), 1);

  // Replaced by a different transcript: a new revision, rebuilt.
  WriteFile(claude("p1/abc.jsonl"), assistant(5, 9, 1, "9") + "\n");
  ingestOK();
  EXPECT_EQ(q(sum + "'claude-code'"), 10);
  EXPECT_EQ(q("SELECT revision FROM runtime_sources WHERE runtime_id = 'claude-code'"), 2);
  // Four ingests with one run for each of the two runtimes make 8, so the ingest that found
  // nothing new is recorded too.
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_runs WHERE status = 'completed'"), 8);
}

TEST_F(Data, BrokenClaudeRootStillLetsCodexIngest) {
  // A regular file where the projects folder belongs makes discovery fail for Claude Code alone.
  WriteFile(home.home() + "/.claude/projects", "a file, not a folder");
  WriteFile(codex("2026/01/04/rollout-a.jsonl"), meta(app) + "\n" + tokens(1, 42, 42) + "\n");
  RunResult r = zv({"data", "ingest", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // With --json a failed ingest keeps stdout empty and puts the whole report, details included, on
  // stderr.
  EXPECT_EQ(r.out, "");
  Value err = json(r.err);
  EXPECT_NE(err.GetString("error").find("discover \"claude-code\""), std::string::npos) << r.err;
  ASSERT_NE(err.Get("details"), nullptr) << r.err;
  EXPECT_FALSE(err.Get("details")->Get("ok")->as_bool());
  EXPECT_FALSE(err.Get("details")->GetString("tenantId").empty());
  // The command exits 1, yet the Codex tokens were stored: one runtime's failure does not undo the
  // other's work.
  EXPECT_EQ(q("SELECT SUM(input_tokens) FROM session_metrics"), 42);

  RunResult plain = zv({"data", "ingest"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "ingest failed\n");
}

TEST_F(Data, StatsTotalsDoNotDependOnThePath) {
  WriteFile(home.zolvane_home() + "/projects.json",
            fmt::format(R"({{"version":1,"projects":[{{"name":"app","dir":"{}"}}]}})", app));
  // Claude Code names a project's folder after its path with the separators replaced, so
  // /tmp/a.b/app becomes -tmp-a-b-app.
  std::string slug = app;
  for (char& c : slug)
    if (c == '/' || c == '.') c = '-';
  WriteFile(claude(slug + "/s1.jsonl"), assistant(1, 100, 20, "1") + "\n" + assistant(1, 100, 20, "1") + "\n");
  WriteFile(codex("2026/01/04/rollout-a.jsonl"), meta(app) + "\n" + tokens(1, 500, 500) + "\n" +
                                                     tokens(2, 700, 200) + "\n");
  // The window of 87600h is ten years, wide enough for the fixed dates in the transcripts. The
  // result starts at -1 so that a missing total cannot pass for a real 0.
  auto total = [&](std::vector<std::string> extra, zv::testing::RunOptions o = {}) {
    std::vector<std::string> args = {"sessions", "stats", "--json", "--window", "87600h"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = zv(args, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int64_t t = -1;
    Value v = json(r.out);
    if (const Value* d = v.Get("data")) (void)d->Get("total")->GetInt64(&t);
    return t;
  };
  // Taken before any ingest, while there is no store yet. Claude gives 120 because its repeated
  // line counts once, and Codex gives 700, not 500 + 700, because its totals are cumulative.
  const int64_t all = total({}), codex_only = total({"--runtime", "codex"});
  EXPECT_EQ(all, 120 + 700);
  EXPECT_EQ(codex_only, 700);
  ingestOK();
  EXPECT_EQ(total({}), all);
  EXPECT_EQ(total({"--runtime", "codex"}), codex_only);
  // The store is filled by now, so turning this setting off must still give the figures it gives
  // when left alone.
  zv::testing::RunOptions off;
  off.env["ZOLVANE_OPERATIONAL_READ"] = "0";
  EXPECT_EQ(total({}, off), all);
  EXPECT_EQ(total({"--runtime", "codex", "--metric", "sessions"}, off),
            total({"--runtime", "codex", "--metric", "sessions"}));
}

TEST_F(Data, StatusAndRetention) {
  RunResult status = zv({"data", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "operational store: missing\n  path: " + db() + "\nclasses=8 default=forever\n");
  RunResult js = zv({"data", "status", "--json"});
  Value sv = json(js.out);
  const Value* classes = sv.Get("data")->Get("classes");
  ASSERT_EQ(classes->as_array().size(), 8u);
  EXPECT_EQ(classes->as_array()[2].GetString("dataClass"), "ingestion_runs");
  EXPECT_EQ(classes->as_array()[2].Get("forecast")->GetString("confidence"), "low");
  EXPECT_EQ(sv.Get("data")->Get("operationalStore")->GetString("health"), "missing");

  // The forever default creates nothing, and neither does a fixed preview.
  RunResult plan = zv({"data", "retention"});
  EXPECT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_EQ(plan.out, "mode=forever forever=true\n");
  RunResult fixed = zv({"data", "retention", "--class", "ingestion_runs", "--days", "30", "--json"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  struct stat st;
  // Nothing so far, neither status nor the previews, may have created the zolvane home. This must
  // be checked before the first ingest, which creates it.
  EXPECT_NE(::stat(home.zolvane_home().c_str(), &st), 0);
  RunResult forever_apply = zv({"data", "retention", "--apply"});
  EXPECT_EQ(forever_apply.exit_code, 1);
  EXPECT_NE(forever_apply.err.find("retention: forever policy has no eligible rows"), std::string::npos);
  RunResult unknown = zv({"data", "retention", "--class", "sessions"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("retention: unknown data class"), std::string::npos);

  // 1,200 old runs, each with a failure row.
  ingestOK();
  // Needs the tables made by the ingest above. The times 1 to 1200 are milliseconds after the
  // epoch, far older than 30 days, and the distinct values let the test see which rows go first.
  rw("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
     "INSERT INTO ingestion_runs (id, runtime_id, status, started_at_ms, created_at_ms) "
     "SELECT printf('run-%04d', i), 'codex', 'completed', i, i FROM n;"
     "INSERT INTO ingestion_failures (id, run_id, failure_code, created_at_ms) "
     "SELECT 'f-' || id, id, 'project-failed', created_at_ms FROM ingestion_runs WHERE id LIKE 'run-%'");
  const std::string before = digestOf(db());
  RunResult preview = zv({"data", "retention", "--class", "ingestion_runs", "--days", "30", "--json"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  Value pv = json(preview.out);
  EXPECT_EQ(pv.GetString("kind"), "data.retention_plan");
  int64_t eligible = 0;
  ASSERT_TRUE(pv.Get("data")->Get("preview")->Get("eligibleCount")->GetInt64(&eligible));
  // The two runs recorded by the ingest are too recent to be eligible, so only the 1200 inserted
  // ones count.
  EXPECT_EQ(eligible, 1200);
  EXPECT_EQ(digestOf(db()), before);

  RunResult apply = zv({"data", "retention", "--class", "ingestion_runs", "--days", "30", "--apply"});
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  // One apply removes at most a batch, here 500 of the 1200 rows, and the figure counts runs only,
  // not the failure rows that go with them.
  EXPECT_EQ(apply.out, "applied table=ingestion_runs deleted=500\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_runs WHERE id LIKE 'run-%'"), 700);
  // Rows 1 to 500 are gone and 501 is now the smallest, so the oldest are deleted first.
  EXPECT_EQ(q("SELECT MIN(created_at_ms) FROM ingestion_runs WHERE id LIKE 'run-%'"), 501);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_failures"), 700);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_runs WHERE id NOT LIKE 'run-%'"), 2);
}

// `want` is the health word expected in the error. Each case starts from a store that a successful
// ingest made, so the refusal comes from the change applied afterwards.
TEST(DataStore, UnusableStoreStopsIngestUntouched) {
  struct Case {
    const char* name;
    std::string sql;
    bool corrupt;
    bool busy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"newer", "PRAGMA user_version = 99", false, false, "newer-schema"},
      {"foreign", "PRAGMA application_id = 7", false, false, "foreign-database"},
      {"corrupt", "", true, false, "corrupt"},
      {"busy", "", false, true, "busy"},
  };
  for (const Case& c : cases) {
    ScopedHome home;
    const std::string db = home.zolvane_home() + "/operational/operational.db";
    WriteFile(home.home() + "/.codex/sessions/2026/01/04/rollout-a.jsonl", tokens(1, 5, 5) + "\n");
    RunResult first = RunZv(home.home(), {"data", "ingest"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Gives the second ingest something new to store; without it an unchanged digest would prove
    // little.
    WriteFile(home.home() + "/.codex/sessions/2026/01/04/rollout-b.jsonl", tokens(1, 6, 6) + "\n");
    if (!c.sql.empty()) {
      auto d = zv::sqlitedb::DB::Open(db, {.no_follow = false});
      ASSERT_TRUE(d.ok());
      ASSERT_FALSE(d->Exec(c.sql));
    }
    if (c.corrupt) {
      std::string content = ReadFile(db);
      // SQLite's file header takes the first 100 bytes. Starting after it keeps the file
      // recognisable as a database while its pages are damaged.
      for (size_t i = 100; i < content.size(); i += 7) content[i] = static_cast<char>(0xA5);
      WriteFile(db, content);
      ::chmod(db.c_str(), 0600);
    }
    // Declared outside the `if` so that the store stays open in this process while zv tries to
    // ingest.
    std::optional<zv::operationalstore::OpenResult> holder;
    if (c.busy) {
      holder = zv::operationalstore::Open(zv::ctx::Context::Background(), home.zolvane_home(),
                                          std::chrono::milliseconds(150));
      ASSERT_EQ(holder->health, zv::operationalstore::Health::kReady);
    }
    auto digest = [&]() {
      auto h = zv::digest::Sha256File(db);
      return h.ok() ? *h : "missing";
    };
    // Taken after the case's own change, so it covers only what the refused ingest does.
    const std::string before = digest();
    RunResult r = RunZv(home.home(), {"data", "ingest"});
    EXPECT_EQ(r.exit_code, 1) << c.name << r.err;
    EXPECT_NE(r.err.find("datacmd: operational store health " + c.want), std::string::npos)
        << c.name << r.err;
    EXPECT_EQ(digest(), before) << c.name;
    // Closed only after the second digest, so that closing cannot affect the comparison.
    if (holder) (void)holder->service->Close(zv::ctx::Context::Background());
  }
}

}  // namespace
