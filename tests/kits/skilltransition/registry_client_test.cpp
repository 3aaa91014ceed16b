#include "kits/skilltransition/registry_client.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "core/skillsource/errors.h"
#include "core/vendrasource/trust.h"
#include "kits/skilltransition/registry_errors.h"
#include "kits/skilltransition/registry_ref.h"
#include "secrets/secrets/resolver.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skilltransition {
namespace {

class OpenRefTest : public ::testing::Test {
 protected:
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  int opened_ = 0;
  ProviderOpenFn opener(Error fail = {}) {
    return [this, fail]() -> Result<std::shared_ptr<skillsource::Provider>> {
      ++opened_;
      if (fail) return fail;
      return std::shared_ptr<skillsource::Provider>();
    };
  }
};

TEST_F(OpenRefTest, EveryRefusalExitsTwoBeforeTheOpener) {
  env_.Set("ZOLVANE_VENDRA", "1");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"local", "@acme/review"},       // another source
      {"Vendra", "@acme/review"},      // case counts
      {" vendra", "@acme/review"},     // spacing counts
      {"vendra", "acme/review"},       // no leading @
      {"vendra", "@acme/review@1@2"},  // two versions
      {"vendra", "@Acme/review"},      // malformed identity
      {"vendra", "@acme"},             // no slug
      {"vendra", "@zolvane/review"},   // reserved publisher: 2, not 7
  };
  for (const auto& [source, arg] : cases) {
    auto r = OpenVendraRef(opener(), source, arg);
    ASSERT_FALSE(r.ok()) << source << " " << arg;
    EXPECT_EQ(errors::ExitCodeFor(r.error()), 2)
        << source << " " << arg << ": " << r.error().Message();
    EXPECT_EQ(errors::JSONErrorCode(r.error()), "validation_failed") << arg;
  }
  EXPECT_EQ(opened_, 0);
  auto bad = OpenVendraRef(opener(), "local", "@acme/review");
  EXPECT_EQ(bad.error().Message(),
            "--source \"local\" is not supported here; the only source is \"vendra\"");
}

TEST_F(OpenRefTest, DisabledRegistryStopsFirst) {
  env_.Set("ZOLVANE_VENDRA", "0");
  auto r = OpenVendraRef(opener(), "nonsense", "not a ref");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("source vendra is disabled; ", 0), 0u) << r.error().Message();
  EXPECT_EQ(errors::ExitCodeFor(r.error()), 2);
  EXPECT_EQ(opened_, 0);
}

TEST_F(OpenRefTest, TheOpenersFailureGoesThroughTheTable) {
  env_.Set("ZOLVANE_VENDRA", "1");
  auto offline = OpenVendraRef(
      opener(skillsource::Errorf(skillsource::kCodeOffline, "dial")), "vendra", "@acme/x");
  EXPECT_EQ(errors::ExitCodeFor(offline.error()), 1);
  EXPECT_EQ(errors::JSONErrorCode(offline.error()), "network_error");
  auto plain = OpenVendraRef(opener(Error::New("secrets: bad backend")), "vendra",
                                              "@acme/x@1.0.0");
  EXPECT_EQ(errors::ExitCodeFor(plain.error()), 1);
  EXPECT_EQ(errors::JSONErrorCode(plain.error()), "unknown");
  auto ok = OpenVendraRef(opener(), "vendra", " @acme/x@1.0.0 ");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->ref.Identity, "@acme/x");
  EXPECT_EQ(ok->ref.Version, "1.0.0");
  EXPECT_EQ(opened_, 3);
}

