// What every keystore backend must do, whatever it stores the keys in: one
// walk through the contract that each backend's tests run on a fresh
// keystore of that backend.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "secrets/keystore/keystore.h"

namespace zv::keystore::testing {

inline const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

inline std::string Key(char fill) { return std::string(kKeyBytes, fill); }

inline DeviceSecrets Device(char seed = '\x11') {
  DeviceSecrets d;
  d.SignSeed = Key(seed);
  d.KxSecret = Key('\x22');
  d.LSK = Key('\x33');
  return d;
}

inline const std::string kInstall = "IIIIIIIIIIIIIIIIIIIIIA";
inline const std::string kVault = "AAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kOtherVault = "BBBBBBBBBBBBBBBBBBBBBA";

inline void ExpectSameDevice(const DeviceSecrets& got, const DeviceSecrets& want) {
  EXPECT_EQ(got.SignSeed, want.SignSeed);
  EXPECT_EQ(got.KxSecret, want.KxSecret);
  EXPECT_EQ(got.LSK, want.LSK);
}

// Runs on a keystore that holds nothing yet and leaves it empty again.
inline void ExpectKeystoreContract(Keystore& ks) {
  // No device: the sentinel itself, not wrapped.
  auto none = ks.LoadDevice(Bg());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Identity(), ErrNoDeviceKeys().Identity());
  EXPECT_EQ(none.error().Message(), "keystore: no device keys");

  // Invalid triples are refused and store nothing.
  DeviceSecrets zero = Device();
  zero.LSK = Key('\0');
  Error bad = ks.SaveDevice(Bg(), zero);
  EXPECT_EQ(bad.Message(), "keystore: invalid key material: local state key is all zero");
  EXPECT_TRUE(errors::Is(bad, ErrInvalidKeyMaterial()));
  EXPECT_TRUE(errors::Is(ks.LoadDevice(Bg()).error(), ErrNoDeviceKeys()));

  // Saved, loaded back, replaced.
  ASSERT_EQ(ks.SaveDevice(Bg(), Device()).Message(), "");
  auto got = ks.LoadDevice(Bg());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ExpectSameDevice(*got, Device());
  ASSERT_EQ(ks.SaveDevice(Bg(), Device('\x44')).Message(), "");
  ExpectSameDevice(*ks.LoadDevice(Bg()), Device('\x44'));

  // Vault keys: ids and epochs are checked first.
  EXPECT_EQ(ks.LoadVaultKeys(Bg(), "nope").error().Message(),
            "keystore: invalid key material: vault id is not an zvv1 id");
  EXPECT_EQ(ks.DeleteVault(Bg(), "nope").Message(),
            "keystore: invalid key material: vault id is not an zvv1 id");
  EXPECT_EQ(ks.SaveVaultKey(Bg(), kVault, 0, Key('\x55')).Message(),
            "keystore: invalid key material: key epoch must be a positive integer");
  EXPECT_EQ(ks.SaveVaultKey(Bg(), kVault, 1, Key('\0')).Message(),
            "keystore: invalid key material: vault key is all zero");
  EXPECT_EQ(ks.SaveVaultKey(Bg(), kVault, 1, "short").Message(),
            "keystore: invalid key material: vault key must be 32 bytes");
  auto empty = ks.LoadVaultKeys(Bg(), kVault);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  // The same key twice is stored once; another key for the epoch is refused
  // and the first stays.
  ASSERT_EQ(ks.SaveVaultKey(Bg(), kVault, 5, Key('\x55')).Message(), "");
  ASSERT_EQ(ks.SaveVaultKey(Bg(), kVault, 5, Key('\x55')).Message(), "");
  Error clash = ks.SaveVaultKey(Bg(), kVault, 5, Key('\x56'));
  EXPECT_EQ(clash.Message(),
            "keystore: stored keys do not match the pinned keystore: a different vault key is "
            "already stored for epoch 5");
  EXPECT_TRUE(errors::Is(clash, ErrStoredKeysMismatch()));
  ASSERT_EQ(ks.SaveVaultKey(Bg(), kVault, 1, Key('\x57')).Message(), "");
  ASSERT_EQ(ks.SaveVaultKey(Bg(), kOtherVault, 9007199254740991, Key('\x58')).Message(), "");
  auto keys = ks.LoadVaultKeys(Bg(), kVault);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(*keys, (VaultKeys{{1, Key('\x57')}, {5, Key('\x55')}}));

  // The combined load gives both.
  auto both = LoadDeviceAndVaultKeys(Bg(), ks, kOtherVault);
  ASSERT_TRUE(both.ok()) << both.error().Message();
  ExpectSameDevice(both->Device, Device('\x44'));
  EXPECT_EQ(both->Vault, (VaultKeys{{9007199254740991, Key('\x58')}}));

  // Deletes: of one vault only, again, of the device, again.
  ASSERT_EQ(ks.DeleteVault(Bg(), kVault).Message(), "");
  EXPECT_TRUE(ks.LoadVaultKeys(Bg(), kVault)->empty());
  EXPECT_EQ(ks.LoadVaultKeys(Bg(), kOtherVault)->size(), 1u);
  ASSERT_EQ(ks.DeleteVault(Bg(), kVault).Message(), "");
  ASSERT_EQ(ks.DeleteDevice(Bg()).Message(), "");
  EXPECT_EQ(ks.LoadDevice(Bg()).error().Identity(), ErrNoDeviceKeys().Identity());
  ASSERT_EQ(ks.DeleteDevice(Bg()).Message(), "");
  auto no_device = LoadDeviceAndVaultKeys(Bg(), ks, kOtherVault);
  EXPECT_EQ(no_device.error().Identity(), ErrNoDeviceKeys().Identity());
  ASSERT_EQ(ks.DeleteVault(Bg(), kOtherVault).Message(), "");
}

}  // namespace zv::keystore::testing
