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

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/secretsync/recover.h"

namespace zv::secretscmd {

std::unique_ptr<cmdtree::Command> NewSyncRecoverCmd();

// The three labelled lines of a recovery kit; the key's text is zeroed
// when the record goes away.
struct ParsedKit {
  std::string origin, vaultID, key;
  ParsedKit() = default;
  ParsedKit(const ParsedKit&) = default;
  ParsedKit(ParsedKit&&) = default;
  ParsedKit& operator=(const ParsedKit&) = default;
  ParsedKit& operator=(ParsedKit&&) = default;
  ~ParsedKit() { Wipe(key); }
};
Result<ParsedKit> ParseRecoveryKit(std::string_view label, std::string_view text);

// Reads the kit file (at most the secret input limit) and parses it; the
// bytes read are zeroed. flag names the input in refusals.
Result<ParsedKit> ReadRecoveryKitFile(std::string_view flag, const std::string& path);

// The vault a recovery targets and where this device stands with it.
struct RecoverTarget {
  std::string vaultID, vaultOrigin, registry, installID;
  ParsedKit kit;
  bool resumed = false;  // a recovery of this vault is pending here
};
// kit: what the kit file names (empty without one); vault_id and
// vault_origin as asked for. Refuses a home that already syncs (unless it
// is recovering this vault), another vault's recovery in progress, and a
// kit of another vault or origin.
Result<RecoverTarget> ResolveRecoverTarget(const ctx::Context& ctx, const SyncEnv& env,
                                           ParsedKit kit, const std::string& vault_id,
                                           const std::string& vault_origin);
// Opens the store (as req asks) and the keystore of the target's install
// and runs the recovery (or resumes it) with the caller's secrets, removal
// choices and kit writer in ro; the engine it hands back is closed here.
Error RecoverOnto(const ctx::Context& ctx, const OpenRequest& req, SyncEnv& env,
                  const RecoverTarget& t, secretsync::RecoverOptions& ro,
                  secretsync::RecoverResult& res);
// Completed without any error, and the first sync left no change of this
// device unsent ("rekey_pending" or "push_refused").
bool RecoveryChangesSent(bool failed, const secretsync::RecoverResult& res);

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
