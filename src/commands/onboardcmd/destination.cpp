// Where onboard installs: the scope check that refuses the home folder and
// system folders, the picker that lets a person confirm kit and runtime, and
// the install itself, which signs in again once or, when the person agrees,
// overwrites an occupied destination once.
#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "cli/tui/tui.h"
#include "commands/onboardcmd/internal.h"
#include "install/onboardstate/onboardstate.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/config/steps.h"

namespace zv::onboardcmd {

namespace {

// Gates the folder, settles kit and runtime, and drives the install through replaceable hooks.
// ResolveScope answers with an error or nothing, and the picker hands back a KitTarget that keeps
// the values the caller marked as given. Questions appear as forms when WizardTTY holds and as
// plain lines otherwise. The plain ones share the buffered reader in o.In, so AttachStdin has to
// run before that reader is dereferenced. InstallOnboardKit loops over preflight and install, and
// its local flags limit each kind of recovery to one use.
constexpr std::string_view kProjectAdvice = "cd into a project repo, then run zv onboard";

Error DefaultEnsure(const ctx::Context& ctx, const kitengine::RemoteKitCLIRequest& req) {
  return kitengine::EnsureRemoteKitCLI(ctx, req);
}

// Keeps only the error of the install's result; an empty Error means success, which is what the
// retry loop tests.
Error DefaultInstall(const ctx::Context& ctx, const std::string& kit, const std::string& target,
                     bool global, const std::string& channel, const std::string& project_dir,
                     bool force, const std::string& current_version) {
  return kitengine::InstallRemoteKit(ctx, kit, target, "", global, channel, "", project_dir, force,
                                  current_version)
      .error();
}

// Weaker than WizardTTY, which also probes both descriptors. With a console output and piped input
// this is still true, so recovery stays possible and its questions come as plain lines.
bool Interactive(const Options& o) { return o.Console && !o.NonInteractive; }

}  // namespace

// The static is built on the first call and returned by reference, so a replaced hook stays
// replaced for later calls. The hooks not set here keep the defaults from their member
// initializers in Hooks.
Hooks& hooks() {
  static Hooks h = [] {
    Hooks d;
    d.ensureRemoteKitCLI = DefaultEnsure;
    d.installRemoteKit = DefaultInstall;
    return d;
  }();
  return h;
}

Error ResolveScope(const Options& o, const std::string& dir, const term::Theme& theme) {
  // --global short-circuits the test, so the folder is not examined at all for a global install.
  if (o.Global || onboardstate::IsProject(dir, o.UserHome)) return {};
  const std::string refusal = fmt::format(
      "onboard: {} is not a project. Next: {} (or zv onboard --project-dir <repo>, or zv onboard "
      "--global)",
      dir, kProjectAdvice);
  // A scripted run gets the whole refusal in the error. An interactive run prints two short lines
  // instead and passes quiet as true, so the error box does not tell the person the same thing
  // twice. Both exit with 2.
  if (!Interactive(o)) return ExitErr(2, refusal);
  if (o.Out != nullptr) {
    if (WizardTTY(o)) {
      WizardWarn(*o.Out, dir + " is not a project", theme);
      WizardInfo(*o.Out, kProjectAdvice, theme);
    } else {
      (void)o.Out->Write(fmt::format("[!] {} is not a project\n[i] {}\n", dir, kProjectAdvice));
    }
  }
  return ExitErr(2, Error::New(refusal), true);
}

// Puts the preferred ID first and keeps the others in their given order, trimmed, without blanks
// or repeats. For example, preferred "b" with {"a", " b ", "c"} gives b, a, c. A blank preferred
// ID adds nothing.
std::vector<std::string> OrderIDs(const std::string& preferred,
                                  const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  auto add = [&](std::string_view id) {
    std::string t(strutil::TrimSpace(id));
    if (t.empty()) return;
    for (const std::string& have : out)
      if (have == t) return;
    out.push_back(std::move(t));
  };
  add(preferred);
  for (const std::string& id : ids) add(id);
  return out;
}

// Asks once, without a retry: an unknown answer is exit 2, and a failed write or read is exit 1.
// The answer is tried as empty, then as a list number, then as a name, and a match returns the
// spelling held in choices, not the one typed. Both o.Out and o.In must be set.
Result<std::string> PromptIDChoice(const std::string& label,
                                   const std::vector<std::string>& choices,
                                   const std::string& def, const Options& o) {
  AttachStdin(o);
  io::Writer& w = *o.Out;
  std::string text = fmt::format("[i] {}\n", label);
  for (size_t i = 0; i < choices.size(); ++i)
    text += fmt::format("[i] {}) {}{}\n", i + 1, choices[i], choices[i] == def ? " (default)" : "");
  text += fmt::format("Choice [{}]: ", def);
  if (Error e = w.Write(text)) return ExitErr(1, e);
  Result<std::string> got = ReadTrimmedLine(*o.In->reader);
  if (!got.ok()) return ExitErr(1, got.error());
  const std::string& a = *got;
  // A bare Enter lands here and takes the default. Input that ended without any text has already
  // returned as an error from ReadTrimmedLine.
  if (a.empty()) return def;
  // Nine digits at most keep the value at or below 999999999, so std::stoul cannot throw for
  // overflow. A longer run of digits is simply compared as a name.
  if (std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      a.size() <= 9) {
    const size_t n = std::stoul(a);
    // The list is numbered from 1, so "2" returns choices[1]. With three choices, "0" or "7" falls
    // through to the name comparison, which lets an ID made of digits still match.
    if (n >= 1 && n <= choices.size()) return choices[n - 1];
  }
  for (const std::string& c : choices)
    if (strutil::ToLower(c) == strutil::ToLower(a)) return c;
  return ExitErr(2, fmt::format("onboard: unknown {} {}", strutil::ToLower(label),
                                strutil::Quote(a)));
}

Result<std::string> PickOnboardValue(const ctx::Context& ctx, const std::string& title,
                                     const std::string& description,
                                     const std::vector<std::string>& choices, const Options& o,
                                     const term::Theme& theme, const std::string& def_in) {
  (void)theme;
  // A blank default falls back to the first choice, so an empty answer yields a usable ID whenever
  // there are choices.
  std::string def(strutil::TrimSpace(def_in));
  if (def.empty() && !choices.empty()) def = choices.front();
  if (WizardTTY(o)) {
    std::vector<tui::models::Option> options;
    // Only the label carries the " (default)" suffix; the option's value stays the bare ID,
    // because that is what comes back in the cell.
    for (const std::string& c : choices)
      options.push_back({c == def ? c + " (default)" : c, c});
    std::string cell = def;
    if (Error e = forms().select(ctx, title, description, options, cell)) return e;
    return std::string(strutil::TrimSpace(cell));
  }
  return PromptIDChoice(title, choices, def, o);
}

// Asks only for what was not given, kit before target. The incoming kit and target serve as the
// preselected answers, and a failure in either question returns the error without a partial
// choice.
Result<KitTarget> DefaultPickOnboardDestination(const ctx::Context& ctx, const std::string& kit,
                                                const std::string& target, bool kit_given,
                                                bool target_given, const Options& o,
                                                const term::Theme& theme) {
  KitTarget out{kit, target};
  if (kit_given && target_given) return out;
  if (!kit_given) {
    Result<std::string> k = PickOnboardValue(
        ctx, "Kit to install", "Preselected from kit.default. This is the kit onboard will install.",
        config::ProductKitIDs(), o, theme, kit);
    if (!k.ok()) return k.error();
    out.kit = *k;
  }
  if (!target_given) {
    std::vector<std::string> ids = config::RegisteredAdapterIDs();
    // With no registered adapters the platform default stands in, so the list is not left empty.
    if (ids.empty()) ids = {std::string(runtimeinfo::DefaultTarget())};
    // OrderIDs lifts the preselected target to the top and adds it if it is not registered, so the
    // default is also one of the choices shown.
    Result<std::string> t = PickOnboardValue(
        ctx, "Runtime target",
        "Where to install the kit. Preselected from adapters.enabled — pick a different runtime "
        "if this is not the one you want.",
        OrderIDs(target, ids), o, theme, target);
    if (!t.ok()) return t.error();
    out.target = *t;
  }
  return out;
}

void WarnOccupied(const Error& err, const Options& o, const term::Theme& theme) {
  if (o.Out == nullptr) return;
  if (WizardTTY(o)) {
    WizardWarn(*o.Out, err.Message(), theme);
    return;
  }
  (void)o.Out->Write("[!] " + err.Message() + "\n");
}

Result<bool> DefaultConfirmOccupiedForce(const ctx::Context& ctx, const Error& err,
                                         const Options& o) {
  (void)err;
  if (WizardTTY(o)) {
    // The cell is also the form's start value, so the question opens on not overwriting.
    bool yes = false;
    if (Error e = forms().confirm(ctx, "Runtime already has files",
                                  "Overwrite Zolvane collision paths for this kit? Files Zolvane "
                                  "does not own stay. Cancel to pick another folder or runtime.",
                                  "Overwrite", yes, "Cancel"))
      return e;
    return yes;
  }
  AttachStdin(o);
  if (Error e = o.Out->Write("Overwrite occupied runtime files? [y/N]: ")) return ExitErr(1, e);
  Result<std::string> got = ReadTrimmedLine(*o.In->reader);
  if (!got.ok()) return ExitErr(1, got.error());
  const std::string a = strutil::ToLower(*got);
  // Only "y" or "yes", in either case, agrees. A bare Enter or other text declines, while input
  // that has ended is an error with exit 1.
  return a == "y" || a == "yes";
}

// Each turn either returns or sets one recovery flag, so there are at most three turns. The
// longest path is a refused sign-in, then an occupied destination, then the forced install. Of the
// result, only Login is written here.
Error InstallOnboardKit(const ctx::Context& ctx, const std::string& dir, const std::string& kit,
                        const std::string& target, OnboardResult& result, const Options& o,
                        const term::Theme& theme, const std::string& channel) {
  Hooks& h = hooks();
  bool preflight_passed = false, signed_in_again = false, force = false;
  for (;;) {
    Error err;
    // A preflight that passed is not repeated: after a sign-in or an agreed overwrite prompted by
    // the install, only the install runs again.
    if (!preflight_passed) {
      kitengine::RemoteKitCLIRequest req;
      req.KitID = kit;
      req.Target = target;
      req.Channel = channel;
      req.CurrentVersion = o.Version;
      // Channel carries the channel in every case, while LifecycleChannel is filled only when
      // --channel appeared on the command line.
      req.LifecycleChannel = o.ChannelGiven ? channel : "";
      req.Global = o.Global;
      req.ProjectDir = dir;
      err = h.ensureRemoteKitCLI(ctx, req);
      preflight_passed = !err;
    }
    // A failed preflight skips the install and leaves its error in err, so the recovery tests
    // below serve both calls.
    if (preflight_passed)
      err = h.installRemoteKit(ctx, kit, target, o.Global, channel, dir, force, o.Version);
    if (!err) return {};
    // The flag stops a loop: if sign-in is demanded again after a successful login, the error
    // falls through to exit 1.
    if (kitengine::IsSignInRequired(err) && Interactive(o) && !signed_in_again) {
      if (Error e = h.login(ctx, o, theme)) return e;
      result.Login = "ran";
      signed_in_again = true;
      continue;
    }
    if (kitengine::IsOccupiedDestination(err) && Interactive(o) && !force) {
      WarnOccupied(err, o, theme);
      Result<bool> agreed = h.confirmOccupiedForce(ctx, err, o);
      if (!agreed.ok()) return agreed.error();
      // Declining ends like a cancelled form, with exit 3, and not as an install failure.
      if (!*agreed) return ExitErr(3, tui::ErrCancelled());
      OnboardInfo("Retrying with --force on kit collision paths; unrelated custom files stay", o,
                  theme);
      force = true;
      continue;
    }
    return ExitErr(1, err);
  }
}

}  // namespace zv::onboardcmd
