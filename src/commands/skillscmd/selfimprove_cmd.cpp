/*
 * Implements the skills self-improve command group: switching the feature on or off, recording
 * events when a session ends, and reporting what they add up to. record reads a hook payload from
 * standard input, checks consent for the payload's directory and has the events stored; status,
 * history and nudge load that store, and status and nudge screen it for candidates. nudge also
 * marks what it has named in the review state, so that the next session does not hear it again.
 * State that lasts between runs lives under the Zolvane home, which is why the commands resolve
 * that home before they touch the store. Errors of input, home, consent and store are built by
 * SelfImproveError, whose code table sets the exit status.
 */
#include "commands/skillscmd/improve_errors.h"
#include "commands/skillscmd/selfimprove_cmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/improve_cmd.h"
#include "commands/skillscmd/publish_cmd.h"
#include "commands/skillscmd/vendra_run.h"
#include "core/selfimprove/recorder.h"
#include "core/selfimprove/review.h"
#include "install/configprefs/consent.h"
#include "install/configwriter/configwriter.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/yamlx/yamlx.h"
#include "secrets/secrets/home.h"

namespace zv::skillscmd {

namespace si = selfimprove;

namespace {

using cmdtree::Command;

// Applied to names, reasons and stored event fields before they go into plain text. The JSON data
// is built from the values as they are.
std::string Safe(std::string_view s) { return skilltransition::Neutralize(s, false); }

// The largest hook payload accepted, in bytes; one of exactly this size still passes.
constexpr size_t kPayloadLimit = 1048576;
// Reported by status. Screen is called without it, so a change here alters the report and not the
// choice of events.
constexpr int kWindowDays = 7;

// Ties a self-improve code to the exit status and to the broader code that NewVendraError gets.
struct CodeRow {
  std::string_view Code;
  int Exit;
  std::string_view JSONCode;
};

// Searched by SelfImproveError. A code without a row still gives an error, but with exit 1 and
// unknown, so a new code that needs its own status has to be added here. The exits also have to
// agree with the help rows in GroupExitCodes.
constexpr CodeRow kCodes[] = {
    {"self_improve.home_unresolved", 1, "unknown"},
    {"self_improve.store_busy", 4, "lock_held"},
    {"self_improve.store_failed", 1, "unknown"},
    {"self_improve.config_write_failed", 1, "unknown"},
    {"self_improve.policy_invalid", 1, "validation_failed"},
    {"self_improve.invalid_input", 2, "validation_failed"},
    {"self_improve.not_found", 5, "not_found"},
};

// Built on first use and copied into the help of the commands. The rows describe the group as a
// whole, so some do not apply to a given command: history, for one, does not look at consent and
// so cannot report an invalid policy.
const std::vector<help::ExitCode>& GroupExitCodes() {
  static const std::vector<help::ExitCode> rows = {
      {0, "success, including a disabled feature or an empty store"},
      {1, "the Zolvane home could not be resolved (self_improve.home_unresolved), the event store could not be read "
          "or written (self_improve.store_failed), the config could not be written "
          "(self_improve.config_write_failed), or a consent policy is invalid (self_improve.policy_invalid)"},
      {2, "invalid flags, arguments or hook payload (self_improve.invalid_input)"},
      {4, "another writer held the event store lock (self_improve.store_busy)"},
  };
  return rows;
}

constexpr std::string_view kReadEffects =
    "Read-only: reads the user config.yaml and the nearest project .zolvane/config.yaml for consent, and the event "
    "store ZOLVANE_HOME/state/self-improve/events.jsonl. Writes nothing, runs no model, script or network call, and "
    "skips the background update check.";
constexpr std::string_view kToggleEffects =
    "Backs up then rewrites ZOLVANE_HOME/config.yaml without a prompt (reversible with the opposite command). "
    "Touches no event, skill or project file.";

// Gives an empty string when the working directory cannot be determined, for example because it
// was deleted, instead of throwing. status then asks for consent without a project directory.
std::string WorkingDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// The payload members that record and nudge use. An absent member and an empty string look the
// same here, so the callers check what they need: record refuses an empty Cwd, nudge accepts it.
struct HookPayload {
  std::string SessionID, TranscriptPath, Cwd, HookEventName;
};

// The payload on standard input, at most 1 MiB; a missing member reads as
// empty, a member of another type refuses the whole payload.
Result<HookPayload> ReadPayload() {
  std::istream& in = SelfImproveStdin()();
  std::string bytes;
  // One byte more than the limit is asked for, which is how an oversized payload is told from one
  // that just fits. With 1048576 bytes of input the count equals the limit and passes; with more
  // it reaches 1048577 and is refused, and the rest stays unread.
  bytes.resize(kPayloadLimit + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const Error refused = SelfImproveError("self_improve.invalid_input", "stdin is not a hook payload");
  // Reaching the end of input early sets eofbit and failbit, which is the normal case here, so
  // badbit alone counts as a read failure.
  if (in.bad()) return refused;
  // Cuts the buffer to what arrived; otherwise the decoder would also get the zero bytes that fill
  // the tail.
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kPayloadLimit) return refused;
  auto v = json::Decode(bytes);
  if (!v.ok()) return refused;
  HookPayload p;
  // A payload of null is accepted like an empty object and gives four empty strings.
  if (v->is_null()) return p;
  if (!v->is_object()) return refused;
  // Pairs a key with the field it fills, so a new member takes one more row. Keys without a row
  // are ignored, which leaves a runtime free to send more than is used here.
  struct Member {
    const char* Key;
    std::string* Into;
  } members[] = {{"session_id", &p.SessionID},
                 {"transcript_path", &p.TranscriptPath},
                 {"cwd", &p.Cwd},
                 {"hook_event_name", &p.HookEventName}};
  for (const Member& m : members) {
    const json::Value* x = v->Get(m.Key);
    // An explicit null counts as a missing member and not as one of the wrong type.
    if (!x || x->is_null()) continue;
    if (!x->is_string()) return refused;
    *m.Into = x->as_string();
  }
  return p;
}

// Adds skipped after the other members and leaves it out when empty, so its presence tells a
// skipped run from one that found nothing.
json::Value SkipData(const std::string& skipped, json::Object rest) {
  json::Object o;
  for (auto& [k, val] : rest) o.Append(k, std::move(val));
  if (!skipped.empty()) o.Append("skipped", skipped);
  return json::Value(std::move(o));
}

// ---- status ---------------------------------------------------------------

std::unique_ptr<Command> NewStatusCmd() {
  auto cmd = std::make_unique<Command>("status", "Show consent and the skills worth an zv-dogfood review");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  help::HelpSpec spec;
  spec.Details =
      "Shows the effective consent and, when enabled, the skills whose events in the last 7 days crossed the "
      "threshold: one strong signal, or the same weak fingerprint in at least 2 sessions. Events recorded for an "
      "older skill digest are ignored. Each candidate carries the exact /zv-dogfood --skill <name> --evidence <ids> "
      "command.";
  spec.Examples = {"zv skills self-improve status", "zv skills self-improve status --json"};
  spec.Effects = std::string(kReadEffects);
  spec.ExitCodes = GroupExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto home = SelfImproveHome();
    if (!home.ok()) return run.Fail(home.error());
    // Consent is resolved for the directory the command is run in, so the same user setting can
    // give another result inside a project that restricts it.
    configprefs::Consent consent = configprefs::ResolveSkillSelfImprove(*home, WorkingDir());
    // An invalid policy is an error here because the user asked for the state and needs the
    // reason. record and nudge look at Allowed alone and do not report it.
    if (consent.err) return run.Fail(SelfImproveError("self_improve.policy_invalid", consent.Reason));
    // The store is loaded even when the feature is off, so events_total still counts what was kept
    // from before.
    auto events = si::Load(*home);
    if (!events.ok()) return run.Fail(SelfImproveStoreError(events.error()));
    std::vector<si::Candidate> cands;
    // Without consent nothing is screened and candidates is an empty array, not a missing member.
    if (consent.Allowed) cands = si::Screen(*events, SelfImproveClock()());
    json::Array list;
    for (const si::Candidate& k : cands) list.push_back(k.ToJSON());
    json::Value data(json::Object{{"enabled", consent.Allowed},
                                  {"policy_reason", consent.Reason},
                                  {"project_restricted", consent.ProjectRestricted},
                                  {"window_days", kWindowDays},
                                  {"events_total", static_cast<int64_t>(events->size())},
                                  {"candidates", json::Value(std::move(list))}});
    std::string plain;
    if (!consent.Allowed) {
      plain = fmt::format("skill self-improve is off ({}); turn it on with: zv skills self-improve enable\n",
                          Safe(consent.Reason));
    } else {
      plain = fmt::format("skill self-improve is on; {} event(s) stored, {}-day window\n", events->size(), kWindowDays);
      if (cands.empty()) plain += "no skill needs a review yet\n";
      for (const si::Candidate& k : cands)
        plain += fmt::format("{}  {} signal, {} reason(s)\n  run: {}\n", Safe(k.Skill), Safe(k.Strength),
                             k.Reasons.size(), Safe(k.SuggestedCommand));
    }
    return run.rdr->Render(PublisherVM("skills.self_improve.status", std::move(data), plain));
  };
  return cmd;
}

// ---- enable and disable ---------------------------------------------------

std::unique_ptr<Command> NewToggleCmd(bool on) {
  auto cmd = std::make_unique<Command>(on ? "enable" : "disable", on ? "Turn skill self-improve event recording on"
                                                                     : "Turn skill self-improve event recording off");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  help::HelpSpec spec;
  spec.Details = on ? "Writes skill_self_improve.enabled: true to the user config. A project config can still turn it "
                      "off for that project. Hooks start recording at the next Claude Code or Codex session end."
                    : "Writes skill_self_improve.enabled: false to the user config. Stored events are kept; status "
                      "lists nothing while off.";
  // Also ends the name given to PublisherVM, skills.self_improve.enable or
  // skills.self_improve.disable, so renaming the command would change its output too.
  const std::string word = on ? "enable" : "disable";
  spec.Examples = {"zv skills self-improve " + word, "zv skills self-improve " + word + " --json"};
  spec.Effects = std::string(kToggleEffects);
  spec.ExitCodes = GroupExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [on, word](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto home = SelfImproveHome();
    if (!home.ok()) return run.Fail(home.error());
    // A malformed user section counts as off: enable then reports a change.
    const bool was = configprefs::ResolveSkillSelfImprove(*home, "").Allowed;
    // Tagged as a boolean, so that the value is not taken for the string "true" or "false".
    yamlx::Node value = yamlx::Node::Scalar(on ? "true" : "false", "!!bool");
    // Sets this one leaf of the user config. The write has to come after was is read, because
    // changed compares the earlier state with the one asked for: starting from off, a first enable
    // gives changed true and a second gives false. No project directory went into was, so a
    // project's own restriction does not affect the comparison.
    auto res = configwriter::SetLeaf(*home, pathx::Join({*home, "config.yaml"}), "config",
                                     {"skill_self_improve", "enabled"}, &value, false);
    if (!res.ok()) return run.Fail(SelfImproveError("self_improve.config_write_failed", "the user config could not be written"));
    json::Value data(
        json::Object{{"enabled", on}, {"config_path", res->config_path}, {"changed", on != was}});
    return run.rdr->Render(PublisherVM("skills.self_improve." + word, std::move(data),
                                       fmt::format("skill self-improve is {} in the user config\n", on ? "on" : "off")));
  };
  return cmd;
}

// ---- history --------------------------------------------------------------

std::unique_ptr<Command> NewHistoryCmd() {
  auto cmd = std::make_unique<Command>("history", "List recorded skill self-improve events, newest first");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  struct Flags {
    std::string Skill;
    // The same default is passed to IntVar below and shown in the help, so the two have to be
    // changed together.
    int Limit = 50;
  };
  // Shared between the flag set, which writes through the plain pointers given to StringVar and
  // IntVar, and the Run closure, whose copy keeps the values alive after this function returns. A
  // local variable would leave both pointing at a dead object.
  auto f = std::make_shared<Flags>();
  help::HelpSpec spec;
  spec.Details =
      "Lists stored events newest first, including clean observations, whatever the current consent. total counts "
      "every match before --limit.";
  spec.Examples = {"zv skills self-improve history", "zv skills self-improve history --skill zv-release-notes --limit 10 --json"};
  spec.Effects = std::string(kReadEffects);
  spec.ExitCodes = GroupExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Flags().StringVar(&f->Skill, "skill", "", "", "only events of this skill id");
  cmd->Flags().IntVar(&f->Limit, "limit", "", 50, "maximum events to list");
  flags::RegisterUniversal(*cmd);
  cmd->Run = [f](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    // Checked before the home is resolved, so a bad limit is reported as such even where there is
    // no home. Both 1 and 5000 are accepted.
    if (f->Limit < 1 || f->Limit > 5000)
      return run.Fail(SelfImproveError("self_improve.invalid_input", "--limit must be between 1 and 5000"));
    auto home = SelfImproveHome();
    if (!home.ok()) return run.Fail(home.error());
    auto events = si::Load(*home);
    if (!events.ok()) return run.Fail(SelfImproveStoreError(events.error()));
    json::Array list;
    std::string plain;
    int64_t total = 0;
    // Newest first comes from walking the loaded list backwards, so it relies on events being
    // stored in the order they were recorded; RecordedAt is not compared.
    for (auto it = events->rbegin(); it != events->rend(); ++it) {
      if (!f->Skill.empty() && it->Skill.ID != f->Skill) continue;
      // The loop goes on counting after the list is full: with 60 matching events and a limit of
      // 50, 50 are listed and total is 60. Stopping early would make total wrong.
      if (++total > f->Limit) continue;
      list.push_back(it->ToJSON());
      plain += fmt::format("{}  {}  {}  {}  {}/{} ({})\n", Safe(it->RecordedAt), Safe(it->EventID), Safe(it->Runtime),
                           Safe(it->Skill.ID), Safe(it->Signal.Type), Safe(it->Signal.ErrorClass),
                           Safe(it->Signal.Strength));
    }
    // Covers an empty store as well as a --skill filter that matched nothing.
    if (list.empty()) plain = "no recorded events\n";
    json::Value data(json::Object{{"events", json::Value(std::move(list))}, {"total", total}});
    return run.rdr->Render(PublisherVM("skills.self_improve.history", std::move(data), plain));
  };
  return cmd;
}

// ---- record ---------------------------------------------------------------

constexpr std::string_view kRuntimeHelp = "the runtime whose hook is calling: claude-code or codex";

std::unique_ptr<Command> NewRecordCmd() {
  auto cmd = std::make_unique<Command>("record", "Record self-improve events for a finished session (hook use)");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  cmd->Hidden = true;
  // Held by a shared pointer for the same reason as the flags of history: the flag set writes to
  // it and Run reads it later.
  auto runtime = std::make_shared<std::string>();
  help::HelpSpec spec;
  spec.Details =
      "Called by the session-end hook with the runtime's hook payload on stdin. Records nothing unless the user "
      "config enables it and the project does not disable it.";
  spec.Examples = {"zv skills self-improve record --runtime claude-code < payload.json"};
  spec.Effects =
      "Reads the session transcript the payload names and the invoked skills' SKILL.md files, then appends redacted "
      "events to ZOLVANE_HOME/state/self-improve/events.jsonl under its lock. Runs no model, script or network call.";
  spec.ExitCodes = GroupExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Flags().StringVar(runtime.get(), "runtime", "", std::string(runtimeinfo::kClaudeCode), std::string(kRuntimeHelp));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [runtime](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    // The payload has to be read before consent is checked, since its cwd decides which project's
    // policy applies. A malformed payload is therefore an error even when the feature is off.
    auto payload = ReadPayload();
    if (!payload.ok()) return run.Fail(payload.error());
    // An empty cwd is not absolute and is refused, while an empty transcript path is let through
    // to Record. A relative path would depend on the directory in which the hook happens to run.
    if (!pathx::IsAbs(payload->Cwd) || (!payload->TranscriptPath.empty() && !pathx::IsAbs(payload->TranscriptPath)))
      return run.Fail(SelfImproveError("self_improve.invalid_input", "the hook payload paths must be absolute"));
    auto home = SelfImproveHome();
    if (!home.ok()) return run.Fail(home.error());
    // Shared by the disabled case and the finished one, so both give recorded and findings; the
    // disabled case gives 0 for each, plus the reason.
    auto render = [&](int recorded, int findings, const std::string& skipped) {
      std::string plain = skipped.empty() ? fmt::format("recorded {} new of {} finding(s)\n", recorded, findings)
                                          : fmt::format("skipped: {}\n", Safe(skipped));
      return run.rdr->Render(PublisherVM("skills.self_improve.record",
                                         SkipData(skipped, json::Object{{"recorded", recorded}, {"findings", findings}}),
                                         plain));
    };
    // Without consent the run ends before a request is built, so Record is not called and neither
    // transcript nor store is read. It counts as a success, so a session hook does not fail
    // because the feature is off.
    if (!configprefs::ResolveSkillSelfImprove(*home, payload->Cwd).Allowed) return render(0, 0, "disabled");
    si::RecordRequest req;
    req.Home = *home;
    req.Runtime = *runtime;
    req.HookEvent = payload->HookEventName;
    req.SessionID = payload->SessionID;
    req.TranscriptPath = payload->TranscriptPath;
    req.WorkingDir = payload->Cwd;
    // The skill folders follow from the payload's runtime and directory, not from the working
    // directory of this process.
    req.SkillRoots = SkillRootsFor(*runtime, payload->Cwd);
    req.Now = SelfImproveClock()();
    si::RecordResult res = si::Record(c.Context(), req);
    // A transcript refused or unreadable is the payload's fault, and its
    // path and reason are what the user needs; the store was not touched.
    if (res.Err && errors::Is(res.Err, si::ErrTranscriptRefused()))
      return run.Fail(SelfImproveError("self_improve.invalid_input", Safe(res.Err.Message())));
    // Errors other than a refused transcript are reported as store errors, with a held lock kept
    // apart from the rest.
    if (res.Err) return run.Fail(SelfImproveStoreError(res.Err));
    return render(res.Recorded, res.Findings, res.Skipped);
  };
  return cmd;
}

// ---- nudge ----------------------------------------------------------------

std::unique_ptr<Command> NewNudgeCmd() {
  auto cmd = std::make_unique<Command>("nudge", "Return the one-line review nudge for a starting session (hook use)");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  cmd->Hidden = true;
  auto runtime = std::make_shared<std::string>();
  help::HelpSpec spec;
  spec.Details =
      "Called by the Claude Code and Codex session-start hook with the runtime's hook payload on stdin. When "
      "self-improve is enabled for the payload's cwd, screens the stored events and returns one line naming up to 3 "
      "skills that crossed the threshold and were not shown before, each with its /zv-dogfood command. A skill is "
      "shown again only when its digest or its qualifying fingerprints change; review reject, approve and defer also "
      "silence it. Every other runtime gets no line.";
  spec.Examples = {"zv skills self-improve nudge --runtime claude-code --json < payload.json"};
  spec.Effects =
      "Reads consent and ZOLVANE_HOME/state/self-improve/events.jsonl; records the skills it names in "
      "ZOLVANE_HOME/state/self-improve/review.json under the store lock. Runs no model, script or network call.";
  spec.ExitCodes = GroupExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Flags().StringVar(runtime.get(), "runtime", "", std::string(runtimeinfo::kClaudeCode), std::string(kRuntimeHelp));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [runtime](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto payload = ReadPayload();
    if (!payload.ok()) return run.Fail(payload.error());
    // Unlike record, nudge accepts an empty cwd: it goes to the consent lookup and nowhere else,
    // and no file is searched under it.
    if (!payload->Cwd.empty() && !pathx::IsAbs(payload->Cwd))
      return run.Fail(SelfImproveError("self_improve.invalid_input", "the hook payload cwd must be absolute"));
    // Successful runs end here, so line, skills and due are in the JSON even when there is nothing
    // to say. Plain output is then empty and not a blank line, so a hook that passes it on adds
    // nothing to the session.
    auto render = [&](const std::string& skipped, const std::string& line, const std::vector<std::string>& skills,
                      int due) {
      json::Object o;
      if (!skipped.empty()) o.Append("skipped", skipped);
      o.Append("line", line);
      json::Array names;
      for (const std::string& s : skills) names.emplace_back(s);
      o.Append("skills", json::Value(std::move(names)));
      o.Append("due", due);
      return run.rdr->Render(
          PublisherVM("skills.self_improve.nudge", json::Value(std::move(o)), line.empty() ? "" : Safe(line) + "\n"));
    };
    // Which runtimes get a nudge is the recorder's table of runtimes.
    if (!si::DialectOf(*runtime)) return render("unsupported_runtime", "", {}, 0);
    // A non-empty value silences the nudge. The test comes before the store is loaded, so such a
    // session does not mark a skill as shown either.
    if (!env::Get("ZOLVANE_SELF_IMPROVE_RUN").empty()) return render("improvement_run", "", {}, 0);
    auto home = SelfImproveHome();
    if (!home.ok()) return run.Fail(home.error());
    if (!configprefs::ResolveSkillSelfImprove(*home, payload->Cwd).Allowed) return render("disabled", "", {}, 0);
    auto events = si::Load(*home);
    if (!events.ok()) return run.Fail(SelfImproveStoreError(events.error()));
    // One point in time serves the screening, the due test and the marks, so the three cannot
    // disagree about what is recent.
    const si::Clock::time_point now = SelfImproveClock()();
    std::vector<si::Candidate> cands = si::Screen(*events, now);
    // Ends before UpdateReview, so a session without candidates does not open the review state.
    if (cands.empty()) return render("", "", {}, 0);
    std::vector<si::Candidate> named;
    int due = 0;
    // Choosing and marking happen in one review update, which the help text places under the store
    // lock. Done as two steps, two sessions starting together could both name the same skills
    // before either had marked them. The results leave the callback through named and due.
    Error err = si::UpdateReview(c.Context(), *home, now, [&](si::Review& r) -> Error {
      std::vector<si::Candidate> list = r.Due(cands, now);
      due = static_cast<int>(list.size());
      // Takes at most three and marks just those, so the others stay due for a later session. With
      // five due, named holds 3 while due stays 5.
      named.assign(list.begin(), list.begin() + std::min<size_t>(3, list.size()));
      r.MarkNudged(named, *runtime, now);
      return {};
    });
    // The line is printed after the marks are saved. If it were printed despite a failed update,
    // the same skills would come up again at the next start.
    if (err) return run.Fail(SelfImproveStoreError(err));
    std::vector<std::string> names;
    for (const si::Candidate& k : named) names.push_back(k.Skill);
    // The second argument counts the due skills that were not named: 5 due and 3 named gives 2.
    // named can be empty although cands was not, when no candidate is due, and then the line stays
    // empty.
    const std::string line = named.empty() ? "" : si::NudgeLine(named, due - static_cast<int>(named.size()));
    return render("", line, names, due);
  };
  return cmd;
}

// Codex reads its project and user skill folders; every other runtime the
// Claude Code layout with the plugin and the configured home.
std::vector<std::string> CodexRoots(const std::string& cwd, const std::string& user) {
  // Project folders come first, then the Codex home, then the user's own folder. An unknown home
  // is left out, because joining an empty base would give a relative path that is looked up under
  // the working directory.
  std::vector<std::string> out = {pathx::Join({cwd, ".agents", "skills"}), pathx::Join({cwd, ".codex", "skills"})};
  if (std::string codexHome = env::CodexHome(); !codexHome.empty()) out.push_back(pathx::Join({codexHome, "skills"}));
  if (!user.empty()) out.push_back(pathx::Join({user, ".agents", "skills"}));
  return out;
}

// Has the signature that RootsRow expects, though the user home goes unused: the Claude home comes
// from ImproveClaudeHome, and is left out when that fails.
std::vector<std::string> ClaudeRoots(const std::string& cwd, const std::string& /*user*/) {
  std::vector<std::string> out = {pathx::Join({cwd, ".claude", "skills"})};
  const std::string plugin = env::Get("CLAUDE_PLUGIN_ROOT");
  // An unset variable reads as empty, which is not absolute, so this one test drops both a missing
  // and a relative plugin root.
  if (pathx::IsAbs(plugin)) out.push_back(pathx::Join({plugin, "skills"}));
  // The same Claude home skills improve reads, named by the runtime's row.
  if (auto claude = ImproveClaudeHome(); claude.ok()) out.push_back(pathx::Join({*claude, "skills"}));
  return out;
}

// A runtime with its own folder layout gets a row in the table below; one without a row falls
// through to ClaudeRoots in SkillRootsFor.
struct RootsRow {
  std::string_view Runtime;
  std::vector<std::string> (*Roots)(const std::string& cwd, const std::string& user);
};
constexpr RootsRow kRootRows[] = {{runtimeinfo::kCodex, CodexRoots}};

}  // namespace

