/*
 * Runs a script from a digest-pinned skill tree through the exec broker and reports the result.
 * The command checks the feature gate, turns the command line into a broker request, calls
 * BrokerRun, prints warnings to stderr and renders the result as JSON or text. Rendering comes
 * before the script's exit status is looked at, so a failing script still shows its output and its
 * code then becomes the command's own. Refusals at any earlier stage go through one local helper
 * that classifies and prints them.
 */
#include "commands/skillscmd/exec_cmd.h"

#include <fmt/core.h>

#include <map>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "kits/skillexec/skillexec.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;
using execbroker::RunResult;
using json::Value;

std::string Q(std::string_view s) { return strutil::Quote(s); }

using skillexec::RequestRefusal;
// Marks a command-line mistake as a refused request, the same wrapping the timeout and output path
// errors get below. The text arrives finished: callers that need values in it format it first.
Error Usagef(std::string text) { return RequestRefusal(Error::New(std::move(text))); }

// What the command line asks for.
struct Parsed {
  // The request handed to the broker. The broker call takes it directly, so all defaults must be
  // filled in by ExecRequest.
  execbroker::RunRequest Req;
  // Absolute, or empty when --output was not given. It repeats the request's own directory for the
  // result view.
  std::string OutputDir;
};


// Formerly execRequest.
Result<Parsed> ExecRequest(Command& c, const std::vector<std::string>& args) {
  // The number of words before the -- separator, negative when there is none. "exec REF -- a b"
  // gives 1 with three args and is accepted; "exec REF a" has no separator and two args, and "exec
  // -- REF" gives 0, so both are refused. Once this passes, args[0] is the reference.
  const int dash = c.Flags().ArgsLenAtDash();
  if ((dash < 0 && args.size() != 1) || (dash >= 0 && dash != 1))
    return Usagef("exec takes one reference; pass script arguments after --");
  Parsed p;
  auto ref = skillexec::ParseExecRef(args[0]);
  // The parser's error goes back unwrapped, unlike the flag errors below.
  if (!ref.ok()) return ref.error();
  p.Req.Identity = ref->first;
  p.Req.TreeDigest = ref->second;
  // Everything after the reference belongs to the script. The check above guarantees that these
  // words came after --, so a stray word cannot slip through as a script argument.
  p.Req.Args.assign(args.begin() + 1, args.end());
  p.Req.Entrypoint = c.Flags().GetString("entrypoint").value_or("");
  if (p.Req.Entrypoint.empty()) return Usagef("--entrypoint is required");
  auto timeout = c.Flags().GetDuration("timeout");
  if (!timeout.ok()) return RequestRefusal(timeout.error());
  // Zero is the flag's default and has to pass, so just negative durations are refused here.
  if (timeout->count() < 0) return Usagef("--timeout must be positive");
  p.Req.Timeout = *timeout;
  for (const std::string& in : c.Flags().GetStringArray("input").value_or(std::vector<std::string>{})) {
    // Splits at the first equals sign, so a path may hold more of them: doc=./a=b.md gives the
    // name doc and the path ./a=b.md. A missing sign, an empty name and an empty path are refused.
    // Repeated names are passed on in order without being merged.
    const size_t eq = in.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == in.size())
      return Usagef(fmt::format("--input {} must be name=path", Q(in)));
    p.Req.Inputs.push_back({in.substr(0, eq), in.substr(eq + 1)});
  }
  const std::string out = c.Flags().GetString("output").value_or("");
  // An unset flag stays empty and is not resolved, so the broker and the view can tell that no
  // output directory was asked for.
  if (!out.empty()) {
    auto abs = pathx::Abs(out);
    if (!abs.ok()) return RequestRefusal(Errorf("--output {} cannot be resolved: {}", Q(out), abs.error()));
    p.OutputDir = p.Req.OutputDir = *abs;
  }
  p.Req.Project = c.Flags().GetString("project").value_or("");
  p.Req.DryRun = c.Flags().GetBool("dry-run").value_or(false);
  p.Req.Via = "cli";
  return p;
}

