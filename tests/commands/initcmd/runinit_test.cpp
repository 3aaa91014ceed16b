// The scripted init run in process: what it leaves behind when its manifest
// write fails after the docs/plans settings were written.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/initcmd/initcmd.h"
#include "core/projects/lock.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::initcmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedFault;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

InitParams paramsFor(const std::string& dir) {
  InitParams p;
  p.Dir = dir;
  p.CreatedBy = "zv test";
  p.NoBackup = true;
  return p;
}

std::string fault() { return std::string(projects::kBeforeCommitFaultPoint) + "=fail"; }

TEST(RunInit, AFailedReconcileRestoresTheConfigFilesAsTheyWere) {
  ScopedHome home;
  TempDir d;
  WriteFile(d.Join("kits/k/kit.yaml"), "k\n");
  ASSERT_TRUE(RunInit(ctx::Context::Background(), paramsFor(d.path())).ok());
  const std::string manifest = ReadFile(d.Join(".zolvane/ownership.json"));

  // No configuration before: none after the failure.
  WriteFile(d.Join("kits/k/new.md"), "n\n");
  InitParams p = paramsFor(d.path());
  p.DocsDir = "notes";
  {
    ScopedFault f(fault());
    auto r = RunInit(ctx::Context::Background(), p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind("init: reconcile ownership: ", 0), 0u) << r.error().Message();
  }
  EXPECT_FALSE(std::filesystem::exists(d.Join(".zolvane/config.yaml")));
  EXPECT_FALSE(std::filesystem::exists(d.Join(".zolvane/.gitignore")));
  EXPECT_EQ(ReadFile(d.Join(".zolvane/ownership.json")), manifest);

  // A configuration of the user's: back to its bytes.
  const std::string mine = "# mine\npaths:\n  docs: old\n";
  WriteFile(d.Join(".zolvane/config.yaml"), mine);
  {
    ScopedFault f(fault());
    ASSERT_FALSE(RunInit(ctx::Context::Background(), p).ok());
  }
  EXPECT_EQ(ReadFile(d.Join(".zolvane/config.yaml")), mine);
  EXPECT_EQ(ReadFile(d.Join(".zolvane/ownership.json")), manifest);

  // Without the fault the same run records the new file and the new config.
  auto ok = RunInit(ctx::Context::Background(), p);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->DocsDir, "notes");
  EXPECT_NE(ReadFile(d.Join(".zolvane/config.yaml")).find("notes"), std::string::npos);
  // kits/k/new.md and the rewritten config.yaml (and the .gitignore the
  // configuration writer adds when it makes one).
  const int64_t ignore = std::filesystem::exists(d.Join(".zolvane/.gitignore")) ? 1 : 0;
  EXPECT_EQ(ok->FilesAdopted, 2 + ignore);
}

TEST(RunInit, AFailedFirstManifestLeavesNoConfigAndNoManifest) {
  ScopedHome home;
  TempDir d;
  WriteFile(d.Join(".claude/skills/s/SKILL.md"), "s\n");
  InitParams p = paramsFor(d.path());
  p.PlansDir = "plans";
  {
    ScopedFault f(fault());
    auto r = RunInit(ctx::Context::Background(), p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind("init: create manifest: ", 0), 0u) << r.error().Message();
  }
  EXPECT_FALSE(std::filesystem::exists(d.Join(".zolvane/config.yaml")));
  EXPECT_FALSE(std::filesystem::exists(d.Join(".zolvane/ownership.json")));
}

TEST(RunInit, RefusesARelativeOrEmptyDirectoryWithExitTwo) {
  for (const char* dir : {"", "relative/dir"}) {
    auto r = RunInit(ctx::Context::Background(), paramsFor(dir));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::ExitCode(r.error()), std::optional<int>(2)) << dir;
  }
}

}  // namespace
}  // namespace zv::initcmd
