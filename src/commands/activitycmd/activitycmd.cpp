/*
 * Builds the activity command with its list, stats and tail subcommands and runs them. List and
 * stats follow one path: resolve the home, read the flags, collect the data, then hand a view
 * model to readframe::Render. Tail prints as it goes instead, sharing a queue and an outcome
 * record with its follower thread. EventLine gives list and tail the same text form, and both wrap
 * EventJSON for JSON output.
 */
#include "commands/activitycmd/activitycmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/readframe/readframe.h"
#include "insight/analyticsindex/lifecycle.h"
#include "insight/analyticsindex/readers.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::activitycmd {
namespace {

using cmdtree::Command;

// The homes the activity commands read under; prefix names the command in
// the error when $HOME is unknown.
Result<std::string> ResolveHome(const char* prefix, std::string home) {
  auto known = readframe::Home(std::move(home));
  // With the prefix "activity stats" the message reads "activity stats: resolve home dir: " and
  // then the cause, which tells the user which command failed.
  if (!known.ok()) return Errorf("{}: resolve home dir: {}", prefix, known.error());
  return known;
}

class ListVM : public render::ViewModel {
 public:
  explicit ListVM(std::vector<activitylog::Event> events) : events_(std::move(events)) {}
  Result<json::Value> ToJSON() const override {
    json::Array events;
    for (const activitylog::Event& e : events_) events.push_back(activitylog::EventJSON(e));
    json::Object o;
    o.Set("events", json::Value(std::move(events)));
    o.Set("schema_version", 1);
    // Counts the events in this reply, not those in the log: 20 events held give 20, however long
    // the log is. An empty list still yields an events array and a total of 0.
    o.Set("total", static_cast<int64_t>(events_.size()));
    return render::WrapJSON("activity.list", json::Value(std::move(o))).ToValue();
  }
  // Plain output is the pretty text drawn with a theme without colour, so a change to the wording
  // in ToPretty reaches both forms.
  Error ToPlain(io::Writer& out) const override { return ToPretty(out, term::NoColorTheme()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    if (events_.empty())
      return out.Write(fmt::format("{} No activity events found.\n", theme.Marker("info")));
    std::string text = fmt::format("{} Activity events ({})\n", theme.Marker("info"), events_.size());
    for (const activitylog::Event& e : events_) text += EventLine(e) + "\n";
    return out.Write(text);
  }

 private:
  std::vector<activitylog::Event> events_;
};

class StatsVM : public render::ViewModel {
 public:
  explicit StatsVM(skillstats::Stats r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("activity.stats", r_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return ToPretty(out, term::NoColorTheme()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(StatsText(r_, theme.Marker("info")));
  }

 private:
  skillstats::Stats r_;
};

Error RunList(Command& c) {
  auto home = ResolveHome("activity", env::ProductHome());
  if (!home.ok()) return readframe::Fail(home.error());
  ZV_ASSIGN_OR_RETURN(int64_t limit, c.Flags().GetInt("limit"));
  ZV_ASSIGN_OR_RETURN(std::string since, c.Flags().GetString("since"));
  auto events = activitylog::ReadSince(c.Context(), *home, since, static_cast<int>(limit));
  if (!events.ok()) return readframe::Fail(events.error());
  // The events are turned round after reading, which is how the listing comes to be newest first,
  // as the help text says.
  std::reverse(events->begin(), events->end());
  return readframe::Render(c, ListVM(std::move(*events)));
}

Error RunStats(Command& c) {
  auto home = ResolveHome("activity", env::ProductHome());
  if (!home.ok()) return readframe::Fail(home.error());
  // Stats needs a second home, for the session transcripts; if either one is unknown the command
  // fails before any reading starts.
  auto claude = ResolveHome("activity stats", env::TranscriptHome(runtimeinfo::kClaudeCode));
  if (!claude.ok()) return readframe::Fail(claude.error());
  ZV_ASSIGN_OR_RETURN(std::string window_text, c.Flags().GetString("window"));
  auto window = skillstats::ParseWindow(window_text);
  // A window that does not parse ends with exit code 2 and is returned directly, without going
  // through readframe::Fail. The check comes before the reader is built, so bad input costs no
  // scan.
  if (!window.ok()) return window.error().WithExitCode(2);
  analyticsindex::LiveReader reader(analyticsindex::DefaultIndexConfig(*home, *claude));
  skillstats::Options o;
  o.ZolvaneHome = *home;
  o.ClaudeHome = *claude;
  ZV_ASSIGN_OR_RETURN(o.Runtime, c.Flags().GetString("runtime"));
  ZV_ASSIGN_OR_RETURN(o.Kit, c.Flags().GetString("kit"));
  o.Window = *window;
  // Collect gets a bare pointer to this local reader. The reader has to stay in scope until
  // Collect returns; moving the options does not move it.
  o.Index = &reader;
  auto r = skillstats::Collect(c.Context(), std::move(o));
  if (!r.ok()) return readframe::Fail(r.error());
  return readframe::Render(c, StatsVM(std::move(*r)));
}

// The follower's outcome, handed to the printing loop.
struct TailOutcome {
  std::mutex mu;
  // Empty while the follower is still running. Once set, it may hold an Error that tests false,
  // meaning that following ended without a failure; a plain Error could not tell these two states
  // apart.
  std::optional<Error> result;
};

Error RunTail(Command& c) {
  auto home = ResolveHome("activity", env::ProductHome());
  if (!home.ok()) return readframe::Fail(home.error());
  const bool json_out = flags::FromCmd(c).JSON;
  const ctx::Context ctx = c.Context();
  // The follower gets a cancellable context of its own, so the loop can stop it after a failed
  // write, when the command's context is still live.
  auto follow = ctx::WithCancel(ctx);
  activitylog::EventQueue events(32);
  TailOutcome outcome;
  // The lambda captures by reference, so follow, home, events and outcome must outlive the thread.
  // For that reason the loop below leaves by break and not by return: destroying a thread that was
  // not joined would terminate the process.
  std::thread follower([&] {
    Error err = activitylog::Tail(follow.ctx, *home, events);
    // The lock is taken after Tail has returned, so the printing loop is not held up while the
    // follower works.
    std::lock_guard<std::mutex> g(outcome.mu);
    outcome.result = err;
  });
  Error result;
  for (;;) {
    if (ctx.Done()) break;
    // The 100 ms limit bounds the wait on a quiet feed, after which the loop looks at the outcome
    // and at cancellation again. Without it, a follower that ended early would leave the loop
    // waiting.
    if (std::optional<activitylog::Event> e = events.Pop(std::chrono::milliseconds(100))) {
      std::string line;
      if (json_out) {
        line = render::EncodeCompact(render::WrapJSON("activity.event", activitylog::EventJSON(*e)).ToValue());
      } else {
        line = EventLine(*e) + "\n";
      }
      if (Error err = c.OutOrStdout().Write(line)) {
        result = readframe::Fail(err);
        break;
      }
      // Goes straight back to the queue, so the outcome is looked at when a wait brings no event.
      continue;
    }
    std::lock_guard<std::mutex> g(outcome.mu);
    if (outcome.result) {
      // An error that arrives once the command's context is done counts as part of the stop, so
      // Ctrl-C does not end in a failure message.
      if (*outcome.result && !ctx.Done()) result = readframe::Fail(*outcome.result);
      break;
    }
  }
  // Cancel has to come before join: after a write error the follower may still be inside Tail, and
  // join would wait for it.
  follow.cancel();
  follower.join();
  return result;
}

}  // namespace

std::string EventLine(const activitylog::Event& e) {
  // The widths are minimums: a kind of 5 characters gets 8 spaces of padding, while one longer
  // than 13 is printed whole and pushes the later columns right. The ID is not padded.
  return fmt::format("{}  {:<13} {:<28} {}", e.ID, e.Kind, e.Skill, e.Timestamp);
}

std::string StatsText(const skillstats::Stats& r, std::string_view info) {
  if (r.Rows.empty()) return fmt::format("{} No skill usage found in the selected window.\n", info);
  std::string text = fmt::format("{} Skill usage ({})\n", info, r.Total);
  // The heading and the rows below use the same widths and column order, so a change to one format
  // string has to be made in the other as well.
  text += fmt::format("{:<24} {:<14} {:<14} {:<15} {:<11} {:<8} {}\n", "SKILL", "RUNTIME", "SOURCE",
                      "STATUS", "DURATION", "COUNT", "DATE");
  for (const skillstats::Row& row : r.Rows)
    text += fmt::format("{:<24} {:<14} {:<14} {:<15} {:<11} {:<8} {}\n", row.Skill, row.Runtime,
                        row.Source, row.Status, row.DurationBucket, row.Count, row.DateBucket);
  return text;
}

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("activity", "Inspect the local Zolvane activity feed");
  readframe::Silence(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Inspect the local activity event log used by the dashboard and CLI. Use list for a finite "
      "snapshot, tail for a live stream, and stats for skill usage aggregates.";
  spec.Examples = {"zv activity list", "zv activity stats --window 7d", "zv activity tail"};
  help::ConfigureHelp(cmd.get(), std::move(spec));

  // Each subcommand is set up in full before AddCommand, since the move leaves the local pointer
  // null. The same order holds for stats and tail.
  auto list = std::make_unique<Command>("list", "List recent local activity events");
  list->Args = cmdtree::NoArgs();
  readframe::Silence(*list);
  list->Flags().Int("limit", "", 100, "Maximum events to return");
  list->Flags().String("since", "", "", "Return events with IDs greater than this cursor");
  list->Run = [](Command& c, const std::vector<std::string>&) { return RunList(c); };
  help::HelpSpec ls;
  ls.Details = "Returns a finite snapshot of the local activity log, newest first.";
  ls.Effects = "Read-only. Reads local activity events.";
  ls.Examples = {"zv activity list", "zv activity list --limit 20", "zv activity list --json"};
  help::ConfigureHelp(list.get(), std::move(ls));
  cmd->AddCommand(std::move(list));

  auto stats = std::make_unique<Command>("stats", "Summarize local skill usage by coding agent");
  stats->Args = cmdtree::NoArgs();
  readframe::Silence(*stats);
  stats->Flags().String("runtime", "", "",
                        "Filter by coding-agent runtime (for example codex, claude-code, opencode)");
  stats->Flags().String("kit", "", "", "Filter by kit ID");
  // The default goes through ParseWindow in RunStats like typed text, so it must stay a form that
  // the parser accepts.
  stats->Flags().String("window", "", "7d", "Lookback window (for example 24h, 7d, 2w)");
  stats->Run = [](Command& c, const std::vector<std::string>&) { return RunStats(c); };
  help::HelpSpec st;
  st.Details =
      "Aggregates privacy-bounded local skill usage rows by skill, kit, coding-agent runtime, and "
      "date window.";
  st.Effects = "Read-only. Scans local activity events and session logs.";
  st.Examples = {"zv activity stats --window 7d", "zv activity stats --runtime codex --window 24h",
                 "zv activity stats --kit torvik --json"};
  help::ConfigureHelp(stats.get(), std::move(st));
  cmd->AddCommand(std::move(stats));

  auto tail = std::make_unique<Command>("tail", "Stream new local activity events");
  tail->Args = cmdtree::NoArgs();
  readframe::Silence(*tail);
  tail->Run = [](Command& c, const std::vector<std::string>&) { return RunTail(c); };
  help::HelpSpec ts;
  ts.Details =
      "Follows the local activity log and prints new events as they are appended. Use Ctrl-C to "
      "stop.";
  ts.Effects = "Read-only. Streams local activity events.";
  ts.Examples = {"zv activity tail", "zv activity tail --json"};
  ts.Output =
      "Streams events as they occur until interrupted. With --json, stdout is NDJSON: one "
      "activity.event envelope per line.";
  // This name must match the one RunTail gives to WrapJSON, or the stated contract and the stream
  // would disagree.
  ts.Agent = readframe::TailContract("activity.event");
  help::ConfigureHelp(tail.get(), std::move(ts));
  cmd->AddCommand(std::move(tail));
  return cmd;
}

}  // namespace zv::activitycmd
