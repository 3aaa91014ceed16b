// `secrets run`: one program with granted secrets in its environment and
// its output relayed with every granted value struck out. Every scope is
// checked and the program hashed again before any value is read, so a
// refused run spends no allow-once; from the first released value on,
// every way out that does not start the program leaves one
// "exec_not_started" row per released value.
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/run.h"
#include "commands/secretscmd/lease_common.h"
#include "platform/env/env.h"
#include "secrets/secretrun/secretrun.h"

extern char** environ;

namespace zv::secretscmd {

namespace {

// Upper limit on --env pairs in grant mode, inclusive: 16 pass and 17 are refused. It also bounds
// how many approval requests one run can file.
constexpr size_t kMaxRunPairs = 16;
constexpr size_t kMaxPurposeChars = 200;

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // Tolerates a null environ as well as the null entry that ends the array. Entries are copied
  // whole, in their NAME=value form.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Child environments hold values in the clear; they are overwritten before
// their memory goes back.
struct WipedStrings {
  std::vector<std::string> v;
  ~WipedStrings() {
    // explicit_bzero is used because a plain memset on memory about to be freed may be optimized
    // away. The destructor body runs before the vector is destroyed, so the strings are still
    // valid here.
    for (std::string& s : v) ::explicit_bzero(s.data(), s.size());
  }
};

// Writes one row for each request whose value was already released. A failed write does not end
// the loop, so one bad row does not cost the others; the failures come back as a single error with
// their messages on separate lines. An empty list, as when the first value could not be resolved,
// writes nothing and returns no error.
Error RecordNotStarted(secrets::Resolver& resolver, const std::vector<secrets::ResolveRequest>& released) {
  // The rows must be written even when an interrupt cancelled the run.
  const ctx::Context bg = ctx::Context::Background();
  std::vector<std::string> failures;
  std::vector<Error> causes;
  for (const secrets::ResolveRequest& req : released)
    if (Error e = resolver.RecordExecNotStarted(bg, req)) {
      failures.push_back(e.Message());
      causes.push_back(e);
    }
  if (causes.empty()) return {};
  return Error::Wrapping(strutil::Join(failures, "\n"), causes);
}

// Puts a follow-up failure behind the main one and keeps both as causes, with the main message
// first. Without a follow-up the first error is returned unchanged, so callers can pass the result
// of RecordNotStarted directly.
Error Joined(const Error& first, const Error& more) {
  if (!more) return first;
  return Error::Wrapping(first.Message() + "\n" + more.Message(), {first, more});
}

// Grant mode, in two halves. The first parses the flags, identifies the caller, resolves the
// program, checks the scopes and hashes the program again; a failure there has released nothing.
// The second resolves the values, builds the child environment and starts the program; a failure
// there before the start must go through RecordNotStarted. A new check that can fail belongs in
// the first half, ahead of the Resolve loop.
Error RunWithGrants(Command& cmd, const std::vector<std::string>& argv, const secretrun::RunFail& fail) {
  auto& f = cmd.Flags();
  const ctx::Context ctx = cmd.Context();
  auto bindings = ParseBindings(f.GetStringArray("env").value_or(std::vector<std::string>{}), kMaxRunPairs, "--env");
  if (!bindings.ok()) return fail(2, bindings.error());
  std::string purpose = f.GetString("purpose").value_or("");
  // Counts characters, not bytes: 200 two-byte letters take 400 bytes and still pass.
  if (strutil::RuneCount(purpose) > kMaxPurposeChars)
    return fail(2, Error::New(fmt::format("--purpose is longer than {} characters", kMaxPurposeChars)));
  auto project = ResolveProject(ctx, f.GetString("project").value_or(""));
  if (!project.ok()) return fail(2, project.error());
  auto caller = CallerHook()(ctx);
  if (!caller.ok()) return fail(6, caller.error());
  auto own = CallerProject(cmd, "", *project, *caller);
  if (!own.ok()) return fail(6, own.error());
  // From here on the project is the one CallerProject returned, and that is what the requests
  // carry, not the raw result of the flag.
  project = own;
  // front() is valid because ParseBindings fails on an empty list. The program is resolved once
  // and its path and hash are shared by the bindings.
  auto resolved = secrets::ResolveExecTarget(argv[0], env::Get("PATH"), bindings->front().env);
  if (!resolved.ok()) return fail(2, resolved.error());
  // Refused before any request is filed: no approval could make it run.
  if (Error e = secrets::RefuseUnreachableModules(*resolved)) return fail(2, e);
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(5, store.error());
  std::string session = f.GetString("session").value_or("");
  // The resolver is handed a plain pointer to the store, so the store has to outlive it. Declaring
  // store first ensures that, since locals are destroyed in reverse order.
  auto wiring = NewResolverWithStore(cmd, store.value().store.get(), session);
  if (!wiring.ok()) return fail(5, wiring.error());
  ReleaseWiring& w = **wiring;
  // Every scope check and release writes its row; one opening of the
  // ledger serves them all, and it is closed before the program starts.
  if (w.audit) w.audit->Hold();

  // Builds the complete list before anything is requested, so an alias file that cannot be read
  // stops the run with no request filed for an earlier binding.
  std::vector<secrets::ResolveRequest> requests;
  for (const RunBinding& b : *bindings) {
    auto followed = FollowAliasOf(cmd, *store.value().store, b.ref);
    if (!followed.ok()) return fail(5, followed.error());
    secrets::ResolveRequest req;
    // The request carries the ref the alias leads to, so the grant is matched against the target;
    // the alias travels beside it in its own field.
    req.Ref = followed->ref;
    req.Alias = followed->alias;
    req.Project = *project;
    req.Fingerprint = caller->Fingerprint;
    req.AgentLabel = caller->Adapter;
    req.Purpose = purpose;
    // Variable, path and hash together form the exec scope, so a grant for the same program under
    // another variable does not cover this request.
    req.Exec = secrets::ExecTarget{b.env, resolved->Target.Path, resolved->Target.Hash};
    // The row names the content that runs: the program starts only from
    // exactly the bytes that hash to it.
    req.Context = "program:" + secrets::NormalizeFingerprint(resolved->Target.Hash);
    requests.push_back(std::move(req));
  }
  // Every uncovered scope is filed in this one run, so the operator sees
  // them all at once; anything else stops at once.
  Error waiting;
  // Asks about the scopes without taking a value. With three bindings of which the first and third
  // are uncovered, both requests are filed, the loop runs to its end, and the first error is the
  // one reported. An error other than awaiting approval ends the loop at once, leaving later
  // bindings unasked.
  for (const secrets::ResolveRequest& req : requests) {
    Error e = w->Request(ctx, req);
    if (!e) continue;
    if (!errors::Is(e, secrets::ErrAwaitingApproval())) return fail(ExitCodeForResolve(e), e);
    if (!waiting) waiting = e;
  }
  if (waiting) return fail(ExitCodeForResolve(waiting), waiting);
  // The scopes were checked against the hash taken when the program was resolved. Checking again
  // here catches a program that changed in the meantime, while no value has been read yet.
  if (Error e = secrets::VerifyExecTarget(*resolved)) return fail(ExitCodeForResolve(e) == 6 ? 6 : 5, e);

  char cwd[4096];
  // Read ahead of the Resolve loop so that a missing working directory fails while there is still
  // nothing to record as not started.
  if (!::getcwd(cwd, sizeof cwd))
    return fail(5, Error::New(fmt::format("read the working directory: {}", std::strerror(errno))));

  // The same values are held twice: here for the runner, which gets a pointer to this map, and in
  // granted as plain strings for building the environment.
  std::map<std::string, age::SecretBytes> values;
  std::map<std::string, std::string> granted;
  std::vector<secrets::ResolveRequest> released;
  // Wipes the plain copies on whichever return is taken, including a failure partway through the
  // loop. It is declared after granted, so it is destroyed first and its reference is still valid.
  struct WipeGranted {
    std::map<std::string, std::string>& m;
    ~WipeGranted() {
      for (auto& [k, v] : m) ::explicit_bzero(v.data(), v.size());
    }
  } wipe_granted{granted};
  for (const secrets::ResolveRequest& req : requests) {
    auto value = w->Resolve(ctx, req);
    if (!value.ok()) {
      // Suppose the third of three values fails: the first two were released and get one row each,
      // while the third gets none because it was not yet added to released.
      Error records = RecordNotStarted(*w.resolver, released);
      return fail(ExitCodeForResolve(value.error()), Joined(value.error(), records));
    }
    // Added only after the value was obtained, which keeps this list equal to the releases that
    // happened.
    released.push_back(req);
    // The copy must come before the next line, which moves the value out of the result.
    granted[req.Exec.Env] = *value;
    values[req.Exec.Env] = age::SecretBytes::Adopt(std::move(value).value());
  }
  // Ends the hold taken before the scope checks, so the ledger is not kept open for as long as the
  // program runs.
  if (w.audit) w.audit->Release();
  PersistRedactionManifest(cmd, w, session);

  // Built from the current environment, the program's search folder and the granted variables. The
  // wrapper wipes these strings when the function returns.
  WipedStrings env{secrets::ExecChildEnv(ProcessEnvironment(), resolved->SearchDir, granted)};
  secretrun::ChildRun run;
  run.Resolved = *resolved;
  run.Argv = argv;
  // This is a second copy of the environment, which the WipedStrings wrapper does not cover; that
  // is why it is cleared by hand right after the runner returns.
  run.Env = env.v;
  run.Dir = cwd;
  run.Stdout = &cmd.OutOrStdout();
  run.Stderr = &cmd.ErrOrStderr();
  run.Values = &values;
  // Called through the hook, so a replaced runner is honored. The run struct points at values and
  // at the command's writers, which stay alive for the length of the call.
  auto code = ChildRunnerHook()(ctx, run);
  // Done before the result is examined, so the failure and success paths both leave this copy
  // cleared.
  for (std::string& s : run.Env) ::explicit_bzero(s.data(), s.size());
  if (!code.ok()) {
    Error e = code.error();
    // Rows are added just for a program that did not start. If the runner failed after the start,
    // the values did reach the program and the release rows stand as they are.
    if (secretrun::IsChildNotStarted(e)) e = Joined(e, RecordNotStarted(*w.resolver, released));
    return fail(ExitCodeForResolve(e) == 6 ? 6 : 5, e);
  }
  // A nonzero status is the program's own result, so it bypasses fail and gets no "secrets run:"
  // message.
  if (*code != 0) return secretrun::ChildExitError(*code);
  return {};
}

// Checks the command line and picks one of three modes in order: a lease, a bundle, or grants. The
// first two return directly, so the grant checks in RunWithGrants do not apply to them. The
// argument and --json checks come first and hold for the three alike.
Error RunRun(Command& cmd, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  // Shared by the modes: it adds the "secrets run:" prefix and carries the exit code that the
  // failing step chose.
  auto fail = [&](int code, const Error& e) { return Emit(*r, uf, CommandError(Errorf("secrets run: {}", e), code)); };
  // Must be exactly 0, meaning that -- was given and nothing stood before it. `run foo -- prog` is
  // refused, so a stray word is not taken for the program or quietly ignored.
  int at_dash = cmd.Flags().ArgsLenAtDash();
  if (at_dash != 0 || args.empty())
    return fail(2, Error::New("name the program after --: zv secrets run --env VAR=REF -- PROGRAM [ARGS...]"));
  if (uf.JSON) return fail(2, Error::New("--json is not supported: the program's own output is the output"));
  std::vector<std::string> argv = args;
  auto& f = cmd.Flags();
  // Tested before --bundle, so when both are given the lease mode runs and receives the bundle
  // path in its request.
  if (std::string lease = f.GetString("lease").value_or(""); !lease.empty()) {
    secretrun::LeaseRunRequest in;
    in.Argv = argv;
    in.LeaseID = lease;
    in.EnvPairs = f.GetStringArray("env").value_or(std::vector<std::string>{});
    in.BundlePath = f.GetString("bundle").value_or("");
    in.Out = &cmd.OutOrStdout();
    in.Err = &cmd.ErrOrStderr();
    in.Fail = fail;
    // State folder, clock, sandbox and error classification are passed in as functions, so
    // RunLease depends on this command for them rather than calling it directly.
    in.StateDir = LeaseStateDir;
    in.Now = LeaseNow;
    in.OpenSandbox = OpenLeaseRunSandbox;
    in.Classify = [](const Error& e) { return ClassifyLeaseError("secrets run", e); };
    return secretrun::RunLease(cmd.Context(), in);
  }
  std::string bundle = f.GetString("bundle").value_or("");
  if (!bundle.empty()) {
    secretrun::BundleRunOptions o;
    o.Path = bundle;
    o.Profile = f.GetString("profile").value_or("");
    o.KeyEnv = f.GetString("key-env").value_or("ZV_CI_DECRYPT_KEY");
    // Passes on whether --env was typed, not its pairs: in this mode the bundle decides which
    // variables the program gets.
    o.EnvGiven = f.Changed("env");
    o.Argv = argv;
    o.Out = &cmd.OutOrStdout();
    o.Err = &cmd.ErrOrStderr();
    o.Fail = fail;
    return secretrun::RunBundle(cmd.Context(), o);
  }
  return RunWithGrants(cmd, argv, fail);
}

}  // namespace

// Returns a reference to a function-local static, so assigning to it replaces the runner for later
// runs in this process. The default is set up on the first call and forwards to RunChild.
ChildRunner& ChildRunnerHook() {
  static ChildRunner hook = [](const ctx::Context& c, const secretrun::ChildRun& r) { return secretrun::RunChild(c, r); };
  return hook;
}

// Turns VAR=REF strings into bindings in the order given and stops at the first bad pair. Success
// guarantees at least one binding and at most max, and RunWithGrants relies on the former. The
// flag name is a parameter so the messages name the option the user typed.
Result<std::vector<RunBinding>> ParseBindings(const std::vector<std::string>& pairs, size_t max,
                                              const std::string& flag) {
  if (pairs.empty()) return Error::New(fmt::format("at least one {} VAR=REF is required", flag));
  if (pairs.size() > max) return Error::New(fmt::format("at most {} {} pairs", max, flag));
  std::vector<RunBinding> out;
  std::vector<std::string> seen;
  for (const std::string& pair : pairs) {
    // Splits at the first equals sign, so "A=b=c" gives variable A and ref "b=c". Blanks around
    // both parts are trimmed, and "A= " is refused because its ref is then empty.
    size_t eq = pair.find('=');
    std::string var(strutil::TrimSpace(eq == std::string::npos ? pair : pair.substr(0, eq)));
    std::string ref(eq == std::string::npos ? "" : strutil::TrimSpace(pair.substr(eq + 1)));
    if (eq == std::string::npos || ref.empty()) return Error::New(fmt::format("{} takes VAR=REF", flag));
    if (Error e = secrets::ValidateExecEnvName(var)) return e;
    // Names are compared in upper case, so "Token=x" and "TOKEN=y" count as the same variable and
    // are refused; the binding itself keeps the spelling as typed.
    std::string upper = strutil::ToUpper(var);
    if (std::find(seen.begin(), seen.end(), upper) != seen.end())
      return Error::New(fmt::format("{} names {} twice", flag, var));
    seen.push_back(upper);
    out.push_back({var, ref});
  }
  return out;
}

std::unique_ptr<Command> NewRunCmd() {
  auto cmd = std::make_unique<Command>("run --env VAR=REF [--env VAR=REF ...] -- <program> [args...]",
                                       "Run one program with secrets in its environment, under exec grants");
  // The words after -- belong to the program, so their number is not limited here; RunRun checks
  // that there is at least one.
  cmd->Args = cmdtree::ArbitraryArgs();
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunRun(c, args); };
  // Registers the flags that RunRun and RunWithGrants read, along with the help text. The exit
  // codes described here have to be kept in line with the codes passed to fail above.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Secrets go only into the variables that --env names. Each VAR=REF pair needs an exec grant "
        "(`zv secrets grant REF --exec PROGRAM --env VAR`) for the calling agent on exactly this program, matched "
        "by its resolved path and content hash: a program found elsewhere on PATH, or changed since the grant, "
        "matches no grant, and every uncovered scope is filed for the operator in one run. An ordinary grant "
        "never releases here, and an exec grant never releases to `resolve`. An unstored REF that names an alias "
        "follows it one hop, and the grant is matched against the target.\n\n"
        "Every scope is checked and the program hashed again before any value is read, so a refused run spends "
        "no allow-once. A program that cannot start after its values were released is recorded as never "
        "started. The program starts from exactly what was checked: a native program from the descriptor that "
        "was hashed, and a #! script from a private, sealed copy of the bytes that hashed to its grant, which its "
        "interpreter reads as /dev/fd/N; a file renamed over or written into the script afterwards never runs. "
        "The script therefore sees /dev/fd/N as its own path, and code it would load from its own folder is not "
        "found: a node script with a node_modules folder on node's lookup from its folder, or a python script "
        "with a module or package beside it, is refused before anything is read or filed, saying what to grant "
        "instead. Each ledger row of the run names the content hash that runs (program:sha256:...).\n\n"
        "The content hash covers the program or script only, not what its interpreter loads besides. Python "
        "(python, pypy) starts in safe-path mode without the user's site folder (PYTHONSAFEPATH and "
        "PYTHONNOUSERSITE, what -I does once the environment is rebuilt), so a module planted beside the script "
        "or in ~/.local is not imported; node keeps the path it is given as its main module. Other interpreters "
        "(ruby, perl, php, lua and the like) may load code from beside the script, from the working directory "
        "or from their own library folders, which no grant pins: grant them only scripts in folders that only "
        "you can write.\n\n"
        "--project must be the project the calling agent works in, told from the agent's own working folder by "
        "the same project rule; naming another project, or running zv from inside one, is refused with 6.\n\n"
        "The program is started directly, never through a shell; shells and launchers are refused. Its "
        "environment is rebuilt from a few inherited variables (HOME, USER, LANG, TERM, TZ, TMPDIR and the "
        "like), a fixed PATH of system folders and the granted variables. Its output is relayed with every "
        "granted value struck out, holding back the last few bytes until more output comes or the program "
        "exits.\n\n"
        "Ctrl-C reaches the program from the terminal; zv waits for it and never kills it, and passes a "
        "termination or hang-up signal on to it. The program's exit status is the command's (128 plus the "
        "signal number if a signal ended it); zv's own failures print an error starting \"secrets run:\". The "
        "grant bounds which program gets a value, not what the program does with it.\n\n"
        "CI bundle mode: with --bundle FILE --profile NAME, the bundle made by `zv secrets bundle create` is "
        "decrypted with the key in the variable --key-env names, and every entry goes to the program; no vault, "
        "grant, approval or prompt is used. It is refused under a GitHub Actions pull_request_target event, "
        "which runs with secrets while the code may come from an untrusted pull request.";
    spec.Details += std::string("\n\n") + kSameUserLimits;
    spec.Effects =
        "Reads the vault, the alias file and the grant file, writes one audit row per variable, and starts the "
        "program. Files a request in the approval inbox when no exec grant covers a variable. Never prints a "
        "value.";
    spec.Examples = {
        "zv secrets run --bundle ci-production.zvv --profile ci-production -- ./deploy.sh",
        "zv secrets run --env STRIPE_API_KEY=${REF} -- stripe customers list",
        "zv secrets run --env GH_TOKEN=${REF} --purpose release -- gh release list",
    };
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "the program exited 0; any other status it exits with is passed on (128 plus the signal number if a "
            "signal ended it)"},
        {2, "invalid flags, no program after --, or a refused program or variable"},
        {3, "no secret by that ref"},
        {5, "the vault, alias file, grant file or audit ledger could not be used, or the program could not start"},
        {6, "a block refuses the caller, its identity cannot be named, --project is not the agent's own project, or "
            "the program changed after it was checked"},
        {7, "the file backend's vault needs a passphrase and this run has no terminal"},
        {8, "no exec grant covers a variable; a request is waiting for `zv secrets approve`"},
        {9, "the caller raised too many approval requests and is in its cool-down"},
        {15, "a synced vault policy refuses this release, or whether one governs it cannot be answered; the JSON "
             "error's sync.reason names why"},
    };
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    f.StringArray("env", "", {}, "VAR=REF: deliver secret REF in environment variable VAR (repeatable)");
    f.String("project", "", "", "Project slot; defaults to the ZV project containing the current directory");
    f.String("purpose", "", "", "Purpose label the grant must match literally");
    f.String("session", "", "", "Session id tying this run to the agent run that asked for it");
    f.String("bundle", "", "",
             "CI bundle file to decrypt and deliver (see `zv secrets bundle`); no vault, grant or prompt is used");
    f.String("profile", "", "",
             "With --bundle: the environment profile this job expects; a bundle made for another one is refused");
    // The same default name is repeated as the fallback in RunRun, so a change has to be made in
    // both places.
    f.String("key-env", "", "ZV_CI_DECRYPT_KEY", "With --bundle: environment variable holding the CI decryption key");
    f.String("lease", "", "",
             "Lease id from `zv secrets lease request`: fetch its approved secrets once and deliver them (use "
             "--lease=ID)")
        .Hidden = true;
    RegisterBackendFlag(c);
    RegisterGrantsPathFlag(c);
    RegisterAliasesPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
