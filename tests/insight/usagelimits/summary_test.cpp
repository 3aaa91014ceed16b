/*
 * Checks the usage summary from period names through cost to the choice of data source.
 * ReadSummary uses the index when it is ready; otherwise it scans the transcripts if Live is set,
 * or reports "unavailable" if not. The last test takes both routes over the same transcript and
 * requires equal totals, so it has to run the live read before Enable() and Ingest(). Costs are
 * all or nothing: usage without a rate withdraws the whole amount.
 */
#include "insight/usagelimits/summary.h"

#include <gtest/gtest.h>

#include "insight/analyticsindex/index_fixture.h"
#include "insight/analyticsindex/lifecycle.h"

namespace zv::usagelimits {
namespace {

using namespace analyticsindex::fixture;
using Clock = std::chrono::system_clock;

// timegm reads the fields as UTC, so the expected starts don't depend on the machine's time zone.
// The text carries no zone suffix.
Time T(const char* text) {
  std::tm tm{};
  ::strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
  return Clock::from_time_t(::timegm(&tm));
}

TEST(SummaryPeriod, ParseAndStart) {
  EXPECT_EQ(ParsePeriod("").value(), "day");
  // Periods are trimmed and case is ignored, unlike the provider names in ParseQuery.
  EXPECT_EQ(ParsePeriod("Week ").value(), "week");
  EXPECT_EQ(ParsePeriod("MONTH").value(), "month");
  auto bad = ParsePeriod(" Year");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsInputError(bad.error()));
  // The message quotes the raw text, leading space included.
  EXPECT_EQ(bad.error().Message(), "usage summary: invalid period \" Year\" (want day, week, or month)");

