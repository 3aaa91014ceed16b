#include "kits/kitprovenance/kitprovenance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitprovenance {
namespace {

using zv::testing::TempDir;

Provenance RemoteRelease() {
  Provenance p;
  p.Origin = "remote";
  p.RegistryVersion = "1.4.0";
  p.Channel = "beta";
  p.RequiredCLIVersion = "0.9.0";
  p.SourceCommit = "abc123";
  p.ArtifactSHA256 = std::string(64, 'a');
  p.Runtime = "claude";
  return p;
}

Provenance NeutralArchive() {
  Provenance p;
  p.Origin = "local";
  p.ArtifactSHA256 = std::string(64, 'b');
  p.Runtime = "claude";
  p.PackageFormat = "neutral-v1";
  p.AdapterSchemaVersion = "zolvane-adapter.v1";
  return p;
}

TEST(InstallProvenance, PerSourceKindAndRoute) {
  installtxn::InstallTargetRoute project_plugin{
      "claude-code", runtimeinfo::Destination::kPluginProject, "", "", "", "", "/p"};
  installtxn::InstallTargetRoute global_native{
      "claude-code", runtimeinfo::Destination::kNativeGlobal, "", "", "", "", ""};
  installtxn::InstallTargetRoute global_codex{
      "codex", runtimeinfo::Destination::kNone, "", "", "", "", ""};
  installtxn::InstallTargetRoute global_plugin{
      "claude-code", runtimeinfo::Destination::kPluginGlobal, "", "", "", "", ""};
  const std::string a64(64, 'a'), b64(64, 'b');
  struct Case {
    const char* name;
    bool global;
    std::string cli;
    Provenance source;
    installtxn::InstallTargetRoute route;
    framework::InstallProvenance want;
  };
  const Case cases[] = {
      {"remote release, project plugin route in a global run",
       true,
       " 1.0.0 ",
       RemoteRelease(),
       project_plugin,
       {"remote", "1.4.0", "beta", "0.9.0", "abc123", a64, "1.0.0", "claude-code", "project",
        "plugin", "", ""}},
      {"remote release, global codex",
       true,
       "1.0.0",
       RemoteRelease(),
       global_codex,
       {"remote", "1.4.0", "beta", "0.9.0", "abc123", a64, "1.0.0", "codex", "global", "native", "",
        ""}},
      {"neutral archive",
       true,
       "",
       NeutralArchive(),
       global_plugin,
       {"local", "", "", "", "", b64, "unknown", "claude-code", "global", "plugin", "neutral-v1",
        "zolvane-adapter.v1"}},
      {"local folder with no origin yet",
       false,
       "2.0.0",
       Provenance{},
       global_native,
       {"local", "", "", "", "", "", "2.0.0", "claude-code", "project", "native", "", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InstallProvenanceForRoute(c.global, c.cli, c.source, c.route), c.want) << c.name;

  // A local tree carries no release members even when some were filled in.
  Provenance odd = RemoteRelease();
  odd.Origin = "local";
  auto p = InstallProvenanceForRoute(true, "1.0.0", odd, global_codex);
  EXPECT_EQ(p.RegistryVersion, "");
  EXPECT_EQ(p.Channel, "");
  EXPECT_EQ(p.ArtifactSHA256, "");
}

TEST(InstallProvenance, RemoteRecordIsTheChannelReceipt) {
  TempDir dir;
  installtxn::InstallTargetRoute route{
      "codex", runtimeinfo::Destination::kNone, "", "", "", dir.path(), dir.path()};
  framework::RecordOptions opts;
  opts.Provenance = InstallProvenanceForRoute(false, "1.0.0", RemoteRelease(), route);
  ASSERT_FALSE(framework::WriteInstallManifest(dir.path(), "torvik", opts, {}, nullptr));
  EXPECT_EQ(kitchannel::KitChannelReceiptFromDirs("torvik", {dir.path()}),
            (kitchannel::KitChannelReceipt{"beta", true, ""}));
  auto m = framework::ReadInstallManifest(dir.path());
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->Provenance, opts.Provenance);
}

// Each source kind's record goes through the install manifest file and
// comes back member for member; members left empty are not in the file.
TEST(InstallProvenance, EachSourceKindReadsBackFromTheInstallManifest) {
  installtxn::InstallTargetRoute route{
      "claude-code", runtimeinfo::Destination::kPluginGlobal, "", "", "", "", ""};
  const std::string a64(64, 'a'), b64(64, 'b');
  struct Case {
    const char* name;
    Provenance source;
    const char* want_json;  // the "provenance" member as written
  };
  const Case cases[] = {
      {"registry", RemoteRelease(),
       R"({"origin":"remote","registry_version":"1.4.0","channel":"beta",)"
       R"("required_cli_version":"0.9.0","source_commit":"abc123","artifact_sha256":")"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       R"(","emitted_by_cli":"1.0.0","runtime":"claude-code","scope":"global",)"
       R"("delivery_mode":"plugin"})"},
      {"neutral archive", NeutralArchive(),
       R"({"origin":"local","artifact_sha256":")"
       "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
       R"(","emitted_by_cli":"1.0.0","runtime":"claude-code","scope":"global",)"
       R"("delivery_mode":"plugin","package_format":"neutral-v1",)"
       R"("adapter_schema_version":"zolvane-adapter.v1"})"},
      {"local folder", Provenance{"local", "", "", "", "", "", "", "", ""},
       R"({"origin":"local","emitted_by_cli":"1.0.0","runtime":"claude-code",)"
       R"("scope":"global","delivery_mode":"plugin"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    framework::RecordOptions opts;
    opts.Provenance = InstallProvenanceForRoute(true, "1.0.0", c.source, route);
    ASSERT_FALSE(framework::WriteInstallManifest(dir.path(), "torvik", opts, {}, nullptr));
    auto file = json::Decode(
        zv::testing::ReadFile(dir.path() + "/" + std::string(framework::kInstallManifestRelPath)));
    ASSERT_TRUE(file.ok());
    ASSERT_NE(file->Get("provenance"), nullptr);
    EXPECT_EQ(json::Compact(*file->Get("provenance")), c.want_json);
    auto m = framework::ReadInstallManifest(dir.path());
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->Provenance, opts.Provenance);
  }
}

