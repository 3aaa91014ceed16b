// Black-box tests of `zv kit uninstall` over Codex installs made by
// `zv kit install --target codex`, in a project's .codex and .agents and in
// the user's Codex home: the kit's unchanged files go, the files Codex
// shares with the user and other kits lose only the kit's entries, and the
// pinned Codex still loads the configuration strictly afterwards, without
// the kit and with its sibling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/agent_programs.h"
#include "support/dirlist.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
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

std::string ReplaceFirst(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A kit with an agent, a skill and a rule; with hooks also a PreToolUse
// hook running a node script, and a runnable script.
void WriteKit(const std::string& kits, const std::string& name, const std::string& agent,
              const std::string& skill, bool hooks) {
  const std::string k = kits + "/" + name;
  std::string yaml = "name: " + name + "\nversion: \"1.0.0\"\ndescription: " + name +
                     " kit\nexports:\n  agents:\n    - {path: agents/" + agent +
                     ".md}\n  skills:\n    - {path: skills/" + skill + "/, name: " + skill +
                     "}\n  rules:\n    - {path: rules/style.md}\n";
  if (hooks) {
    yaml += "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/guard.cjs}\n"
            "  scripts:\n    - {path: scripts/lib/gc.cjs}\n";
    WriteFile(k + "/hooks/hooks.json",
              "{\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash|Read\",\"hooks\":[{\"type\":"
              "\"command\",\"command\":\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/"
              "guard.cjs\"],\"timeout\":30}]}]}}");
    WriteFile(k + "/hooks/guard.cjs", "#!/usr/bin/env node\nprocess.exit(0);\n");
    WriteFile(k + "/scripts/lib/gc.cjs", "module.exports = {};\n");
  }
  WriteFile(k + "/kit.yaml", yaml);
  WriteFile(k + "/agents/" + agent + ".md",
            "---\nname: " + agent + "\ndescription: " + agent + " work\n---\nDo " + agent + ".\n");
  WriteFile(k + "/skills/" + skill + "/SKILL.md",
            "---\nname: " + skill + "\ndescription: " + skill + " skill\n---\nDo.\n");
  WriteFile(k + "/rules/style.md", "Be terse in " + name + ".\n");
}

const char kUserHooks[] =
    "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
    "            \"type\": \"command\",\n            \"command\": \"echo mine\"\n          }\n"
    "        ]\n      }\n    ]\n  }\n}\n";

struct CodexHome {
  ScopedHome home;
  TempDir work;
  std::string kits, proj, codex, records;
  bool global;
  RunOptions opts;
  std::string user_config = "# my settings\nmodel = \"o3\"\n\n[tui]\nnotifications = true\n";
  std::string user_rules = "My own rules.\n";

  // config: the user's config.toml before any install, when not the default.
  explicit CodexHome(bool g, std::string config = "") : global(g) {
    kits = work.Join("kits");
    proj = work.Join("proj");
    fs::create_directories(proj);
    WriteKit(kits, "demo", "planner", "hello", true);
    WriteKit(kits, "extra", "reviewer", "tidy", false);
    codex = global ? home.home() + "/.codex" : proj + "/.codex";
    records = global ? home.zolvane_home() + "/adapters/codex" : proj + "/.zolvane/adapters/codex";
    if (!config.empty()) user_config = config;
    WriteFile(codex + "/config.toml", user_config);
    WriteFile(codex + "/AGENTS.md", user_rules);
    WriteFile(codex + "/hooks.json", kUserHooks);
    opts.cwd = proj;
    opts.unset = {"ZV_YES", "ZV_NO_INTERACTIVE"};
  }
  RunResult Zv(std::vector<std::string> args) {
    if (global) args.push_back("--global");
    return RunZv(home.home(), args, opts);
  }
  void Install(const std::string& kit) {
    RunResult r = Zv({"kit", "install", kit, "--target", "codex", "--local", "--kits-dir", kits,
                      "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  RunResult Uninstall(const std::string& kit, bool yes = true) {
    std::vector<std::string> a = {"kit", "uninstall", kit, "--verbose"};
    if (yes) a.push_back("--yes");
    return Zv(a);
  }
  std::string SkillsRoot() const {
    return (global ? home.home() : proj) + "/.agents/skills";
  }
  // Everything outside the product home's own state, which keeps the
  // run's snapshots and locks.
  std::map<std::string, std::string> Outside() const {
    auto out = TreeContents(work.path());
    for (const auto& [p, d] : TreeContents(home.home()))
      if (p.rfind(home.zolvane_home() + "/", 0) != 0 || p.rfind(records, 0) == 0) out[p] = d;
    return out;
  }
};

// Over a real emission: the kit's agent, skill, hook script, runnable
// script and lifecycle folder go; config.toml, AGENTS.md, hooks.json and
// the project's plugin catalog lose only the kit's entries (the user's
// lines and the sibling kit's entries stay byte for byte); nothing else
// changes. With the last kit the agent runtime registration goes too.
TEST(ZvKitUninstallCodex, RemovesTheKitsFilesAndOnlyItsEntries) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "Codex home" : "project");
    CodexHome h(global);
    h.Install("demo");
    h.Install("extra");
    const auto before = h.Outside();
    const std::string config_before = ReadFile(h.codex + "/config.toml");
    ASSERT_TRUE(Contains(config_before, "zv-managed-agents-demo-start")) << config_before;

    RunResult r = h.Uninstall("demo");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::set<std::string> gone = {
        h.codex + "/agents/planner.toml", h.codex + "/hooks/guard.cjs",
        h.codex + "/scripts/lib/gc.cjs",  h.codex + "/hooks/.zolvane-runtime.json",
        h.SkillsRoot() + "/hello/SKILL.md",
        h.records + "/codex-hooks-origin.json"};
    std::set<std::string> changed = {h.codex + "/config.toml", h.codex + "/AGENTS.md",
                                     h.codex + "/hooks.json"};
    if (!global) changed.insert(h.proj + "/.agents/plugins/marketplace.json");
    const auto after = h.Outside();
    for (const auto& [path, data] : before) {
      const bool owned = gone.count(path) != 0 || path.rfind(h.records + "/demo", 0) == 0;
      auto it = after.find(path);
      if (owned) {
        EXPECT_EQ(it, after.end()) << path << " should be gone";
      } else if (it == after.end()) {
        // Only folders the removals emptied may go.
        EXPECT_EQ(data, "<dir>") << path << " should stay";
      } else if (changed.count(path) == 0) {
        EXPECT_EQ(it->second, data) << path;
      }
    }
    for (const auto& [path, data] : after) EXPECT_EQ(before.count(path), 1u) << path << " is new";

    const std::string config = ReadFile(h.codex + "/config.toml");
    EXPECT_EQ(config.rfind(h.user_config, 0), 0u) << config;
    EXPECT_FALSE(Contains(config, "zv-managed-agents-demo")) << config;
    EXPECT_TRUE(Contains(config, "zv-managed-agents-extra-start")) << config;
    EXPECT_EQ(Contains(config, "[mcp_servers.zv-agent-runtime]"), global) << config;
    const std::string rules = ReadFile(h.codex + "/AGENTS.md");
    EXPECT_EQ(rules.rfind(h.user_rules, 0), 0u) << rules;
    EXPECT_FALSE(Contains(rules, "Be terse in demo.")) << rules;
    EXPECT_TRUE(Contains(rules, "Be terse in extra.")) << rules;
    // The install wrote hooks.json in its own form; the user's entry is
    // what stays of it.
    EXPECT_EQ(zv::json::Decode(ReadFile(h.codex + "/hooks.json")).value_or(zv::json::Value()),
              zv::json::Decode(kUserHooks).value_or(zv::json::Value()));
    if (!global) {
      const std::string catalog = ReadFile(h.proj + "/.agents/plugins/marketplace.json");
      EXPECT_FALSE(Contains(catalog, "\"zv-demo\"")) << catalog;
      EXPECT_TRUE(Contains(catalog, "\"zv-extra\"")) << catalog;
    }
    EXPECT_TRUE(fs::exists(h.codex + "/agents/reviewer.toml"));
    EXPECT_TRUE(fs::exists(h.SkillsRoot() + "/tidy/SKILL.md"));

    RunResult last = h.Uninstall("extra");
    ASSERT_EQ(last.exit_code, 0) << last.err << last.out;
    // The hooks switch went with demo, the runtime with the last kit: the
    // user's file is byte for byte what it was.
    const std::string final_config = ReadFile(h.codex + "/config.toml");
    EXPECT_EQ(final_config, h.user_config);
    EXPECT_FALSE(Contains(final_config, "zv-agent-runtime")) << final_config;
    EXPECT_FALSE(Contains(final_config, "zv-managed-agents")) << final_config;
    EXPECT_EQ(ReadFile(h.codex + "/AGENTS.md").rfind(h.user_rules, 0), 0u);
    EXPECT_FALSE(fs::exists(h.records + "/extra"));
  }
}

