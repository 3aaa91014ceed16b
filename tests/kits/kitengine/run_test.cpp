/*
 * Runs whole kit installs through RunInstall inside a temporary home and judges them by the
 * warnings, files and errors they leave. The first tests read a kit from a local folder and look
 * at the lifecycle lock, once with locking made to fail and once with the lock already held by the
 * caller. The remote tests serve a release from a fake registry, then check the recorded
 * provenance or the refusal. Their fixture redirects the registry's key warnings, a setting that
 * outlives a test and so must be put back afterwards.
 */
#include "kits/kitengine/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "core/remote_registry/registry.h"
#include "core/remote_registry/registry_fixture.h"
#include "core/remote_registry/tarcraft.h"
#include "install/installtxn/lifecycle.h"
#include "kits/kitengine/errors.h"
#include "platform/lockhome/lockhome.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// The lock's warnings (here: a file system without locks) reach the caller
// instead of vanishing, whatever becomes of the run afterwards.
TEST(KitInstallRun, LifecycleLockWarningsReachTheCaller) {
  ScopedHome home;
  WriteFile(home.home() + "/kits/torvik/kit.yaml",
            "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\n");
  std::string project = home.home() + "/project";
  // Writing a file is what brings the project folder into being before the install uses it as its
  // base.
  WriteFile(project + "/.keep", "");

  // The fault has to be in force before RunInstall asks for the lock, and it ends with this scope.
  zv::testing::ScopedFault no_locks("lockhome.flock=fail");
  InstallRequest p;
  p.kitName = "torvik";
  p.kitsDir = home.home() + "/kits";
  p.targets = {"claude-code"};
  p.baseDir = project;
  std::vector<std::string> warned;
  // The callback refers to the local vector, which outlives the call even though the request
  // itself is moved away.
  p.warn = [&](const std::string& line) { warned.push_back(line); };
  (void)RunInstall(ctx::Context::Background(), std::move(p));

  ASSERT_FALSE(warned.empty());
  // Looking at the first entry also pins the order: the lock's warning comes ahead of any other.
  EXPECT_NE(warned[0].find("cannot lock"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("continuing without protection against a concurrent Zolvane run"),
            std::string::npos);
}

// A caller that holds the lifecycle lock itself (a batch of installs) runs
// each install under it; taking it again would wait for ourselves and fail.
TEST(KitInstallRun, AnInstallUnderTheCallersOwnLockDoesNotTakeItAgain) {
  ScopedHome home;
  WriteFile(home.home() + "/kits/torvik/kit.yaml",
            "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\nexports:\n  skills:\n"
            "    - {path: skills/hello/, name: hello}\n");
  WriteFile(home.home() + "/kits/torvik/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: hi\n---\nHello.\n");
  std::string project = home.home() + "/project";
  WriteFile(project + "/.keep", "");

  // Taken on the same home that the install below uses, so the two would really contend for one
  // lock.
  auto held = installtxn::AcquireKitLifecycleLock(ctx::Context::Background(),
                                                  home.zolvane_home(), nullptr);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  InstallRequest p;
  p.kitName = "torvik";
  p.kitsDir = home.home() + "/kits";
  p.targets = {"claude-code"};
  p.baseDir = project;
  // The wrapped context is how the install learns that the lock is held; a plain background
  // context would make it try to take the lock.
  auto r = RunInstall(lockhome::WithKitLifecycleLockHeld(ctx::Context::Background()), std::move(p));
  (*held)();
  // The lock was released just before this check, since a failed assertion leaves the test at
  // once.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(std::filesystem::exists(project + "/.claude/skills/hello/SKILL.md"));
}

// The torvik kit as the registry publishes it, with the members an install
// needs.
zv::testing::Release Torvik(const std::string& version) {
  namespace tc = zv::testing::tarcraft;
  zv::testing::Release r;
  r.version = version;
  // In tar, type '5' is a directory and '0' a regular file. The same version goes into kit.yaml
  // and the release. One test builds the archive twice and compares digests, so equal versions
  // must give equal bytes.
  r.archive = tc::Gzip(tc::Entry("torvik/", '5', 0755) +
                       tc::Entry("torvik/kit.yaml", '0', 0644,
                                 "name: torvik\nversion: \"" + version +
                                     "\"\ndescription: test kit\n") +
                       tc::End());
  return r;
}

class KitInstallRunRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry keeps a pointer to this member, so TearDown must point it elsewhere before the
    // fixture is destroyed.
    remote_registry::SetKeyWarningWriter(&key_warnings_);
    WriteFile(project() + "/.keep", "");
  }
  void TearDown() override { remote_registry::SetKeyWarningWriter(&io::Stderr()); }
  std::string project() const { return home_.home() + "/project"; }

  // Sets no kitsDir, so the kit has to come from the registry. The session carries the same
  // address as the request.
  InstallRequest Remote(const zv::testing::FakeRegistry& reg) const {
    InstallRequest p;
    p.kitName = "torvik";
    p.targets = {"claude-code"};
    p.baseDir = project();
    p.remote = true;
    p.registryURL = reg.url();
    p.channel = "stable";
    p.currentVersion = "1.5.0";
    auth::Session s;
    s.Token = zv::testing::kTestToken;
    s.AuthMethod = "api_key";
    s.RegistryURL = reg.url();
    p.session = s;
    return p;
  }

  ScopedHome home_;
  io::StringWriter key_warnings_;
};

