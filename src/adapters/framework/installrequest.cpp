/*
 * Picks the first label that fits, so a build-only request that also refreshes reads "build-only".
 */
#include "adapters/framework/installrequest.h"

namespace zv::framework {

std::string InstallLifecycleIntent(const InstallRequest& p) {
  if (!p.installLifecycleIntent.empty()) return p.installLifecycleIntent;
  if (p.buildOnly) return "build-only";
  if (p.refresh) return "refresh";
  return "normal";
}

}  // namespace zv::framework
