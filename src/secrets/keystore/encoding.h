// How the keystore writes key material as text, and the checks every
// backend applies to keys it is given and to keys it reads back. All JSON
// here is the vault protocol's canonical JSON: a reader refuses any text not
// byte for byte in that form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/zvv1/value.h"

namespace zv::keystore {

// Checks before anything is stored; failures wrap ErrInvalidKeyMaterial.
Error ValidateKey(std::string_view name, std::string_view key);
Error ValidateDevice(std::string_view sign_seed, std::string_view kx_secret, std::string_view lsk);
Error ValidateVaultID(std::string_view vault_id);
Error ValidateVaultRef(std::string_view vault_id, int64_t epoch);

// Whether a key is all zero bytes, and whether two keys are the same: every
// byte is looked at, with no early exit.
bool AllZero(std::string_view key);
bool SameKey(std::string_view a, std::string_view b);

// Zeroes every text in a tree that held key texts; the guard does it when
// it goes out of scope, on every way out.
void WipeTexts(zvv1::Value& v);
class WipeTextsOnExit {
 public:
  explicit WipeTextsOnExit(zvv1::Value& v) : v_(v) {}
  ~WipeTextsOnExit() { WipeTexts(v_); }
  WipeTextsOnExit(const WipeTextsOnExit&) = delete;
  WipeTextsOnExit& operator=(const WipeTextsOnExit&) = delete;

 private:
  zvv1::Value& v_;
};

// {"kx_secret", "lsk", "sign_seed"}, each a key text.
zvv1::Value DeviceObject(const DeviceSecrets& d);
// The device object with "v": 1, as canonical JSON.
Result<std::string> EncodeDeviceEntry(const DeviceSecrets& d);
// {"epochs": [ascending], "v": 1}; repeats are not removed.
Result<std::string> EncodeEpochIndex(std::vector<int64_t> epochs);

// Readers; failures wrap ErrStoredKeysUnreadable, naming `what` is read.
Result<zvv1::Value> ParseObject(std::string_view text, std::string_view what);
Error RequireVersion(const zvv1::Value& object, std::string_view what);
Error ExactKeys(const zvv1::Value& object, std::string_view what,
                const std::vector<std::string_view>& names);
Result<std::string> KeyField(const zvv1::Value& object, std::string_view name,
                             std::string_view what);
// The three keys and the extra member names, then the device's checks.
Result<DeviceSecrets> DeviceFromObject(const zvv1::Value& object, std::string_view what,
                                       const std::vector<std::string_view>& extra);
Result<DeviceSecrets> DecodeDeviceEntry(std::string_view text);
// The bare key text of one vault key (not tested for all zeros).
Result<std::string> DecodeVaultKeyEntry(std::string_view text);
// The epochs in their stored order.
Result<std::vector<int64_t>> DecodeEpochIndex(std::string_view text);

}  // namespace zv::keystore
