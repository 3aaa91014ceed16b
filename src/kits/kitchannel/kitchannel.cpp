/*
 * Decides which release channel a kit follows and finds the highest version already installed from
 * the registry. Destination folders are worked out from the targets, the manifests of remote
 * installs in them are read as receipts, and the receipts are merged into one. That receipt is
 * then weighed against the command's flag and the configured preference. The version lookup shares
 * the folder and manifest steps but skips the merge. The flag has to be checked by KitChannelFlag
 * first, because the resolver passes over a flag that names no channel.
 */
#include "kits/kitchannel/kitchannel.h"

#include <fmt/format.h>

#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/binaryupdate/channel.h"
#include "state/config/config.h"
#include "install/installtxn/emittxn.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::kitchannel {

// Callers in this code take an empty result to mean that the text names no channel, and fall back
// or refuse on it.
std::string CanonicalKitChannel(std::string_view value) {
  return config::NormalizeReleaseChannel(value);
}

// The order is flag, receipt, preference, then "stable". With no flag, a receipt that has no
// channel and the preference "beta", the result is "beta" from "preference" with the legacy
// receipt warning attached.
KitChannelChoice ResolveKitChannel(std::string_view flag_value, bool flag_set,
                                   std::string_view preference, std::string_view receipt_channel,
                                   bool receipt_present) {
  if (flag_set) {
    // A set flag naming no channel was refused by the command already.
    std::string c = CanonicalKitChannel(flag_value);
    if (!c.empty()) return {c, "flag", ""};
  }
  std::string warning;
  if (receipt_present) {
    std::string c = CanonicalKitChannel(receipt_channel);
    if (!c.empty()) return {c, "receipt", ""};
    // A receipt without a usable channel does not settle the choice, but its warning goes along
    // with whichever fallback is picked below.
    warning = std::string(kLegacyReceiptWarning);
  }
  std::string pref = CanonicalKitChannel(preference);
  if (!pref.empty()) return {pref, "preference", warning};
  return {"stable", "default", warning};
}

KitChannelChoice ResolveKitChannelWithReceipt(std::string_view flag_value, bool flag_set,
                                              std::string_view preference,
                                              const KitChannelReceipt& receipt) {
  KitChannelChoice out =
      ResolveKitChannel(flag_value, flag_set, preference, receipt.Channel, receipt.Present);
  // The receipt's own warning only replaces one that is already due. When the flag or the
  // receipt's channel decided, the warning is empty and stays so.
  if (!out.warning.empty() && !receipt.Warning.empty()) out.warning = receipt.Warning;
  return out;
}

// A channel comes out only when every receipt that is present names the same one and none carries
// a warning. Two "beta" receipts give "beta"; "stable" and "beta" give an empty channel and a
// warning that lists "beta, stable"; one "beta" and one empty give a warning that lists "beta".
KitChannelReceipt MergeKitChannelReceipts(const std::vector<KitChannelReceipt>& receipts) {
  std::set<std::string> channels;
  bool counted = false;
  bool some_without = false;
  std::string warning;
  for (const auto& r : receipts) {
    if (!r.Present) continue;
    counted = true;
    if (r.Channel.empty())
      some_without = true;
    else
      channels.insert(r.Channel);
    // The first warning in list order is kept, and it alone is enough to withhold a channel on
    // which all receipts agree.
    if (warning.empty() && !r.Warning.empty()) warning = r.Warning;
  }
  if (!counted) return {};
  if (channels.size() == 1 && !some_without && warning.empty())
    return {*channels.begin(), true, ""};
  // Present stays true with an empty channel, which makes ResolveKitChannel fall back with a
  // warning. If no receipt named a channel, Warning is empty and the legacy text is used.
  KitChannelReceipt out{"", true, warning};
  if (warning.empty() && !channels.empty() && (channels.size() >= 2 || some_without)) {
    std::vector<std::string> sorted(channels.begin(), channels.end());
    out.Warning = fmt::format(
        "installed destinations record different or unknown channels ({}); not rewriting them, "
        "pass --channel to choose",
        strutil::Join(sorted, ", "));
  }
  return out;
}

namespace {

// Trimming serves only to spot blank entries; a path that is kept goes on with its spaces intact.
std::vector<std::string> UsableDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> kept;
  for (const auto& d : dirs) {
    if (strutil::TrimSpace(d).empty()) continue;
    kept.push_back(d);
  }
  return installtxn::UniqueEmitPaths(kept);
}

// The manifest of a remote install of kit in dir, when there is one.
std::optional<framework::InstallManifest> RemoteManifest(const std::string& kit,
                                                         const std::string& dir) {
  // A manifest that can't be read is treated like one that isn't there, so one bad folder does not
  // stop the lookup in the others.
  auto m = framework::ReadInstallManifest(dir);
  if (!m.ok() || !m.value().has_value()) return std::nullopt;
  const framework::InstallManifest& man = **m;
  if (!man.Provenance) return std::nullopt;
  std::string_view recorded = strutil::TrimSpace(man.Kit);
  // A manifest that records no kit name is accepted for the kit asked about; only a different name
  // rules it out.
  if (!recorded.empty() && recorded != kit) return std::nullopt;
  if (strutil::TrimSpace(man.Provenance->Origin) != "remote") return std::nullopt;
  // Provenance is set on whatever is returned here, and the callers dereference it without a check
  // of their own.
  return man;
}

}  // namespace

// Each remote manifest counts as present even when its channel is not recognised. It then enters
// the merge with an empty channel and prevents an agreed result.
KitChannelReceipt KitChannelReceiptFromDirs(const std::string& kit,
                                            const std::vector<std::string>& dirs) {
  std::vector<KitChannelReceipt> receipts;
  for (const auto& dir : UsableDirs(dirs)) {
    auto m = RemoteManifest(kit, dir);
    if (!m) continue;
    receipts.push_back({CanonicalKitChannel(m->Provenance->Channel), true, ""});
  }
  return MergeKitChannelReceipts(receipts);
}

