/*
 * Builds the orchestrate command tree and carries out its plan commands: prepare, advance, accept
 * and plan-status. NewCmd makes the root and has each Add function attach its commands;
 * AddPlanCommands turns a table of rows into commands that all run through RunPlanCommand with the
 * row's name. That function finds the run directory and the home, sets up an engine, calls the
 * step for the name and turns the outcome into a rendered result or a reported error. The home
 * lookup, error wrappers and text helpers declared in internal.h are defined here as well, and the
 * observation commands use several of them.
 */
#include "commands/orchestratecmd/orchestratecmd.h"

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "commands/orchestratecmd/internal.h"
#include "core/orchestrateplan/engine.h"
#include "core/orchestrateplan/receipt.h"
#include "platform/diagnostics/redact.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"

namespace zv::orchestratecmd {

namespace plan = orchestrateplan;
using cmdtree::Command;

namespace {

constexpr size_t kResultErrorLimit = 2048;
// A jobs plan or a receipt may come from a cloned repository: read only a
// regular file, never waiting on a FIFO, and no more than this.
constexpr size_t kPlanFileLimit = 16u << 20;
constexpr const char* kPendingLine =
    "Verification pending; observe its recorded run and repeat the same acceptance.";

// Keeps a reference to the result, not a copy, so the result must outlive the Render call.
// RunPlanCommand satisfies this by holding the outcome in a local variable, and changes it makes
// before rendering are visible in the view.
class PlanResultView : public render::ViewModel {
 public:
  PlanResultView(std::string kind, const plan::RunResult& r) : kind_(std::move(kind)), r_(r) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON(kind_, plan::ResultJSON(r_)).ToValue();
  }
  Error ToPlain(io::Writer& w) const override { return w.Write(PlanResultText(r_)); }
  Error ToPretty(io::Writer& w, const term::Theme&) const override {
    return w.Write(PlanResultText(r_));
  }

 private:
  std::string kind_;
  const plan::RunResult& r_;
};

}  // namespace

// Puts the pending notice and the error ahead of the job lines, so the reason for an incomplete
// result is read first. A result with no jobs, error, pending mark or internal dispatches gives an
// empty string.
std::string PlanResultText(const plan::RunResult& r) {
  std::string out;
  if (r.Pending) out += std::string(kPendingLine) + "\n";
  if (!r.Error.empty()) out += r.Error + "\n";
  // The state's map keeps its jobs in byte order of their ids.
  for (const auto& [id, job] : r.Run.Jobs) out += fmt::format("{}: {}\n", id, job.Status);
  for (const auto& d : r.Internal) {
    const json::Value* job = d.Get("job");
    // A dispatch without a "job" member prints an empty id instead of following a null pointer.
    out += fmt::format("Native dispatch {} attempt={} (use --json for payload)\n",
                       job ? job->GetString("id") : std::string(), d.GetString("attempt_id"));
  }
  return out;
}

std::string ResultErrorText(const Error& err) {
  diagnostics::RedactionOptions o;
  o.RedactEmails = true;
  o.RedactPaths = true;
  std::string text = diagnostics::RedactSecretsWithCounts(err.Message(), o).text;
  // The cut comes after the masking. Cutting first could leave half a secret at the end, too short
  // for the masking to recognise.
  if (text.size() > kResultErrorLimit) text.resize(kResultErrorLimit);
  return text;
}