// Shows one broker result. JSON is built by the skillexec data type, while text is assembled here
// in one string and written with a single call, so a write error cannot come between two parts.
class ExecVM : public render::ViewModel {
 public:
  ExecVM(const RunResult& r, std::string outputDir) : r_(r), outputDir_(std::move(outputDir)) {}
  Result<Value> ToJSON() const override { return render::WrapJSON("skills.exec", skillexec::NewExecData(outputDir_, r_)).ToValue(); }
  Error ToPlain(io::Writer& out) const override {
    // The identity, entrypoint and skipped file names are neutralized before they reach the
    // terminal, because they come from the skill or its script. Any new field with such a source
    // needs the same treatment.
    std::string s = fmt::format("{}@{}\n", execbroker::Neutralize(r_.Identity), r_.TreeDigest);
    s += fmt::format("  entrypoint   {} ({})\n", execbroker::Neutralize(r_.EntrypointName),
                     execbroker::Neutralize(r_.EntrypointPath));
    s += fmt::format("  interpreter  {} sha256:{}\n", r_.InterpreterName, r_.InterpreterSHA256);
    // The line is left out when no backend was chosen, which a dry run can report along with its
    // refusals.
    if (!r_.Decision.Backend.empty()) s += fmt::format("  backend      {}\n", r_.Decision.Backend);
    // A dry run has no output, exit code or duration to show, so it prints the permissions, the
    // grant and the refusals, then returns before the run section.
    if (r_.DryRun) {
      s += "Permissions:\n";
      for (const std::string& line : r_.Summary) s += "  - " + line + "\n";
      // An empty grant ID means no grant matched, and the grant code is printed as the reason.
      s += r_.GrantID.empty() ? fmt::format("Grant: none ({})\n", r_.GrantCode) : fmt::format("Grant: {}\n", r_.GrantID);
      for (const execbroker::Refusal& f : r_.Decision.Refusals) s += fmt::format("Refused: {}: {}\n", f.Code, f.Detail);
      s += r_.WouldRun ? "Dry run: the script would run; nothing was spawned.\n"
                       : "Dry run: the script would be refused; nothing was spawned.\n";
      return out.Write(s);
    }
    s += fmt::format("  grant        {}\n", r_.GrantID);
    // Pointers avoid copying what may be large output. An empty stream gets no header, which also
    // makes the back() call below valid.
    for (const auto& [name, text] : {std::pair{"stdout", &r_.Stdout}, std::pair{"stderr", &r_.Stderr}}) {
      if (text->empty()) continue;
      s += fmt::format("--- {} (untrusted script output) ---\n{}", name, *text);
      // Keeps the next header or the exit line on its own line when the script's output does not
      // end in a newline.
      if (text->back() != '\n') s += '\n';
    }
    if (r_.OutputTruncated) s += "Output was truncated at the manifest output limit.\n";
    // A result without an exit code is shown as 0, in line with the end of Run, which treats it as
    // success.
    s += fmt::format("Exited {} in {}ms (run {}).\n", r_.ExitCode.value_or(0), r_.DurationMS, r_.RunID);
    if (!r_.Outputs.empty()) s += fmt::format("Copied {} output files to {}.\n", r_.Outputs.size(), outputDir_);
    for (const std::string& sk : r_.SkippedOutputs)
      s += fmt::format("Skipped output {}: not a regular file.\n", execbroker::Neutralize(sk));
    return out.Write(s);
  }
  // The theme is ignored, so pretty output is the same text as plain.
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  // Held by reference, so the result must outlive the view. Run satisfies this by passing a
  // temporary view to Render while the result is still in scope.
  const RunResult& r_;
  std::string outputDir_;
};

}  // namespace

