// Which kit, into which runtime target, on which channel: the flags first,
// then the user configuration, then the defaults; and the texts that tell a
// scripted caller how to retry with an explicit target.
#include <fmt/format.h>

#include <algorithm>

#include "adapters/framework/registry.h"
#include "base/strutil/strutil.h"
#include "commands/onboardcmd/internal.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/config/steps.h"

namespace zv::onboardcmd {

namespace {

constexpr std::string_view kDefaultKit = "torvik";
constexpr std::string_view kSetupFix = "zv setup --adapter claude-code --no-interactive";
constexpr std::string_view kDefaultRetry = "zv onboard --target claude-code --no-interactive";

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Pieces are trimmed but not filtered, so an empty piece such as the middle of "a, ,b" stays in
// the list and each caller has to drop it.
std::vector<std::string> Entries(const std::string& csv) {
  std::vector<std::string> out;
  for (const std::string& part : strutil::Split(csv, ","))
    out.emplace_back(strutil::TrimSpace(part));
  return out;
}

bool IsSetupRuntime(const std::vector<std::string>& ids, std::string_view id) {
  return Contains(ids, id);
}

// One character outside this set, such as a space, "$", "~" or a non-ASCII byte, makes ShellArg
// quote the whole word. Add a character only if a shell leaves it alone in every position.
bool IsShellSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:@+=").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// "none" means "no default" only in the configured value; a flag of "none" is returned as a kit
// name. A blank flag with a default of "none" gives "torvik".
std::string ResolveKitName(const std::string& kit_flag, const std::string& kit_default) {
  std::string kit(strutil::TrimSpace(kit_flag));
  if (!kit.empty()) return kit;
  std::string def(strutil::TrimSpace(kit_default));
  if (!def.empty() && def != "none") return def;
  return std::string(kDefaultKit);
}

// Tries the flag, then the first enabled entry with a registered id, then the default target on an
// interactive console, and otherwise fails with exit code 2. The skipped list travels with the
// choice: if "foo" is not registered and claude-code is, "foo,claude-code" gives the target
// claude-code with "foo" skipped.
Result<TargetChoice> ResolveTarget(const std::string& enabled, const Options& o) {
  TargetChoice out;
  // A target given by flag is not compared with the registered ids here; any value that has a
  // canonical form wins over the configuration.
  if (std::string given = framework::CanonicalTargetID(o.Target); !given.empty()) {
    out.target = std::move(given);
    return out;
  }
  const std::vector<std::string> ids = config::RegisteredAdapterIDs();
  for (const std::string& e : Entries(enabled)) {
    // These entries are not reported as skipped, so a list holding nothing else ends in the
    // "--target is required" error and not in the one that names stale entries.
    if (e.empty() || e == "none") continue;
    std::string id = framework::CanonicalTargetID(e);
    if (IsSetupRuntime(ids, id)) {
      out.target = std::move(id);
      return out;
    }
    // The entry is kept as the user wrote it, not in canonical form, so that messages show the
    // spelling found in the configuration.
    out.skipped.push_back(e);
  }
  // The skipped entries stay in the result here too, although the target is now the default one.
  if (o.Console && !o.NonInteractive) {
    out.target = std::string(runtimeinfo::DefaultTarget());
    return out;
  }
  if (!out.skipped.empty()) {
    const std::string retry = OnboardRetryCommand(std::string(runtimeinfo::DefaultTarget()), o);
    return ExitErr(2, NewNoInstallableTargetError({out.skipped, retry}));
  }
  return ExitErr(2, "onboard: --target is required when no adapter is configured");
}

Error NewNoInstallableTargetError(NoInstallableTargetError e) {
  // Copied before e is moved into the typed error below, because the remediation still needs the
  // text.
  const std::string retry = e.retry.empty() ? std::string(kDefaultRetry) : e.retry;
  std::string text = fmt::format(
      "onboard: adapters.enabled has no installable runtime target (skipped {}); pick one for "
      "this run with: {}, or fix the config with: {}",
      QuotedList(e.skipped), retry, kSetupFix);
  return Error::Typed(std::move(text), std::move(e))
      .WithRemediation("onboard.no_installable_target", {retry, std::string(kSetupFix)});
}

// Merges the configured list with the flag's target, in order and without duplicates. Registered
// entries become canonical ids, while unregistered ones are kept as written. If nothing remains,
// the default target is the whole list.
std::string OnboardEnabledAdapters(const std::string& target_flag, const std::string& enabled) {
  const std::vector<std::string> ids = config::RegisteredAdapterIDs();
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    v = std::string(strutil::TrimSpace(v));
    if (v.empty() || v == "none" || Contains(out, v)) return;
    out.push_back(std::move(v));
  };
  for (const std::string& e : Entries(enabled)) {
    std::string id = framework::CanonicalTargetID(e);
    add(IsSetupRuntime(ids, id) ? id : e);
  }
  // The flag's target comes last and is added only if registered, so an unknown one leaves the
  // configured list as it was.
  if (std::string t = framework::CanonicalTargetID(target_flag); IsSetupRuntime(ids, t)) add(t);
  return out.empty() ? std::string(runtimeinfo::DefaultTarget()) : strutil::Join(out, ",");
}

// Unlike OnboardEnabledAdapters, this drops unregistered entries and may return an empty list,
// which the caller must handle.
std::vector<std::string> InstallableEnabledAdapters(const std::string& enabled) {
  const std::vector<std::string> ids = config::RegisteredAdapterIDs();
  std::vector<std::string> out;
  for (const std::string& e : Entries(enabled)) {
    std::string id = framework::CanonicalTargetID(e);
    if (IsSetupRuntime(ids, id) && !Contains(out, id)) out.push_back(std::move(id));
  }
  return out;
}

std::string SkippedTargetWarning(const std::vector<std::string>& skipped,
                                 const std::string& enabled, const std::string& kit,
                                 const std::string& target) {
  std::string text = fmt::format(
      "onboard: skipped adapters.enabled {}: not a setup/onboard runtime target (valid: {}); "
      "defaulting to {}.",
      QuotedList(skipped), strutil::Join(config::RegisteredAdapterIDs(), ", "),
      strutil::Quote(target));
  // Only the first skipped entry that is a global-only export target gets a hint, which keeps the
  // warning to one extra command.
  for (const std::string& s : skipped) {
    const runtimeinfo::Descriptor* d = runtimeinfo::Find(framework::CanonicalTargetID(s));
    if (d != nullptr && !d->global_export_name.empty()) {
      text += fmt::format(
          " {} is the global-only export target {}: zv kit init {} --target {} --global.",
          d->global_export_name, d->id, kit, d->id);
      break;
    }
  }
  // The suggested command must name at least one adapter, so the chosen target stands in when no
  // configured entry is installable.
  std::vector<std::string> keep = InstallableEnabledAdapters(enabled);
  text += fmt::format(" Remove the stale entries with: zv setup --adapter {} --no-interactive",
                      keep.empty() ? target : strutil::Join(keep, ","));
  return text;
}

// Rebuilds the command line from the options in use, leaving out those that are blank or unset.
// The target is inserted without quoting, so pass a plain id; the kit, directory and channel go
// through ShellArg.
std::string OnboardRetryCommand(const std::string& target, const Options& o) {
  std::vector<std::string> words = {"zv", "onboard"};
  if (std::string kit(strutil::TrimSpace(o.Kit)); !kit.empty()) {
    words.push_back("--kit");
    words.push_back(ShellArg(kit));
  }
  words.push_back("--target");
  words.push_back(target);
  if (o.Global) words.push_back("--global");
  if (std::string dir(strutil::TrimSpace(o.ProjectDir)); !dir.empty()) {
    words.push_back("--project-dir");
    words.push_back(ShellArg(dir));
  }
  if (std::string ch(strutil::TrimSpace(o.Channel)); o.ChannelGiven && !ch.empty()) {
    words.push_back("--channel");
    words.push_back(ShellArg(ch));
  }
  words.push_back("--no-interactive");
  if (o.Flags.JSON) words.push_back("--json");
  return strutil::Join(words, " ");
}

std::string ShellArg(std::string_view text) {
  // The empty check matters because all_of is true for an empty range; without it an empty
  // argument would vanish from the command instead of appearing as ''.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return IsShellSafe(static_cast<unsigned char>(c));
      }))
    return std::string(text);
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  return "'" + strutil::ReplaceAll(text, "'", "'\\''") + "'";
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& s : items) quoted.push_back(strutil::Quote(s));
  return strutil::Join(quoted, ", ");
}

// A given channel counts only if it reads "beta" or "stable" after trimming and lower-casing, so "
// Beta " gives "beta". Other values fall through to the version, then to the kit's channel, then
// to "stable".
std::string ResolveInstallChannel(const Options& o, const std::string& kit_channel) {
  if (o.ChannelGiven) {
    std::string ch = strutil::ToLower(strutil::TrimSpace(o.Channel));
    if (ch == "beta" || ch == "stable") return ch;
  }
  if (versioncmp::IsBeta(o.Version)) return "beta";
  if (!kit_channel.empty()) return kit_channel;
  return "stable";
}

}  // namespace zv::onboardcmd
