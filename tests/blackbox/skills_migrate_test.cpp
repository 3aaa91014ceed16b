// Black-box tests of `zv skills migrate`: kit-installed skills that sit in a
// scope's native skills roots outside the store are planned, adopted and
// then left alone, in the project and the global scope; the store must be
// on for an apply, a bad scope is refused, and the repair command `zv
// update` prints when it cannot record refreshed skills works as printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Each test lays out skill folders and a matching install record by hand, runs zv in a temporary
// home, and judges the outcome by exit code, output and the owners record on disk. KitInstall has
// to come before Run, because migrate has only those files to work from. Data and Actions then
// reduce the JSON answer to values a test can compare in one step. Project and global runs share
// one owners record, so a check for one scope looks for that scope's own path in it.
class SkillsMigrate : public ::testing::Test {
 protected:
  // The folder name holds a space, so paths with a space in them are exercised throughout. Writing
  // the README also creates the folder, which Run needs as its working directory.
  void SetUp() override {
    project_ = home_.home() + "/my project";
    WriteFile(project_ + "/README.md", "project\n");
  }
  // A kit install record naming the skills it shipped, as a kit install
  // before the store wrote it, and the skill folders it wrote.
  void KitInstall(const std::string& adapters, const std::string& runtime, const std::string& kit,
                  const std::string& skillsRoot, const std::vector<std::string>& aliases) {
    // Entries are joined by a comma before every one but the first: alpha and beta give two
    // objects with one comma between them, and no aliases give an empty array. Nothing is
    // JSON-escaped, so kit names and aliases must hold no quotes or backslashes.
    std::string files;
    for (const std::string& a : aliases) {
      files += std::string(files.empty() ? "" : ",") + "{\"rel_path\":\"skills/" + a + "/SKILL.md\"}";
      WriteFile(skillsRoot + "/" + a + "/SKILL.md", "---\nname: " + a + "\n---\n# " + a + "\n");
    }
    // The record and the skills live in separate trees. rel_path says skills/alpha/SKILL.md while
    // the file itself is at skillsRoot/alpha/SKILL.md, so a test can replace the record without
    // touching the skill folders.
    WriteFile(adapters + "/" + runtime + "/" + kit + "/.zolvane/install-manifest.json",
              "{\"kit\":\"" + kit + "\",\"files\":[" + files + "]}");
  }
  RunResult Run(const std::vector<std::string>& args, bool storeOn = true) {
    RunOptions o;
    o.cwd = project_;
    // With storeOn false the variable is left out, not set to 0; RefusalsWriteNothing sets the 0
    // itself.
    if (storeOn) o.env["ZOLVANE_SKILL_STORE"] = "1";
    return RunZv(home_.home(), args, o);
  }
  // A fatal ASSERT needs a void function, so a decode failure is recorded with EXPECT and an empty
  // value is returned. The result is a copy because doc ends with this call.
  static zv::json::Value Data(const RunResult& r) {
    auto doc = zv::json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out << r.err;
    if (!doc.ok()) return zv::json::Value();
    const zv::json::Value* d = doc->Get("data");
    return d == nullptr ? zv::json::Value() : *d;
  }
  // Rows keep the order of the output, so comparing the whole vector also checks the order and
  // number of targets. A missing or non-array "targets" gives an empty list, which fails the
  // comparison without a null access.
  static std::vector<std::string> Actions(const zv::json::Value& data) {
    std::vector<std::string> out;
    if (const zv::json::Value* t = data.Get("targets"); t != nullptr && t->is_array())
      for (const zv::json::Value& v : t->as_array())
        out.push_back(v.GetString("runtime") + " " + v.GetString("alias") + " " +
                      v.GetString("action"));
    return out;
  }
  // RefusalsWriteNothing relies on an absent record reading as an empty string.
  std::string Owners() { return ReadFile(home_.zolvane_home() + "/state/skill-store-owners.json"); }

  ScopedHome home_;
  std::string project_;
};

