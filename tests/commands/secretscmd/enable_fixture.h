// The command tree in this process over an empty stand-in vault, with the
// file backend and a passphrase the test feeds: `sync enable` creates the
// vault there, and a second home on this machine (a fresh device with its
// own file vault) can recover it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {

inline constexpr const char* kPassphrase = "file backend passphrase";

class EnableOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    ::setenv("ZOLVANE_REGISTRY_URL", "http://127.0.0.1:9", 1);
    vault_ = std::make_unique<testing::VaultStandin>("");
    auto cache = std::make_shared<secrets::PassphraseCache>();
    cache->Replace(kPassphrase);
    Ops().passphrase = cache;
    InitFileVault(home_.zolvane_home());
    Ops().ensureSignIn = [this](const ctx::Context&, const SignInRequest&, const std::string&) -> Error {
      ++signIns_;
      return {};
    };
    Ops().ensureRecoverySignIn = [](const ctx::Context&, const SignInRequest&, const std::string&) -> Error { return {}; };
    Ops().isAPIKeySignIn = [](const std::string&) { return false; };
    std::string url = vault_->url();
    Ops().vaultLink = [url](const std::string&, const std::string&) {
      VaultLink l;
      l.factory = testing::StandinTransport(url);
      l.account = [](const ctx::Context&, std::string_view, std::string_view) -> Result<std::string> {
        return std::string("ada@example.com");
      };
      return l;
    };
    testing::WriteFile(pwFile(), "correct horse battery staple\n");
  }
  void TearDown() override {
    Ops() = saved_;
    ::unsetenv("ZOLVANE_REGISTRY_URL");
  }
  std::string pwFile() const { return home_.home() + "/pw.txt"; }
  std::string dir() const { return home_.zolvane_home() + "/secrets/sync"; }
  std::vector<std::string> Enable(std::vector<std::string> extra) {
    std::vector<std::string> a = {"sync", "enable", "--backend", "file", "--json",
                                  "--vault-origin", testing::kStandinVaultOrigin};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The file backend's store options of a home, with the fed passphrase.
  secrets::Config FileStore(const std::string& zv_home) const {
    secrets::Config c;
    c.Backend = "file";
    c.IndexPath = zv_home + "/secrets/index.json";
    c.VaultPath = zv_home + "/secrets/vault.age";
    c.Passphrase = Ops().passphrase.get();
    return c;
  }
  void InitFileVault(const std::string& zv_home) {
    auto backend = secrets::AgeFileBackend::New(zv_home + "/secrets/vault.age",
                                                Ops().passphrase.get(), std::chrono::seconds(5), 10);
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    auto init = (*backend)->InitVault(ctx::Context::Background(), "card");
    ASSERT_FALSE(init.Err) << init.Err.Message();
  }
  // A secret of this device only, for a cycle to push.
  void SetLocalSecret(const std::string& zv_home, const std::string& name,
                      const std::string& value) {
    auto store = secrets::Store::Open(FileStore(zv_home));
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_FALSE((*store)->Set(ctx::Context::Background(), name, value, "test"));
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::VaultStandin> vault_;
  int signIns_ = 0;

 private:
  SyncOps saved_;
};

}  // namespace zv::secretscmd
