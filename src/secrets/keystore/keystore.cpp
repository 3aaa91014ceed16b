/*
 * Turns a Config into a running keystore and holds the helpers the backends share. Open validates
 * the install id and directory first, then picks the backend by its exact word; for a backend
 * other than "file" it also refuses a directory that already holds a key file.
 * LoadDeviceAndVaultKeys works on whichever keystore came out, and WithDirLockWait is the lock the
 * keychain backend wraps around its changes. The destructors here zero key buffers when their
 * holders go.
 */
#include "secrets/keystore/keystore.h"

#include <sodium.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "secrets/keystore/backends.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/keyring.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/readers.h"

namespace zv::keystore {

// sodium_memzero, not memset: the compiler may drop a plain store to
// memory that is freed right after.
DeviceSecrets::~DeviceSecrets() {
  for (std::string* k : {&SignSeed, &KxSecret, &LSK}) sodium_memzero(k->data(), k->size());
}

VaultKeys::~VaultKeys() {
  for (auto& entry : *this) sodium_memzero(entry.second.data(), entry.second.size());
}

void AdmitMemoryBackend(Config& cfg) { cfg.allowMemoryBackend = true; }

std::string KeyFilePath(const std::string& dir) { return pathx::Join({dir, kKeyFileName}); }

Error RefuseForeignKeyFile(const std::string& dir) {
  const std::string path = KeyFilePath(dir);
  // Lstat looks at the name itself, so even a symbolic link with no target counts as present. A
  // failed look is an error rather than "absent", since keys might be there.
  auto info = fsutil::LstatIfPresent(path);
  if (!info.ok()) return Errorf("keystore: inspect {}: {}", path, info.error());
  if (!info->has_value()) return {};
  return Errorf("{}: {} holds file keystore keys but the pinned backend is not {}",
                ErrStoredKeysMismatch(), path, "file");
}

Result<std::shared_ptr<Keystore>> Open(const Config& cfg) {
  // Sixteen bytes are 128 bits, which at 6 bits a character makes 22 base64url characters without
  // padding.
  if (zvv1::ValidateID(cfg.InstallID))
    return Errorf("{}: install id is not {} base64url bytes", ErrInvalidKeystoreConfig(), 16);
  if (cfg.Dir.empty() || !pathx::IsAbs(cfg.Dir))
    return Errorf("{}: keystore directory must be an absolute path", ErrInvalidKeystoreConfig());
  // Everything below uses the cleaned path. The memory backend looks keystores up by this exact
  // string, so two spellings of one directory would otherwise give two keystores.
  const std::string dir = pathx::Clean(cfg.Dir);
  if (cfg.Backend == "keychain") {
    if (Error e = RefuseForeignKeyFile(dir)) return e;
    return NewKeychainKeystore(cfg.InstallID, dir, secrets::SecretServiceKeyRing());
  }
  if (cfg.Backend == "file") {
    if (cfg.Vault == nullptr)
      return Errorf("{}: the file keystore needs the file vault it is sealed to",
                    ErrInvalidKeystoreConfig());
    if (cfg.Passphrase == nullptr)
      return Errorf("{}: the file keystore needs the vault passphrase source",
                    ErrInvalidKeystoreConfig());
    return NewFileKeystore(cfg.InstallID, dir, cfg.Vault, cfg.Passphrase);
  }
  if (cfg.Backend == "memory") {
    // The private flag is needed besides the word, so a configuration that merely says "memory" is
    // turned away.
    if (!cfg.allowMemoryBackend)
      return Errorf("{}: {} is for tests only", ErrNotKeystoreBackend(),
                    strutil::Quote(cfg.Backend));
    if (Error e = RefuseForeignKeyFile(dir)) return e;
    return OpenMemoryKeystore(dir, cfg.InstallID);
  }
  // Also reached by an empty word or one in other letter case, as there is no default backend.
  return Errorf("{}: {}; the pinned keystore backend must be {} or {}", ErrNotKeystoreBackend(),
                strutil::Quote(cfg.Backend), "keychain", "file");
}

Result<std::string> NewInstallID() {
  // libsodium's source is the kernel's getrandom; it aborts the process
  // rather than hand out weak bytes, so there is no failure to report.
  return zvv1::RandomID();
}

Result<DeviceAndVaultKeys> LoadDeviceAndVaultKeys(const ctx::Context& ctx, Keystore& keys,
                                                  std::string_view vault_id) {
  // The combined read is an optional second interface, found at run time; a backend that lacks it
  // needs no change and takes the two separate loads.
  if (auto* both = dynamic_cast<DeviceAndVaultKeysLoader*>(&keys))
    return both->LoadBothKeys(ctx, vault_id);
  auto device = keys.LoadDevice(ctx);
  if (!device.ok()) return device.error();
  auto vault = keys.LoadVaultKeys(ctx, vault_id);
  if (!vault.ok()) return vault.error();
  // DeviceSecrets declares a destructor and so has no move constructor: its keys are copied here,
  // and the source zeroes its own copy. VaultKeys really moves.
  return DeviceAndVaultKeys{std::move(device).value(), std::move(vault).value()};
}

Error WithDirLockWait(const ctx::Context& ctx, const std::string& dir,
                      std::chrono::nanoseconds wait, const std::function<Error()>& fn) {
  // The lock file lives inside dir, so the directory has to exist before the lock can be taken.
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Errorf("keystore: create {}: {}", dir, e);
  auto lock = lockhome::AcquirePath(ctx, pathx::Join({dir, kLockFileName}), wait);
  if (!lock.ok()) return Errorf("keystore: acquire keystore lock: {}", lock.error());
  // The lock stays held by the local variable until fn has returned, and fn's error is passed on
  // unchanged.
  return fn();
}

}  // namespace zv::keystore
