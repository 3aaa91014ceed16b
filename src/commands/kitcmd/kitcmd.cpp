#include "commands/kitcmd/kitcmd.h"
#include "base/io/writer.h"
#include "commands/kitcmd/progress.h"
#include "kits/kitengine/service.h"
#include "commands/kitcmd/skill_picker.h"
#include "commands/kitcmd/engine.h"
#include "kits/kitengine/skill_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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
#include "kits/kitengine/run.h"
#include "kits/kitengine/skill_alias_collision.h"
#include "kits/kitengine/transition.h"
#include "kits/kitengine/uninstall.h"
#include "commands/kitcmd/uninstallcmd.h"
#include "commands/kitcmd/validate.h"
#include "core/kitloader/kitloader.h"
#include "core/remote_registry/registry.h"
#include "install/skillstore/mode.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/targets.h"
#include "platform/env/env.h"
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

std::string Env(const char* name) {
  return env::Get(name);
}

std::vector<std::string> NameList(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& piece : strutil::Split(text, ",")) {
    std::string n(strutil::TrimSpace(piece));
    if (n.empty()) continue;
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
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

// A run that stopped for a confirmation shows the plan with the command
// that accepts it (one JSON document, or the plain text on standard error)
// and exits 3; nothing was reset.
// The migration pass of a fresh reset over the nested legacy Codex layout:
// a forced, confirmed install with the same kit and targets, its migration
// line announced like any install's.
Error MigrateLegacyCodexLayoutFirst(Command& cmd, render::Renderer& renderer,
                                    const flags::UniversalFlags& uf, const InstallRequest& fresh) {
  io::Writer& err_out = cmd.ErrOrStderr();
  if (!uf.Quiet) (void)err_out.Write("[i] migrating the legacy Codex layout first, then resetting\n");
  InstallRequest migrate = fresh;
  migrate.fresh = false;
  migrate.force = true;
  migrate.yes = true;
  migrate.lifecycleArgs.clear();
  migrate.confirmFreshRisks = nullptr;
  std::unique_ptr<InstallProgressReporter> progress =
      NewInstallProgressReporter(renderer.Mode(), uf.JSON || uf.Quiet, err_out);
  migrate.progress = [&progress](const std::string& stage) { progress->Stage(stage); };
  Result<InstallOutcome> migrated = RunInstall(cmd.Context(), std::move(migrate));
  progress->Stop();
  if (!migrated.ok()) {
    return Errorf("init --fresh: migrate the legacy Codex layout before the reset: {}",
                  migrated.error());
  }
  AnnounceCodexLegacyMigration(&err_out, uf.Quiet, migrated->Result.CodexRuntime);
  return {};
}

Error EmitFreshPlanRequired(Command& cmd, render::Renderer& renderer, bool json,
                            const std::string& kit, const Error& err) {
  const FreshPlanRequired* req = AsFreshPlanRequired(err);
  if (req == nullptr) return err;
  FreshPlanVM vm;
  vm.Plan = req->plan;
  vm.Reason = req->reason;
  vm.Command = FreshRerunCommand(cmd, kit, FreshAcceptanceFlags(req->plan));
  if (json) {
    if (Error e = renderer.Render(vm)) return e;
  } else {
    (void)vm.ToPlain(cmd.ErrOrStderr());
  }
  return kitengine::MarkInstallNotAttempted(kitengine::CommandError(3, err));
}

Error RunInstallCmd(Command& cmd, const std::vector<std::string>& args,
                    const std::string& version) {
  cmdtree::FlagSet& f = cmd.Flags();
  auto str = [&](const char* n) { return f.GetString(n).value_or(std::string()); };
  auto flag = [&](const char* n) { return f.GetBool(n).value_or(false); };
  auto given = [&](const char* n) { return f.Changed(n); };

  std::string target_text = str("target");
  bool build_only = flag("build-only");
  std::string out = str("out");
  bool force = flag("force");
  bool fresh = flag("fresh");
  bool no_backup = flag("no-backup");
  bool zip = flag("zip");
  bool global = flag("global");
  bool switch_to_plugin = flag("switch-to-plugin");
  std::string kits_dir = str("kits-dir");
  std::vector<std::string> neutral = f.GetStringArray("neutral-package").value_or(
      std::vector<std::string>{});

  // 1. Targets; a parse failure is reported once the kit name is known.
  Result<std::vector<std::string>> parsed = kitengine::ParseTargetList(target_text);
  std::vector<std::string> targets = parsed.ok() ? parsed.value() : std::vector<std::string>{};
  std::vector<std::string> fresh_targets =
      parsed.ok() ? targets : std::vector<std::string>{target_text};
  // 2-7. Flag combinations. Each refusal of a combination that cannot run
  // (--zip beside a target other than portable, --out without --build-only
  // among them) is an invalid invocation: exit 2, as the exit table of the
  // help says, and so validation_failed in the JSON envelope, where a plain
  // failure of these words would say only "unknown".
  if (!str("accept-risks").empty() && !fresh) {
    return kitengine::CommandError(2, "--accept-risks applies only with --fresh");
  }
  if (Error e = ValidateFreshFlags(fresh, force, no_backup, build_only, out, fresh_targets)) return e;
  if (parsed.ok()) {
    if (Error e = kitengine::ValidateZipSkillTargets(zip, targets))
      return kitengine::CommandError(2, e);
  }
  if (Error e = kitengine::ValidateOutDirForOS(kitengine::CurrentOS(), out))
    return kitengine::CommandError(2, e);
  if (!out.empty() && !build_only && !kitengine::AllExportOnlyProjectTargets(targets)) {
    return kitengine::CommandError(
        2, fmt::format("--out requires --build-only; re-run with --build-only --out {}", out));
  }
  if (switch_to_plugin && build_only) {
    return kitengine::CommandError(2,
                                   "--switch-to-plugin applies only to installs, not --build-only");
  }

  // 8. From here on a JSON run writes its error envelope itself.
  flags::UniversalFlags uf = flags::FromCmd(cmd).Normalize();
  bool stdout_tty = term::DetectTTY(1);
  auto renderer =
      render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  auto fail = [&](const Error& e) { return render::EmitError(renderer.get(), uf.JSON, e); };
  io::Writer& err_out = cmd.ErrOrStderr();

  // 9-10. Channel.
  bool channel_given = given("channel");
  bool beta = flag("beta");
  Result<std::string> channel = flags::ResolveBetaChannel(beta, str("channel"), channel_given);
  if (!channel.ok()) return fail(kitengine::CommandError(2, channel.error()));
  Result<std::string> channel_flag = CommandKitChannelFlag(channel.value(), channel_given || beta);
  if (!channel_flag.ok()) return fail(channel_flag.error());

  // 11. Kit name, or the wizard on a terminal in the pretty mode.
  std::string kit = args.empty() ? std::string() : args[0];
  if (kit.empty() && stdout_tty && renderer->Mode() == render::Mode::Pretty && !uf.Quiet &&
      !uf.NoInteractive) {
    Result<WizardAnswer> w = RunInstallWizard();
    if (!w.ok()) return fail(w.error());
    kit = w.value().kit;
    build_only = w.value().build_only;
    if (!w.value().out.empty()) out = w.value().out;
    if (Error e = kitengine::ValidateOutDirForOS(kitengine::CurrentOS(), out))
      return fail(kitengine::CommandError(2, e));
  }
  if (kit.empty()) {
    return fail(Error::New(
        "init: kit name required - provide as argument or run interactively on a TTY"));
  }

  // 12. Kit id, then the target list and the checks that depend on it.
  if (Error e = kitloader::ValidateInstallableKitID(kit)) {
    return fail(kitengine::CommandError(2, Errorf("init: {}", e)));
  }
  if (!parsed.ok()) return fail(kitengine::CommandError(2, parsed.error()));
  if (Error e = kitengine::ValidateZipSkillTargets(zip, targets))
    return fail(kitengine::CommandError(2, e));
  if (Error e = ValidateFreshFlags(fresh, force, no_backup, build_only, out, targets)) return fail(e);

  bool user_force = force;
  // 14. A fresh reset becomes a forced refresh where kit output and runtime
  // files share one folder, and keeps plugin delivery where the kit is a
  // Claude Code plugin.
  if (fresh) {
    InstallRequest probe;
    probe.kitName = kit;
    probe.targets = targets;
    probe.global = global;
    auto adjusted = FreshAutoAdjust(kit, targets, switch_to_plugin, [&]() -> Result<std::string> {
      ZV_ASSIGN_OR_RETURN(auto pending, DetectPendingInstallModeTransition(probe));
      return pending.Kind;
    });
    if (!adjusted.ok()) return fail(adjusted.error());
    if (adjusted->useForce) {
      fresh = false;
      force = true;
    }
    if (adjusted->keepPlugin) switch_to_plugin = true;
    if (!uf.Quiet)
      for (const std::string& n : adjusted->notices) (void)err_out.Write("[i] " + n + "\n");
  }
  // 15-17.
  if (switch_to_plugin &&
      std::find(targets.begin(), targets.end(), runtimeinfo::kClaudeCode) == targets.end()) {
    return fail(
        kitengine::CommandError(2, "--switch-to-plugin requires --target to include claude-code"));
  }
  bool export_only = kitengine::AllExportOnlyProjectTargets(targets);
  if (out.empty() && export_only) {
    return fail(kitengine::CommandError(
        2, fmt::format("init: target {} is export-only and has no install mode; re-run with --out "
                       "DIR to export a standalone build",
                       strutil::Quote(target_text))));
  }
  if (!neutral.empty()) {
    if (!kits_dir.empty()) {
      return fail(kitengine::CommandError(
          2, "init: --neutral-package and --kits-dir name different local sources; pass one"));
    }
    if (build_only || !out.empty()) {
      return fail(kitengine::CommandError(2,
                                          "init: --neutral-package installs a kit; it does not "
                                          "combine with --build-only or --out"));
    }
  }

  // 18-21. Source.
  bool named_local = !kits_dir.empty() || !neutral.empty() || !Env("ZOLVANE_KITS_DIR").empty();
  bool local_default = named_local || build_only;
  Result<bool> remote = remote_registry::ResolveEffectiveRemote("init", given("remote"), flag("remote"), given("local"),
                                        flag("local"), local_default);
  if (!remote.ok()) return fail(kitengine::CommandError(2, remote.error()));
  if (!neutral.empty() && remote.value()) {
    return fail(kitengine::CommandError(
        2, "init: --neutral-package is a local source; it does not combine with --remote"));
  }
  if (!remote.value() && !named_local && !build_only) {
    return fail(kitengine::CommandError(
        2,
        "init: --local requires --kits-dir, --neutral-package or "
        "ZOLVANE_KITS_DIR; release installs resolve from the remote registry"));
  }
  if (given("remote") && remote.value() && uf.Verbose && !uf.Quiet && !uf.JSON) {
    (void)err_out.Write(
        "[!] --remote is the default and will be deprecated soon; remove it from this command\n");
  }

  // 23-24. Effective channel: the flag, else the channel the kit's installed
  // destinations recorded, else the user's kit.channel, else stable.
  kitchannel::KitChannelReceipt receipt;
  if (!build_only && !export_only) {
    receipt = kitchannel::installedKitChannelReceipt(
        kit, targets, global, "", {switch_to_plugin},
        InstalledKitLookupFor(kitengine::DefaultEmitterLookup()));
  }
  kitchannel::KitChannelChoice ch = kitchannel::ResolveKitChannelWithReceipt(
      channel_flag.value(), channel_given || beta, config::PersistedKitChannel(), receipt);
  if (!ch.warning.empty() && !uf.Quiet && !uf.JSON) {
    (void)err_out.Write("[!] " + ch.warning + "\n");
  }

  // 25. The request.
  InstallRequest p;
  p.kitName = kit;
  p.kitsDir = kits_dir;
  p.neutralPackages = neutral;
  p.buildOnly = build_only;
  p.outDir = out;
  p.force = force;
  p.userForce = user_force;
  p.fresh = fresh;
  p.freshAcceptedRiskToken = str("accept-risks");
  p.zipSkills = zip;
  p.targets = targets;
  p.global = global;
  p.noBackup = no_backup;
  p.remote = remote.value();
  p.registryURL = str("registry-url");
  p.channel = ch.channel;
  p.channelSource = ch.source;
  if (channel_given || beta) p.lifecycleChannel = ch.channel;
  p.version = str("version");
  p.currentVersion = version;
  p.yes = uf.Yes;
  p.switchToPlugin = switch_to_plugin;
  p.skillSelection.Include = NameList(str("skills"));
  p.skillSelection.Exclude = NameList(str("exclude-skills"));
  p.skillSelection.SelectInteractive = flag("select-skills");

  // A JSON run keeps its streams to one document each: early warnings join
  // the report; otherwise they are shown as they come.
  std::vector<std::string> early_warnings;
  p.warn = [&](const std::string& line) {
    if (uf.JSON) {
      early_warnings.push_back(line);
      return;
    }
    (void)err_out.Write("warning: " + line + "\n");
  };

  // A release that needs a newer zv updates it (and runs this command
  // again under it) before anything is asked or written.
  if (Error e = RunInstallLifecyclePreflight(cmd.Context(), p)) return fail(e);

  // A switch between native and plugin delivery is confirmed up front.
  if (!build_only) {
    // Unreadable runtime state is reported by the install itself.
    auto pending = DetectPendingInstallModeTransition(p);
    // A fresh reset resets an install in the delivery mode it has.
    if (p.fresh && pending.ok() && pending->Required())
      return fail(FreshModeTransitionError(pending->Kind, kit));
    if (pending.ok() && pending->Required()) {
      // An install the alias preflight would refuse is refused before the
      // user is asked anything about it.
      if (!uf.Yes && skillstore::EnabledFor(p.global, p.baseDir)) {
        if (Error e = PreflightSkillAliasesBeforeConfirmation(cmd.Context(), p)) return fail(e);
      }
      InstallModeTransitionPrompt req;
      req.Kit = kit;
      req.Kind = pending->Kind;
      req.Out = &err_out;
      req.In = &io::Stdin();
      req.StdinIsTerminal = ::isatty(0) == 1;
      req.Yes = uf.Yes;
      req.SwitchToPlugin = switch_to_plugin;
      req.NoInteractive = uf.NoInteractive;
      req.Quiet = uf.Quiet;
      if (Error e = RunInstallModeTransitionPrompt(req)) return fail(e);
      p.modeTransitionApproved = true;
      p.approvedTransitionKind = pending->Kind;
    }
  }

  // A project still in the nested legacy Codex layout is migrated by a
  // forced install (behind its own snapshot) before the reset is planned,
  // so the plan and its risks are those of the current layout.
  bool migrated_first = false;
  const auto stopped_after_migration = [&] {
    if (migrated_first && !uf.Quiet) {
      (void)err_out.Write(
          "[i] the legacy Codex layout is already migrated (snapshot-backed); only the reset "
          "stopped, so rerun the printed command to finish it\n");
    }
  };
  if (p.fresh && !p.global && !p.buildOnly) {
    std::string project = p.baseDir;
    if (project.empty()) {
      std::error_code ec;
      project = std::filesystem::current_path(ec).string();
    }
    for (const std::string& t : p.targets) {
      const framework::LegacyLayoutCapability* legacy_layouts =
          framework::BehaviourOf(t).legacy_layouts;
      if (legacy_layouts == nullptr || migrated_first) continue;
      auto layout = legacy_layouts->NestedLayout(project, p.kitName);
      if (layout.ok() && *layout) {
        if (Error e = MigrateLegacyCodexLayoutFirst(cmd, *renderer, uf, p)) return fail(e);
        migrated_first = true;
      }
    }
  }

  // The fresh reset is planned and confirmed before anything else asks.
  bool fresh_confirmed = false;
  if (p.fresh) {
    auto planned = PlanFreshResetFor(p);
    if (!planned.ok() && AsFreshUseForce(planned.error()) != nullptr) {
      if (!uf.Quiet) {
        (void)err_out.Write("[i] " + AsFreshUseForce(planned.error())->notice + "\n");
      }
      p.fresh = false;
      p.force = true;
    } else if (!planned.ok()) {
      return fail(kitengine::MarkInstallNotAttempted(planned.error()));
    } else {
      const bool terminal = ::isatty(0) == 1;
      FreshConfirmRequest req;
      req.plan = planned.value();
      req.err = &err_out;
      req.in = &io::Stdin();
      req.stdinIsTerminal = terminal;
      req.yes = uf.Yes;
      req.noInteractive = uf.NoInteractive;
      req.quiet = uf.Quiet;
      req.json = uf.JSON;
      req.acceptRisks = str("accept-risks");
      req.rerun = [&](const std::string& accept) { return FreshRerunCommand(cmd, kit, accept); };
      auto token = ConfirmFreshReset(req);
      if (!token.ok()) {
        if (errors::Is(token.error(), kitengine::ErrInstallAborted())) return fail(token.error());
        if (uf.JSON) {
          FreshPlanVM view;
          view.Plan = req.plan;
          view.Reason = errors::Is(token.error(), ErrFreshRisksNotAccepted()) ? "risks-not-accepted"
                                                                               : "not-confirmed";
          view.Command = FreshRerunCommand(cmd, kit, FreshAcceptanceFlags(req.plan));
          if (Error e = renderer->Render(view)) return e;
        }
        stopped_after_migration();
        return kitengine::MarkInstallNotAttempted(kitengine::CommandError(3, token.error()));
      }
      p.freshAcceptedRiskToken = token.value();
      fresh_confirmed = true;
      p.freshAcceptedRisks = FreshAcceptedRiskSet(token.value(), req.plan);
      if (req.plan.inventory)
        p.freshConfirmedInventory =
            std::make_shared<const FreshInventory>(std::move(*req.plan.inventory));
      if (terminal && !uf.JSON && !uf.NoInteractive) {
        p.confirmFreshRisks = [&err_out](const FreshPlan& plan, const std::string& reason) {
          WriteFreshPlan(err_out, plan);
          return PromptFreshReset(err_out, io::Stdin(), plan.Risks.size(), reason);
        };
      }
    }
  }

  SkillPickerIO picker;
  picker.err = &err_out;
  picker.stdin_is_terminal = ::isatty(0) == 1;
  picker.no_interactive = uf.NoInteractive || uf.JSON;
  picker.quiet = uf.Quiet;
  picker.pick = TerminalSkillPicker(cmd.Context());
  if (Error e = ResolveInteractiveSkillSelection(picker, p, [&] {
        return LoadKitForSkillSelection(cmd.Context(), p, kitengine::DefaultEmitterLookup());
      })) {
    return fail(kitengine::MarkInstallNotAttempted(e));
  }

  // The preview names the kit and where it goes, and on a terminal asks
  // before anything is written. A confirmed fresh reset was the question
  // already. A destination that cannot be resolved is left to the install
  // run, which refuses it in its own words.
  // Targets this build cannot install are refused by the install run before
  // it writes; the preview is for an install that can go ahead.
  const kitengine::EmitterLookup lookup = kitengine::DefaultEmitterLookup();
  const bool previewed =
      !p.buildOnly && !export_only &&
      std::all_of(p.targets.begin(), p.targets.end(),
                  [&](const std::string& t) { return lookup(t) != nullptr; });
  PreviewFlags preview;
  preview.ReaderIsTerminal = ::isatty(0) == 1;
  preview.Yes = uf.Yes || fresh_confirmed;
  preview.NoInteractive = uf.NoInteractive;
  preview.Quiet = uf.Quiet;
  preview.JSON = uf.JSON;
  std::string preview_destination;
  const std::string skill_summary = SkillSelectionPreviewSummary(p.skillSelection);
  if (previewed) {
    auto destination = InstallPreviewDestination(kit, p.targets, p.global, p.switchToPlugin,
                                                 p.baseDir, lookup);
    if (destination.ok()) {
      preview_destination = *destination;
      if (Error e = RunInstallPreview(kit, preview_destination, err_out, io::Stdin(), preview,
                                      skill_summary)) {
        stopped_after_migration();
        return fail(e);
      }
    }
  }

  // Every question was asked above: from here to the report only the
  // stages are told. The reporter is stopped before anything else is
  // written.
  std::unique_ptr<InstallProgressReporter> progress =
      NewInstallProgressReporter(renderer->Mode(), uf.JSON || uf.Quiet, err_out);
  p.progress = [&progress](const std::string& stage) { progress->Stage(stage); };
  const bool was_fresh = p.fresh;
  InstallRequest forced_again = p;
  InstallRequest fresh_again = p;
  Result<InstallOutcome> vm = RunInstall(cmd.Context(), std::move(p));
  progress->Stop();
  // The layout can also turn up only under the lock: the reset stops
  // before it writes, the migration runs, and the reset runs again.
  if (!vm.ok() && was_fresh && errors::Is(vm.error(), framework::ErrFreshLegacyLayoutFirst())) {
    if (Error e = MigrateLegacyCodexLayoutFirst(cmd, *renderer, uf, fresh_again)) return fail(e);
    migrated_first = true;
    progress = NewInstallProgressReporter(renderer->Mode(), uf.JSON || uf.Quiet, err_out);
    vm = RunInstall(cmd.Context(), std::move(fresh_again));
    progress->Stop();
  }
  if (!vm.ok() && was_fresh && AsFreshPlanRequired(vm.error()) != nullptr) {
    stopped_after_migration();
    return EmitFreshPlanRequired(cmd, *renderer, uf.JSON, kit, vm.error());
  }
  if (!vm.ok()) return fail(vm.error());
  InstallVM report(std::move(vm).value());
  report.Warnings.insert(report.Warnings.begin(), early_warnings.begin(), early_warnings.end());
  report.Verbose = uf.Verbose;
  AnnounceCodexLegacyMigration(&err_out, uf.Quiet, report.Result.CodexRuntime);
  if (previewed && !preview_destination.empty())
    EmitInstallCompleteJSON(kit, preview_destination, err_out, preview, skill_summary);
  return renderer->Render(report);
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
    self.AddCommand(NewUninstallCmd(kit_help.Of("uninstall"), UninstallServices));
    self.AddCommand(NewRepairInstallModeCmd(kit_help.Of("repair-install-mode")));
  });
  return cmd;
}

}  // namespace zv::kitcmd
