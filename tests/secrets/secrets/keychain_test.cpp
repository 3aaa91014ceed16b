#include "secrets/secrets/keychain.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/store.h"
#include "support/child.h"
#include "support/keyring_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The context is a function-local static, so the returned reference stays valid after the call and
// callers share one object.
const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

using testing::StandIn;

class KeychainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand_in_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }
  void SetUp() override {
    if (!stand_in_->missing().empty()) GTEST_SKIP() << "needs " << stand_in_->missing();
    // Set anew for each test, because a test may point the variable elsewhere.
    env_.Set("DBUS_SESSION_BUS_ADDRESS", stand_in_->address());
  }
  // Opening must not demand a working bus: NoBusIsAClearErrorAndChangesNoEntry calls this with an
  // unreachable address and still expects success, so keyring failures surface at the first write.
  // Each call gives a separate store over the same index.
  std::unique_ptr<Store> Open() {
    Config cfg;
    cfg.Backend = "keychain";
    cfg.IndexPath = index_;
    cfg.ManifestsDir = tmp_.Join("manifests");
    auto s = Store::Open(cfg);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(s).value();
  }
  std::string Namespace() { return ReadFile(tmp_.Join("secrets/index.keychain.json")); }

  static StandIn* stand_in_;
  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string index_ = tmp_.Join("secrets/index.json");
};
StandIn* KeychainTest::stand_in_ = nullptr;

TEST_F(KeychainTest, SetGetDeleteUnderTheHomesOwnService) {
  auto store = Open();
  EXPECT_EQ(store->Kind(), "keychain");
  EXPECT_EQ(store->MaxValueSize(), 1920u);
  // A lookup that finds nothing must leave no trace. The namespace file first appears with the Set
  // below, not on opening or reading.
  auto missing = store->Get(Bg(), "api");
  EXPECT_TRUE(errors::Is(missing.error(), ErrRefNotFound()));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("secrets/index.keychain.json")));

  // The explicit length keeps the NUL, which would otherwise end the string after 6 bytes: 6 + 1 +
  // 5 + 1 + 5 = 18. The 0xff byte also makes it invalid UTF-8, so the round trip has to be exact
  // to the byte.
  const std::string value("binary\0value\xff-1234", 18);
  ASSERT_EQ(store->Set(Bg(), "api", value, "me").Message(), "");
  // regex_match must cover the entire text, so this fixes the key order, the absence of spaces,
  // the 16 lowercase hex digits and the final newline.
  EXPECT_TRUE(std::regex_match(Namespace(), std::regex(R"(\{"version":1,"service":"zolvane/[0-9a-f]{16}"\}\n)")))
      << Namespace();
  EXPECT_EQ(store->Get(Bg(), "api")->first, value);
  std::string recorded = Namespace();

  // Another process of the same home finds the value under the same name.
  testing::ChildStatus st = testing::RunInChild([&] {
    Config cfg;
    cfg.Backend = "keychain";
    cfg.IndexPath = index_;
    cfg.ManifestsDir = tmp_.Join("manifests");
    auto other = Store::Open(cfg);
    // The exit codes tell the failures apart: 2 is a failed open, 3 a missing or different value.
    if (!other.ok()) return 2;
    auto got = (*other)->Get(Bg(), "api");
    return got.ok() && got->first == value ? 0 : 3;
  });
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.exit_code, 0);
  // The child must reuse the recorded name; a new one would cut the parent off from what it
  // stored.
  EXPECT_EQ(Namespace(), recorded);

  ASSERT_EQ(store->Delete(Bg(), "api").Message(), "");
  EXPECT_TRUE(errors::Is(store->Get(Bg(), "api").error(), ErrRefNotFound()));

  // The backend trims the ref into the account name.
  auto kc = Keychain::ForIndex(index_, SecretServiceKeyRing());
  ASSERT_TRUE(kc.ok());
  ASSERT_EQ((*kc)->Set(Bg(), "  spaced ", "v").Message(), "");
  EXPECT_EQ(*(*kc)->Get(Bg(), "spaced"), "v");
  // A Keychain opened directly must pick up the name the store recorded, or the two would look in
  // different places.
  EXPECT_EQ((*kc)->Service(), json::Decode(recorded)->GetString("service"));
  EXPECT_TRUE(errors::Is((*kc)->Delete(Bg(), "never-stored"), ErrRefNotFound()));
  EXPECT_TRUE(errors::Is((*kc)->List(Bg()).error(), ErrListUnsupported()));
}