// Gathers the folders for each requested plugin mode. A mode whose destination or routes can't be
// resolved is skipped without an error, so an empty list can also mean that nothing could be
// resolved. The list may hold repeats; both callers pass it through UsableDirs.
std::vector<std::string> InstalledKitDestinationDirs(const std::string& kit,
                                                     const std::vector<std::string>& targets,
                                                     bool global, const std::string& project_dir,
                                                     const std::vector<bool>& plugin_modes,
                                                     const InstalledKitLookup& lookup) {
  std::vector<std::string> dirs;
  // Only a target that takes kits as a plugin has a plugin destination.
  const bool plugin_delivered = runtimeinfo::AnyOffersPluginDelivery(targets);
  for (bool plugin : plugin_modes) {
    if (plugin && !plugin_delivered) continue;
    if (!lookup.resolve_destination) continue;
    auto dest = lookup.resolve_destination(targets, global, false, plugin);
    if (!dest.ok()) continue;
    installtxn::RouteRequest req;
    req.kit = kit;
    req.targets = targets;
    req.destination = *dest;
    req.global = global;
    req.project_dir = project_dir;
    auto routes = installtxn::ResolveInstallTargetRoutes(req, lookup.routes);
    if (!routes.ok()) continue;
    // The folders are moved out of a temporary that lives until the loop ends.
    for (auto& d : installtxn::EffectiveDirsForRoutes(*routes)) dirs.push_back(std::move(d));
  }
  return dirs;
}

KitChannelReceipt InstalledKitChannelReceipt(const std::string& kit,
                                             const std::vector<std::string>& targets, bool global,
                                             const std::string& project_dir,
                                             const std::vector<bool>& plugin_modes,
                                             const InstalledKitLookup& lookup) {
  return KitChannelReceiptFromDirs(
      kit, InstalledKitDestinationDirs(kit, targets, global, project_dir, plugin_modes, lookup));
}

// Looks at native and plugin destinations alike and returns "" when no remote manifest gives a
// valid version. version_of picks the version to compare, so a caller can also leave a manifest
// out by returning an empty text.
std::string HighestRemoteReceiptVersion(const std::string& kit,
                                        const std::vector<std::string>& targets, bool global,
                                        const std::string& project_dir,
                                        const ManifestVersionOf& version_of,
                                        const InstalledKitLookup& lookup) {
  std::string held;
  auto dirs = InstalledKitDestinationDirs(kit, targets, global, project_dir, {false, true}, lookup);
  for (const auto& dir : UsableDirs(dirs)) {
    auto m = RemoteManifest(kit, dir);
    if (!m) continue;
    std::string v(strutil::TrimSpace(version_of(*m)));
    // Checked before the comparison, so held is either empty or a valid version when Compare sees
    // it.
    if (!versioncmp::IsValid(v)) continue;
    if (held.empty() || versioncmp::Compare(v, held) > 0) held = v;
  }
  return held;
}

// Narrows the lookup to one channel. If the channel given is empty or not recognised, want is
// empty and manifests of every channel take part.
std::string InstalledKitRegistryVersion(const std::string& kit,
                                        const std::vector<std::string>& targets, bool global,
                                        const std::string& project_dir, std::string_view channel,
                                        const InstalledKitLookup& lookup) {
  const std::string want = CanonicalKitChannel(channel);
  return HighestRemoteReceiptVersion(
      kit, targets, global, project_dir,
      [&](const framework::InstallManifest& m) -> std::string {
        // Both sides are compared in canonical form, so a different spelling of the same channel
        // still matches.
        if (!want.empty() && CanonicalKitChannel(m.Provenance->Channel) != want) return "";
        return m.Provenance->RegistryVersion;
      },
      lookup);
}

// A flag that was not given yields an unset ChannelFlag, while one given with a blank or unknown
// value is an error. That keeps a mistyped channel from quietly falling back to the receipt or the
// preference.
Result<ChannelFlag> KitChannelFlag(bool given, std::string_view value) {
  if (!given) return ChannelFlag{};
  if (CanonicalKitChannel(value).empty())
    return Errorf("{}: --channel {} is not supported; use stable or beta",
                  binaryupdate::ErrUnsupportedReleaseChannel(),
                  strutil::Quote(strutil::TrimSpace(value)));
  return ChannelFlag{std::string(value), true};
}

// channel is both input and output: it brings the flag's text and leaves with the channel chosen.
// On a refusal the function returns before the write, so the caller's text is unchanged.
Result<KitChannelChoice> ResolveKitChannelFlag(bool given, std::string* channel,
                                               std::string_view preference,
                                               const KitChannelReceipt& receipt) {
  ZV_ASSIGN_OR_RETURN(auto flag, KitChannelFlag(given, *channel));
  KitChannelChoice out = ResolveKitChannelWithReceipt(flag.value, flag.set, preference, receipt);
  *channel = out.channel;
  return out;
}

// There is no error to return: if the config path or the config itself fails to load, the
// preference stays empty and the answer is "stable".
std::string PreferredKitChannelForHome(const std::string& home) {
  std::string preference;
  auto path = config::ConfigPathForZolvaneHome(home);
  if (path.ok()) {
    auto cfg = config::LoadConfig(*path);
    if (cfg.ok()) preference = std::string(strutil::TrimSpace(cfg->Kit.Channel));
  }
  // With no flag and no receipt passed in, only the preference or the default can win, and no
  // warning arises that would be lost here.
  return ResolveKitChannel("", false, preference, "", false).channel;
}

}  // namespace zv::kitchannel
