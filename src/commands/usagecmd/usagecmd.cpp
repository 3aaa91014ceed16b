#include "commands/usagecmd/usagecmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "adapters/framework/homes.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/readframe/readframe.h"
#include "insight/usagelimits/advanced.h"
#include "insight/usagelimits/settings.h"
#include "platform/env/env.h"

namespace zv::usagecmd {
namespace {

using cmdtree::Command;

// Invalid flag values exit 2, every other failure 1.
Error CommandError(const Error& err) {
  return err.WithExitCode(usagelimits::IsInputError(err) ? 2 : 1);
}

// Formerly resolveZolvaneHome.
Result<std::string> ResolveZolvaneHome() {
  auto home = readframe::Home(env::ProductHome());
  if (!home.ok()) return Errorf("usage: resolve Zolvane home: {}", home.error());
  return home;
}

// Formerly indexHint.
std::string IndexHint(const std::string& state) {
  if (state == "ready") return "";
  if (state == "absent") return "No local analytics index yet — run `zv analytics enable` to build it.";
  return "Local analytics index is not readable right now — run `zv analytics refresh` or retry "
         "later.";
}

class LimitsVM : public render::ViewModel {
 public:
  LimitsVM(usagelimits::LocalResult r, std::chrono::system_clock::time_point generated)
      : r_(std::move(r)), generated_(generated) {}
  Result<json::Value> ToJSON() const override {
    json::Value local = r_.ToJSON();
    json::Object o;
    o.Set("generated_at", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   generated_.time_since_epoch())
                                                   .count()));
    o.Set("index_state", *local.Get("index_state"));
    o.Set("providers", *local.Get("providers"));
    o.Set("snapshots", *local.Get("snapshots"));
    o.Set("window", *local.Get("window"));
    return render::WrapJSON("usage.limits", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return ToPretty(out, term::NoColorTheme()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(LimitsText(r_, [&](std::string_view kind) { return theme.Marker(kind); }));
  }

 private:
  usagelimits::LocalResult r_;
  std::chrono::system_clock::time_point generated_;
};

Error RunLimits(Command& c, const std::string& version) {
  ZV_ASSIGN_OR_RETURN(std::string provider, c.Flags().GetString("provider"));
  ZV_ASSIGN_OR_RETURN(std::string window, c.Flags().GetString("window"));
  auto query = usagelimits::ParseQuery(provider, window);
  if (!query.ok()) return CommandError(query.error());
  auto home = ResolveZolvaneHome();
  if (!home.ok()) return CommandError(home.error());
  auto claude = framework::ResolveClaudeHomeFromEnv();
  if (!claude.ok()) return CommandError(claude.error());
  usagelimits::ReadOptions o;
  o.ZolvaneHome = *home;
  o.ClaudeHome = *claude;
  o.query = *query;
  o.Now = std::chrono::system_clock::now();
  usagelimits::Advanced advanced(*home, version);
  o.Advanced = &advanced;
  auto res = usagelimits::Read(c.Context(), o);
  if (!res.ok()) return CommandError(res.error());
  return readframe::Render(c, LimitsVM(std::move(*res), o.Now));
}

class SummaryVM : public render::ViewModel {
 public:
  explicit SummaryVM(usagelimits::SummaryResult r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("usage.summary", r_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return ToPretty(out, term::NoColorTheme()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(SummaryText(r_, [&](std::string_view kind) { return theme.Marker(kind); }));
  }

 private:
  usagelimits::SummaryResult r_;
};

Error RunSummary(Command& c) {
  ZV_ASSIGN_OR_RETURN(std::string period_text, c.Flags().GetString("period"));
  ZV_ASSIGN_OR_RETURN(bool no_live, c.Flags().GetBool("no-live"));
  auto period = usagelimits::ParsePeriod(period_text);
  if (!period.ok()) return CommandError(period.error());
  auto home = ResolveZolvaneHome();
  if (!home.ok()) return CommandError(home.error());
  auto claude = framework::ResolveClaudeHomeFromEnv();
  if (!claude.ok()) return CommandError(claude.error());
  usagelimits::SummaryOptions o;
  o.ZolvaneHome = *home;
  o.ClaudeHome = *claude;
  o.Period = *period;
  o.Now = std::chrono::system_clock::now();
  o.Live = !no_live;
  io::Writer& err = c.ErrOrStderr();
  // Said whatever the output mode: a live scan can take a while.
  o.OnLiveScan = [&err](const std::string& state) {
    (void)err.Write(fmt::format(
        "[!] Analytics index {}; parsing session transcripts for this period (this can take a "
        "while; --no-live skips it).\n",
        state));
  };
  auto res = usagelimits::ReadSummary(c.Context(), o);
  if (!res.ok()) return CommandError(res.error());
  return readframe::Render(c, SummaryVM(std::move(*res)));
}

constexpr const char* kRowFormat = "{:<10} {:<7} {:<12} {:<6} {:<9} {:<18} {}\n";

}  // namespace

std::string TokensCell(const usagelimits::SnapshotDTO& row) {
  if (usagelimits::IsAdvancedOnly(row.Provider)) return "-";
  return std::to_string(row.UsedTokens);
}

std::string UsedPercentCell(const usagelimits::SnapshotDTO& row) {
  if (!row.UsedPercent) return "-";
  return fmt::format("{:.0f}%", *row.UsedPercent);
}

std::string CostCell(const usagelimits::SnapshotDTO& row) {
  if (!row.CostUSD) return "-";
  if (*row.CostUSD > 0 && *row.CostUSD < 0.01) return "<$0.01";
  return fmt::format("${:.2f}", *row.CostUSD);
}

std::string LimitsText(const usagelimits::LocalResult& r,
                       const std::function<std::string(std::string_view)>& marker) {
  std::string text;
  if (std::string hint = IndexHint(r.IndexState); !hint.empty())
    text += marker("warn") + " " + hint + "\n";
  text += fmt::format("{} Usage limits (session-start attribution)\n", marker("info"));
  text += fmt::format(kRowFormat, "PROVIDER", "WINDOW", "TOKENS", "USED%", "COST", "PROVENANCE",
                      "ATTRIBUTION");
  for (const usagelimits::SnapshotDTO& row : r.Snapshots)
    text += fmt::format(kRowFormat, row.Provider, row.Window, TokensCell(row), UsedPercentCell(row),
                        CostCell(row), row.Provenance, row.AttributionNote);

  // One cost note per price date, naming its providers in row order.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_date;
  for (const usagelimits::SnapshotDTO& row : r.Snapshots) {
    if (!row.CostUSD || row.CostAsOf.empty()) continue;
    auto it = by_date.begin();
    while (it != by_date.end() && it->first != row.CostAsOf) ++it;
    if (it == by_date.end()) it = by_date.insert(by_date.end(), {row.CostAsOf, {}});
    if (std::find(it->second.begin(), it->second.end(), row.Provider) == it->second.end())
      it->second.push_back(row.Provider);
  }
  for (const auto& [date, providers] : by_date)
    text += fmt::format(
        "{} COST ({}): equivalent API cost of the local tokens at public rates as of {}; a "
        "subscription is not billed per token.\n",
        marker("info"), strutil::Join(providers, ", "), date);

  std::vector<std::string> seen;
  for (const usagelimits::SnapshotDTO& row : r.Snapshots) {
    if (!row.PlanPresetAutoDetected.value_or(false) || row.PlanPreset.empty()) continue;
    if (std::find(seen.begin(), seen.end(), row.Provider) != seen.end()) continue;
    seen.push_back(row.Provider);
    text += fmt::format(
        "{} {}: plan {}, detected from the provider's response (switch off in settings).\n",
        marker("info"), row.Provider, row.PlanPreset);
  }

  seen.clear();
  for (const usagelimits::SnapshotDTO& row : r.Snapshots) {
    if (row.DegradeReason.empty()) continue;
    if (std::find(seen.begin(), seen.end(), row.Provider) != seen.end()) continue;
    seen.push_back(row.Provider);
    text += fmt::format("{} {}: {} ({})\n", marker("warn"), row.Provider,
                        usageprovider::ReasonMessage(row.DegradeReason), row.DegradeReason);
  }
  return text;
}

std::string SummaryText(const usagelimits::SummaryResult& r,
                        const std::function<std::string(std::string_view)>& marker) {
  std::string text;
  if (r.Source == "live")
    text += fmt::format("{} Analytics index {}; totals parsed live from session transcripts.\n",
                        marker("warn"), r.IndexState);
  if (r.Source == "unavailable")
    text += fmt::format(
        "{} No usage data: the analytics index is {}. Run `zv analytics enable` or `zv analytics "
        "refresh`, or rerun without --no-live.\n",
        marker("warn"), r.IndexState);
  text += fmt::format("{} Usage summary: {} ({} to {} UTC), {} sessions, source {}\n", marker("info"),
                      r.Period, r.PeriodStart, r.PeriodEnd, r.Totals.Sessions, r.Source);
  if (!r.IndexedAt.empty())
    text += fmt::format("Index published {}; later sessions appear after the next analytics refresh.\n",
                        r.IndexedAt);
  text += fmt::format("{:<36} {:>12} {:>12} {:>12} {:>12} {:>14}\n", "", "INPUT", "OUTPUT",
                      "CACHE WRITE", "CACHE READ", "TOTAL");
  auto line = [&](const std::string& label, const analyticsindex::UsageLanes& l) {
    text += fmt::format("{:<36} {:>12} {:>12} {:>12} {:>12} {:>14}\n", label, l.Input, l.Output,
                        l.CacheWrite, l.CacheRead, l.Total);
  };
  line("all", r.Totals.Lanes);
  const std::pair<const char*, const std::vector<analyticsindex::UsageGroup>*> sections[] = {
      {"By runtime", &r.Totals.ByRuntime},
      {"By provider", &r.Totals.ByProvider},
      {"By model", &r.Totals.ByModel}};
  for (const auto& [heading, groups] : sections) {
    if (groups->empty()) continue;
    text += std::string(heading) + "\n";
    for (const analyticsindex::UsageGroup& g : *groups)
      line(g.Runtime.empty() ? "  " + g.Key : "  " + g.Runtime + "/" + g.Key, g.Lanes);
  }
  if (r.Cost.Quality == "estimated") {
    text += fmt::format("Cost: ${:.2f} estimated at public API rates ([{}])\n", r.Cost.AmountUSD,
                        strutil::Join(r.Cost.AsOf, " "));
  } else {
    text += fmt::format("Cost: unavailable ({})\n", r.Cost.Reason);
  }
  text += "Reasoning: unavailable (included_in_output). Provider windows: unavailable locally; see "
          "`zv usage limits`.\n";
  return text;
}

std::unique_ptr<Command> NewCmd(const std::vector<std::string>& versions) {
  std::string version = "dev";
  if (!versions.empty() && !strutil::TrimSpace(versions.front()).empty()) version = versions.front();

  auto cmd = std::make_unique<Command>("usage",
                                       "Inspect local token usage and per-provider usage limits");
  readframe::Silence(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Reports rolling-window token usage per coding-agent provider from the local analytics fact "
      "store, overlaid with the provider's own quota percentages. Provider polling is on by "
      "default and reuses the sign-in each official CLI already stored. To stay local-only, turn "
      "it off in the dashboard settings, or set usage_limits.advanced.enabled: false together "
      "with usage_limits.opted_out_at (an RFC 3339 time) when editing the config by hand (a false "
      "with neither opted_out_at nor ack_last_at is the legacy default and stays on), or set "
      "ZOLVANE_USAGE_LIMITS_LOCAL_ONLY=1 for one process. Use limits to inspect trailing 5-hour "
      "and week windows per provider (claude, codex, cursor, grok); both windows are always "
      "returned in one call.";
  spec.Examples = {"zv usage limits", "zv usage limits --provider claude --json",
                   "zv usage limits --window week --provider codex"};
  help::ConfigureHelp(cmd.get(), std::move(spec));

  auto limits = std::make_unique<Command>("limits", "Show usage-limit windows per provider");
  limits->Args = cmdtree::NoArgs();
  readframe::Silence(*limits);
  limits->Flags().String("provider", "", "all",
                         "Provider to query: claude, codex, cursor, grok, or all");
  limits->Flags().String("window", "", "all", "Window: 5h, week, monthly, or all");
  limits->Run = [version](Command& c, const std::vector<std::string>&) {
    return RunLimits(c, version);
  };
  help::HelpSpec ls;
  ls.Details =
      "Sums local session-token facts inside the trailing 5-hour and 7-day rolling windows for "
      "Claude and Codex and reports both windows with a raw_only provenance. Every fact is "
      "counted under the window that contains the session's start (session-start attribution). "
      "Provider polling is on by default for every provider (claude, codex, cursor, grok) and "
      "reuses the sign-in each official CLI already stored: rows the provider reported carry "
      "provider_reported provenance, the provider's used percent, and the source endpoint; a "
      "failed poll keeps the local counts and records a degrade_reason. Turn polling off in the "
      "dashboard settings to keep every surface local-only; that choice is sticky (it records "
      "usage_limits.opted_out_at), and turning polling back on asks for the risk acknowledgement "
      "again. When editing the config by hand, set usage_limits.advanced.enabled: false together "
      "with usage_limits.opted_out_at (an RFC 3339 time); a false with neither "
      "usage_limits.opted_out_at nor usage_limits.ack_last_at is read as the legacy default and "
      "polling stays on. Set ZOLVANE_USAGE_LIMITS_LOCAL_ONLY=1 to force local-only for one "
      "process. Cursor (monthly billing cycle) and Grok (weekly billing cycle) keep no local "
      "data, so their rows stay empty while they are not polled: degrade_reason "
      "advanced_required when polling is off, provider_disabled when polling is on but their own "
      "provider switch is off. Claude and Codex rows also carry cost_usd, the equivalent API "
      "cost of their local tokens at the public rates embedded in this build (cost_as_of names "
      "the rate date); it is an estimate for comparison, not a bill. With polling on, a provider "
      "that names its plan labels its rows with plan_preset and plan_preset_auto_detected unless "
      "plan detection is switched off in settings. Use it before starting a long session, when "
      "tuning agent runs, or when a downstream dashboard needs the same numbers the desktop "
      "popover shows.";
  ls.Examples = {"zv usage limits", "zv usage limits --json",
                 "zv usage limits --provider claude --window 5h",
                 "zv usage limits --provider cursor --window monthly"};
  ls.Effects =
      "Reads local data; may record a provider auto-disable in the Zolvane config. Opens the "
      "local analytics SQLite index under ~/.zolvane/analytics/ in read-only mode; ZOLVANE_HOME "
      "overrides the base dir. A cold or absent index yields zeroed windows, not an error. Unless "
      "polling is off or ZOLVANE_USAGE_LIMITS_LOCAL_ONLY=1 is set, each enabled provider gets one "
      "usage request per poll (plus one plan lookup for Cursor and Grok) sent to that provider's "
      "usage endpoint with the access token its official app or CLI already stored, rate-limited "
      "to a burst of three polls per minute, and it never refreshes or writes a token. On macOS "
      "the first Claude or Cursor poll may show the system's one-time keychain access prompt. "
      "When an endpoint rejects the stored token or the keychain prompt is denied, that one "
      "provider is switched off in the Zolvane config (usage_limits.advanced.auto_disabled names "
      "the reason) so the prompt is not repeated, until you turn it back on; that is the only "
      "write this command makes. Reading the Cursor token copies Cursor's state database into a "
      "private temporary directory that is removed afterwards.";
  help::ConfigureHelp(limits.get(), std::move(ls));
  cmd->AddCommand(std::move(limits));

  auto summary = std::make_unique<Command>(
      "summary", "Summarize local token usage for the current day, week, or month");
  summary->Args = cmdtree::NoArgs();
  readframe::Silence(*summary);
  summary->Flags().String("period", "", "day",
                          "Period: day, week, or month (current UTC calendar period)");
  summary->Flags().Bool("no-live", "", false,
                        "Do not parse session transcripts when the analytics index cannot serve");
  summary->Run = [](Command& c, const std::vector<std::string>&) { return RunSummary(c); };
  help::HelpSpec ss;
  ss.Details =
      "Sums the token lanes (input, output, cache creation, cache read) of every Claude Code and "
      "Codex session that started in the current UTC calendar period, from the period start up "
      "to now; a week starts on Monday. Totals are broken down by runtime, provider, and model. "
      "Token counts are exact. Reasoning output is counted inside output and reported as an "
      "unavailable separate lane. The cost is an estimate at the public API rates embedded in "
      "this build and becomes unavailable, never partial, when any model has no rate. Provider "
      "subscription windows are always unavailable here; use `zv usage limits` for rolling "
      "windows and provider-reported quotas. The analytics index answers first; when it is "
      "absent or not ready the command parses the session transcripts directly (source live) "
      "unless --no-live is set.";
  ss.Examples = {"zv usage summary", "zv usage summary --period week",
                 "zv usage summary --period month --json", "zv usage summary --no-live"};
  ss.Effects =
      "Read-only. Opens the local analytics SQLite index under ~/.zolvane/analytics/ in "
      "read-only mode (ZOLVANE_HOME overrides the base dir) and, as a fallback, reads Claude "
      "Code and Codex session transcripts. Never writes, refreshes, or creates the index and "
      "never opens a network socket.";
  help::ConfigureHelp(summary.get(), std::move(ss));
  cmd->AddCommand(std::move(summary));
  return cmd;
}

}  // namespace zv::usagecmd
