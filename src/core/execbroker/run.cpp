// The run pipeline: request checks, the snapshot, every check up to the
// launch in a fixed order, the dry run's report, and the launch itself.
#include "core/execbroker/run.h"

#include <fmt/core.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/execbroker/grants.h"
#include "core/execbroker/internal.h"
#include "core/execbroker/plan.h"
#include "core/execbroker/runstate.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"

namespace zv::execbroker {
namespace {

using json::Value;

std::string Q(std::string_view s) { return strutil::Quote(s); }

zv::Error Denied(std::string detail) { return MakeError(kCodeRequestDenied, std::move(detail)); }

// Cuts to whole milliseconds, so a run of 1.9 ms is reported as 1.
int64_t Millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Value DecisionJson(const Decision& d) {
  json::Object o{{"allowed", Value(d.Allowed)}};
  if (!d.Code.empty()) o.Set("code", d.Code);
  if (!d.Backend.empty()) o.Set("backend", d.Backend);
  if (!d.Refusals.empty()) {
    json::Array a;
    for (const Refusal& r : d.Refusals) {
      json::Object f;
      if (!r.Code.empty()) f.Set("code", r.Code);
      f.Set("detail", r.Detail);
      a.push_back(Value(std::move(f)));
    }
    o.Set("refusals", Value(std::move(a)));
  }
  return Value(std::move(o));
}

// Reduces the request's surface to "cli" or "mcp", with an empty value meaning "cli"; Run stores
// the result back in its copy of the request, so later code can compare with "mcp" alone.
zv::Result<std::string> via(const RunRequest& req) {
  if (req.Via.empty() || req.Via == "cli") return std::string("cli");
  if (req.Via == "mcp") {
    if (!req.Inputs.empty() || !req.OutputDir.empty() || !req.Project.empty())
      return Denied(
          "a run through MCP binds no input, output directory or project; use zv skills exec from a terminal for "
          "those");
    return std::string("mcp");
  }
  return Denied(fmt::format("unknown run surface {}", Q(req.Via)));
}

// Fills every absent service; fails only when the home's released values
// cannot be loaded for redaction.
Status WithDefaults(RunDeps& d, const std::string& home) {
  if (!d.Probe || d.Backends.empty()) {
    // The default backends and the default probe are taken from the same environment, so that what
    // the probe reports matches what can be launched.
    sandbox::Env env = sandbox::DefaultEnv();
    if (d.Backends.empty()) d.Backends = env.Backends;
    if (!d.Probe) d.Probe = [env](const ctx::Context& c) { return sandbox::Probe(c, env); };
  }
  if (!d.Redact) {
    // Without a redactor the run stops here, before a snapshot exists, since its output could
    // otherwise show a value that was released earlier.
    d.Redact = NewRedactor(home);
    if (!d.Redact)
      return MakeError(kCodeRedactionUnavailable,
                       "the secret values this home released cannot all be loaded for redaction; nothing ran");
  }
  if (!d.LookupEnv)
    d.LookupEnv = [](const std::string& name) { return env::Lookup(name); };
  if (!d.Now) d.Now = [] { return std::chrono::system_clock::now(); };
  return {};
}

// A timeout of zero means that none was given. The caller may shorten the manifest's limit but not
// raise it: with a limit of 60 s, 30 s is used as given and 90 s is refused.
zv::Result<std::chrono::nanoseconds> WallLimit(const Limits& limits, std::chrono::nanoseconds timeout) {
  const std::chrono::nanoseconds manifest = std::chrono::seconds(limits.WallSeconds);
  if (timeout.count() == 0) return manifest;
  if (timeout <= manifest) return timeout;
  return Denied(fmt::format("--timeout {} exceeds the manifest wall-time limit of {}", timefmt::FormatDuration(timeout),
                            timefmt::FormatDuration(manifest)));
}

bool WritesOutput(const Entrypoint& ep) {
  // Only the exact text "$OUTPUT" counts; a longer path that begins with it does not.
  for (const std::string& w : ep.Capabilities.Write)
    if (w == "$OUTPUT") return true;
  return false;
}

std::string JoinLines(const zv::Error& a, const zv::Error& b) { return a.Message() + "\n" + b.Message(); }

// ---------------------------------------------------------------------------
// The launch.

struct Launch {
  // These references point at locals of Execute, so a Launch must not outlive that call. Its
  // methods change the shared RunState, which the result and the run record are read from.
  RunState& run;
  const Entrypoint& ep;
  const Decision& decision;
  const InterpreterBinding& binding;
  const std::optional<DepsPlan>& plan;
  const std::vector<SecretRequest>& requests;
  std::chrono::nanoseconds wall;

