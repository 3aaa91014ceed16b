/*
 * Checks that answers read from the index equal those computed live from the sources, and that
 * readers decline when the index is stale, disabled or set up wrongly. The Readers fixture writes
 * sources dated relative to the present and ingests them in SetUp, so each test begins with a
 * fresh index. Reader calls return a pair: the first part is the answer, the second tells whether
 * the index served it, and declining is not an error. WithStore opens the store for the calls that
 * take one directly.
 */
#include "insight/analyticsindex/readers.h"

#include "insight/analyticsindex/index_fixture.h"
#include "insight/analyticsindex/lifecycle.h"

namespace zv::analyticsindex {
namespace {

using namespace fixture;
using Clock = std::chrono::system_clock;

// Reads the text as UTC through timegm, so the result does not depend on the machine's time zone.
Time T(const char* text) {
  std::tm tm{};
  ::strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
  return Clock::from_time_t(::timegm(&tm));
}

// Hours before one moment fixed for the whole program: events written "at
// the same time" must carry the same stamp even when the writing crosses a
// second (a session whose lines straddle one would last a second).
std::string Recent(int hours_ago) {
  static const Clock::time_point anchor = Clock::now();
  return activitylog::FormatTimestamp(anchor - std::chrono::hours(hours_ago));
}

// Ages are chosen to fall on different sides of the windows tested: Claude Code at 3 h and Codex
// at 30 h. The ingest comes last because it must see all the sources.
class Readers : public IndexHome {
 protected:
  void SetUp() override {
    IndexHome::SetUp();
    Register({{"app", app_}});
    Enable();
    claude_ = ClaudeDir(app_) + "/11111111-aaaa.jsonl";
    // The last line is an hour later than the others, so the session lasts one hour. Its skill use
    // "solo" has no result line and belongs to no kit.
    testing::WriteFile(claude_, lines({claudeUser(Recent(3)),
                                       claudeAssistant(Recent(3), "m1", 100, 10),
                                       claudeSkill(Recent(3), "t1", "torvik:plan"),
                                       claudeToolResult(Recent(3), "t1"),
                                       claudeSkill(Recent(2), "t2", "solo")}));
    codex_ = cfg().CodexSessionsRoot + "/rollout-1.jsonl";
    testing::WriteFile(codex_, lines({codexMeta(Recent(30), app_), codexTurn(Recent(30)),
                                      codexTokens(Recent(30), 300, 30)}));
    AppendEvent("run.completed", "torvik/ship", 1500, Recent(1));
    AppendEvent("run.started", "other/thing", 0, Recent(1));
    AppendEvent("run.completed", "torvik/ship", 1500, Recent(24 * 9));  // outside 7 days
    IngestResult r = Ingest(Bg(), true, cfg());
    ASSERT_EQ(analyticsstore::StateText(r.state), "ready") << r.err.Message();
  }

  // The store lives only while f runs, so f must not keep a pointer to it. Opening it anew for
  // each call lets a test change files or the registry in between.
  template <typename F>
  void WithStore(F f) {
    auto o = analyticsstore::OpenRead(Bg(), z_, std::chrono::milliseconds(500));
    ASSERT_TRUE(o.store) << o.err.Message();
    f(*o.store);
  }

  // Takes the options by value and clears Index, so the answer is computed from the files even if
  // the caller had set a reader.
  skillstats::Stats Live(skillstats::Options o) {
    o.ZolvaneHome = z_;
    o.ClaudeHome = home_.home() + "/.claude";
    o.Index = nullptr;
    return skillstats::Collect(Bg(), o).value();
  }

