/*
 * Serves the commands that list, show and follow recorded sessions. Each run resolves the two home
 * directories first, finds projects through the registry in one home, and then reads transcripts
 * from the other. Listing and showing gather their whole result and hand it to a view model that
 * renders JSON or text; following writes one line per update as it arrives and uses no view model.
 * The runs share no state, so each resolves the homes and the project afresh. The parent command
 * joins these three with the stats and redact commands.
 */
#include "commands/sessionscmd/sessionscmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/io/writer.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/readframe/readframe.h"
#include "commands/sessionscmd/internal.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::sessionscmd {
namespace {

using cmdtree::Command;

// Adds which home failed to the error. ResolveClaudeHome does the same for the other directory, so
// a user with two overrides can tell which one to correct.
Result<std::string> ResolveZolvaneHome() {
  auto home = readframe::Home(env::ProductHome());
  if (!home.ok()) return Errorf("sessions: resolve zolvane home: {}", home.error());
  return home;
}

Result<std::string> ResolveClaudeHome() {
  auto home = readframe::Home(env::TranscriptHome(runtimeinfo::kClaudeCode));
  if (!home.ok()) return Errorf("sessions: resolve claude home: {}", home.error());
  return home;
}

}  // namespace

// Both homes or neither: the first failure returns at once, so a caller never sees a half-filled
// Homes. With both unresolvable, only the zolvane error is reported.
Result<Homes> ResolveHomes() {
  Homes h;
  ZV_ASSIGN_OR_RETURN(h.zolvane, ResolveZolvaneHome());
  ZV_ASSIGN_OR_RETURN(h.claude, ResolveClaudeHome());
  return h;
}

