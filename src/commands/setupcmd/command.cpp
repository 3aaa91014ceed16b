// The setup command: flags and help, the choice between the form and the
// scripted run, and the rendered result.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/setupcmd/setupcmd.h"
#include "kits/setup/setup.h"

namespace zv::setupcmd {

namespace {

using cmdtree::Command;

// Runs setup from the command line and shows what it changed. RunCommand loads the configuration,
// detects sign-ins, then takes one of two paths: the form on a terminal, or a scripted run built
// from the flags and an optional answers file. Only the scripted path produces a SetupResult,
// which the view model owns and renders as JSON or text. Failures on either path pass through
// EmitSetupError, so that they carry an exit code. NewCmd ties this to the flags, whose help lists
// step and adapter names computed at start.
class SetupVM : public render::ViewModel {
 public:
  explicit SetupVM(setup::SetupResult r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("setup", r_.ToJSON()).ToValue();
  }
  // Writes the sign-in summary, the configuration path, then one line for each applied step, and
  // stops at the first write error. The markers are fixed text here, so plain output does not
  // depend on a theme.
  Error ToPlain(io::Writer& out) const override {
    if (Error e = setup::WriteSetupAuthSummary(out, r_.Auth, "[i]")) return e;
    if (Error e = out.Write(fmt::format("[OK] Configuration saved to {}\n", r_.ConfigPath)))
      return e;
    for (const std::string& s : r_.StepsApplied)
      if (Error e = out.Write(fmt::format("[i]  {}\n", s))) return e;
    return {};
  }
  // Follows the same order as ToPlain but takes its markers and styles from the theme. A line
  // added to one has to be added to the other by hand.
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    const std::string info = theme.Marker("info");
    if (Error e = setup::WriteSetupAuthSummary(out, r_.Auth, info)) return e;
    if (Error e = out.Write(fmt::format("{} Configuration saved to {}\n", theme.Marker("ok"),
                                        theme.Path.Render(r_.ConfigPath))))
      return e;
    for (const std::string& s : r_.StepsApplied)
      if (Error e = out.Write(fmt::format("{}  {}\n", info, theme.Bold.Render(s)))) return e;
    return {};
  }

 private:
  setup::SetupResult r_;
};

// Every failure leaves as a setup::CommandError (code 1 unless it carries one); in
// JSON mode the error envelope is written here.
Error EmitSetupError(render::Renderer& r, const flags::UniversalFlags& uf, Error err) {
  // An error that already has a code keeps it, so a 2 or a 3 from deeper down reaches the caller
  // unchanged. Only an uncoded one is wrapped, as 1.
  if (!setup::CommandErrorCode(err)) err = setup::ExitErr(1, std::move(err));
  if (uf.JSON) r.Error(err);
  return err;
}

// The order matters: the configuration must be loaded before detection can fill an empty adapter
// list, and both must be done before the form or the scripted run starts. Nothing is written by
// this function itself before that choice.
Error RunCommand(Command& c) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  std::unique_ptr<render::Renderer> r =
      render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  cmdtree::FlagSet& fs = c.Flags();
  // A flag that cannot be read counts as not given, because each getter falls back to empty or
  // false.
  const std::string answers_file = fs.GetString("config").value_or("");
  const std::string step = fs.GetString("step").value_or("");
  const std::string adapter_flag = fs.GetString("adapter").value_or("");
  const std::string no_adapter = fs.GetString("no-adapter").value_or("");
  const bool advanced = fs.GetBool("advanced").value_or(false);
  // Kept apart from the value, so that an explicit empty --adapter can be told from an absent one.
  const bool adapter_given = fs.Changed("adapter");

  Result<std::string> path = config::DefaultConfigPath();
  if (!path.ok()) return EmitSetupError(*r, uf, setup::ExitErr(1, path.error()));
  Result<config::Config> loaded = config::LoadConfig(*path);
  if (!loaded.ok()) return EmitSetupError(*r, uf, setup::ExitErr(1, loaded.error()));
  config::Config cfg = std::move(*loaded);

  const ctx::Context ctx = c.Context();
  setup::SetupAuthSummary auth = setup::DetectSetupAuth(ctx);
  // An answers file turns basic mode off just as --advanced does, since the file may hold answers
  // for steps outside the basic set.
  const bool basic = !advanced && answers_file.empty();
  // Fills only the copy in memory, and only when no adapters are enabled yet; an existing list is
  // never replaced by what was detected. The form and the scripted run below both start from this
  // value.
  if (basic && cfg.Adapters.Enabled.empty()) cfg.Adapters.Enabled = setup::DetectedAdapterSelection(auth);

  // The form needs a terminal on the command's output and neither --quiet nor --no-interactive.
  // This branch always returns, so the adapter flags read above have no effect on it.
  if (!uf.Quiet && !uf.NoInteractive && setup::IsTTY(c.OutOrStdout())) {
    Error e = setup::RunTUI(ctx, *path, step, basic, c.OutOrStdout(), cfg, auth, &c.ErrOrStderr(), uf);
    return e ? EmitSetupError(*r, uf, std::move(e)) : Error();
  }

