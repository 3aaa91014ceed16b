// The secret keys that make this installation a device of a synced vault:
// the device's own key triple and, per vault, the vault keys by key epoch.
//
// Every backend implements Keystore. The backend is pinned when sync is
// enabled (the same word as the secrets store's backend) and opened by that
// word: "keychain" keeps each key as an entry of the operating system's
// credential store, "file" keeps them all in keys.age sealed to the secrets
// store's file vault, "memory" only for the package's tests. A keystore
// value holds nothing open between operations; changes are ordered across
// processes by keystore.lock, while reads take no lock (every backend
// replaces an entry or the file in one atomic step). Stored forms are
// canonical, so a tampered entry is caught, not repaired; key buffers are
// zeroed when dropped.
//
// Design: docs/design/secrets.md
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::secrets {
class PassphraseCache;
class VaultSealer;
}  // namespace zv::secrets

namespace zv::keystore {

const Error& ErrInvalidKeystoreConfig();  // "keystore: invalid configuration"
const Error& ErrInvalidKeyMaterial();     // "keystore: invalid key material"
const Error& ErrNoChange();               // "keystore: no change"
const Error& ErrNoDeviceKeys();           // "keystore: no device keys"
const Error& ErrNotKeystoreBackend();     // "keystore: not a keystore backend"
const Error& ErrStoredKeysUnreadable();   // "keystore: stored keys cannot be read"
const Error& ErrStoredKeysMismatch();  // "keystore: stored keys do not match the pinned keystore"

// Every key is this many bytes.
inline constexpr size_t kKeyBytes = 32;

// This device's secret keys; each exactly 32 bytes and not all zero.
struct DeviceSecrets {
  std::string SignSeed;  // Ed25519 signing seed: its public key names the device
  std::string KxSecret;  // X25519 key-exchange secret: vault keys are wrapped to it
  std::string LSK;       // local state key: keys the local name map's MACs

  ~DeviceSecrets();  // zeroes the keys
};

// One vault's keys by key epoch (1 to 2^53 - 1), each 32 bytes; the keys
// are zeroed when the map goes, and an assignment hands the replaced keys
// to a temporary that zeroes them too.
class VaultKeys : public std::map<int64_t, std::string> {
 public:
  using std::map<int64_t, std::string>::map;
  VaultKeys() = default;
  VaultKeys(const VaultKeys&) = default;
  VaultKeys(VaultKeys&&) = default;
  VaultKeys& operator=(const VaultKeys& o) {
    VaultKeys copy(o);
    swap(copy);
    return *this;
  }
  VaultKeys& operator=(VaultKeys&& o) noexcept {
    swap(o);
    return *this;
  }
  ~VaultKeys();  // zeroes the keys
};

// The key storage contract. Loads return copies; callers never share
// storage with a keystore. Every operation checks its arguments before it
// touches storage.
class Keystore {
 public:
  virtual ~Keystore() = default;
  // Nothing stored is success.
  virtual Error DeleteDevice(const ctx::Context& ctx) = 0;
  // A vault without keys is success.
  virtual Error DeleteVault(const ctx::Context& ctx, std::string_view vault_id) = 0;
  // ErrNoDeviceKeys itself, not wrapped, when no device is stored.
  virtual Result<DeviceSecrets> LoadDevice(const ctx::Context& ctx) = 0;
  // Empty when the vault has no keys.
  virtual Result<VaultKeys> LoadVaultKeys(const ctx::Context& ctx, std::string_view vault_id) = 0;
  // Replaces any stored triple.
  virtual Error SaveDevice(const ctx::Context& ctx, const DeviceSecrets& secrets) = 0;
  // The same key again for an epoch is success with no change; another key
  // for a held epoch fails with ErrStoredKeysMismatch and keeps the first.
  virtual Error SaveVaultKey(const ctx::Context& ctx, std::string_view vault_id, int64_t epoch,
                             std::string_view key) = 0;
};

struct DeviceAndVaultKeys {
  DeviceSecrets Device;
  VaultKeys Vault;
};

// Offered by a backend whose one read serves both loads (the file backend:
// one decryption of keys.age, at most one passphrase prompt).
class DeviceAndVaultKeysLoader {
 public:
  virtual ~DeviceAndVaultKeysLoader() = default;
  // Formerly `loadDeviceAndVaultKeys`.
  virtual Result<DeviceAndVaultKeys> LoadBothKeys(const ctx::Context& ctx,
                                                  std::string_view vault_id) = 0;
};

// The options of Open.
struct Config {
  std::string Backend;    // "keychain" or "file"
  std::string InstallID;  // 16 bytes as unpadded base64url: scopes the entries to one sync setup
  std::string Dir;        // absolute: holds keystore.lock and, for the file backend, keys.age
  // The secrets store's vault sealer and passphrase cache, not owned; both
  // must outlive the keystore. The file backend needs both.
  secrets::VaultSealer* Vault = nullptr;
  secrets::PassphraseCache* Passphrase = nullptr;

 private:
  // Admits the in-process backend "memory"; only the package's own code
  // sets it (AdmitMemoryBackend in backends.h).
  bool allowMemoryBackend = false;
  friend void AdmitMemoryBackend(Config& cfg);
  friend Result<std::shared_ptr<Keystore>> Open(const Config& cfg);
};

// The file names inside a keystore directory.
inline constexpr std::string_view kLockFileName = "keystore.lock";
inline constexpr std::string_view kKeyFileName = "keys.age";
// How long a change of stored keys waits for keystore.lock.
inline constexpr std::chrono::seconds kChangeLockWait{20};

// The keystore of the backend named by cfg.Backend (compared exactly). It
// reads no keys, unlocks nothing and creates no file; its only look at the
// file system is whether keys.age exists beside a backend other than "file".
Result<std::shared_ptr<Keystore>> Open(const Config& cfg);

// A fresh install id: 16 random bytes as unpadded base64url.
Result<std::string> NewInstallID();

// The device secrets and one vault's keys: one read where the backend
// offers it, else LoadDevice and, if that succeeds, LoadVaultKeys. The first
// error comes back unchanged.
Result<DeviceAndVaultKeys> LoadDeviceAndVaultKeys(const ctx::Context& ctx, Keystore& keys,
                                                  std::string_view vault_id);

// Deletes a file keystore's keys.age (sync purged from the device); the
// directory and keystore.lock stay.
Error RemoveFileKeystore(const ctx::Context& ctx, const std::string& dir);

// The keystore lock: makes dir (0700) when missing, takes keystore.lock in
// it exclusively (one attempt, then every 25 ms until wait runs out or the
// context ends), runs fn and releases the lock on every way out.
Error WithDirLockWait(const ctx::Context& ctx, const std::string& dir,
                      std::chrono::nanoseconds wait, const std::function<Error()>& fn);

}  // namespace zv::keystore