// A caller's own session is used when nothing is stored; the manifest
// records the release it installed.
TEST_F(KitInstallRunRemote, AHandedInSessionInstallsTheSignedRelease) {
  zv::testing::FakeRegistry reg;
  reg.Add(Torvik("1.4.0"));
  auto vm = RunInstall(ctx::Context::Background(), Remote(reg));
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  EXPECT_TRUE(vm.value().Result.ReceiptRecorded);
  // Adapter manifests sit in a folder per target and kit below the project's .zolvane.
  auto manifest = json::Decode(zv::testing::ReadFile(
      project() + "/.zolvane/adapters/claude-code/torvik/.zolvane/install-manifest.json"));
  ASSERT_TRUE(manifest.ok());
  const json::Value* prov = manifest.value().Get("provenance");
  ASSERT_NE(prov, nullptr);
  EXPECT_EQ(prov->Get("origin")->as_string(), "remote");
  EXPECT_EQ(prov->Get("registry_version")->as_string(), "1.4.0");
  // This is the currentVersion from the request, 1.5.0, and not the kit's own 1.4.0.
  EXPECT_EQ(prov->Get("emitted_by_cli")->as_string(), "1.5.0");
  EXPECT_EQ(prov->Get("artifact_sha256")->as_string(),
            zv::testing::Sha256Hex(Torvik("1.4.0").archive));
}

// A release whose manifest does not verify is refused before anything is
// written, and the refusal says so to a caller that drives several installs.
TEST_F(KitInstallRunRemote, ARefusedManifestWritesNothing) {
  zv::testing::FakeRegistry reg;
  reg.Add(Torvik("1.4.0"));
  // The change is made after signing, so the signature covers 1.4.0 while the manifest served says
  // 1.4.1.
  reg.after_sign = [](json::Object& m) { m.Set("version", "1.4.1"); };
  auto vm = RunInstall(ctx::Context::Background(), Remote(reg));
  ASSERT_FALSE(vm.ok());
  EXPECT_TRUE(errors::Is(vm.error(), remote_registry::ErrInvalidManifest()))
      << vm.error().Message();
  // One error must answer to both kinds: the reason for the refusal, and the fact that no install
  // was begun.
  EXPECT_TRUE(errors::Is(vm.error(), kitengine::ErrInstallNotAttempted())) << vm.error().Message();
  EXPECT_FALSE(std::filesystem::exists(project() + "/.claude"));
  EXPECT_FALSE(std::filesystem::exists(project() + "/.zolvane"));
  // No archive was requested either, so the manifest is checked before the download.
  EXPECT_EQ(reg.Count("/artifacts/"), 0);
}

}  // namespace
}  // namespace zv::kitengine
