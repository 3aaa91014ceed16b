// `zv sessions stats`.
#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/readframe/readframe.h"
#include "commands/sessionscmd/internal.h"
#include "commands/sessionscmd/sessionscmd.h"
#include "insight/analyticsindex/lifecycle.h"
#include "insight/analyticsindex/readers.h"
#include "insight/operationalread/reader.h"
#include "insight/sessionstats/sessionstats.h"

namespace zv::sessionscmd {
namespace {

using cmdtree::Command;

// Turns the stats flags into one query, runs it and renders the answer. NewStatsCmd declares the
// flags and hands control to RunStats, which fills sessionstats::Options, lends Collect a reader
// for already indexed rows and receives a report. The two warning helpers read that report before
// it is moved into the view model, and they write to the error stream so that they stay apart from
// the rendered result. The view model owns its report and gives it as JSON or as aligned text.
class StatsVM : public render::ViewModel {
 public:
  explicit StatsVM(sessionstats::StatsReport r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override {
    // The report supplies its own JSON; this adds only the envelope under the name
    // "sessions.stats".
    return render::WrapJSON("sessions.stats", r_.ToJSON()).ToValue();
  }
  // Plain output is the pretty layout with a colourless theme, so a change to the columns in
  // ToPretty changes both.
  Error ToPlain(io::Writer& out) const override { return ToPretty(out, term::NoColorTheme()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    std::string text = fmt::format("{} Session stats: {} by {} ({})\n", theme.Marker("info"),
                                   r_.Metric, r_.Dimension, r_.Total);
    // Widths are minimums, not limits: a label of 5 characters is padded to 18, while one of 25 is
    // printed whole and pushes its row's later columns right. The label is escaped before it is
    // padded, so the width counts the escaped text.
    for (const sessionstats::Row& row : r_.Rows)
      text += fmt::format("{:<18} {:>10}  {:<10} {}\n", TerminalSafe(row.Label), row.Value,
                          row.Quality, row.Runtime);
    return out.Write(text);
  }

 private:
  sessionstats::StatsReport r_;
};

// Each transcript that had lines skipped for a bad token count, named on
// stderr: the totals leave those lines out.
void WarnBadLines(Command& c, const std::vector<sessions::BadTokenLines>& bad) {
  // Sums the per-file counts for the closing line. Files with 3 and 1 skipped lines give two
  // warnings, then "4 line(s) in 2 file(s)".
  int64_t lines = 0;
  std::string text;
  for (const sessions::BadTokenLines& b : bad) {
    lines += b.Lines;
    text += fmt::format("warning: sessions stats: skipped {} line(s) of {}: a token count is "
                        "not a whole number of zero or more that fits in 64 bits\n",
                        b.Lines, TerminalSafe(b.Path));
  }
  // Without this return a clean run would still print a total of 0 lines in 0 files.
  if (bad.empty()) return;
  text += fmt::format("warning: sessions stats: {} line(s) in {} file(s) left out of the totals\n",
                      lines, bad.size());
  (void)c.ErrOrStderr().Write(text);
}

// Each entry that could have been a transcript and was not read, named
// with what it is, as the analytics index names those it leaves out.
void WarnLeftOut(Command& c, const std::vector<sessions::LeftOutEntry>& left_out) {
  std::string text;
  for (const sessions::LeftOutEntry& e : left_out)
    text += fmt::format("warning: sessions stats: left out {}: {}\n", TerminalSafe(e.Path), TerminalSafe(e.Reason));
  // The write's result is dropped on purpose: a closed error stream must not fail a command that
  // has its statistics.
  if (!text.empty()) (void)c.ErrOrStderr().Write(text);
}

Error RunStats(Command& c) {
  auto homes = ResolveHomes();
  if (!homes.ok()) return readframe::Fail(homes.error());
  // Errors from reading a flag are returned as they are, here and in the assignments below;
  // failures of the homes, the duration or the collection go through readframe::Fail.
  auto window_text = c.Flags().GetString("window");
  if (!window_text.ok()) return window_text.error();
  // The flag is text until here, so a malformed duration is refused before any statistics are
  // collected. The default 720h0m0s is 30 days back, and 168h is 7.
  auto window = sessionstats::ParseDuration(*window_text);
  if (!window.ok())
    return readframe::Fail(Errorf("sessions stats: parse --window: {}", window.error()));
  sessionstats::Options o;
  o.ZolvaneHome = homes->zolvane;
  o.ClaudeHome = homes->claude;
  ZV_ASSIGN_OR_RETURN(o.Projects, c.Flags().GetStringArray("project"));
  ZV_ASSIGN_OR_RETURN(o.Runtime, c.Flags().GetString("runtime"));
  ZV_ASSIGN_OR_RETURN(o.Metric, c.Flags().GetString("metric"));
  ZV_ASSIGN_OR_RETURN(o.By, c.Flags().GetString("by"));
  ZV_ASSIGN_OR_RETURN(o.Refresh, c.Flags().GetBool("refresh"));
  o.Window = *window;
  // The operational store answers when its ingested rows give what the
  // transcripts would; else the analytics index when it is enabled and
  // fresh; otherwise the statistics are collected live.
  analyticsindex::LiveReader analytics(analyticsindex::DefaultIndexConfig(o.ZolvaneHome, o.ClaudeHome));
  // The reader keeps the address of analytics and the options keep the address of the reader, so
  // both locals must stay alive until Collect returns. The home comes from homes, not from o,
  // which is moved away below.
  operationalread::SessionStatsReader reader(homes->zolvane, std::chrono::nanoseconds(0), &analytics);
  o.Index = &reader;
  auto r = sessionstats::Collect(c.Context(), std::move(o));
  if (!r.ok()) return readframe::Fail(r.error());
  // Both warnings borrow lists inside the report, so they have to run before the report is moved
  // into StatsVM.
  WarnBadLines(c, r->BadLines);
  WarnLeftOut(c, r->LeftOut);
  return readframe::Render(c, StatsVM(std::move(r).value()));
}

}  // namespace

// The defaults set here make a bare `zv sessions stats` count tokens by runtime over 30 days.
// Project and runtime default to empty and are passed on that way, leaving their meaning to
// Collect.
std::unique_ptr<Command> NewStatsCmd() {
  auto cmd = std::make_unique<Command>("stats", "Aggregate local session analytics");
  cmd->Args = cmdtree::NoArgs();
  readframe::Silence(*cmd);
  cmd->Flags().StringArray("project", "", {}, "Project name to include; repeatable");
  cmd->Flags().String("runtime", "", "", "Runtime filter, e.g. claude-code or codex");
  cmd->Flags().String("metric", "", "tokens",
                      "Metric: tokens, tool_calls, skills_used, sessions, projects, duration, "
                      "messages, subagent_spawns, invocations, or loc");
  cmd->Flags().String("by", "", "runtime",
                      "Dimension: runtime, model, provider, project, date, duration, subagent, or "
                      "command");
  cmd->Flags().String("window", "", "720h0m0s", "Lookback duration, e.g. 168h");
  cmd->Flags().Bool("refresh", "", false, "Bypass analytics cache when available");
  // The positional arguments are ignored because NoArgs admits none.
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunStats(c); };
  help::HelpSpec spec;
  spec.Details = "Aggregates privacy-bounded local session metrics for dashboard comparison charts.";
  spec.Examples = {"zv sessions stats --json",
                   "zv sessions stats --metric tokens --by model --window 168h --json",
                   "zv sessions stats --project myapp --runtime codex --by date --json"};
  spec.Effects =
      "Read-only. Reads registered projects and local session JSONL summaries; when no project is "
      "registered, falls back to a bounded scan of ~/.claude/projects and reports source_scope "
      "\"discovered\" instead of a silent zero; --refresh bypasses memoized analytics when "
      "available.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::sessionscmd
