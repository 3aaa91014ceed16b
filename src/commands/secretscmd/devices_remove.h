// `zv secrets devices remove`: takes another device out of the vault,
// rotates the vault key so it cannot read later writes, reseals the
// recovery bundle, and names the synced secrets that device could read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_views.h"

namespace zv::secretscmd {

struct DevicesRemoveResult {
  std::string deviceID;  // empty when a resume removed none
  std::string account;   // the member account whose removal a resume finished
  int64_t keyEpoch = 0;
  int64_t needsRotateCount = 0;
  int64_t bundleSeq = 0;
  std::string recoveryKitPath;
};

class DevicesRemoveVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.devices.remove"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  DevicesRemoveResult result;
  std::vector<std::string> refs;  // stored names of the secrets to rotate; text only
};

// A flag error of a word that is meant as a device id prefix beginning
// with '-' gets the hint to put it after --; then the parent's hook.
Error DashPrefixFlagError(cmdtree::Command& cmd, const Error& err);

std::unique_ptr<cmdtree::Command> NewDevicesRemoveCmd();

}  // namespace zv::secretscmd
