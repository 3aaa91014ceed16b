// `secrets sync recover`: the vault restored onto a fresh device from the
// vault password or the recovery key, the other devices removed, the vault
// key and the recovery key replaced and a new kit handed out; run again, it
// resumes a stopped recovery of the same vault.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/secretsync/recover.h"

namespace zv::secretscmd {

std::unique_ptr<cmdtree::Command> NewSyncRecoverCmd();

// The three labelled lines of a recovery kit.
struct ParsedKit {
  std::string origin, vaultID, key;
};
Result<ParsedKit> ParseRecoveryKit(std::string_view label, std::string_view text);

// "rotate these ..." lines for the secrets a removed device could read.
std::vector<std::string> NeedsRotateLines(size_t count, const std::vector<std::string>& names);

class SyncRecoverVM : public SyncLinesVM {
 public:
  std::string Kind() const override { return "secrets.sync.recover"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  std::string vaultID, deviceID, recoveryKitPath;
  std::vector<std::string> removed, refs;
  int64_t keyEpoch = 0, restored = 0;
  size_t needsRotate = 0;
  std::vector<SyncItem> attention;
  bool kitShown = false, completed = false, changesSent = false;
};

}  // namespace zv::secretscmd
