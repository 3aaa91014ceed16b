// `zv uninstall --project-dir` names the project root itself: a project
// nested in another, uninstalled once, answers that it is already
// uninstalled on the next run, and the project above it is never taken in
// its place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/strutil/strutil.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

TEST(UninstallExplicitRoot, ASecondRunOnAnUninstalledChildLeavesTheParentAlone) {
  ScopedHome home;
  fs::create_directories(home.home() + "/work");
  const std::string work = fs::canonical(home.home() + "/work").string();
  WriteFile(work + "/src/torvik/kit.yaml", "name: torvik\n");
  WriteFile(work + "/src/torvik/skills/s/SKILL.md", "# s\n");
  RunOptions o;
  o.cwd = work;
  o.timeout_seconds = 120;
  auto made = [&](const std::string& name, const std::string& cwd) {
    RunOptions in = o;
    in.cwd = cwd;
    RunResult r = RunZv(home.home(), {"new", name, "--local", "--kits-dir", work + "/src", "--kits", "torvik"}, in);
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
  };
  made("parent", work);
  made("child", work + "/parent");
  const std::string parent_manifest = work + "/parent/.zolvane/ownership.json";
  ASSERT_TRUE(fs::exists(work + "/parent/child/.zolvane/ownership.json"));
  const std::string manifest_before = ReadFile(parent_manifest);

  RunResult first = RunZv(home.home(), {"uninstall", "--project-dir", "parent/child", "--yes"}, o);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_FALSE(fs::exists(work + "/parent/child/.zolvane/ownership.json"));

  RunResult again = RunZv(home.home(), {"uninstall", "--project-dir", "parent/child", "--yes"}, o);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(zv::strutil::Contains(again.out, "is already uninstalled")) << again.out;
  EXPECT_FALSE(zv::strutil::Contains(again.out, "uninstalled " + work + "/parent (")) << again.out;
  ASSERT_TRUE(fs::exists(parent_manifest)) << again.out;
  EXPECT_EQ(ReadFile(parent_manifest), manifest_before);

  // A folder below the parent that never was a project is no project
  // either: nothing walks up from an explicit root.
  fs::create_directories(work + "/parent/plain");
  RunResult plain = RunZv(home.home(), {"uninstall", "--project-dir", work + "/parent/plain", "--yes"}, o);
  EXPECT_EQ(plain.exit_code, 1) << plain.out << plain.err;
  EXPECT_TRUE(zv::strutil::Contains(plain.err, "no ZV project found at " + work + "/parent/plain")) << plain.err;
  EXPECT_EQ(ReadFile(parent_manifest), manifest_before);

  // Without the flag, the folder's own project is still found from below.
  RunOptions below = o;
  below.cwd = work + "/parent/plain";
  RunResult walked = RunZv(home.home(), {"uninstall", "--dry-run"}, below);
  EXPECT_EQ(walked.exit_code, 3) << walked.out << walked.err;
  EXPECT_TRUE(fs::exists(parent_manifest));
}

}  // namespace
