// The keychain backend: every key of one install as an entry of the
// operating system's credential store, service "zolvane", accounts under
// "zvv1/<install id>/": the device entry, and per vault an epoch index and
// one entry per key epoch. The index is written before the key entry it
// lists, so an interrupted save leaves an indexed epoch without its key
// (reported until the save is repeated) rather than a key entry nothing
// lists, which no delete would ever find.
#include <sodium.h>

#include <algorithm>

#include "secrets/keystore/backends.h"
#include "secrets/keystore/encoding.h"
#include "secrets/secrets/keyring.h"
#include "secrets/zvv1/cjson.h"

namespace zv::keystore {
namespace {

// The service and an account together address an entry. The other three strings only label entries
// in error messages, so rewording them moves no stored key, while changing the service would hide
// every entry already saved.
constexpr std::string_view kService = "zolvane";
constexpr std::string_view kDeviceEntry = "device keys";
constexpr std::string_view kIndexEntry = "vault key index";
constexpr std::string_view kKeyEntry = "vault key";

// An entry's text, wiped when dropped: entries hold key texts.
struct EntryText {
  std::string text;
  ~EntryText() { sodium_memzero(text.data(), text.size()); }
};

// Reports absence apart from failure: a missing entry leaves found false with no error, and
// LoadVaultKeys and SaveVaultKey each decide what that means.
struct Found {
  std::string key;
  bool found = false;
  ~Found() { sodium_memzero(key.data(), key.size()); }
};

// Keeps no keys of its own: each operation goes back to the credential store. Saves and deletes
// run inside WithDirLockWait, because a vault's index and its key entries are separate entries
// that must change together. Loads run without the lock, except when an indexed key turns out to
// be missing.
class KeychainKeystore : public Keystore {
 public:
  KeychainKeystore(const std::string& install_id, std::string dir,
                   std::shared_ptr<secrets::KeyRing> store)
      : prefix_("zvv1/" + install_id + "/"), dir_(std::move(dir)), store_(std::move(store)) {}

  Result<DeviceSecrets> LoadDevice(const ctx::Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    EntryText entry;
    auto found = Get(DeviceAccount(), kDeviceEntry, &entry.text);
    if (!found.ok()) return found.error();
    if (!*found) return ErrNoDeviceKeys();
    return DecodeDeviceEntry(entry.text);
  }

  Error SaveDevice(const ctx::Context& ctx, const DeviceSecrets& secrets) override {
    // Checking and encoding come before the lock, so bad key material fails at once and leaves the
    // stored triple as it was.
    if (Error e = ValidateDevice(secrets.SignSeed, secrets.KxSecret, secrets.LSK)) return e;
    auto encoded = EncodeDeviceEntry(secrets);
    if (!encoded.ok()) return encoded.error();
    EntryText entry{std::move(encoded).value()};
    return WithDirLockWait(ctx, dir_, kChangeLockWait,
                           [&] { return Set(DeviceAccount(), kDeviceEntry, entry.text); });
  }

  Error DeleteDevice(const ctx::Context& ctx) override {
    return WithDirLockWait(ctx, dir_, kChangeLockWait,
                           [&] { return Remove(DeviceAccount(), kDeviceEntry); });
  }

  Result<VaultKeys> LoadVaultKeys(const ctx::Context& ctx, std::string_view vault_id) override {
    if (Error e = ValidateVaultID(vault_id)) return e;
    if (ctx.Done()) return ctx.Err();
    auto epochs = ReadEpochIndex(vault_id);
    if (!epochs.ok()) return epochs.error();
    VaultKeys out;
    // The index alone decides which epochs are read; a key entry it doesn't list would not be seen
    // here.
    for (int64_t epoch : *epochs) {
      Found key;
      if (Error e = ReadVaultKey(vault_id, epoch, &key)) return e;
      if (!key.found) {
        // A missing key is not yet an error: this read holds no lock and may have caught a save or
        // a delete halfway. If a save has finished by the second look, key is filled and the epoch
        // is added as usual.
        if (Error e = SettleMissingEntry(ctx, vault_id, epoch, &key)) return e;
        if (!key.found) continue;  // no longer indexed
      }
      // The map takes its own copy. The one in key is zeroed at the end of this pass, the map's
      // when the VaultKeys goes.
      out.emplace(epoch, key.key);
    }
    return out;
  }

  Error SaveVaultKey(const ctx::Context& ctx, std::string_view vault_id, int64_t epoch,
                     std::string_view key) override {
    if (Error e = ValidateVaultRef(vault_id, epoch)) return e;
    if (Error e = ValidateKey("vault key", key)) return e;
    // The lock spans the whole read, compare and write. Without it, two saves could both read
    // index [1], then write [1,2] and [1,3], and the later write would drop the other's epoch.
    return WithDirLockWait(ctx, dir_, kChangeLockWait, [&]() -> Error {
      Found held;
      // The held key is compared before anything is written, so a conflicting key leaves both
      // index and entry untouched.
      if (Error e = ReadVaultKey(vault_id, epoch, &held)) return e;
      if (held.found && !SameKey(held.key, key))
        return Errorf("{}: a different vault key is already stored for epoch {}",
                      ErrStoredKeysMismatch(), epoch);
      auto epochs = ReadEpochIndex(vault_id);
      if (!epochs.ok()) return epochs.error();
      // With index [1,2], saving epoch 3 writes [1,2,3] and then the key entry. If the save stops
      // between the two, repeating it finds 3 already listed, skips the index and writes just the
      // key.
      if (std::find(epochs->begin(), epochs->end(), epoch) == epochs->end()) {
        epochs->push_back(epoch);
        auto index = EncodeEpochIndex(*epochs);
        if (!index.ok()) return index.error();
        if (Error e = Set(IndexAccount(vault_id), kIndexEntry, *index)) return e;
      }
      // Comes after the index step on purpose: a key that is stored but not listed gets its epoch
      // back in the index, and the key entry itself is not rewritten.
      if (held.found) return {};
      EntryText text{zvv1::B64Encode(key)};
      return Set(KeyAccount(vault_id, epoch), kKeyEntry, text.text);
    });
  }