TEST_F(KeychainTest, ValueSizeLimit) {
  auto store = Open();
  Error big = store->Set(Bg(), "big", std::string(1921, 'x'), "me");
  EXPECT_TRUE(errors::Is(big, ErrValueTooLarge()));
  EXPECT_FALSE(std::filesystem::exists(index_ + ".lock"));  // refused before any lock
  EXPECT_FALSE(std::filesystem::exists(index_));
  std::string most(1920, '\0');
  // The cast wraps every 256 steps, so the 1920 bytes run through all byte values seven and a half
  // times. A value exactly at the limit must survive with NULs and high bytes in it.
  for (size_t i = 0; i < most.size(); ++i) most[i] = static_cast<char>(i);
  ASSERT_EQ(store->Set(Bg(), "big", most, "me").Message(), "");
  EXPECT_EQ(store->Get(Bg(), "big")->first, most);
}

TEST_F(KeychainTest, NoBusIsAClearErrorAndChangesNoEntry) {
  auto store = Open();
  ASSERT_EQ(store->Set(Bg(), "kept", "kept-value-1234", "me").Message(), "");
  json::Value idx = *json::Decode(ReadFile(index_));
  // The whole encoded entry is the baseline, so a change in any of its fields shows, not just a
  // lost ref.
  std::string entry = json::Encode(*idx.Get("refs")->At(0));

  for (const char* addr : {"", "unix:path=/nonexistent/bus-socket"}) {
    env_.Set("DBUS_SESSION_BUS_ADDRESS", addr);
    auto s2 = Open();
    // Overwriting and adding are tried separately: the first must leave the existing entry as it
    // was, the second must not add one, hence the count of 1 below.
    Error err = s2->Set(Bg(), "kept", "other-value-5678", "me");
    ASSERT_TRUE(err) << addr;
    EXPECT_TRUE(errors::Is(err, ErrKeyRingUnavailable())) << err.Message();
    EXPECT_NE(err.Message().find("--backend file"), std::string::npos) << err.Message();
    Error fresh = s2->Set(Bg(), "new-ref", "new-value-5678", "me");
    EXPECT_TRUE(errors::Is(fresh, ErrKeyRingUnavailable()));
    json::Value after = *json::Decode(ReadFile(index_));
    ASSERT_EQ(after.Get("refs")->as_array().size(), 1u);
    EXPECT_EQ(json::Encode(*after.Get("refs")->At(0)), entry);
  }
  env_.Set("DBUS_SESSION_BUS_ADDRESS", stand_in_->address());
  // Reading the first value back shows that the failed overwrites did not reach the keyring
  // either.
  EXPECT_EQ(store->Get(Bg(), "kept")->first, "kept-value-1234");
}

// The keyring daemon ends under a store that keeps its connection (killed
// here, as gnome-keyring's own aborts end it) and its supervisor starts it
// again: the next operations reach the new daemon instead of failing on the
// old connection.
TEST_F(KeychainTest, ADaemonThatEndsIsReachedAgainOnceItIsBack) {
  auto store = Open();
  ASSERT_EQ(store->Set(Bg(), "kept", "kept-value-1234", "me").Message(), "");
  ASSERT_EQ(store->Get(Bg(), "kept")->first, "kept-value-1234");
  // The second round kills the replacement daemon, so recovery has to work more than once in the
  // same store.
  for (int round = 0; round < 2; ++round) {
    const int daemon = stand_in_->KeyringPid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    // The first call after the kill must succeed by itself; the test neither waits nor retries.
    auto got = store->Get(Bg(), "kept");
    ASSERT_TRUE(got.ok()) << round << ": " << got.error().Message();
    EXPECT_EQ(got->first, "kept-value-1234");
    EXPECT_NE(stand_in_->KeyringPid(), daemon);
    // Writes a different value and then the original, so the next round's Get still finds what it
    // expects.
    ASSERT_EQ(store->Set(Bg(), "kept", "next-value-5678", "me").Message(), "") << round;
    ASSERT_EQ(store->Set(Bg(), "kept", "kept-value-1234", "me").Message(), "") << round;
  }
}