namespace {

// Gives failures that have no result their JSON error code: a missing file becomes "not_found" and
// a stale job "conflict". Other errors pass through unchanged, and all of them exit with code 1.
Error FailurePath(render::Renderer* r, bool json, Error err) {
  if (fsutil::IsNotExist(err)) err = NotFoundError(err);
  if (errors::Is(err, plan::ErrStaleJob())) err = StaleRecoveryError(err);
  return render::EmitError(r, json, CommandError(1, err));
}

// Runs one plan command from start to finish. The name must be one from the AddPlanCommands table,
// because anything other than prepare, advance and plan-status takes the accept branch. The
// positional arguments are indexed without a check, which relies on the ExactArgs count set for
// each row.
Error RunPlanCommand(Command& c, const std::string& name, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  // prepare takes the jobs file first and the run directory second; the other commands take the
  // run directory first.
  auto dir = pathx::Abs(name == "prepare" ? args[1] : args[0]);
  if (!dir.ok()) return FailurePath(r.get(), uf.JSON, dir.error());
  auto home = ResolveZVHome();
  if (!home.ok()) return FailurePath(r.get(), uf.JSON, home.error());
  plan::Engine engine;
  engine.RunDir = *dir;
  engine.Backend = plan::NewBackend(*home);
  // Progress lines go to the error stream, which keeps standard output for the result alone. A
  // failed progress write is ignored, so it cannot stop a step that is already changing the run.
  if (!uf.JSON && !uf.Quiet) {
    io::Writer* err = &c.ErrOrStderr();
    engine.Progress = [err](std::string_view line) { (void)err->Write(line); };
  }
  ctx::Context ctx = c.Context();
  // An outcome can carry a result and an error together, and the code after the branches depends
  // on telling these cases apart.
  plan::Outcome out;
  if (name == "prepare") {
    auto bytes = fsutil::ReadRegularNoFollow(args[0], kPlanFileLimit);
    if (!bytes.ok()) return FailurePath(r.get(), uf.JSON, bytes.error());
    // Prepare returns either a result or an error, so its answer is repacked as an outcome to
    // share the handling below with the other steps.
    auto res = engine.Prepare(ctx, *bytes);
    if (res.ok()) {
      out.Res = std::move(*res);
    } else {
      out.Err = res.error();
    }
  } else if (name == "advance") {
    out = engine.Advance(ctx);
  } else if (name == "plan-status") {
    out = engine.Status(ctx);
  } else {
    auto result = c.Flags().GetString("result");
    auto attempt = c.Flags().GetString("attempt");
    // Both flags default to an empty string, so empty is how a missing flag shows up. Checking
    // here comes before the receipt is opened.
    if (!result.ok() || !attempt.ok() || result->empty() || attempt->empty()) {
      return FailurePath(r.get(), uf.JSON, Error::New("--result and --attempt are required"));
    }
    auto bytes = fsutil::ReadRegularNoFollow(*result, kPlanFileLimit);
    if (!bytes.ok()) return FailurePath(r.get(), uf.JSON, bytes.error());
    plan::DecodedReceipt decoded = plan::DecodeReceipt(*bytes);
    // A receipt refused while decoding or binding exits with code 2, the value the help text
    // promises, and so does not go through FailurePath, which would exit with 1. The engine has
    // not been called at this point.
    if (decoded.Err) return render::EmitError(r.get(), uf.JSON, CommandError(2, decoded.Err));
    // Ties the receipt to the attempt named on the command line; the engine is given the bound
    // receipt, not the decoded one.
    auto bound = plan::BindReceiptAttempt(*attempt, decoded.Value);
    if (!bound.ok()) return render::EmitError(r.get(), uf.JSON, CommandError(2, bound.error()));
    bool reaccept = c.Flags().GetBool("reaccept").value_or(false);
    out = reaccept ? engine.Reaccept(ctx, args[1], *bound) : engine.Accept(ctx, args[1], *bound);
  }
  std::string kind = "orchestrate." + name;
  // There are four endings from here: a clean result, a result awaiting verification, a result
  // with an error, and an error alone.
  if (out.Res && !out.Err) return r->Render(PlanResultView(kind, *out.Res));
  if (out.Res) {
    // Pending verification is not treated as a failure: the result is marked and shown, and the
    // command fails only if rendering does.
    if (errors::Is(out.Err, plan::ErrVerificationPending())) {
      out.Res->Pending = true;
      return r->Render(PlanResultView(kind, *out.Res));
    }
    // The error text has to be stored before rendering, because the view reads it from this
    // result. The caller gets the result with its error inside, and the returned error then
    // supplies exit code 1. If rendering itself fails, that error is returned instead.
    out.Res->Error = ResultErrorText(out.Err);
    if (Error e = r->Render(PlanResultView(kind, *out.Res))) return e;
    return CommandError(1, out.Err);
  }
  return FailurePath(r.get(), uf.JSON, out.Err);
}

// One plan command. Name selects the branch in RunPlanCommand and forms the result kind, for
// example "orchestrate.advance", so it has to match the first word of Use. Args must equal the
// number of positional placeholders in Use, since RunPlanCommand indexes that many.
struct PlanRow {
  const char* Name;
  const char* Use;
  int Args;
  const char* Short;
  std::vector<std::string> Examples;
};

// Begins with a space because AddPlanCommands appends it straight after a finished sentence. The
// exit codes described here follow RunPlanCommand, so a change to either needs the same change in
// the other.
std::string AcceptDetails() {
  return std::string(
             " A job whose accepted workspace or artifacts changed afterwards is stale, and "
             "ordinary acceptance refuses it with error_code \"conflict\". Restoring the accepted "
             "files or commit restores it; a new commit, including git revert, does not. To keep "
             "the change, recover with --reaccept and a success receipt naming the current "
             "artifact digests: declared inputs must still match the attempt, dependencies must "
             "be accepted, and declared verification runs again. Re-acceptance records only the "
             "new artifacts and fingerprint; other receipt fields stay from the original "
             "acceptance. Recover dependencies first. A dependent restores itself only when its "
             "dependency's evidence is exactly what it was accepted against; otherwise it needs "
             "its own --reaccept. If inputs or a handed-off artifact changed, prepare a new run "
             "for that job instead.") +
         "\n\n"
         "Receipt (--result) is one JSON object with exact, case-sensitive keys. A receipt with "
         "an unknown, duplicate or misspelled key, a wrong type, a missing success or an invalid "
         "field value is refused with exit 2 (error_code validation_failed, remediation.reason "
         "receipt_*) before the run is read. Checks that depend on the run, such as artifact "
         "hashes and settlement, run during acceptance and exit 1.\n"
         "- success: boolean, required. false settles the attempt as failed and records the "
         "reason on the attempt.\n"
         "- settled: boolean, required true to attest settled execution.\n"
         "- attempt_id: string, optional. Must equal --attempt when present.\n"
         "- artifacts: array of {path, sha256, from_job?, from_path?}. Must list every declared "
         "output with its sha256 when success is true.\n"
         "- error_class: string, optional failure class used for retry decisions; at most 256 "
         "bytes, no control characters or line breaks.\n"
         "- observed: object {source, runtime?, provider?, model?, model_family?}, optional; "
         "source is required.\n"
         "- arbiter_verdict: \"pass\", \"fail\" or \"blocked\", optional.\n"
         "- interventions: non-negative integer, optional.\n"
         "- usage: object {input_tokens?, output_tokens?, cost_usd?}, optional, non-negative.\n"
         "Refusal reasons: receipt_malformed, receipt_unknown_field, receipt_duplicate_field, "
         "receipt_success_missing, receipt_success_not_boolean, receipt_field_type, "
         "receipt_field_value, receipt_attempt_mismatch.";
}

}  // namespace