TEST_F(OpenRefTest, SecretsBackendAndVaultPathAreChecked) {
  io::StringWriter prompts;
  env_.Set("ZOLVANE_SECRETS_BACKEND", " memory ");
  auto memory = VendraSecretsStore(prompts, false, std::string(kPurposeToken));
  ASSERT_FALSE(memory.ok());
  EXPECT_NE(memory.error().Message().find("ZOLVANE_SECRETS_BACKEND"), std::string::npos)
      << memory.error().Message();
  // The real opener fails the same way, before any request or token read.
  env_.Set("ZOLVANE_VENDRA", "1");
  auto client = OpenVendraClient(prompts, false, nullptr);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(errors::ExitCodeFor(ClassifyVendraError(client.error())), 1);

  env_.Unset("ZOLVANE_SECRETS_BACKEND");
  zv::testing::WriteFile(
      home_.zolvane_home() + "/config.yaml",
      "secrets:\n  backend: file\n  vault_path: relative/vault.age\n  hints: false\n");
  auto relative = VendraSecretsStore(prompts, false, std::string(kPurposeToken));
  ASSERT_FALSE(relative.ok());
  EXPECT_NE(relative.error().Message().find("absolute"), std::string::npos)
      << relative.error().Message();

  zv::testing::WriteFile(home_.zolvane_home() + "/config.yaml",
                         "secrets:\n  backend: file\n  vault_path: ~/vault.age\n  hints: false\n");
  secrets::PassphraseCache cache;
  auto cfg = VendraSecretsConfig(&cache);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Backend, "file");
  EXPECT_EQ(cfg->VaultPath, home_.home() + "/vault.age");
  EXPECT_TRUE(cfg->DisableHints);
}

TEST_F(OpenRefTest, TheDefaultOpenerBuildsTheRealClientWithoutANetworkRequest) {
  env_.Set("ZOLVANE_VENDRA", "1");
  env_.Set("ZOLVANE_SECRETS_BACKEND", "file");
  io::StringWriter prompts;
  auto saved = vendraClientOptions;
  vendraClientOptions = [] {
    vendrasource::ClientOptions o;
    o.Keys = *vendrasource::DecodeKey("test", std::string(42, 'A') + "A");
    return std::optional<vendrasource::ClientOptions>(o);
  };
  auto client = OpenVendraClient(prompts, false, nullptr);
  vendraClientOptions = saved;
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_NE(*client, nullptr);
  EXPECT_EQ((*client)->Capabilities().Provider, "vendra");
  EXPECT_NE(dynamic_cast<vendrasource::Client*>(client->get()), nullptr);
  EXPECT_EQ(prompts.str(), "");
}

TEST(PassphrasePromptTest, RefusesANewVaultAndRunsWithoutATerminal) {
  io::StringWriter w;
  const ctx::Context c = ctx::Context::Background();
  auto create =
      VendraPassphrasePrompt(w, true, "the Vendra link")(c, secrets::PassphrasePurpose::kCreate);
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().Message(),
            "skills: no secrets vault exists; store the Vendra link with zv secrets first");

  auto saved = passphraseTerminal;
  passphraseTerminal = [] { return true; };
  auto noPrompt =
      VendraPassphrasePrompt(w, false, "the Vendra token")(c, secrets::PassphrasePurpose::kUnlock);
  passphraseTerminal = [] { return false; };
  auto noTTY =
      VendraPassphrasePrompt(w, true, "the Vendra token")(c, secrets::PassphrasePurpose::kUnlock);
  passphraseTerminal = saved;
  for (const auto* r : {&noPrompt, &noTTY}) {
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(errors::Is(r->error(), secrets::ErrNoTerminal()));
    EXPECT_EQ(r->error().Message(),
              "secrets: no terminal to enter the vault passphrase on; run from a terminal, or use "
              "the keychain "
              "backend for scripted runs");
  }
  EXPECT_EQ(w.str(), "");
}

TEST(VendraTraceTest, OnlyWaitingAndRetryWithoutVerbose) {
  const std::vector<vendrasource::TraceKind> kinds = {
      vendrasource::TraceKind::Attempt, vendrasource::TraceKind::Waiting,
      vendrasource::TraceKind::Retry, vendrasource::TraceKind::Done};
  for (bool verbose : {false, true}) {
    io::StringWriter w;
    auto trace = VendraTrace(w, verbose);
    for (auto k : kinds) {
      vendrasource::TraceEvent ev;
      ev.Kind = k;
      ev.Method = "GET";
      ev.Path = "/p";
      trace(ev);
    }
    const std::vector<std::string> lines = zv::testing::OutputLines(w.str());
    EXPECT_EQ(lines.size(), verbose ? 4u : 2u) << w.str();
    for (const std::string& l : lines) EXPECT_EQ(l.rfind("[~] Vendra GET /p", 0), 0u) << l;
  }
}

}  // namespace
}  // namespace zv::skilltransition