  // For refusals before the script is spawned; the record then says "denied", while "failed" is
  // used once something has started.
  zv::Error Refuse(zv::Error err) { return run.Finish("denied", std::move(err)); }

  Status BindInputs() {
    std::map<std::string, int64_t> limits;
    for (const Input& in : ep.Inputs) limits[in.Name] = in.MaxBytes;
    for (const InputBinding& b : run.req.Inputs) {
      // From here on only the copy is used: its hash and size go into the record, so they describe
      // what the script is given even if the caller's file changes meanwhile.
      ZV_ASSIGN_OR_RETURN(std::string copy, run.snap->AddInput(b.Name, b.Path, limits[b.Name]));
      auto sum = sandbox::HashRegularFile(copy);
      if (!sum.ok()) return MakeError(kCodeSnapshotRefused, fmt::format("input {} cannot be hashed", Q(b.Name)), sum.error());
      auto info = fsutil::Lstat(copy);
      if (!info.ok())
        return MakeError(kCodeSnapshotRefused, fmt::format("input {} cannot be inspected", Q(b.Name)), info.error());
      run.record.Inputs.push_back({b.Name, info->size, *sum});
    }
    return {};
  }

  sandbox::Spec spec() {
    sandbox::Spec s;
    s.Package = run.snap->Package;
    s.Inputs = run.snap->Inputs;
    s.Output = run.snap->Output;
    s.Tmp = run.snap->Tmp;
    s.OutputWritable = WritesOutput(ep);
    s.Interpreter = SandboxRef(binding);
    s.Entrypoint = ep.Path;
    s.Args = run.req.Args;
    for (const std::string& name : ep.Capabilities.Env)
      if (auto v = run.deps.LookupEnv(name)) s.Env[name] = *v;
    s.Subprocess = ep.Capabilities.Subprocess;
    s.Limits.Wall = wall;
    s.Limits.CPUSeconds = ep.Capabilities.Limits.CPUSeconds;
    s.Limits.MemoryMiB = ep.Capabilities.Limits.MemoryMiB;
    s.Limits.Processes = ep.Capabilities.Limits.Processes;
    s.Limits.OutputBytes = ep.Capabilities.Limits.OutputBytes;
    // A side effect to keep when changing this method: the values passed in the environment join
    // the output redactor. It must happen before ReleaseSecrets, which extends the same redactor.
    run.outputRedactor = WithEnvValues(run.outputRedactor, s.Env);
    return s;
  }

