// Black-box tests of `zv usage limits` over a fixture Claude Code transcript
// in a temporary home. Every run is local-only or has polling switched off:
// no test reaches a provider.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

using zv::testing::RecentTimestamp;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// The fixture registers one project and gives it a transcript with a single prompt and a single
// reply, and the tests read usage figures back through zv. What a command can report turns on
// whether the analytics index exists, and it does not until a test runs "analytics enable". Checks
// of the state without an index must therefore come before that call. The transcript's folder name
// is derived from the project path, so the two have to agree.
std::string slug(std::string p) {
  // Every match becomes its own dash and runs are not merged: /tmp/x.y/app gives -tmp-x-y-app. The
  // argument is a copy, so the caller's path is left as it was.
  for (char& c : p)
    if (c == '/' || c == '.' || c == ':' || c == '\\') c = '-';
  return p;
}

struct Usage : ::testing::Test {
  ScopedHome home;

  void SetUp() override {
    // Writing a README makes the registered project a real folder.
    const std::string app = home.home() + "/work/app";
    WriteFile(app + "/README", "x");
    // Doubled braces are literal braces to fmt; only the single pair takes the path. The path is
    // inserted without JSON escaping.
    WriteFile(home.zolvane_home() + "/projects.json",
              fmt::format(R"({{"version":1,"projects":[{{"name":"app","dir":"{}"}}]}})", app));
    // One JSON object per line, the prompt and then the reply. The reply carries the usage that
    // later tests count: 1000 input and 100 output tokens, 1100 in all. The timestamps are made at
    // run time because the tokens must fall inside the trailing 5h window.
    WriteFile(home.home() + "/.claude/projects/" + slug(app) + "/11111111-aaaa.jsonl",
              fmt::format(
                  "{}\n{}\n",
                  fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":"go"}}}})", RecentTimestamp(2)),
                  fmt::format(R"({{"type":"assistant","timestamp":"{}","requestId":"r1","message":{{"id":"m1","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"ok"}}],"usage":{{"input_tokens":1000,"output_tokens":100}}}}}})", RecentTimestamp(2))));
  }

  // Passing false for local_only leaves the variable unset, so that the settings file alone
  // decides whether a provider may be polled.
  RunResult zv(const std::vector<std::string>& args, bool local_only = true) {
    zv::testing::RunOptions o;
    o.env["ZOLVANE_CLAUDE_HOME"] = home.home() + "/.claude";
    if (local_only) o.env["ZOLVANE_USAGE_LIMITS_LOCAL_ONLY"] = "1";
    return RunZv(home.home(), args, o);
  }
};

TEST_F(Usage, BadFlagValuesExitTwo) {
  RunResult p = zv({"usage", "limits", "--provider", "foo"});
  EXPECT_EQ(p.exit_code, 2) << p.err;
  EXPECT_NE(p.err.find("usage limits: unknown provider \"foo\"; want claude, codex, cursor, grok, or all"),
            std::string::npos)
      << p.err;
  RunResult w = zv({"usage", "limits", "--window", "day", "--json"});
  EXPECT_EQ(w.exit_code, 2) << w.err;
  // Both streams are searched, so the check does not depend on where --json sends the error.
  EXPECT_NE((w.out + w.err).find("unknown window"), std::string::npos) << w.out << w.err;
}