// What the user wrote in config.toml is the user's: a [features] table
// gains the switch only in fenced lines, which go with the last kit that
// needs hooks; the user's own switch (false, with its comment) and the
// user's own agent runtime table are never rewritten, only reported; a
// file that is not TOML is named with its line and nothing is written.
// After the last uninstall the file is byte for byte the user's.
TEST(ZvKitUninstallCodex, TheUsersSwitchAndRuntimeTableStayTheUsers) {
  struct Case {
    const char* label;
    bool global;
    std::string config;
    std::string warning;  // what the install says, "" for nothing
  };
  const std::vector<Case> cases = {
      {"the user's features table, project", false,
       "model = \"o3\"\n\n[features]\napps = true # mine\n\n[tui]\nnotifications = true\n", ""},
      {"the user's features table, Codex home", true,
       "model = \"o3\"\n\n[features]\napps = true # mine\n", ""},
      {"the user's switch off", true, "[features]\nhooks = false  # not yet\n",
       "hooks disabled in config.toml: kit hooks not enabled"},
      {"the user's runtime table", true,
       "[mcp_servers.zv-agent-runtime]\ncommand = \"/opt/zv\" # mine\n",
       "already has its own [mcp_servers.zv-agent-runtime] table; it was left as written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CodexHome h(c.global, c.config);
    RunResult in = h.Zv({"kit", "install", "demo", "--target", "codex", "--local", "--kits-dir",
                         h.kits, "--yes"});
    ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
    if (!c.warning.empty()) {
      EXPECT_TRUE(Contains(in.err + in.out, c.warning)) << in.err << in.out;
    }
    h.Install("extra");
    RunResult un = h.Uninstall("demo");
    ASSERT_EQ(un.exit_code, 0) << un.err << un.out;
    // extra has no hooks: the switch goes with demo.
    EXPECT_FALSE(Contains(ReadFile(h.codex + "/config.toml"), "qm-managed-features"))
        << ReadFile(h.codex + "/config.toml");
    RunResult last = h.Uninstall("extra");
    ASSERT_EQ(last.exit_code, 0) << last.err << last.out;
    EXPECT_EQ(ReadFile(h.codex + "/config.toml"), c.config);
  }

  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "not TOML, Codex home" : "not TOML, project");
    const std::string broken = "model = \"o3\"\n[tui\nnotifications = true\n";
    CodexHome h(global, broken);
    RunResult in = h.Zv({"kit", "install", "demo", "--target", "codex", "--local", "--kits-dir",
                         h.kits, "--yes"});
    EXPECT_NE(in.exit_code, 0);
    const std::string said = in.err + in.out;
    EXPECT_TRUE(Contains(said, h.codex + "/config.toml is not valid TOML (line 2, ")) << said;
    EXPECT_FALSE(Contains(said, "generated config.toml")) << said;
    EXPECT_EQ(ReadFile(h.codex + "/config.toml"), broken);
  }
}

