// The statistics reader over a real store filled by a real sweep, compared
// with the statistics read from the transcripts themselves.
#include <limits.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "insight/operationalingest/ingest.h"
#include "insight/operationalread/reader.h"
#include "support/operational_fixture.h"
#include "support/scoped_env.h"

namespace zv::operationalread {
namespace {

using operationalstore::testing::Bg;
using operationalstore::testing::kShort;
using operationalstore::testing::StoreHome;
using zv::testing::ScopedEnv;
using zv::testing::WriteFile;

TEST(Surface, Switches) {
  struct Case {
    std::optional<std::string> all, stats;
    std::string surface;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "session_stats", true},
      {"0", "1", "session_stats", false},
      {std::nullopt, "", "session_stats", true},
      {std::nullopt, "false", "session_stats", true},
      {std::nullopt, "0", "session_stats", false},
      {"1", std::nullopt, "session_list", false},
      {std::nullopt, std::nullopt, "nothing_like_it", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.all) env.Set("ZOLVANE_OPERATIONAL_READ", *c.all); else env.Unset("ZOLVANE_OPERATIONAL_READ");
    if (c.stats) env.Set("ZOLVANE_OPERATIONAL_READ_SESSION_STATS", *c.stats);
    else env.Unset("ZOLVANE_OPERATIONAL_READ_SESSION_STATS");
    EXPECT_EQ(SurfaceEnabled(c.surface), c.want) << c.surface << " " << c.all.value_or("-") << "/"
                                                 << c.stats.value_or("-");
  }
  ScopedEnv env;
  env.Set("ZOLVANE_OPERATIONAL_READ_SKILL_STATS", "");
  EXPECT_TRUE(SurfaceEnabled("skill_stats"));
}

std::string meta(const std::string& ts, const std::string& cwd) {
  return fmt::format(R"({{"type":"session_meta","timestamp":"{}","payload":{{"cwd":"{}"}}}})", ts, cwd);
}
std::string tokens(const std::string& ts, int64_t total, int64_t turn) {
  return fmt::format(
      R"({{"type":"event_msg","timestamp":"{}","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"output_tokens":3}},"last_token_usage":{{"input_tokens":{},"output_tokens":3}}}}}}}})",
      ts, total, turn);
}
std::string call(const std::string& ts, const std::string& name) {
  return fmt::format(
      R"({{"type":"response_item","timestamp":"{}","payload":{{"type":"function_call","name":"{}","call_id":"c-{}","arguments":"{{}}"}}}})",
      ts, name, ts);
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir("work/app");
    WriteFile(h_.z() + "/projects.json",
              fmt::format(R"({{"version":1,"projects":[{{"name":"app","dir":"{}"}}]}})", app_));
    WriteFile(codex("2026/01/04/rollout-a.jsonl"),
              meta("2026-01-04T10:00:00Z", app_) + "\n" + tokens("2026-01-04T10:01:00Z", 100, 100) + "\n" +
                  call("2026-01-04T10:02:00Z", "shell") + "\n" + tokens("2026-01-04T10:03:00Z", 250, 150) +
                  "\n" + tokens("2026-01-04T10:04:00Z", 40, 40) + "\n");
    WriteFile(codex("2026/01/03/rollout-b.jsonl"),
              meta("2026-01-03T23:00:00Z", app_) + "\n" + tokens("2026-01-03T23:30:00Z", 70, 70) + "\n");
    // Another folder's session: the statistics of app leave it out.
    WriteFile(codex("2026/01/04/rollout-c.jsonl"),
              meta("2026-01-04T09:00:00Z", "/elsewhere") + "\n" + tokens("2026-01-04T09:01:00Z", 999, 999) + "\n");
  }
  std::string dir(const std::string& rel) {
    std::string p = h_.path() + "/" + rel;
    WriteFile(p + "/.keep", "");
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
  }
  std::string codex(const std::string& rel) { return h_.path() + "/.codex/sessions/" + rel; }
  void ingest() {
    auto o = operationalstore::Open(Bg(), h_.z(), kShort);
    ASSERT_EQ(o.health, operationalstore::Health::kReady);
    operationalstore::IngestionRepository repo(*o.service);
    operationalingest::ClaudeAdapter claude;
    operationalingest::CodexAdapter cx;
    operationalingest::Engine e;
    e.Repo = &repo;
    e.Adapters = {&claude, &cx};
    e.Roots = {h_.path() + "/.claude", h_.path() + "/.codex/sessions"};
    e.TenantID = o.service->Readers().Tenants(Bg())->front().ID;
    ASSERT_FALSE(e.Run(Bg()));
    ASSERT_FALSE(o.service->Close(Bg()));
  }
  sessionstats::Options opts(const std::string& metric, const std::string& by,
                             const std::string& runtime = "codex") {
    sessionstats::Options o;
    o.ZolvaneHome = h_.z();
    o.ClaudeHome = h_.path() + "/.claude";
    o.Runtime = runtime;
    o.Metric = metric;
    o.By = by;
    o.Now = std::chrono::system_clock::now();
    o.Window = std::chrono::hours(24 * 365 * 5);
    return o;
  }
  bool answered(const sessionstats::Options& o) {
    SessionStatsReader r(h_.z(), std::chrono::nanoseconds(0), nullptr);
    auto a = r.ReadSessionStats(Bg(), o);
    EXPECT_TRUE(a.ok());
    return a.ok() && a->second;
  }

  StoreHome h_;
  std::string app_;
};