// A bus without a Secret Service, and one whose default collection is
// locked: both fail at once, naming the file backend, and write no entry.
TEST(KeychainUnavailable, NoServiceOrLockedCollection) {
  for (auto mode : {StandIn::Keyring::kNone, StandIn::Keyring::kLocked}) {
    StandIn bus(mode);
    if (!bus.missing().empty()) GTEST_SKIP() << "needs " << bus.missing();
    testing::ScopedHome home;
    testing::ScopedEnv env;
    env.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    TempDir tmp;
    Config cfg;
    cfg.Backend = "keychain";
    cfg.IndexPath = tmp.Join("secrets/index.json");
    cfg.ManifestsDir = tmp.Join("manifests");
    // The store is moved out before the temporary result is destroyed at the end of the statement.
    auto store = std::move(Store::Open(cfg).value());
    Error err = store->Set(Bg(), "api", "value-1234", "me");
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrKeyRingUnavailable())) << err.Message();
    EXPECT_NE(err.Message().find(mode == StandIn::Keyring::kNone ? "no Secret Service" : "locked"),
              std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find("--backend file"), std::string::npos);
    EXPECT_TRUE(store->List(Bg())->empty());
    // An unlisted ref is reported as not found even though this keyring is unusable.
    EXPECT_TRUE(errors::Is(store->Get(Bg(), "api").error(), ErrRefNotFound()));
  }
}

// The namespace file's rules need no keyring: every operation fails before
// it would be asked.
TEST(KeychainNamespace, RecordedNamesAreStrict) {
  testing::ScopedHome home;
  TempDir tmp;
  std::string index = tmp.Join("secrets/index.json");
  std::filesystem::create_directories(tmp.Join("secrets"));
  // A .json ending gives way to .keychain.json, while /x/idx, which has no such ending, just gets
  // the suffix appended.
  EXPECT_EQ(KeychainNamespacePath(index), tmp.Join("secrets/index.keychain.json"));
  EXPECT_EQ(KeychainNamespacePath("/x/idx"), "/x/idx.keychain.json");
  struct Case {
    std::string text;
    const char* want;
  };
  // The second and third cases have the right version but uppercase digits or only 15 of them. In
  // the fourth, one unknown field is enough to fail the parse.
  const std::vector<Case> cases = {
      {R"({"version":2,"service":"zolvane"})", "unsupported version 2"},
      {R"({"version":1,"service":"zolvane/ABCDEF0123456789"})", "unsupported version 1 or service"},
      {R"({"version":1,"service":"zolvane/0123456789abcde"})", "unsupported version 1 or service"},
      {R"({"version":1,"service":"zolvane","extra":1})", "secrets: parse keychain namespace"},
      {R"(not json)", "secrets: parse keychain namespace"},
  };
  for (const auto& c : cases) {
    WriteFile(KeychainNamespacePath(index), c.text);
    auto kc = Keychain::ForIndex(index, SecretServiceKeyRing());
    ASSERT_FALSE(kc.ok()) << c.text;
    EXPECT_TRUE(errors::Is(kc.error(), ErrIndexCorrupt())) << c.text;
    EXPECT_NE(kc.error().Message().find(c.want), std::string::npos) << kc.error().Message();
  }
  // The control case: 16 lowercase digits are accepted and returned unchanged.
  WriteFile(KeychainNamespacePath(index), "{\"version\":1,\"service\":\"zolvane/0123456789abcdef\"}\n");
  auto ok = Keychain::ForIndex(index, SecretServiceKeyRing());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->Service(), "zolvane/0123456789abcdef");

  // A home that already lists refs keeps the shared name.
  std::filesystem::remove(KeychainNamespacePath(index));
  // The namespace file had to be removed first, since a recorded name would be used instead. One
  // ref in the index is enough to select the bare name.
  IndexDocument doc;
  IndexEntry e;
  e.ref = "old";
  doc.refs.push_back(e);
  ASSERT_FALSE(SaveIndex(index, doc));
  EXPECT_EQ(KeychainServiceForIndex(index)->service, "zolvane");
  EXPECT_FALSE(KeychainServiceForIndex(index)->recorded);
}

}  // namespace
}  // namespace zv::secrets
