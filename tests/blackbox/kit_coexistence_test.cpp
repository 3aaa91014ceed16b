// Black-box tests of the warnings a kit install gives when the same kit
// sits where another runtime loads it too: a project Codex install with the
// kit in the global Pi profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Installs a one-skill kit from a scratch kits folder and checks when the run gives one exact
// warning about Pi. All runs share one home and one project, so each starts from what the earlier
// ones left. Codex goes in alone first, then the global Pi profile gets the kit, then Codex is
// installed again, and last Pi joins it in the project. The order matters: nearly the same Codex
// command must be quiet, then warn, then be quiet again.
void WriteKit(const std::string& kits) {
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n");
  WriteFile(kits + "/demo/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n");
}

// The targets stay one argument, so "codex,pi" asks for two in a single run. Extra flags come
// after the fixed --local, so the Pi step below passes both --local and --global.
std::vector<std::string> Install(const std::string& kits, const std::string& targets,
                                 std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit",     "install",    "demo", "--target", targets,
                                "--local", "--kits-dir", kits,   "--yes"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// A missing data member, or warnings that are no array, gives an empty list and no failure, so the
// tests check the exit code first.
std::vector<std::string> JSONWarnings(const std::string& out) {
  std::vector<std::string> got;
  zv::json::Value env = zv::json::Decode(out).value_or(zv::json::Value());
  const zv::json::Value* data = env.Get("data");
  const zv::json::Value* w = data ? data->Get("warnings") : nullptr;
  if (w != nullptr && w->is_array())
    for (const zv::json::Value& v : w->as_array()) got.push_back(v.as_string());
  return got;
}

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST(ZvKitInstallCoexistence, ProjectCodexInstallWarnsWhenThePiProfileHoldsTheKit) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  WriteKit(kits);
  fs::create_directories(proj);
  RunOptions opts;
  opts.cwd = proj;
  // The text names the project's own path, so it is built per run and compared in full.
  const std::string warning =
      "the same kit is installed in the global Pi profile, and Pi loads " + proj +
      "/.agents/skills before that profile, so Pi uses these Codex copies of the kit's skills "
      "when it runs in this trusted project; to keep Pi's own copies here, run `zv kit init demo "
      "--target pi` in this project, which also adds the kit's Pi hooks, rules and agents there";

  // Without the kit in the Pi profile there is nothing to say.
  RunResult alone = RunZv(home.home(), Install(kits, "codex", {"--json"}), opts);
  ASSERT_EQ(alone.exit_code, 0) << alone.err << alone.out;
  EXPECT_FALSE(Has(JSONWarnings(alone.out), warning)) << alone.out;

  RunResult pi = RunZv(home.home(), Install(kits, "pi", {"--global"}), opts);
  ASSERT_EQ(pi.exit_code, 0) << pi.err << pi.out;
  // The Pi profile is what changed since the first run; --force is added because the project
  // already holds the Codex copies.
  RunResult r = RunZv(home.home(), Install(kits, "codex", {"--json", "--force"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_TRUE(Has(JSONWarnings(r.out), warning)) << r.out;
  // The text report carries it too.
  RunResult text = RunZv(home.home(), Install(kits, "codex", {"--force"}), opts);
  ASSERT_EQ(text.exit_code, 0) << text.err << text.out;
  EXPECT_NE((text.out + text.err).find(warning), std::string::npos) << text.out << text.err;

  // Pi installed into the project as well: Pi keeps its own copies there.
  RunResult both = RunZv(home.home(), Install(kits, "codex,pi", {"--json", "--force"}), opts);
  ASSERT_EQ(both.exit_code, 0) << both.err << both.out;
  EXPECT_FALSE(Has(JSONWarnings(both.out), warning)) << both.out;
  // Only codex is named here, so the silence has to come from the Pi copies the run before left in
  // the project.
  RunResult after = RunZv(home.home(), Install(kits, "codex", {"--json", "--force"}), opts);
  ASSERT_EQ(after.exit_code, 0) << after.err << after.out;
  EXPECT_FALSE(Has(JSONWarnings(after.out), warning)) << after.out;
}

}  // namespace
