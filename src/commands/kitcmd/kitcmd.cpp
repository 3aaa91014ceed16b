#include "commands/kitcmd/kitcmd.h"
#include "base/io/writer.h"
#include "commands/kitcmd/progress.h"
#include "commands/kitcmd/skill_picker.h"
#include "kits/kitengine/kitengine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <unistd.h>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/legacypreflight.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/diagview/errorview.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/term/capabilities.h"
#include "cli/term/theme.h"
#include "cli/tui/models/form.h"
#include "commands/kitcmd/listkits.h"
#include "commands/kitcmd/preview.h"
#include "commands/kitcmd/refresh.h"
#include "commands/kitcmd/repairmode.h"
#include "commands/kitcmd/uninstallcmd.h"
#include "commands/kitcmd/validate.h"
#include "core/kitloader/kitloader.h"
#include "install/skillstore/mode.h"
#include "kits/kitchannel/kitchannel.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/binaryupdate/channel.h"
#include "state/config/config.h"

namespace zv::kitcmd {

namespace {

using cmdtree::Command;

// Argument-count failures are misuse of the command line: exit 2.
cmdtree::PositionalArgs Misuse(cmdtree::PositionalArgs check) {
  return [check](Command& c, const std::vector<std::string>& args) -> Error {
    Error e = check(c, args);
    return e ? kitengine::CommandError(2, e) : Error{};
  };
}

void RegisterInstallFlags(Command& cmd) {
  cmdtree::FlagSet& f = cmd.Flags();
  f.Bool("build-only", "", false, "Build plugin to a local directory instead of installing");
  f.String("out", "", "",
           "Output root directory (requires --build-only for production targets; export-only "
           "targets like portable need only --out)");
  f.Bool("force", "", false, "Overwrite existing output directory");
  f.String("accept-risks", "", "",
           "With --fresh: accept exactly the safety risks a previous run listed, by the token it "
           "printed (--yes alone never accepts a risk)");
  f.Bool("fresh", "", false,
         "Reset one selected installed target to kit-only output after a verified snapshot (Tier "
         "2: confirm, or --yes plus any --accept-risks token when scripted; not with "
         "--force/--no-backup/--build-only)");
  f.String("target", "", std::string(runtimeinfo::DefaultTarget()),
           "Emitter target ID or comma-separated IDs (e.g. claude-code,codex,grok)");
  f.String("kits-dir", "", "", "Explicit local kits directory for --local or local build development");
  f.StringArray("neutral-package", "", {},
                "Install from a local runtime-neutral kit archive (kit.tar.gz plus its .sha256 "
                "sidecar), projected for the selected target; repeat once per component to "
                "compose the bundle (dev/CI; implies --local)");
  f.Bool("global", "g", false, "Install into the adapter user directory instead of the current project");
  f.Bool("no-backup", "", false,
         "Skip pre-install recovery snapshots (hook scripts an earlier release left in the "
         "Codex home are then replaced without a copy); on native-global Claude installs, also "
         "skip Quillmere takeover (power users only)");
  f.Bool("remote", "", true,
         "Install from the authenticated remote registry (default; explicit use will be "
         "deprecated soon)");
  f.Bool("local", "", false,
         "Install from an explicit --kits-dir or ZOLVANE_KITS_DIR source instead of the remote "
         "registry (dev/CI)");
  f.String("registry-url", "", "",
           "Remote registry base URL (default: $ZOLVANE_REGISTRY_URL, else the staging registry "
           "for development and staging builds or the production registry for release builds)");
  f.String("channel", "", "stable", "Remote registry channel (beta requires explicit opt-in)");
  f.Bool("beta", "", false, "Shorthand for --channel beta");
  f.String("version", "", "", "Remote kit version (defaults to channel latest)");
  f.String("skills", "", "", "Comma-separated skill names to install from the kit");
  f.String("exclude-skills", "", "",
           "Comma-separated skill names to skip while installing the rest of the kit");
  f.Bool("select-skills", "", false, "Interactively choose kit skills before install");
  f.Bool("switch-to-plugin", "", false,
         "Explicitly select Claude Code plugin delivery at the chosen project or user/global "
         "scope");
  f.Bool("zip", "", false,
         "Also export each portable skill as a ZIP containing SKILL.md, optional README.md, "
         "references/, and scripts/ (requires --target portable)");
}

struct WizardAnswer {
  std::string kit;
  bool build_only = false;
  std::string out;
};

Result<WizardAnswer> RunInstallWizard() {
  using tui::models::FormField;
  using tui::models::FormModel;
  FormModel form = tui::models::NewForm({
      FormField{"Kit name", "e.g. torvik", true, tui::EchoMode::Normal},
      FormField{"Output directory (optional)", "leave blank for default", false,
                tui::EchoMode::Normal},
      FormField{"Build-only? (y/N)", "N", false, tui::EchoMode::Normal},
  });
  tui::Final<FormModel> fin = tui::RunWithFallback<FormModel>(
      form, [](io::Writer&, const FormModel&) -> Error {
        return Error::New("init: interactive wizard requires a TTY; use: zv kit init <kit-name>");
      });
  if (fin.Err) return fin.Err;
  auto values = fin.Model.Values();
  if (!values) return Error::New("init: interactive wizard requires a TTY; use: zv kit init <kit-name>");
  WizardAnswer a;
  a.kit = std::string(strutil::TrimSpace((*values)["Kit name"]));
  if (a.kit.empty()) return Error::New("init: kit name is required");
  a.out = std::string(strutil::TrimSpace((*values)["Output directory (optional)"]));
  std::string b = strutil::ToLower(strutil::TrimSpace((*values)["Build-only? (y/N)"]));
  a.build_only = b == "y" || b == "yes";
  return a;
}

// The release channel flag: empty when neither --channel nor --beta was given.
Result<std::string> CommandKitChannelFlag(const std::string& value, bool set) {
  if (!set) return std::string();
  if (!config::NormalizeReleaseChannel(value).empty()) return value;
  return kitengine::CommandError(2, Errorf("{}: --channel {} is not supported; use stable or beta",
                                           binaryupdate::ErrUnsupportedReleaseChannel(),
                                           strutil::Quote(strutil::TrimSpace(value))));
}

// A word of the rerun command: always in double quotes, an inner double
// quote doubled.
std::string RerunQuote(const std::string& s) {
  return "\"" + strutil::ReplaceAll(s, "\"", "\"\"") + "\"";
}

// The command that runs this fresh reset again with exactly the plan shown:
// every flag given, in name order, except the ones the acceptance replaces
// or that would ask again, then the acceptance flags.
std::string FreshRerunCommand(Command& cmd, const std::string& kit, const std::string& accept) {
  std::vector<std::string> words = {cmd.CommandPath(), RerunQuote(kit)};
  cmd.Flags().Visit([&](cmdtree::Flag& f) {
    if (f.Name == "yes" || f.Name == "accept-risks" || f.Name == "select-skills") return;
    const std::string type = f.Value->Type();
    if (type == "bool") {
      words.push_back("--" + f.Name + (f.Value->String() == "true" ? "" : "=false"));
    } else if (type == "stringArray" || type == "stringSlice") {
      auto values = cmd.Flags().GetStringArray(f.Name);
      if (!values.ok()) values = cmd.Flags().GetStringSlice(f.Name);
      for (const std::string& v : values.value_or(std::vector<std::string>{})) {
        words.push_back("--" + f.Name);
        words.push_back(RerunQuote(v));
      }
    } else {
      words.push_back("--" + f.Name);
      words.push_back(RerunQuote(f.Value->String()));
    }
  });
  words.push_back(accept);
  return strutil::Join(words, " ");
}

// One install command's run: its universal flags, its renderer and error
// stream, and the warnings raised before the report exists. From its
// making on a JSON run writes its error envelope itself (Fail).
struct InstallSession {
  explicit InstallSession(Command& c)
      : Cmd(c),
        UF(flags::FromCmd(c).Normalize()),
        Renderer(render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(),
                                    UF)),
        Err(c.ErrOrStderr()) {}
  Error Fail(const Error& e) const { return render::EmitError(Renderer.get(), UF.JSON, e); }
  void Info(const std::string& line) const {
    if (!UF.Quiet) (void)Err.Write("[i] " + line + "\n");
  }
  std::unique_ptr<InstallProgressReporter> Progress() const {
    return NewInstallProgressReporter(Renderer->Mode(), UF.JSON || UF.Quiet, Err);
  }

