// The install command's steps between its command line and the install
// run: the flags as plain values, the combinations that cannot run refused
// (exit 2), the choices a fresh reset adjusts and the kit source settled,
// the effective channel found, and the one request made from them. The
// command only reads its flags into InstallFlags, asks what only a terminal
// can answer and renders the outcome; each step here does one of the rest,
// so another front end (a script, a test) goes through the same checks in
// the same order with the same words.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adapters/framework/installrequest.h"
#include "base/errors/result.h"
#include "kits/kitchannel/kitchannel.h"

namespace zv::kitengine {

// The install command's flags as given, the kit name among them (empty when
// none was given and no wizard asked for one).
struct InstallFlags {
  std::string Kit;
  std::string TargetText;
  bool BuildOnly = false;
  std::string Out;
  bool Force = false;
  bool Fresh = false;
  std::string AcceptRisks;
  bool NoBackup = false;
  bool Zip = false;
  bool Global = false;
  bool SwitchToPlugin = false;
  std::string KitsDir;
  std::vector<std::string> NeutralPackages;
  bool RemoteGiven = false;
  bool Remote = true;
  bool LocalGiven = false;
  bool Local = false;
  std::string RegistryURL;
  // The checked --channel or --beta value; empty when neither was given.
  std::string Channel;
  bool ChannelGiven = false;
  std::string Version;
  std::string Skills;
  std::string ExcludeSkills;
  bool SelectSkills = false;
};

// The combinations refused before anything else, whatever the kit: a parse
// failure of the target list waits for the kit name (CheckInstallKit).
Error CheckInstallFlags(const InstallFlags& f);

// What the run will do once the kit name is known: the targets, the fresh
// reset turned into a forced refresh or kept in plugin delivery, the source.
struct InstallChoices {
  std::vector<std::string> Targets;
  bool Fresh = false;
  bool Force = false;
  bool UserForce = false;  // --force as the user typed it
  bool SwitchToPlugin = false;
  bool ExportOnly = false;
  bool Remote = true;
};

// Where the steps tell the user what they decided, one line without its
// mark or newline; the caller marks it and decides whether it is shown.
using InstallNotice = std::function<void(const std::string& line)>;

// The kit id, the target list and the checks that depend on it, the fresh
// reset's adjustment (its notices told through info), the delivery and the
// source (warn receives the deprecation notice of an explicit --remote).
Result<InstallChoices> CheckInstallKit(const InstallFlags& f, const InstallNotice& info,
                                       const InstallNotice& warn);

// The channel of the run: the flag, else the channel the kit's installed
// destinations recorded, else the user's kit.channel, else stable.
kitchannel::KitChannelChoice ResolveInstallChannel(const InstallFlags& f,
                                                   const InstallChoices& c);

// The request of the run from the flags and the choices; current is this
// program's version.
framework::InstallRequest InstallRequestFrom(const InstallFlags& f, const InstallChoices& c,
                                             const kitchannel::KitChannelChoice& channel,
                                             const std::string& current, bool yes);

// A fresh reset of a project that one of its targets still keeps in that
// runtime's nested legacy layout: the layout is migrated by a forced
// install before the reset is planned.
bool NeedsLegacyLayoutMigration(const framework::InstallRequest& p);

// The request of that migration: the same kit and targets, forced,
// confirmed, without the reset.
framework::InstallRequest LegacyLayoutMigrationRequest(const framework::InstallRequest& fresh);

}  // namespace zv::kitengine