// Native and plugin project destinations of Claude Code.
kitchannel::InstalledKitLookup ProjectLookup() {
  kitchannel::InstalledKitLookup l;
  l.resolve_destination = [](const std::vector<std::string>&, bool, bool,
                             bool plugin) -> Result<runtimeinfo::Destination> {
    return plugin ? runtimeinfo::Destination::kPluginProject
                  : runtimeinfo::Destination::kNativeProject;
  };
  return l;
}

class RemoteSource : public ::testing::Test {
 protected:
  void SetUp() override {
    native_ = proj_.path() + "/.zolvane/adapters/claude-code/torvik";
    plugin_ = proj_.path() + "/zv-torvik";
    Write(native_, "stable", "1.2.0");
    Write(plugin_, "stable", "1.3.0");
    calls_.materialize = [this](const ctx::Context&, const remote_registry::MaterializeParams& p)
        -> Result<remote_registry::Materialized> {
      seen_ = p;
      with_session_ = false;
      return remote_registry::Materialized{"/cache/root", RemoteRelease(), {"notice"}};
    };
    calls_.materialize_with_session =
        [this](const ctx::Context&, const remote_registry::MaterializeParams& p,
               const auth::Session&) -> Result<remote_registry::Materialized> {
      seen_ = p;
      with_session_ = true;
      return Error::New("remote install requires login");
    };
    req_.kitName = "torvik";
    req_.remote = true;
    req_.targets = {"claude-code"};
    req_.baseDir = proj_.path();
    req_.channel = "stable";
    req_.currentVersion = "1.0.0";
    req_.registryURL = "https://r.example";
  }
  static void Write(const std::string& dir, const std::string& channel, const std::string& v) {
    framework::RecordOptions opts;
    framework::InstallProvenance p;
    p.Origin = "remote";
    p.Channel = channel;
    p.RegistryVersion = v;
    opts.Provenance = p;
    std::filesystem::create_directories(dir);
    ASSERT_FALSE(framework::WriteInstallManifest(dir, "torvik", opts, {}, nullptr));
  }
  TempDir proj_;
  std::string native_, plugin_;
  RegistryCalls calls_;
  SourceRequest req_;
  remote_registry::MaterializeParams seen_;
  bool with_session_ = false;
};

