// What the real Pi program makes of the files the emitter writes, with its
// home, its profile and the project all in the test's temporary folder.
//
// Two ways of asking Pi, neither of which calls a model:
//   pi --mode rpc --no-session --offline, started in the project, answers
//     {"type":"get_commands"} with every skill it loaded (and exits 1 when an
//     extension fails to load);
//   tests/adapters/pi/pi_resources.mjs runs Pi's own resource loader, the
//     one behind its interactive start-up screen, for the skill diagnostics
//     (name mismatches, collisions) that only that screen shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "adapters/pi/exclusions.h"
#include "base/json/json.h"
#include "pi_fixture.h"
#include "platform/procx/procx.h"
#include "support/agent_programs.h"

namespace zv::pi {
namespace {

using testing::Bg;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

class PiRealProgramTest : public testing::PiFixture {
 protected:
  void SetUp() override {
    pi_ = zv::testing::FindAgentProgram("ZV_TEST_PI", "pi");
    if (pi_.empty()) GTEST_SKIP() << "ZV_TEST_PI is not set and no pi is on PATH";
    node_ = zv::testing::TestNode();
    if (node_.empty()) GTEST_SKIP() << "node is not installed";
    env_.Set("PI_CODING_AGENT_DIR", profile());
  }

  std::string profile() const { return home_.home() + "/pi-profile"; }
  std::string agentsRoot() const { return home_.home() + "/.agents/skills"; }

  std::vector<std::string> piEnv() const {
    return {"HOME=" + home_.home(), "PI_CODING_AGENT_DIR=" + profile(), "PI_OFFLINE=1",
            "PATH=" + zv::testing::TestNodePath()};
  }

  // The answer to get_commands of Pi started in cwd.
  json::Value Commands(const std::string& cwd) {
    procx::RunSpec spec;
    spec.program = pi_;
    spec.args = {"--mode", "rpc", "--no-session", "--offline"};
    spec.cwd = cwd;
    spec.env = piEnv();
    spec.stdin_data = "{\"id\":\"1\",\"type\":\"get_commands\"}\n";
    spec.timeout = std::chrono::seconds(120);
    spec.output_cap = 4 * 1024 * 1024;
    auto out = procx::Run(Bg(), spec);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out.ok()) return json::Value();
    EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
    EXPECT_EQ(out->err.find("Failed to load extension"), std::string::npos) << out->err;
    auto v = json::Decode(out->out);
    EXPECT_TRUE(v.ok()) << out->out;
    if (!v.ok()) return json::Value();
    const json::Value* success = v->Get("success");
    EXPECT_TRUE(success != nullptr && success->as_bool()) << out->out;
    return *v;
  }

  // What Pi's resource loader keeps and reports for a project and the
  // profile; with "session", what one turn of a Pi session there hands the
  // model.
  json::Value Resources(const std::string& cwd, const std::string& mode = "") {
    procx::RunSpec spec;
    spec.program = node_;
    spec.args = {zv::testing::SourceDir() + "/tests/adapters/pi/pi_resources.mjs", pi_, cwd,
                 profile()};
    if (!mode.empty()) spec.args.push_back(mode);
    spec.cwd = cwd;
    spec.env = piEnv();
    spec.timeout = std::chrono::seconds(120);
    spec.output_cap = 4 * 1024 * 1024;
    auto out = procx::Run(Bg(), spec);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out.ok()) return json::Value();
    EXPECT_EQ(out->exit_code, 0) << out->err;
    auto v = json::Decode(out->out);
    EXPECT_TRUE(v.ok()) << out->out << out->err;
    return v.ok() ? *v : json::Value();
  }

  static std::set<std::string> SkillCommands(const json::Value& answer) {
    std::set<std::string> out;
    const json::Value* data = answer.Get("data");
    if (data == nullptr || data->Get("commands") == nullptr) return out;
    for (const json::Value& c : data->Get("commands")->as_array())
      if (c.GetString("source") == "skill") {
        const json::Value* info = c.Get("sourceInfo");
        out.insert(c.GetString("name") + " " + (info ? info->GetString("path") : ""));
      }
    return out;
  }

  static std::vector<std::string> Diagnostics(const json::Value& resources) {
    std::vector<std::string> out;
    if (const json::Value* d = resources.Get("diagnostics"))
      for (const json::Value& x : d->as_array())
        out.push_back(x.GetString("type") + ": " + x.GetString("message") + " " +
                      x.GetString("path"));
    return out;
  }

  std::string pi_;
  std::string node_;
};

