// The global update's refresh of one kit at one location: the parameters
// of the kit and of the kits refreshed with it, through the update's hooks.
#include "commands/updatecmd/update.h"

namespace zv::updatecmd {

kitengine::RefreshInstalledKitParams GlobalRefreshParams(const std::string& kit,
                                                      const std::string& location,
                                                      const std::string& runtime, bool remote,
                                                      const GlobalUpdateParams& p) {
  kitengine::RefreshInstalledKitParams out;
  out.KitName = kit;
  out.Targets = {runtime};
  out.Global = true;
  out.ForbidTakeover = true;
  out.KitsDir = p.kitsDir;
  out.RegistryURL = p.registryURL;
  out.Version = p.version;
  out.CurrentVersion = p.cliVersion;
  out.AllowLegacyCodexMigration = p.force;
  out.NoBackup = p.noBackup;
  out.Channel = p.ResolveKitChannelAt(kit, location).channel;
  // The registry serves the kits it released: a kit whose install at this
  // location was never taken from the registry refreshes from its local
  // kits source, even in a remote run.
  out.Remote = remote && HooksSlot().kitChannelReceipt(kit, location).Present;
  return out;
}

kitupdate::GlobalKitUpdateResult RefreshGlobalKitRuntime(
    const ctx::Context& ctx, const std::string& kit, const std::string& location,
    const std::vector<GlobalRuntimeKit>& plan_kits, const GlobalRefreshRequest& req) {
  const GlobalUpdateParams& p = *req.params;
  kitchannel::KitChannelChoice ch = p.ResolveKitChannelAt(kit, location);
  kitupdate::KitRuntimeRefresh r;
  r.params = GlobalRefreshParams(kit, location, req.runtime, req.remote, p);
  for (const GlobalRuntimeKit& other : plan_kits) {
    if (other.KitID == kit) continue;
    r.params.CoRefresh.push_back(
        GlobalRefreshParams(other.KitID, other.Location, req.runtime, req.remote, p));
  }
  r.location = location;
  r.channel = ch.channel;
  r.channelSource = ch.source;
  r.channelWarning = ch.warning;
  r.rerunPrefix = "--global ";
  r.refresh = HooksSlot().refreshInstalledKit;
  return kitupdate::RefreshKitRuntime(ctx, req.redactor, r);
}

}  // namespace zv::updatecmd
