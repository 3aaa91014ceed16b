/*
 * Checks how a keystore is opened, how device and vault keys are loaded together, how install ids
 * are made and how the directory lock guards a change. The Open tests mostly use the in-memory
 * backend, which a config must first be admitted to use. The loading tests pass in small keystores
 * that count their calls, to show which reads took place. The lock tests compete for one lock
 * file, first from a second handle in the same process and then from a forked child.
 */
#include "secrets/keystore/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/errors/error.h"
#include "secrets/keystore/backends.h"
#include "secrets/keystore/contract.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/zvv1/readers.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::keystore {
namespace {

using testing::Bg;
using testing::Device;
using testing::Key;
using testing::kInstall;
using testing::kVault;
namespace fs = std::filesystem;

// Naming the "memory" backend is not enough, since Open refuses it as being for tests only.
// AdmitMemoryBackend lifts that for this config, and is called once the other fields are filled
// in.
Config MemoryConfig(const std::string& dir, const std::string& install = kInstall) {
  Config cfg;
  cfg.Backend = "memory";
  cfg.InstallID = install;
  cfg.Dir = dir;
  AdmitMemoryBackend(cfg);
  return cfg;
}

// Some rows break several rules at once to fix which one is reported: an empty backend, empty id
// and relative directory together yield only the install id message. Sixteen bytes are 128 bits,
// which take 22 base64url characters without padding, so 21 and 23 characters fail, and so do 22
// followed by "==".
TEST(KeystoreOpen, RefusesBadConfigurationInOrder) {
  zv::testing::TempDir tmp;
  struct Case {
    std::string backend, install, dir;
    const char* message;
  } cases[] = {
      {"", kInstall, tmp.path(),
       R"(keystore: not a keystore backend: ""; the pinned keystore backend must be keychain or file)"},
      {"Keychain", kInstall, tmp.path(),
       R"(keystore: not a keystore backend: "Keychain"; the pinned keystore backend must be keychain or file)"},
      {"memory", kInstall, tmp.path(),
       R"(keystore: not a keystore backend: "memory" is for tests only)"},
      {"keychain", std::string(21, 'A'), tmp.path(),
       "keystore: invalid configuration: install id is not 16 base64url bytes"},
      {"keychain", std::string(23, 'A'), tmp.path(),
       "keystore: invalid configuration: install id is not 16 base64url bytes"},
      {"keychain", std::string(22, 'A') + "==", tmp.path(),
       "keystore: invalid configuration: install id is not 16 base64url bytes"},
      // The install id is checked before the directory, the directory
      // before the backend.
      {"", "", "relative/dir",
       "keystore: invalid configuration: install id is not 16 base64url bytes"},
      {"", kInstall, "relative/dir",
       "keystore: invalid configuration: keystore directory must be an absolute path"},
      {"keychain", kInstall, "",
       "keystore: invalid configuration: keystore directory must be an absolute path"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Backend = c.backend;
    cfg.InstallID = c.install;
    cfg.Dir = c.dir;
    auto ks = Open(cfg);
    ASSERT_FALSE(ks.ok()) << c.message;
    EXPECT_EQ(ks.error().Message(), c.message);
    // The expected error kind is derived from the message: text containing "configuration" belongs
    // to the install id and directory checks, the rest to the backend check. A new row needs
    // wording that follows this split.
    const Error& want = std::string_view(c.message).find("configuration") != std::string_view::npos
                            ? ErrInvalidKeystoreConfig()
                            : ErrNotKeystoreBackend();
    EXPECT_TRUE(errors::Is(ks.error(), want)) << c.message;
  }
}

TEST(KeystoreOpen, MemoryBackendKeepsTheContractAndTouchesNoFile) {
  zv::testing::TempDir tmp;
  const std::string dir = tmp.Join("sync/./");
  auto ks = Open(MemoryConfig(dir));
  ASSERT_TRUE(ks.ok()) << ks.error().Message();
  testing::ExpectKeystoreContract(**ks);
  EXPECT_FALSE(fs::exists(tmp.Join("sync")));
}

TEST(KeystoreOpen, MemoryKeystoresAreSharedPerDirectoryAndInstall) {
  zv::testing::TempDir tmp;
  auto a = Open(MemoryConfig(tmp.Join("ks")));
  auto same = Open(MemoryConfig(tmp.Join("ks/")));  // the directory is cleaned first
  // Same directory as the first keystore but another install id, so the device saved through a
  // must not be visible here.
  auto other = Open(MemoryConfig(tmp.Join("ks"), "JJJJJJJJJJJJJJJJJJJJJA"));
  ASSERT_TRUE(a.ok() && same.ok() && other.ok());
  ASSERT_EQ((*a)->SaveDevice(Bg(), Device()).Message(), "");
  testing::ExpectSameDevice(*(*same)->LoadDevice(Bg()), Device());
  EXPECT_TRUE(errors::Is((*other)->LoadDevice(Bg()).error(), ErrNoDeviceKeys()));
  // The store is shared by directory and install, so the device is removed again through the
  // keystore.
  ASSERT_EQ((*a)->DeleteDevice(Bg()).Message(), "");
}

TEST(KeystoreOpen, MemoryOperationsEndWithACancelledContext) {
  zv::testing::TempDir tmp;
  auto ks = *Open(MemoryConfig(tmp.path()));
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  EXPECT_TRUE(errors::Is(ks->LoadDevice(c.ctx).error(), errors::ErrCanceled()));
  EXPECT_TRUE(errors::Is(ks->SaveDevice(c.ctx, Device()), errors::ErrCanceled()));
  EXPECT_TRUE(errors::Is(ks->SaveVaultKey(c.ctx, kVault, 1, Key('\x55')), errors::ErrCanceled()));
  EXPECT_TRUE(errors::Is(ks->LoadVaultKeys(c.ctx, kVault).error(), errors::ErrCanceled()));
  // Loading with a live context shows that the cancelled save above stored nothing, and did not
  // merely report an error after the fact.
  EXPECT_TRUE(ks->LoadVaultKeys(Bg(), kVault)->empty());
  // Argument checks still come first.
  EXPECT_TRUE(errors::Is(ks->DeleteVault(c.ctx, "bad"), ErrInvalidKeyMaterial()));
}

TEST(KeystoreOpen, AKeyFileBesideAnotherBackendIsRefused) {
  for (const char* kind : {"file", "directory", "link"}) {
    zv::testing::TempDir tmp;
    const std::string path = tmp.Join("keys.age");
    if (std::string(kind) == "file") zv::testing::WriteFile(path, "sealed");
    if (std::string(kind) == "directory") fs::create_directory(path);
    // The link's target does not exist, so a check that follows links, such as fs::exists, would
    // see nothing here. Open must refuse it all the same, because the name itself is taken.
    if (std::string(kind) == "link") fs::create_symlink(tmp.Join("missing"), path);
    auto ks = Open(MemoryConfig(tmp.path()));
    ASSERT_FALSE(ks.ok()) << kind;
    EXPECT_EQ(ks.error().Message(),
              "keystore: stored keys do not match the pinned keystore: " + path +
                  " holds file keystore keys but the pinned backend "
                  "is not file")
        << kind;
    EXPECT_TRUE(errors::Is(ks.error(), ErrStoredKeysMismatch()));
  }
}

// A keystore that counts its loads, with or without the combined load.
struct CountingKeystore : Keystore {
  // The counters show which loads were made. With has_device left false, LoadDevice fails as it
  // would on an install that has no device keys.
  int device_loads = 0, vault_loads = 0;
  bool has_device = false;
  Error DeleteDevice(const ctx::Context&) override { return {}; }
  Error DeleteVault(const ctx::Context&, std::string_view) override { return {}; }
  Result<DeviceSecrets> LoadDevice(const ctx::Context&) override {
    ++device_loads;
    if (!has_device) return ErrNoDeviceKeys();
    return Device();
  }
  Result<VaultKeys> LoadVaultKeys(const ctx::Context&, std::string_view) override {
    ++vault_loads;
    return VaultKeys{{2, Key('\x66')}};
  }
  Error SaveDevice(const ctx::Context&, const DeviceSecrets&) override { return {}; }
  Error SaveVaultKey(const ctx::Context&, std::string_view, int64_t, std::string_view) override {
    return {};
  }
};
// The combined load returns a device and an epoch unlike those of the separate loads: '\x77' and
// epoch 3, against the default device and epoch 2. has_device stays false, so falling back to
// LoadDevice would fail.
struct OneReadKeystore : CountingKeystore, DeviceAndVaultKeysLoader {
  int combined = 0;
  Result<DeviceAndVaultKeys> LoadBothKeys(const ctx::Context&, std::string_view) override {
    ++combined;
    return DeviceAndVaultKeys{Device('\x77'), VaultKeys{{3, Key('\x67')}}};
  }
};

TEST(KeystoreLoad, CombinedLoadReadsVaultKeysOnlyAfterTheDevice) {
  CountingKeystore none;
  auto missing = LoadDeviceAndVaultKeys(Bg(), none, kVault);
  // Compares identities directly instead of using errors::Is, which also matches an error wrapped
  // in another.
  EXPECT_EQ(missing.error().Identity(), ErrNoDeviceKeys().Identity());
  EXPECT_EQ(none.device_loads, 1);
  // With no device keys the load stops at once, and the vault keys are never read.
  EXPECT_EQ(none.vault_loads, 0);

  CountingKeystore two;
  two.has_device = true;
  auto both = LoadDeviceAndVaultKeys(Bg(), two, kVault);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Vault, (VaultKeys{{2, Key('\x66')}}));
  EXPECT_EQ(two.vault_loads, 1);

  OneReadKeystore one;
  auto once = LoadDeviceAndVaultKeys(Bg(), one, kVault);
  ASSERT_TRUE(once.ok());
  testing::ExpectSameDevice(once->Device, Device('\x77'));
  EXPECT_EQ(one.combined, 1);
  // The combined load must replace the two separate reads, not come on top of them, so the sum of
  // both counters stays zero.
  EXPECT_EQ(one.device_loads + one.vault_loads, 0);
}

TEST(KeystoreInstallID, IsSixteenFreshBytes) {
  auto a = NewInstallID(), b = NewInstallID();
  ASSERT_TRUE(a.ok() && b.ok());
  // 16 bytes are 128 bits; at 6 bits a character that is 21 full characters and a partial one,
  // hence 22 without padding.
  EXPECT_EQ(a->size(), 22u);
  EXPECT_EQ(zvv1::ValidateID(*a).Message(), "");
  EXPECT_NE(*a, *b);
}

TEST(KeystoreLock, MakesAPrivateDirectoryAndRunsTheStepUnderTheLock) {
  zv::testing::TempDir tmp;
  // Neither "a" nor "a/b" exists yet, so the lock helper has to create both levels.
  const std::string dir = tmp.Join("a/b");
  bool ran = false;
  Error e = WithDirLockWait(Bg(), dir, std::chrono::seconds(0), [&]() -> Error {
    ran = true;
    // Held while the step runs: another handle cannot take it.
    auto other = lockhome::AcquirePath(Bg(), dir + "/keystore.lock", std::chrono::seconds(0));
    EXPECT_TRUE(errors::Is(other.error(), lockhome::ErrLocked()));
    return Error::New("step failed");
  });
  EXPECT_TRUE(ran);
  // The step's own error comes back unchanged, without the "acquire keystore lock" prefix, so
  // callers can tell a failed step from a lock they did not get.
  EXPECT_EQ(e.Message(), "step failed");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: 0700 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The lock file stays behind after release, so its presence alone does not mean that the lock is
  // held.
  EXPECT_TRUE(fs::exists(dir + "/keystore.lock"));
  // Released on the way out.
  EXPECT_TRUE(lockhome::AcquirePath(Bg(), dir + "/keystore.lock", std::chrono::seconds(0)).ok());

  // A regular file stands where a parent directory is needed, so creating "file/sub" fails
  // whatever rights the test runs with.
  zv::testing::WriteFile(tmp.Join("file"), "x");
  Error mk =
      WithDirLockWait(Bg(), tmp.Join("file/sub"), std::chrono::seconds(0), [] { return Error(); });
  // Only the beginning is compared, because the rest of the message is the reason for the failure.
  EXPECT_EQ(mk.Message().rfind("keystore: create " + tmp.Join("file/sub") + ": ", 0), 0u)
      << mk.Message();
}

TEST(KeystoreLock, AnotherProcessHoldingTheLockMakesAChangeFail) {
  zv::testing::TempDir tmp;
  // Both pipes must exist before the fork, so that parent and child share them.
  zv::testing::ReadyPipe held, done;
  // The child takes the lock, signals held, and keeps the lock until done is signalled or its wait
  // ends. Its exit code is 1 if the lock or the step failed.
  pid_t child = zv::testing::ForkChild([&] {
    Error e = WithDirLockWait(Bg(), tmp.path(), std::chrono::seconds(0), [&]() -> Error {
      held.Signal();
      done.Wait(60000);
      return {};
    });
    return e ? 1 : 0;
  });
  // Without this wait the parent could reach the lock before the child does, and its own attempt
  // would then succeed.
  ASSERT_TRUE(held.Wait(60000));
  bool ran = false;
  Error busy = WithDirLockWait(Bg(), tmp.path(), std::chrono::seconds(0), [&] {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(busy.Message(),
            "keystore: acquire keystore lock: lockhome: home directory is locked by another "
            "Zolvane process");
  // A wait that the caller cancels ends with the context's error.
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  // This has to come before done.Signal(), while the child still holds the lock. The longer wait
  // allowed here must be cut short by the cancelled context.
  Error cancelled = WithDirLockWait(c.ctx, tmp.path(), kChangeLockWait, [] { return Error(); });
  EXPECT_EQ(cancelled.Message().rfind("keystore: acquire keystore lock: ", 0), 0u);
  // Lets the child's step return and release the lock. Waiting for the child before this signal
  // would stall until its own wait ran out.
  done.Signal();
  zv::testing::ChildStatus st = zv::testing::WaitChild(child);
  EXPECT_TRUE(st.exited && st.exit_code == 0);
}

}  // namespace
}  // namespace zv::keystore