  std::string claude_, codex_;
};

TEST_F(Readers, FreshnessFollowsRegistryAndSources) {
  WithStore([&](analyticsstore::Store& s) {
    // Validate is the quick gate that readers rely on, and Verify the thorough check of the
    // sources. Both agree while nothing has changed.
    EXPECT_EQ(Validate(Bg(), &s, cfg()).reason, "fresh");
    EXPECT_EQ(Verify(Bg(), &s, cfg()).reason, "fresh");
  });
  // An appended line: the gate still passes, the thorough check does not.
  testing::WriteFile(claude_, testing::ReadFile(claude_) + claudeUser(Recent(1)) + "\n");
  WithStore([&](analyticsstore::Store& s) {
    EXPECT_EQ(Validate(Bg(), &s, cfg()).reason, "fresh");
    EXPECT_EQ(Verify(Bg(), &s, cfg()).reason, "generation-mismatch");
  });
  // Another registered project: the generation no longer matches.
  testing::WriteFile(home_.home() + "/work/two/README", "x");
  Register({{"app", app_}, {"two", home_.home() + "/work/two"}});
  WithStore([&](analyticsstore::Store& s) {
    EXPECT_EQ(Validate(Bg(), &s, cfg()).reason, "generation-mismatch");
    Config bad = cfg();
    // A timeout that is too long is refused just like zero, and before the generation mismatch is
    // reported.
    bad.FreshnessTimeout = std::chrono::seconds(3);
    EXPECT_EQ(Validate(Bg(), &s, bad).reason, "invalid-config");
    EXPECT_EQ(Verify(Bg(), &s, bad).reason, "invalid-config");
  });
  // A null store is accepted and reported as not ready.
  EXPECT_EQ(Validate(Bg(), nullptr, cfg()).reason, "not-ready");
  // Readers refuse, and the statistics answer live.
  LiveReader reader(cfg());
  EXPECT_FALSE(reader.IndexReady(Bg()));
  auto served = reader.ReadSkillStats(Bg(), skillstats::Options{});
  ASSERT_TRUE(served.ok());
  // Declining is a successful call with the flag off, which tells the caller to compute the answer
  // itself.
  EXPECT_FALSE(served->second);
  skillstats::Options o;
  o.ZolvaneHome = z_;
  o.ClaudeHome = home_.home() + "/.claude";
  // Collect is given the reader, finds that it declines and falls back, so the result must match a
  // run without an index.
  o.Index = &reader;
  skillstats::Stats fallback = skillstats::Collect(Bg(), o).value();
  EXPECT_EQ(fallback.ToJSON(), Live({}).ToJSON());
}

TEST_F(Readers, SkillStatsServedEqualLive) {
  LiveReader reader(cfg());
  EXPECT_TRUE(reader.IndexReady(Bg()));
  // An empty kit means no filter. With "torvik" only torvik:plan and torvik/ship remain.
  for (const char* kit : {"", "torvik"}) {
    skillstats::Options o;
    o.Kit = kit;
    auto served = reader.ReadSkillStats(Bg(), o);
    ASSERT_TRUE(served.ok());
    ASSERT_TRUE(served->second) << kit;
    EXPECT_EQ(served->first.ToJSON(), Live(o).ToJSON()) << json::Compact(served->first.ToJSON());
  }
  auto all = reader.ReadSkillStats(Bg(), skillstats::Options{})->first;
  // The four are torvik:plan, solo, torvik/ship and other/thing. The run from nine days ago is
  // left out.
  EXPECT_EQ(all.Total, 4);  // two transcript uses, two runs inside the week
}

TEST_F(Readers, SessionStatsFromTheIndex) {
  LiveReader reader(cfg());
  sessionstats::Options o;
  auto tokens = reader.ReadSessionStats(Bg(), o);
  ASSERT_TRUE(tokens.ok() && tokens->second);
  EXPECT_EQ(tokens->first.SourceScope, "registry");
  EXPECT_EQ(tokens->first.Total, 110 + 330);
  ASSERT_EQ(tokens->first.Rows.size(), 2u);
  // Rows go from the largest value to the smallest: 330 before 110.
  EXPECT_EQ(tokens->first.Rows[0].Label, "Codex");
  EXPECT_EQ(tokens->first.Rows[1].Label, "Claude Code");
  ASSERT_EQ(tokens->first.Coverage.size(), 2u);

  o.By = "project";
  o.Runtime = "codex";
  auto by_project = reader.ReadSessionStats(Bg(), o)->first;
  ASSERT_EQ(by_project.Rows.size(), 1u);
  EXPECT_EQ(by_project.Rows[0].Key, "app");
  EXPECT_EQ(by_project.Rows[0].Value, 330);

  // The options are reset so that the grouping and runtime chosen above do not narrow this query.
  o = {};
  o.Window = std::chrono::hours(24);
  EXPECT_EQ(reader.ReadSessionStats(Bg(), o)->first.Total, 110);  // Codex started 30 h ago

  o = {};
  o.Metric = "sessions";
  o.By = "duration";
  auto durations = reader.ReadSessionStats(Bg(), o)->first;
  EXPECT_EQ(durations.Dimension, "duration");
  EXPECT_EQ(durations.Total, 1);  // the Claude Code session lasted an hour; Codex none

  // Each pair is a metric and grouping that the index does not answer. The flag stays off, and no
  // total is made up.
  for (auto [metric, by] : {std::pair{"projects", "runtime"}, std::pair{"tokens", "subagent"},
                            std::pair{"tokens", "duration"}}) {
    o = {};
    o.Metric = metric;
    o.By = by;
    EXPECT_FALSE(reader.ReadSessionStats(Bg(), o)->second) << metric << " " << by;
  }
  // A project name that is not registered is declined too, rather than answered with zero.
  o = {};
  o.Projects = {"nobody"};
  EXPECT_FALSE(reader.ReadSessionStats(Bg(), o)->second);
}

TEST_F(Readers, DisabledIndexServesNothing) {
  ASSERT_EQ(analyticsstore::StateText(
                analyticsstore::Disable(Bg(), z_, std::chrono::milliseconds(500), std::nullopt).state),
            "disabled");
  LiveReader reader(cfg());
  EXPECT_FALSE(reader.IndexReady(Bg()));
  auto r = reader.ReadSessionStats(Bg(), sessionstats::Options{});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->second);
}

TEST_F(Readers, UsageTotalsFromIndexEqualLive) {
  // Both ways of counting get the same two moments, since a second call to the clock could shift
  // the window. 48 h takes in the Codex session of 30 h ago.
  Time from = Clock::now() - std::chrono::hours(48), to = Clock::now();
  UsageTotals live = CollectUsageTotalsLive(Bg(), from, to, cfg()).value();
  EXPECT_EQ(live.Sessions, 2);
  EXPECT_EQ(live.Lanes.Total, 440);
  ASSERT_EQ(live.ByRuntime.size(), 2u);
  EXPECT_EQ(live.ByRuntime[0].Key, "codex");
  WithStore([&](analyticsstore::Store& s) {
    EXPECT_EQ(ReadUsageTotals(Bg(), s, from, to).value(), live);
    UsageTotals none = ReadUsageTotals(Bg(), s, T("2001-01-01T00:00:00"), T("2001-01-02T00:00:00")).value();
    // A window with no sessions gives an entirely default result, without empty groups.
    EXPECT_EQ(none, UsageTotals{});
    auto windows = LimitsReader(&s).Read(Bg(), "claude-code", Clock::now()).value();
    // The session started 3 h ago, so all its 110 tokens fall within five hours.
    EXPECT_EQ(windows[LimitsWindow::kFiveHour].Tokens, 110);
    EXPECT_EQ(windows[LimitsWindow::kFiveHour].Provider, "claude-code");
    auto codex = LimitsReader(&s).Read(Bg(), "codex", Clock::now()).value();
    EXPECT_EQ(codex[LimitsWindow::kFiveHour].Tokens, 0);  // started 30 h ago
    EXPECT_EQ(codex[LimitsWindow::kWeekly].Tokens, 330);
  });
  // The provider name is checked before the store is used, so the error appears even with a null
  // store. The display form "Claude" is not accepted.
  auto refused = LimitsReader(nullptr).Read(Bg(), "Claude", Clock::now());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "analyticsindex: unknown provider \"Claude\"");
  Time now = T("2026-03-01T12:00:00");
  // A known provider without a store gives windows with their start times set and no tokens.
  auto empty = LimitsReader(nullptr).Read(Bg(), "openai", now).value();
  EXPECT_EQ(empty[LimitsWindow::kFiveHour].WindowStart, now - std::chrono::hours(5));
  EXPECT_EQ(empty[LimitsWindow::kWeekly].WindowStart, now - std::chrono::hours(24 * 7));
  EXPECT_EQ(empty[LimitsWindow::kWeekly].Tokens, 0);
}

