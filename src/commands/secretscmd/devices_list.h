// `zv secrets devices list`: the vault's current devices from the
// membership this device last verified, after one sync cycle with
// --refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/secretsync/members.h"

namespace zv::secretscmd {

struct DeviceRow {
  std::string deviceID, shortID;
  std::optional<std::string> label;  // none when this device keeps no label for it
  std::string role, kind;
  bool saysBrowser = false, thisDevice = false, addedByRecovery = false;
  int64_t addedSeq = 0;
  static DeviceRow From(const secretsync::DeviceInfo& d);
  json::Value ToJSON() const;
  std::string Line() const;
};

class DevicesListVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.devices.list"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  std::vector<DeviceRow> devices;
};

std::unique_ptr<cmdtree::Command> NewDevicesListCmd();

}  // namespace zv::secretscmd
