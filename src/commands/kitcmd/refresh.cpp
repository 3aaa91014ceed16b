/*
 * Carries out the kit refresh command: it settles which targets to refresh and in which delivery
 * mode, then runs the install engine over them with force and refresh set. The command's flags are
 * gathered into one RefreshRun, whose Refresh picks the channel, runs the lifecycle preflight,
 * shows the preview and installs, in that order. A remote run with several targets calls it once
 * per target and closes with a summary that holds a rerun command for each; any other run makes a
 * single call for the whole list. Targets the user named are first checked for an existing
 * install, while detected ones come from such a check already.
 */
#include "commands/kitcmd/refresh.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <istream>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/installmarker.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/runtimes.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/diagview/errorview.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/kitcmd/preview.h"
#include "core/kitloader/kitloader.h"
#include "core/remote_registry/registry.h"
#include "install/installtxn/lifecycletargets.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitpreflight/kitpreflight.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/binaryupdate/channel.h"
#include "state/config/config.h"

namespace zv::kitcmd {

namespace {

using cmdtree::Command;

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string Env(const char* name) {
  return env::Get(name);
}

// The global lifecycle folder a runtime's user-level install of the kit
// keeps its records in.
Result<std::string> GlobalDetectionDir(const std::string& kit, const std::string& runtime,
                                       bool plugin_mode) {
  // The order decides which folder is searched: plugin delivery comes before a runtime's own
  // lifecycle folders, and the adapter path is used when neither applies.
  if (plugin_mode && runtimeinfo::OffersPluginDelivery(runtime)) return kitengine::ResolveInstallPath(kit);
  if (const auto* own = framework::BehaviourOf(runtime).own_lifecycle_folders)
    return own->GlobalInstallDir(kit);
  return kitengine::ResolveAdapterInstallPath(kit, runtime, true, "");
}

// Exit 6: nothing to refresh was found.
Error NoInstalledTargets(const std::string& kit, const std::vector<std::string>& candidates) {
  return kitengine::CommandError(
      6, fmt::format("refresh: no installed {} kit targets detected; pass --target "
                     "with one of [{}], or run `zv kit init {}` first",
                     strutil::Quote(kit), strutil::Join(candidates, ", "), kit));
}

// A --channel value that is not a release channel.
Error UnsupportedChannel(const std::string& value) {
  // Acceptance is read from the normalized form: an empty result means the value is refused, and
  // the error then quotes the trimmed text the user gave.
  if (!config::NormalizeReleaseChannel(value).empty()) return {};
  return Errorf("{}: --channel {} is not supported; use stable or beta",
                binaryupdate::ErrUnsupportedReleaseChannel(),
                strutil::Quote(strutil::TrimSpace(value)));
}

// Looks for a refresh marker in the global folder of each registered target. Sorting first gives
// the result and the candidate list in the error the same stable order. A folder that cannot be
// resolved ends the detection instead of being skipped, and an empty find is an error, so a
// successful result holds at least one target.
Result<std::vector<std::string>> DetectGlobal(const std::string& kit, bool plugin_mode) {
  std::vector<std::string> candidates =
      installtxn::RegisteredGlobalLifecycleTargets(kitengine::LifecycleRegistryFromAdapters());
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> found;
  for (const std::string& t : candidates) {
    auto dir = GlobalDetectionDir(kit, t, plugin_mode);
    if (!dir.ok()) return dir.error();
    if (framework::HasRefreshInstallMarker(*dir, t)) found.push_back(t);
  }
  if (found.empty()) return NoInstalledTargets(kit, candidates);
  return found;
}

// Exit 6: a named target holds no install of the kit, so there is nothing
// there to refresh; an install is a separate, explicit step.
Error NotInstalledForTarget(const std::string& kit, const std::string& target, bool global) {
  return kitengine::CommandError(
      6, fmt::format("refresh: kit {} is not installed for target {} {}; nothing was changed. "
                     "Install it with `zv kit init {} --target {}{}` first",
                     strutil::Quote(kit), strutil::Quote(target),
                     global ? "at user level" : "in this project", kit, target,
                     global ? " --global" : ""));
}

// Every named target must hold an install of the kit where the refresh
// looks. An export a refresh never updates is not checked.
Error RequireInstalledTargets(const std::string& kit, const std::vector<std::string>& targets,
                              bool global, bool plugin_mode) {
  std::vector<std::string> checked;
  for (const std::string& t : targets) {
    const runtimeinfo::Descriptor* row = runtimeinfo::Find(t);
    // A target without a descriptor is left out here as well, so it passes this check without
    // being looked at.
    if (row != nullptr && !row->export_projection) checked.push_back(t);
  }
  // When nothing is left to check, the project folder is not resolved, so a failure there cannot
  // stop the refresh at this point.
  if (checked.empty()) return {};
  if (global) {
    for (const std::string& t : checked) {
      auto dir = GlobalDetectionDir(kit, t, plugin_mode && runtimeinfo::OffersPluginDelivery(t));
      if (!dir.ok()) return dir.error();
      if (!framework::HasRefreshInstallMarker(*dir, t)) return NotInstalledForTarget(kit, t, true);
    }
    return {};
  }
  auto project = kitengine::ResolveInstallProjectDir("");
  if (!project.ok()) return project.error();
  auto found = kitengine::DetectProjectRuntimeInstallsAmong(*project, kit, checked);
  if (!found.ok()) return found.error();
  for (const std::string& t : checked) {
    if (Contains(*found, t)) continue;
    // A project may hold the plugin with no native install beside it. A target that offers plugin
    // delivery then counts as installed although the detection did not list it.
    if (runtimeinfo::OffersPluginDelivery(t) &&
        kitengine::ProjectPluginInstalledWithoutNativeAt(*project, kit))
      continue;
    return NotInstalledForTarget(kit, t, false);
  }
  return {};
}

// The registry address as a rerun command may show it: without the user
// information.
std::string RegistryURLForRerun(const std::string& url) {
  // The credential filter works on argument lists, so the address goes in behind its flag and is
  // taken back as the second word.
  std::vector<std::string> words =
      kitpreflight::WithoutRegistryCredentials({"--registry-url", url});
  return words.size() == 2 ? words[1] : url;
}

}  // namespace

// The ASCII characters a rerun word may hold without quotes. A target list such as a,b or a path
// with slashes stays bare, while a space, a dollar sign, a tilde or an asterisk is absent from the
// set and forces quoting.
bool IsRerunSafeRune(char32_t c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == '=' || c == ',' ||
         c == '@' || c == '+';
}

// Returns the word unchanged when each byte is in the bare set, and otherwise wraps it in single
// quotes for a POSIX shell. For example, "my kit" becomes 'my kit'.
std::string QuoteRerunArg(const std::string& text) {
  // An empty word counts as unsafe, since it would vanish from the command line if printed bare;
  // it comes out as two single quotes.
  bool safe = !text.empty();
  // Every byte of a multi-byte (or broken) sequence is unsafe.
  for (unsigned char c : text)
    if (c >= 0x80 || !IsRerunSafeRune(c)) safe = false;
  if (safe) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted string cannot hold a single quote, so the string is closed, the quote is
      // added inside double quotes, and the string is opened again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Settles the target list and the plugin mode together, along one of three routes: targets named
// by the user, global detection, or project detection. Only the first route sets named, which
// tells RunRefresh that the installs still have to be confirmed. The plugin mode holds for the
// list as a whole; RunMultiTargetRefresh narrows it for each target later.
Result<RefreshTargets> ResolveRefreshTargets(const std::string& kit, const std::string& target_text,
                                             bool global, bool switch_to_plugin) {
  RefreshTargets out;
  // Text made only of blanks counts as no target and leads to detection.
  if (!strutil::TrimSpace(target_text).empty()) {
    auto parsed = kitengine::ParseTargetList(target_text);
    if (!parsed.ok()) return parsed.error();
    if (global) {
      for (const std::string& t : *parsed) {
        std::shared_ptr<framework::Emitter> e = kitengine::DefaultEmitterLookup()(t);
        // The cast gives null for a missing emitter as well as for one without this interface, and
        // both pass. The shared pointer e keeps the object alive while po is in use.
        auto* po = dynamic_cast<const framework::ProjectOnlyEmitter*>(e.get());
        if (po != nullptr && po->ProjectOnly()) {
          return Error::New(fmt::format(
              "refresh: target {} supports project-local delivery only; remove --global",
              strutil::Quote(t)));
        }
      }
    }
    out.pluginMode = switch_to_plugin;
    // Without the switch, an identified global plugin destination turns plugin mode on by itself.
    // When none is identified, the engine may refuse and so ask for an explicit choice.
    if (global && !switch_to_plugin && runtimeinfo::AnyOffersPluginDelivery(*parsed)) {
      if (kitengine::IdentifiedGlobalPluginDestination(kit)) {
        out.pluginMode = true;
      } else if (Error e = kitengine::RequireExplicitUserPluginRefresh(kit)) {
        return e;
      }
    }
    // A project's Claude Code plugin with no native install beside it is
    // refreshed as the plugin it is, as a user-level one is.
    if (!global && !switch_to_plugin && runtimeinfo::AnyOffersPluginDelivery(*parsed) &&
        kitengine::ProjectPluginInstalledWithoutNativeAt("", kit))
      out.pluginMode = true;
    // The parsed list is moved out only here, because the checks above still read it.
    out.targets = std::move(parsed).value();
    out.named = true;
    return out;
  }
  if (global) {
    // The mode must be known before detection, since it decides in which folder DetectGlobal looks
    // for a runtime that offers plugin delivery.
    out.pluginMode = switch_to_plugin || kitengine::IdentifiedGlobalPluginDestination(kit);
    if (!out.pluginMode) {
      if (Error e = kitengine::RequireExplicitUserPluginRefresh(kit)) return e;
    }
    auto found = DetectGlobal(kit, out.pluginMode);
    if (!found.ok()) return found.error();
    out.targets = std::move(found).value();
    return out;
  }
  out.pluginMode = switch_to_plugin || kitengine::ProjectPluginInstalledWithoutNativeAt("", kit);
  auto project = kitengine::ResolveInstallProjectDir("");
  if (!project.ok()) return project.error();
  const std::vector<std::string> candidates =
      installtxn::RegisteredInstallableTargets(kitengine::LifecycleRegistryFromAdapters());
  auto found = kitengine::DetectProjectRuntimeInstallsAmong(*project, kit, candidates);
  if (!found.ok()) return found.error();
  if (found->empty()) return NoInstalledTargets(kit, candidates);
  out.targets = std::move(found).value();
  return out;
}

// Refreshes the given targets in one install run. An error at any step ends the run there, so the
// install is reached only after the preflight has passed and the preview, where one is shown, has
// not been declined. In a run over several targets this list holds just the current one, while
// allTargets and pluginMode describe the whole command.
Result<InstallVM> RefreshRun::Refresh(const std::vector<std::string>& targets,
                                      bool plugin_mode) const {
  kitchannel::KitChannelReceipt receipt = kitchannel::InstalledKitChannelReceipt(
      kitName, targets, global, "", {plugin_mode}, kitengine::InstalledKitLookupFor(lookup));
  if (channelGiven) {
    if (Error e = UnsupportedChannel(channel)) return e;
  }
  // Weighs the flag, the persisted setting and the receipt of the installed kit. channelGiven goes
  // along because the flag's text alone does not show whether the user typed it.
  kitchannel::KitChannelChoice ch = kitchannel::ResolveKitChannelWithReceipt(
      channel, channelGiven, config::PersistedKitChannel(), receipt);
  if (!ch.warning.empty() && !quiet && !json && err != nullptr) (void)err->Write("[!] " + ch.warning + "\n");

  kitengine::InstallRequest p;
  p.force = true;
  p.refresh = true;
  p.kitName = kitName;
  p.kitsDir = kitsDir;
  p.targets = targets;
  p.global = global;
  p.noBackup = noBackup;
  p.remote = remote;
  p.registryURL = registryURL;
  p.channel = ch.channel;
  p.channelSource = ch.source;
  // Filled only from an explicit flag; a channel that came from the setting or the receipt goes
  // into p.channel alone.
  if (channelGiven) p.lifecycleChannel = ch.channel;
  p.version = version;
  p.currentVersion = programVersion;
  // This is the mode of the current call, not the pluginMode member: in a mixed run, a target that
  // offers no plugin delivery gets false here.
  p.capabilityOptions.PluginDelivery.SwitchToPlugin = plugin_mode;
  p.yes = yes;
  p.rebuildOwnership = rebuildOwnership;
  // RunMultiTargetRefresh fills allTargets. The continuation arguments name the whole list and the
  // run's overall plugin mode, so with targets a and b, the call that refreshes only a still
  // builds arguments for both.
  if (allTargets.size() > 1) {
    kitpreflight::LifecycleRequest lr;
    lr.kitName = kitName;
    lr.kitsDir = kitsDir;
    lr.remote = remote;
    lr.targets = allTargets;
    lr.global = global;
    lr.registryURL = registryURL;
    lr.channel = ch.channel;
    lr.version = version;
    lr.currentVersion = programVersion;
    lr.lifecycleChannel = p.lifecycleChannel;
    lr.yes = yes;
    lr.force = true;
    lr.noBackup = noBackup;
    lr.switchToPlugin = pluginMode;
    lr.refresh = true;
    lr.rebuildOwnership = rebuildOwnership;
    p.lifecycleArgs = kitpreflight::LifecycleContinuationArgs(lr);
  }

  // A release that needs a newer zv updates it (and runs this refresh
  // again under it) before anything is previewed or written.
  if (Error e = kitengine::RunInstallLifecyclePreflight(ctx, p)) return e;

  // ResolveRefreshTargets turns plugin mode on for this layout, so the check catches a caller that
  // passes false anyway, or a project that changed in the meantime. It stands before the preview,
  // and the error is marked as an install that was not attempted.
  if (!global && !plugin_mode && runtimeinfo::AnyOffersPluginDelivery(targets) &&
      kitengine::ProjectPluginInstalledWithoutNativeAt("", kitName)) {
    return kitengine::MarkInstallNotAttempted(Error::New(
        "refresh: Claude Code project refresh requires explicit plugin mode; re-run with "
        "--switch-to-plugin"));
  }

  // Resolved from the same targets, mode and lookup as the install. The one result serves both the
  // preview and the completion line, so the two name the same folder.
  auto destination =
      InstallPreviewDestination(kitName, targets, global, plugin_mode, "", lookup);
  if (!destination.ok()) return destination.error();
  const std::string shown = *destination;
  // The preview needs both a stream to write to and a reader to ask; if either is missing, the
  // install goes on without it.
  if (err != nullptr && in != nullptr) {
    PreviewFlags pf;
    pf.ReaderIsTerminal = stdinIsTerminal;
    pf.Yes = yes;
    pf.NoInteractive = nonInteractive;
    pf.Quiet = quiet;
    pf.JSON = json;
    if (Error e = RunInstallPreview(kitName, shown, *err, *in, pf, "")) return e;
  }
  Result<kitengine::InstallOutcome> done = kitengine::RunInstall(ctx, std::move(p), lookup);
  // The request is given away here and must not be read afterwards.
  if (!done.ok()) return done.error();
  InstallVM vm(std::move(done).value());
  vm.Verbose = verbose;
  // A refreshed project that still had the nested legacy Codex layout says
  // once, on standard error, what the migration kept.
  AnnounceCodexLegacyMigration(err, quiet, vm.Result.CodexRuntime);
  if (err != nullptr && json && !quiet) {
    PreviewFlags pf;
    pf.JSON = json;
    EmitInstallCompleteJSON(kitName, shown, *err, pf, "");
  }
  return vm;
}

// Writes the command that repeats this refresh for one target. The choices are taken from the
// run's fields, and each word is quoted on its own before joining. For kit demo and target x at
// user level with --yes, the result is: zv kit refresh demo --global --target x --yes.
std::string RefreshRun::RerunCommand(const std::string& target, bool plugin) const {
  std::vector<std::string> words = {"zv", "kit", "refresh", kitName};
  if (global) words.push_back("--global");
  words.insert(words.end(), {"--target", target});
  if (plugin) words.push_back("--switch-to-plugin");
  // Repeated only when the user gave it, so a channel chosen from the setting or the receipt is
  // not pinned by the rerun.
  if (channelGiven) words.insert(words.end(), {"--channel", channel});
  if (!version.empty()) words.insert(words.end(), {"--version", version});
  if (!registryURL.empty()) words.insert(words.end(), {"--registry-url", RegistryURLForRerun(registryURL)});
  if (noBackup) words.push_back("--no-backup");
  if (rebuildOwnership) words.push_back("--rebuild-ownership");
  if (yes) words.push_back("--yes");
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(QuoteRerunArg(w));
  return strutil::Join(quoted, " ");
}

// Adds the message to a failure, so an error of "disk full" reads "failed: disk full". Statuses
// without a wording of their own, such as declined, are returned as they are.
std::string RefreshOutcomeLabel(const RefreshTargetOutcome& o) {
  if (o.Status == "failed") return "failed: " + o.Error;
  if (o.Status == "not_attempted") return "not attempted";
  return o.Status;
}

// Optional keys are left out when they have no content. Result, warnings and notices need an
// install view, which only a refreshed target has. The rerun command appears for refreshed targets
// too, whereas the text views print it only for the others.
Result<json::Value> MultiTargetRefreshVM::ToJSON() const {
  json::Array targets;
  for (const RefreshTargetOutcome& o : Targets) {
    json::Object t;
    t.Set("target", o.Target);
    t.Set("status", o.Status);
    if (!o.Error.empty()) t.Set("error", o.Error);
    if (!o.Rerun.empty()) t.Set("rerun", o.Rerun);
    if (o.vm) {
      t.Set("result", json::Value(o.vm->Result.ToObject()));
      if (!o.vm->Warnings.empty()) {
        json::Array w;
        for (const std::string& s : o.vm->Warnings) w.emplace_back(s);
        t.Set("warnings", json::Value(std::move(w)));
      }
      if (!o.vm->Notices.empty()) {
        json::Array n;
        for (const std::string& s : o.vm->Notices) n.emplace_back(s);
        t.Set("notices", json::Value(std::move(n)));
      }
    }
    targets.emplace_back(std::move(t));
  }
  json::Object data;
  data.Set("kit", Kit);
  data.Set("targets", json::Value(std::move(targets)));
  return render::WrapJSON("kit.refresh", json::Value(std::move(data))).ToValue();
}

// Prints the full report of each refreshed target first and the summary last, so the retry
// commands end the output. A failed write of a report returns at once, before the summary.
Error MultiTargetRefreshVM::ToPlain(io::Writer& out) const {
  for (const RefreshTargetOutcome& o : Targets)
    if (o.vm)
      if (Error e = o.vm->ToPlain(out)) return e;
  std::string text = fmt::format("[i] Refresh summary for {}:\n", Kit);
  for (const RefreshTargetOutcome& o : Targets) {
    if (o.Status == "refreshed") {
      text += fmt::format("  [OK] {} refreshed\n", o.Target);
    } else {
      text += fmt::format("  [X] {} {}\n    retry: {}\n", o.Target, RefreshOutcomeLabel(o), o.Rerun);
    }
  }
  return out.Write(text);
}

// Follows the same layout as ToPlain with theme markers, and sets the kit name and the retry
// command in bold. A change to the summary's lines belongs in both.
Error MultiTargetRefreshVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  for (const RefreshTargetOutcome& o : Targets)
    if (o.vm)
      if (Error e = o.vm->ToPretty(out, theme)) return e;
  std::string text =
      fmt::format("{} Refresh summary for {}:\n", theme.Marker("info"), theme.Bold.Render(Kit));
  for (const RefreshTargetOutcome& o : Targets) {
    if (o.Status == "refreshed") {
      text += fmt::format("  {} {} refreshed\n", theme.Marker("ok"), o.Target);
    } else {
      text += fmt::format("  {} {} {}\n    retry: {}\n", theme.Marker("fail"), o.Target,
                          RefreshOutcomeLabel(o), theme.Bold.Render(o.Rerun));
    }
  }
  return out.Write(text);
}

// Refreshes the targets one after another and records an outcome for each of them. A failed target
// does not hold up the next, while a decline or an ended context stops the rest, which are still
// listed as not attempted with their rerun command. The run is taken by value because the fields
// for the whole list are filled in here.
Error RunMultiTargetRefresh(render::Renderer& renderer, const std::vector<std::string>& targets,
                            bool plugin_mode, RefreshRun run) {
  run.allTargets = targets;
  run.pluginMode = plugin_mode;
  MultiTargetRefreshVM vm;
  vm.Kit = run.kitName;
  Error stop;
  bool declined = false;
  size_t failed = 0;
  for (const std::string& t : targets) {
    // The overall mode is narrowed to this target, and the same value goes into the rerun command
    // and the refresh, so that both describe the same delivery.
    const bool plugin = plugin_mode && runtimeinfo::OffersPluginDelivery(t);
    RefreshTargetOutcome o;
    o.Target = t;
    o.Rerun = run.RerunCommand(t, plugin);
    // The context is asked before each target until there is a reason to stop; the first reason is
    // kept and not overwritten.
    if (!stop) {
      if (Error e = run.ctx.Err()) stop = e;
    }
    if (stop) {
      o.Status = "not_attempted";
      vm.Targets.push_back(std::move(o));
      continue;
    }
    Result<InstallVM> r = run.Refresh({t}, plugin);
    if (!r.ok()) {
      // A decline ends the whole run rather than counting as a failure, so the user is not asked
      // again for the remaining targets.
      if (Is(r.error(), kitengine::ErrInstallAborted())) {
        o.Status = "declined";
        stop = r.error();
        declined = true;
      } else {
        o.Status = "failed";
        o.Error = r.error().Message();
        ++failed;
      }
    } else {
      o.Status = "refreshed";
      o.vm = std::make_shared<InstallVM>(std::move(r).value());
    }
    vm.Targets.push_back(std::move(o));
  }
  // The summary is rendered before the outcome is turned into an error, so the retry commands are
  // shown for a failed run too. If rendering itself fails, that error is returned instead.
  if (Error e = renderer.Render(vm)) return e;
  // Tested before stop, because a decline sets both and has to come back as the plain abort error.
  if (declined) return kitengine::ErrInstallAborted();
  if (stop)
    return kitengine::CommandError(1,
                                   Errorf("refresh: stopped before every runtime ran: {}", stop));
  // Reached only when the run got through the list. With three targets of which one failed, the
  // error reads "1 of 3" and carries exit code 1.
  if (failed > 0) {
    return kitengine::CommandError(
        1, fmt::format("refresh: {} of {} runtime(s) failed; see the summary for "
                       "retry commands",
                       failed, vm.Targets.size()));
  }
  return {};
}

namespace {

// Reads the flags, validates the kit and its source, resolves the targets and only then builds the
// run. Each check returns on failure, so nothing is refreshed until they have passed. Once the
// renderer exists, their errors go through fail, which reports them in the output form the user
// asked for.
Error RunRefresh(Command& cmd, const std::vector<std::string>& args, const std::string& version) {
  cmdtree::FlagSet& f = cmd.Flags();
  auto str = [&](const char* n) { return f.GetString(n).value_or(std::string()); };
  auto flag = [&](const char* n) { return f.GetBool(n).value_or(false); };
  auto given = [&](const char* n) { return f.Changed(n); };
  flags::UniversalFlags uf = flags::FromCmd(cmd).Normalize();

  const bool channel_given = given("channel");
  if (channel_given) {
    if (Error e = UnsupportedChannel(str("channel"))) return e;
  }
  auto renderer =
      render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  auto fail = [&](const Error& e) { return render::EmitError(renderer.get(), uf.JSON, e); };
  io::Writer& err_out = cmd.ErrOrStderr();

  // The index is in range because the command's Args check has already required exactly one
  // argument.
  const std::string kit = args[0];
  if (Error e = kitloader::ValidateInstallableKitID(kit)) return fail(Errorf("refresh: {}", e));
  const std::string kits_dir = str("kits-dir");
  // The flag and the environment variable both count as naming a local kits folder when the source
  // is resolved.
  const bool kits_dir_given = !kits_dir.empty() || !Env("ZOLVANE_KITS_DIR").empty();
  Result<bool> remote = remote_registry::ResolveEffectiveRemote(
      "refresh", given("remote"), flag("remote"), given("local"), flag("local"), kits_dir_given);
  if (!remote.ok()) return fail(remote.error());
  if (given("remote") && *remote && uf.Verbose && !uf.Quiet && !uf.JSON) {
    (void)err_out.Write(
        "[!] --remote is the default and will be deprecated soon; remove it from this command\n");
  }
  const bool global = flag("global");
  auto resolved = ResolveRefreshTargets(kit, str("target"), global, flag("switch-to-plugin"));
  if (!resolved.ok()) return fail(resolved.error());
  // Comes before the installed check, so when both would refuse, this is the error the user sees.
  if (!global) {
    if (Error e = kitengine::RefuseProjectRouteOnGlobalInstall("", kit, resolved->targets))
      return fail(e);
  }
  // Detected targets were found by their install, so only a list typed by the user needs the
  // check.
  if (resolved->named) {
    if (Error e = RequireInstalledTargets(kit, resolved->targets, global, resolved->pluginMode))
      return fail(e);
  }

  RefreshRun run;
  run.in = &io::Stdin();
  run.err = &err_out;
  run.ctx = cmd.Context();
  run.channelGiven = channel_given;
  run.stdinIsTerminal = ::isatty(0) == 1;
  run.yes = uf.Yes;
  run.nonInteractive = uf.NoInteractive;
  run.quiet = uf.Quiet;
  run.json = uf.JSON;
  run.verbose = uf.Verbose;
  run.kitName = kit;
  run.kitsDir = kits_dir;
  run.global = global;
  run.noBackup = flag("no-backup");
  run.remote = *remote;
  run.registryURL = str("registry-url");
  // The flag defaults to stable, so this field has a value even when the user gave none;
  // channelGiven tells the two cases apart.
  run.channel = str("channel");
  run.version = str("version");
  run.programVersion = version;
  run.rebuildOwnership = flag("rebuild-ownership");

  // Only a remote run is split by target. A local run with several targets passes them in one call
  // and leaves allTargets empty, so no continuation arguments are built. The result is returned
  // without fail, as the summary has already been rendered.
  if (*remote && resolved->targets.size() > 1)
    return RunMultiTargetRefresh(*renderer, resolved->targets, resolved->pluginMode, run);
  Result<InstallVM> vm = run.Refresh(resolved->targets, resolved->pluginMode);
  if (!vm.ok()) {
    // A decline is handed back as it is, without an error report from this function.
    if (Is(vm.error(), kitengine::ErrInstallAborted())) return vm.error();
    return fail(vm.error());
  }
  return renderer->Render(*vm);
}

}  // namespace

// Builds the command; the flags are registered by the prepare callback rather than here. A blank
// version becomes "dev", and the run callback keeps its own copy because it outlives this call.
std::unique_ptr<Command> NewRefreshCmd(const std::string& version_in, help::HelpSpec spec) {
  std::string version(strutil::TrimSpace(version_in));
  if (version.empty()) version = "dev";
  auto cmd = std::make_unique<Command>("refresh <kit-name>",
                                       "Refresh an installed kit and remove stale generated files");
  cmd->Args = [](Command& c, const std::vector<std::string>& a) -> Error {
    Error e = cmdtree::ExactArgs(1)(c, a);
    // A wrong number of arguments is a usage error with exit code 2, apart from the code 6 used
    // when no install is found.
    return e ? kitengine::CommandError(2, e) : Error{};
  };
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->Run = [version](Command& c, const std::vector<std::string>& args) {
    return RunRefresh(c, args, version);
  };
  cmd->SetPrepare([spec](Command& self) {
    help::ConfigureHelp(&self, spec);
    flags::RegisterUniversal(self);
    cmdtree::FlagSet& f = self.Flags();
    f.String("target", "", "",
             "Emitter target ID or comma-separated IDs; default detects the installed kit targets");
    f.String("kits-dir", "", "", "Local kits directory override (default: $ZOLVANE_KITS_DIR or ./kits)");
    f.Bool("global", "g", false, "Refresh the adapter user directory instead of the current project");
    f.Bool("no-backup", "", false, "Skip the pre-refresh snapshot (power users only)");
    // True by default, so the value alone does not show that the user asked for it; RunRefresh
    // also passes on whether the flag was given.
    f.Bool("remote", "", true,
           "Refresh from the authenticated remote registry (default; use --local for an explicit "
           "dev/CI source)");
    f.Bool("local", "", false,
           "Refresh from an explicit local kit source instead of the remote registry (dev/CI)");
    f.String("registry-url", "", "",
             "Remote registry base URL (default: $ZOLVANE_REGISTRY_URL, else the staging registry "
             "for development and staging builds or the production registry for release builds)");
    f.String("channel", "", "stable", "Remote registry channel (beta requires explicit opt-in)");
    f.String("version", "", "", "Remote kit version (defaults to channel latest)");
    f.Bool("rebuild-ownership", "", false,
           "Rebuild an unreadable or missing native ownership record after the recovery snapshot: "
           "files that match the kit are recorded again, files that differ are kept and listed as "
           "preserved (not with --no-backup)");
    f.Bool("switch-to-plugin", "", false,
           "Explicitly refresh Claude Code plugin delivery at the chosen project or user/global "
           "scope");
  });
  diagview::DiscloseErrors(*cmd);
  return cmd;
}

}  // namespace zv::kitcmd
