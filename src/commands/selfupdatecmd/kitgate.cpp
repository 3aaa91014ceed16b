/*
 * Turns a kit's version requirement into options for the shared lifecycle gate and returns its
 * verdict unchanged. Calls made through the preflight's slot arrive here once
 * InstallKitPreflightGate has run.
 */
#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "state/binarylifecycle/binarylifecycle.h"

namespace zv::selfupdatecmd {

Error EnsureKitLifecycleCLI(const ctx::Context& ctx, const kitpreflight::LifecycleCLIRequest& req) {
  binaryupdate::LifecycleOptions o;
  o.CurrentVersion = req.currentVersion;
  o.RequiredVersion = req.requiredVersion;
  o.AllowOfflineFallback = true;
  o.Mode = "kit-only";
  o.Channel = req.channel;
  o.Args = req.continuationArgs;
  return binarylifecycle::EnsureLifecycleCLI(ctx, o);
}

void InstallKitPreflightGate() { kitpreflight::SelfUpdateSlot() = EnsureKitLifecycleCLI; }


}  // namespace zv::selfupdatecmd