// Only builds the path; it neither creates the directory nor checks that it exists. The user's
// home matters only when the variable is unset or empty, so a missing $HOME does no harm if the
// variable is set.
Result<std::string> ResolveZVHome() {
  std::string set = env::Get(env::kProductHomeVar);
  if (!set.empty()) return set;
  std::string user = env::UserHome();
  if (user.empty()) {
    return Errorf("orchestrate: resolve home dir: {}",
                  Error::New("$HOME is not defined"));
  }
  return user + "/.zolvane";
}

// Repeats the cause's message, so wrapping does not alter what the user reads, and keeps the cause
// inside the new error. CommandError(3, {}) reads "exit 3".
Error CommandError(int code, const Error& cause) {
  if (!cause) return Error::New(fmt::format("exit {}", code)).WithExitCode(code);
  return Error::Wrapping(cause.Message(), {cause}).WithExitCode(code);
}

Error NotFoundError(const Error& cause) {
  return Error::Wrapping(cause.Message(), {cause}).WithJSONCode("not_found");
}

Error StaleRecoveryError(const Error& cause) {
  return Error::Wrapping(cause.Message(), {cause}).WithJSONCode("conflict");
}

std::string IndentedJSON(const json::Value& v) {
  json::EncodeOptions o;
  o.indent = "  ";
  o.trailing_newline = true;
  return json::Encode(v, o);
}