// A refresh that changes a command: the kit's copy of the new command is
// zv's own afterwards, so the uninstall removes it with the rest of the
// lifecycle folder, and a plain install afterwards goes through.
TEST(ZvKitUninstallCodex, ACommandARefreshChangedGoesWithTheKit) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "Codex home" : "project");
    CodexHome h(global);
    const std::string k = h.kits + "/demo";
    std::string yaml = ReadFile(k + "/kit.yaml");
    yaml += "  commands:\n    - {path: commands/land.md}\n";
    WriteFile(k + "/kit.yaml", yaml);
    WriteFile(k + "/commands/land.md", "---\ndescription: land\n---\nLand it.\n");
    h.Install("demo");
    WriteFile(k + "/commands/land.md", "---\ndescription: land\n---\nLand it, version 2.\n");
    WriteFile(k + "/kit.yaml", ReplaceFirst(yaml, "version: \"1.0.0\"", "version: \"1.1.0\""));
    RunResult refreshed = h.Zv({"kit", "refresh", "demo", "--kits-dir", h.kits, "--yes"});
    ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err << refreshed.out;

    RunResult r = h.Uninstall("demo");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_FALSE(fs::exists(h.records + "/demo")) << r.err << r.out;
    EXPECT_TRUE(Contains(r.out, " delete, 0 preserve, ")) << r.err << r.out;
    RunResult again = h.Zv({"kit", "install", "demo", "--target", "codex", "--local", "--kits-dir",
                            h.kits, "--yes"});
    EXPECT_EQ(again.exit_code, 0) << again.err << again.out;
  }
}

