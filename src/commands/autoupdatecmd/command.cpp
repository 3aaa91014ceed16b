/*
 * Defines the hidden command that runs one background update pass, together with the operations
 * that pass is given. The handler checks the parent process id, resolves the state paths and the
 * running executable, and then hands both, with the build version, to a Runner built on PassDeps.
 * PassDeps starts from the default operations and replaces three of them, one of which goes
 * through the slot returned by RuntimeInstallsProbe. Failures leave through ExitErr: code 2 for a
 * bad argument, 1 for the rest.
 */
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/help/configure.h"
#include "insight/sessionredact/sessionredact.h"
#include "state/autoupdate/runlock.h"
#include "commands/autoupdatecmd/autoupdatecmd.h"
#include "state/autoupdate/runner.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "state/binaryupdate/target.h"

namespace zv::autoupdatecmd {

namespace {

using cmdtree::Command;
using autoupdate::Deps;
using autoupdate::TextRedactor;

// The command's failure, with the exit code the frame reads.
Error ExitErr(int code, Error err) {
  // An empty Error means success, so it is replaced first; otherwise the exit code would be
  // attached to no failure at all.
  if (!err) err = Error::New("auto-update-run failed");
  return err.WithExitCode(code);
}

help::HelpSpec Spec() {
  help::HelpSpec s;
  s.Details =
      "Internal entrypoint spawned detached by zv when an opt-in auto-update is due. It updates "
      "the CLI and global kits, then each opted-in clean, idle project, and records the result.";
  s.Examples = {"zv auto-update-run --parent-pid 1234"};
  s.Effects =
      "Runs `zv update --global` and `zv update <dir>` children; writes the auto-update state and "
      "log under the Zolvane home.";
  return s;
}

// Takes the root command's version first, then the metadata's, then "dev". Both are trimmed before
// the test, so a version of only spaces counts as missing.
std::string BuildVersion(const Command& c, const cmdtree::Metadata& meta) {
  std::string v(strutil::TrimSpace(c.Root().Version));
  if (v.empty()) v = std::string(strutil::TrimSpace(meta.Version));
  return v.empty() ? "dev" : v;
}

}  // namespace

// Returns a reference to a function-local static, so an assignment through it lasts for the whole
// process and the slot exists even if used during static initialisation.
std::function<bool(const std::string& dir)>& RuntimeInstallsProbe() {
  static std::function<bool(const std::string&)> probe;
  return probe;
}

Deps PassDeps() {
  Deps d = autoupdate::DefaultDeps();
  d.ProbeLifecycle = binarylifecycle::ProbeLifecycleCLI;
  // The slot is read when the pass asks, not when PassDeps runs, so a probe set in between is
  // still used.
  d.HasRuntimeInstalls = [](const std::string& dir) {
    const auto& probe = RuntimeInstallsProbe();
    return probe ? probe(dir) : false;
  };
  d.HomeRedactor = [](const std::string& home) -> Result<TextRedactor> {
    ZV_ASSIGN_OR_RETURN(sessionredact::TextRedactor redactor, sessionredact::NewTextRedactor(home));
    // The redactor is moved into the closure, which therefore owns it after this function returns.
    // Only the redacted text, the first part of the result, is passed on.
    return TextRedactor([redactor = std::move(redactor)](std::string_view text) {
      return redactor.Redact(text).first;
    });
  };
  return d;
}

std::unique_ptr<Command> NewRunCmd(const cmdtree::Metadata& meta) {
  auto cmd = std::make_unique<Command>("auto-update-run", "Run one background auto-update pass");
  cmd->Hidden = true;
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  cmd->Flags().Int64("parent-pid", "", 0, "Spawning zv process ID to wait for before updating");
  // Captures meta by value, because the handler runs after NewRunCmd has returned and the
  // reference may be gone.
  cmd->Run = [meta](Command& c, const std::vector<std::string>&) -> Error {
    const int64_t parent = c.Flags().GetInt64("parent-pid").value_or(0);
    if (parent < 0)
      return ExitErr(2, Error::New("auto-update-run: --parent-pid must not be negative"));
    auto paths = autoupdate::ResolvePaths("");
    if (!paths.ok()) return ExitErr(1, Errorf("auto-update-run: {}", paths.error()));
    auto exe = binaryupdate::RunningExecutable();
    if (!exe.ok()) return ExitErr(1, Errorf("auto-update-run: resolve executable: {}", exe.error()));
    autoupdate::RunnerOptions opts;
    opts.Paths = *paths;
    opts.Executable = *exe;
    opts.Version = BuildVersion(c, meta);
    opts.ParentPID = parent;
    autoupdate::Runner runner(PassDeps(), opts);
    if (Error e = runner.Run(c.Context())) return ExitErr(1, Errorf("auto-update-run: {}", e));
    return {};
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

}  // namespace zv::autoupdatecmd