// Takes the broker's dependencies and the opener as parameters, so a caller can supply its own.
// Both are copied into the Run closure and outlive this call.
std::unique_ptr<Command> NewExecCmdWith(skillexec::ExecDeps deps, VendraOpener open) {
  auto cmd = std::make_unique<Command>("exec <@publisher/slug@sha256:<hex>> --entrypoint <name> [flags] [-- args...]",
                                       "Run a granted skill script inside an enforcing isolation backend");
  // Just a lower bound, since the words after -- are counted too. ExecRequest makes the exact
  // check.
  cmd->Args = cmdtree::MinimumNArgs(1);
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("entrypoint", "", "", "Manifest entrypoint to run (required)");
  cmd->Flags().StringArray("input", "", {}, "Bind a declared input as name=path (repeatable)");
  cmd->Flags().String("output", "", "", "Empty or new directory that receives the script's output files");
  cmd->Flags().Duration("timeout", "", std::chrono::nanoseconds(0), "Shorter wall-time limit than the manifest's");
  cmd->Flags().String("project", "", "", "Project root whose grant and lock apply before the global ones");
  cmd->Flags().Bool("dry-run", "", false, "Run every check and report whether the script would run, spawning nothing");
  cmd->Run = [deps, open](Command& c, const std::vector<std::string>& args) -> Error {
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    // Built before the gate check, because even that first failure is printed through it.
    std::unique_ptr<render::Renderer> r =
        render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    // The single exit for refusals: it turns usage text off, classifies the error and prints it in
    // the chosen format. A return that bypasses it would lose the classification.
    auto fail = [&](const Error& err) {
      c.SilenceUsage = true;
      return render::EmitError(r.get(), uf.JSON, skillexec::ClassifyExec(err));
    };
    // Comes before parsing, so with the feature off the user is told that, rather than being led
    // through flag errors first.
    if (Status st = execbroker::RequireEnabled()) return fail(st);
    auto parsed = ExecRequest(c, args);
    if (!parsed.ok()) return fail(parsed.error());
    // A copy for this run, because Open captures the current command by reference and must not
    // stay behind in the shared dependencies. Without an opener, the Open that came with deps is
    // kept.
    skillexec::ExecDeps run = deps;
    if (open) run.Open = [open, &c] { return open(c); };
    auto ran = skillexec::BrokerRun(c.Context(), run, !uf.NoInteractive, c.ErrOrStderr(), parsed->Req);
    if (!ran.ok()) return fail(ran.error());
    // Failure comes in two layers: BrokerRun can fail outright, or return a result together with
    // an error. Both are refusals here, and in the second case the result is not rendered.
    auto& [result, err] = *ran;
    if (err) return fail(err);
    // Text warnings go to stderr, which keeps stdout to the result alone. Of the release state
    // warnings just the stale offline check is spelled out, with the time of the check being
    // relied on; the result's own warnings are all printed.
    if (!uf.JSON) {
      for (const std::string& w : result.State.Warnings)
        if (w == "exec.offline_stale")
          (void)c.ErrOrStderr().Write(fmt::format(
              "warning: {}: the release state was not checked online; using the check of {}\n", w, result.State.CheckedAt));
      for (const std::string& w : result.Warnings) (void)c.ErrOrStderr().Write(fmt::format("warning: {}\n", w));
    }
    // Must come before the exit code test, or a script that fails would end the command without
    // its output being shown.
    if (Error e = r->Render(ExecVM(result, parsed->OutputDir))) return e;
    // Both a zero code and a missing one end as success. Otherwise usage and error printing are
    // turned off, as the rendered result already reports the exit.
    if (result.ExitCode && *result.ExitCode != 0) {
      c.SilenceUsage = true;
      c.SilenceErrors = true;
      const int64_t code = *result.ExitCode;
      // Codes 1 to 255 pass through unchanged and anything else becomes 1: 3 stays 3, while 300 or
      // -1 gives 1. A script that exits 2 therefore ends with the same status as a refused
      // request, and the output tells them apart.
      return Error::New(fmt::format("the script exited {}", code))
          .WithExitCode(code >= 1 && code <= 255 ? static_cast<int>(code) : 1)
          .WithJSONCode("unknown")
          .WithSuppressBox(true);
    }
    return {};
  };
  help::HelpSpec spec;
  spec.Details =
      "The tree must be pinned by digest; versions, tags and ranges are refused. The broker verifies the content-store "
      "entry into a read-only copy; nothing is fetched. It checks the release state of every recorded origin: a "
      "yanked, quarantined or revoked Vendra release is refused, and so is one whose state cannot be checked because "
      "Vendra is disabled or misconfigured; only when Vendra is unreachable does the last online check stand in, for 7 "
      "days. It validates zolvane-exec.json against the signed declared scripts and binds the interpreter by path and "
      "SHA-256. It requires a matching grant from `zv skills grants add`, and an isolation backend that enforces every "
      "needed capability. Every refusal happens before anything is spawned. Script output is bounded, "
      "secret-redacted and neutralized, and is untrusted data. --output needs an entrypoint that declares $OUTPUT "
      "writes ($OUTPUT is read-only otherwise); its files are copied only after a zero exit, once the sandbox is gone, "
      "and links are never copied. Runs as root or as an elevated administrator are refused. Arguments after -- "
      "reach the script's argument vector without a shell. A declared secret also needs a `zv secrets grant` for the "
      "secret, with --agent set to the tree digest and --purpose skill-exec:<identity>@<digest>#<entrypoint>, and "
      "each run spends one use. The value reaches the script only as the read-only file secrets/<name> beside its "
      "$OUTPUT (or a variable the manifest maps); the file is removed when the run ends, the value is struck from "
      "output and errors, and output files holding it are refused. With --json or --no-interactive a file vault "
      "passphrase is never prompted for, and the run fails closed.";
  spec.Examples = {"zv skills exec @publisher/report@sha256:<hex> --entrypoint render --dry-run",
                   "zv skills exec @publisher/report@sha256:<hex> --entrypoint render --input doc=./notes.md --output ./out",
                   "zv skills exec @publisher/report@sha256:<hex> --entrypoint render --json -- --format html"};
  spec.Effects =
      "The feature gate is required; with it off nothing is read or written. Nothing runs on the host shell: a host "
      "where no backend enforces every needed capability refuses the run. A run makes and removes a verified "
      "read-only copy of the tree under <home>/tmp/exec-runs and writes one audit record under "
      "<home>/state/exec/runs, written as started before the spawn and replaced by the outcome; after an online state "
      "check of a Vendra release it writes that release's state record under <home>/state/exec/release-state. "
      "--output receives copies of the files the script wrote, staged beside the directory and moved in whole. "
      "--dry-run writes no run directory or record under the home: its verified copy lives in the system temporary "
      "directory and is removed, and stale copies older than a day are swept; it spawns nothing. A run whose "
      "entrypoint declares secrets spends one use of each secrets grant, writes a secrets audit row and a redaction "
      "manifest (<home>/diagnostics/manifests), and writes each value to a private file in its run directory that is "
      "removed when the run ends; a dry run spends nothing.";
  // The 255 row stands for the pass-through range as a whole, not for that one value. Keep it in
  // step with the mapping at the end of Run.
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "the script exited 0, or a dry run finished (wouldRun reports the outcome)"},
      {1, "command failure: a timeout, cancellation, output limit, or an audit write failure"},
      {2, "exec broker disabled, invalid flags, a mutable reference, an invalid manifest, a denied request, or an "
          "unavailable interpreter"},
      {5, "store entry or entrypoint not found"},
      {7, "not granted (the exec grant or a secrets grant), capabilities changed, no enforcing isolation backend, a "
          "refused or stale release state, a failed verification, a secret that cannot be released, or output holding "
          "a secret"},
      {255, "other non-zero codes are the script's own exit code"}};
  help::AgentContract agent;
  agent.Mutates = true;
  agent.RiskTier = "reversible";
  // Each call that is not a dry run executes the script again, so repeating one is not free of
  // effect.
  agent.Idempotent = false;
  agent.Network = "never";
  agent.LongRunning = true;
  agent.InputFraming = "args";
  agent.OutputFraming = "json-envelope";
  spec.Agent = agent;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::skillscmd