// hooks.json that the install created goes with the last kit's entries,
// and so does its origin record; while a sibling kit keeps an entry there
// the file loses only this kit's and the record stays.
TEST(ZvKitUninstallCodex, HooksTheInstallCreatedGoWithTheLastKitsEntries) {
  for (bool global : {false, true}) {
    for (bool sibling : {false, true}) {
      SCOPED_TRACE(std::string(global ? "Codex home" : "project") + (sibling ? ", sibling" : ""));
      CodexHome h(global);
      fs::remove(h.codex + "/hooks.json");
      if (sibling) {
        WriteKit(h.kits, "extra", "reviewer", "tidy", true);
        WriteFile(h.kits + "/extra/hooks/hooks.json",
                  "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
                  "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs\"]}]}]}}");
      }
      h.Install("demo");
      if (sibling) h.Install("extra");
      const std::string origin = h.records + "/codex-hooks-origin.json";
      ASSERT_TRUE(Contains(ReadFile(origin), "zolvane-created")) << ReadFile(origin);

      RunResult r = h.Uninstall("demo");
      ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
      EXPECT_EQ(fs::exists(h.codex + "/hooks.json"), sibling);
      EXPECT_EQ(fs::exists(origin), sibling);
      // The switch that lets Codex run hooks stays while a kit needs it.
      EXPECT_EQ(Contains(ReadFile(h.codex + "/config.toml"), "qm-managed-features-start"), sibling)
          << ReadFile(h.codex + "/config.toml");
      if (sibling) {
        const std::string hooks = ReadFile(h.codex + "/hooks.json");
        EXPECT_TRUE(Contains(hooks, "\"Stop\"")) << hooks;
        EXPECT_FALSE(Contains(hooks, "\"PreToolUse\"")) << hooks;
      }
    }
  }
}