// The message starts with the specific code, while the exit status and the general code come from
// the table: self_improve.store_busy gives exit 4 and lock_held.
Error SelfImproveError(std::string_view code, std::string_view detail) {
  Error e = Error::New(fmt::format("{}: {}", code, detail));
  for (const CodeRow& row : kCodes)
    if (row.Code == code)
      return skilltransition::NewVendraError(row.Exit, std::string(row.JSONCode), e);
  return skilltransition::NewVendraError(1, "unknown", e);
}

// An empty home counts as a failure too, since paths joined to it would turn relative to the
// working directory. The cause is replaced by one fixed message.
Result<std::string> SelfImproveHome() {
  auto home = secrets::ZolvaneHome();
  if (home.ok() && !home->empty()) return *home;
  return SelfImproveError("self_improve.home_unresolved", "the Zolvane home could not be resolved");
}

// A held lock is singled out because a retry can succeed: it gives exit 4, other store failures
// exit 1.
Error SelfImproveStoreError(const Error& err) {
  if (errors::Is(err, si::ErrStoreBusy()))
    return SelfImproveError("self_improve.store_busy", "another writer holds the event store lock; retry");
  return SelfImproveError("self_improve.store_failed", "the event store could not be read or written");
}

// The runtime has to match a row exactly; an empty or unknown one gets the Claude layout. The
// folders are not tested for existence here.
std::vector<std::string> SkillRootsFor(const std::string& runtime, const std::string& cwd) {
  const std::string user = env::UserHome();
  for (const RootsRow& row : kRootRows)
    if (row.Runtime == runtime) return row.Roots(cwd, user);
  return ClaudeRoots(cwd, user);
}

