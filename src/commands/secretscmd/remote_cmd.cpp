/*
 * Builds the commands that sign a machine in and have a relay device run a program for it. Both
 * leaf commands check their own input first, then open a client through the replaceable hook, call
 * it, and turn a failure into a rendered error with an exit code. Program output and an exported
 * token go to stdout, while prompts and notices go to stderr, so stdout can be piped. Flags are
 * registered in the prepare callbacks and read back by name when a command runs, so the two sets
 * of names must stay in step.
 */
#include "commands/secretscmd/remote_cmd.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/run.h"
#include "platform/env/env.h"
#include "platform/userenv/userenv.h"
#include "secrets/secretrun/secretrun.h"

namespace zv::secretscmd {

namespace {

using Fail = std::function<Error(int, const Error&)>;

// The default opener behind RemoteClientHook. A failed home lookup is not reported here: Home is
// left empty and Client::New gets the config as it stands. The warnings writer is borrowed, not
// owned.
Result<vaultremote::Client> OpenRemoteClient(const std::string& issuer,
                                             const std::string& vault_origin,
                                             io::Writer* warnings) {
  vaultremote::Config c;
  auto home = userenv::Home();
  c.Home = home.ok() ? *home : "";
  c.Issuer = issuer;
  c.VaultOrigin = vault_origin;
  c.Warnings = warnings;
  return vaultremote::Client::New(std::move(c));
}

struct RemoteFlags {
  static void Register(Command& c) {
    c.Flags().String("issuer", "", "",
                     "Authorization server origin (default: the Zolvane account service; "
                     "ZOLVANE_OAUTH_ISSUER sets another)");
    c.Flags().String("vault-origin", "", "", "Vault origin (default: the Zolvane vault service)");
  }
  // Goes through the hook rather than calling OpenRemoteClient directly, so a replaced opener
  // serves both login and run. The command's stderr is handed over for warnings, which keeps them
  // out of piped stdout.
  static Result<vaultremote::Client> Client(Command& c) {
    std::string issuer = c.Flags().GetString("issuer").value_or("");
    // The flag wins over the environment. The variable is trimmed, so one holding only spaces
    // counts as unset, and an empty issuer is then passed on to the opener. The flag's own value
    // is not trimmed.
    if (issuer.empty()) issuer = std::string(strutil::TrimSpace(env::Get("ZOLVANE_OAUTH_ISSUER")));
    return RemoteClientHook()(issuer, c.Flags().GetString("vault-origin").value_or(""),
                              &c.ErrOrStderr());
  }
};

Fail FailureFor(render::Renderer& r, const flags::UniversalFlags& uf,
                const char* name) {
  // The renderer is captured by reference and must outlive the returned function; both callers
  // keep it in a local for the whole run. uf is copied, but name is kept as a bare pointer, so
  // pass a string literal.
  return [&r, uf, name](int code, const Error& e) {
    return Emit(r, uf, CommandError(Errorf("{}: {}", name, e), code));
  };
}

Error RunLogin(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  Fail fail = FailureFor(*r, uf, "secrets remote login");
  const bool export_only = cmd.Flags().GetBool("export").value_or(false);
  // Refused before a client is opened, so a bad flag pair never starts a sign-in whose token could
  // not be printed as asked.
  if (export_only && uf.JSON)
    return fail(2, Error::New("--export prints a raw refresh token and has no --json form; run `zv "
                              "secrets remote login --export` without --json and pipe stdout into "
                              "your secret store"));
  auto client = RemoteFlags::Client(cmd);
  if (!client.ok()) return fail(2, client.error());
  // Kept as a copy because both the prompt and the closing message use it.
  const std::string origin = client->VaultOrigin();
  io::Writer& err = cmd.ErrOrStderr();
  // Login calls this to show the user where to confirm. The complete link is preferred when the
  // server gave one; otherwise the plain link is shown, and the code is printed in either case.
  // Minutes are rounded up: 600 seconds gives 10, 601 gives 11, and 30 gives 1 rather than 0.
  auto prompt = [&err, origin](const vaultremote::DeviceCodePrompt& p) {
    const std::string& where =
        p.VerificationURIComplete.empty() ? p.VerificationURI : p.VerificationURIComplete;
    (void)err.Write(fmt::format(
        "To let this machine run commands through {}, open:\n\n  {}\n\nand confirm the code {} "
        "(it expires in {} minutes). Waiting...\n",
        origin, where, p.UserCode, (p.ExpiresInS + 59) / 60));
  };
  // export_only is passed down because keeping or not keeping the token is settled inside Login,
  // not here. Failures from this point exit 5, while those before it exit 2.
  auto token = client->Login(cmd.Context(), cmd.Flags().GetString("scope").value_or(""), prompt,
                             export_only);
  if (!token.ok()) return fail(5, token.error());
  // Only the token and a newline reach stdout, so a secret store can read it straight from a pipe.
  // A failed write is returned as the command's error, since the token would otherwise be lost
  // unnoticed.
  if (export_only) return cmd.OutOrStdout().Write(*token + "\n");
  return err.Write(fmt::format("Signed in. `zv secrets remote run` can now use {}.\n", origin));
}

// Turns flags and arguments into a request without contacting anything; RunRemote reports each
// error from here as exit 2.
Result<vaultremote::RunRequest> RunRequestOf(Command& cmd, const std::vector<std::string>& args) {
  // The count is of arguments before the dash, so `run foo -- bar` gives 1 and is refused instead
  // of dropping foo or running it. A bare `run --` has nothing to run and is refused by the second
  // test.
  if (cmd.Flags().ArgsLenAtDash() != 0 || args.empty())
    return Error::New(
        "put the program after --, as in `zv secrets remote run --env VAR=REF -- PROGRAM`");
  vaultremote::RunRequest req;
  req.Argv = args;
  for (const std::string& pair : cmd.Flags().GetStringArray("env").value_or(std::vector<std::string>{})) {
    // Splits at the first equals sign, so A=b=c gives the variable A and the ref b=c. An empty
    // side, as in =REF or VAR=, passes this loop and is left for Validate to judge. Repeated
    // variables are kept in the order given.
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) return Error::New("--env takes VAR=REF");
    req.Env.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
  }
  req.Project = cmd.Flags().GetString("project").value_or("");
  // Without --timeout this is 0, which lies outside the 1 to 110 the help names, so 0 stands for
  // no choice made.
  req.TimeoutS = cmd.Flags().GetInt("timeout").value_or(0);
  req.VaultID = cmd.Flags().GetString("vault-id").value_or("");
  // Runs last because it needs the whole request.
  if (Error e = vaultremote::Validate(req)) return e;
  return req;
}

Error RunRemote(Command& cmd, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  Fail fail = FailureFor(*r, uf, "secrets remote run");
  // The request is checked before the client is opened, so a malformed command line is reported
  // even on a machine that has no sign-in.
  auto req = RunRequestOf(cmd, args);
  if (!req.ok()) return fail(2, req.error());
  auto client = RemoteFlags::Client(cmd);
  if (!client.ok()) return fail(2, client.error());
  auto outcome = client->Run(cmd.Context(), *req);
  if (!outcome.ok()) return RemoteRunFailure(fail, client->VaultOrigin(), outcome.error());
  // Output is passed on before the exit status is looked at, so a failing program's output is
  // still shown. It arrives whole once the run has ended, so stdout comes first and then stderr,
  // whatever order the program wrote them in.
  ZV_TRY_STATUS(cmd.OutOrStdout().Write(outcome->Stdout));
  ZV_TRY_STATUS(cmd.ErrOrStderr().Write(outcome->Stderr));
  if (outcome->Truncated)
    ZV_TRY_STATUS(
        cmd.ErrOrStderr().Write("secrets remote run: the device cut the output to fit its answer\n"));
  // From here the remote call itself has worked. A non-zero status belongs to the program, so it
  // skips fail and gets a plain notice on stderr.
  if (outcome->ExitCode == 0) return {};
  ZV_TRY_STATUS(cmd.ErrOrStderr().Write(
      fmt::format("secrets remote run: the program exited {}\n", outcome->ExitCode)));
  // Clamped while still 64 bits wide, then narrowed: 3 stays 3 and 300 becomes 255. Where the
  // system keeps only the low eight bits of a status, an unclamped 256 would read as success.
  return secretrun::ChildExitError(static_cast<int>(std::min<int64_t>(outcome->ExitCode, 255)));
}

std::unique_ptr<Command> NewRemoteLoginCmd() {
  auto cmd = NewLeaf("login", "Sign in with a device code to run commands through the vault");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunLogin(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Runs the OAuth device authorization grant: open the link on any device signed in to the "
        "Zolvane account service and confirm the code shown here. The grant allows only running "
        "commands (scope vault-mcp:use) and lasts 30 days.\n\n"
        "Its refresh token rotates on every use, and a used one sent again revokes the grant, so "
        "it lives in one 0600 file and is renewed under a lock; a renewal whose answer was lost "
        "can find the grant revoked, and you then sign in again.\n\n"
        "With --export the refresh token is printed once for a secret store (set it as "
        "ZV_VAULT_MCP_REFRESH_TOKEN in a sandbox) and nothing is stored; --export has no --json "
        "form. A seed is spent on its first use, so each sandbox that does not keep its home "
        "needs its own sign-in.";
    spec.Examples = {"zv secrets remote login", "zv secrets remote login --export"};
    spec.Effects = "Writes ZOLVANE_HOME/state/vault-remote.json (0600), unless --export.";
    flags::RegisterUniversal(c);
    RemoteFlags::Register(c);
    // The default scope is set here; the fallback to an empty string in RunLogin applies only when
    // the flag lookup fails.
    c.Flags().String("scope", "", std::string(vaultremote::kDefaultScope), "OAuth scopes to ask for");
    c.Flags().Bool("export", "", false,
                   "Print the refresh token for a secret store instead of keeping it");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

std::unique_ptr<Command> NewRemoteRunCmd() {
  auto cmd = NewLeaf("run --env VAR=REF... -- PROGRAM [ARGS...]",
                     "Run a program on your relay device with secrets; print its redacted output");
  cmd->Args = cmdtree::ArbitraryArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunRemote(c, args); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Calls the vault's secrets_run tool. The relay device runs PROGRAM only when an exec "
        "grant it holds for this client covers every VAR=REF pair, and it never prompts; "
        "otherwise it files a request in its approval inbox and this command exits 8: approve it "
        "on that device with `zv secrets approve` and run the command again. Approve every scope "
        "a task needs before the task starts.\n\n"
        "PROGRAM, its arguments and --project are resolved on the relay device. The output is "
        "that device's, with released values redacted, and the exit status is the program's.";
    spec.Examples = {
        "zv secrets remote run --env GH_TOKEN=GITHUB_TOKEN -- gh release list",
        "zv secrets remote run --project my-app --env DATABASE_URL=PROD_DB -- "
        "./scripts/migrate-status.sh",
    };
    spec.Effects =
        "Renews the sign-in when needed (ZOLVANE_HOME/state/vault-remote.json). Runs nothing "
        "locally.";
    // Keep this table in step with RemoteRunFailure, which picks codes 2, 3, 5, 6, 8 and 9, and
    // with RunRemote, which passes the program's own status on. A program can therefore exit with
    // one of these numbers too; the notice on stderr tells the cases apart.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "the program exited 0; any other status it exits with is passed on"},
        {2, "invalid flags or arguments, or the vault found them invalid"},
        {3, "the relay device has no secret by that ref"},
        {5, "no sign-in, no relay device online, or the vault could not serve the run"},
        {6, "the relay device refused the run"},
        {8, "no exec grant covers the run; a request waits for `zv secrets approve` on the relay "
            "device"},
        {9, "too many calls; retry later"},
    };
    flags::RegisterUniversal(c);
    RemoteFlags::Register(c);
    auto& f = c.Flags();
    // Declared as an array so that each --env adds one pair, which RunRequestOf then splits.
    f.StringArray("env", "", {}, "VAR=REF: give secret REF to the program as VAR (repeatable, 1 to 16)");
    f.String("project", "", "", "Registered project on the relay device to run in");
    f.String("vault-id", "", "", "Vault to use when the online devices hold several");
    f.Int("timeout", "", 0, "Seconds the device lets the program run (1 to 110)");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace

// Returns a reference to one shared opener, so assigning to it changes what every later command
// opens. It is created on first use, which keeps it independent of the order in which other
// globals start up.
RemoteClientOpener& RemoteClientHook() {
  static RemoteClientOpener hook = OpenRemoteClient;
  return hook;
}

Error RemoteRunFailure(const Fail& fail, const std::string& vault_origin, const Error& err) {
  // An error that is not a tool error carries no code to translate, so it is reported unchanged
  // with exit 5.
  const vaultremote::ToolError* t = vaultremote::AsToolError(err);
  if (t == nullptr) return fail(5, err);
  const std::string& c = t->Code;
  // Replaces the text shown to the user while keeping the original error wrapped inside, so
  // callers can still inspect the cause.
  auto says = [&](int code, std::string text) { return fail(code, Error::Wrapping(std::move(text), {err})); };
  if (c == "denied") return says(6, "the relay device refused the run (program not found or not allowed)");
  if (c == "not_found") return says(3, "the relay device has no secret by a ref given");
  if (c == "invalid_args")
    return says(2, "the vault found the arguments invalid, or --vault-id is needed or unknown");
  if (c == "no_device_online" || c == "device_offline")
    return says(5, fmt::format("no relay device is online for {}; start `zv secrets sync now "
                               "--watch --relay` on a device that holds the vault",
                               vault_origin));
  // Kept apart from the offline case although both exit 5: the program may have run here, so
  // repeating the command could run it twice.
  if (c == "device_timeout")
    return says(5, "the relay device did not answer in time; the outcome is unknown");
  if (c == "pending_approval")
    return says(8, "approval pending: no exec grant on the relay device covers this run; approve "
                   "the request on that device with `zv secrets approve` (or the Zolvane Desktop "
                   "approvals inbox), then run this again");
  // Two codes share one answer. A wait of 30 gives "retry after 30 seconds"; zero or less means no
  // usable wait, so the text says only to retry later.
  if (c == "rate_limited" || c == "too_many_requests")
    return says(9, t->RetryAfterS > 0
                       ? fmt::format("too many calls; retry after {} seconds", t->RetryAfterS)
                       : std::string("too many calls; retry later"));
  // A code not matched above still exits 5 and is named in the text, so a new one stays visible
  // until it gets its own branch.
  return says(5, fmt::format("the relay device could not run the program ({})", c));
}

std::unique_ptr<Command> NewRemoteCmd() {
  auto cmd = std::make_unique<Command>(
      "remote", "Run commands with secrets through your online relay device (for cloud sandboxes)");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  // The subcommands are created inside this callback, so they do not exist on the command until it
  // has run.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "For a machine that must not hold secrets, such as a cloud coding-agent sandbox. `remote "
        "run` has the vault's remote MCP endpoint run a command on one of your online relay "
        "devices under that device's exec grants and prints its redacted output.\n\n"
        "The values reach the relay device and the program but never this machine; the vault "
        "service sees the command, the variable and secret names and the redacted output in "
        "passing. Redaction removes exact values only, so a value printed encoded or split is "
        "not caught.";
    spec.Examples = {"zv secrets remote login",
                     "zv secrets remote run --env STRIPE_API_KEY=STRIPE_API_KEY -- stripe "
                     "customers list"};
    spec.Effects = "Writes the sign-in to ZOLVANE_HOME/state/vault-remote.json (0600). Reads no vault.";
    flags::RegisterUniversal(c);
    c.AddCommand(NewRemoteLoginCmd());
    c.AddCommand(NewRemoteRunCmd());
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