TEST_F(SkillsMigrate, PlansAppliesThenHasNothingLeftInEachScope) {
  struct Case {
    std::string scope;
    std::string adapters, claudeSkills, codexSkills;
  };
  const std::string h = home_.home();
  const std::vector<Case> cases = {
      {"project", project_ + "/.zolvane/adapters", project_ + "/.claude/skills",
       project_ + "/.agents/skills"},
      {"global", home_.zolvane_home() + "/adapters", h + "/.claude/skills", h + "/.agents/skills"},
  };
  // Both scopes run in the same home, project first, so the record already has rows when the
  // global pass begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    // The alias alpha is installed for two runtimes and beta for one, so three rows are expected:
    // the same alias under another runtime is a target of its own.
    KitInstall(c.adapters, "claude-code", "review-kit", c.claudeSkills, {"alpha", "beta"});
    KitInstall(c.adapters, "codex", "review-kit", c.codexSkills, {"alpha"});
    const std::string skill = c.claudeSkills + "/alpha/SKILL.md";
    const std::string before = ReadFile(skill);

    RunResult plan = Run({"skills", "migrate", "--scope", c.scope, "--dry-run", "--json"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    const zv::json::Value pd = Data(plan);
    EXPECT_EQ(pd.GetString("operation"), "migrate");
    EXPECT_EQ(pd.GetString("scope"), c.scope);
    EXPECT_TRUE(pd.Get("dryRun")->as_bool());
    // In a dry run "changed" tells what an apply would do, so it is true although nothing has been
    // written yet.
    EXPECT_TRUE(pd.Get("changed")->as_bool());
    EXPECT_EQ(Actions(pd), (std::vector<std::string>{"claude-code alpha adopt", "claude-code beta adopt",
                                                     "codex alpha adopt"}));
    // Looks for this scope's path instead of an empty record, since the global pass finds the
    // project's rows already there.
    EXPECT_EQ(Owners().find(c.claudeSkills), std::string::npos) << "a dry run wrote the record";

    RunResult apply = Run({"skills", "migrate", "--scope", c.scope});
    ASSERT_EQ(apply.exit_code, 0) << apply.err;
    EXPECT_NE(apply.out.find("skills migrate (" + c.scope + " scope): applied"), std::string::npos)
        << apply.out;
    EXPECT_NE(Owners().find(c.claudeSkills), std::string::npos) << Owners();
    EXPECT_NE(Owners().find("\"owner\": \"kit:review-kit\""), std::string::npos);
    // Adopting only records ownership; the skill's text must stay byte for byte as the kit wrote
    // it.
    EXPECT_EQ(ReadFile(skill), before) << "the skill file was rewritten";

    // This is a second real apply, not a dry run. Adopted skills are still listed, as "unchanged",
    // so the row count stays at three.
    RunResult again = Run({"skills", "migrate", "--scope", c.scope, "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const zv::json::Value ad = Data(again);
    EXPECT_FALSE(ad.Get("changed")->as_bool());
    EXPECT_EQ(Actions(ad), (std::vector<std::string>{"claude-code alpha unchanged",
                                                     "claude-code beta unchanged",
                                                     "codex alpha unchanged"}));
  }
}

TEST_F(SkillsMigrate, AMissingSkillIsNamedAndTheRestMoves) {
  KitInstall(project_ + "/.zolvane/adapters", "claude-code", "kit1", project_ + "/.claude/skills",
             {"kept"});
  // The record names a skill that is no longer on disk.
  WriteFile(project_ + "/.zolvane/adapters/claude-code/kit1/.zolvane/install-manifest.json",
            "{\"kit\":\"kit1\",\"files\":[{\"rel_path\":\"skills/kept/SKILL.md\"},"
            "{\"rel_path\":\"skills/gone/SKILL.md\"}]}");
  RunResult r = Run({"skills", "migrate"});
  // A skill that cannot be found is reported on standard error and does not fail the run, so the
  // exit code stays 0.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("claude-code skill gone of kit kit1 stays where it is: not found in the "
                       "skills root"),
            std::string::npos)
      << r.err;
  // The search text includes the space after the colon, so it depends on how the record is laid
  // out as well as on its values.
  EXPECT_NE(Owners().find("\"alias\": \"kept\""), std::string::npos);
  EXPECT_EQ(Owners().find("\"alias\": \"gone\""), std::string::npos);
}

TEST_F(SkillsMigrate, RefusalsWriteNothing) {
  KitInstall(project_ + "/.zolvane/adapters", "claude-code", "kit1", project_ + "/.claude/skills",
             {"alpha"});
  struct Case {
    std::vector<std::string> args;
    bool storeOn;
    int exit;
    std::string message;
  };
  // The first case keeps the store on, so only the scope can be refused: "Global" differs from
  // "global" in case alone. The second has a valid default scope and fails on the store alone.
  const std::vector<Case> cases = {
      {{"skills", "migrate", "--scope", "Global"}, true, 2,
       "--scope \"Global\" is not supported; use \"project\" or \"global\""},
      {{"skills", "migrate"}, false, 2, "changing Vendra skills needs the skill store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zv::strutil::Join(c.args, " "));
    RunOptions o;
    o.cwd = project_;
    if (c.storeOn) o.env["ZOLVANE_SKILL_STORE"] = "1";
    else o.env["ZOLVANE_SKILL_STORE"] = "0";
    // Calls RunZv directly because Run can only omit the store variable, not set it to 0.
    RunResult r = RunZv(home_.home(), c.args, o);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Checked after each case, so a refusal that wrote something is pinned to the case that did
    // it.
    EXPECT_TRUE(Owners().empty());
  }
  // Off, a dry run still shows the plan.
  RunResult dry = Run({"skills", "migrate", "--dry-run"}, false);
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("claude-code"), std::string::npos) << dry.out;
}

// `zv update` names this repair when it could not record the refreshed
// skills again: run as printed, in the project, it records them.
TEST_F(SkillsMigrate, TheUpdateRepairLineRepairsAsPrinted) {
  KitInstall(project_ + "/.zolvane/adapters", "claude-code", "kit1", project_ + "/.claude/skills",
             {"alpha"});
  const std::string printed = "zv skills migrate --scope project";
  // Splitting on blanks is enough because the printed line has no quoting. The leading "zv" is
  // dropped since RunZv takes only the arguments, leaving skills, migrate, --scope, project.
  std::vector<std::string> words = zv::strutil::Fields(printed);
  ASSERT_EQ(words.front(), "zv");
  words.erase(words.begin());
  RunResult r = Run(words);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(Owners().find(project_ + "/.claude/skills"), std::string::npos) << Owners();
  // A dry run asks whether anything is left to adopt without doing the repair a second time.
  RunResult check = Run({"skills", "migrate", "--scope", "project", "--dry-run", "--json"});
  ASSERT_EQ(check.exit_code, 0);
  EXPECT_FALSE(Data(check).Get("changed")->as_bool());
}

}  // namespace