  zv::Error Spawn(sandbox::Backend& backend, const sandbox::Spec& s) {
    // The record is written as "started" before the backend runs, so a broker that dies during the
    // run still leaves a trace. If that write fails nothing is spawned, and Finish is not used
    // because it would only attempt the same write again.
    run.record.Outcome = "started";
    if (zv::Error err = run.WriteRecord())
      return Errorf("execbroker: the run record cannot be written, so nothing was spawned: {}", err);
    auto [res, err] = backend.Run(run.ctx, s);
    // Removal comes straight after the run and before the error check, so it also happens when the
    // backend fails. A failed removal is a warning and a mark in the record, not a failed run.
    if (!s.Secrets.empty() && run.snap->RemoveSecrets()) {
      run.result.Warnings.push_back(
          "the run's secret files could not be removed; the next run's sweep of stale run directories removes them");
      run.record.SecretsLeft = true;
    }
    if (run.egress) run.record.Egress = run.egress->Stop();
    run.result.DurationMS = run.record.DurationMS = Millis(res.Duration);
    run.record.TimedOut = res.TimedOut;
    run.record.Canceled = res.Canceled;
    run.record.OutputTruncated = res.OutputTruncated;
    run.record.Container = res.Container;
    // A backend error ends the run before the output is taken over, so the result then has a
    // duration but no exit code and no text.
    if (err) return run.Finish("failed", BackendError(run.ctx, err));
    run.result.ExitCode = run.record.ExitCode = res.ExitCode;
    const bool released = run.secrets.forms && !run.secrets.forms->empty();
    // Truncated output can end in the middle of a released value, which a search for the whole
    // value would miss. The tail must therefore be struck before RedactOutput runs.
    if (res.OutputTruncated && released) {
      res.Stdout = StrikeTruncatedTail(res.Stdout, *run.secrets.forms);
      res.Stderr = StrikeTruncatedTail(res.Stderr, *run.secrets.forms);
    }
    run.result.Stdout = RedactOutput(res.Stdout, run.outputRedactor);
    run.result.Stderr = RedactOutput(res.Stderr, run.outputRedactor);
    // If secrets were released the digest covers the redacted text, so it does not depend on their
    // values. Otherwise it covers the raw bytes and can differ from a digest of the output in the
    // result.
    run.record.StdoutSHA256 = digest::Sha256Hex(released ? run.result.Stdout : res.Stdout);
    run.record.StderrSHA256 = digest::Sha256Hex(released ? run.result.Stderr : res.Stderr);
    run.result.OutputTruncated = res.OutputTruncated;
    run.result.ControlBytes = res.ControlBytes;
    // A timeout is tested before a cancellation, so a run marked as both is reported as timed out.
    if (res.TimedOut)
      return run.Finish("failed", MakeError(kCodeTimeout, fmt::format("the run exceeded its wall-time limit of {} and was killed",
                                                                      timefmt::FormatDuration(s.Limits.Wall))));
    if (res.Canceled) return run.Finish("failed", MakeError(kCodeCanceled, "the run was canceled and killed"));
    // Files are copied out only after exit code 0; a script that fails leaves nothing in the
    // caller's directory. With released secrets the output is scanned first, and a finding stops
    // the copy before it begins.
    if (res.ExitCode == 0 && !run.req.OutputDir.empty()) {
      if (released)
        if (Status st = ScanSecretOutputs(run.snap->Output, *run.secrets.forms, kOutputBudget))
          return run.Finish("failed", st);
      CopiedOutputs copied = CopyOutputs(run.snap->Output, run.req.OutputDir, kOutputBudget);
      // Set before the error check, so the caller learns which files were skipped even when the
      // copy fails.
      run.result.SkippedOutputs = NeutralizeAll(copied.skipped);
      if (copied.err) return run.Finish("failed", copied.err);
      run.record.Outputs = copied.files;
      run.result.Outputs = NeutralizeOutputs(copied.files);
    }
    // A non-zero exit gives the outcome "failed" but no error; the caller has to read the exit
    // code.
    return run.Finish(res.ExitCode == 0 ? "completed" : "failed", {});
  }

