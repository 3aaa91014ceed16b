/*
 * Checks how Read() builds usage limit rows from the local analytics index and then lays provider
 * reports over them. The Limits fixture fixes one instant, now_, from which both transcript times
 * and expected window bounds are derived. Index() writes and ingests two transcripts, and Opts()
 * turns a provider and window into the request for Read(). A test that needs real counts has to
 * call Index() first, since otherwise the index state is "absent" and the counts are zero.
 * FakeBinding and FakeSource play the polling side: a test sets their settings and overlays before
 * the read and inspects the recorded calls afterwards.
 */
#include "insight/usagelimits/query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "insight/analyticsindex/index_fixture.h"
#include "insight/analyticsindex/lifecycle.h"
#include "support/scoped_env.h"

namespace zv::usagelimits {
namespace {

using namespace analyticsindex::fixture;
using Clock = std::chrono::system_clock;

std::string Ago(Clock::time_point now, std::chrono::hours h) {
  return activitylog::FormatTimestamp(now - h);
}

// Takes the fixture's assistant line and swaps its model for one the price table has a rate for.
// The fixture line has to contain "claude-sonnet-4", because replace throws std::out_of_range when
// find returns npos.
std::string PricedAssistant(const std::string& ts, const std::string& id, int in, int out) {
  std::string line = claudeAssistant(ts, id, in, out);
  line.replace(line.find("claude-sonnet-4"), std::string("claude-sonnet-4").size(), "claude-sonnet-4-5");
  return line;
}

// Window bounds in a snapshot are whole seconds since the epoch. The cast truncates, which loses
// nothing for now_ because SetUp has already floored it.
int64_t Unix(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An advanced source that answers from a table and counts its calls.
class FakeSource : public AdvancedSource {
 public:
  // Keyed by provider name. A provider missing here gets a default Overlay, which is how grok
  // answers in the overlay test.
  std::map<std::string, Overlay> overlays;
  // Holds providers in call order with repeats kept, so comparing the whole vector checks the
  // order and the number of calls at once.
  std::vector<std::string> asked;
  Overlay GetOverlay(const ctx::Context&, std::string_view provider) override {
    asked.emplace_back(provider);
    auto it = overlays.find(std::string(provider));
    return it == overlays.end() ? Overlay{} : it->second;
  }
};

// Gives Read() fixed settings and one source, or an error in place of the settings when fail is
// set.
class FakeBinding : public AdvancedBinding {
 public:
  // An empty config reads as polling on, so a test that wants it off has to replace these
  // settings.
  SettingsDTO settings = SettingsFromConfig({}, true);
  // Shared ownership lets the test fill overlays and read asked through the same object that
  // Bind() hands out.
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  Error fail;
  Result<SettingsDTO> Settings() override {
    // A default Error tests false and means success, so tests that leave fail alone get the
    // settings.
    if (fail) return fail;
    return settings;
  }
  std::shared_ptr<AdvancedSource> Bind(const SettingsDTO&) override { return source; }
};

// An overlay with a reason and no report, which leaves the local row as the sole data for that
// provider.
Overlay Disabled() {
  Overlay o;
  usageprovider::ProviderError pe;
  pe.Reason = "provider_disabled";
  o.Reason = pe;
  return o;
}

class Limits : public IndexHome {
 protected:
  void SetUp() override {
    IndexHome::SetUp();
    // A value inherited from the shell could switch polling off, so it is removed before the tests
    // run.
    env_.Unset("ZOLVANE_USAGE_LIMITS_LOCAL_ONLY");
    // Read once and cut to whole seconds, so transcript stamps and expected bounds come from the
    // same instant and compare exactly.
    now_ = std::chrono::floor<std::chrono::seconds>(Clock::now());
  }

  // Claude: a priced session 2 hours ago and an unpriced one 3 days ago.
  void Index() {
    Register({{"app", app_}});
    Enable();
    // Two hours back lies inside both the 5h and the week window, so these 1000000 + 100000 tokens
    // count in both.
    testing::WriteFile(ClaudeDir(app_) + "/11111111-aaaa.jsonl",
                       lines({claudeUser(Ago(now_, std::chrono::hours(2))),
                              PricedAssistant(Ago(now_, std::chrono::hours(2)), "m1", 1000000, 100000)}));
    // 72 hours back is outside 5h but inside the 168 hours of the week, so these 40 + 2 tokens
    // count in the week alone. This line keeps the fixture's own model name, which has no rate.
    testing::WriteFile(ClaudeDir(app_) + "/22222222-bbbb.jsonl",
                       lines({claudeUser(Ago(now_, std::chrono::hours(72))),
                              claudeAssistant(Ago(now_, std::chrono::hours(72)), "m2", 40, 2)}));
    analyticsindex::IngestResult r = analyticsindex::Ingest(Bg(), true, Cfg());
    // ASSERT_EQ returns from this function on failure, so Index() has to stay void; the calling
    // test carries on after it.
    ASSERT_EQ(analyticsstore::StateText(r.state), "ready") << r.err.Message();
  }

  analyticsindex::Config Cfg() const {
    return analyticsindex::DefaultIndexConfig(z_, home_.home() + "/.claude");
  }

  // The names go through ParseQuery and value(), so pass valid ones here. Advanced stays unset,
  // which makes the read local until a test assigns a binding.
  ReadOptions Opts(std::string provider = "all", std::string window = "all") const {
    ReadOptions o;
    o.ZolvaneHome = z_;
    o.ClaudeHome = home_.home() + "/.claude";
    o.query = ParseQuery(provider, window).value();
    // Pins the end of the trailing windows to now_ instead of the moment of the read.
    o.Now = now_;
    return o;
  }

  testing::ScopedEnv env_;
  Clock::time_point now_;
};

TEST(ParseQuery, ProvidersAndWindows) {
  // An empty provider or window means the same as "all".
  EXPECT_EQ(ParseQuery("", "").value().Providers, KnownProviders());
  EXPECT_EQ(ParseQuery("all", "all").value().WindowLabel(), "all");
  EXPECT_EQ(ParseQuery("grok", "monthly").value().Providers, std::vector<std::string>{"grok"});
  EXPECT_EQ(ParseQuery("codex", "5h").value().Window, "5h");
  struct Case {
    const char* provider;
    const char* window;
    const char* message;
  };
  // Provider names match exactly: a capital letter, a leading space or a comma list is refused,
  // and the message quotes the input unchanged.
  const Case cases[] = {
      {"foo", "all", "usage limits: unknown provider \"foo\"; want claude, codex, cursor, grok, or all"},
      {"Claude", "all", "usage limits: unknown provider \"Claude\"; want claude, codex, cursor, grok, or all"},
      {" claude", "all", "usage limits: unknown provider \" claude\"; want claude, codex, cursor, grok, or all"},
      {"claude,codex", "all", "usage limits: unknown provider \"claude,codex\"; want claude, codex, cursor, grok, or all"},
      {"claude", "weekly", "usage limits: unknown window \"weekly\"; want 5h, week, monthly, or all"},
      // The provider is reported first.
      {"foo", "bad", "usage limits: unknown provider \"foo\"; want claude, codex, cursor, grok, or all"},
  };
  for (const Case& c : cases) {
    auto q = ParseQuery(c.provider, c.window);
    ASSERT_FALSE(q.ok()) << c.provider;
    EXPECT_TRUE(IsInputError(q.error()));
    EXPECT_EQ(q.error().Message(), c.message);
  }
}

TEST_F(Limits, AbsentIndexGivesZeroWindowsPriced) {
  // No Index() call here, so the rows come from the fixed provider and window pairs rather than
  // from data.
  LocalResult r = Read(Bg(), Opts()).value();
  EXPECT_EQ(r.IndexState, "absent");
  ASSERT_EQ(r.Snapshots.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> order = {
      {"claude", "5h"}, {"claude", "week"}, {"codex", "5h"},
      {"codex", "week"}, {"cursor", "monthly"}, {"grok", "week"}};
  for (size_t i = 0; i < order.size(); ++i) {
    const SnapshotDTO& s = r.Snapshots[i];
    EXPECT_EQ(s.Provider, order[i].first);
    EXPECT_EQ(s.Window, order[i].second);
    EXPECT_EQ(s.UsedTokens, 0);
    EXPECT_EQ(s.Provenance, "raw_only");
  }
  const SnapshotDTO& c5 = r.Snapshots[0];
  // The window trails now: it ends at now_ and starts 5 * 3600 = 18000 seconds earlier, with no
  // alignment to the hour or day.
  EXPECT_EQ(c5.WindowEnd, Unix(now_));
  EXPECT_EQ(c5.WindowStart, Unix(now_) - 5 * 3600);
  EXPECT_EQ(r.Snapshots[1].WindowStart, Unix(now_) - 7 * 24 * 3600);
  // No tokens is a known cost of zero, so the optional holds 0. An empty optional means the cost
  // can't be given.
  EXPECT_EQ(c5.CostUSD, std::optional<double>(0));
  EXPECT_EQ(c5.CostAsOf, pricing::Default().value()->Find("claude")->AsOf);
  EXPECT_EQ(c5.AttributionNote, "trailing 5h, session-start attribution");
  EXPECT_EQ(r.Snapshots[1].AttributionNote, "trailing week, session-start attribution");
  // Without polling the providers without local data say why they are empty.
  for (size_t i : {4u, 5u}) {
    // Rows 4 and 5 are cursor/monthly and grok/week. Their zero bounds and missing cost
    // distinguish "no local data" from a window that was counted and found empty.
    EXPECT_EQ(r.Snapshots[i].DegradeReason, "advanced_required");
    EXPECT_EQ(r.Snapshots[i].WindowStart, 0);
    EXPECT_EQ(r.Snapshots[i].WindowEnd, 0);
    EXPECT_FALSE(r.Snapshots[i].CostUSD.has_value());
    EXPECT_EQ(r.Snapshots[i].AttributionNote, "");
  }
  // Zero numbers are written out, while an unset cost and empty strings such as the attribution
  // note are left out of the object.
  EXPECT_EQ(json::Encode(r.Snapshots[4].ToJSON()),
            R"({"provider":"cursor","window":"monthly","used_tokens":0,"window_start":0,"window_end":0,"provenance":"raw_only","degrade_reason":"advanced_required"})");
  std::string doc = json::Encode(r.ToJSON());
  // Matched as text, so key order is part of the contract: snapshots come first, then providers,
  // window and index_state.
  EXPECT_EQ(doc.find(R"({"snapshots":[)"), 0u) << doc;
  EXPECT_NE(doc.find(R"(],"providers":["claude","codex","cursor","grok"],"window":"all","index_state":"absent"})"),
            std::string::npos)
      << doc;
}

TEST_F(Limits, ReadyIndexCountsAndPricesTheWindows) {
  Index();
  LocalResult r = Read(Bg(), Opts("claude")).value();
  EXPECT_EQ(r.IndexState, "ready");
  ASSERT_EQ(r.Snapshots.size(), 2u);
  const SnapshotDTO& five = r.Snapshots[0];
  const SnapshotDTO& week = r.Snapshots[1];
  // Input and output are added: 1000000 + 100000 from the session two hours ago.
  EXPECT_EQ(five.UsedTokens, 1100000);
  // The same 1100000 plus 40 + 2 from the session three days ago.
  EXPECT_EQ(week.UsedTokens, 1100042);
  const pricing::Table* table = pricing::Default().value()->Find("claude");
  // The expected cost is computed from the same table, so a changed rate doesn't break the test.
  // The first two lanes match the input and output passed to PricedAssistant.
  pricing::ModelTokens mt{"claude-sonnet-4-5", {1000000, 100000, 0, 0}};
  auto [usd, ok] = table->Estimate({mt});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(five.CostUSD.has_value());
  EXPECT_DOUBLE_EQ(*five.CostUSD, usd);
  EXPECT_GT(*five.CostUSD, 0);
  EXPECT_EQ(five.CostAsOf, table->AsOf);
  // The week also holds a model without a rate: no partial cost.
  EXPECT_FALSE(week.CostUSD.has_value());
  // The price date goes with the cost: when there is no amount, there is no date either.
  EXPECT_EQ(week.CostAsOf, "");
}

TEST_F(Limits, WindowFilterKeepsExactLabels) {
  LocalResult r = Read(Bg(), Opts("all", "week")).value();
  std::vector<std::string> got;
  for (const SnapshotDTO& s : r.Snapshots) got.push_back(s.Provider + "/" + s.Window);
  // Cursor drops out because its one local window is monthly. The filter doesn't move it to a
  // nearby label.
  EXPECT_EQ(got, (std::vector<std::string>{"claude/week", "codex/week", "grok/week"}));
  EXPECT_EQ(r.Window, "week");
  // Claude has no monthly window, yet the query itself is valid, so the result is an empty list
  // and not an error.
  EXPECT_TRUE(Read(Bg(), Opts("claude", "monthly")).value().Snapshots.empty());
  EXPECT_EQ(json::Encode(Read(Bg(), Opts("claude", "monthly")).value().ToJSON()).find(R"({"snapshots":[],)"),
            0u);
}

TEST_F(Limits, IndexOfAnotherParserIsNotReady) {
  Index();
  {
    // The enclosing block ends the store's lifetime before the database is opened again for
    // writing below.
    auto s = analyticsstore::OpenRead(Bg(), z_, std::chrono::milliseconds(500));
    ASSERT_TRUE(s.store);
    // Shows that the checkpoints match before the edit, so the later "not_ready" can be put down
    // to the changed version.
    ASSERT_TRUE(s.store->CurrentCheckpointsUseParser(Bg(), analyticsindex::kParserVersion).value());
  }
  // A checkpoint from another parser version: rewrite the stored version.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((z_ + "/analytics/analytics.db").c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  // There is no WHERE clause, so all checkpoint rows change. The test relies on 3 differing from
  // kParserVersion.
  EXPECT_EQ(sqlite3_exec(db, "UPDATE source_checkpoints SET parser_version = 3", nullptr, nullptr, &msg),
            SQLITE_OK)
      << (msg ? msg : "");
  // sqlite3_free accepts null, so this holds whether or not an error message was set.
  sqlite3_free(msg);
  sqlite3_close(db);
  LocalResult r = Read(Bg(), Opts("claude")).value();
  EXPECT_EQ(r.IndexState, "not_ready");
  ASSERT_EQ(r.Snapshots.size(), 2u);
  // The ingested rows are still in the database, but counts from another parser version are not
  // shown; the two windows come back with zero tokens.
  EXPECT_EQ(r.Snapshots[0].UsedTokens, 0);
}

TEST_F(Limits, OverlayLaysReportsOverLocalRows) {
  FakeBinding adv;
  Overlay claude;
  claude.HasSnapshot = true;
  claude.Snapshot.PlanLabel = "max";
  claude.Snapshot.SourceEndpoint = "https://example.invalid/usage";
  usageprovider::WindowReport five;
  five.UsedPercent = 42.5;
  // WindowStart is left at zero on purpose for the merge check below, where a zero bound gives way
  // to the local one.
  five.WindowEnd = usageprovider::Time(std::chrono::seconds(2000000000));
  claude.Snapshot.ByWindow["5h"] = five;
  usageprovider::WindowReport sonnet;
  sonnet.UsedPercent = 7;
  // Windows scoped to a model have no local row, so the merge has to add rows for them. Sonnet is
  // inserted before Opus here, yet the result lists Opus first.
  claude.Snapshot.ByWindow["week:Sonnet"] = sonnet;
  claude.Snapshot.ByWindow["week:Opus"] = sonnet;
  claude.StaleSince = usageprovider::Time(std::chrono::seconds(1900000000));
  usageprovider::ProviderError rl;
  rl.Reason = "rate_limited";
  // A reason can accompany a report: together with StaleSince it describes older values still
  // shown after a refused refresh.
  claude.Reason = rl;
  adv.source->overlays["claude"] = claude;
  adv.source->overlays["codex"] = Disabled();
  adv.source->overlays["cursor"] = Disabled();
  ReadOptions o = Opts();
  o.Advanced = &adv;
  LocalResult r = Read(Bg(), o).value();
  std::vector<std::string> got;
  for (const SnapshotDTO& s : r.Snapshots) got.push_back(s.Provider + "/" + s.Window);
  EXPECT_EQ(got, (std::vector<std::string>{"claude/5h", "claude/week", "claude/week:Opus",
                                           "claude/week:Sonnet", "codex/5h", "codex/week",
                                           "cursor/monthly", "grok/week"}));
  const SnapshotDTO& c5 = r.Snapshots[0];
  EXPECT_EQ(c5.Provenance, "provider_reported");
  EXPECT_EQ(c5.UsedPercent, std::optional<double>(42.5));
  EXPECT_EQ(c5.WindowStart, Unix(now_) - 5 * 3600);  // zero report bound keeps the local one
  EXPECT_EQ(c5.WindowEnd, 2000000000);
  EXPECT_EQ(c5.StaleSince, std::optional<int64_t>(1900000000));
  EXPECT_EQ(c5.SourceEndpoint, "https://example.invalid/usage");
  EXPECT_EQ(c5.DegradeReason, "rate_limited");
  EXPECT_EQ(c5.PlanPreset, "max");
  const SnapshotDTO& cw = r.Snapshots[1];
  EXPECT_EQ(cw.Provenance, "raw_only");  // no report for the week
  EXPECT_EQ(cw.PlanPreset, "max");       // the plan label still shows
  const SnapshotDTO& opus = r.Snapshots[2];
  EXPECT_EQ(opus.Provenance, "provider_reported");
  // The overlay's "rate_limited" reason lands on claude/5h but is not copied to this added row.
  EXPECT_EQ(opus.DegradeReason, "");
  // Attribution and cost describe local counting, and this row has none.
  EXPECT_EQ(opus.AttributionNote, "");
  EXPECT_FALSE(opus.CostUSD.has_value());
  // A switched-off provider with local data is not degraded; one without is.
  EXPECT_EQ(r.Snapshots[4].DegradeReason, "");
  EXPECT_EQ(r.Snapshots[6].DegradeReason, "provider_disabled");
  // Grok was asked and returned a default overlay, so it no longer carries "advanced_required".
  EXPECT_EQ(r.Snapshots[7].DegradeReason, "");
  // One call per provider, even though claude and codex have two local windows each.
  EXPECT_EQ(adv.source->asked, (std::vector<std::string>{"claude", "codex", "cursor", "grok"}));
}

TEST_F(Limits, PollingOffAsksNoSourceAndHidesPlans) {
  FakeBinding adv;
  config::UsageLimitsConfig off;
  off.Advanced.Enabled = false;
  // The timestamp is what makes the switch count as off; enabled: false without it reads as on.
  off.OptedOutAt = "2026-01-02T15:04:05Z";
  off.Advanced.AutoDetectPlan = false;
  adv.settings = SettingsFromConfig(off, true);
  ReadOptions o = Opts();
  o.Advanced = &adv;
  LocalResult r = Read(Bg(), o).value();
  EXPECT_TRUE(adv.source->asked.empty());
  // The last row is grok/week, which has no local data and so must say why it is empty.
  EXPECT_EQ(r.Snapshots.back().DegradeReason, "advanced_required");

  // Plans are not copied when detection is off.
  FakeBinding on;
  config::UsageLimitsConfig noplan;
  noplan.Advanced.AutoDetectPlan = false;
  on.settings = SettingsFromConfig(noplan, true);
  Overlay rep;
  rep.HasSnapshot = true;
  rep.Snapshot.PlanLabel = "pro";
  // 55 is the used percentage and "monthly" the billing window; the two fields between them stay
  // empty.
  rep.Snapshot.ByWindow["monthly"] = usageprovider::WindowReport{55, {}, {}, "monthly"};
  on.source->overlays["cursor"] = rep;
  o.Advanced = &on;
  o.query = ParseQuery("cursor", "").value();
  r = Read(Bg(), o).value();
  ASSERT_EQ(r.Snapshots.size(), 1u);
  EXPECT_EQ(r.Snapshots[0].PlanPreset, "");
  // Hiding the plan leaves the rest of the report in place.
  EXPECT_EQ(r.Snapshots[0].UsedPercent, std::optional<double>(55));
  EXPECT_EQ(r.Snapshots[0].BillingWindow, "monthly");
  EXPECT_EQ(r.Snapshots[0].DegradeReason, "");

  FakeBinding broken;
  // A failure to load settings fails the whole read with its message unchanged. Read() doesn't
  // fall back to local rows.
  broken.fail = Error::New("usage limits: load settings: boom");
  o.Advanced = &broken;
  auto failed = Read(Bg(), o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "usage limits: load settings: boom");
}

}  // namespace
}  // namespace zv::usagelimits