// A kit that extends another, with a directory skill whose front matter
// names it without the prefix, a quoted name in a CR LF file, a nested
// skill, a skill only
// the parent kit holds, rules, an agent and hooks covered well enough for
// the bridge: Pi loads every skill under its zv- name from .pi/skills with
// no diagnostic at all, loads the bridge extension, offers the skills to
// the model and hands it the kit's rule before the first turn.
TEST_F(PiRealProgramTest, PiLoadsTheProjectInstallWithoutAWarning) {
  WriteKit("base", {{"kit.yaml", "name: base\nversion: \"1.0.0\"\ndescription: base\n"},
                    {"skills/inherited/SKILL.md",
                     "---\nname: inherited\ndescription: Comes from the parent kit.\n---\nBody.\n"}});
  WriteKit("demo",
           {{"kit.yaml", "name: demo\nversion: \"1.0.0\"\ndescription: demo\nextends: base\n"
                         "overrides:\n"
                         "  skills:\n"
                         "    - {name: foo, path: skills/foo/}\n"
                         "    - {path: skills/quoted/}\n"
                         "    - {path: skills/inherited/}\n"
                         "  rules:\n    - {path: rules/style.md}\n"
                         "  agents:\n    - {path: agents/reviewer.md}\n"
                         "  hooks:\n"
                         "    - {name: gate, path: hooks/sensitive-file-gate.cjs}\n"
                         "    - {name: bulk, path: hooks/bulk-dir-gate.cjs}\n"},
            {"skills/foo/SKILL.md", "---\nname: foo\ndescription: Does foo.\n---\nDo foo.\n"},
            {"skills/foo/zv-foo-extra/SKILL.md",
             "---\nname: zv-foo-extra\ndescription: Extra steps of foo.\n---\nMore.\n"},
            {"skills/quoted/SKILL.md",
             "---\r\nname: \"quoted\"\r\ndescription: CR LF line ends.\r\n---\r\nQ.\r\n"},
            {"rules/style.md", "Keep it short.\n"},
            {"agents/reviewer.md",
             "---\nname: reviewer\ndescription: Reviews.\ntools: Read, Grep, WebFetch\nmodel: sonnet\n"
             "---\nReview the change.\n"},
            // Covered well enough for the bridge module, which Pi loads.
            {"hooks/hooks.json", testing::CoveredHooksManifest()},
            {"hooks/sensitive-file-gate.cjs", "process.exit(0);\n"},
            {"hooks/bulk-dir-gate.cjs", "process.exit(0);\n"}});
  Emitter e;
  auto rep = e.Emit(Bg(), Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string skills = project() + "/.pi/skills/";
  ASSERT_EQ(ReadFile(skills + "zv-inherited/SKILL.md"),
            "---\nname: zv-inherited\ndescription: Comes from the parent kit.\n---\nBody.\n");

  // A skill folder is one skill to Pi: the nested zv-foo-extra travels
  // inside zv-foo (its name checked against its own folder) and is not
  // offered on its own.
  const std::set<std::string> want = {
      "skill:zv-foo " + skills + "zv-foo/SKILL.md",
      "skill:zv-quoted " + skills + "zv-quoted/SKILL.md",
      "skill:zv-inherited " + skills + "zv-inherited/SKILL.md",
  };
  EXPECT_EQ(SkillCommands(Commands(project())), want);

  json::Value res = Resources(project());
  EXPECT_EQ(Diagnostics(res), std::vector<std::string>{});
  ASSERT_NE(res.Get("skills"), nullptr);
  std::set<std::string> names;
  for (const json::Value& s : res.Get("skills")->as_array()) names.insert(s.GetString("name"));
  EXPECT_EQ(names, (std::set<std::string>{"zv-foo", "zv-quoted", "zv-inherited"}));
  ASSERT_NE(res.Get("extensionErrors"), nullptr);
  EXPECT_TRUE(res.Get("extensionErrors")->as_array().empty());
  ASSERT_NE(res.Get("extensions"), nullptr);
  bool bridge = false;
  for (const json::Value& x : res.Get("extensions")->as_array())
    bridge |= x.GetString("path") == ext("demo") + "/index.ts";
  EXPECT_TRUE(bridge) << "Pi did not load " << ext("demo") << "/index.ts";

  json::Value turn = Resources(project(), "session");
  const std::string system = turn.GetString("systemPrompt");
  for (const char* name : {"zv-foo", "zv-quoted", "zv-inherited"})
    EXPECT_NE(system.find(std::string("<name>") + name + "</name>"), std::string::npos)
        << name << " is not offered:\n" << system;
  EXPECT_NE(system.find("<location>" + skills + "zv-foo/SKILL.md</location>"), std::string::npos);
  ASSERT_NE(turn.Get("messages"), nullptr);
  bool rule = false;
  for (const json::Value& m : turn.Get("messages")->as_array())
    rule |= m.as_string().find("# zv-demo-style.md\nKeep it short.") != std::string::npos;
  EXPECT_TRUE(rule) << "the kit's rule did not reach the model";
}

// Pi reads no front matter behind a UTF-8 byte-order mark and drops the
// skill. The file keeps the kit's bytes, and the emission says so.
TEST_F(PiRealProgramTest, ASkillWithAByteOrderMarkIsWarnedAbout) {
  WriteKit("demo", {{"kit.yaml", "name: demo\nversion: \"1.0.0\"\ndescription: demo\n"
                                 "exports:\n  skills:\n    - {path: skills/bom/}\n"},
                    {"skills/bom/SKILL.md", "\xEF\xBB\xBF---\nname: bom\ndescription: B.\n---\nB.\n"}});
  Emitter e;
  auto rep = e.Emit(Bg(), Request("demo"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string file = project() + "/.pi/skills/zv-bom/SKILL.md";
  EXPECT_EQ(ReadFile(file), "\xEF\xBB\xBF---\nname: zv-bom\ndescription: B.\n---\nB.\n");
  EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(),
                      "pi emitter: " + file +
                          " begins with a byte-order mark, so Pi finds no front matter in it and "
                          "does not load the skill; remove the mark from the kit's file"),
            rep->Warnings.end());
  json::Value res = Resources(project());
  ASSERT_NE(res.Get("skills"), nullptr);
  EXPECT_TRUE(res.Get("skills")->as_array().empty());
  EXPECT_EQ(Diagnostics(res), std::vector<std::string>{"warning: description is required " + file});
}

// The name line is what Pi checks a skill against its folder by: a folder
// whose SKILL.md names something else is reported, which is the warning the
// projection above avoids. This keeps the previous test honest.
TEST_F(PiRealProgramTest, PiReportsASkillNamedUnlikeItsFolder) {
  WriteFile(project() + "/.pi/skills/zv-foo/SKILL.md",
            "---\nname: foo\ndescription: Not renamed.\n---\nBody.\n");
  std::vector<std::string> d = Diagnostics(Resources(project()));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].find(project() + "/.pi/skills/zv-foo/SKILL.md"), std::string::npos) << d[0];
}