  setup::Answers answers;
  Result<std::string> adapters = setup::ResolveAdapterFlag(adapter_flag, adapter_given, no_adapter,
                                                    cfg.Adapters.Enabled);
  // A bad adapter choice is a usage error and exits with 2, unlike the configuration failures
  // above, which exit with 1.
  if (!adapters.ok()) return EmitSetupError(*r, uf, setup::ExitErr(2, adapters.error()));
  // An empty result means the flags gave no answer. It is left out of the map, so it is not
  // mistaken for a given value.
  if (!adapters->empty()) answers["enabled_adapters"] = *adapters;
  // In a basic run without adapter flags, the list in cfg becomes the answer. On a first run where
  // detection found claude and codex, that is how the two get saved. Outside basic mode no answer
  // is added, which leaves the choice to the answers file or the current value.
  if (basic && answers["enabled_adapters"].empty()) {
    // The lookup in the condition inserts an empty entry when the key is absent. Erasing it keeps
    // an empty answer out of the map if cfg has no adapters either.
    answers.erase("enabled_adapters");
    if (!cfg.Adapters.Enabled.empty()) answers["enabled_adapters"] = cfg.Adapters.Enabled;
  }

  setup::SetupParams p;
  p.ConfigPath = *path;
  p.AnswersFile = answers_file;
  p.Given = std::move(answers);
  p.Step = step;
  p.Basic = basic;
  // The summary was last needed for the adapter list, so it can be moved; the result brings back
  // its own copy for display.
  p.Auth = std::move(auth);
  p.Warnings = &c.ErrOrStderr();
  p.Flags = uf;
  Result<setup::SetupResult> result = setup::RunSetup(p);
  if (!result.ok()) return EmitSetupError(*r, uf, result.error());
  // A failed render is reported like any other failure, although the setup run itself has finished
  // by then.
  if (Error e = r->Render(SetupVM(std::move(*result)))) return EmitSetupError(*r, uf, e);
  return {};
}

}  // namespace

std::unique_ptr<cmdtree::Command> NewCmd() {
  auto cmd = std::make_unique<Command>("setup", "Guided first-run configuration wizard for Zolvane");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  // Computed once and used in both the --step help and the details, so the two lists cannot
  // differ.
  const std::string ids = config::AllStepIDs();
  const std::string registered = strutil::Join(setup::RegisteredAdapterIDs(), ", ");
  cmd->Flags().String("config", "", "",
                      "Path to a YAML file supplying answers for --no-interactive mode (keys match "
                      "step IDs: anthropic_api_key, default_provider, etc.)");
  cmd->Flags().String("step", "", "",
                      "Update a single field without re-running all steps (values: " + ids + ")");
  cmd->Flags().String(
      "adapter", "", "",
      "Comma-separated list of adapters to enable. Replaces adapters.enabled: adapters not listed "
      "are disabled, and setup warns on stderr naming them and the command that restores the "
      "previous list. Registered choices: " +
          registered +
          ". Applies in non-interactive mode; with --step it is validated but applied only when "
          "the step is enabled_adapters. Without --adapter, --no-adapter, or an enabled_adapters "
          "--config answer, setup keeps the current adapters.enabled value (a first run picks a "
          "default).");
  cmd->Flags().String(
      "no-adapter", "", "",
      "Comma-separated list of registered adapters to disable. With --adapter it filters that "
      "list; alone it removes them from the current adapters.enabled value (on a first run, from "
      "the detected runtimes) and keeps the rest.");
  cmd->Flags().Bool("advanced", "", false,
                    "Configure direct provider API keys, provider/model preferences, Codex "
                    "overrides, and optional telemetry consent");
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunCommand(c); };

  help::HelpSpec spec;
  spec.Details =
      "Subscription-first wizard that detects Claude Code and Codex login, then configures "
      "enabled adapters and default kit while preserving telemetry consent (disabled by default). "
      "Opens a TTY wizard unless --json, --no-interactive, or --quiet is set. Direct API keys and "
      "optional telemetry consent use --advanced; telemetry can also be changed with --step "
      "telemetry. Supported --step values: " +
      ids + ".";
  // The adapter example is built from the current selection text, not a fixed name, so it follows
  // changes to that list.
  spec.Examples = {"zv setup",
                   "zv setup --adapter " + config::SetupAdapterSelection() + " --no-interactive",
                   "zv setup --no-interactive --config setup.yaml", "zv setup --advanced"};
  spec.Effects =
      "Creates or updates ~/.zolvane/config.yaml atomically. --adapter replaces "
      "adapters.enabled; when that disables a previously enabled adapter, setup warns on stderr "
      "and reports previous_adapters, disabled_adapters and restore_command in --json. Does not "
      "install kit content. Runtime failures write ~/.zolvane/support/setup-report-*.md and can "
      "open a GitHub issue at " +
      std::string(setup::kSupportNewIssueURL) + ".";
  // These describe the codes for the reader; the values themselves come from the errors that
  // RunCommand returns.
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "command failure; support report offered"},
      {2, "missing required field in --no-interactive mode or unknown --step"},
      {3, "user cancelled the TUI wizard"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::setupcmd
