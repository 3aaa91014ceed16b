/*
 * Builds the diagnostics group command and its export leaf. Running the leaf gathers one report
 * through diagnosticsbundle into an ExportVM, then passes it to a renderer whose flags have been
 * forced to JSON. Gathering comes first, so a failure there returns before a renderer exists. Help
 * is attached to both commands as the last step.
 */
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/diagnosticscmd/diagnosticscmd.h"

namespace zv::diagnosticscmd {

namespace {

using cmdtree::Command;

// Built once on first use and shared by both help specs, so the group and the leaf show the same
// examples.
const std::vector<std::string>& Examples() {
  static const std::vector<std::string> kExamples = {
      "zv diagnostics export", "zv diagnostics export --json", "zv diagnostics export --offline"};
  return kExamples;
}

help::HelpSpec GroupSpec() {
  help::HelpSpec s;
  s.Details = "Export support-safe diagnostic bundles with sensitive paths and credentials redacted.";
  s.Examples = Examples();
  return s;
}

help::HelpSpec ExportSpec() {
  help::HelpSpec s;
  s.Details =
      "Runs local health checks and outputs a diagnostic support bundle with secrets, emails, and "
      "absolute local paths redacted: the project root becomes <project>, home and Zolvane roots "
      "become $HOME-style markers, and other absolute paths it recognizes become [redacted-path]. "
      "Pattern-based redaction is best effort, so review the bundle before sharing it.";
  s.Examples = Examples();
  s.Effects = "Read-only. Emits redacted bundle to stdout.";
  s.Output = "Emits redacted JSON diagnostics bundle to stdout.";
  help::AgentContract a;
  a.Mutates = false;
  a.RiskTier = "read-only";
  a.Network = "conditional";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  a.OutputKinds = {"diagnostics.export"};
  s.Agent = a;
  return s;
}

// Every failure of the export leaves with exit code 1.
Error ExitErr(const Error& err) { return err.WithExitCode(1); }

}  // namespace

std::unique_ptr<Command> NewExportCmd(const std::string& version,
                                      diagnosticsbundle::DoctorJSONRunner runner) {
  auto cmd = std::make_unique<Command>("export", "Export a redacted diagnostics bundle");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmd->Flags().Bool("offline", "", false, "Skip network-dependent doctor checks before export");
  // The handler copies version and runner, because it runs after NewExportCmd has returned and its
  // parameters are gone.
  cmd->Run = [version, runner](Command& c, const std::vector<std::string>&) -> Error {
    // An --offline value that cannot be read counts as false, so the network-dependent checks stay
    // in.
    const bool offline = c.Flags().GetBool("offline").value_or(false);
    ExportVM vm;
    if (Error err = diagnosticsbundle::RunExportWith(c.Context(), version, offline, runner, vm.Report))
      return ExitErr(err);
    // A bundle is always the JSON envelope, with or without --json.
    flags::UniversalFlags uf = flags::FromCmd(c);
    // Both values are set before Normalize, so that whatever it settles between flags already
    // takes the forced JSON into account. The renderer must be built after that.
    uf.JSON = true;
    uf.NoInteractive = true;
    uf = uf.Normalize();
    auto renderer = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    if (Error err = renderer->Render(vm)) return ExitErr(err);
    return {};
  };
  help::ConfigureHelp(cmd.get(), ExportSpec());
  return cmd;
}

std::unique_ptr<Command> NewCmd(const std::string& version) {
  auto cmd = std::make_unique<Command>("diagnostics", "Export redacted support diagnostics");
  cmd->SilenceErrors = true;
  // The null runner is the empty one, which selects the in-process doctor.
  cmd->AddCommand(NewExportCmd(version, nullptr));
  help::ConfigureHelp(cmd.get(), GroupSpec());
  return cmd;
}

}  // namespace zv::diagnosticscmd
