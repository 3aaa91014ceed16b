// `zv secrets members remove`: takes a member account and every device it
// holds out of a shared vault and rotates the vault key, after the checks
// that need no signature (the vault kind, membership, this device's own
// account) and a confirmation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_views.h"

namespace zv::secretscmd {

struct MembersRemoveResult {
  std::string account;
  std::vector<std::string> deviceIDs;  // short ids of the removed devices
  int64_t keyEpoch = 0;
  int64_t needsRotateCount = 0;
  int64_t bundleSeq = 0;
  std::string recoveryKitPath;
};

class MembersRemoveVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.members.remove"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  MembersRemoveResult result;
  std::vector<std::string> refs;  // stored names of the secrets to rotate; text only
};

std::unique_ptr<cmdtree::Command> NewMembersRemoveCmd();

}  // namespace zv::secretscmd
