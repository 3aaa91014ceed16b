// The secret keys that make this installation a device of a synced vault:
// the device's own key triple and, per vault, the vault keys by key epoch.
// What stands here so far is the keys' records, the package's error values
// and the stored forms of the keys (encoding.h); the backends come later.
#pragma once

#include <sodium.h>

#include <string>

#include "base/errors/result.h"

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

  ~DeviceSecrets() {
    for (std::string* k : {&SignSeed, &KxSecret, &LSK}) sodium_memzero(k->data(), k->size());
  }
};

}  // namespace zv::keystore
