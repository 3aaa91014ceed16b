// The onboard command: flags and help, the conductor that runs setup,
// sign-in and a first kit install in turn (each skipped when already done),
// and the rendered result.
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/tui/tui.h"
#include "commands/onboardcmd/internal.h"
#include "commands/onboardcmd/onboardcmd.h"
#include "kits/setup/setup.h"
#include "state/backups/store.h"
#include "state/binaryupdate/channel.h"
#include "install/installtxn/anchor.h"
#include "install/onboardstate/onboardstate.h"

namespace zv::onboardcmd {

namespace {

using cmdtree::Command;

class OnboardVM : public render::ViewModel {
 public:
  explicit OnboardVM(OnboardResult r) : Result(std::move(r)) {}
  zv::Result<json::Value> ToJSON() const override {
    json::Object data;
    data.Set("setup", Result.Setup);
    data.Set("login", Result.Login);
    data.Set("kit", Result.Kit);
    data.Set("next", Result.Next);
    return render::WrapJSON("onboard", json::Value(std::move(data))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    return out.Write(fmt::format("[OK] onboard setup={} login={} kit={}\n[i] Next: {}\n",
                                 Result.Setup, Result.Login, Result.Kit, Result.Next));
  }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    const std::string bar = theme.VBar.Render(theme.Caps.Unicode ? "│" : "|");
    const std::string ok = theme.OK.Render(theme.Caps.Unicode ? "✓" : "[OK]");
    return out.Write(fmt::format("{}  setup  {}\n{}  login  {}\n{}  kit    {}\n{}  Next: {}\n", bar,
                                 Result.Setup, bar, Result.Login, bar, Result.Kit, ok,
                                 Result.Next));
  }

  OnboardResult Result;
};

bool IsConsole(const io::Writer& w) {
  termios t{};
  return w.Fd() >= 0 && ::tcgetattr(w.Fd(), &t) == 0;
}

bool Interactive(const Options& o) { return o.Console && !o.NonInteractive; }

Error ChannelErr(const Error& e) {
  return ExitErr(errors::Is(e, binaryupdate::ErrUnsupportedReleaseChannel()) ? 2 : 1, e);
}

// Formerly runSetupStep.
Error RunSetupStep(const ctx::Context& ctx, const std::string& config_path, const Options& o,
                   const config::Config& cfg) {
  if (Interactive(o))
    return setup::RunBasicTUI(ctx, config_path, *o.Out, o.Err, cfg, o.Flags);
  std::map<std::string, std::string> answers = {
      {"default_kit", ResolveKitName(o.Kit, cfg.Kit.Default)},
      {"enabled_adapters", OnboardEnabledAdapters(o.Target, cfg.Adapters.Enabled)},
  };
  return setup::RunBasicSetup(ctx, config_path, answers, o.Err, o.Flags);
}

Result<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return Errorf("onboard: working directory: {}", std::strerror(errno));
  return std::string(buf);
}

Error RunCommand(Command& c, const std::string& version) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  std::unique_ptr<render::Renderer> r =
      render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  cmdtree::FlagSet& fs = c.Flags();
  Options o;
  o.Kit = fs.GetString("kit").value_or("");
  o.Target = fs.GetString("target").value_or("");
  o.Global = fs.GetBool("global").value_or(false);
  o.Channel = fs.GetString("channel").value_or("");
  o.ChannelGiven = fs.Changed("channel");
  o.Email = fs.GetString("email").value_or("");
  o.ProjectDir = fs.GetString("project-dir").value_or("");
  o.Yes = uf.Yes;
  o.Console = IsConsole(c.OutOrStdout());
  o.NonInteractive = uf.NoInteractive || uf.JSON || uf.Quiet || !o.Console;
  o.Version = version;
  o.Out = &c.OutOrStdout();
  o.Err = &c.ErrOrStderr();
  o.In->fd = STDIN_FILENO;
  o.Flags = uf;

  Result<OnboardResult> result = RunOnboard(c.Context(), o);
  if (!result.ok()) {
    Error err = ClassifyOnboardErr(result.error());
    if (uf.JSON) r->Error(err);
    return err;
  }
  if (Error e = r->Render(OnboardVM(std::move(*result)))) {
    Error err = ClassifyOnboardErr(e);
    if (uf.JSON) r->Error(err);
    return err;
  }
  return {};
}

}  // namespace

