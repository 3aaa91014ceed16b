/*
 * Turns a run's request into the kit engine's refresh parameters for a kit at a location, then
 * refreshes that kit for one runtime. RefreshGlobalKitRuntime builds the kit's own parameters,
 * adds those of the other kits planned for the runtime, and returns the row RefreshKitRuntime
 * makes of them. Nothing is kept between calls; the request's callbacks supply what differs per
 * kit and location.
 */
#include "kits/kitupdate/globalrefresh.h"

#include "kits/kitupdate/kitrefresh.h"

namespace zv::kitupdate {

namespace {

kitchannel::KitChannelChoice ChannelAt(const GlobalRefreshRequest& req, const std::string& kit,
                                       const std::string& location) {
  // An unset channelAt must not be called: an empty std::function throws, so a default choice
  // stands in.
  return req.channelAt ? req.channelAt(kit, location) : kitchannel::KitChannelChoice{};
}

}  // namespace

kitengine::RefreshInstalledKitParams GlobalRefreshParams(const std::string& kit,
                                                         const std::string& location,
                                                         const GlobalRefreshRequest& req) {
  kitengine::RefreshInstalledKitParams out;
  out.KitName = kit;
  out.Targets = {req.runtime};
  out.Global = true;
  out.ForbidTakeover = true;
  out.KitsDir = req.kitsDir;
  out.RegistryURL = req.registryURL;
  out.Version = req.version;
  out.CurrentVersion = req.cliVersion;
  out.AllowLegacyCodexMigration = req.allowLegacyCodexMigration;
  out.NoBackup = req.noBackup;
  out.Channel = ChannelAt(req, kit, location).channel;
  // The registry serves the kits it released: a kit whose install at this
  // location was never taken from the registry refreshes from its local
  // kits source, even in a remote run.
  out.Remote = req.remote && req.kitChannelReceipt && req.kitChannelReceipt(kit, location).Present;
  return out;
}

GlobalKitUpdateResult RefreshGlobalKitRuntime(const ctx::Context& ctx, const std::string& kit,
                                              const std::string& location,
                                              const std::vector<GlobalRuntimeKit>& plan_kits,
                                              const GlobalRefreshRequest& req) {
  kitchannel::KitChannelChoice ch = ChannelAt(req, kit, location);
  KitRuntimeRefresh r;
  r.params = GlobalRefreshParams(kit, location, req);
  // Each co-refreshed kit gets parameters from its own location, so its channel and its remote or
  // local source may differ from the main kit's. The main kit is left out by KitID alone, whatever
  // its location.
  for (const GlobalRuntimeKit& other : plan_kits) {
    if (other.KitID == kit) continue;
    r.params.CoRefresh.push_back(GlobalRefreshParams(other.KitID, other.Location, req));
  }
  r.location = location;
  r.channel = ch.channel;
  r.channelSource = ch.source;
  r.channelWarning = ch.warning;
  r.rerunPrefix = "--global ";
  r.refresh = req.refresh;
  return RefreshKitRuntime(ctx, req.redactor, r);
}

}  // namespace zv::kitupdate
