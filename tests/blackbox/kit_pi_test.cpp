// Black-box tests of `zv kit install --target pi`: into a project's .pi
// folder, and with --global into the active Pi profile (the folder
// PI_CODING_AGENT_DIR names, else ~/.pi/agent) and nowhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::TreeContents;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

const char* kSkill = "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n";

void WriteKit(const std::string& kits) {
  const std::string k = kits + "/demo";
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  agents:\n    - {path: agents/reviewer.md}\n");
  WriteFile(k + "/skills/hello/SKILL.md", kSkill);
  WriteFile(k + "/rules/style.md", "Be terse.\n");
  WriteFile(k + "/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews changes\ntools: Read\n---\nReview.\n");
}

std::vector<std::string> Install(const std::string& kits, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit",     "install",    "demo", "--target", "pi",
                                "--local", "--kits-dir", kits,   "--yes"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The files written under root that were not there before.
std::vector<std::string> NewPaths(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, data] : after)
    if (!before.count(path)) out.push_back(path);
  return out;
}

bool Under(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

// With PI_CODING_AGENT_DIR set, the install writes that profile only; with
// it unset, ~/.pi/agent only. Apart from the product home's own records,
// nothing else in the home or the working folder changes.
TEST(ZvKitInstallPi, GlobalInstallWritesOnlyTheActiveProfile) {
  for (bool override : {true, false}) {
    SCOPED_TRACE(override ? "PI_CODING_AGENT_DIR set" : "unset");
    ScopedHome home;
    TempDir work;
    const std::string kits = work.Join("kits");
    WriteKit(kits);
    const std::string profile = override ? work.Join("pi-profile") : home.home() + "/.pi/agent";
    RunOptions opts;
    opts.cwd = work.path();
    if (override) opts.env["PI_CODING_AGENT_DIR"] = profile;
    const auto home_before = TreeContents(home.home());
    const auto work_before = TreeContents(work.path());

    RunResult r = RunZv(home.home(), Install(kits, {"--global"}), opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(ReadFile(profile + "/skills/zv-hello/SKILL.md"),
              "---\nname: zv-hello\ndescription: Greets the user\n---\nSay hello.\n");
    EXPECT_TRUE(Contains(ReadFile(profile + "/rules/zv-demo-style.md"), "Be terse."));
    EXPECT_TRUE(fs::exists(profile + "/agents/zv-demo-reviewer.md"));
    EXPECT_TRUE(fs::exists(profile + "/extensions/zolvane-hooks-demo/hooks.json"));
    for (const std::string& p : NewPaths(home_before, TreeContents(home.home())))
      EXPECT_TRUE(Under(p, home.zolvane_home()) || (!override && Under(p, home.home() + "/.pi")))
          << p;
    for (const std::string& p : NewPaths(work_before, TreeContents(work.path())))
      EXPECT_TRUE(override && Under(p, profile)) << p;
  }
}

// A project install lands in the project's .pi folder.
TEST(ZvKitInstallPi, ProjectInstallWritesThePiFolder) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string proj = work.Join("proj");
  fs::create_directories(proj);
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(), Install(kits), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(proj + "/.pi/skills/zv-hello/SKILL.md"),
            "---\nname: zv-hello\ndescription: Greets the user\n---\nSay hello.\n");
  EXPECT_TRUE(fs::exists(proj + "/.pi/rules/zv-demo-style.md"));
  EXPECT_TRUE(fs::exists(proj + "/.pi/extensions/zolvane-hooks-demo/hooks.json"));
  EXPECT_FALSE(fs::exists(home.home() + "/.pi"));
}

// A fresh user-level install into a profile that already holds the user's
// own skill goes in beside it without --force; the user's skill keeps its
// bytes.
TEST(ZvKitInstallPi, AFreshGlobalInstallGoesBesideTheProfilesContent) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string profile = work.Join("pi-profile");
  WriteFile(profile + "/skills/mine/SKILL.md", "mine\n");
  RunOptions opts;
  opts.cwd = work.path();
  opts.env["PI_CODING_AGENT_DIR"] = profile;
  RunResult r = RunZv(home.home(), Install(kits, {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(profile + "/skills/mine/SKILL.md"), "mine\n");
  EXPECT_TRUE(fs::exists(profile + "/skills/zv-hello/SKILL.md"));
}

// A forced reinstall over a rule the user edited in the profile takes a
// snapshot first; restoring it brings the user's bytes back.
TEST(ZvKitInstallPi, AForcedGlobalInstallSnapshotsWhatItReplaces) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string profile = work.Join("pi-profile");
  RunOptions opts;
  opts.cwd = work.path();
  opts.env["PI_CODING_AGENT_DIR"] = profile;
  ASSERT_EQ(RunZv(home.home(), Install(kits, {"--global"}), opts).exit_code, 0);
  const std::string rule = profile + "/rules/zv-demo-style.md";
  WriteFile(rule, "Mine, not the kit's.\n");

  RunResult r = RunZv(home.home(), Install(kits, {"--global", "--force", "--json"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_TRUE(Contains(ReadFile(rule), "Be terse."));
  auto env = zv::json::Decode(r.out);
  ASSERT_TRUE(env.ok()) << r.out;
  const zv::json::Value* data = env->Get("data");
  ASSERT_NE(data, nullptr) << r.out;
  const std::string snapshot = data->GetString("forceSnapshot");
  ASSERT_FALSE(snapshot.empty()) << r.out;

  // The snapshot holds the profile's folders this install may change, and
  // nothing outside the profile.
  auto manifest =
      zv::json::Decode(ReadFile(home.zolvane_home() + "/backups/" + snapshot + "/manifest.json"));
  ASSERT_TRUE(manifest.ok());
  std::vector<std::string> roots;
  if (const zv::json::Value* b = manifest->Get("bundle_roots"))
    for (const zv::json::Value& v : b->as_array()) roots.push_back(v.as_string());
  EXPECT_EQ(roots,
            (std::vector<std::string>{profile + "/agents", profile + "/extensions/zolvane-agent",
                                      profile + "/extensions/zolvane-hooks-demo",
                                      profile + "/rules", profile + "/skills"}));
  std::vector<std::string> restore = {"backups", "restore", snapshot, "--yes"};
  for (const std::string& root : roots) {
    restore.push_back("--allow-root");
    restore.push_back(root);
  }
  RunResult back = RunZv(home.home(), restore, opts);
  ASSERT_EQ(back.exit_code, 0) << back.err << back.out;
  EXPECT_EQ(ReadFile(rule), "Mine, not the kit's.\n");
}

}  // namespace
