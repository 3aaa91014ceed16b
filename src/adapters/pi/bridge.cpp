/*
 * Deletes a kit's index.ts only once its path has passed validation and its bytes equal the
 * built-in module text.
 */
#include "adapters/pi/bridge.h"

#include "adapters/pi/paths.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::pi {

Error RetireInactiveBridge(const std::string& anchor, const std::string& extension_root) {
  const std::string target = pathx::Join({extension_root, std::string(kBridgeModuleFileName)});
  // Comes before the read, so a rejected path is neither read nor removed here.
  if (Error e = ValidateExtensionPath(anchor, extension_root, target)) return e;
  auto data = fsutil::ReadFile(target);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return {};
    return Errorf("pi emitter: inspect {}: {}", strutil::Quote(target), data.error());
  }
  if (*data != HookBridgeModule()) return {};
  auto root = fsutil::Root::Open(extension_root);
  Error e = root.ok() ? root->Remove(kBridgeModuleFileName) : root.error();
  // The file or its folder can vanish after the read above; either way the bridge is gone, so that
  // counts as success.
  if (e && !fsutil::IsNotExist(e))
    return Errorf("pi emitter: retire inactive hook bridge {}: {}", strutil::Quote(target), e);
  return {};
}

}  // namespace zv::pi