namespace {

// Looks up one project by name and puts that name in the error, since the caller passes the user's
// argument straight in.
Result<projectregistry::Entry> LookupProject(const ctx::Context& ctx, const std::string& home,
                                             const std::string& name) {
  auto e = projectregistry::GetByNameFrom(ctx, home, name);
  if (!e.ok()) return Errorf("sessions: project {}: {}", name, e.error());
  return e;
}

std::string InfoMarker(const term::Theme& theme) { return theme.Marker("info"); }

// Owns the merged summaries and keeps the order it is given, so sorting is the caller's task
// before construction.
class ListVM : public render::ViewModel {
 public:
  explicit ListVM(std::vector<sessions::Summary> s) : sessions_(std::move(s)) {}
  Result<json::Value> ToJSON() const override {
    json::Array list;
    for (const sessions::Summary& s : sessions_) list.push_back(SummaryJSON(s));
    json::Object data;
    data.Set("sessions", json::Value(std::move(list)));
    // The total is the length of the same list, not a count of sessions beyond it; with no
    // sessions the list is empty and the total is 0.
    data.Set("total", static_cast<int64_t>(sessions_.size()));
    return render::WrapJSON("sessions.list", json::Value(std::move(data))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return ToPretty(out, term::NoColorTheme()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    // Only the text form has this special case. JSON keeps its usual shape for an empty result, so
    // scripts need no second branch.
    if (sessions_.empty()) return out.Write(InfoMarker(theme) + " No sessions found.\n");
    std::string text = fmt::format("{} Sessions ({})\n", InfoMarker(theme), sessions_.size());
    for (const sessions::Summary& s : sessions_) {
      // The widths are minimums: a project of 5 characters is padded to 18 and a count of 7 is
      // right-aligned in 4, but an ID longer than 32 is written in full and pushes the later
      // columns to the right.
      text += fmt::format("{:<18}  {:<32}  {:>4}  {}\n", TerminalSafe(s.ProjectID),
                          TerminalSafe(s.ID), s.MessageCount, TerminalSafe(s.StartedAt));
    }
    return out.Write(text);
  }

 private:
  std::vector<sessions::Summary> sessions_;
};

// Renders one page of a session. JSON passes the whole session to SessionJSON, while the text form
// shows a heading, one line per message and the next cursor.
class ShowVM : public render::ViewModel {
 public:
  explicit ShowVM(sessions::Session s) : s_(std::move(s)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("sessions.show", SessionJSON(s_)).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return ToPretty(out, term::NoColorTheme()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    // Messages may be absent altogether, which counts as 0 here and skips the loop below. The
    // number is that of the messages held in this result, so for a limited page it can be smaller
    // than the session's.
    size_t n = s_.Messages ? s_.Messages->size() : 0;
    std::string text = fmt::format("{} Session {}/{} ({} messages)\n", InfoMarker(theme),
                                   TerminalSafe(s_.ProjectID), TerminalSafe(s_.ID), n);
    if (s_.Messages)
      for (const sessions::Message& m : *s_.Messages) text += MessageLine(m) + "\n";
    // The cursor line appears only when a next position is set; the test asks whether it exists,
    // not whether it is nonzero.
    if (s_.Cursor.Next) text += fmt::format("next cursor: {}\n", *s_.Cursor.Next);
    return out.Write(text);
  }

 private:
  sessions::Session s_;
};

// Gathers the summaries of the resolved projects into one list. It is all or nothing: an error in
// one project ends the command, and no partial list is rendered.
Error RunList(Command& c) {
  const ctx::Context ctx = c.Context();
  // A flag error is returned directly, before any home is resolved; the later failures go through
  // readframe::Fail.
  auto names = c.Flags().GetStringArray("project");
  if (!names.ok()) return names.error();
  auto homes = ResolveHomes();
  if (!homes.ok()) return readframe::Fail(homes.error());
  auto projects = sessions::ResolveProjects(ctx, homes->zolvane, *names, "sessions:");
  if (!projects.ok()) return readframe::Fail(projects.error());
  std::vector<sessions::Summary> all;
  for (const projectregistry::Entry& p : *projects) {
    auto list = sessions::ListSessions(ctx, homes->claude, p.Dir, p.Name);
    if (!list.ok()) return readframe::Fail(Errorf("sessions: list {}: {}", p.Name, list.error()));
    // Each summary is moved out, so the project's own list is spent after this loop and is dropped
    // with the iteration.
    for (sessions::Summary& s : *list) all.push_back(std::move(s));
  }
  // Later StartedAt values come first. Ties go by project ascending, then by ID descending: at
  // equal times "app" precedes "web", and within "app" the ID "b2" precedes "a1". std::sort does
  // not keep the input order of equal elements, so these tie-breaks are what makes the output
  // repeatable.
  std::sort(all.begin(), all.end(), [](const sessions::Summary& a, const sessions::Summary& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
    if (a.ProjectID != b.ProjectID) return a.ProjectID < b.ProjectID;
    return a.ID > b.ID;
  });
  return readframe::Render(c, ListVM(std::move(all)));
}

// Reads args[0] as the project name and args[1] as the session ID without a size check; the
// ExactArgs(2) set in NewShowCmd is what guarantees both.
Error RunShow(Command& c, const std::vector<std::string>& args) {
  const ctx::Context ctx = c.Context();
  auto limit = c.Flags().GetInt("limit");
  if (!limit.ok()) return limit.error();
  auto cursor = c.Flags().GetInt("cursor");
  if (!cursor.ok()) return cursor.error();
  auto homes = ResolveHomes();
  if (!homes.ok()) return readframe::Fail(homes.error());
  auto project = LookupProject(ctx, homes->zolvane, args[0]);
  if (!project.ok()) return readframe::Fail(project.error());
  // Limit and cursor are handed on exactly as given, with no range check at this level. The
  // project's directory and name both come from the registry entry, not from the argument.
  auto s = sessions::GetSession(ctx, homes->claude, project->Dir, project->Name, args[1], *limit,
                                *cursor);
  if (!s.ok()) return readframe::Fail(s.error());
  return readframe::Render(c, ShowVM(std::move(s).value()));
}

// Follows a session until the subscription reports something other than an update or a write
// fails. Like RunShow it relies on exactly two arguments.
Error RunTail(Command& c, const std::vector<std::string>& args) {
  const ctx::Context ctx = c.Context();
  auto homes = ResolveHomes();
  if (!homes.ok()) return readframe::Fail(homes.error());
  auto project = LookupProject(ctx, homes->zolvane, args[0]);
  if (!project.ok()) return readframe::Fail(project.error());
  auto sub = sessions::Subscribe(ctx, homes->claude, project->Dir, args[1]);
  if (!sub.ok()) return readframe::Fail(sub.error());
  // The output form is settled once before the loop, so every line of a run has the same format.
  const bool json_out = flags::FromCmd(c).Normalize().JSON;
  io::Writer& out = c.OutOrStdout();
  Error result;
  while (true) {
    sessions::Update u;
    sessions::Subscription::Event ev = (*sub)->Next(ctx, &u);
    // Any other event ends the loop with result still empty, so the command then returns success.
    if (ev != sessions::Subscription::Event::Update) break;
    std::string line;
    if (json_out) {
      // Each message gets an envelope of its own, so a reader can parse line by line without
      // waiting for the end. The text branch adds its newline itself; this one adds none and
      // relies on what EncodeCompact returns.
      line = render::EncodeCompact(
          render::WrapJSON("sessions.event", MessageJSON(u.Message)).ToValue());
    } else {
      line = MessageLine(u.Message) + "\n";
    }
    if (Error err = out.Write(line)) {
      // Kept in result instead of returned at once, so the note about skipped lines below is still
      // attempted after a failed write.
      result = readframe::Fail(err);
      break;
    }
  }
  // Asked once, after the loop. The note goes to stderr so that stdout carries messages alone, and
  // its own write error is ignored so that it cannot change the command's result.
  if (int64_t skipped = (*sub)->SkippedLongLines(); skipped > 0) {
    (void)c.ErrOrStderr().Write(fmt::format(
        "sessions: tail: skipped {} appended line(s) longer than {} bytes\n", skipped,
        sessions::kMaxLineBytes));
  }
  return result;
}

std::unique_ptr<Command> NewListCmd() {
  auto cmd = std::make_unique<Command>("list", "List Claude Code sessions for registered projects");
  cmd->Args = cmdtree::NoArgs();
  readframe::Silence(*cmd);
  // Defaults to an empty list, which RunList passes to ResolveProjects as it is; what no names
  // means is decided there.
  cmd->Flags().StringArray("project", "", {}, "Project name to list; repeatable");
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunList(c); };
  help::HelpSpec spec;
  spec.Details =
      "Returns a finite snapshot of Claude Code session JSONL files for registered Zolvane "
      "projects.";
  spec.Examples = {"zv sessions list --json", "zv sessions list --project myapp --json"};
  spec.Effects =
      "Read-only. Reads ~/.zolvane/projects.json and ~/.claude/projects/*/*.jsonl; ZOLVANE_HOME "
      "and ZOLVANE_CLAUDE_HOME override those roots.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewShowCmd() {
  auto cmd = std::make_unique<Command>("show <project> <session-id>", "Show paginated session messages");
  // RunShow indexes both arguments directly, so this count must stay in step with it and with the
  // usage string above.
  cmd->Args = cmdtree::ExactArgs(2);
  readframe::Silence(*cmd);
  cmd->Flags().Int("limit", "", 200, "Maximum messages to return");
  // The cursor counts lines from 0, so 100 names the 101st line. With neither flag given, a call
  // asks for at most 200 messages from the start of the file.
  cmd->Flags().Int("cursor", "", 0, "0-based line cursor");
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunShow(c, args); };
  help::HelpSpec spec;
  spec.Details =
      "Reads one Claude Code session JSONL file through the same runtime used by desktop and "
      "dashboard.";
  spec.Examples = {"zv sessions show myapp session-abc --json",
                   "zv sessions show myapp session-abc --limit 50 --cursor 100 --json"};
  spec.Effects = "Read-only. Reads ~/.zolvane/projects.json and the selected ~/.claude session JSONL file.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewTailCmd() {
  auto cmd = std::make_unique<Command>("tail <project> <session-id>", "Stream appended session messages");
  // As with show, this is what keeps the two index reads in RunTail within bounds.
  cmd->Args = cmdtree::ExactArgs(2);
  readframe::Silence(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunTail(c, args); };
  help::HelpSpec spec;
  spec.Details =
      "Follows one Claude Code session JSONL file and prints messages appended after tail starts.";
  spec.Examples = {"zv sessions tail myapp session-abc", "zv sessions tail myapp session-abc --json"};
  spec.Effects = "Read-only. Tails the selected ~/.claude session JSONL file.";
  spec.Output =
      "With --json, stdout is NDJSON: one sessions.event envelope per appended message until "
      "interrupted.";
  // The name must match the one RunTail puts in its envelopes, as must the Output text above;
  // changing it in one place alone would make the help describe events that are not sent.
  spec.Agent = readframe::TailContract("sessions.event");
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace

// Builds the parent and gives it its five subcommands. No Run is set here, so the work lies
// entirely in the children.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("sessions", "Inspect and maintain local coding-agent sessions");
  readframe::Silence(*cmd);
  cmd->AddCommand(NewListCmd());
  cmd->AddCommand(NewShowCmd());
  cmd->AddCommand(NewTailCmd());
  cmd->AddCommand(NewStatsCmd());
  cmd->AddCommand(NewRedactCmd());
  help::HelpSpec spec;
  spec.Details = "Inspect and maintain local session JSONL files used by supported coding agents.";
  spec.Examples = {"zv sessions list --json", "zv sessions show myapp session-abc --json",
                   "zv sessions tail myapp session-abc --json", "zv sessions redact --json"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::sessionscmd
