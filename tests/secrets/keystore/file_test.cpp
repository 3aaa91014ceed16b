/*
 * Runs the keystore that keeps its keys in one age file, sealed to the key of the secrets store's
 * file vault, and checks the file on disk as well as the results of the calls. A save unlocks the
 * vault, takes keystore.lock, reads the present file and writes a new one if something has to
 * change. Tests also write the file past the keystore, to feed it damaged, foreign or older
 * documents. FileVault plays one process with its own passphrase cache, which makes prompts and
 * unseals countable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/errors/error.h"
#include "secrets/keystore/backends.h"
#include "secrets/keystore/contract.h"
#include "secrets/keystore/keystore.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/vault.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"

namespace zv::keystore {
namespace {

using testing::Bg;
using testing::Device;
using testing::Key;
using testing::kInstall;
using testing::kOtherVault;
using testing::kVault;
using zv::testing::ReadFile;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// The scrypt work factor is kept small: these tests are about the keys.
constexpr int kWork = 10;

// The secrets store's file vault of one "process": its own passphrase cache,
// whose prompt counts how often it is asked.
struct FileVault {
  // The prompt captures this and the backend is given &cache, so a FileVault must not be copied or
  // moved. Members are initialised in the order they are declared, which is why cache has to stand
  // before backend.
  explicit FileVault(const std::string& path)
      : cache([this](const ctx::Context&, secrets::PassphrasePurpose) {
          ++prompts;
          return Result<age::SecretBytes>(age::SecretBytes(passphrase));
        }),
        backend(*secrets::AgeFileBackend::New(path, &cache, std::chrono::seconds(5), kWork)) {}
  std::string passphrase = "pass-one";
  int prompts = 0;
  secrets::PassphraseCache cache;
  std::shared_ptr<secrets::AgeFileBackend> backend;
};

class FileKeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = vault_.backend->InitVault(Bg(), "laptop");
    ASSERT_FALSE(r.Err) << r.Err.Message();
  }

  // The backend and cache of v are passed as plain pointers, so v must outlive the keystore. A
  // failed Open is reported with EXPECT, because ASSERT cannot be used in a function that returns
  // a value; callers test the result for null instead.
  std::shared_ptr<Keystore> Keys(FileVault& v) {
    Config cfg;
    cfg.Backend = "file";
    cfg.InstallID = kInstall;
    cfg.Dir = dir_;
    cfg.Vault = v.backend.get();
    cfg.Passphrase = &v.cache;
    auto ks = Open(cfg);
    EXPECT_TRUE(ks.ok()) << ks.error().Message();
    return ks.ok() ? *ks : nullptr;
  }

  // Opens the key file with the vault directly and not through the keystore, so a test sees the
  // document as it was written. Success also proves that the file is sealed to this vault.
  std::string Plaintext() {
    auto plain = vault_.backend->OpenFromVault(Bg(), ReadFile(path_));
    EXPECT_TRUE(plain.ok()) << plain.error().Message();
    return plain.ok() ? std::string(plain->View()) : "";
  }
  // Seals the given text whether or not it is a valid document, so the file decrypts and a refusal
  // is about its content.
  void WriteSealed(const std::string& doc) {
    auto sealed = vault_.backend->SealToVault(Bg(), doc);
    ASSERT_TRUE(sealed.ok());
    WriteFile(path_, *sealed);
  }
  // A key file as an older form wrote it: sealed to the passphrase itself.
  void WriteLegacy(const std::string& doc, const std::string& passphrase) {
    auto sealed = age::Encrypt({age::Recipient::Scrypt(passphrase, kWork)}, doc);
    ASSERT_TRUE(sealed.ok());
    WriteFile(path_, *sealed);
  }
  // The document of a key file with the device of Device() and one key.
  std::string Document(const std::string& install = kInstall) {
    // Member names are in sorted order at each level, as the canonical check demands; a field
    // added out of order would make these files unreadable. The one vault key is epoch 3 of
    // kVault.
    const DeviceSecrets d = Device();
    return R"({"device":{"kx_secret":")" + zvv1::B64Encode(d.KxSecret) + R"(","lsk":")" +
           zvv1::B64Encode(d.LSK) + R"(","sign_seed":")" + zvv1::B64Encode(d.SignSeed) +
           R"("},"install_id":")" + install + R"(","v":1,"vaults":[{"keys":[{"epoch":3,"vk":")" +
           zvv1::B64Encode(Key('\x55')) + R"("}],"vault_id":")" + kVault + R"("}]})";
  }
  std::string Unreadable(const std::string& detail) {
    return "keystore: stored keys cannot be read: " + detail;
  }

  zv::testing::ScopedHome home_;
  zv::testing::TempDir tmp_;
  // The initialisers build on each other: dir_ needs tmp_, and path_ needs dir_. The fixture
  // leaves dir_ uncreated, which lets tests check that a call did not create it.
  std::string dir_ = tmp_.Join("sync");
  std::string path_ = dir_ + "/keys.age";
  FileVault vault_{tmp_.Join("secrets/vault.age")};
};

TEST_F(FileKeystoreTest, KeepsTheContractAndRemovesTheFileWithTheLastKeys) {
  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  testing::ExpectKeystoreContract(*ks);
  // The contract ends with the last key deleted. That removes the key file but not the lock file,
  // and the loads below treat the missing file as a keystore without keys.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::exists(dir_ + "/keystore.lock"));
  EXPECT_EQ(ks->LoadDevice(Bg()).error().Identity(), ErrNoDeviceKeys().Identity());
  EXPECT_TRUE(ks->LoadVaultKeys(Bg(), kVault)->empty());
}

TEST_F(FileKeystoreTest, WritesOneCanonicalDocumentSealedToTheVault) {
  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  // The saves come out of order, the B vault before the A one and epoch 5 before 1, while the
  // document lists vaults by id and keys by epoch.
  ASSERT_EQ(ks->SaveVaultKey(Bg(), kOtherVault, 2, Key('\x66')).Message(), "");
  ASSERT_EQ(ks->SaveVaultKey(Bg(), kVault, 5, Key('\x55')).Message(), "");
  ASSERT_EQ(ks->SaveVaultKey(Bg(), kVault, 1, Key('\x57')).Message(), "");
  ASSERT_EQ(ks->SaveDevice(Bg(), Device()).Message(), "");
  const DeviceSecrets d = Device();
  auto b64 = [](char c) { return zvv1::B64Encode(Key(c)); };
  EXPECT_EQ(Plaintext(), R"({"device":{"kx_secret":")" + zvv1::B64Encode(d.KxSecret) +
                             R"(","lsk":")" + zvv1::B64Encode(d.LSK) + R"(","sign_seed":")" +
                             zvv1::B64Encode(d.SignSeed) + R"("},"install_id":")" + kInstall +
                             R"(","v":1,"vaults":[{"keys":[{"epoch":1,"vk":")" + b64('\x57') +
                             R"("},{"epoch":5,"vk":")" + b64('\x55') + R"("}],"vault_id":")" +
                             kVault + R"("},{"keys":[{"epoch":2,"vk":")" + b64('\x66') +
                             R"("}],"vault_id":")" + kOtherVault + R"("}]})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process opens it with its own unlock, once per operation.
  FileVault other(tmp_.Join("secrets/vault.age"));
  auto again = Keys(other);
  const uint64_t before = other.backend->Unseals();
  auto both = LoadDeviceAndVaultKeys(Bg(), *again, kVault);
  ASSERT_TRUE(both.ok()) << both.error().Message();
  testing::ExpectSameDevice(both->Device, Device());
  EXPECT_EQ(both->Vault, (VaultKeys{{1, Key('\x57')}, {5, Key('\x55')}}));
  // The combined load returns device and vault keys yet unseals the file once. The save that
  // follows has to read and rewrite it, and adds one more for a total of 2.
  EXPECT_EQ(other.backend->Unseals() - before, 1u);
  EXPECT_EQ(other.prompts, 1);
  ASSERT_EQ(again->SaveVaultKey(Bg(), kVault, 7, Key('\x58')).Message(), "");
  EXPECT_EQ(other.backend->Unseals() - before, 2u);
}

TEST_F(FileKeystoreTest, SavingAKeyAlreadyStoredLeavesTheFileUntouched) {
  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  ASSERT_EQ(ks->SaveVaultKey(Bg(), kVault, 4, Key('\x55')).Message(), "");
  const std::string sealed = ReadFile(path_);
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_EQ(ks->SaveVaultKey(Bg(), kVault, 4, Key('\x55')).Message(), "");
  ASSERT_EQ(ks->DeleteVault(Bg(), kOtherVault).Message(), "");
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // Age encryption draws fresh random values, so writing the same keys again would give other
  // bytes. The inode and the time show as well that the file was not replaced.
  EXPECT_EQ(ReadFile(path_), sealed);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A clash changes nothing either.
  EXPECT_TRUE(errors::Is(ks->SaveVaultKey(Bg(), kVault, 4, Key('\x56')), ErrStoredKeysMismatch()));
  EXPECT_EQ(ReadFile(path_), sealed);
}

TEST_F(FileKeystoreTest, ChangesWaitForTheKeystoreLockAfterUnlocking) {
  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  ASSERT_EQ(ks->SaveDevice(Bg(), Device()).Message(), "");
  const std::string sealed = ReadFile(path_);
  // The test itself holds the lock, so the keystore has to wait for it. The cancelled context ends
  // that wait, and the message names the lock as the step that failed.
  auto held = lockhome::AcquirePath(Bg(), dir_ + "/keystore.lock", std::chrono::seconds(0));
  ASSERT_TRUE(held.ok());
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  EXPECT_EQ(ks->SaveVaultKey(c.ctx, kVault, 1, Key('\x51')).Message(),
            "keystore: acquire keystore lock: " + errors::ErrCanceled().Message());
  EXPECT_EQ(ks->DeleteDevice(c.ctx).Message(),
            "keystore: acquire keystore lock: " + errors::ErrCanceled().Message());
  EXPECT_EQ(ReadFile(path_), sealed);
}

TEST_F(FileKeystoreTest, DeletesWithoutAKeyFileNeitherUnlockNorCreateIt) {
  // A new FileVault has an empty passphrase cache, so an unlock would show up in prompts; vault_
  // has already been used by SetUp.
  FileVault fresh(tmp_.Join("secrets/vault.age"));
  auto ks = Keys(fresh);
  ASSERT_TRUE(ks);
  ASSERT_EQ(ks->DeleteDevice(Bg()).Message(), "");
  ASSERT_EQ(ks->DeleteVault(Bg(), kVault).Message(), "");
  EXPECT_EQ(fresh.prompts, 0);
  EXPECT_EQ(fresh.backend->Unseals(), 0u);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::exists(dir_ + "/keystore.lock"));
}

TEST_F(FileKeystoreTest, OpenNeedsTheVaultAndThePassphraseAndAcceptsAKeyFile) {
  // This is no sealed file, yet Open succeeds once it is fully configured: it does not decrypt the
  // file, and leaves that to the first operation that needs the keys.
  WriteFile(path_, "x");
  Config cfg;
  cfg.Backend = "file";
  cfg.InstallID = kInstall;
  cfg.Dir = dir_;
  EXPECT_EQ(Open(cfg).error().Message(),
            "keystore: invalid configuration: the file keystore needs the file vault it is sealed "
            "to");
  cfg.Vault = vault_.backend.get();
  EXPECT_EQ(Open(cfg).error().Message(),
            "keystore: invalid configuration: the file keystore needs the vault passphrase source");
  cfg.Passphrase = &vault_.cache;
  EXPECT_TRUE(Open(cfg).ok());
}

TEST_F(FileKeystoreTest, FilesThatCannotBeReadAreRefused) {
  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  ASSERT_EQ(ks->SaveDevice(Bg(), Device()).Message(), "");
  const std::string good = ReadFile(path_);
  // The valid file is moved away and then linked to, so the refusal below is about the link and
  // not about the content.
  fs::rename(path_, tmp_.Join("good.age"));

  fs::create_symlink(tmp_.Join("good.age"), path_);
  EXPECT_EQ(ks->LoadDevice(Bg()).error().Message(), Unreadable(path_ + " is not a regular file"));
  // A change reads first, so it is refused alike and writes nothing.
  EXPECT_EQ(ks->SaveVaultKey(Bg(), kVault, 1, Key('\x55')).Message(),
            Unreadable(path_ + " is not a regular file"));
  EXPECT_TRUE(fs::is_symlink(path_));
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(ks->LoadVaultKeys(Bg(), kVault).error().Message(),
            Unreadable(path_ + " is not a regular file"));
  fs::remove(path_);

  // The size cap: a file of exactly the cap is read (and fails to decrypt),
  // one byte more is not read at all.
  WriteFile(path_, std::string(1048576, 'x'));
  // 1048576 is 1024 * 1024. The messages show on which side of the cap a file falls: this one got
  // as far as decryption, the next is stopped by its size.
  EXPECT_EQ(ks->LoadDevice(Bg()).error().Message(), Unreadable(path_ + " cannot be decrypted"));
  WriteFile(path_, std::string(1048577, 'x'));
  EXPECT_EQ(ks->LoadDevice(Bg()).error().Message(),
            Unreadable(path_ + " is larger than 1048576 bytes"));

  // Cut short: the age format's integrity check fails.
  WriteFile(path_, good.substr(0, good.size() - 1));
  EXPECT_EQ(ks->LoadDevice(Bg()).error().Message(), Unreadable(path_ + " cannot be decrypted"));

  auto c = ctx::WithCancel(Bg());
  c.cancel();
  EXPECT_TRUE(errors::Is(ks->LoadDevice(c.ctx).error(), errors::ErrCanceled()));
}

TEST_F(FileKeystoreTest, DocumentsThatDoNotDecodeSayWhy) {
  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  const std::string k = zvv1::B64Encode(Key('\x55'));
  // Has no device member, which the format allows: a key file may hold vault keys alone. The cases
  // append the vaults value and the closing brace.
  const std::string head = R"({"install_id":")" + kInstall + R"(","v":1,"vaults":)";
  auto vault = [&](const std::string& keys, const std::string& id = kVault) {
    return R"({"keys":)" + keys + R"(,"vault_id":")" + id + R"("})";
  };
  struct Case {
    std::string doc, message;
    bool mismatch = false;
  } cases[] = {
      {Document("JJJJJJJJJJJJJJJJJJJJJA"), path_ + " belongs to a different install", true},
      {R"({"v":1,"install_id":")" + kInstall + R"(","vaults":[]})",
       "key file is not canonical JSON"},
      {R"({"install_id":")" + kInstall + R"(","v":2,"vaults":[]})",
       "key file has an unsupported version"},
      {R"({"install_id":")" + kInstall + R"(","v":1})", "key file has unexpected fields"},
      {R"({"device":7,"install_id":")" + kInstall + R"(","v":1,"vaults":[]})",
       "key file device is not an object"},
      {R"({"device":{},"install_id":")" + kInstall + R"(","v":1,"vaults":[]})",
       "key file device has unexpected fields"},
      {head + "{}}", "key file vaults is not a list"},
      {head + "[7]}", "key file vault is not an object"},
      {head + "[" + vault("[]") + "]}", "key file vault has no keys"},
      {head + "[" + vault(R"([{"epoch":1,"vk":")" + k + R"("}])", "short") + "]}",
       "key file vault has an invalid vault id"},
      {head + "[" + vault("[1]") + "]}", "key file vault key is not an object"},
      {head + "[" + vault(R"([{"epoch":0,"vk":")" + k + R"("}])") + "]}",
       "key file vault key has an invalid epoch"},
      {head + "[" + vault(R"([{"epoch":1,"vk":")" + k + R"("},{"epoch":1,"vk":")" + k + R"("}])") +
           "]}",
       "key file vault repeats epoch 1"},
      {head + "[" + vault(R"([{"epoch":1,"vk":"AAAA"}])") + "]}",
       "key file vault key vk is not 32 base64url bytes"},
      {head + "[" + vault(R"([{"epoch":1}])") + "]}", "key file vault key has unexpected fields"},
      {head + "[" + vault(R"([{"epoch":1,"vk":")" + k + R"("}])") + "," +
           vault(R"([{"epoch":2,"vk":")" + k + R"("}])") + "]}",
       "key file lists a vault twice"},
  };
  for (const Case& c : cases) {
    WriteSealed(c.doc);
    // Loading one vault's keys decodes the whole document, so a fault in the device or in the list
    // of vaults is reported by this call too.
    auto got = ks->LoadVaultKeys(Bg(), kVault);
    ASSERT_FALSE(got.ok()) << c.doc;
    if (c.mismatch) {
      EXPECT_EQ(got.error().Message(),
                "keystore: stored keys do not match the pinned keystore: " + c.message);
      EXPECT_TRUE(errors::Is(got.error(), ErrStoredKeysMismatch()));
      // Saves read the file first, so they are refused too.
      EXPECT_TRUE(errors::Is(ks->SaveDevice(Bg(), Device()), ErrStoredKeysMismatch()));
    } else {
      EXPECT_EQ(got.error().Message(), Unreadable(c.message)) << c.doc;
    }
  }
}

TEST_F(FileKeystoreTest, LegacyPassphraseFilesAreReadAndRewrittenSealedToTheVault) {
  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  WriteLegacy(Document(), vault_.passphrase);
  const std::string legacy = ReadFile(path_);

  // While another holder has the lock the keys still load, and the file
  // stays as it was.
  {
    // The lock is free again at the end of this block. Until then the load cannot migrate the
    // file, and it returns the keys without failing on the lock.
    auto held = lockhome::AcquirePath(Bg(), dir_ + "/keystore.lock", std::chrono::seconds(0));
    ASSERT_TRUE(held.ok());
    auto keys = LoadDeviceAndVaultKeys(Bg(), *ks, kVault);
    ASSERT_TRUE(keys.ok()) << keys.error().Message();
    testing::ExpectSameDevice(keys->Device, Device());
    EXPECT_EQ(keys->Vault, (VaultKeys{{3, Key('\x55')}}));
    EXPECT_EQ(ReadFile(path_), legacy);
  }
  // The next read migrates it.
  testing::ExpectSameDevice(*ks->LoadDevice(Bg()), Device());
  EXPECT_NE(ReadFile(path_), legacy);
  // Plaintext goes through the vault, so this shows that the file is now sealed to it and holds
  // the same document.
  EXPECT_EQ(Plaintext(), Document());

  // A change that changes nothing still rewrites a legacy file.
  WriteLegacy(Document(), vault_.passphrase);
  {
    auto held = lockhome::AcquirePath(Bg(), dir_ + "/keystore.lock", std::chrono::seconds(0));
    // Loading under the held lock leaves the file in its legacy form, so it is the save below that
    // rewrites it. held ends with this block; otherwise the save would have to wait for the lock.
    ASSERT_TRUE(ks->LoadDevice(Bg()).ok());
  }
  // Epoch 3 already has this key. With a file sealed to the vault such a save writes nothing; here
  // the legacy form is the reason to write.
  ASSERT_EQ(ks->SaveVaultKey(Bg(), kVault, 3, Key('\x55')).Message(), "");
  EXPECT_EQ(Plaintext(), Document());
}

TEST_F(FileKeystoreTest, FilesSealedToSomethingElseAreNotThisVaultsKeys) {
  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  const std::string mismatch = "keystore: stored keys do not match the pinned keystore: " + path_ +
                               " is not sealed to this vault's key";
  // Another passphrase.
  WriteLegacy(Document(), "another passphrase");
  // A file that this passphrase does not open counts as a mismatch and not as unreadable: it may
  // be intact and belong to something else.
  EXPECT_EQ(ks->LoadDevice(Bg()).error().Message(), mismatch);
  // Another secrets store's vault.
  FileVault elsewhere(tmp_.Join("other/vault.age"));
  ASSERT_FALSE(elsewhere.backend->InitVault(Bg(), "desktop").Err);
  auto sealed = elsewhere.backend->SealToVault(Bg(), Document());
  ASSERT_TRUE(sealed.ok());
  WriteFile(path_, *sealed);
  auto got = ks->LoadDevice(Bg());
  EXPECT_EQ(got.error().Message(), mismatch);
  EXPECT_TRUE(errors::Is(got.error(), ErrStoredKeysMismatch()));
  // The refused file is left as it was, so the vault it was sealed to can still open it.
  EXPECT_EQ(ReadFile(path_), *sealed);
}

TEST_F(FileKeystoreTest, TheVaultsOwnFailuresStayVisible) {
  // No secrets vault at all: the unlock fails before any lock is taken.
  FileVault none(tmp_.Join("nowhere/vault.age"));
  auto ks = Keys(none);
  ASSERT_TRUE(ks);
  Error e = ks->SaveDevice(Bg(), Device());
  EXPECT_EQ(e.Message().rfind("keystore: unlock " + path_ + ": secrets: unlock vault ", 0), 0u)
      << e.Message();
  // Even dir_ does not exist, so the save stopped before it created the directory or the lock file
  // in it.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(FileKeystoreTest, RemoveFileKeystoreDeletesOnlyTheKeyFile) {
  EXPECT_EQ(RemoveFileKeystore(Bg(), "sync").Message(),
            "keystore: invalid configuration: keystore directory must be an absolute path");
  // Without a directory there is nothing to remove: the call succeeds and does not create dir_ to
  // put a lock file in.
  ASSERT_EQ(RemoveFileKeystore(Bg(), dir_).Message(), "");
  EXPECT_FALSE(fs::exists(dir_));

  auto ks = Keys(vault_);
  ASSERT_TRUE(ks);
  ASSERT_EQ(ks->SaveDevice(Bg(), Device()).Message(), "");
  // A trailing slash names the same directory. The lock file is kept, and the last call below
  // succeeds with the key file already gone.
  ASSERT_EQ(RemoveFileKeystore(Bg(), dir_ + "/").Message(), "");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::exists(dir_ + "/keystore.lock"));
  EXPECT_TRUE(errors::Is(ks->LoadDevice(Bg()).error(), ErrNoDeviceKeys()));
  ASSERT_EQ(RemoveFileKeystore(Bg(), dir_).Message(), "");
}

}  // namespace
}  // namespace zv::keystore