  Command& Cmd;
  flags::UniversalFlags UF;
  std::unique_ptr<render::Renderer> Renderer;
  io::Writer& Err;
  // A JSON run keeps its streams to one document each: early warnings join
  // the report; otherwise they are shown as they come.
  std::vector<std::string> EarlyWarnings;
  // A legacy layout was migrated before the reset (MigrateLegacyLayoutFirst).
  bool MigratedFirst = false;
  // Told when the reset stops after that migration, so the user knows the
  // migration stays and what is left.
  void StoppedAfterMigration() const {
    if (MigratedFirst && !UF.Quiet) {
      (void)Err.Write(
          "[i] the legacy Codex layout is already migrated (snapshot-backed); only the reset "
          "stopped, so rerun the printed command to finish it\n");
    }
  }
};

// The install command's flags as plain values; the channel and the kit name
// are settled later (ReadChannelFlag, AskKitName).
kitengine::InstallFlags ReadInstallFlags(Command& cmd, const std::vector<std::string>& args) {
  cmdtree::FlagSet& f = cmd.Flags();
  auto str = [&](const char* n) { return f.GetString(n).value_or(std::string()); };
  auto flag = [&](const char* n) { return f.GetBool(n).value_or(false); };
  kitengine::InstallFlags in;
  in.Kit = args.empty() ? std::string() : args[0];
  in.TargetText = str("target");
  in.BuildOnly = flag("build-only");
  in.Out = str("out");
  in.Force = flag("force");
  in.Fresh = flag("fresh");
  in.AcceptRisks = str("accept-risks");
  in.NoBackup = flag("no-backup");
  in.Zip = flag("zip");
  in.Global = flag("global");
  in.SwitchToPlugin = flag("switch-to-plugin");
  in.KitsDir = str("kits-dir");
  in.NeutralPackages = f.GetStringArray("neutral-package").value_or(std::vector<std::string>{});
  in.RemoteGiven = f.Changed("remote");
  in.Remote = flag("remote");
  in.LocalGiven = f.Changed("local");
  in.Local = flag("local");
  in.RegistryURL = str("registry-url");
  in.Version = str("version");
  in.Skills = str("skills");
  in.ExcludeSkills = str("exclude-skills");
  in.SelectSkills = flag("select-skills");
  return in;
}

// --channel and --beta, checked: an unsupported channel is a misuse.
Error ReadChannelFlag(InstallSession& s, kitengine::InstallFlags& in) {
  cmdtree::FlagSet& f = s.Cmd.Flags();
  const bool channel_given = f.Changed("channel");
  const bool beta = f.GetBool("beta").value_or(false);
  Result<std::string> channel = flags::ResolveBetaChannel(
      beta, f.GetString("channel").value_or(std::string()), channel_given);
  if (!channel.ok()) return s.Fail(kitengine::CommandError(2, channel.error()));
  Result<std::string> checked = CommandKitChannelFlag(channel.value(), channel_given || beta);
  if (!checked.ok()) return s.Fail(checked.error());
  in.Channel = checked.value();
  in.ChannelGiven = channel_given || beta;
  return {};
}

// The kit name, or the wizard on a terminal in the pretty mode.
Error AskKitName(InstallSession& s, kitengine::InstallFlags& in) {
  if (in.Kit.empty() && term::DetectTTY(1) && s.Renderer->Mode() == render::Mode::Pretty &&
      !s.UF.Quiet && !s.UF.NoInteractive) {
    Result<WizardAnswer> w = RunInstallWizard();
    if (!w.ok()) return s.Fail(w.error());
    in.Kit = w.value().kit;
    in.BuildOnly = w.value().build_only;
    if (!w.value().out.empty()) in.Out = w.value().out;
    if (Error e = kitengine::ValidateOutDirForOS(kitengine::CurrentOS(), in.Out))
      return s.Fail(kitengine::CommandError(2, e));
  }
  if (in.Kit.empty()) {
    return s.Fail(Error::New(
        "init: kit name required - provide as argument or run interactively on a TTY"));
  }
  return {};
}

// The request of the run, with the checks that need the kit name, its
// notices shown as they come.
Result<kitengine::InstallRequest> RequestOf(InstallSession& s, const kitengine::InstallFlags& in,
                                            const std::string& version, bool* export_only) {
  auto choices = kitengine::CheckInstallKit(
      in, [&s](const std::string& line) { s.Info(line); },
      [&s](const std::string& line) {
        if (s.UF.Verbose && !s.UF.Quiet && !s.UF.JSON) (void)s.Err.Write("[!] " + line + "\n");
      });
  if (!choices.ok()) return s.Fail(choices.error());
  *export_only = choices->ExportOnly;
  kitchannel::KitChannelChoice ch = kitengine::ResolveInstallChannel(in, *choices);
  if (!ch.warning.empty() && !s.UF.Quiet && !s.UF.JSON) {
    (void)s.Err.Write("[!] " + ch.warning + "\n");
  }
  kitengine::InstallRequest p = kitengine::InstallRequestFrom(in, *choices, ch, version, s.UF.Yes);
  p.warn = [&s](const std::string& line) {
    if (s.UF.JSON) {
      s.EarlyWarnings.push_back(line);
      return;
    }
    (void)s.Err.Write("warning: " + line + "\n");
  };
  return p;
}

// A switch between native and plugin delivery is confirmed up front; a
// fresh reset resets an install in the delivery mode it has.
Error ConfirmModeTransition(InstallSession& s, kitengine::InstallRequest& p) {
  if (p.buildOnly) return {};
  // Unreadable runtime state is reported by the install itself.
  auto pending = kitengine::DetectPendingInstallModeTransition(p);
  if (!pending.ok() || !pending->Required()) return {};
  if (p.fresh) return s.Fail(kitengine::FreshModeTransitionError(pending->Kind, p.kitName));
  // An install the alias preflight would refuse is refused before the user
  // is asked anything about it.
  if (!s.UF.Yes && skillstore::EnabledFor(p.global, p.baseDir)) {
    if (Error e = kitengine::PreflightSkillAliasesBeforeConfirmation(s.Cmd.Context(), p))
      return s.Fail(e);
  }
  kitengine::InstallModeTransitionPrompt req;
  req.Kit = p.kitName;
  req.Kind = pending->Kind;
  req.Out = &s.Err;
  req.In = &io::Stdin();
  req.StdinIsTerminal = ::isatty(0) == 1;
  req.Yes = s.UF.Yes;
  req.SwitchToPlugin = p.capabilityOptions.PluginDelivery.SwitchToPlugin;
  req.NoInteractive = s.UF.NoInteractive;
  req.Quiet = s.UF.Quiet;
  if (Error e = kitengine::RunInstallModeTransitionPrompt(req)) return s.Fail(e);
  p.modeTransitionApproved = true;
  p.approvedTransitionKind = pending->Kind;
  return {};
}

// The migration pass of a fresh reset over a nested legacy layout: a
// forced, confirmed install with the same kit and targets, its migration
// line announced like any install's.
Error MigrateLegacyLayoutFirst(InstallSession& s, const kitengine::InstallRequest& fresh) {
  if (!s.UF.Quiet) (void)s.Err.Write("[i] migrating the legacy Codex layout first, then resetting\n");
  kitengine::InstallRequest migrate = kitengine::LegacyLayoutMigrationRequest(fresh);
  std::unique_ptr<InstallProgressReporter> progress = s.Progress();
  migrate.progress = [&progress](const std::string& stage) { progress->Stage(stage); };
  Result<kitengine::InstallOutcome> migrated =
      kitengine::RunInstall(s.Cmd.Context(), std::move(migrate));
  progress->Stop();
  if (!migrated.ok()) {
    return Errorf("init --fresh: migrate the legacy Codex layout before the reset: {}",
                  migrated.error());
  }
  AnnounceCodexLegacyMigration(&s.Err, s.UF.Quiet, migrated->Result.CodexRuntime);
  s.MigratedFirst = true;
  return {};
}

Error EmitFreshPlanRequired(InstallSession& s, const std::string& kit, const Error& err) {
  const kitengine::FreshPlanRequired* req = kitengine::AsFreshPlanRequired(err);
  if (req == nullptr) return err;
  FreshPlanVM vm;
  vm.Plan = req->plan;
  vm.Reason = req->reason;
  vm.Command = FreshRerunCommand(s.Cmd, kit, kitengine::FreshAcceptanceFlags(req->plan));
  if (s.UF.JSON) {
    if (Error e = s.Renderer->Render(vm)) return e;
  } else {
    (void)vm.ToPlain(s.Err);
  }
  return kitengine::MarkInstallNotAttempted(kitengine::CommandError(3, err));
}

// The fresh reset is planned and confirmed before anything else asks; a
// reset that cannot run as one becomes a forced refresh. confirmed tells
// whether the user accepted a plan.
Error ConfirmFresh(InstallSession& s, kitengine::InstallRequest& p, bool* confirmed) {
  if (!p.fresh) return {};
  auto planned = kitengine::PlanFreshResetFor(p);
  if (!planned.ok() && kitengine::AsFreshUseForce(planned.error()) != nullptr) {
    s.Info(kitengine::AsFreshUseForce(planned.error())->notice);
    p.fresh = false;
    p.force = true;
    return {};
  }
  if (!planned.ok()) return s.Fail(kitengine::MarkInstallNotAttempted(planned.error()));
  const bool terminal = ::isatty(0) == 1;
  kitengine::FreshConfirmRequest req;
  req.plan = planned.value();
  req.err = &s.Err;
  req.in = &io::Stdin();
  req.stdinIsTerminal = terminal;
  req.yes = s.UF.Yes;
  req.noInteractive = s.UF.NoInteractive;
  req.quiet = s.UF.Quiet;
  req.json = s.UF.JSON;
  req.acceptRisks = s.Cmd.Flags().GetString("accept-risks").value_or(std::string());
  req.rerun = [&](const std::string& accept) { return FreshRerunCommand(s.Cmd, p.kitName, accept); };
  auto token = kitengine::ConfirmFreshReset(req);
  if (!token.ok()) {
    if (errors::Is(token.error(), kitengine::ErrInstallAborted())) return s.Fail(token.error());
    if (s.UF.JSON) {
      FreshPlanVM view;
      view.Plan = req.plan;
      view.Reason = errors::Is(token.error(), kitengine::ErrFreshRisksNotAccepted())
                        ? "risks-not-accepted"
                        : "not-confirmed";
      view.Command = FreshRerunCommand(s.Cmd, p.kitName, kitengine::FreshAcceptanceFlags(req.plan));
      if (Error e = s.Renderer->Render(view)) return e;
    }
    s.StoppedAfterMigration();
    return kitengine::MarkInstallNotAttempted(kitengine::CommandError(3, token.error()));
  }
  p.freshAcceptedRiskToken = token.value();
  *confirmed = true;
  p.freshAcceptedRisks = kitengine::FreshAcceptedRiskSet(token.value(), req.plan);
  if (req.plan.inventory)
    p.freshConfirmedInventory =
        std::make_shared<const kitengine::FreshInventory>(std::move(*req.plan.inventory));
  if (terminal && !s.UF.JSON && !s.UF.NoInteractive) {
    p.confirmFreshRisks = [&err = s.Err](const kitengine::FreshPlan& plan,
                                         const std::string& reason) {
      kitengine::WriteFreshPlan(err, plan);
      return kitengine::PromptFreshReset(err, io::Stdin(), plan.Risks.size(), reason);
    };
  }
  return {};
}

// The skills the user picks at a terminal when --select-skills asks.
Error PickSkills(InstallSession& s, kitengine::InstallRequest& p) {
  SkillPickerIO picker;
  picker.err = &s.Err;
  picker.stdin_is_terminal = ::isatty(0) == 1;
  picker.no_interactive = s.UF.NoInteractive || s.UF.JSON;
  picker.quiet = s.UF.Quiet;
  picker.pick = TerminalSkillPicker(s.Cmd.Context());
  if (Error e = ResolveInteractiveSkillSelection(picker, p, [&] {
        return kitengine::LoadKitForSkillSelection(s.Cmd.Context(), p,
                                                   kitengine::DefaultEmitterLookup());
      })) {
    return s.Fail(kitengine::MarkInstallNotAttempted(e));
  }
  return {};
}

// What the preview showed, for the completion line after the run.
struct ShownPreview {
  PreviewFlags Flags;
  std::string Destination;  // empty: no preview was shown
  std::string SkillSummary;
};

// The preview names the kit and where it goes, and on a terminal asks
// before anything is written. A confirmed fresh reset was the question
// already. A destination that cannot be resolved is left to the install
// run, which refuses it in its own words; targets this build cannot install
// are refused by the run before it writes, so the preview is for an install
// that can go ahead.
Result<ShownPreview> Preview(InstallSession& s, const kitengine::InstallRequest& p,
                             bool export_only, bool fresh_confirmed) {
  const kitengine::EmitterLookup lookup = kitengine::DefaultEmitterLookup();
  ShownPreview shown;
  shown.Flags.ReaderIsTerminal = ::isatty(0) == 1;
  shown.Flags.Yes = s.UF.Yes || fresh_confirmed;
  shown.Flags.NoInteractive = s.UF.NoInteractive;
  shown.Flags.Quiet = s.UF.Quiet;
  shown.Flags.JSON = s.UF.JSON;
  shown.SkillSummary = kitengine::SkillSelectionPreviewSummary(p.skillSelection);
  const bool previewed =
      !p.buildOnly && !export_only &&
      std::all_of(p.targets.begin(), p.targets.end(),
                  [&](const std::string& t) { return lookup(t) != nullptr; });
  if (!previewed) return shown;
  auto destination = InstallPreviewDestination(p.kitName, p.targets, p.global,
                                               p.capabilityOptions.PluginDelivery.SwitchToPlugin,
                                               p.baseDir, lookup);
  if (!destination.ok()) return shown;
  shown.Destination = *destination;
  if (Error e = RunInstallPreview(p.kitName, shown.Destination, s.Err, io::Stdin(), shown.Flags,
                                  shown.SkillSummary)) {
    s.StoppedAfterMigration();
    return s.Fail(e);
  }
  return shown;
}

// The run itself, with only its stages told; the reporter is stopped
// before anything else is written. A layout that turns up only under the
// lock stops the reset before it writes: the migration runs, then the reset
// again.
Result<kitengine::InstallOutcome> RunWithProgress(InstallSession& s, kitengine::InstallRequest p) {
  std::unique_ptr<InstallProgressReporter> progress = s.Progress();
  p.progress = [&progress](const std::string& stage) { progress->Stage(stage); };
  const bool was_fresh = p.fresh;
  const std::string kit = p.kitName;
  kitengine::InstallRequest fresh_again = p;
  Result<kitengine::InstallOutcome> vm = kitengine::RunInstall(s.Cmd.Context(), std::move(p));
  progress->Stop();
  if (!vm.ok() && was_fresh && errors::Is(vm.error(), framework::ErrFreshLegacyLayoutFirst())) {
    if (Error e = MigrateLegacyLayoutFirst(s, fresh_again)) return s.Fail(e);
    progress = s.Progress();
    vm = kitengine::RunInstall(s.Cmd.Context(), std::move(fresh_again));
    progress->Stop();
  }
  if (!vm.ok() && was_fresh && kitengine::AsFreshPlanRequired(vm.error()) != nullptr) {
    s.StoppedAfterMigration();
    return EmitFreshPlanRequired(s, kit, vm.error());
  }
  if (!vm.ok()) return s.Fail(vm.error());
  return vm;
}

Error RunInstallCmd(Command& cmd, const std::vector<std::string>& args,
                    const std::string& version) {
  kitengine::InstallFlags in = ReadInstallFlags(cmd, args);
  if (Error e = kitengine::CheckInstallFlags(in)) return e;
  InstallSession s(cmd);
  if (Error e = ReadChannelFlag(s, in)) return e;
  if (Error e = AskKitName(s, in)) return e;
  bool export_only = false;
  Result<kitengine::InstallRequest> request = RequestOf(s, in, version, &export_only);
  if (!request.ok()) return request.error();
  kitengine::InstallRequest& p = *request;
  // A release that needs a newer zv updates it (and runs this command
  // again under it) before anything is asked or written.
  if (Error e = kitengine::RunInstallLifecyclePreflight(cmd.Context(), p)) return s.Fail(e);
  if (Error e = ConfirmModeTransition(s, p)) return e;
  // A project still in a nested legacy layout is migrated by a forced
  // install (behind its own snapshot) before the reset is planned, so the
  // plan and its risks are those of the current layout.
  if (kitengine::NeedsLegacyLayoutMigration(p)) {
    if (Error e = MigrateLegacyLayoutFirst(s, p)) return s.Fail(e);
  }
  bool fresh_confirmed = false;
  if (Error e = ConfirmFresh(s, p, &fresh_confirmed)) return e;
  if (Error e = PickSkills(s, p)) return e;
  Result<ShownPreview> preview = Preview(s, p, export_only, fresh_confirmed);
  if (!preview.ok()) return preview.error();
  Result<kitengine::InstallOutcome> vm = RunWithProgress(s, std::move(p));
  if (!vm.ok()) return vm.error();
  InstallVM report(std::move(vm).value());
  report.Warnings.insert(report.Warnings.begin(), s.EarlyWarnings.begin(), s.EarlyWarnings.end());
  report.Verbose = s.UF.Verbose;
  AnnounceCodexLegacyMigration(&s.Err, s.UF.Quiet, report.Result.CodexRuntime);
  if (!preview->Destination.empty())
    EmitInstallCompleteJSON(in.Kit, preview->Destination, s.Err, preview->Flags,
                            preview->SkillSummary);
  return s.Renderer->Render(report);
}

std::unique_ptr<Command> NewKitInitCmd(const std::string& version, help::HelpSpec spec) {
  auto cmd = std::make_unique<Command>("init <kit-name>", "Install or build a kit");
  cmd->Args = Misuse(cmdtree::MaximumNArgs(1));
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->Run = [version](Command& c, const std::vector<std::string>& args) {
    return RunInstallCmd(c, args, version);
  };
  cmd->SetPrepare([spec = std::move(spec)](Command& self) {
    help::ConfigureHelp(&self, spec);
    flags::RegisterUniversal(self);
    RegisterInstallFlags(self);
  });
  diagview::DiscloseErrors(*cmd);
  return cmd;
}

std::unique_ptr<Command> NewInstallCmd(const std::string& version, help::HelpSpec spec) {
  std::unique_ptr<Command> cmd = NewKitInitCmd(version, std::move(spec));
  cmd->Use = "install <kit-name>";
  cmd->Short = "Install a kit into the current project or adapter user directory";
  return cmd;
}

std::unique_ptr<Command> NewInstallPathCmd(help::HelpSpec spec) {
  auto cmd =
      std::make_unique<Command>("install-path <kit-name>", "Print the resolved OS install path for a kit");
  cmd->Args = Misuse(cmdtree::ExactArgs(1));
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    // The names install refuses have no install path either: printing one
    // would hand a script a path outside the plugins folder (".." or "a/b").
    if (Error e = kitloader::ValidateInstallableKitID(args[0]))
      return render::EmitError(r.get(), uf.JSON,
                               kitengine::CommandError(2, Errorf("install-path: {}", e)));
    Result<std::string> path = kitengine::ResolveInstallPath(args[0]);
    if (!path.ok()) return render::EmitError(r.get(), uf.JSON, path.error());
    InstallPathVM vm;
    vm.Kit = args[0];
    vm.Path = path.value();
    return r->Render(vm);
  };
  cmd->SetPrepare([spec = std::move(spec)](Command& self) {
    help::ConfigureHelp(&self, spec);
    flags::RegisterUniversal(self);
  });
  return cmd;
}

}  // namespace

