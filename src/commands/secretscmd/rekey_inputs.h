// What the commands that take devices out of the vault and rotate its key
// (devices remove, devices rotate, members remove) share once the engine
// is open: the confirmation, the sign-in that may use the recovery path,
// the secrets that reseal the recovery bundle, and handing those secrets
// to the engine's options so that every copy is zeroed on every way out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "commands/secretscmd/sync_inputs.h"

namespace zv::secretscmd {

// What every rekey command reads beside its own words.
struct RekeyFlags {
  BundleSecretFlags secrets;
  bool resume = false;
  std::chrono::nanoseconds waitLock{0};
};

// --wait-lock and the bundle secrets into o, read once the command's own
// refusals have passed; each refusal is exit 2 under the command's name.
Error ReadRekeyLockAndSecrets(cmdtree::Command& cmd, std::string_view command, RekeyFlags& o);

// The bundle-secret flags, --resume with its help line, and --wait-lock,
// in the order the help lists them.
void RegisterRekeyFlags(cmdtree::Command& cmd, const char* resume_help);

// Asks the question (--yes skips it), makes sure of a sign-in that may
// reseal the recovery bundle, then reads the bundle secrets. A kit file
// claimed by the read is removed again when the result goes away unwritten.
Result<BundleSecrets> ConfirmForRekey(cmdtree::Command& cmd, std::string_view command,
                                      const flags::UniversalFlags& uf, const BundleSecretFlags& f,
                                      const std::string& registry, const std::string& question);

// Copies the secrets into one of the engine's removal options (password,
// recovery key, new-key switch and, with a new key, the kit writer) and
// zeroes those copies when it goes away. The secrets must outlive it.
template <class Options>
class RekeySecretsIn {
 public:
  RekeySecretsIn(Options& o, BundleSecrets& s, const Console& con) : o_(o) {
    o_.Password = s.password;
    o_.NewRecoveryKey = s.newKey;
    if (s.newKey) {
      o_.WriteKit = s.WriteKit(con);
    } else {
      o_.RecoveryKey = s.recoveryKey;
    }
  }
  ~RekeySecretsIn() {
    Wipe(o_.Password);
    if (o_.RecoveryKey) Wipe(*o_.RecoveryKey);
  }
  RekeySecretsIn(const RekeySecretsIn&) = delete;
  RekeySecretsIn& operator=(const RekeySecretsIn&) = delete;

 private:
  Options& o_;
};

// The path a new recovery kit was written to; empty when none was.
std::string WrittenKitPath(const BundleSecrets& s);

// "new recovery kit: <path>; the old kit no longer works".
std::string KitLine(const std::string& path);

}  // namespace zv::secretscmd