// A zv- skill in both the profile's skills folder and the shared agents
// skills root is a collision Pi reports; the exclusion written into the
// profile's settings.json makes Pi keep its own copy and report nothing, and
// once the duplicate goes the exclusion goes too.
TEST_F(PiRealProgramTest, TheAgentsSkillExclusionSettlesPisCollision) {
  const std::string skill = "---\nname: zv-foo\ndescription: Foo.\n---\nBody.\n";
  WriteFile(profile() + "/skills/zv-foo/SKILL.md", skill);
  WriteFile(agentsRoot() + "/zv-foo/SKILL.md", skill);
  WriteFile(profile() + "/settings.json", "{\"theme\": \"dark\"}\n");
  const std::string cwd = dir_.Join("elsewhere");
  WriteFile(cwd + "/README.md", "not a project of any kit\n");

  std::vector<std::string> before = Diagnostics(Resources(cwd));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].rfind("collision: ", 0), 0u) << before[0];

  const std::string state = home_.zolvane_home() + "/pi-agents-skill-exclusions.json";
  auto r = ReconcileAgentsSkillExclusions(agentsRoot(), state, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->added, 1);
  json::Value after = Resources(cwd);
  EXPECT_EQ(Diagnostics(after), std::vector<std::string>{});
  ASSERT_NE(after.Get("skills"), nullptr);
  ASSERT_EQ(after.Get("skills")->as_array().size(), 1u);
  EXPECT_EQ(after.Get("skills")->as_array()[0].GetString("file"),
            profile() + "/skills/zv-foo/SKILL.md");
  EXPECT_EQ(SkillCommands(Commands(cwd)),
            std::set<std::string>{"skill:zv-foo " + profile() + "/skills/zv-foo/SKILL.md"});

  std::filesystem::remove_all(agentsRoot() + "/zv-foo");
  auto gone = ReconcileAgentsSkillExclusions(agentsRoot(), state, nullptr, nullptr);
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_EQ(gone->removed, 1);
  EXPECT_EQ(ReadFile(profile() + "/settings.json"), "{\n  \"theme\": \"dark\"\n}\n");
  EXPECT_EQ(Diagnostics(Resources(cwd)), std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::pi
