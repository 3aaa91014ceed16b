/*
 * Drives NeutralStore from a packed archive to a projected kit on disk and back to an empty store.
 * Packages are built with the real tar command, then handed to Materialize, or to
 * MaterializeBundle with one archive per component. Each successful call gets its own run folder
 * under <Base>/<kit>/neutral/<digest>/, and the returned Root is the projection folder inside that
 * run. Release removes the run, and the digest folder with its last run. The other tests check
 * which refusal comes first, that failed calls clean up after themselves and that old runs are
 * pruned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "core/kitpackage/fake_services.h"
#include "core/kitpackage/neutral_fixture.h"
#include "core/kitpackage/store.h"
#include "core/remote_registry/registry.h"
#include "support/testenv.h"

namespace zv::kitpackage {
namespace {

using remote_registry::ErrInvalidArtifact;
using testing::BuildPackage;
using testing::FakeServices;
using testing::PackageSpec;
using testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using testing::Bg;

// The version is quoted so that YAML reads it as a string. The rest is appended at the top level
// and must bring its own newlines.
std::string KitYAML(const std::string& name, const std::string& version, const std::string& rest) {
  return "name: " + name + "\nversion: \"" + version + "\"\ndescription: the " + name + " kit\n" +
         rest;
}

// The valid package that other tests alter in one place. It holds a skill folder with a script, an
// agent that is a single file, and a note that no export names.
PackageSpec ReviewKit() {
  PackageSpec s;
  s.kit = "review";
  s.version = "1.2.0";
  s.files["kit.yaml"] = KitYAML("review", "1.2.0",
                                "exports:\n"
                                "  skills:\n    - path: skills/zv-review/\n"
                                "  agents:\n    - {name: critic, path: agents/critic.md}\n");
  s.files["skills/zv-review/SKILL.md"] = "---\nname: review\n---\n";
  s.files["skills/zv-review/scripts/check.sh"] = "#!/bin/sh\n";
  s.files["agents/critic.md"] = "critic";
  s.files["notes/unexported.md"] = "left behind";
  s.exec = {"skills/zv-review/scripts/check.sh"};
  return s;
}

// The error_code form does not throw when the folder is missing; the loop then sees no entries and
// the result is 0.
int CountRuns(const std::string& digestDir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(digestDir, ec))
    if (e.path().filename().string().rfind(".run-", 0) == 0) ++n;
  return n;
}

class NeutralMaterializeTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so dir_ and svc_ exist by now. The store
  // shares svc_, which lets tests read the recorded emitter calls. Base is only named here, not
  // created.
  NeutralMaterializeTest() {
    store_.Base = dir_.Join("cache/kits");
    store_.Services = svc_;
  }
  std::string NeutralDir(const std::string& kit) const {
    return store_.Base + "/" + kit + "/neutral";
  }

  TempDir dir_;
  std::shared_ptr<FakeServices> svc_ = std::make_shared<FakeServices>();
  NeutralStore store_;
};

TEST_F(NeutralMaterializeTest, TarPackageMaterializesProjectsAndReleases) {
  // Points the home folder at a temporary one, so the override below is written there and not in
  // the real home. It has to be in place before the store runs.
  zv::testing::ScopedHome home;
  // A user override of the kit must not reach a package.
  WriteFile(home.home() + "/.zolvane/overrides/review/kit.yaml",
            KitYAML("review", "9.9.9", "overrides:\n  agents: []\n"));
  std::string archive = BuildPackage(dir_, "kit", ReviewKit());
  auto got = store_.Materialize(Bg(), archive, "review", "kestrune");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ArtifactSHA256, testing::Sha256Hex(ReadFile(archive)));
  // The package's own 1.2.0, not the 9.9.9 of the override; the agent that the override would
  // empty out is checked further down.
  EXPECT_EQ(got->Registrations.KitVersion, "1.2.0");
  EXPECT_TRUE(got->Components.empty());
  const std::string digestDir = NeutralDir("review") + "/" + got->ArtifactSHA256;
  // Root lies two levels below the digest folder: <digest>/<run>/projection.
  EXPECT_EQ(pathx::Dir(pathx::Dir(got->Root)), digestDir);
  EXPECT_EQ(testing::ModeOf(digestDir), 0700u);
  EXPECT_EQ(testing::ModeOf(pathx::Dir(got->Root)), 0700u);
  const std::string kit = got->Root + "/review/";
  EXPECT_EQ(ReadFile(kit + "skills/review/SKILL.md"), "---\nname: review\n---\n");
  EXPECT_EQ(testing::ModeOf(kit + "skills/review/scripts/check.sh"), 0755u);
  // The unnamed skill skills/zv-review/ is projected to skills/review/, and the old folder must be
  // gone.
  EXPECT_FALSE(PathExists(kit + "skills/zv-review"));
  EXPECT_EQ(ReadFile(kit + "agents/critic.md"), "critic");
  // No export names the note, so it is not copied. The registrations file does not reach the
  // projection either; its content comes back in the result.
  EXPECT_FALSE(PathExists(kit + "notes"));
  EXPECT_FALSE(PathExists(kit + ".zolvane/registrations.json"));
  // Written anew from the parsed kit: agents now come before skills although the source has them
  // the other way round, the unnamed skill gets an empty name, and its path is the projected one.
  EXPECT_EQ(ReadFile(kit + "kit.yaml"),
            "name: \"review\"\nversion: \"1.2.0\"\ndescription: \"the review kit\"\nexports:\n"
            "  agents:\n    - name: \"critic\"\n      path: \"agents/critic.md\"\n"
            "  skills:\n    - name: \"\"\n      path: \"skills/review/\"\n");
  // This was the only run, so its digest folder goes with it. A second Release, or one on a
  // default-made install, has nothing to do and reports no error.
  EXPECT_FALSE(got->Release());
  EXPECT_FALSE(PathExists(digestDir));
  EXPECT_FALSE(got->Release());
  EXPECT_FALSE(NeutralInstall{}.Release());
}

// The archive path does not exist, so a store that opened it first would report a read error. The
// expected texts prove that the kit and the runtime are checked before that.
TEST_F(NeutralMaterializeTest, RefusalsBeforeAnyFileIsRead) {
  const std::string missing = dir_.Join("none.tar.gz");
  struct Case {
    std::string kit, runtime, want;
  } cases[] = {
      {"bundle", "kestrune",
       "neutral package: the bundle kit composes from its component packages (torvik, velcana); "
       "pass one archive per component"},
      {"review", "portable", "neutral package: unsupported runtime \"portable\""},
      {"review", "Kestrune", "neutral package: unsupported runtime \"Kestrune\""},
      {"core", "kestrune", "internal composition kit is not installable"},
  };
  for (const Case& c : cases) {
    auto got = store_.Materialize(Bg(), missing, c.kit, c.runtime);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
  // A base of only spaces counts as missing.
  NeutralStore blank{"  ", svc_};
  EXPECT_EQ(blank.Materialize(Bg(), missing, "review", "kestrune").error().Message(),
            "neutral package: store base directory is required");
  // None of the refusals may create the cache folder.
  EXPECT_FALSE(PathExists(store_.Base));
}

// Each case alters the valid package in one respect, packs it and expects a refusal. The name also
// names the archive and its source folder, so it has to be unique within the table.
TEST_F(NeutralMaterializeTest, BadPackagesLeaveNoRunBehind) {
  struct Case {
    std::string name;
    std::function<void(PackageSpec&)> change;
    std::string want;  // substring
  } cases[] = {
      {"stray", [](PackageSpec& s) { s.beside["stray.txt"] = "x"; },
       "invalid remote registry artifact: neutral package must hold exactly the review/ kit root"},
      {"schema",
       [](PackageSpec& s) {
         s.files[".zolvane/registrations.json"] =
             R"({"schemaVersion": "v0", "kitId": "review", "kitVersion": "1.2.0", "kitRootToken": "${ZOLVANE_KIT_ROOT}"})";
       },
       "invalid remote registry artifact: neutral package registrations schema \"v0\", want "
       "\"zolvane.kit-registrations/v1\""},
      {"version",
       [](PackageSpec& s) {
         // The registrations say 1.0.0 while kit.yaml says 1.2.0; the two must agree.
         s.files[".zolvane/registrations.json"] = testing::RegistrationsJSON("review", "1.0.0");
       },
       "neutral package registrations version \"1.0.0\", kit.yaml version \"1.2.0\""},
      {"extends",
       [](PackageSpec& s) {
         // Two things are wrong here, an extends line and the registrations schema. The error
         // expected is the one from loading the kit, so kit.yaml is loaded before the
         // registrations are judged.
         s.files["kit.yaml"] = KitYAML("review", "1.2.0", "extends: base\n");
         s.files[".zolvane/registrations.json"] = R"({"schemaVersion": "v0"})";
       },
       "invalid remote registry artifact: load neutral package kit review: "},
      {"missing-export", [](PackageSpec& s) { s.files.erase("agents/critic.md"); },
       "copy export agents:agents/critic.md: file \"agents/critic.md\" not found in resolved "
       "source closure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageSpec spec = ReviewKit();
    c.change(spec);
    std::string archive = BuildPackage(dir_, c.name, spec);
    auto got = store_.Materialize(Bg(), archive, "review", "kestrune");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    // The digest folder is named after the archive's SHA-256, so the test can work out where a
    // leftover would be. Nothing may remain, not even the empty folder.
    EXPECT_FALSE(PathExists(NeutralDir("review") + "/" + testing::Sha256Hex(ReadFile(archive))));
  }
}

// Both calls use the same archive and so share a digest folder. The second gets as far as the
// emitter and fails there; it must remove its own run and leave the first one alone.
TEST_F(NeutralMaterializeTest, ProjectionFailureKeepsOtherRuns) {
  std::string archive = BuildPackage(dir_, "kit", ReviewKit());
  auto first = store_.Materialize(Bg(), archive, "review", "kestrune");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto failed = store_.Materialize(Bg(), archive, "review", "grok");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no emitter for grok");
  // One call only, because the first runtime needs no emitter.
  ASSERT_EQ(svc_->emitted.size(), 1u);
  EXPECT_EQ(pathx::Base(pathx::Dir(svc_->emitted[0].second.OutDir)), "projection");
  const std::string digestDir = pathx::Dir(pathx::Dir(first->Root));
  EXPECT_EQ(CountRuns(digestDir), 1);
  EXPECT_TRUE(PathExists(first->Root));
}

TEST_F(NeutralMaterializeTest, LaterMaterialisationsPruneOldRuns) {
  std::string archive = BuildPackage(dir_, "kit", ReviewKit());
  auto a = store_.Materialize(Bg(), archive, "review", "kestrune");
  auto b = store_.Materialize(Bg(), archive, "review", "kestrune");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string digestDir = pathx::Dir(pathx::Dir(a->Root));
  // The same archive materialised twice gives two separate runs, so releasing one cannot pull
  // files from under the other.
  EXPECT_EQ(CountRuns(digestDir), 2);
  struct utimbuf old {};
  // 25 hours back, set on the run folders themselves, which are the parents of each Root. This
  // ages the runs without waiting.
  old.actime = old.modtime = ::time(nullptr) - 25 * 3600;
  ASSERT_EQ(::utime(pathx::Dir(a->Root).c_str(), &old), 0);
  ASSERT_EQ(::utime(pathx::Dir(b->Root).c_str(), &old), 0);
  PackageSpec next = ReviewKit();
  // Different content makes a different archive and therefore another digest, so the old digest
  // folder is not the one in use.
  next.files["agents/critic.md"] = "critic v2";
  auto c = store_.Materialize(Bg(), BuildPackage(dir_, "next", next), "review", "kestrune");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE(PathExists(digestDir));  // emptied, and not the kept digest
  EXPECT_TRUE(PathExists(c->Root));
}

// The result does not depend on the order of the digests. With a single one the hashed text is
// that digest followed by a newline, so even one component's composition digest differs from its
// archive digest.
TEST(NeutralCompositionDigestTest, ExampleAndOrder) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string want = "ff481ce4c9482a1350469a8ff263915d6a478123e3a0c03f6eba5cb3e38a150f";
  EXPECT_EQ(NeutralCompositionDigest({empty, abc}), want);
  EXPECT_EQ(NeutralCompositionDigest({abc, empty}), want);
  EXPECT_EQ(NeutralCompositionDigest({abc}), testing::Sha256Hex(abc + "\n"));
}

// Each component exports its own agent and one called "shared" at the same path, so two of them
// clash when merged.
PackageSpec Component(const std::string& id, const std::string& version) {
  PackageSpec s;
  s.kit = id;
  s.version = version;
  s.files["kit.yaml"] =
      KitYAML(id, version,
              "exports:\n  agents:\n    - {name: shared, path: agents/shared.md}\n"
              "    - {name: " +
                  id + ", path: agents/" + id + ".md}\n");
  s.files["agents/shared.md"] = "shared from " + id;
  s.files["agents/" + id + ".md"] = id;
  return s;
}

TEST_F(NeutralMaterializeTest, BundleFromOnePackagePerComponent) {
  std::string t = BuildPackage(dir_, "torvik", Component("torvik", "1.4.0"));
  std::string v = BuildPackage(dir_, "velcana", Component("velcana", "2.0.0"));
  // Passed in reverse on purpose: the components must still come back as torvik, then velcana.
  auto got = store_.MaterializeBundle(Bg(), {v, t}, "kestrune");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string ts = testing::Sha256Hex(ReadFile(t)), vs = testing::Sha256Hex(ReadFile(v));
  EXPECT_EQ(got->ArtifactSHA256, NeutralCompositionDigest({ts, vs}));
  EXPECT_EQ(pathx::Dir(pathx::Dir(got->Root)), NeutralDir("bundle") + "/" + got->ArtifactSHA256);
  ASSERT_EQ(got->Components.size(), 2u);
  EXPECT_EQ(got->Components[0].KitID, "torvik");
  EXPECT_EQ(got->Components[0].ArtifactSHA256, ts);
  EXPECT_EQ(got->Components[0].Registrations.KitVersion, "1.4.0");
  EXPECT_EQ(got->Components[1].KitID, "velcana");
  // A bundle has no registrations of its own; they are found on its components.
  EXPECT_EQ(got->Registrations.KitID, "");
  // The archives folder used while composing must be gone from the run by the time the call
  // returns.
  EXPECT_FALSE(PathExists(pathx::Dir(got->Root) + "/archives"));
  // The clash is settled in favour of velcana, the later component, whatever the argument order.
  EXPECT_EQ(ReadFile(got->Root + "/bundle/agents/shared.md"), "shared from velcana");
  EXPECT_EQ(ReadFile(got->Root + "/bundle/agents/torvik.md"), "torvik");
  EXPECT_EQ(ReadFile(got->Root + "/bundle/kit.yaml"),
            "name: \"bundle\"\nversion: \"1.4.0\"\ndescription: \"Zolvane torvik and velcana "
            "bundle\"\nexports:\n  agents:\n"
            "    - name: \"shared\"\n      path: \"agents/shared.md\"\n"
            "    - name: \"torvik\"\n      path: \"agents/torvik.md\"\n"
            "    - name: \"velcana\"\n      path: \"agents/velcana.md\"\n");
  // The other argument order gives the same digest, so both runs lie in one digest folder. It
  // disappears only after both have been released.
  auto again = store_.MaterializeBundle(Bg(), {t, v}, "kestrune");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ArtifactSHA256, got->ArtifactSHA256);
  EXPECT_FALSE(got->Release());
  EXPECT_FALSE(again->Release());
  EXPECT_FALSE(PathExists(NeutralDir("bundle") + "/" + got->ArtifactSHA256));
}

TEST_F(NeutralMaterializeTest, BundleRefusals) {
  std::string t = BuildPackage(dir_, "torvik", Component("torvik", "1.4.0"));
  // Another archive of the same component, with a different version and so a different digest.
  std::string t2 = BuildPackage(dir_, "torvik2", Component("torvik", "1.4.1"));
  std::string other = BuildPackage(dir_, "other", Component("other", "1.0.0"));
  EXPECT_EQ(store_.MaterializeBundle(Bg(), {t}, "kestrune").error().Message(),
            "neutral package: the bundle kit composes from one package per component (torvik, "
            "velcana); got 1");
  EXPECT_EQ(store_.MaterializeBundle(Bg(), {t, t, t}, "kestrune").error().Message(),
            "neutral package: the bundle kit composes from one package per component (torvik, "
            "velcana); got 3");
  // The number of archives is wrong here as well, but the runtime is what gets reported, so it is
  // checked first.
  EXPECT_EQ(store_.MaterializeBundle(Bg(), {t}, "portable").error().Message(),
            "neutral package: unsupported runtime \"portable\"");
  // The digests differ, so the repeat is found by kit id. The message starts with the path of the
  // second archive, the one that repeats.
  auto twice = store_.MaterializeBundle(Bg(), {t, t2}, "kestrune");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(),
            t2 + ": invalid remote registry artifact: neutral package for torvik passed more than "
                 "once");
  EXPECT_TRUE(errors::Is(twice.error(), ErrInvalidArtifact()));
  // This package is well formed, but its kit is not one of the two components, and the message
  // names its path.
  auto wrong = store_.MaterializeBundle(Bg(), {other, t}, "kestrune");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(),
            other +
                ": invalid remote registry artifact: a bundle component package must hold "
                "exactly one kit root among torvik, velcana");
  // The bundle folder may exist after a refusal, provided it is empty.
  EXPECT_FALSE(PathExists(NeutralDir("bundle")) &&
               !std::filesystem::is_empty(NeutralDir("bundle")));
}

}  // namespace
}  // namespace zv::kitpackage