// Returns a reference to the stored function, so a caller can assign another input stream; that is
// why ReadPayload calls twice, first for the function and then for the stream. The function is
// shared by the whole process, so a replacement stays until it is put back.
std::function<std::istream&()>& SelfImproveStdin() {
  static std::function<std::istream&()> f = []() -> std::istream& { return io::Stdin(); };
  return f;
}

// Replaceable in the same way as the input. status, record and nudge take their time from here, so
// a fixed clock makes their results repeatable.
std::function<si::Clock::time_point()>& SelfImproveClock() {
  static std::function<si::Clock::time_point()> f = [] { return si::Clock::now(); };
  return f;
}

// Brings different spellings of a skill name to one form: blanks trimmed, lower case, colons
// turned into dashes, then what follows the last slash. "/Zv:Plan" becomes "/zv-plan" and then
// "zv-plan", and "@zolvane/zv-plan" gives the same. The part before the slash is lost, so equal
// names from different owners become one, and a name that ends in a slash gives an empty string.
std::string NormSkill(std::string_view name) {
  std::string s = strutil::ToLower(strutil::TrimSpace(name));
  s = strutil::ReplaceAll(s, ":", "-");
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  return s;
}

// The group command has no Run of its own and just collects the subcommands. record and nudge are
// marked Hidden where they are built, as hooks call them and not users.
std::unique_ptr<cmdtree::Command> NewSelfImproveCmd() {
  auto cmd = std::make_unique<Command>("self-improve",
                                       "Record skill problems at session end and suggest an zv-dogfood review");
  cmd->Args = CodedArgs(cmdtree::NoArgs());
  help::HelpSpec spec;
  spec.Details =
      "Off by default. When enabled in the user config, the Claude Code and Codex session-end hooks record a "
      "redacted local event for every skill a session invoked: opaque session and project refs, the skill id and "
      "digest, and a signal (denied tool call, user interrupt, task failure, explicit zv-dogfood, tool error, "
      "retry). No transcript text, tool output, secret or path is stored, and no model runs. status lists the skills "
      "whose events crossed the threshold with the exact /zv-dogfood command to review them; nothing is changed "
      "until you run it. While enabled, the next Claude Code or Codex session start shows one line naming new "
      "candidates, once per finding. review joins candidates with zv skills improve candidates and records approve, "
      "reject or defer decisions. A project config may only disable the feature. Contract: "
      "docs/design/skill-improvement.md.";
  spec.Examples = {"zv skills self-improve enable", "zv skills self-improve status --json",
                   "zv skills self-improve review list", "zv skills self-improve disable"};
  spec.Effects =
      "status and history are read-only; enable and disable back up and rewrite the user config.yaml; review "
      "decisions write review.json.";
  spec.ExitCodes = GroupExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(NewStatusCmd());
  cmd->AddCommand(NewToggleCmd(true));
  cmd->AddCommand(NewToggleCmd(false));
  cmd->AddCommand(NewHistoryCmd());
  cmd->AddCommand(NewSelfImproveReviewCmd());
  cmd->AddCommand(NewRecordCmd());
  cmd->AddCommand(NewNudgeCmd());
  return cmd;
}

}  // namespace zv::skillscmd
