// Black-box tests of `zv kit install --target grok|dsh`, in a project and
// user-wide: Grok Build's hook file and its shim beside the kit's hook
// files, DSH's managed rules block in the user's own AGENTS.md, and the
// records each install keeps. Neither program can be installed here, so the
// tests check the files they read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Each test writes a small kit to a temporary folder, runs the real zv program on it with a
// redirected home, and compares the files left on disk with exact expected text. WriteKit supplies
// the input, Install and Refresh build the argument lists for RunZv, and HookCommand and
// ExpectSettledClaims read back the JSON that the install wrote. The steps within a test share one
// home and one work folder, so their order matters: later checks rely on what earlier installs
// left there.
bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

const char* kSkill = "---\nname: hello\ndescription: Greets the user\n---\nSay hello.\n";

// Calling this again on the same folder overwrites the kit with a new rule but the same version
// 1.0.0, so a refresh has only the changed content to go by.
void WriteKit(const std::string& kits, const std::string& rule = "Be terse.\n") {
  const std::string k = kits + "/demo";
  WriteFile(k + "/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  hooks:\n    - {name: guard, path: hooks/guard.sh}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n");
  // The interpreter and its script are given separately here, while the Grok test expects one
  // command string with the plugin root placeholder replaced.
  WriteFile(k + "/hooks/hooks.json",
            R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
  {"type": "command", "command": "bash", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"]}]}]}})");
  WriteFile(k + "/hooks/guard.sh", "#!/bin/sh\nexit 0\n");
  WriteFile(k + "/skills/hello/SKILL.md", kSkill);
  WriteFile(k + "/rules/style.md", rule);
}

// Without "--global" in extra the install goes to the project that is the run's working folder, so
// callers must set opts.cwd.
std::vector<std::string> Install(const std::string& kits, const std::string& target,
                                 std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"kit", "install", "demo",       "--target", target,
                                "--local", "--kits-dir", kits, "--yes"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Always user-wide, so it suits only a kit installed with "--global" before.
std::vector<std::string> Refresh(const std::string& kits, const std::string& target) {
  return {"kit",     "refresh",     "demo", "--global", "--target", target,
          "--local", "--kits-dir", kits,   "--yes"};
}

// Reads only the first handler of the first PreToolUse group, which the manifest must have. Text
// that does not parse fails the test and gives "", so the caller's comparison fails as well.
std::string HookCommand(const std::string& manifest) {
  auto doc = zv::json::Decode(ReadFile(manifest));
  EXPECT_TRUE(doc.ok()) << ReadFile(manifest);
  if (!doc.ok()) return "";
  const zv::json::Value& group = doc->Get("hooks")->Get("PreToolUse")->as_array().at(0);
  return group.Get("hooks")->as_array().at(0).GetString("command");
}

// The ASSERT lines leave only this helper, not the calling test, which goes on with its remaining
// checks.
void ExpectSettledClaims(const std::string& index_path, const std::string& root) {
  auto idx = zv::json::Decode(ReadFile(index_path));
  ASSERT_TRUE(idx.ok()) << index_path;
  const zv::json::Value* claims = idx->Get("claims");
  ASSERT_NE(claims, nullptr);
  ASSERT_FALSE(claims->as_array().empty());
  for (const zv::json::Value& c : claims->as_array()) {
    // A claim without a "pending" member counts as settled, the same as one set to false.
    const zv::json::Value* pending = c.Get("pending");
    EXPECT_TRUE(pending == nullptr || !pending->as_bool()) << c.GetString("path");
    // Sidecar claims are exempt because those copies are kept beside the records, outside the
    // root.
    if (c.GetString("class") != "sidecar") {
      // rfind from position 0 is a prefix test. The added slash keeps a sibling out: with root
      // "/p/.grok", the path "/p/.grok-old/x" fails.
      EXPECT_EQ(c.GetString("path").rfind(root + "/", 0), 0u) << c.GetString("path");
    }
  }
}

TEST(ZvKitInstallGrok, ProjectAndUserWideHookFiles) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string proj = work.Join("proj");
  fs::create_directories(proj);
  const std::string grok_home = work.Join("grok");
  RunOptions opts;
  opts.cwd = proj;
  // Set for the project install too, so that the check for an untouched Grok home looks at the
  // folder the program was told about.
  opts.env["GROK_HOME"] = grok_home;

  RunResult r = RunZv(home.home(), Install(kits, "grok"), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The project form leaves the workspace variable for run time, in double quotes so a blank in
  // its value cannot split the path. The kit's own command, bash and its script, follows as the
  // shim's arguments.
  EXPECT_EQ(HookCommand(proj + "/.grok/hooks/demo.json"),
            "node \"${GROK_WORKSPACE_ROOT}/.grok/hooks/demo/zolvane-grok-envelope-shim.cjs\" bash "
            "\"${GROK_WORKSPACE_ROOT}/.grok/hooks/demo/guard.sh\"");
  EXPECT_TRUE(fs::exists(proj + "/.grok/hooks/demo/guard.sh"));
  EXPECT_EQ(ReadFile(proj + "/.grok/skills/hello/SKILL.md"), kSkill);
  ExpectSettledClaims(proj + "/.zolvane/adapters/grok/demo/grok-ownership.json", proj + "/.grok");
  // Must come before the user-wide install below, which creates this folder.
  EXPECT_FALSE(fs::exists(grok_home));

  RunResult g = RunZv(home.home(), Install(kits, "grok", {"--global"}), opts);
  ASSERT_EQ(g.exit_code, 0) << g.err << g.out;
  const std::string hooks = grok_home + "/hooks/demo";
  // User-wide there is no workspace to refer to, so the paths are written out in full.
  EXPECT_EQ(HookCommand(grok_home + "/hooks/demo.json"),
            "node " + hooks + "/zolvane-grok-envelope-shim.cjs bash " + hooks + "/guard.sh");
  EXPECT_TRUE(Contains(ReadFile(grok_home + "/rules/style.md"), "Be terse."));
  EXPECT_EQ(ReadFile(grok_home + "/skills/hello/SKILL.md"), kSkill);
  const std::string records = home.zolvane_home() + "/adapters/grok/demo";
  ExpectSettledClaims(records + "/grok-ownership.json", grok_home);
  // The project already has its own .zolvane from the first install, so this looks in the parent
  // folder that holds both the project and the Grok home.
  EXPECT_FALSE(fs::exists(work.Join(".zolvane")));
}

TEST(ZvKitInstallDSH, UserWideRulesBlockKeepsTheUsersBytes) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string dsh_home = work.Join("dsh");
  // The CRLF line ends show whether the install normalizes the user's text, since the block it
  // adds uses plain LF.
  const std::string before = "# My notes\r\nKeep these words.\r\n";
  WriteFile(dsh_home + "/AGENTS.md", before);
  RunOptions opts;
  opts.cwd = work.path();
  opts.env["DSH_HOME"] = dsh_home;

  RunResult r = RunZv(home.home(), Install(kits, "dsh", {"--global"}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string block =
      "<!-- zv-managed-rules-demo-start -->\nBe terse.\n<!-- zv-managed-rules-demo-end -->\n";
  // One empty line separates the user's text from the block.
  EXPECT_EQ(ReadFile(dsh_home + "/AGENTS.md"), before + "\n" + block);
  EXPECT_EQ(ReadFile(dsh_home + "/skills/hello/SKILL.md"), kSkill);
  const std::string records = home.zolvane_home() + "/adapters/dsh/demo";
  ExpectSettledClaims(records + "/dsh-ownership.json", dsh_home);
  EXPECT_TRUE(fs::exists(records + "/sidecars/hooks/guard.sh"));

  // The user writes after the block and edits it; a refresh with new rules
  // keeps both and says why.
  const std::string after = "\r\nMore of my own.\r\n";
  // Only the text between the markers differs from what the install wrote; the markers themselves
  // stay intact.
  const std::string edited = before + "\n" +
                             "<!-- zv-managed-rules-demo-start -->\nBe chatty.\n"
                             "<!-- zv-managed-rules-demo-end -->\n" + after;
  WriteFile(dsh_home + "/AGENTS.md", edited);
  // Now both sides have changed, the block by the user and the rule by the kit, and the user's
  // edit has to win without failing the refresh.
  WriteKit(kits, "Be brief.\n");
  RunResult again = RunZv(home.home(), Refresh(kits, "dsh"), opts);
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  EXPECT_EQ(ReadFile(dsh_home + "/AGENTS.md"), edited);
  EXPECT_TRUE(Contains(again.out + again.err, "rules block modified by user; preserved"))
      << again.out << again.err;

  // Put back as the kit wrote it, the block is the kit's again and is
  // replaced in place, the text after it untouched.
  WriteFile(dsh_home + "/AGENTS.md", before + "\n" + block + after);
  // The block says "Be terse." while the kit already says "Be brief.", so it counts as unmodified
  // by comparison with what was last written, not with the kit's current rule. The refresh that
  // preserved the edit must not have changed that record.
  RunResult third = RunZv(home.home(), Refresh(kits, "dsh"), opts);
  ASSERT_EQ(third.exit_code, 0) << third.err << third.out;
  EXPECT_EQ(ReadFile(dsh_home + "/AGENTS.md"),
            before + "\n<!-- zv-managed-rules-demo-start -->\nBe brief.\n"
                     "<!-- zv-managed-rules-demo-end -->\n" + after);
}

TEST(ZvKitInstallDSH, AProjectGetsSkillsAndNoAgentsFile) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits");
  WriteKit(kits);
  const std::string proj = work.Join("proj");
  fs::create_directories(proj);
  RunOptions opts;
  opts.cwd = proj;
  // This folder is never created by the test, so its absence at the end shows that a project
  // install wrote nothing user-wide.
  opts.env["DSH_HOME"] = work.Join("dsh");

  RunResult r = RunZv(home.home(), Install(kits, "dsh"), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(ReadFile(proj + "/.dsh/skills/hello/SKILL.md"), kSkill);
  EXPECT_FALSE(fs::exists(proj + "/.dsh/AGENTS.md"));
  EXPECT_FALSE(fs::exists(proj + "/AGENTS.md"));
  // The rule is not lost: its text is kept among the project's install records.
  EXPECT_EQ(ReadFile(proj + "/.zolvane/adapters/dsh/demo/sidecars/rules/style.md"), "Be terse.\n");
  EXPECT_FALSE(fs::exists(work.Join("dsh")));
}

}  // namespace
