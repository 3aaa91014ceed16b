// The in-process backend: keys kept in memory for the life of the process,
// one keystore per (directory, install id). It writes nothing outside the
// process and takes no file lock; its own mutex orders its operations.
#include <map>
#include <mutex>
#include <optional>

#include "secrets/keystore/backends.h"
#include "secrets/keystore/encoding.h"

namespace zv::keystore {
namespace {

// Arguments are checked before the mutex is taken, and the context after it, so a caller cancelled
// while waiting for its turn changes nothing.
class MemoryKeystore : public Keystore {
 public:
  Error DeleteDevice(const ctx::Context& ctx) override {
    std::lock_guard<std::mutex> g(mu_);
    if (ctx.Done()) return ctx.Err();
    device_.reset();
    return {};
  }

  Error DeleteVault(const ctx::Context& ctx, std::string_view vault_id) override {
    if (Error e = ValidateVaultID(vault_id)) return e;
    std::lock_guard<std::mutex> g(mu_);
    if (ctx.Done()) return ctx.Err();
    // Looked up first because erasing by a string_view directly needs C++23; a vault without keys
    // simply falls through to success.
    if (auto it = vaults_.find(vault_id); it != vaults_.end()) vaults_.erase(it);
    return {};
  }

  Result<DeviceSecrets> LoadDevice(const ctx::Context& ctx) override {
    std::lock_guard<std::mutex> g(mu_);
    if (ctx.Done()) return ctx.Err();
    if (!device_) return ErrNoDeviceKeys();
    // The copy is made before the guard lets go, so a concurrent save can't change the triple
    // halfway through it.
    return *device_;
  }

  Result<VaultKeys> LoadVaultKeys(const ctx::Context& ctx, std::string_view vault_id) override {
    if (Error e = ValidateVaultID(vault_id)) return e;
    std::lock_guard<std::mutex> g(mu_);
    if (ctx.Done()) return ctx.Err();
    auto it = vaults_.find(vault_id);
    if (it == vaults_.end()) return VaultKeys{};
    return it->second;
  }

  Error SaveDevice(const ctx::Context& ctx, const DeviceSecrets& secrets) override {
    if (Error e = ValidateDevice(secrets.SignSeed, secrets.KxSecret, secrets.LSK)) return e;
    std::lock_guard<std::mutex> g(mu_);
    if (ctx.Done()) return ctx.Err();
    device_ = secrets;
    return {};
  }

  Error SaveVaultKey(const ctx::Context& ctx, std::string_view vault_id, int64_t epoch,
                     std::string_view key) override {
    if (Error e = ValidateVaultRef(vault_id, epoch)) return e;
    if (Error e = ValidateKey("vault key", key)) return e;
    std::lock_guard<std::mutex> g(mu_);
    if (ctx.Done()) return ctx.Err();
    auto vault = vaults_.find(vault_id);
    if (vault == vaults_.end()) vault = vaults_.emplace(std::string(vault_id), VaultKeys{}).first;
    // If epoch 3 holds key A, saving A again returns success and saving B fails, with A kept
    // either way. Replacing a key takes a DeleteVault first.
    if (auto held = vault->second.find(epoch); held != vault->second.end()) {
      if (SameKey(held->second, key)) return {};
      return Errorf("{}: a different vault key is already stored for epoch {}",
                    ErrStoredKeysMismatch(), epoch);
    }
    vault->second.emplace(epoch, std::string(key));
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<DeviceSecrets> device_;
  // std::less<> lets find take a string_view without building a string for each lookup.
  std::map<std::string, VaultKeys, std::less<>> vaults_;
};

}  // namespace

std::shared_ptr<Keystore> OpenMemoryKeystore(const std::string& dir,
                                             const std::string& install_id) {
  static std::mutex mu;
  // Allocated once and never freed, so no destructor tears the registry down at exit while other
  // code may still use a keystore.
  static auto* registry = new std::map<std::string, std::shared_ptr<Keystore>>();
  std::lock_guard<std::mutex> g(mu);
  // The zero byte keeps the two parts apart: "/a" with "bc" and "/ab" with "c" would both join to
  // "/abc" without it. A new pair gets a null pointer, which the next line fills; opening the pair
  // again returns the same keystore with its keys.
  std::shared_ptr<Keystore>& ks = (*registry)[dir + '\0' + install_id];
  if (!ks) ks = std::make_shared<MemoryKeystore>();
  return ks;
}

}  // namespace zv::keystore