TEST(UsageAggregate, GroupsAndOrder) {
  // All three sessions have the same total, so the order of the groups rests on the tie-breaks
  // alone.
  std::vector<usageSession> sessions = {
      {"claude-code", "anthropic", "m", {1, 1, 0, 0, 10}},
      {"codex", "openai", "m", {1, 1, 0, 0, 10}},
      {"", "", "a", {0, 0, 0, 0, 10}},
  };
  UsageTotals t = AggregateUsage(sessions);
  EXPECT_EQ(t.Sessions, 3);
  // Adds up the totals as given, 10 each. Adding the single lanes would give 2 for each of the
  // first two sessions and 0 for the last.
  EXPECT_EQ(t.Lanes.Total, 30);
  ASSERT_EQ(t.ByModel.size(), 3u);
  // Equal values are ordered by key, so "a" precedes "m", and the two "m" groups then by runtime.
  EXPECT_EQ(t.ByModel[0].Key, "a");
  EXPECT_EQ(t.ByModel[0].Runtime, "");
  EXPECT_EQ(t.ByModel[1].Runtime, "claude-code");
  EXPECT_EQ(t.ByModel[2].Runtime, "codex");
  ASSERT_EQ(t.ByRuntime.size(), 3u);
  // A missing runtime or provider becomes "unknown" when it is the key of a group, while the
  // Runtime field of a model row stays empty.
  EXPECT_EQ(t.ByRuntime[2].Key, "unknown");
  EXPECT_EQ(t.ByProvider[2].Key, "unknown");
  EXPECT_EQ(ProviderBucket("anthropic").value(), "anthropic");
  EXPECT_EQ(ProviderBucket("openai").value(), "openai");
}

}  // namespace
}  // namespace zv::analyticsindex