  struct Case {
    const char* period;
    const char* now;
    const char* start;
  };
  // Weeks start on Monday at midnight UTC: Sunday 8 March goes back six days to 2 March, while a
  // Monday goes back to its own midnight. An instant exactly on the boundary is its own start.
  const Case cases[] = {
      {"day", "2026-03-04T23:59:59", "2026-03-04T00:00:00"},
      {"week", "2026-03-08T10:00:00", "2026-03-02T00:00:00"},  // a Sunday
      {"week", "2026-03-02T00:00:01", "2026-03-02T00:00:00"},  // a Monday
      {"week", "2026-03-04T12:00:00", "2026-03-02T00:00:00"},
      {"month", "2026-03-31T23:00:00", "2026-03-01T00:00:00"},
      {"month", "2026-01-01T00:00:00", "2026-01-01T00:00:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PeriodStart(c.period, T(c.now)), T(c.start)) << c.period << " " << c.now;
}

// Puts all tokens in the input lane, so Total has to equal Input for the group to be consistent.
analyticsindex::UsageGroup Group(std::string model, std::string runtime, int64_t in) {
  analyticsindex::UsageGroup g;
  g.Key = std::move(model);
  g.Runtime = std::move(runtime);
  g.Sessions = 1;
  g.Lanes.Input = in;
  g.Lanes.Total = in;
  return g;
}

TEST(SummaryCost, AllOrNothing) {
  const pricing::Catalog* cat = pricing::Default().value();
  // No usage is an estimate of zero, not an unavailable cost.
  SummaryCost none = EstimateCost({}, cat);
  EXPECT_EQ(none.Quality, "estimated");
  EXPECT_EQ(none.AmountUSD, 0);
  EXPECT_TRUE(none.AsOf.empty());

  // The group with zero tokens neither spoils the estimate nor adds an entry of its own to AsOf.
  SummaryCost both = EstimateCost({Group("claude-sonnet-4-5", "claude-code", 1000000),
                                   Group("gpt-5", "codex", 1000000), Group("free", "codex", 0)},
                                  cat);
  EXPECT_EQ(both.Quality, "estimated");
  EXPECT_GT(both.AmountUSD, 0);
  // Entries are tagged with the price table's name, so the "claude-code" runtime appears as
  // "claude".
  EXPECT_EQ(both.AsOf, (std::vector<std::string>{"claude@" + cat->Find("claude")->AsOf,
                                                 "codex@" + cat->Find("codex")->AsOf}));

  // The first group has a rate, yet its share isn't reported: a partial sum would look like the
  // full cost.
  SummaryCost unpriced =
      EstimateCost({Group("claude-sonnet-4-5", "claude-code", 10), Group("mystery", "codex", 10)}, cat);
  EXPECT_EQ(unpriced.Quality, "unavailable");
  EXPECT_EQ(unpriced.Reason, "unpriced_model");
  EXPECT_TRUE(unpriced.AsOf.empty());
  // A runtime without a price table gets its own reason, distinct from an unknown model in a known
  // runtime.
  EXPECT_EQ(EstimateCost({Group("x", "opencode", 10)}, cat).Reason, "unpriced_runtime");

  SummaryResult r;
  r.Cost = unpriced;
  std::string doc = json::Encode(r.ToJSON());
  // An unavailable amount is written as null, so a reader can't take it for a cost of zero.
  EXPECT_NE(doc.find(R"("cost":{"quality":"unavailable","amount_usd":null,"as_of":[],"reason":"unpriced_model"})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("usage_windows":[{"runtime":"claude-code","quality":"unavailable","confidence":"none","source":"none","reason":"provider_window_not_local"},{"runtime":"codex")"),
            std::string::npos)
      << doc;
}

class Summary : public IndexHome {
 protected:
  SummaryOptions Opts(bool live) const {
    SummaryOptions o;
    o.ZolvaneHome = z_;
    o.ClaudeHome = home_.home() + "/.claude";
    o.Period = "month";
    o.Live = live;
    return o;
  }
  void Transcripts() {
    Register({{"app", app_}});
    const std::string now = activitylog::FormatTimestamp(Clock::now() - std::chrono::minutes(5));
    // The four lanes add up to the total checked below: 100 + 10 + 5 + 7 = 122.
    testing::WriteFile(ClaudeDir(app_) + "/11111111-aaaa.jsonl",
                       lines({claudeUser(now), claudeAssistant(now, "m1", 100, 10, 5, 7)}));
  }
};

TEST_F(Summary, IndexEqualsLiveAndNoLiveIsUnavailable) {
  Transcripts();
  SummaryResult none = ReadSummary(Bg(), Opts(false)).value();
  EXPECT_EQ(none.Source, "unavailable");
  EXPECT_EQ(none.IndexState, "absent");
  EXPECT_EQ(none.Cost.Reason, "no_data");
  EXPECT_EQ(none.Totals.Sessions, 0);

  std::string seen;
  SummaryOptions lo = Opts(true);
  // The callback receives the index state that led to the live scan and isn't called when the
  // index answers.
  lo.OnLiveScan = [&](const std::string& s) { seen = s; };
  SummaryResult live = ReadSummary(Bg(), lo).value();
  EXPECT_EQ(seen, "absent");
  EXPECT_EQ(live.Source, "live");
  // The index had no part in this result, so there is no index time to show.
  EXPECT_EQ(live.IndexedAt, "");
  EXPECT_EQ(live.Totals.Sessions, 1);
  EXPECT_EQ(live.Totals.Lanes.Total, 122);
  // claude-sonnet-4 has no rate in the tables.
  EXPECT_EQ(live.Cost.Reason, "unpriced_model");

  Enable();
  analyticsindex::IngestResult ing =
      analyticsindex::Ingest(Bg(), true, analyticsindex::DefaultIndexConfig(z_, home_.home() + "/.claude"));
  ASSERT_EQ(analyticsstore::StateText(ing.state), "ready") << ing.err.Message();
  // Cleared so that the "absent" from the first read can't be mistaken for a new call.
  seen.clear();
  SummaryResult indexed = ReadSummary(Bg(), lo).value();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(indexed.Source, "index");
  EXPECT_EQ(indexed.IndexState, "ready");
  EXPECT_FALSE(indexed.IndexedAt.empty());
  EXPECT_EQ(indexed.Totals, live.Totals);
  EXPECT_EQ(indexed.Period, "month");
}

}  // namespace
}  // namespace zv::usagelimits