  Error DeleteVault(const ctx::Context& ctx, std::string_view vault_id) override {
    if (Error e = ValidateVaultID(vault_id)) return e;
    return WithDirLockWait(ctx, dir_, kChangeLockWait, [&]() -> Error {
      auto epochs = ReadEpochIndex(vault_id);
      if (!epochs.ok()) return epochs.error();
      // Keys go first and the index last. If a removal fails midway, the index still lists every
      // epoch, so a repeated delete finds the rest; Remove accepts the entries that are already
      // gone.
      for (int64_t epoch : *epochs)
        if (Error e = Remove(KeyAccount(vault_id, epoch), kKeyEntry)) return e;
      return Remove(IndexAccount(vault_id), kIndexEntry);
    });
  }

 private:
  std::string DeviceAccount() const { return prefix_ + "device"; }
  std::string IndexAccount(std::string_view vault_id) const {
    return prefix_ + "vk/" + std::string(vault_id) + "/epochs";
  }
  // Epoch 3 of a vault becomes "zvv1/<install id>/vk/<vault id>/3". The last part is a decimal
  // number, so it can't collide with the index account, which ends in "epochs".
  std::string KeyAccount(std::string_view vault_id, int64_t epoch) const {
    return prefix_ + "vk/" + std::string(vault_id) + "/" + std::to_string(epoch);
  }

  // Whether the entry exists; its value goes to *value. Failures name the
  // entry by what it holds, never by its account.
  Result<bool> Get(const std::string& account, std::string_view what, std::string* value) {
    auto got = store_->Get(kService, account);
    if (!got.ok()) {
      // Only the not-found error means absent. Any other failure is passed on, so a store that
      // can't answer is not mistaken for one without keys.
      if (errors::Is(got.error(), secrets::ErrKeyRingNotFound())) return false;
      return Errorf("keystore: keychain read {}: {}", what, got.error());
    }
    *value = std::move(got).value();
    return true;
  }

  Error Set(const std::string& account, std::string_view what, std::string_view value) {
    if (Error e = store_->Set(kService, account, value))
      return Errorf("keystore: keychain write {}: {}", what, e);
    return {};
  }

  Error Remove(const std::string& account, std::string_view what) {
    Error e = store_->Delete(kService, account);
    // An entry that is already absent counts as removed, which makes both deletes repeatable.
    if (e && !errors::Is(e, secrets::ErrKeyRingNotFound()))
      return Errorf("keystore: keychain delete {}: {}", what, e);
    return {};
  }

  Result<std::vector<int64_t>> ReadEpochIndex(std::string_view vault_id) {
    // A plain string is enough here, as the index holds epoch numbers and no key text.
    std::string text;
    auto found = Get(IndexAccount(vault_id), kIndexEntry, &text);
    if (!found.ok()) return found.error();
    // No index reads as an empty list, so the first save for a vault starts from nothing and a
    // load returns an empty map.
    if (!*found) return std::vector<int64_t>();
    return DecodeEpochIndex(text);
  }

  Error ReadVaultKey(std::string_view vault_id, int64_t epoch, Found* out) {
    EntryText entry;
    auto found = Get(KeyAccount(vault_id, epoch), kKeyEntry, &entry.text);
    if (!found.ok()) return found.error();
    // Cleared before the early return, so a Found used for a second read can't report an earlier
    // result.
    out->found = false;
    if (!*found) return {};
    auto key = DecodeVaultKeyEntry(entry.text);
    if (!key.ok()) return key.error();
    out->key = std::move(key).value();
    out->found = true;
    return {};
  }

  // An indexed epoch whose key entry is missing: a save may be between its
  // two writes, so look again under the lock it holds for them.
  Error SettleMissingEntry(const ctx::Context& ctx, std::string_view vault_id, int64_t epoch,
                           Found* out) {
    return WithDirLockWait(ctx, dir_, kChangeLockWait, [&]() -> Error {
      auto epochs = ReadEpochIndex(vault_id);
      if (!epochs.ok()) return epochs.error();
      out->found = false;
      // DeleteVault removes the index after the keys, so an epoch that is no longer listed was
      // deleted meanwhile. Success with found false tells LoadVaultKeys to leave it out.
      if (std::find(epochs->begin(), epochs->end(), epoch) == epochs->end()) return {};
      if (Error e = ReadVaultKey(vault_id, epoch, out)) return e;
      // A save holds this lock across both writes, so none is midway now: the key is missing
      // because a save stopped after writing the index, or the entry was lost some other way.
      if (!out->found)
        return Errorf("{}: vault key epoch {} is indexed but missing; retry the save that wrote it",
                      ErrStoredKeysUnreadable(), epoch);
      return {};
    });
  }

  // dir_ serves only to place the lock file; no key is written there. Processes must use the same
  // directory for their changes to exclude each other.
  const std::string prefix_, dir_;
  const std::shared_ptr<secrets::KeyRing> store_;
};

}  // namespace

// Checks neither argument; Open has validated the install id and cleaned the directory before it
// calls this. Building the keystore doesn't touch the credential store.
std::shared_ptr<Keystore> NewKeychainKeystore(const std::string& install_id, const std::string& dir,
                                              std::shared_ptr<secrets::KeyRing> store) {
  return std::make_shared<KeychainKeystore>(install_id, dir, std::move(store));
}

}  // namespace zv::keystore