// Commands in this group report failures through the renderer, so the tree's own error and usage
// output is switched off. The universal flags registered here are the ones RunPlanCommand and
// RenderObservation read back, so a command that passes false must not count on them.
void ConfigureCommand(Command& c, help::HelpSpec spec, bool universal) {
  c.SilenceErrors = true;
  c.SilenceUsage = true;
  if (universal) flags::RegisterUniversal(c);
  help::ConfigureHelp(&c, std::move(spec));
}

void AddPlanCommands(Command& group) {
  const std::vector<PlanRow> rows = {
      {"prepare", "prepare <jobs.yaml> <run-dir>", 2,
       "Validate and persist a resolved orchestration plan",
       {"zv orchestrate prepare jobs.yaml ./run", "zv orchestrate prepare jobs.yaml ./run --json"}},
      {"advance", "advance <run-dir>", 1, "Reconcile attempts and dispatch dependency-ready jobs",
       {"zv orchestrate advance ./run", "zv orchestrate advance ./run --json"}},
      {"accept", "accept <run-dir> <job-id> --attempt <id> --result <receipt.json> [--reaccept]", 2,
       "Verify and accept one settled attempt's artifact receipt",
       {"zv orchestrate accept ./run build --attempt build-1 --result receipt.json",
        "zv orchestrate accept ./run build --attempt build-1 --result receipt.json --json",
        "zv orchestrate accept ./run build --attempt build-1 --result receipt.json --reaccept"}},
      {"plan-status", "plan-status <run-dir>", 1,
       "Inspect persisted plan state and invalidate stale evidence",
       {"zv orchestrate plan-status ./run", "zv orchestrate plan-status ./run --json"}},
  };
  for (const PlanRow& row : rows) {
    auto cmd = std::make_unique<Command>(row.Use, row.Short);
    cmd->Args = cmdtree::ExactArgs(row.Args);
    // The closure needs its own copy of the name: rows is a local table that is gone by the time
    // the command runs.
    std::string name = row.Name;
    cmd->Run = [name](Command& c, const std::vector<std::string>& args) -> Error {
      return RunPlanCommand(c, name, args);
    };
    help::HelpSpec spec;
    spec.Details = std::string(row.Short) +
                   ". CLI dispatch requires Darwin; internal dispatch belongs to the active harness.";
    if (name == "accept") spec.Details += AcceptDetails();
    spec.Effects =
        "Writes private jobs.yaml, state.json, metrics.jsonl and a .fingerprint-cache of "
        "owned-file digests in the run directory. Acceptance runs declared verification "
        "commands; advance may copy declared artifacts and spawn CLI jobs.";
    spec.Examples = row.Examples;
    ConfigureCommand(*cmd, std::move(spec));
    // These flags exist on accept alone, and RunPlanCommand reads them only in its accept branch.
    // Their names must match the strings used there.
    if (name == "accept") {
      cmd->Flags().String("attempt", "", "", "Current attempt ID returned by advance");
      cmd->Flags().String("result", "", "", "JSON receipt with settled outcome and artifact hashes");
      cmd->Flags().Bool("reaccept", "", false,
                        "Recover a stale job: accept its settled, previously accepted attempt "
                        "against the current workspace");
    }
    // Ownership moves to the group here, so all set-up of the command has to be finished before
    // this line.
    group.AddCommand(std::move(cmd));
  }
}

// The root gets no Run function here; the work lies in the commands attached below. The caller
// owns the returned tree.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>(
      "orchestrate", "Coordinate and inspect agent jobs (process supervision: Darwin)");
  help::HelpSpec spec;
  spec.Details =
      "Discover runtimes, coordinate artifact-backed jobs, and inspect durable events. External "
      "process supervision requires Darwin: plan commands and current-runtime session (internal) "
      "jobs work on every platform, while supervised CLI jobs and executable verification do "
      "not; historical observation and runtime discovery do not claim process-control support.";
  spec.Examples = {"zv orchestrate start jobs.json", "zv orchestrate status <run-id>",
                   "zv orchestrate resume <run-id> jobs.json", "zv orchestrate stop <run-id>"};
  ConfigureCommand(*cmd, std::move(spec));
  AddRunCommands(*cmd);
  AddObservationCommands(*cmd);
  AddProbeCommand(*cmd);
  AddPlanCommands(*cmd);
  AddHiddenCommands(*cmd);
  return cmd;
}

}  // namespace zv::orchestratecmd