TEST_F(Usage, NoIndexWarnsAndShowsZeroWindows) {
  RunResult r = zv({"usage", "limits"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Position 0 means the warning must be the very first thing printed.
  EXPECT_EQ(r.out.find("[!] No local analytics index yet — run `zv analytics enable` to build it.\n"), 0u)
      << r.out;
  // The row is rebuilt with the table's column widths, so changing a width means changing it here
  // too. It shows 0 tokens although the transcript holds 1100: without an index, limits does not
  // fall back to reading transcripts.
  EXPECT_NE(r.out.find(fmt::format("{:<10} {:<7} {:<12} {:<6} {:<9} {:<18} {}\n", "claude", "5h", "0",
                                   "-", "$0.00", "raw_only", "trailing 5h, session-start attribution")),
            std::string::npos)
      << r.out;
  // Cursor shows a dash, not 0: no figure is available, which differs from a count of nothing.
  EXPECT_NE(r.out.find(fmt::format("{:<10} {:<7} {:<12} ", "cursor", "monthly", "-")), std::string::npos)
      << r.out;
  // The date of the rates is fixed text here and in JSONFromTheIndex, so both need changing when
  // the rates do.
  EXPECT_NE(r.out.find("[i] COST (claude, codex): equivalent API cost of the local tokens at public "
                       "rates as of 2026-09-23; a subscription is not billed per token.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[!] cursor: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(advanced_required)"), std::string::npos) << r.out;
  // Reading never creates the index or the settings file.
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/analytics/analytics.db"));
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/config.yaml"));
}

TEST_F(Usage, JSONFromTheIndex) {
  // Builds the index from the fixture transcript; without it the counts below would be zero.
  ASSERT_EQ(zv({"analytics", "enable", "--yes"}).exit_code, 0);
  const auto before = std::chrono::system_clock::now();
  RunResult r = zv({"usage", "limits", "--provider", "claude", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = zv::json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->GetString("kind"), "usage.limits");
  const zv::json::Value* data = doc->Get("data");
  ASSERT_NE(data, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : data->as_object()) keys.push_back(k);
  // The whole key list is compared in order, so adding, dropping or reordering a top-level field
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "index_state", "providers", "snapshots", "window"}));
  int64_t generated = 0;
  ASSERT_TRUE(data->Get("generated_at")->GetInt64(&generated));
  // Both sides are whole seconds since the epoch, and 120 seconds of slack allow for a slow run.
  EXPECT_NEAR(static_cast<double>(generated),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()),
              120);
  EXPECT_EQ(data->GetString("index_state"), "ready");
  EXPECT_EQ(data->GetString("window"), "all");
  const auto& rows = data->Get("snapshots")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GetString("window"), "5h");
  // Compares the number as written in the JSON, so 1100.0 would not pass. Both windows give the
  // same total because the only reply lies in each of them.
  EXPECT_EQ(rows[0].Get("used_tokens")->number_text(), "1100");
  EXPECT_EQ(rows[1].Get("used_tokens")->number_text(), "1100");
  double cost = 0;
  ASSERT_TRUE(rows[0].Get("cost_usd")->GetDouble(&cost));
  // Only a positive cost is asked for, so the test does not depend on the exact rates.
  EXPECT_GT(cost, 0);
  EXPECT_EQ(rows[0].GetString("cost_as_of"), "2026-09-23");
  // The field is left out, not empty, when nothing is degraded.
  EXPECT_EQ(rows[0].Get("degrade_reason"), nullptr);
}

TEST_F(Usage, StickyOffSettingNeedsNoVariable) {
  // Holds both an opt-out time and a disabled switch, the state of a user who has turned polling
  // off.
  WriteFile(home.zolvane_home() + "/config.yaml",
            "usage_limits:\n  opted_out_at: \"2026-01-02T15:04:05Z\"\n  advanced:\n    enabled: false\n");
  const std::string before = zv::testing::ReadFile(home.zolvane_home() + "/config.yaml");
  // The local-only variable is off for this run, so the setting by itself must produce the
  // advanced_required row.
  RunResult r = zv({"usage", "limits", "--provider", "grok", "--json"}, false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = zv::json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  const auto& rows = doc->Get("data")->Get("snapshots")->as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetString("degrade_reason"), "advanced_required");
  // Reading the limits must not rewrite the settings, not even their formatting.
  EXPECT_EQ(zv::testing::ReadFile(home.zolvane_home() + "/config.yaml"), before);
}

TEST_F(Usage, SummaryFromTheIndexEqualsTheLiveScan) {
  RunResult bad = zv({"usage", "summary", "--period", "year"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("usage summary: invalid period \"year\" (want day, week, or month)"),
            std::string::npos)
      << bad.err;

  // With no index and --no-live there is no source left, yet the run still succeeds and says that
  // the cost is unavailable.
  RunResult none = zv({"usage", "summary", "--no-live"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out.find("[!] No usage data: the analytics index is absent."), 0u) << none.out;
  EXPECT_NE(none.out.find("Cost: unavailable (no_data)\n"), std::string::npos) << none.out;

  // Has to run before the index is built, since that absence is what makes the command parse the
  // transcripts.
  RunResult live = zv({"usage", "summary", "--period", "month", "--json"});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  EXPECT_NE(live.err.find("[!] Analytics index absent; parsing session transcripts"), std::string::npos)
      << live.err;
  ASSERT_EQ(zv({"analytics", "enable", "--yes"}).exit_code, 0);
  RunResult indexed = zv({"usage", "summary", "--period", "month", "--json"});
  ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
  // The notice about parsing transcripts must be gone once the index answers.
  EXPECT_EQ(indexed.err, "");
  auto a = zv::json::Decode(live.out), b = zv::json::Decode(indexed.out);
  ASSERT_TRUE(a.ok() && b.ok()) << live.out << indexed.out;
  EXPECT_EQ(b->GetString("kind"), "usage.summary");
  const zv::json::Value* ld = a->Get("data");
  const zv::json::Value* id = b->Get("data");
  EXPECT_EQ(ld->GetString("source"), "live");
  EXPECT_EQ(id->GetString("source"), "index");
  EXPECT_FALSE(id->GetString("indexed_at").empty());
  // Only the fields that both sources must agree on are compared; source and indexed_at differ by
  // design.
  for (const char* key : {"sessions", "tokens", "by_runtime", "by_provider", "by_model", "cost"})
    EXPECT_EQ(*ld->Get(key), *id->Get(key)) << key;
  // Two empty summaries would also be equal, so this shows that the fixture's session was really
  // counted.
  EXPECT_EQ(id->Get("sessions")->number_text(), "1");
  EXPECT_EQ(id->Get("cost")->GetString("quality"), "estimated");
}

}  // namespace
