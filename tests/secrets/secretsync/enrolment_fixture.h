// What the vault creation and enrolment tests share: a private home with a
// secrets store and keys in memory, pointed at a stand-in vault, and the
// options of creating a vault or joining one from it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "secrets/secrets/store.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/join.h"
#include "secrets/secretsync/membershipchange.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync::enrolfix {

inline const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// One sync home below root: its sync directory, keys and secrets store.
struct Home {
  explicit Home(const std::string& root) {
    dir = root + "/secrets/sync";
    target.Backend = "file";
    target.IndexPath = root + "/secrets/index.json";
    target.VaultPath = root + "/secrets/vault.age";
    target.KeystoreBackend = "file";
    secrets::Config sc;
    sc.Backend = "memory";
    sc.IndexPath = target.IndexPath;
    auto s = secrets::Store::Open(sc);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) store = std::move(s).value();
  }

  std::string dir;
  std::shared_ptr<testing::MemoryKeys> keys = std::make_shared<testing::MemoryKeys>();
  std::unique_ptr<secrets::Store> store;
  StoreTarget target;
};

// Waits of the membership operations are recorded, not slept, for the
// life of the value; onWait runs once, at the next wait.
struct RecordedWaits {
  std::vector<std::chrono::nanoseconds> waits;
  std::function<void()> onWait;
  RecordedWaits() {
    waitFor = [this](const ctx::Context&, std::chrono::nanoseconds d) -> Error {
      waits.push_back(d);
      if (onWait) std::exchange(onWait, nullptr)();
      return {};
    };
  }
  ~RecordedWaits() { waitFor = SleepCtx; }
};

inline constexpr const char* kAccount = "ada@example.com";

inline EnableOptions EnableFor(Home& h, testing::VaultStandin& vault) {
  EnableOptions o;
  o.Dir = h.dir;
  o.Store = h.store.get();
  o.Target = h.target;
  o.Keys = h.keys;
  o.NewTransport = testing::StandinTransport(vault.url());
  o.InstallID = testing::StandinID(7);
  o.VaultOrigin = testing::kStandinVaultOrigin;
  o.RegistryURL = testing::kStandinRegistryOrigin;
  o.Account = kAccount;
  o.Password = "correct horse battery staple";
  o.WriteKit = [](const RecoveryKit&) { return Error(); };
  return o;
}

inline JoinOptions JoinFor(Home& h, testing::VaultStandin& vault) {
  JoinOptions o;
  o.Dir = h.dir;
  o.Store = h.store.get();
  o.Target = h.target;
  o.Keys = h.keys;
  o.NewTransport = testing::StandinTransport(vault.url());
  o.InstallID = testing::StandinID(8);
  o.VaultOrigin = testing::kStandinVaultOrigin;
  o.RegistryURL = testing::kStandinRegistryOrigin;
  o.Account = kAccount;
  o.Label = "laptop";
  return o;
}

inline size_t CountMethod(const testing::VaultStandin& vault, const std::string& method) {
  size_t n = 0;
  for (const auto& r : vault.requests()) n += r.method == method ? 1 : 0;
  return n;
}

}  // namespace zv::secretsync::enrolfix
