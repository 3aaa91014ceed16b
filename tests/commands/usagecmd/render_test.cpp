#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/usagecmd/usagecmd.h"

namespace zv::usagecmd {
namespace {

using usagelimits::SnapshotDTO;

SnapshotDTO Row(std::string provider, std::string window) {
  SnapshotDTO r;
  r.Provider = std::move(provider);
  r.Window = std::move(window);
  return r;
}

std::string Marker(std::string_view kind) { return "<" + std::string(kind) + ">"; }

TEST(UsageCells, TokensPercentAndCost) {
  struct Case {
    std::optional<double> cost;
    const char* want;
  };
  const Case costs[] = {{std::nullopt, "-"}, {0.0, "$0.00"}, {0.004, "<$0.01"},
                        {0.01, "$0.01"},     {12.345, "$12.35"}};
  for (const Case& c : costs) {
    SnapshotDTO r = Row("claude", "5h");
    r.CostUSD = c.cost;
    EXPECT_EQ(CostCell(r), c.want);
  }
  SnapshotDTO r = Row("claude", "week");
  r.UsedTokens = 1234;
  EXPECT_EQ(TokensCell(r), "1234");
  EXPECT_EQ(UsedPercentCell(r), "-");
  r.UsedPercent = 41.6;
  EXPECT_EQ(UsedPercentCell(r), "42%");
  // Providers without local data show a dash, though JSON says 0.
  EXPECT_EQ(TokensCell(Row("cursor", "monthly")), "-");
  EXPECT_EQ(TokensCell(Row("grok", "week")), "-");
  EXPECT_EQ(TokensCell(Row("codex", "5h")), "0");
}

TEST(UsageLimitsText, NotesAndHintsOncePerProvider) {
  usagelimits::LocalResult res;
  res.IndexState = "not_ready";
  SnapshotDTO c5 = Row("claude", "5h");
  c5.CostUSD = 0.5;
  c5.CostAsOf = "2026-09-23";
  c5.DegradeReason = "rate_limited";
  c5.PlanPreset = "max";
  c5.PlanPresetAutoDetected = true;
  c5.AttributionNote = "trailing 5h, session-start attribution";
  SnapshotDTO cw = c5;
  cw.Window = "week";
  SnapshotDTO x5 = Row("codex", "5h");
  x5.CostUSD = 0;
  x5.CostAsOf = "2026-09-23";
  SnapshotDTO old = Row("grok", "week");
  old.CostUSD = 1;
  old.CostAsOf = "2025-01-01";
  SnapshotDTO nocost = Row("codex", "week");
  nocost.CostAsOf = "2026-09-23";  // a date without an amount makes no note
  res.Snapshots = {c5, cw, x5, nocost, old};
  std::string text = LimitsText(res, Marker);
  const std::string want_head =
      "<warn> Local analytics index is not readable right now — run `zv analytics refresh` or "
      "retry later.\n"
      "<info> Usage limits (session-start attribution)\n"
      "PROVIDER   WINDOW  TOKENS       USED%  COST      PROVENANCE         ATTRIBUTION\n"
      "claude     5h      0            -      $0.50     raw_only           trailing 5h, "
      "session-start attribution\n";
  EXPECT_EQ(text.substr(0, want_head.size()), want_head) << text;
  const std::string want_tail =
      "<info> COST (claude, codex): equivalent API cost of the local tokens at public rates as of "
      "2026-09-23; a subscription is not billed per token.\n"
      "<info> COST (grok): equivalent API cost of the local tokens at public rates as of "
      "2025-01-01; a subscription is not billed per token.\n"
      "<info> claude: plan max, detected from the provider's response (switch off in settings).\n"
      "<warn> claude: " +
      std::string(usageprovider::ReasonMessage("rate_limited")) + " (rate_limited)\n";
  ASSERT_GE(text.size(), want_tail.size());
  EXPECT_EQ(text.substr(text.size() - want_tail.size()), want_tail) << text;

  res.IndexState = "ready";
  EXPECT_EQ(LimitsText(res, Marker).find("<info> Usage limits"), 0u);
  res.IndexState = "absent";
  EXPECT_EQ(LimitsText(res, Marker).find("<warn> No local analytics index yet"), 0u);
}

TEST(UsageSummaryText, LiveSourceWithGroupsAndCost) {
  usagelimits::SummaryResult r;
  r.Period = "week";
  r.PeriodStart = "2026-03-02T00:00:00Z";
  r.PeriodEnd = "2026-03-04T12:00:00Z";
  r.Source = "live";
  r.IndexState = "not_ready";
  r.Totals.Sessions = 2;
  r.Totals.Lanes = {10, 20, 3, 4, 37};
  analyticsindex::UsageGroup rt{"claude-code", "", 2, {10, 20, 3, 4, 37}};
  analyticsindex::UsageGroup model{"claude-sonnet-4-5", "claude-code", 2, {10, 20, 3, 4, 37}};
  r.Totals.ByRuntime = {rt};
  r.Totals.ByModel = {model};
  r.Cost.Quality = "estimated";
  r.Cost.AmountUSD = 1.234;
  r.Cost.AsOf = {"claude@2026-09-23", "codex@2026-09-23"};
  const std::string want =
      "<warn> Analytics index not_ready; totals parsed live from session transcripts.\n"
      "<info> Usage summary: week (2026-03-02T00:00:00Z to 2026-03-04T12:00:00Z UTC), 2 sessions, "
      "source live\n" +
      fmt::format("{:<36} {:>12} {:>12} {:>12} {:>12} {:>14}\n", "", "INPUT", "OUTPUT",
                  "CACHE WRITE", "CACHE READ", "TOTAL") +
      fmt::format("{:<36} {:>12} {:>12} {:>12} {:>12} {:>14}\n", "all", 10, 20, 3, 4, 37) +
      "By runtime\n" +
      fmt::format("{:<36} {:>12} {:>12} {:>12} {:>12} {:>14}\n", "  claude-code", 10, 20, 3, 4, 37) +
      "By model\n" +
      fmt::format("{:<36} {:>12} {:>12} {:>12} {:>12} {:>14}\n", "  claude-code/claude-sonnet-4-5",
                  10, 20, 3, 4, 37) +
      "Cost: $1.23 estimated at public API rates ([claude@2026-09-23 codex@2026-09-23])\n"
      "Reasoning: unavailable (included_in_output). Provider windows: unavailable locally; see "
      "`zv usage limits`.\n";
  EXPECT_EQ(SummaryText(r, Marker), want);

  r.Source = "index";
  r.IndexedAt = "2026-03-04T11:00:00Z";
  r.Cost = {"unavailable", 0, {}, "unpriced_model"};
  std::string text = SummaryText(r, Marker);
  EXPECT_EQ(text.find("<info> Usage summary"), 0u) << text;
  EXPECT_NE(text.find("\nIndex published 2026-03-04T11:00:00Z; later sessions appear after the next "
                      "analytics refresh.\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nCost: unavailable (unpriced_model)\n"), std::string::npos);
}

}  // namespace
}  // namespace zv::usagecmd
