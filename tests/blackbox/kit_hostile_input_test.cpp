// Black-box tests of `zv kit install` against what users and other kits
// leave in a project: settings.json members of the wrong shape or with text
// that is not valid UTF-8, a user's own file at a hook script's path, two
// kits shipping the same file, and kit files and names that must be
// refused. Every case compares the files before and after byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

// A kit with a skill, a rule and a SessionStart hook running its script.
void WriteHookKit(const std::string& kits, const std::string& name, const std::string& rule,
                  const std::string& script) {
  WriteFile(kits + "/" + name + "/kit.yaml",
            "name: " + name + "\nversion: \"1.0.0\"\ndescription: hook kit\nexports:\n"
            "  skills:\n    - {path: skills/" + name + "-skill/, name: " + name + "-skill}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/session.cjs}\n");
  WriteFile(kits + "/" + name + "/skills/" + name + "-skill/SKILL.md",
            "---\nname: " + name + "-skill\ndescription: hi\n---\nHello.\n");
  WriteFile(kits + "/" + name + "/rules/style.md", rule);
  WriteFile(kits + "/" + name + "/hooks/hooks.json",
            "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
            "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs\"]}]}]}}");
  WriteFile(kits + "/" + name + "/hooks/session.cjs", script);
}

// Every file and folder below root with its bytes, without the lifecycle
// lock's own housekeeping.
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (path.find("/.zolvane/locks") != std::string::npos) continue;
    out[path] = it->is_regular_file() ? ReadFile(path) : std::string("<dir>");
  }
  return out;
}

zv::json::Value Parse(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : zv::json::Value();
}

struct Project {
  ScopedHome home;
  TempDir work;
  std::string kits = work.Join("kits");
  std::string proj = work.Join("proj");
  Project() { fs::create_directories(proj); }
  RunResult Install(const std::string& kit, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"kit",   "install", kit,        "--target",
                                     "claude-code", "--local", "--kits-dir", kits};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o;
    o.cwd = proj;
    return RunZv(home.home(), args, o);
  }
};

// A hooks member the install cannot merge into is refused before anything
// of the kit stays written; one under an event the kit does not use is the
// user's and is kept as it was.
TEST(ZvKitInstallHostile, SettingsHooksOfAWrongShapeAreRefusedAndNothingChanges) {
  struct Case {
    std::string name;
    std::string settings;
    bool refused;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"event not a list", "{\"hooks\": {\"SessionStart\": \"x\"}}\n", true,
       "\"hooks.SessionStart\" must be a list of hook groups"},
      {"group not an object", "{\"hooks\": {\"SessionStart\": [1]}}\n", true,
       "holds a hook group that is not an object"},
      {"group hooks not a list", "{\"hooks\": {\"SessionStart\": [{\"hooks\": {}}]}}\n", true,
       "whose \"hooks\" is not a list"},
      {"hooks not an object", "{\"hooks\": []}\n", true, "must be an object"},
      {"another event", "{\"hooks\": {\"Stop\": \"mine\"}}\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    WriteHookKit(p.kits, "demo", "Be terse.\n", "console.log('start')\n");
    WriteFile(p.proj + "/.claude/settings.json", c.settings);
    const auto before = Contents(p.proj);
    RunResult r = p.Install("demo");
    if (c.refused) {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(Contents(p.proj), before);
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      zv::json::Value settings = Parse(ReadFile(p.proj + "/.claude/settings.json"));
      EXPECT_EQ(settings.Get("hooks")->Get("Stop")->as_string(), "mine");
      EXPECT_TRUE(settings.Get("hooks")->Get("SessionStart")->is_array());
    }
  }
}