// A registration the user changed after the install stays with its
// warning, and so does the script it runs; the rest of the kit goes.
TEST(ZvKitUninstallCodex, AHookEntryChangedSinceInstallStays) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "Codex home" : "project");
    CodexHome h(global);
    h.Install("demo");
    std::string hooks = ReadFile(h.codex + "/hooks.json");
    const size_t at = hooks.find("\"timeout\": 30");
    ASSERT_NE(at, std::string::npos) << hooks;
    hooks.replace(at, 13, "\"timeout\": 45");
    WriteFile(h.codex + "/hooks.json", hooks);

    RunResult r = h.Uninstall("demo");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_TRUE(Contains(r.err + r.out, "codex hooks: preserving modified hook (")) << r.err;
    EXPECT_EQ(ReadFile(h.codex + "/hooks.json"), hooks);
    EXPECT_FALSE(fs::exists(h.codex + "/agents/planner.toml"));
    EXPECT_FALSE(fs::exists(h.SkillsRoot() + "/hello/SKILL.md"));
  }
}

// A line the user wrote inside the kit's rules block makes the block the
// user's: the uninstall keeps it whole, with a warning, and removes the
// rest of the kit. A record from before the block's hash was kept strips
// the block by its markers.
TEST(ZvKitUninstallCodex, AUserLineInsideTheRulesBlockKeepsTheBlock) {
  for (bool global : {false, true}) {
    for (bool recorded : {true, false}) {
      SCOPED_TRACE(std::string(global ? "Codex home" : "project") +
                   (recorded ? "" : ", record without the block's hash"));
      CodexHome h(global);
      h.Install("demo");
      const std::string index = h.records + "/demo/codex-ownership.json";
      auto doc = zv::json::Decode(ReadFile(index));
      ASSERT_TRUE(doc.ok());
      ASSERT_FALSE(doc->GetString("rules_hash").empty()) << ReadFile(index);
      if (!recorded) {
        std::string data = ReadFile(index);
        const size_t at = data.find(",\n  \"rules_hash\"");
        ASSERT_NE(at, std::string::npos) << data;
        data.erase(at, data.find('\n', at + 2) - at);
        WriteFile(index, data);
      }
      std::string rules = ReadFile(h.codex + "/AGENTS.md");
      const size_t at = rules.find("Be terse in demo.\n");
      ASSERT_NE(at, std::string::npos) << rules;
      rules.insert(at, "Always cite the ticket.\n");
      WriteFile(h.codex + "/AGENTS.md", rules);

      RunResult r = h.Uninstall("demo");
      ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
      const std::string after = ReadFile(h.codex + "/AGENTS.md");
      if (recorded) {
        EXPECT_EQ(after, rules);
        EXPECT_TRUE(Contains(r.err + r.out, "kit uninstall: the codex rules block of \"demo\" in "))
            << r.err;
      } else {
        EXPECT_FALSE(Contains(after, "Always cite the ticket.")) << after;
        EXPECT_EQ(after.rfind(h.user_rules, 0), 0u) << after;
      }
      EXPECT_FALSE(fs::exists(h.codex + "/agents/planner.toml"));
    }
  }
}

