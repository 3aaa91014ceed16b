// `zv secrets devices add`: this device's side of joining a vault the
// account already syncs. The first run makes the device keys and prints a
// join code; the run with --offer shows the 6-digit code, waits for the
// approving device and downloads the vault; --cancel throws the pending
// join and its keys away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_views.h"

namespace zv::secretscmd {

inline constexpr size_t kDeviceLabelMax = 64;

// The host name's printable ASCII bytes, at most 64 of them; "device" when
// none is left.
std::string DeviceLabelFrom(std::string_view host);
// DeviceLabelFrom of the kernel's node name (uname, so no name service is
// asked); "device" when it cannot be read.
std::string DefaultDeviceLabel();

struct DevicesAddResult {
  std::string status;  // "awaiting_offer", "joined" or "cancelled"
  std::string joinCode, vaultID, deviceID;
  std::optional<int64_t> membershipSeq;
  std::vector<SyncItem> attention;
};

class DevicesAddVM : public SyncLinesVM {
 public:
  explicit DevicesAddVM(DevicesAddResult r) : result(std::move(r)) {}
  std::string Kind() const override { return "secrets.devices.add"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  DevicesAddResult result;
};

std::unique_ptr<cmdtree::Command> NewDevicesAddCmd();

}  // namespace zv::secretscmd