  zv::Error Go() {
    auto it = run.deps.Backends.find(decision.Backend);
    if (it == run.deps.Backends.end() || !it->second)
      return Refuse(MakeError(kCodeSandboxUnsupported,
                              fmt::format("isolation backend {} is not implemented on this host", Q(decision.Backend))));
    sandbox::Backend& backend = *it->second;
    if (Status st = BindInputs()) return Refuse(st);
    // Execute looked at the snapshot and chose the interpreter some steps ago, so both are checked
    // again close to the launch.
    if (Status st = run.snap->Recheck(ep.Path)) return Refuse(st);
    if (Status st = VerifyInterpreter(run.deps.LookPath, binding)) return Refuse(st);
    sandbox::Spec s = spec();
    if (plan) {
      auto tree = dependencies(run, backend, *plan, binding);
      // The record's outcome tells how far the dependency step got: "started" means that something
      // was already running, so the failure is not a denial.
      if (!tree.ok()) return run.Finish(run.record.Outcome == "started" ? "failed" : "denied", tree.error());
      s.Deps = *tree;
      s.DepsKind = plan->Kind;
    }
    if (!ep.Capabilities.Hosts.empty()) {
      egress::Options o;
      o.Hosts = ep.Capabilities.Hosts;
      // The proxy is given the run's own wall limit. It is stored in the run state at once, so Run
      // can stop it if a later step refuses.
      o.MaxDuration = wall;
      auto started = StartEgress(o, EgressServices{run.deps.Resolver, run.deps.Dial, run.deps.Now});
      if (!started.ok()) return Refuse(started.error());
      run.egress = std::move(started->first);
      s.Egress = started->second;
    }
    // Runs with no declared hosts too, so a spec is compared with the manifest in both cases.
    if (Status st = CheckEgressSpec(ep.Capabilities.Hosts, s)) return Refuse(st);
    // Secrets come last, after the checks that can still refuse, so that a denied run has not had
    // them written out. After this only the "started" record stands before the spawn.
    if (Status st = ReleaseSecrets(run.ctx, run.deps.Secrets.get(), *run.snap, requests, ep, &s, &run.outputRedactor,
                                   &run.secrets))
      return Refuse(st);
    run.record.Secrets = run.secrets.delivered;
    return Spawn(backend, s);
  }
};

// ---------------------------------------------------------------------------
// execute: every check, in order, then the dry run's report or the launch.

zv::Error Execute(RunState& run, const Scope& scope) {
  RunRequest& req = run.req;
  auto refuse = [&](zv::Error err) { return run.Finish("denied", std::move(err)); };
  // Comes before the manifest because ParseManifest needs the scripts the releases declare. The
  // last argument keeps a dry run from recording the check.
  auto state = CheckStates(run.ctx, run.home, req.Origins, run.snap->Digest, run.deps.StateCheck, run.deps.Now(),
                           !req.DryRun);
  if (!state.ok()) return refuse(state.error());
  run.result.State = *state;
  run.record.StateWarnings = state->Warnings;
  run.result.IdentityVerified = state->Remote;
  auto bytes = ReadSnapshotManifest(*run.snap);
  if (!bytes.ok()) return refuse(bytes.error());
  auto manifest = ParseManifest(*bytes, run.snap->Files, state->DeclaredScripts);
  if (!manifest.ok()) return refuse(manifest.error());
  std::optional<Entrypoint> found = manifest->Find(req.Entrypoint);
  if (!found)
    return refuse(MakeError(kCodeEntrypointUndeclared, fmt::format("the manifest declares no entrypoint {}", Q(req.Entrypoint))));
  const Entrypoint& ep = *found;
  run.result.EntrypointName = run.record.Entrypoint.Name = ep.Name;
  run.result.EntrypointPath = run.record.Entrypoint.Path = ep.Path;
  run.result.Summary = Summary(ep);
  auto capDigest = CapabilityDigest(ep);
  if (!capDigest.ok()) return refuse(capDigest.error());
  run.result.CapabilityDigest = run.record.CapabilityDigest = *capDigest;
  auto plan = PlanDependencies(*run.snap, ep);
  if (!plan.ok()) return refuse(plan.error());
  std::vector<std::string> inputNames;
  for (const InputBinding& b : req.Inputs) inputNames.push_back(b.Name);
  const sandbox::Report report = run.deps.Probe(run.ctx);
  const bool mcp = req.Via == "mcp";
  // A refused decision does not return yet. It is stored, and the later checks still run so that a
  // dry run can report their findings as well.
  Decision decision = Decide(inputNames, req.Args, mcp, ep, report);
  run.result.Decision = decision;
  run.record.Backend = decision.Backend;
  for (const Refusal& r : decision.Refusals) run.record.Refusals.push_back({r.Code, r.Detail});
  if (mcp && !ep.Capabilities.Secrets.empty())
    return refuse(Denied(fmt::format("entrypoint {} declares secrets, which are CLI only; run it with `zv skills exec`",
                                     Q(ep.Name))));
  auto store = GrantStore::New(run.home, run.deps.Now);
  if (!store.ok()) return refuse(store.error());
  // The interpreter is left blank here and filled in once it is known; the key must be complete
  // before Match is asked.
  GrantKey key{req.Identity, run.snap->Digest, {ep.Name, ep.Path}, *capDigest, {}, scope};
  zv::Error grantRefusal, requestRefusal, secretRefusal;
  // Stays empty when the decision is a refusal, and the interpreter is then looked up on the host
  // as for a backend that is not a container.
  std::string candidateKind;
  for (const sandbox::Candidate& c : report.Candidates)
    if (decision.Allowed && c.Backend == decision.Backend) candidateKind = c.Kind;
  InterpreterBinding binding;
  if (candidateKind == "container") {
    key.Interpreter = {ep.Interpreter.Name, "container", "", "", ""};
    auto b = store->ContainerBinding(run.ctx, key, ep);
    if (b.ok()) {
      // For a container the binding comes from the grant store. If no grant fits, the refusal is
      // kept for later and a placeholder without an image stands in, so that a dry run can go on;
      // other errors end the run here.
      binding = *b;
    } else if (CodeOf(b.error()) == kCodeNotGranted || CodeOf(b.error()) == kCodeCapabilityChanged) {
      grantRefusal = b.error();
      binding = key.Interpreter;
    } else {
      return refuse(b.error());
    }
  } else {
    auto b = ResolveInterpreter(ep.Interpreter.Name, run.deps.LookPath);
    if (!b.ok()) return refuse(b.error());
    binding = *b;
  }
  key.Interpreter = binding;
  run.result.InterpreterName = run.record.Interpreter.Name = ep.Interpreter.Name;
  run.result.InterpreterSHA256 = run.record.Interpreter.SHA256 = binding.SHA256;
  run.result.InterpreterImage = run.record.Interpreter.Image = binding.Image;
  // Skipped with a placeholder binding, whose empty image and hash are not meant to form a
  // complete key.
  if (!grantRefusal)
    if (Status st = ValidateKey(key)) return refuse(st);
  auto audit = scriptaudit::Scan(run.ctx, {run.snap->Package}, 0);
  if (!audit.ok()) return refuse(audit.error());
  // Roots and absolute paths point into the temporary snapshot directory, so they are dropped
  // before the audit goes into the result.
  audit->Roots.clear();
  for (scriptaudit::Script& s : audit->Scripts) s.AbsPath.clear();
  run.result.Audit = NeutralizeAudit(*audit);
  auto wall = WallLimit(ep.Capabilities.Limits, req.Timeout);
  if (!wall.ok()) requestRefusal = wall.error();
  // Keeps the first request problem: a timeout refusal is not replaced by one about the output
  // directory.
  if (!requestRefusal && !req.OutputDir.empty() && !WritesOutput(ep))
    requestRefusal = Denied(fmt::format(
        "--output needs an entrypoint that declares $OUTPUT writes; {} declares none, so nothing would be copied",
        Q(ep.Name)));
  if (!grantRefusal) {
    auto grant = store->Match(run.ctx, key, ep);
    if (grant.ok()) {
      run.result.GrantID = run.record.GrantID = grant->ID;
    } else {
      grantRefusal = grant.error();
    }
  }
  const std::vector<SecretRequest> requests = SecretRequests(ep, req.Identity, run.snap->Digest, req.Project);
  secretRefusal = CheckSecrets(run.ctx, run.deps.Secrets.get(), candidateKind, requests, ep);
  if (req.DryRun) {
    // A secret that lacks a grant is shown as a grant problem if the script's own grant is fine.
    // If both are missing, the script's grant fills the grant fields and the secret is listed
    // among the decision's refusals.
    if (!grantRefusal && secretRefusal && CodeOf(secretRefusal) == kCodeNotGranted) {
      grantRefusal = secretRefusal;
      secretRefusal = {};
    }
    if (grantRefusal) {
      run.result.GrantCode = CodeOf(grantRefusal);
      run.result.GrantDetail = grantRefusal.Message();
    }
    // Uses the local decision, which the loop below does not touch. A missing grant alone gives
    // wouldRun false while the reported decision stays allowed.
    run.result.WouldRun = decision.Allowed && !grantRefusal && !requestRefusal && !secretRefusal;
    for (const zv::Error& e : {requestRefusal, secretRefusal})
      if (e) {
        run.result.Decision.Allowed = false;
        run.result.Decision.Refusals.push_back({CodeOf(e), e.Message()});
      }
    return {};
  }
  if (!decision.Allowed) {
    zv::Error err = decision.Err();
    if (decision.Code == kCodeSandboxUnsupported)
      err = err.WithAppendedNotice("what the isolation probe found:\n  " +
                                   strutil::Join(CandidateLines(report, Required(ep)), "\n  "));
    return refuse(err);
  }
  // A real run returns only the first refusal, in the order grant, request, secret. Passing this
  // loop also means that wall holds a value, which the launch dereferences.
  for (const zv::Error& e : {grantRefusal, requestRefusal, secretRefusal})
    if (e) return refuse(e);
  Launch launch{run, ep, decision, binding, *plan, requests, *wall};
  return launch.Go();
}

}  // namespace

zv::Error RunState::WriteRecord() {
  auto [path, err] = WriteRunRecord(home, record);
  // A failure to prune old records after this one was written has a path as well as an error. It
  // becomes a warning, since the record itself exists.
  if (err && !path.empty() && errors::Is(err, ErrPruneFailed())) {
    result.Warnings.push_back(err.Message());
    return {};
  }
  return err;
}

// Closes a run: sets the outcome, writes the record and returns the error the caller should see. A
// dry run passes its error through and writes nothing. If the script succeeded but the record
// could not be written, the write error is returned; if both failed, the two are joined.
zv::Error RunState::Finish(std::string_view outcome, zv::Error err) {
  if (req.DryRun) return err;
  record.Outcome = std::string(outcome);
  if (err) record.Code = CodeOf(err);
  zv::Error written = WriteRecord();
  if (!written) return err;
  if (!err) return written;
  return zv::Error::Wrapping(JoinLines(err, written), {err, written});
}

// Looks at the effective user, so a program started by an ordinary user through a setuid-root file
// counts as elevated.
zv::Result<bool> ElevatedProcess() { return ::geteuid() == 0; }

json::Value RunResultJSON(const RunResult& r) {
  json::Object o;
  o.Set("runId", r.RunID);
  o.Set("dryRun", r.DryRun);
  // Fields that apply only sometimes are left out, not written empty. An absent exitCode means
  // that no exit status was obtained, which differs from 0; a missing audit is written as null.
  if (r.DryRun) o.Set("wouldRun", r.WouldRun);
  o.Set("identity", r.Identity);
  o.Set("identityVerified", r.IdentityVerified);
  o.Set("treeDigest", r.TreeDigest);
  o.Set("entrypoint", Value(json::Object{{"name", Value(r.EntrypointName)}, {"path", Value(r.EntrypointPath)}}));
  if (!r.CapabilityDigest.empty()) o.Set("capabilityDigest", r.CapabilityDigest);
  json::Object interp{{"name", Value(r.InterpreterName)}};
  if (!r.InterpreterSHA256.empty()) interp.Set("sha256", r.InterpreterSHA256);
  if (!r.InterpreterImage.empty()) interp.Set("image", r.InterpreterImage);
  o.Set("interpreter", Value(std::move(interp)));
  if (!r.GrantID.empty()) o.Set("grantId", r.GrantID);
  if (!r.GrantCode.empty()) o.Set("grantCode", r.GrantCode);
  if (!r.GrantDetail.empty()) o.Set("grantDetail", r.GrantDetail);
  o.Set("decision", DecisionJson(r.Decision));
  o.Set("state", StateResultJSON(r.State));
  o.Set("summary", StringList(r.Summary));
  o.Set("audit", r.Audit ? r.Audit->ToJSON() : Value());
  if (r.ExitCode) o.Set("exitCode", *r.ExitCode);
  o.Set("durationMs", r.DurationMS);
  o.Set("stdout", r.Stdout);
  o.Set("stderr", r.Stderr);
  o.Set("outputTruncated", r.OutputTruncated);
  o.Set("controlBytes", r.ControlBytes);
  json::Array outs;
  for (const OutputFile& f : r.Outputs)
    outs.push_back(Value(json::Object{{"path", Value(f.Name)}, {"size", Value(f.Size)}, {"sha256", Value(f.SHA256)}}));
  o.Set("outputs", Value(std::move(outs)));
  if (!r.SkippedOutputs.empty()) o.Set("skippedOutputs", StringList(r.SkippedOutputs));
  if (!r.Warnings.empty()) o.Set("warnings", StringList(r.Warnings));
  return Value(std::move(o));
}

// Checks the request and the process first, then takes the snapshot and hands over to Execute.
// Until the snapshot exists a failure returns an empty result and leaves no run record. Afterwards
// the partly filled result is returned together with the error.
std::pair<RunResult, zv::Error> Run(const ctx::Context& ctx, const std::string& home, const RunRequest& request,
                                    RunDeps deps) {
  RunResult empty;
  if (Status st = RequireEnabled()) return {empty, st};
  // Only lowercase hex is accepted, so a digest has a single spelling.
  static const RE2 kDigest("^sha256:[0-9a-f]{64}$");
  if (!RE2::FullMatch(request.TreeDigest, kDigest))
    return {empty, Denied(fmt::format("the tree must be pinned by sha256 digest; {} is not one", Q(request.TreeDigest)))};
  if (request.Timeout.count() < 0) return {empty, Denied("the timeout must be positive")};
  auto surface = via(request);
  if (!surface.ok()) return {empty, surface.error()};
  if (Status st = CheckOutputDir(request.OutputDir)) return {empty, st};
  auto scope = GrantScopeFor(request.Project);
  if (!scope.ok()) return {empty, scope.error()};
  auto elevated = deps.Elevated ? deps.Elevated() : ElevatedProcess();
  if (!elevated.ok() || *elevated)
    return {empty, MakeError(kCodeElevatedRefused,
                             "skill scripts never run with root or administrator rights; run zv as an ordinary user",
                             elevated.ok() ? zv::Error::New("the process runs as root, LocalSystem or an elevated administrator")
                                           : elevated.error())};
  if (Status st = WithDefaults(deps, home)) return {empty, st};
  // RunState holds its own copy of the request, so setting Via below does not change the caller's.
  RunState run{ctx, home, request, std::move(deps)};
  run.req.Via = *surface;
  run.outputRedactor = *run.deps.Redact;
  // Taken before the snapshot, so StartedAt also covers the time spent on making it.
  const auto start = run.deps.Now();
  auto snap = request.DryRun ? NewPreviewSnapshot(ctx, home, request.TreeDigest) : NewSnapshot(ctx, home, request.TreeDigest);
  if (!snap.ok()) return {empty, snap.error()};
  run.snap = std::move(*snap);
  run.result.RunID = run.record.RunID = run.snap->ID;
  run.result.DryRun = request.DryRun;
  run.result.Identity = run.record.Identity = request.Identity;
  run.result.TreeDigest = run.record.TreeDigest = run.snap->Digest;
  run.record.StartedAt = start;
  // The requested name is recorded first, so a refusal before the manifest is read still names an
  // entrypoint; Execute later sets the declared name and path.
  run.record.Entrypoint.Name = request.Entrypoint;
  run.record.ArgsSHA256 = HashArgs(request.Args);
  run.record.Origin = run.req.Via;
  zv::Error err = Execute(run, *scope);
  // Covers a refusal after the proxy started. After a normal launch this is a second Stop, so Stop
  // must accept being called twice. The results of Stop and Close are ignored and do not alter the
  // run's outcome.
  if (run.egress) (void)run.egress->Stop();
  (void)run.snap->Close();
  // The error passes through the redactor too, because a message from a backend or a later step
  // could quote a released value.
  return {run.result, RedactError(err, run.secrets.errorRedactor)};
}

}  // namespace zv::execbroker
