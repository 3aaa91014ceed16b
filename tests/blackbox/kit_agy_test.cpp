// Black-box tests of `zv kit install --target agy`: a global install writes
// the kit's skills into both Antigravity skills roots and its agents into
// the Gemini configuration root, with the records in the product home; a
// project install is refused before anything is created.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Serves both as the skill's source and as the expected content of each installed copy, so the
// global test passes only if the install leaves the text byte for byte the same.
const char* kSkill = "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n";

void WriteKit(const std::string& kits) {
  const std::string k = kits + "/demo";
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  agents:\n    - {path: agents/reviewer.md}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n");
  // The tools and the model are chosen to make the conversion visible: three tool names go in and
  // two are expected out, and "sonnet" must not reach the installed agent.
  WriteFile(k + "/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews changes\ntools: Read, Grep, Bash\n"
            "model: sonnet\n---\nReview the change.\n");
  WriteFile(k + "/skills/hello/SKILL.md", kSkill);
}

class KitAgy : public ::testing::Test {
 protected:
  // The two roots are only named here, not created. The refusal test depends on that: it takes
  // their absence as proof that nothing was written.
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    config_ = home_.home() + "/gemini/config";
    cli_ = home_.home() + "/gemini/cli";
    WriteKit(kits_);
    opts_.env["ZOLVANE_GEMINI_CONFIG_ROOT"] = config_;
    opts_.env["ZOLVANE_ANTIGRAVITY_CLI_ROOT"] = cli_;
  }
  // Both tests pass "--local", so the scope turns on `extra`: {"--global"} gives the global
  // install, and an empty list the project install that is refused.
  std::vector<std::string> Install(std::vector<std::string> extra) {
    std::vector<std::string> a = {"kit",     "install",    "demo", "--target", "agy",
                                  "--local", "--kits-dir", kits_,  "--yes"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ScopedHome home_;
  RunOptions opts_;
  std::string kits_, config_, cli_;
};

TEST_F(KitAgy, GlobalInstallWritesBothSkillRootsAgentsAndRecords) {
  auto r = RunZv(home_.home(), Install({"--global"}), opts_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(config_ + "/skills/hello/SKILL.md"), kSkill);
  EXPECT_EQ(ReadFile(cli_ + "/skills/hello/SKILL.md"), kSkill);
  const std::string agent = ReadFile(config_ + "/agents/reviewer/agent.md");
  // The closing bracket is part of the match, so a third tool after run_command would fail the
  // check.
  EXPECT_TRUE(Contains(agent, "tools: [read_file, run_command]")) << agent;
  EXPECT_TRUE(Contains(agent, "subagent: true")) << agent;
  EXPECT_FALSE(Contains(agent, "sonnet")) << agent;
  EXPECT_TRUE(Contains(agent, "agy --agent reviewer")) << agent;
  const std::string life = home_.zolvane_home() + "/adapters/agy/demo";
  EXPECT_TRUE(Contains(ReadFile(life + "/AGY-MODEL-ROUTING.md"), "agy models"));
  const std::string paths = ReadFile(life + "/.zolvane/native-skill-paths.json");
  const std::string hashes = ReadFile(life + "/.zolvane/native-skill-hashes.json");
  // The agent file is looked up in the same two records as the skill copies. A path must appear in
  // quotes in the list and as a key with a string value in the hashes; the digest itself is not
  // compared.
  for (const std::string& p : {config_ + "/skills/hello/SKILL.md", cli_ + "/skills/hello/SKILL.md",
                               config_ + "/agents/reviewer/agent.md"}) {
    EXPECT_TRUE(Contains(paths, "\"" + p + "\"")) << paths;
    EXPECT_TRUE(Contains(hashes, "\"" + p + "\": \"")) << hashes;
  }
}

TEST_F(KitAgy, ProjectInstallIsRefusedAndCreatesNothing) {
  const std::string project = home_.home() + "/project";
  fs::create_directories(project);
  // Copying opts_ keeps both root overrides, so a stray write would land in the folders checked
  // below.
  RunOptions o = opts_;
  o.cwd = project;
  auto r = RunZv(home_.home(), Install({}), o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out + r.err, "re-run with --global, or build a plugin directory with "
                                      "--build-only --out DIR"))
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(fs::exists(cli_));
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/adapters/agy"));
  // The test made this folder itself, so it checks for emptiness rather than absence.
  EXPECT_TRUE(fs::is_empty(project));
}

}  // namespace