TEST_F(Reader, AnswersAsTheTranscriptsWould) {
  EXPECT_FALSE(answered(opts("tokens", "runtime")));  // nothing ingested yet
  ingest();
  for (const char* metric : {"tokens", "tool_calls", "skills_used", "sessions", "duration", "messages",
                             "subagent_spawns"}) {
    for (const char* by : {"runtime", "date"}) {
      sessionstats::Options o = opts(metric, by);
      ASSERT_TRUE(answered(o)) << metric << " by " << by;
      SessionStatsReader reader(h_.z(), std::chrono::nanoseconds(0), nullptr);
      sessionstats::Options with = o;
      with.Index = &reader;
      with.Refresh = false;
      auto stored = sessionstats::Collect(Bg(), with);
      sessionstats::Options live = o;
      live.ZolvaneHome = h_.z();
      live.Index = nullptr;
      live.Refresh = true;
      auto read = sessionstats::Collect(Bg(), live);
      ASSERT_TRUE(stored.ok() && read.ok());
      EXPECT_EQ(stored->Total, read->Total) << metric << " by " << by;
      ASSERT_EQ(stored->Rows.size(), read->Rows.size()) << metric << " by " << by;
      for (size_t i = 0; i < read->Rows.size(); ++i) {
        EXPECT_EQ(stored->Rows[i].Key, read->Rows[i].Key) << metric << " by " << by;
        EXPECT_EQ(stored->Rows[i].Value, read->Rows[i].Value) << metric << " by " << by;
        EXPECT_EQ(stored->Rows[i].Quality, read->Rows[i].Quality) << metric << " by " << by;
      }
    }
  }
}

TEST_F(Reader, DeclinesWhatItCannotCountSo) {
  ingest();
  ASSERT_TRUE(answered(opts("tokens", "runtime")));
  sessionstats::Options named = opts("tokens", "runtime");
  named.Projects = {"app"};
  EXPECT_FALSE(answered(named));
  EXPECT_FALSE(answered(opts("tokens", "model")));
  EXPECT_FALSE(answered(opts("loc", "runtime")));
  EXPECT_FALSE(answered(opts("tokens", "runtime", "claude-code")));
  EXPECT_FALSE(answered(opts("tokens", "runtime", "")));
  {
    ScopedEnv env;
    env.Set("ZOLVANE_OPERATIONAL_READ", "0");
    EXPECT_FALSE(answered(opts("tokens", "runtime")));
  }
  // Too old: the last run finished more than a day before "now".
  sessionstats::Options later = opts("tokens", "runtime");
  later.Now += std::chrono::hours(25);
  EXPECT_FALSE(answered(later));
  later.Now -= std::chrono::hours(2);
  EXPECT_TRUE(answered(later));
  // A transcript in scope that grew since: the rows are behind.
  WriteFile(codex("2026/01/03/rollout-b.jsonl"),
            meta("2026-01-03T23:00:00Z", app_) + "\n" + tokens("2026-01-03T23:30:00Z", 70, 70) + "\n" +
                tokens("2026-01-03T23:40:00Z", 90, 20) + "\n");
  EXPECT_FALSE(answered(opts("tokens", "runtime")));
  ingest();
  EXPECT_TRUE(answered(opts("tokens", "runtime")));
  // A new transcript in scope that was never ingested.
  WriteFile(codex("2026/01/05/rollout-d.jsonl"), meta("2026-01-05T01:00:00Z", app_) + "\n");
  EXPECT_FALSE(answered(opts("tokens", "runtime")));
}

TEST_F(Reader, BusyOrMissingStoreFallsThrough) {
  // No store, no wrapped reader: an empty answer, not answered.
  SessionStatsReader none(h_.z(), std::chrono::nanoseconds(0), nullptr);
  auto a = none.ReadSessionStats(Bg(), opts("tokens", "runtime"));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->second);
  EXPECT_TRUE(a->first.Rows.empty());
  ingest();
  auto writer = operationalstore::Open(Bg(), h_.z(), kShort);
  ASSERT_EQ(writer.health, operationalstore::Health::kReady);
  EXPECT_FALSE(answered(opts("tokens", "runtime")));
  (void)writer.service->Close(Bg());
  EXPECT_TRUE(answered(opts("tokens", "runtime")));
}

}  // namespace
}  // namespace zv::operationalread
