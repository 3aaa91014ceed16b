// What the secrets benches share beyond bench_util.h: devices with fixed
// keys from a number, item and vault ids from a number, and a keystore
// holding fixed keys in memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "bench_util.h"
#include "secrets/keystore/keystore.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"

namespace zvbench {

inline zv::zvv1::DeviceKeys Device(int n, const std::string& account, const std::string& role) {
  std::string seed(32, 's'), kx(32, 'x');
  for (int i = 0; i < 4; ++i) seed[i] = kx[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return Must(zv::zvv1::testonly::CreateDeviceKeys(account, role, "human", seed, kx), "device");
}

// A 16-byte id ending in n, in base64url, as vaults and items carry.
inline std::string ID(int n) {
  std::string raw(16, '\x22');
  for (int i = 0; i < 4; ++i) raw[15 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return zv::zvv1::B64Encode(raw);
}

// The device's secrets and the vault's keys, fixed before a run starts;
// saves and deletes change nothing.
class FixedKeys : public zv::keystore::Keystore {
 public:
  zv::keystore::DeviceSecrets dev;
  std::map<int64_t, std::string> vault;

  zv::Error DeleteDevice(const zv::ctx::Context&) override { return {}; }
  zv::Error DeleteVault(const zv::ctx::Context&, std::string_view) override { return {}; }
  zv::Result<zv::keystore::DeviceSecrets> LoadDevice(const zv::ctx::Context&) override {
    return dev;
  }
  zv::Result<zv::keystore::VaultKeys> LoadVaultKeys(const zv::ctx::Context&,
                                                    std::string_view) override {
    zv::keystore::VaultKeys k;
    for (const auto& [epoch, key] : vault) k[epoch] = key;
    return k;
  }
  zv::Error SaveDevice(const zv::ctx::Context&, const zv::keystore::DeviceSecrets&) override {
    return {};
  }
  zv::Error SaveVaultKey(const zv::ctx::Context&, std::string_view, int64_t,
                         std::string_view) override {
    return {};
  }
};

}  // namespace zvbench
