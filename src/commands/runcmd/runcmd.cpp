/*
 * Turns a `<kit>/<skill>` reference into one agent run and an exit code. RunBody works in a fixed
 * order: first-run gate, reference, skill, adapter, capabilities, runtime environment and prompt,
 * and a failure in one of them ends the command with its own code before an agent starts. Run
 * (stream.h) then does the streaming, between a start and a finish row in the activity feed and
 * inside an optional local measurement. Neither the feed nor the measurement can change the
 * result. MapRunErrorExitCode is handed to Run so that its `end` event and the process exit code
 * agree.
 */
#include "commands/runcmd/runcmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "adapters/framework/registry.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "kits/kitengine/kitengine.h"
#include "kits/runresolve/runresolve.h"
#include "commands/runcmd/stream.h"
#include "core/effectiveness/service.h"
#include "core/skillenv/skillenv.h"
#include "insight/activitylog/activitylog.h"
#include "platform/fsutil/errors.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/sanitize/sanitize.h"
#include "state/featureflags/featureflags.h"
#include "state/firstrun/firstrun.h"

namespace zv::runcmd {
namespace {

using cmdtree::Command;
using runresolve::ResolvedSkill;

// The first-run gate asks about the Anthropic key, which only the agents
// whose row needs it lack without: the others bring their own sign-in. An
// unknown target still meets the gate before it is refused.
bool SkipsFirstRunGate(const std::string& target) {
  // A target with no row that needs the key skips the gate only if an adapter is registered under
  // that name. A mistyped `codx` has neither, so the key is checked first and the unknown name is
  // refused later with code 2.
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(target);
  if (row != nullptr && row->needs_anthropic_key) return false;
  return framework::DefaultRegistry().GetAdapter(target) != nullptr;
}

std::vector<std::string> AdapterIDs() {
  std::vector<std::string> ids = framework::DefaultRegistry().ListAdapters();
  std::sort(ids.begin(), ids.end());
  return ids;
}

Error Fail(Error cause, int code) { return cause.WithExitCode(code); }

Error PublicError(const std::string& msg) {
  return Error::New(msg).WithPublicSummary(msg);
}

// Runtimes the manifest names but the loader does not know count as well, so such a skill still
// goes through activation instead of starting without an environment. A true result also means the
// manifest is present, which ActivateSkillEnv relies on.
bool DeclaresRuntime(const std::optional<skillloader::Skill>& m) {
  return m && (m->Runtime.Python || m->Runtime.Node || !m->Runtime.UnknownRuntimes.empty());
}

std::string SkillDir(const ResolvedSkill& s) {
  std::string p = s.Path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// A skill that declares no runtime gets a default Activation, which RunBody reports as "skipped".
// Two kinds of failure are turned into the command that mends them; others keep their cause in the
// text.
Result<skillenv::Activation> ActivateSkillEnv(const ctx::Context& ctx, const std::string& kit,
                                              const std::string& skill, const ResolvedSkill& r) {
  if (!DeclaresRuntime(r.Manifest)) return skillenv::Activation{};
  skillenv::Skill s{kit, *r.Manifest};
  if (s.Loaded->Path.empty()) s.Loaded->Path = SkillDir(r) + "/skill.yaml";
  auto a = skillenv::Activate(ctx, s);
  if (a.ok()) return a;
  const Error& e = a.error();
  // The second test goes by message text, so the words "read manifest" have to stay in step with
  // skillenv's errors.
  if (fsutil::IsNotExist(e) || e.Message().find("read manifest") != std::string::npos)
    return PublicError(fmt::format(
        "skill env not installed for {0}/{1} -- run `zv skill install {0}/{1}` (or opt out with "
        "ZOLVANE_SKILL_RUNTIME=0 or `zv config prefs set features.skill_runtime false`)",
        kit, skill));
  if (errors::Is(e, skillenv::ErrUnsafeEntrypointPath()))
    return PublicError(
        fmt::format("skill env corrupt for {0}/{1} -- run `zv skill repair {0}/{1}`", kit, skill));
  return Errorf("skill env activate: {}", e);
}

// Joins the fenced SKILL.md and the arguments after the reference. With `torvik/report last week`
// the prompt ends in a newline, `last week` and a newline. Either part may be missing; if both
// are, the result is empty and RunBody refuses it.
Result<std::string> BuildPrompt(const ctx::Context& ctx, const kitsource::Source& source,
                                const ResolvedSkill& r, const std::vector<std::string>& args,
                                io::Writer& err, const flags::UniversalFlags& uf) {
  std::string prompt;
  std::string rel = SkillDir(r) + "/SKILL.md";
  // A missing SKILL.md is fine because arguments alone can be the prompt, but a lookup that fails
  // ends the run.
  ZV_ASSIGN_OR_RETURN(bool exists, source.Exists(ctx, r.SourceKit, rel));
  if (exists) {
    ZV_ASSIGN_OR_RETURN(std::string raw, source.Read(ctx, r.SourceKit, rel));
    sanitize::Normalized n = sanitize::Normalize(raw);
    if (!n.removed.empty())
      render::WriteDiagnostic(err, uf, "Invisible characters were removed from the skill prompt.",
                              fmt::format("skill: stripped {} invisible character(s) from {}",
                                          n.removed.size(), rel),
                              "");
    // The digest is taken from the raw file, not the normalized text, so it identifies the content
    // as stored in the kit.
    prompt = sanitize::WrapAsUntrusted(n.text, r.SourceKit.str(), sanitize::DigestOf(raw));
  }
  // Arguments are joined with single spaces, so shell quoting is gone: `"a b" c` and `a b c` give
  // the same prompt. They stay outside the fence that marks the kit's text.
  if (args.size() > 1) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    prompt += "\n" + strutil::Join(rest, " ") + "\n";
  }
  return prompt;
}

activitylog::Event Activity(std::string kind, const std::string& label, const std::string& runtime,
                            std::chrono::system_clock::time_point now) {
  activitylog::Event e;
  e.ID = activitylog::NewID(now);
  e.Timestamp = activitylog::FormatTimestamp(now);
  e.Kind = std::move(kind);
  e.Skill = label;
  e.Runtime = runtime;
  return e;
}

// The managed execution of this run, when the user opted in to local
// measurement; its ids go into the agent's environment. A measurement that
// cannot start never stops the run.
effectivenessmodel::Execution StartMeasurement(const ctx::Context& ctx,
                                               const effectiveness::Service& svc,
                                               const kitsource::Source& source,
                                               const ResolvedSkill& r, const std::string& adapter,
                                               std::vector<std::string>& env, io::Writer& err,
                                               const flags::UniversalFlags& uf) {
  effectivenessmodel::Identity id;
  id.ID = effectivenessmodel::FoldSkillID(r.Skill);
  std::optional<effectivenessmodel::ResourceMeasurement> measured;
  // The skill is fingerprinted only if the user consented; a failed consent lookup counts as no.
  // The fingerprint gets a 200 ms deadline so that a large skill does not hold up the run.
  if (auto consent = svc.Consent(ctx); consent.ok() && consent->Collection) {
    ctx::Cancellable limited = ctx::WithTimeout(ctx, std::chrono::milliseconds(200));
    effectiveness::Fingerprint f =
        svc.FingerprintSkillMeasured(limited.ctx, source, r.SourceKit, r.Path);
    limited.cancel();
    // A failed fingerprint leaves the revision empty, but whatever was measured is still passed
    // on.
    id.Revision = f.Err ? "" : f.Value;
    measured = f.Measurement;
  }
  effectiveness::ManagedStart managed = svc.StartManagedWithFingerprint(ctx, id, adapter, measured);
  if (managed.Err)
    render::WriteDiagnostic(err, uf, "Local effectiveness measurement is unavailable; execution continues.",
                            "", "");
  const effectivenessmodel::Execution& e = managed.Execution;
  // An empty ID means nothing was started, so the agent sees none of the three variables rather
  // than blank ones.
  if (!e.ID.empty()) {
    env.push_back("ZOLVANE_EXECUTION_ID=" + e.ID);
    env.push_back("ZOLVANE_TASK_ID=" + e.TaskID);
    env.push_back("ZOLVANE_ATTEMPT_ID=" + e.AttemptID);
  }
  return managed.Execution;
}

// Timeout and interruption come first because Run gives them the exit codes 1 and 3, which would
// otherwise read as "failed".
std::string_view Outcome(const RunResult& r) {
  if (r.TimedOut) return "timeout";
  if (r.Interrupted) return "cancelled";
  if (r.Err || r.ExitCode != 0) return "failed";
  return "completed";
}

Error RunBody(Command& c, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  io::Writer& out = c.OutOrStdout();
  io::Writer& err = c.ErrOrStderr();
  ctx::Context ctx = c.Context();
  std::string target = c.Flags().GetString("target").value_or(std::string(runtimeinfo::kClaudeCode));
  std::string kits_flag = c.Flags().GetString("kits-dir").value_or("");
  std::chrono::nanoseconds timeout = c.Flags().GetDuration("timeout").value_or(std::chrono::nanoseconds(0));

  if (!SkipsFirstRunGate(target)) {
    if (Error e = firstrun::CheckAPIKeyAvailable(uf.NoInteractive || uf.JSON, uf.JSON, uf.Quiet,
                                                 io::Stdin(), out, err))
      return Fail(e, errors::Is(e, firstrun::ErrDeclined()) ? 3 : 4);
  }
  auto ref = runresolve::ParseRef(args[0]);
  if (!ref.ok()) return Fail(ref.error(), 2);
  const auto& [kit, skill] = *ref;
  auto source = kitsource::NewLocalFS(kitengine::LocalKitsDir(kits_flag));
  if (!source.ok()) return Fail(Errorf("kits dir: {}", source.error()), 5);
  auto resolved = runresolve::Resolve(ctx, **source, kit, skill);
  if (!resolved.ok()) {
    bool missing = errors::Is(resolved.error(), runresolve::ErrKitNotFound()) ||
                   errors::Is(resolved.error(), runresolve::ErrSkillNotFound());
    return Fail(resolved.error(), missing ? 5 : 1);
  }
  auto& registry = framework::DefaultRegistry();
  std::shared_ptr<framework::AgentAdapter> adapter = registry.GetAdapter(target);
  if (!adapter) {
    return Fail(Error::New(fmt::format("unknown adapter {} (available: {})", strutil::Quote(target),
                                       strutil::Join(AdapterIDs(), ", "))),
                2);
  }
  runresolve::CapabilityReport caps =
      runresolve::ResolveSkillCapabilities(&*resolved, adapter->Capabilities().ToolCapabilities);
  // Fallbacks are reported before caps.Err is checked, so the user sees them even when the run is
  // then refused.
  for (const auto& d : caps.Degraded)
    render::WriteDiagnostic(err, uf, "A skill capability is using an adapter fallback.",
                            fmt::format("skill capability {} not native on adapter {}; fallback={}",
                                        strutil::Quote(d.Key.text), strutil::Quote(adapter->ID()),
                                        strutil::Quote(d.Fallback)),
                            "");
  if (caps.Err) return Fail(caps.Err, 4);
  auto env = ActivateSkillEnv(ctx, kit, skill, *resolved);
  if (!env.ok()) return Fail(env.error(), 4);
  // Runs the activation's cleanup on every return from here on, including a failed prompt. The
  // agent uses the environment, so the cleanup has to wait until Run is done.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } cleanup{env->Cleanup};
  auto prompt = BuildPrompt(ctx, **source, *resolved, args, err, uf);
  if (!prompt.ok()) return Fail(Errorf("build prompt: {}", prompt.error()), 1);
  // Trimming makes blank arguments count as none: without a SKILL.md, `zv run kit/skill " "` gives
  // only whitespace and ends with code 4.
  if (strutil::TrimSpace(*prompt).empty())
    return Fail(Error::New(fmt::format("no prompt: skill {} has no SKILL.md and no args provided",
                                       strutil::Quote(skill))),
                4);

  render::Mode mode = uf.JSON                                               ? render::Mode::JSON
                      : (uf.NoInteractive || !io::IsTerminal(out.Fd()))     ? render::Mode::Plain
                                                                            : render::Mode::Pretty;
  auto home = featureflags::Home();
  auto started = std::chrono::system_clock::now();
  // Without a home the run goes on and just leaves no feed rows; a failed append is ignored too.
  if (home.ok())
    (void)activitylog::Append(ctx, *home, Activity("run.started", args[0], adapter->ID(), started));

  effectiveness::Service measurement{home.ok() ? *home : ""};
  // A copy, because StartMeasurement adds its ids here while EnvStatus below must still see only
  // what the activation supplied.
  std::vector<std::string> agent_env = env->Env;
  effectivenessmodel::Execution managed =
      StartMeasurement(ctx, measurement, **source, *resolved, adapter->ID(), agent_env, err, uf);

  RunOptions o;
  o.Request.Prompt = *prompt;
  o.Request.ExtraEnv = std::move(agent_env);
  o.Mode = mode;
  o.Quiet = uf.Quiet;
  o.Stdout = &out;
  o.Stderr = &err;
  o.Timeout = timeout;
  o.Skill = resolved->Skill;
  o.Kit = resolved->KitName;
  o.Adapter = adapter->ID();
  o.EnvStatus = DeclaresRuntime(resolved->Manifest) && !env->Env.empty() ? "ok" : "skipped";
  o.MapExitCode = MapRunErrorExitCode;
  RunResult r = Run(ctx, *adapter, o);

  if (home.ok()) {
    auto now = std::chrono::system_clock::now();
    // Interrupted and timed-out runs carry non-zero codes and so are logged as run.failed, for
    // example with exit code 3 after an interrupt. The append drops cancellation, since the
    // context may already be done by then.
    bool ok = !r.Err && r.ExitCode == 0;
    activitylog::Event e = Activity(ok ? "run.completed" : "run.failed", args[0], adapter->ID(), now);
    e.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    if (!ok) e.ExitCode = r.ExitCode;
    (void)activitylog::Append(ctx::WithoutCancel(ctx), *home, e);
  }
  if (measurement.FinishManaged(managed, Outcome(r)))
    render::WriteDiagnostic(err, uf, "The run finished, but its local measurement could not be saved.",
                            "", "");
  // Err is set only when no stream was started, so this error is passed on with its box left on.
  if (r.Err) return r.Err.WithExitCode(r.ExitCode).WithSuppressBox(false);
  // Run has already written its closing line or `end` event for this, unless --quiet held the line
  // back, so the error carries little more than the code.
  if (r.ExitCode != 0)
    return Error::New(fmt::format("exit {}", r.ExitCode)).WithExitCode(r.ExitCode).WithSuppressBox();
  return {};
}

}  // namespace

int MapRunErrorExitCode(const Error& err) {
  // Every agent adapter's missing program is "<id>: backend missing".
  std::vector<std::string> missing;
  for (const auto& id : AdapterIDs()) missing.push_back(id + ": backend missing");
  // Each link of the error chain is compared as a whole message, so a wrapped `codex: backend
  // missing` is found, while text that merely contains those words is not.
  bool found = errors::Walk(err, [&](const Error& e) {
    return std::find(missing.begin(), missing.end(), e.Message()) != missing.end();
  });
  return found ? 4 : 1;
}

std::unique_ptr<Command> NewCommand() {
  auto cmd = std::make_unique<Command>("run <kit>/<skill> [args...]",
                                       "Run a skill via the configured agent adapter");
  cmd->Args = cmdtree::MinimumNArgs(1);
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  std::vector<std::string> ids = AdapterIDs();
  cmd->Flags().String("target", "", std::string(runtimeinfo::kClaudeCode),
                      "Adapter to dispatch to: " + strutil::Join(ids, " | "));
  cmd->Flags().String("kits-dir", "", "", "Kits directory (default: ./kits or $ZOLVANE_KITS_DIR)");
  // Run sets a deadline only for a value above zero, so a negative one means no limit as well.
  cmd->Flags().Duration("timeout", "", std::chrono::nanoseconds(0),
                        "Per-invocation timeout (e.g. 30s, 2m). Zero disables timeout.");
  cmd->Run = RunBody;
  help::HelpSpec spec;
  std::vector<std::string> targets;
  for (const auto& id : ids) targets.push_back("--target " + id);
  spec.Details = "Resolve <kit>/<skill> and dispatch it to the configured adapter (" +
                 strutil::Join(targets, ", ") + "). Streams stdout/stderr; honors SIGINT and --timeout.";
  spec.Examples = {"zv run torvik/report", "zv run torvik/report --json",
                   "zv run torvik/report --timeout 30s", "zv run torvik/report --target codex"};
  spec.Effects = "Read-only on kit content; the adapter may write its own working directory.";
  spec.Output = "Pretty stream by default; --json emits NDJSON events.";
  // These mirror the codes RunBody passes to Fail. An interrupted run also ends with 3, and an
  // agent's own non-zero code is passed through unchanged.
  spec.ExitCodes = {{0, "success"},
                    {1, "command failure"},
                    {2, "invalid flags or arguments"},
                    {3, "first-run setup cancelled"},
                    {4, "unmet dependency (missing skill env or backend binary)"},
                    {5, "kit or skill not found"}};
  help::AgentContract agent;
  agent.LongRunning = true;
  agent.InputFraming = "args";
  agent.OutputFraming = "ndjson";
  spec.Agent = agent;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::runcmd