Result<json::Value> InstallPathVM::ToJSON() const {
  json::Object data;
  data.Set("kit", Kit);
  data.Set("path", Path);
  return render::WrapJSON("kit.install_path", json::Value(std::move(data))).ToValue();
}

Error InstallPathVM::ToPlain(io::Writer& out) const { return out.Write(Path + "\n"); }

Error InstallPathVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return out.Write(
      fmt::format("{} install path: {}\n", theme.Bold.Render(Kit), theme.Path.Render(Path)));
}

help::HelpSpec KitHelp::Of(std::string_view name) const {
  auto it = Children.find(name);
  return it == Children.end() ? help::HelpSpec{} : it->second;
}

std::unique_ptr<Command> NewKitCmd(const std::string& version_in, KitHelp help_in) {
  std::string version(strutil::TrimSpace(version_in));
  if (version.empty()) version = "dev";
  auto cmd = std::make_unique<Command>("kit", "Kit management commands");
  cmd->SetPrepare([version, kit_help = std::move(help_in)](Command& self) {
    flags::RegisterUniversal(self);
    help::ConfigureHelp(&self, kit_help.Group);
    self.AddCommand(NewValidateCmd(kit_help.Of("validate")));
    self.AddCommand(NewListCmd(kit_help.Of("list-kits")));
    self.AddCommand(NewKitInitCmd(version, kit_help.Of("init")));
    self.AddCommand(NewRefreshCmd(version, kit_help.Of("refresh")));
    self.AddCommand(NewInstallCmd(version, kit_help.Of("install")));
    self.AddCommand(NewInstallPathCmd(kit_help.Of("install-path")));
    self.AddCommand(NewUninstallCmd(kit_help.Of("uninstall"), kitengine::UninstallServices));
    self.AddCommand(NewRepairInstallModeCmd(kit_help.Of("repair-install-mode")));
  });
  return cmd;
}

}  // namespace zv::kitcmd