// Shared project files the kit's entries cannot be proven in are kept with
// their warning, and the rest of the kit still goes.
TEST(ZvKitUninstallCodex, ProjectSharedFilesItCannotProveAreKept) {
  struct Case {
    const char* name;
    std::function<std::string(CodexHome&)> arrange;  // the kept file
    std::string message;
  };
  const std::vector<Case> cases = {
      {"linked AGENTS.md",
       [](CodexHome& h) {
         const std::string rules = h.codex + "/AGENTS.md";
         const std::string real = h.work.Join("shared-rules.md");
         WriteFile(real, ReadFile(rules));
         fs::remove(rules);
         fs::create_symlink(real, rules);
         return real;
       },
       " is not a regular file; this kit's content in it was left in place"},
      {"marketplace entry pointing at another install",
       [](CodexHome& h) {
         const std::string catalog = h.proj + "/.agents/plugins/marketplace.json";
         std::string data = ReadFile(catalog);
         const std::string source = "./.zolvane/adapters/codex/demo";
         const size_t at = data.find(source);
         EXPECT_NE(at, std::string::npos) << data;
         if (at != std::string::npos) data.replace(at, source.size(), "./vendor/zv-demo");
         WriteFile(catalog, data);
         return catalog;
       },
       "instead of this install's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexHome h(false);
    h.Install("demo");
    const std::string kept = c.arrange(h);
    const std::string before = ReadFile(kept);
    RunResult r = h.Uninstall("demo");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_TRUE(Contains(r.err + r.out, c.message)) << r.err;
    EXPECT_EQ(ReadFile(kept), before);
    EXPECT_FALSE(fs::exists(h.codex + "/agents/planner.toml"));
    EXPECT_FALSE(fs::exists(h.records + "/demo"));
  }
}

// A sibling kit that left its own version of a hook script to this kit's
// copy is told, when the script goes with this kit, how to get its copy
// back; its other files stay.
TEST(ZvKitUninstallCodex, AScriptASiblingLeftToThisKitNamesItsRefreshCommand) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "Codex home" : "project");
    CodexHome h(global);
    WriteKit(h.kits, "extra", "reviewer", "tidy", true);
    WriteFile(h.kits + "/extra/hooks/guard.cjs", "#!/usr/bin/env node\nprocess.exit(1);\n");
    h.Install("demo");
    h.Install("extra");
    RunResult r = h.Uninstall("demo");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::string refresh = global ? "`zv kit refresh extra --target codex --global --yes`"
                                       : "`zv kit refresh extra --target codex --yes` from the project";
    EXPECT_TRUE(Contains(r.err + r.out, "kit uninstall: removing Codex script \"" + h.codex +
                                            "/hooks/guard.cjs\", which extra also ships but left "
                                            "to this kit's copy; refresh it (" + refresh +
                                            ") to restore its own copy"))
        << r.err;
    EXPECT_FALSE(fs::exists(h.codex + "/hooks/guard.cjs"));
    EXPECT_TRUE(fs::exists(h.codex + "/agents/reviewer.toml"));
    EXPECT_TRUE(fs::exists(h.codex + "/scripts/lib/gc.cjs"));
  }
}

// After a user-level uninstall the pinned codex loads config.toml with its
// strict check and offers none of the kit's agents, skills or rules, and
// all of the sibling kit's.
TEST(ZvKitUninstallCodex, PinnedCodexLoadsTheConfigWithoutTheKit) {
  const std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::ScopedEnv env;
  env.Set("TMPDIR", zv::testing::CodexHomesBase());
  zv::testing::RegistryStandin api(zv::testing::CodexResponsesStandin());
  const std::string provider = zv::testing::CodexStandinProvider(api.url());
  CodexHome h(true, provider);
  h.Install("demo");
  h.Install("extra");
  RunResult r = h.Uninstall("demo");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  fs::create_directories(h.work.Join("bin"));
  fs::create_symlink(zv::testing::ZvBinary(), h.work.Join("bin/zv"));
  RunOptions run;
  run.program = codex;
  run.cwd = h.proj;
  run.env["PATH"] = h.work.Join("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  run.env["ZV_STANDIN_KEY"] = "test";
  run.timeout_seconds = 120;
  RunResult ex = RunZv(h.home.home(), {"exec", "--strict-config", "--skip-git-repo-check", "hi"}, run);
  ASSERT_EQ(ex.exit_code, 0) << ex.err << ex.out;
  std::string offered;
  for (const auto& req : api.requests())
    if (req.path == "/v1/responses") offered += zv::testing::CodexOfferedText(req.body);
  ASSERT_FALSE(offered.empty()) << ex.err;
  for (const char* gone : {"planner", "- hello: (file: ", "Be terse in demo."})
    EXPECT_FALSE(Contains(offered, gone)) << gone;
  for (const char* kept : {"reviewer", "- tidy: (file: ", "Be terse in extra."})
    EXPECT_TRUE(Contains(offered, kept)) << kept;
}

}  // namespace
