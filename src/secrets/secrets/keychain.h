// The keychain backend: each secret value as one credential in the system
// keyring, under one service name per home ("zolvane/<16 hex>", or the shared
// "zolvane" for a home that already held secrets when the name was first
// chosen), recorded beside the index in index.keychain.json.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "secrets/secrets/keyring.h"
#include "secrets/secrets/store.h"

namespace zv::secrets {

inline constexpr size_t kKeychainMaxValueSize = 1920;

bool ValidKeychainService(std::string_view s);
std::string KeychainNamespacePath(const std::string& index_path);
// The recorded name; none when the file does not exist.
Result<std::optional<std::string>> ReadKeychainNamespace(const std::string& index_path);
Error WriteKeychainNamespace(const std::string& index_path, const std::string& service);
struct KeychainService {
  std::string service;
  bool recorded = false;
};
Result<KeychainService> KeychainServiceForIndex(const std::string& index_path);

class Keychain : public Backend {
 public:
  static Result<std::shared_ptr<Keychain>> ForIndex(const std::string& index_path, std::shared_ptr<KeyRing> ring);

  Error Delete(const ctx::Context& ctx, const std::string& ref) override;
  Result<std::string> Get(const ctx::Context& ctx, const std::string& ref) override;
  Result<std::vector<std::string>> List(const ctx::Context& ctx) override;
  size_t MaxValueSize() const override { return kKeychainMaxValueSize; }
  Error Set(const ctx::Context& ctx, const std::string& ref, std::string_view value) override;

  std::string Service();
  // The service name in use, written to the namespace file first when asked
  // and not there yet.
  Result<std::string> CurrentService(bool record);

 private:
  Keychain() = default;
  std::mutex mu_;
  std::string index_path_;
  std::string service_;
  bool recorded_ = false;
  std::shared_ptr<KeyRing> ring_;
};

}  // namespace zv::secrets