TEST_F(RemoteSource, PassesTheInstalledVersionOfTheChannel) {
  auto m = MaterializeRemoteKit(ctx::Context::Background(), req_, ProjectLookup(), calls_);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Root, "/cache/root");
  EXPECT_EQ(m->Notices, std::vector<std::string>{"notice"});
  EXPECT_FALSE(with_session_);
  EXPECT_EQ(seen_.KitName, "torvik");
  EXPECT_EQ(seen_.Targets, req_.targets);
  EXPECT_EQ(seen_.RegistryURL, "https://r.example");
  EXPECT_EQ(seen_.Channel, "stable");
  EXPECT_EQ(seen_.Version, "");
  EXPECT_EQ(seen_.CurrentVersion, "1.0.0");
  EXPECT_EQ(seen_.InstalledVersion, "1.3.0");
}

TEST_F(RemoteSource, NoInstalledVersionForAPinnedReleaseOrAnotherChannel) {
  req_.version = "1.0.0";
  ASSERT_TRUE(MaterializeRemoteKit(ctx::Context::Background(), req_, ProjectLookup(), calls_).ok());
  EXPECT_EQ(seen_.Version, "1.0.0");
  EXPECT_EQ(seen_.InstalledVersion, "");

  req_.version = "";
  req_.channel = "beta";
  ASSERT_TRUE(MaterializeRemoteKit(ctx::Context::Background(), req_, ProjectLookup(), calls_).ok());
  EXPECT_EQ(seen_.InstalledVersion, "");

  req_.channel = "stable";
  req_.buildOnly = true;
  EXPECT_EQ(RemoteInstalledVersion(req_, ProjectLookup()), "");
}

TEST_F(RemoteSource, AGivenSessionIsUsedAndFailuresComeBackUnchanged) {
  auth::Session session;
  req_.session = &session;
  auto m = MaterializeRemoteKit(ctx::Context::Background(), req_, ProjectLookup(), calls_);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(with_session_);
  EXPECT_EQ(m.error().Message(), "remote install requires login");
}

TEST(NeutralSource, OnlyTheBundleComposesSeveralArchives) {
  zv::testing::ScopedHome home;
  TempDir dir;
  SourceRequest req;
  req.kitName = "torvik";
  req.targets = {"claude-code"};
  req.neutralPackages = {dir.Join("a.tar.gz"), dir.Join("b.tar.gz")};
  auto r = MaterializeNeutralKit(ctx::Context::Background(), req, kitpackage::NeutralStore{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "init: --neutral-package: kit torvik installs from exactly one archive; only the "
            "bundle kit composes several");

  // One archive for the bundle goes to the composer, which has rules of its own.
  req.kitName = "bundle";
  req.neutralPackages = {dir.Join("a.tar.gz")};
  r = MaterializeNeutralKit(ctx::Context::Background(), req, kitpackage::NeutralStore{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("init: --neutral-package: ", 0), 0u);
  EXPECT_EQ(r.error().Message().find("exactly one archive"), std::string::npos);

  // A single archive without its digest sidecar is refused by the store.
  zv::testing::WriteFile(dir.Join("k.tar.gz"), "not an archive");
  req.kitName = "torvik";
  req.neutralPackages = {dir.Join("k.tar.gz")};
  r = MaterializeNeutralKit(ctx::Context::Background(), req, kitpackage::NeutralStore{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("init: --neutral-package: ", 0), 0u);
}

class KitSourceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    env_.Unset("ZOLVANE_KITS_DIR");
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_.c_str()), 0); }
  TempDir work_;
  std::string old_cwd_;
  zv::testing::ScopedEnv env_;
};

TEST_F(KitSourceDir, FlagThenEnvironmentThenKitsBelowTheWorkingDir) {
  EXPECT_FALSE(ResolveKitSource("").ok());  // no ./kits yet
  std::filesystem::create_directories(work_.Join("kits"));
  auto r = ResolveKitSource("");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->dir, "./kits");
  EXPECT_NE(r->source, nullptr);

  std::filesystem::create_directories(work_.Join("env-kits"));
  std::filesystem::create_directories(work_.Join("flag-kits"));
  env_.Set("ZOLVANE_KITS_DIR", work_.Join("env-kits"));
  r = ResolveKitSource("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dir, work_.Join("env-kits"));
  r = ResolveKitSource(work_.Join("flag-kits"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dir, work_.Join("flag-kits"));

  zv::testing::WriteFile(work_.Join("file"), "x");
  EXPECT_FALSE(ResolveKitSource(work_.Join("file")).ok());
}

}  // namespace
}  // namespace zv::kitprovenance