// A script of the user's at the hook script's path is kept byte for byte,
// and the report says the hook is not registered instead of listing it.
TEST(ZvKitInstallHostile, AUserScriptAtTheHookPathIsKeptAndTheHookReportedUnregistered) {
  Project p;
  WriteHookKit(p.kits, "demo", "Be terse.\n", "console.log('start')\n");
  WriteFile(p.proj + "/.claude/hooks/session.cjs", "// my own script\n");
  WriteFile(p.proj + "/.claude/settings.json", "{\"theme\": \"dark\"}\n");
  RunResult r = p.Install("demo", {"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(p.proj + "/.claude/hooks/session.cjs"), "// my own script\n");
  zv::json::Value data = *Parse(r.out).Get("data");
  const zv::json::Value* events = data.Get("hookEvents");
  EXPECT_TRUE(events == nullptr || events->as_array().empty()) << r.out;
  EXPECT_NE(r.out.find("SessionStart: the hook running \\\"hooks/session.cjs\\\" is not registered"),
            std::string::npos)
      << r.out;
  zv::json::Value settings = Parse(ReadFile(p.proj + "/.claude/settings.json"));
  EXPECT_EQ(settings.Get("hooks"), nullptr) << ReadFile(p.proj + "/.claude/settings.json");
  EXPECT_EQ(settings.Get("theme")->as_string(), "dark");
}

// A second kit shipping the first one's rule and hook script leaves both
// files and the first kit's hook registration byte for byte as they were,
// and says whose they are.
TEST(ZvKitInstallHostile, ASecondKitNeverTakesOverOrUnregistersTheFirstKitsFiles) {
  Project p;
  WriteHookKit(p.kits, "first", "Be terse.\n", "console.log('first')\n");
  WriteHookKit(p.kits, "second", "Be verbose.\n", "console.log('second')\n");
  RunResult a = p.Install("first");
  ASSERT_EQ(a.exit_code, 0) << a.err;
  const std::string rule = p.proj + "/.claude/rules/style.md";
  const std::string script = p.proj + "/.claude/hooks/session.cjs";
  const std::string settings = p.proj + "/.claude/settings.json";
  const std::map<std::string, std::string> before = {
      {rule, ReadFile(rule)}, {script, ReadFile(script)}, {settings, ReadFile(settings)}};
  ASSERT_NE(before.at(settings).find("session.cjs"), std::string::npos) << before.at(settings);

  RunResult b = p.Install("second");
  ASSERT_EQ(b.exit_code, 0) << b.err;
  for (const auto& [path, bytes] : before) EXPECT_EQ(ReadFile(path), bytes) << path;
  EXPECT_TRUE(fs::exists(p.proj + "/.claude/skills/second-skill/SKILL.md"));
  const std::string all = b.out + b.err;
  EXPECT_NE(all.find("\"rules/style.md\" (kit \"first\")"), std::string::npos) << all;
  EXPECT_NE(all.find("\"hooks/session.cjs\" (kit \"first\")"), std::string::npos) << all;
  EXPECT_EQ(all.find("removed settings.json registration"), std::string::npos) << all;
}

// settings.json is rewritten from what was read: text that is not valid
// UTF-8 and lone surrogates come back as they were, and a key given twice
// is refused rather than one of its values dropped.
TEST(ZvKitInstallHostile, SettingsRewritesKeepInvalidTextAndRefuseRepeatedKeys) {
  {
    Project p;
    WriteHookKit(p.kits, "demo", "Be terse.\n", "console.log('start')\n");
    WriteFile(p.proj + "/.claude/settings.json",
              "{\"a\": \"lone \\ud800 high\", \"b\": \"lone \\udfff low\", \"c\": \"raw \xff\xfe "
              "bytes\", \"d\": \"pair \\ud83d\\ude00 ok\"}\n");
    RunResult r = p.Install("demo");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string after = ReadFile(p.proj + "/.claude/settings.json");
    EXPECT_NE(after.find("\"a\": \"lone \\ud800 high\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"b\": \"lone \\udfff low\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"c\": \"raw \xff\xfe bytes\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"d\": \"pair \xf0\x9f\x98\x80 ok\""), std::string::npos) << after;
    EXPECT_EQ(after.find("\xef\xbf\xbd"), std::string::npos) << after;
    EXPECT_NE(after.find("SessionStart"), std::string::npos) << after;
  }
  {
    Project p;
    WriteHookKit(p.kits, "demo", "Be terse.\n", "console.log('start')\n");
    WriteFile(p.proj + "/.claude/settings.json", "{\"model\": \"a\", \"model\": \"b\"}\n");
    const auto before = Contents(p.proj);
    RunResult r = p.Install("demo");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("duplicate key \"model\""), std::string::npos) << r.err;
    EXPECT_EQ(Contents(p.proj), before);
  }
}

// A NUL byte in a SKILL.md is refused as one in kit.yaml is; nothing is
// written.
TEST(ZvKitInstallHostile, ANulByteInASkillIsRefused) {
  for (const std::string& where : {std::string("body"), std::string("front matter")}) {
    SCOPED_TRACE(where);
    Project p;
    WriteFile(p.kits + "/nulls/kit.yaml",
              "name: nulls\nversion: \"1.0.0\"\ndescription: x\nexports:\n  skills:\n"
              "    - {path: skills/a/, name: a}\n");
    const std::string skill =
        where == "body" ? std::string("---\nname: a\ndescription: hi\n---\nBody") + '\0' + "more\n"
                        : std::string("---\nname: a\ndescription: h") + '\0' + "i\n---\nBody\n";
    WriteFile(p.kits + "/nulls/skills/a/SKILL.md", skill);
    const auto before = Contents(p.proj);
    RunResult r = p.Install("nulls");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("NUL character in a SKILL.md"), std::string::npos) << r.err;
    EXPECT_EQ(Contents(p.proj), before);
  }
}

// install-path answers only for names install accepts: a path-like name
// would point outside the plugins folder.
TEST(ZvKitInstallHostile, InstallPathRefusesTheNamesInstallRefuses) {
  for (const char* name : {"../../etc", "a/b", "Upper", "core"}) {
    SCOPED_TRACE(name);
    ScopedHome home;
    RunResult path = RunZv(home.home(), {"kit", "install-path", name});
    EXPECT_EQ(path.exit_code, 2) << path.out;
    EXPECT_EQ(path.out, "");
    EXPECT_NE(path.err.find("install-path:"), std::string::npos) << path.err;
  }
}

}  // namespace
