/*
 * Runs the keychain keystore against an in-memory credential store, checking which accounts it
 * writes, in what order, and what it reports when calls fail or entries are damaged. The fixture
 * and the keystore share one fake ring, so a test can plant entries or failures, run an operation,
 * then read the map and the call log. Several tests also hold the directory's lock file, to tell
 * operations that need the lock from those that do not. The last two tests build the keystore
 * through Open, one to see it refused and one to run it against a Secret Service on a private bus.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/errors/error.h"
#include "secrets/keystore/backends.h"
#include "secrets/keystore/contract.h"
#include "secrets/keystore/encoding.h"
#include "secrets/keystore/keystore.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/keyring.h"
#include "secrets/zvv1/cjson.h"
#include "support/keyring_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::keystore {
namespace {

using testing::Bg;
using testing::Device;
using testing::Key;
using testing::kInstall;
using testing::kVault;
namespace fs = std::filesystem;

// Accounts have the form zvv1/<install>/device, zvv1/<install>/vk/<vault>/epochs and
// zvv1/<install>/vk/<vault>/<epoch>. kIndex is built from kPrefix during start-up, which follows
// definition order in a file, so kPrefix must stay first.
const std::string kPrefix = "zvv1/" + kInstall + "/";
const std::string kIndex = kPrefix + "vk/" + kVault + "/epochs";
std::string KeyAccount(int epoch) { return kPrefix + "vk/" + kVault + "/" + std::to_string(epoch); }

// The credential store's three operations over a map, with every call
// logged and failures planted per operation and account.
struct FakeRing : secrets::KeyRing {
  std::map<std::string, std::string> entries;  // account -> value, service "zolvane"
  std::vector<std::string> calls;              // "get <account>", "set ...", "delete ..."
  // The key must equal the logged text exactly, as in "set " + KeyAccount(2), so a failure hits
  // one operation on one account and leaves the others working.
  std::map<std::string, Error> fail;           // by call text
  // Lets a test change the entries in the middle of a keystore operation, as another process
  // could.
  std::function<void(const std::string& account)> on_get;

  Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (Error e = Call("set", service, account)) return e;
    entries[std::string(account)] = std::string(secret);
    return {};
  }
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    if (Error e = Call("get", service, account)) return e;
    // The hook runs after the planted failure check and before the lookup, so this very read sees
    // what the hook changed, and no iterator is held while it edits the map.
    if (on_get) on_get(std::string(account));
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return secrets::ErrKeyRingNotFound();
    return it->second;
  }
  Error Delete(std::string_view service, std::string_view account) override {
    if (Error e = Call("delete", service, account)) return e;
    // erase returns the number of entries removed, so deleting an absent account is reported as
    // not found rather than as success. The keystore has to cope with that when it repeats a
    // partial delete.
    if (entries.erase(std::string(account)) == 0) return secrets::ErrKeyRingNotFound();
    return {};
  }
  int Count(std::string_view op) const {
    int n = 0;
    // rfind with position 0 is a prefix test, and the added space ends the operation name. Each
    // match adds 1, since the comparison yields a bool. Refused calls are in the log too, so they
    // count.
    for (const std::string& c : calls) n += c.rfind(std::string(op) + " ", 0) == 0;
    return n;
  }

 private:
  // The call is logged before the failure is looked up, so a refused operation still shows in the
  // log. An account with no planted failure gets an empty Error, which tests false in the callers.
  Error Call(const char* op, std::string_view service, std::string_view account) {
    EXPECT_EQ(service, "zolvane");
    std::string call = std::string(op) + " " + std::string(account);
    calls.push_back(call);
    auto it = fail.find(call);
    return it == fail.end() ? Error() : it->second;
  }
};

// Members are initialised in the order declared: dir_ needs tmp_, and ks_ needs both dir_ and
// ring_. The "sync" directory is only named here, not created, so tests that take the lock
// themselves must create it first.
class KeychainKeystoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRing> ring_ = std::make_shared<FakeRing>();
  zv::testing::TempDir tmp_;
  std::string dir_ = tmp_.Join("sync");
  std::shared_ptr<Keystore> ks_ = NewKeychainKeystore(kInstall, dir_, ring_);
};

TEST_F(KeychainKeystoreTest, KeepsTheContract) {
  // The shared contract has to clean up after itself through the keystore. Whatever is left in the
  // map afterwards is an entry that a delete missed.
  testing::ExpectKeystoreContract(*ks_);
  EXPECT_TRUE(ring_->entries.empty());
}

TEST_F(KeychainKeystoreTest, StoresOneEntryPerKeyUnderTheInstallsAccounts) {
  ASSERT_EQ(ks_->SaveDevice(Bg(), Device()).Message(), "");
  // Epoch 5 is saved before epoch 1, so the expected index [1,5] shows that the list is sorted and
  // not kept in order of saving.
  ASSERT_EQ(ks_->SaveVaultKey(Bg(), kVault, 5, Key('\x55')).Message(), "");
  ASSERT_EQ(ks_->SaveVaultKey(Bg(), kVault, 1, Key('\x57')).Message(), "");
  EXPECT_EQ(ring_->entries, (std::map<std::string, std::string>{
                                {kPrefix + "device", *EncodeDeviceEntry(Device())},
                                {kIndex, R"({"epochs":[1,5],"v":1})"},
                                {KeyAccount(1), zvv1::B64Encode(Key('\x57'))},
                                {KeyAccount(5), zvv1::B64Encode(Key('\x55'))},
                            }));
  // The index is written before the key it lists.
  const std::vector<std::string> want = {"get " + KeyAccount(1), "get " + kIndex, "set " + kIndex,
                                         "set " + KeyAccount(1)};
  // The last four calls are the whole save of epoch 1: look for the key, read the index, extend
  // it, write the key. With the opposite order of writes, a save cut short would leave a key that
  // no index lists, and a load that follows the index would not notice it.
  EXPECT_EQ(std::vector<std::string>(ring_->calls.end() - 4, ring_->calls.end()), want);
  EXPECT_TRUE(fs::exists(dir_ + "/keystore.lock"));

  // A key already stored and indexed is not written again.
  ring_->calls.clear();
  ASSERT_EQ(ks_->SaveVaultKey(Bg(), kVault, 5, Key('\x55')).Message(), "");
  EXPECT_EQ(ring_->Count("set"), 0);
}

TEST_F(KeychainKeystoreTest, LoadsTakeNoLockWhileNothingIsMissing) {
  fs::create_directories(dir_);
  // A wait of zero makes a single attempt. This handle keeps the lock during both loads below, so
  // a load that needed it could not succeed.
  auto held = lockhome::AcquirePath(Bg(), dir_ + "/keystore.lock", std::chrono::seconds(0));
  ASSERT_TRUE(held.ok());
  auto none = ks_->LoadVaultKeys(Bg(), kVault);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // The index is planted out of order, as [3,1], to show that a load accepts it and still returns
  // both keys.
  ring_->entries[kIndex] = R"({"epochs":[3,1],"v":1})";
  ring_->entries[KeyAccount(1)] = zvv1::B64Encode(Key('\x51'));
  ring_->entries[KeyAccount(3)] = zvv1::B64Encode(Key('\x53'));
  auto keys = ks_->LoadVaultKeys(Bg(), kVault);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(*keys, (VaultKeys{{1, Key('\x51')}, {3, Key('\x53')}}));
  // The save below changes the index and needs the lock, so it has to be released first.
  ASSERT_TRUE(held->Unlock().ok());
  // The next change of the index writes it in order.
  ASSERT_EQ(ks_->SaveVaultKey(Bg(), kVault, 2, Key('\x52')).Message(), "");
  EXPECT_EQ(ring_->entries[kIndex], R"({"epochs":[1,2,3],"v":1})");
}

TEST_F(KeychainKeystoreTest, AnInterruptedSaveIsReportedUntilItIsRepeated) {
  // Only the write of the key is refused. The index write before it succeeds, which gives the
  // state left by a save that stopped between the two.
  ring_->fail["set " + KeyAccount(2)] = Error::New("store refused");
  EXPECT_EQ(ks_->SaveVaultKey(Bg(), kVault, 2, Key('\x52')).Message(),
            "keystore: keychain write vault key: store refused");
  // Epoch 2 is now listed without a key. The load below has to fail on this, because returning an
  // empty set would hide that a key is missing.
  EXPECT_EQ(ring_->entries[kIndex], R"({"epochs":[2],"v":1})");
  auto load = ks_->LoadVaultKeys(Bg(), kVault);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().Message(),
            "keystore: stored keys cannot be read: vault key epoch 2 is indexed but missing; "
            "retry the save that wrote it");
  EXPECT_TRUE(errors::Is(load.error(), ErrStoredKeysUnreadable()));

  ring_->fail.clear();
  ring_->calls.clear();
  ASSERT_EQ(ks_->SaveVaultKey(Bg(), kVault, 2, Key('\x52')).Message(), "");
  EXPECT_EQ(ring_->Count("set"), 1);  // the key only: the epoch was indexed
  EXPECT_EQ(*ks_->LoadVaultKeys(Bg(), kVault), (VaultKeys{{2, Key('\x52')}}));

  // Deleting the vault also clears the half-written state.
  ring_->entries.erase(KeyAccount(2));
  // The key entry is already gone, so the ring has nothing to delete for epoch 2. DeleteVault must
  // still go on and remove the index.
  ASSERT_EQ(ks_->DeleteVault(Bg(), kVault).Message(), "");
  EXPECT_TRUE(ring_->entries.empty());
  EXPECT_TRUE(ks_->LoadVaultKeys(Bg(), kVault)->empty());
}

TEST_F(KeychainKeystoreTest, AMissingKeyThatIsNoLongerIndexedIsSkipped) {
  ring_->entries[kIndex] = R"({"epochs":[1,2],"v":1})";
  ring_->entries[KeyAccount(1)] = zvv1::B64Encode(Key('\x51'));
  // A delete elsewhere takes epoch 2 out of the index while this load runs.
  ring_->on_get = [&](const std::string& account) {
    // The load has read the index as [1,2] by the time it asks for epoch 2. The hook then shortens
    // the index to [1], and the lookup misses. Only a second look at the index tells this case
    // from an interrupted save, where the epoch would still be listed and the load would fail.
    if (account == KeyAccount(2)) ring_->entries[kIndex] = R"({"epochs":[1],"v":1})";
  };
  auto keys = ks_->LoadVaultKeys(Bg(), kVault);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(*keys, (VaultKeys{{1, Key('\x51')}}));
}

TEST_F(KeychainKeystoreTest, StoreFailuresNameTheEntryNotTheAccount) {
  // The expected messages are compared whole, so an account name, which contains the install and
  // vault ids, would show up as a mismatch.
  const Error boom = Error::New("boom");
  ring_->fail["get " + kIndex] = boom;
  ring_->fail["set " + kPrefix + "device"] = boom;
  ring_->fail["get " + kPrefix + "device"] = boom;
  EXPECT_EQ(ks_->LoadVaultKeys(Bg(), kVault).error().Message(),
            "keystore: keychain read vault key index: boom");
  EXPECT_EQ(ks_->SaveDevice(Bg(), Device()).Message(),
            "keystore: keychain write device keys: boom");
  EXPECT_EQ(ks_->LoadDevice(Bg()).error().Message(), "keystore: keychain read device keys: boom");
  ring_->fail.clear();

  // A delete that fails part way keeps the index, so a later one finishes.
  ASSERT_EQ(ks_->SaveVaultKey(Bg(), kVault, 1, Key('\x51')).Message(), "");
  ASSERT_EQ(ks_->SaveVaultKey(Bg(), kVault, 2, Key('\x52')).Message(), "");
  // Key 1 is deleted, key 2 is refused, and the index stays. The second DeleteVault finds both
  // epochs through that index and must pass over key 1, which no longer exists. Had the index gone
  // first, key 2 would be left with nothing pointing to it.
  ring_->fail["delete " + KeyAccount(2)] = boom;
  EXPECT_EQ(ks_->DeleteVault(Bg(), kVault).Message(), "keystore: keychain delete vault key: boom");
  EXPECT_EQ(ring_->entries.count(kIndex), 1u);
  EXPECT_EQ(ring_->entries.count(KeyAccount(1)), 0u);
  ring_->fail.clear();
  ASSERT_EQ(ks_->DeleteVault(Bg(), kVault).Message(), "");
  EXPECT_TRUE(ring_->entries.empty());

  // An index too big for the store is reported as a write of the index.
  ring_->fail["set " + kIndex] = secrets::ErrKeyRingTooBig();
  Error big = ks_->SaveVaultKey(Bg(), kVault, 3, Key('\x53'));
  EXPECT_EQ(big.Message().rfind("keystore: keychain write vault key index: ", 0), 0u);
  // errors::Is finds the ring's error beneath the prefix the keystore adds, so callers can still
  // tell a full index from other write failures.
  EXPECT_TRUE(errors::Is(big, secrets::ErrKeyRingTooBig()));
  // The index write failed, so the save stopped before writing the key and left no unlisted entry.
  EXPECT_EQ(ring_->entries.count(KeyAccount(3)), 0u);
}

TEST_F(KeychainKeystoreTest, StoredEntriesThatDoNotDecodeAreUnreadable) {
  // This is well-formed JSON, but it is refused because of its set of fields.
  ring_->entries[kPrefix + "device"] = R"({"v":1})";
  EXPECT_EQ(ks_->LoadDevice(Bg()).error().Message(),
            "keystore: stored keys cannot be read: device entry has unexpected fields");
  ring_->entries[kIndex] = R"({"epochs":[1],"v":1})";
  ring_->entries[KeyAccount(1)] = "not a key";
  auto got = ks_->LoadVaultKeys(Bg(), kVault);
  EXPECT_EQ(got.error().Message(),
            "keystore: stored keys cannot be read: vault key entry is not 32 base64url bytes");
  // A save over an unreadable key entry is refused too.
  EXPECT_TRUE(
      errors::Is(ks_->SaveVaultKey(Bg(), kVault, 1, Key('\x51')), ErrStoredKeysUnreadable()));
  // A repeated epoch makes the index itself unreadable, so even a delete is refused instead of
  // working from a list it cannot rely on.
  ring_->entries[kIndex] = R"({"epochs":[1,1],"v":1})";
  EXPECT_TRUE(errors::Is(ks_->DeleteVault(Bg(), kVault), ErrStoredKeysUnreadable()));
}

TEST_F(KeychainKeystoreTest, ChangesWaitForTheKeystoreLock) {
  fs::create_directories(dir_);
  auto held = lockhome::AcquirePath(Bg(), dir_ + "/keystore.lock", std::chrono::seconds(0));
  ASSERT_TRUE(held.ok());
  // A caller that gives up while another holder has the lock: nothing is
  // read or written.
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  // All four changes run while the list is built, before the loop body starts. The context is
  // already cancelled, so each one gives up on the held lock without waiting for it to be
  // released.
  for (Error e :
       {ks_->SaveDevice(c.ctx, Device()), ks_->DeleteDevice(c.ctx),
        ks_->SaveVaultKey(c.ctx, kVault, 1, Key('\x51')), ks_->DeleteVault(c.ctx, kVault)}) {
    EXPECT_EQ(e.Message(), "keystore: acquire keystore lock: " + errors::ErrCanceled().Message());
  }
  // An empty log shows that each change takes the lock before its first access to the ring, so
  // what it reads cannot be altered by another lock holder before it writes.
  EXPECT_TRUE(ring_->calls.empty());
}

TEST_F(KeychainKeystoreTest, LoadsEndWithACancelledContextBeforeAnyRead) {
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  EXPECT_TRUE(errors::Is(ks_->LoadDevice(c.ctx).error(), errors::ErrCanceled()));
  EXPECT_TRUE(errors::Is(ks_->LoadVaultKeys(c.ctx, kVault).error(), errors::ErrCanceled()));
  EXPECT_TRUE(ring_->calls.empty());
}

TEST(KeychainOpen, AKeyFileInTheDirectoryIsRefused) {
  zv::testing::TempDir tmp;
  // The file is in place before Open runs, and the refusal comes from Open itself, so no keystore
  // is ever handed out for this directory.
  zv::testing::WriteFile(tmp.Join("keys.age"), "sealed");
  Config cfg;
  cfg.Backend = "keychain";
  cfg.InstallID = kInstall;
  cfg.Dir = tmp.path();
  auto ks = Open(cfg);
  ASSERT_FALSE(ks.ok());
  EXPECT_TRUE(errors::Is(ks.error(), ErrStoredKeysMismatch()));
  EXPECT_EQ(ks.error().Message(),
            "keystore: stored keys do not match the pinned keystore: " + tmp.Join("keys.age") +
                " holds file keystore keys but the pinned backend is not "
                "file");
}

// The real credential store of this platform: the Secret Service of a
// private session bus.
TEST(KeychainOpen, KeepsTheContractInTheSystemCredentialStore) {
  zv::testing::StandIn bus;
  if (!bus.missing().empty()) GTEST_SKIP() << "needs " << bus.missing();
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  // D-Bus clients find the session bus through this variable. It must be set before Open and
  // before the direct rings below, so that they all reach the private bus.
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  zv::testing::TempDir tmp;
  Config cfg;
  cfg.Backend = "keychain";
  cfg.InstallID = kInstall;
  cfg.Dir = tmp.Join("sync");
  auto ks = Open(cfg);
  ASSERT_TRUE(ks.ok()) << ks.error().Message();
  // Opening creates no directory. That is left to the first change, which needs a place for the
  // lock file.
  EXPECT_FALSE(fs::exists(tmp.Join("sync")));
  testing::ExpectKeystoreContract(**ks);

  // The entries are the store's own: another install's keystore, or a
  // fresh connection, sees what was stored under each account.
  ASSERT_EQ((*ks)->SaveVaultKey(Bg(), kVault, 4, Key('\x54')).Message(), "");
  auto raw = secrets::SecretServiceKeyRing()->Get("zolvane", kIndex);
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_EQ(*raw, R"({"epochs":[4],"v":1})");
  // A different install id gives a different account prefix, so this keystore finds no index and
  // returns an empty set, although epoch 4 is still stored for the first install.
  cfg.InstallID = "JJJJJJJJJJJJJJJJJJJJJA";
  EXPECT_TRUE((*Open(cfg))->LoadVaultKeys(Bg(), kVault)->empty());
  ASSERT_EQ((*ks)->DeleteVault(Bg(), kVault).Message(), "");
  EXPECT_TRUE(errors::Is(secrets::SecretServiceKeyRing()->Get("zolvane", kIndex).error(),
                         secrets::ErrKeyRingNotFound()));
}

}  // namespace
}  // namespace zv::keystore