Error ExitErr(int code, Error cause, bool quiet) {
  std::string msg = cause ? cause.Message() : fmt::format("exit {}", code);
  std::vector<Error> causes;
  std::string summary = cause ? cause.Message() : std::string();
  if (cause) causes.push_back(std::move(cause));
  Error e = Error::Typed<CommandError>(std::move(msg), CommandError{code, quiet}, std::move(causes))
                .WithExitCode(code)
                .WithSuppressBox(quiet);
  return summary.empty() ? e : e.WithPublicSummary(std::move(summary));
}

Error ExitErr(int code, std::string message) { return ExitErr(code, Error::New(std::move(message))); }

Error ClassifyOnboardErr(const Error& err) {
  if (!err) return {};
  if (setup::IsUserCancel(err)) {
    if (std::optional<int> code = errors::ExitCode(err); code && *code == 3) return err;
    return ExitErr(3, tui::ErrCancelled());
  }
  if (errors::ExitCode(err)) return err;
  return ExitErr(1, err);
}

Result<OnboardResult> RunOnboard(const ctx::Context& ctx, Options o) {
  AttachStdin(o);
  if (o.WorkingDir.empty()) {
    Result<std::string> wd = WorkingDir();
    if (!wd.ok()) return ExitErr(1, wd.error());
    o.WorkingDir = *wd;
  }
  if (o.UserHome.empty()) {
    Result<std::string> home = backups::UserHomeDir();
    if (!home.ok()) return ExitErr(1, home.error());
    o.UserHome = *home;
  }
  const term::Theme theme = term::DefaultTheme();
  const bool wizard = WizardTTY(o);
  io::Writer& out = *o.Out;
  if (wizard) WizardIntro(out, theme);

  Result<std::string> config_path = config::DefaultConfigPath();
  if (!config_path.ok()) return ExitErr(1, config_path.error());
  Result<config::Config> cfg = config::LoadConfig(*config_path);
  if (!cfg.ok()) return ExitErr(1, cfg.error());

  // Every refusal that needs no earlier step comes before the first write,
  // so a run refused with exit 2 leaves config.yaml as it was.
  if (o.ChannelGiven) {
    // With the flag given this only validates.
    if (Error e = config::FillOnboardChannels(o.Channel, true, o.Version)) return ChannelErr(e);
  }
  const std::string chosen =
      strutil::TrimSpace(o.ProjectDir).empty() ? o.WorkingDir : o.ProjectDir;
  Result<std::string> dir = installtxn::AbsClean(chosen);
  if (!dir.ok()) return ExitErr(1, dir.error());
  if (Error e = ResolveScope(o, *dir, theme)) return e;
  Result<auth::Store> store = auth::DefaultStore();
  if (!store.ok()) return ExitErr(1, store.error());
  const bool signed_in = onboardstate::SessionUsable(*store);
  const bool setup_done = onboardstate::SetupComplete(*cfg);
  if (!Interactive(o)) {
    if (!signed_in) return RunLoginStep(ctx, o, theme);
    // The adapter list the target is resolved from once setup has run.
    const std::string enabled = setup_done
                                    ? cfg->Adapters.Enabled
                                    : OnboardEnabledAdapters(o.Target, cfg->Adapters.Enabled);
    if (Result<TargetChoice> t = ResolveTarget(enabled, o); !t.ok()) return t.error();
  }

  OnboardResult result;
  if (setup_done) {
    if (wizard) WizardOK(out, "Setup already done", theme);
  } else {
    if (Error e = RunSetupStep(ctx, *config_path, o, *cfg)) return e;
    result.Setup = "ran";
    cfg = config::LoadConfig(*config_path);
    if (!cfg.ok()) return ExitErr(1, cfg.error());
  }
  if (!o.ChannelGiven) {
    if (Error e = config::FillOnboardChannels("", false, o.Version)) return ChannelErr(e);
  }

  if (signed_in) {
    if (wizard) WizardOK(out, "Already signed in", theme);
  } else {
    if (wizard) WizardStep(out, "Sign in to Zolvane", theme);
    if (Error e = hooks().login(ctx, o, theme)) return e;
    result.Login = "ran";
  }

  std::string kit = ResolveKitName(o.Kit, cfg->Kit.Default);
  Result<TargetChoice> choice = ResolveTarget(cfg->Adapters.Enabled, o);
  if (!choice.ok()) return choice.error();
  std::string target = choice->target;
  if (!choice->skipped.empty() && o.Err != nullptr)
    WizardWarn(*o.Err, SkippedTargetWarning(choice->skipped, cfg->Adapters.Enabled, kit, target),
               theme);

  if (Interactive(o) && !o.Yes) {
    Result<KitTarget> picked = hooks().pickOnboardDestination(
        ctx, kit, target, !strutil::TrimSpace(o.Kit).empty(),
        !strutil::TrimSpace(o.Target).empty(), o, theme);
    if (!picked.ok()) return picked.error();
    kit = picked->kit;
    target = picked->target;
  }

  Result<std::string> system_home = backups::ZolvaneHome();
  if (!system_home.ok()) return ExitErr(1, system_home.error());
  if (onboardstate::KitPresent(*dir, *system_home, kit, target, o.Global)) {
    if (wizard) WizardOK(out, "Kit already installed", theme);
    return result;
  }
  const std::string channel = ResolveInstallChannel(o, config::PersistedKitChannel());
  if (wizard)
    WizardStep(out,
               fmt::format("Installing {} → {} ({}, {})", kit, target,
                           o.Global ? std::string("global user kit") : "project " + *dir, channel),
               theme);
  if (Error e = InstallOnboardKit(ctx, *dir, kit, target, result, o, theme, channel)) return e;
  if (wizard) WizardOK(out, "Kit installed", theme);
  result.Kit = "ran";
  return result;
}

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version) {
  auto cmd =
      std::make_unique<Command>("onboard", "First-run conductor: setup, login, then install a kit");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("kit", "", "", "Kit to install (default: kit.default, else torvik)");
  cmd->Flags().String(
      "target", "", "",
      "Runtime target (required when adapters.enabled is none in non-interactive mode)");
  cmd->Flags().Bool("global", "g", false, "Install the kit at user/global scope");
  cmd->Flags().String("channel", "", "",
                      "Persist and use stable or beta. A published -beta CLI installs beta kits "
                      "unless this flag is set");
  cmd->Flags().String("email", "", "", "Email for TTY OTP login when no CLI session exists");
  cmd->Flags().String(
      "project-dir", "", "",
      "Project directory (must not be the user home or a system folder unless --global)");
  cmd->Run = [version](Command& c, const std::vector<std::string>&) {
    return RunCommand(c, version);
  };

  help::HelpSpec spec;
  spec.Details =
      "First-run conductor: setup → sign in (email OTP or API key) → install a kit in this "
      "folder. Finished steps are skipped, so an existing Zolvane user only installs a missing "
      "kit. A published -beta CLI installs beta kits unless --channel is set. Any folder except "
      "$HOME and system folders (a drive or filesystem root, the Windows and Program Files "
      "folders) is a project (git optional). From those, cd into a project repo and rerun (or "
      "pass --project-dir / --global). On a TTY, confirm kit and runtime before install "
      "(defaults from config; --kit/--target skip that prompt). An occupied runtime asks to "
      "overwrite kit collision paths; --yes never becomes --force. On a TTY this uses the same "
      "select/input chrome as `zv setup` (arrow keys, Esc to cancel). Does not replace `zv "
      "setup` for later config edits. Scripted mode needs an existing session and a project "
      "directory or --global.";
  spec.Examples = {"zv onboard", "zv onboard --kit torvik --target claude-code",
                   "zv onboard --project-dir ~/code/app", "zv onboard --global --yes"};
  spec.Effects =
      "May write ~/.zolvane/config.yaml, CLI session, and project or global kit files. Does not "
      "change bare `zv` help.";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "known-good for this invocation"},
      {1, "runtime or authentication failure"},
      {2, "incomplete: need TTY login, --target, or a project directory / --project-dir / "
          "--global"},
      {3, "user cancelled"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::onboardcmd
