// `secrets sync rotate-recovery`: a new recovery key (and, when asked, a new
// vault password) handed out in a new kit before the rotation is sent, the
// first recovery bundle of a vault that has none, or with --resume the
// rotation a stopped run prepared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_views.h"

namespace zv::secretscmd {

std::unique_ptr<cmdtree::Command> NewSyncRotateRecoveryCmd();

class SyncRotateRecoveryVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.sync.rotate_recovery"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  int64_t bundleSeq = 0, membershipSeq = 0;
  bool firstBundle = false;
  std::string recoveryKitPath;
};

}  // namespace zv::secretscmd
