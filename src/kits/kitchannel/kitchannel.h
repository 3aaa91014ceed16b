// Release channels of kit installs: which channel a command uses, and the
// channel evidence ("receipt") that a kit's remote installs recorded in the
// provenance of their install manifests.
//
// The order is: an explicit flag, then the channel the installed
// destinations agree on, then the user's kit.channel, then "stable".
// Reading evidence never fails: anything unreadable counts as no evidence.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/manifest.h"
#include "base/errors/result.h"
#include "install/installtxn/routes.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitchannel {

// "stable" or "beta" for those words with blanks around them in any case,
// else "" (no channel). Formerly `canonicalKitChannel`.
std::string CanonicalKitChannel(std::string_view value);

struct KitChannelReceipt {
  std::string Channel;   // canonical, or "" when the evidence names none or disagrees
  bool Present = false;  // some remote install record of the kit was found
  std::string Warning;   // why the receipt gives no channel, or ""
  bool operator==(const KitChannelReceipt&) const = default;
};

struct KitChannelChoice {
  std::string channel;  // never empty
  std::string source;   // "flag", "receipt", "preference" or "default"
  std::string warning;
  bool operator==(const KitChannelChoice&) const = default;
};

inline constexpr std::string_view kLegacyReceiptWarning =
    "receipt channel missing or invalid; not rewriting legacy data";

KitChannelChoice ResolveKitChannel(std::string_view flag_value, bool flag_set,
                                   std::string_view preference, std::string_view receipt_channel,
                                   bool receipt_present);
// As ResolveKitChannel; the receipt's own warning replaces a resolution warning.
KitChannelChoice ResolveKitChannelWithReceipt(std::string_view flag_value, bool flag_set,
                                              std::string_view preference,
                                              const KitChannelReceipt& receipt);

KitChannelReceipt MergeKitChannelReceipts(const std::vector<KitChannelReceipt>& receipts);

// The merged receipt of the remote install manifests of kit in dirs
// (formerly `kitChannelReceiptFromDirs`).
KitChannelReceipt KitChannelReceiptFromDirs(const std::string& kit,
                                            const std::vector<std::string>& dirs);

// What finding a kit's installed destinations needs from the install
// routing: the destination name of an install and the route services.
struct InstalledKitLookup {
  std::function<Result<runtimeinfo::Destination>(const std::vector<std::string>& targets,
                                                 bool global, bool build_only, bool plugin_mode)>
      resolve_destination;
  installtxn::RouteServices routes;
};

// The effective dirs of the kit's routes, one pass per plugin mode (false:
// native delivery, true: Claude Code plugin delivery). A pass that cannot be
// resolved is left out. Formerly `installedKitDestinationDirs`.
std::vector<std::string> InstalledKitDestinationDirs(const std::string& kit,
                                                     const std::vector<std::string>& targets,
                                                     bool global, const std::string& project_dir,
                                                     const std::vector<bool>& plugin_modes,
                                                     const InstalledKitLookup& lookup);
// The merged receipt over those dirs (formerly `installedKitChannelReceipt`).
KitChannelReceipt InstalledKitChannelReceipt(const std::string& kit,
                                             const std::vector<std::string>& targets, bool global,
                                             const std::string& project_dir,
                                             const std::vector<bool>& plugin_modes,
                                             const InstalledKitLookup& lookup);

using ManifestVersionOf = std::function<std::string(const framework::InstallManifest&)>;
// The highest valid version that version_of gives for the kit's remote
// install manifests across native and plugin destinations, or ""
// (formerly `highestRemoteReceiptVersion`).
std::string HighestRemoteReceiptVersion(const std::string& kit,
                                        const std::vector<std::string>& targets, bool global,
                                        const std::string& project_dir,
                                        const ManifestVersionOf& version_of,
                                        const InstalledKitLookup& lookup);
// The highest registry version the kit's remote installs recorded, counting
// only installs on channel when it names one. Formerly also
// `installedKitRegistryVersion`.
std::string InstalledKitRegistryVersion(const std::string& kit,
                                        const std::vector<std::string>& targets, bool global,
                                        const std::string& project_dir, std::string_view channel,
                                        const InstalledKitLookup& lookup);

struct ChannelFlag {
  std::string value;
  bool set = false;
};
// The --channel value when the flag was given (--channel or --beta); a
// value naming no channel is refused with "unsupported release channel:
// --channel %q is not supported; use stable or beta". The command's flags
// are read by kitcmd::commandKitChannelFlag.
Result<ChannelFlag> KitChannelFlag(bool given, std::string_view value);

// Resolves with the preference (the user's kit.channel) and stores the
// channel back into *channel.
Result<KitChannelChoice> ResolveKitChannelFlag(bool given, std::string* channel,
                                               std::string_view preference,
                                               const KitChannelReceipt& receipt);

// The kit.channel of <home>/config.yaml (empty home: the user's file) as a
// channel, else "stable".
std::string PreferredKitChannelForHome(const std::string& home);

}  // namespace zv::kitchannel
