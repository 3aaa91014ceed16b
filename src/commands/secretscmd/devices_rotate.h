// `zv secrets devices rotate`: replaces this device's signing and
// key-exchange keys. The new identity waits in the staging keystore until
// the old one has added it, the home has switched to it, and it has retired
// the old identity behind a vault-key rotation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_views.h"

namespace zv::secretscmd {

struct DevicesRotateResult {
  std::string oldDeviceID, deviceID;
  int64_t keyEpoch = 0;
  int64_t needsRotateCount = 0;
  std::string recoveryKitPath;
};

class DevicesRotateVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.devices.rotate"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  DevicesRotateResult result;
  std::vector<std::string> refs;
};

std::unique_ptr<cmdtree::Command> NewDevicesRotateCmd();

}  // namespace zv::secretscmd
