#include "adapters/codex/emitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/codex/outputs.h"
#include "adapters/codex/retarget.h"
#include "adapters/codex/scriptladder.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/sha.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "install/installtxn/emittxn.h"
#include "support/nothreads.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every regular file below root by "/" path.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    out[fs::relative(it->path(), root).generic_string()] = ReadFile(it->path().string());
  }
  return out;
}

// The install's observer over a transaction opened with the plan's
// announcements: a write is announced only when the transaction does not
// hold it yet. seen, when given, hears of every announcement the emission
// asks for, and whether the transaction held the path already.
MutationObserver InstallObserver(installtxn::EmitTransaction* txn,
                                 std::function<void(const std::string&, bool)> seen = {}) {
  MutationObserver obs;
  obs.Before = [txn, seen](const std::string& path) -> Error {
    const bool held = txn->ObservedMutationPrepared(path);
    if (seen) seen(path, held);
    if (held) return {};
    return txn->PrepareObservedMutation(path);
  };
  obs.BeforeLinked = [txn, seen](const std::string& path, const std::string& target,
                                 std::string_view) -> Error {
    if (seen) seen(path, txn->ObservedMutationPrepared(path));
    return txn->PrepareExactLinkedMutation(path, target);
  };
  obs.After = [txn](const std::string& path, std::string_view data, uint32_t mode) {
    return txn->RegisterObservedWrite(path, std::string(data), mode);
  };
  return obs;
}

const char* kKitYAML =
    "name: guard\nversion: \"0.3.0\"\ndescription: Guards <the> tree\nexports:\n"
    "  hooks:\n    - {name: pre, path: hooks/pre.sh}\n"
    "  skills:\n"
    "    - {name: zv-guard, path: skills/guard/}\n"
    "    - {path: skills/notes.md}\n"
    "    - {name: zv-team, path: skills/team/}\n";

const char* kManifest = R"({"hooks": {
  "PreToolUse": [
    {"matcher": "Bash|Read", "hooks": [
      {"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh", "timeout": 30}]},
    {"matcher": "Read", "hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh"}]}],
  "Stop": [{"hooks": [{"type": "prompt", "prompt": "are you done?"},
                      {"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh",
                       "additionalContext": "x"}]}],
  "Notification": [{"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh"}]}]
}})";

class CodexEmitterTest : public ::testing::Test {
 protected:
  CodexEmitterTest() {
    env_.Unset("ZOLVANE_CODEX_SKILLS_ROOT");
    out_ = dir_.Join("out");
    kits_ = dir_.Join("kits");
    Put("kit.yaml", kKitYAML);
    Put("hooks/hooks.json", kManifest);
    Put("hooks/pre.sh", "#!/bin/sh\nexit 0\n");
    Put("hooks/unused.sh", "#!/bin/sh\n");
    Put("skills/guard/SKILL.md", "---\nname: zv:guard\ndescription: Guards\n---\nGuard it.\n");
    Put("skills/guard/refs/list.md", "- one\n");
    Put("skills/notes.md", "notes\n");
    Put("skills/team/SKILL.md", "---\nname: zv-team\n---\nteam\n");
  }

  void Put(const std::string& rel, const std::string& data) {
    WriteFile(kits_ + "/guard/" + rel, data);
  }

  framework::EmitRequest Request() {
    auto source = kitsource::NewLocalFS(kits_);
    EXPECT_TRUE(source.ok()) << source.error().Message();
    auto kit = kitloader::Load(Bg(), **source, kitsource::KitID("guard"),
                               {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(kit.ok()) << kit.error().Message();
    framework::EmitRequest req;
    req.Kit = std::make_shared<const kitloader::Kit>(std::move(kit).value());
    req.Source = *source;
    req.OutDir = out_;
    req.Merge = true;
    req.SkipActivation = true;
    return req;
  }

  // An install's request: into the Codex home (global) or into proj, with
  // the install's records below records.
  framework::EmitRequest InstallRequest(bool global, const std::string& records,
                                        const std::string& proj = "") {
    framework::EmitRequest req = Request();
    req.SkipActivation = false;
    req.Global = global;
    req.LifecycleDir = records + "/guard";
    req.OutDir = global ? records : proj;
    if (!global) req.ProjectDir = proj;
    return req;
  }

  // A transaction opened with the emission's planned announcements, as an
  // install opens it.
  Result<std::unique_ptr<installtxn::EmitTransaction>> OpenAsInstall(
      const PreparedCodexEmission& prepared) {
    return installtxn::BeginEmitTransaction({.home = home_.zolvane_home(),
                                             .exact_journals = true,
                                             .announce = prepared.PlannedHookPaths()});
  }

  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    Emitter e;
    return e.Emit(Bg(), req);
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  TempDir dir_;
  std::string out_;
  std::string kits_;
};

TEST_F(CodexEmitterTest, BuildWritesTheKitsCodexTreeAndRecords) {
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string k = out_ + "/guard/";

  // Hooks: the retained script with its mode, the marker, the registrations.
  EXPECT_EQ(ReadFile(k + ".codex/hooks/pre.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(k + ".codex/hooks/pre.sh"), 0750u);
  EXPECT_FALSE(Exists(k + ".codex/hooks/unused.sh"));
  EXPECT_EQ(ReadFile(k + ".codex/hooks/.zolvane-runtime.json"),
            *framework::RuntimeMarkerData("codex"));
  const std::string script = k + ".codex/hooks/pre.sh";
  EXPECT_EQ(ReadFile(k + ".codex/hooks.json"),
            "{\n  \"hooks\": {\n"
            "    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"type\": \"command\",\n"
            "            \"command\": \"" + script + "\",\n"
            "            \"timeout\": 30\n          }\n"
            "        ],\n        \"matcher\": \"Bash\"\n      }\n    ],\n"
            "    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"type\": \"command\",\n"
            "            \"command\": \"" + script + "\"\n          }\n        ]\n      }\n    ]\n"
            "  }\n}\n");
  EXPECT_EQ(ReadFile(k + ".codex/config.toml"),
            "# --- qm-managed-features-start ---\n[features]\nhooks = true\n"
            "# --- qm-managed-features-end ---\n");

  // The plugin package: skills below the kit folder and the manifest.
  EXPECT_EQ(ReadFile(k + "skills/zv-guard/SKILL.md"),
            "---\nname: zv-guard\ndescription: Guards\n---\nGuard it.\n");
  EXPECT_EQ(ReadFile(k + "skills/zv-guard/refs/list.md"), "- one\n");
  EXPECT_EQ(ReadFile(k + "skills/notes.md"), "notes\n");
  EXPECT_FALSE(Exists(k + "skills/zv-team"));
  EXPECT_EQ(ReadFile(k + ".codex-plugin/plugin.json"),
            "{\n  \"name\": \"zv-guard\",\n  \"version\": \"0.3.0\",\n"
            "  \"description\": \"Guards \\u003cthe\\u003e tree\",\n"
            "  \"skills\": [\n    \"skills/notes.md\",\n    \"skills/zv-guard/SKILL.md\"\n  ],\n"
            "  \"hooks\": \"./.codex/hooks.json\",\n"
            "  \"interface\": {\n    \"author\": \"Zolvane\"\n  }\n}");
  EXPECT_EQ(ModeOf(k + ".codex-plugin/plugin.json"), 0600u);

  // The native skills root and the marketplace, below the output folder.
  const std::string agents = out_ + "/.agents/";
  EXPECT_EQ(ReadFile(agents + "skills/zv-guard/SKILL.md"),
            "---\nname: zv-guard\ndescription: Guards\n---\nGuard it.\n");
  EXPECT_EQ(ReadFile(agents + "skills/notes.md"), "notes\n");
  EXPECT_FALSE(Exists(agents + "skills/zv-team"));
  EXPECT_EQ(ReadFile(agents + "plugins/marketplace.json"),
            "{\n  \"name\": \"zolvane-local\",\n  \"plugins\": [\n    {\n"
            "      \"name\": \"zv-guard\",\n      \"source\": \"./guard\",\n"
            "      \"description\": \"Guards \\u003cthe\\u003e tree\"\n    }\n  ]\n}\n");

  // The records.
  auto paths = json::Decode(ReadFile(k + ".zolvane/native-skill-paths.json"));
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(json::Compact(*paths), "[\"" + agents + "skills/notes.md\",\"" + agents +
                                       "skills/zv-guard/SKILL.md\",\"" + agents +
                                       "skills/zv-guard/refs/list.md\"]");
  auto hashes = json::Decode(ReadFile(k + ".zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(hashes.ok());
  EXPECT_EQ(hashes->as_object().size(), 3u);
  auto index = json::Decode(ReadFile(k + "codex-ownership.json"));
  ASSERT_TRUE(index.ok());
  ASSERT_TRUE(index->Get("hook_ids") && index->Get("hook_ids")->is_array());
  EXPECT_EQ(index->Get("hook_ids")->as_array().size(), 2u);
  EXPECT_EQ(index->Get("paths")->as_array().size(), 0u);

  // The report.
  EXPECT_EQ(rep->CapabilityExclusions, 1);
  ASSERT_EQ(rep->CapabilityExclusionSummaries.size(), 1u);
  EXPECT_EQ(rep->CapabilityExclusionSummaries[0],
            "codex: excluded skill \"zv-team\": requires the complete Agent Teams lifecycle, "
            "which Codex does not provide; ordinary subagents are not a safe fallback");
  EXPECT_EQ(rep->HookMatchersNarrowed, 1);
  EXPECT_EQ(rep->HookGroupsDropped, 1);
  auto has = [](const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(rep->Warnings, "codex emitter: dropped hook event \"Notification\" (no Codex equivalent)"));
  EXPECT_TRUE(has(rep->Warnings, "codex emitter: dropped hook type \"prompt\" (event=Stop): not supported by Codex"));
  EXPECT_TRUE(has(rep->Warnings, "dropped additionalContext (event=Stop)"));
  EXPECT_TRUE(has(rep->Notices, "codex emitter: 2 hook matcher(s) narrowed/dropped (see " +
                                    home_.zolvane_home() + "/logs/codex-emit-"));
  EXPECT_TRUE(has(rep->WrittenPaths, k + ".codex/hooks.json"));
  EXPECT_TRUE(has(rep->NativePaths, agents + "skills/notes.md"));
  EXPECT_FALSE(has(rep->NativePaths, ".codex/hooks"));
}

// Emitting again into the same build folder rewrites nothing and changes
// nothing (a kit without hook scripts: a build keeps no record that proves
// its runtime marker its own).
TEST_F(CodexEmitterTest, SecondBuildIntoTheSameFolderChangesNothing) {
  Put("kit.yaml",
      "name: guard\nversion: \"0.3.0\"\ndescription: g\nexports:\n  skills:\n"
      "    - {name: zv-guard, path: skills/guard/}\n    - {path: skills/notes.md}\n");
  ASSERT_TRUE(Emit(Request()).ok());
  const auto before = FilesBelow(out_);
  auto again = Emit(Request());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(FilesBelow(out_), before);
}

TEST_F(CodexEmitterTest, RequestsNoScopeTakesAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* label;
    std::function<void(framework::EmitRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no kit", [](framework::EmitRequest& r) { r.Kit.reset(); },
       "codex emitter: kit is required"},
      {"no source", [](framework::EmitRequest& r) { r.Source.reset(); },
       "codex emitter: source is required"},
      {"invalid kit name",
       [](framework::EmitRequest& r) {
         auto k = *r.Kit;
         k.Name = "../x";
         r.Kit = std::make_shared<const kitloader::Kit>(k);
       },
       "codex emitter: invalid kit name \"../x\": "},
      {"project that is the Codex home",
       [this](framework::EmitRequest& r) {
         r.SkipActivation = false;
         r.OutDir = r.ProjectDir = home_.home();
         r.LifecycleDir = home_.home() + "/.zolvane/adapters/codex/guard";
       },
       "codex emitter: project Codex runtime is the user Codex home: "},
      {"unknown destination",
       [](framework::EmitRequest& r) { r.Destination = runtimeinfo::Destination::kNativeProject; },
       "codex emitter: unsupported destination \"claude-native-project\""},
      {"no output folder", [](framework::EmitRequest& r) { r.OutDir = " "; },
       "codex emitter: a build needs an output directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    framework::EmitRequest req = Request();
    c.change(req);
    auto rep = Emit(req);
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message().rfind(c.message, 0), 0u) << rep.error().Message();
    EXPECT_FALSE(Exists(out_));
  }
}

// An install into the Codex home or a project places the kit's hook
// scripts through the ownership ladder, claims them and its registrations,
// records once whether hooks.json was there before, and on a rerun changes
// nothing.
TEST_F(CodexEmitterTest, InstallsPlaceAndClaimHookScriptsAndRerunsChangeNothing) {
  struct Case {
    const char* label;
    bool global;
  };
  for (const Case& c : {Case{"global", true}, Case{"project", false}}) {
    SCOPED_TRACE(c.label);
    const std::string proj = dir_.Join("proj");
    const std::string codex = c.global ? home_.home() + "/.codex" : proj + "/.codex";
    const std::string records =
        c.global ? home_.home() + "/.zolvane/adapters/codex" : proj + "/.zolvane/adapters/codex";
    framework::EmitRequest req = InstallRequest(c.global, records, proj);
    fs::create_directories(proj);
    auto rep = Emit(req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    const std::string script = codex + "/hooks/pre.sh";
    EXPECT_EQ(ReadFile(script), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(ModeOf(script), 0750u);
    auto index = json::Decode(ReadFile(records + "/guard/codex-ownership.json"));
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->Get("path_hashes")->GetString(script),
              framework::SHA256Hex("#!/bin/sh\nexit 0\n"));
    EXPECT_EQ(index->Get("hook_ids")->as_array().size(), 2u);  // the narrowed group, Stop
    EXPECT_NE(ReadFile(codex + "/hooks.json").find("\"matcher\": \"Bash\""), std::string::npos);
    EXPECT_EQ(ReadFile(records + "/codex-hooks-origin.json"),
              "{\n  \"version\": 1,\n  \"origin\": \"zolvane-created\"\n}\n");
    bool trust = false;
    for (const std::string& n : rep->Notices) trust = trust || n.find("run `/hooks`") != std::string::npos;
    EXPECT_TRUE(trust);

    const std::string hooks_before = ReadFile(codex + "/hooks.json");
    const std::string index_before = ReadFile(records + "/guard/codex-ownership.json");
    req.Force = true;
    auto again = Emit(req);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(ReadFile(codex + "/hooks.json"), hooks_before);
    EXPECT_EQ(ReadFile(records + "/guard/codex-ownership.json"), index_before);
    for (const std::string& n : again->Notices) EXPECT_EQ(n.find("run `/hooks`"), std::string::npos) << n;
  }
}

// A skill's helper keeps its execute bit, and the skill's text names it as
// Codex's model finds it from the session's folder: from the repository
// root in a project (which may move), by absolute path in the user's skills
// root.
TEST_F(CodexEmitterTest, SkillHelpersStayRunnableAndTheTextNamesThem) {
  Put("skills/guard/SKILL.md",
      "---\nname: zv:guard\ndescription: Guards\n---\n"
      "Run `${CLAUDE_PLUGIN_ROOT}/skills/guard/scripts/run.sh`.\n");
  Put("skills/guard/scripts/run.sh", "#!/bin/sh\necho ok\n");
  ::chmod((kits_ + "/guard/skills/guard/scripts/run.sh").c_str(), 0755);
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "project");
    const std::string proj = dir_.Join("proj");
    fs::create_directories(proj + "/.git");
    const std::string records =
        global ? home_.home() + "/.zolvane/adapters/codex" : proj + "/.zolvane/adapters/codex";
    auto rep = Emit(InstallRequest(global, records, proj));
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    for (const std::string& w : rep->Warnings)
      EXPECT_EQ(w.find("not the top folder of a git repository"), std::string::npos) << w;
    const std::string skill =
        (global ? home_.home() : proj) + "/.agents/skills/zv-guard";
    EXPECT_EQ(ModeOf(skill + "/scripts/run.sh"), 0700u);
    EXPECT_EQ(ModeOf(skill + "/refs/list.md"), 0600u);
    const std::string want =
        global ? "Run `" + skill + "/scripts/run.sh`."
               : "Run `\"$(git rev-parse --show-toplevel)\"/.agents/skills/zv-guard/scripts/run.sh`.";
    EXPECT_NE(ReadFile(skill + "/SKILL.md").find(want), std::string::npos)
        << ReadFile(skill + "/SKILL.md");
  }
  // A project that is no repository: its own path names the helper, and
  // the report says the helper will not follow a move.
  const std::string loose = dir_.Join("loose");
  fs::create_directories(loose);
  auto rep = Emit(InstallRequest(false, loose + "/.zolvane/adapters/codex", loose));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string skill = loose + "/.agents/skills/zv-guard";
  EXPECT_NE(ReadFile(skill + "/SKILL.md").find("Run `" + skill + "/scripts/run.sh`."),
            std::string::npos)
      << ReadFile(skill + "/SKILL.md");
  bool warned = false;
  for (const std::string& w : rep->Warnings)
    warned = warned || w.find("not the top folder of a git repository") != std::string::npos;
  EXPECT_TRUE(warned);
}

// A global install whose agents folder links into the user's own ~/.codex
// stops before writing anything and says how to write the canonical home.
TEST_F(CodexEmitterTest, AGlobalInstallThroughALinkedAgentsFolderIsRefused) {
  Put("kit.yaml", std::string(kKitYAML) + "  agents:\n    - {path: agents/helper.md}\n");
  Put("agents/helper.md", "---\nname: helper\n---\nHelp.\n");
  const std::string account = dir_.Join("account");
  fs::create_directories(home_.home() + "/.codex/agents");
  fs::create_directories(account);
  fs::create_symlink(home_.home() + "/.codex/agents", account + "/agents");
  fs::create_directories(account + "/hooks");  // a real entry: the switch would not happen
  env_.Set("CODEX_HOME", account);
  framework::EmitRequest req = Request();
  req.SkipActivation = false;
  req.Global = true;
  req.LifecycleDir = home_.home() + "/.zolvane/adapters/codex/guard";
  auto rep = Emit(req);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(),
            "codex emitter: " + account + "/agents is a link to " + home_.home() +
                "/.codex/agents in the canonical Codex home " + home_.home() +
                "/.codex, and Zolvane does not write through a linked managed directory, so it "
                "stopped before writing anything into the Codex home (it was not switched to the "
                "canonical home automatically because hooks in CODEX_HOME is a real entry or "
                "links outside ~/.codex, and writing only ~/.codex would leave it stale); rerun "
                "the same zv command with CODEX_HOME set to " + home_.home() +
                "/.codex, which this link points to");
  EXPECT_NE(errors::As<LinkedCanonicalCodexDirError>(rep.error()), nullptr);
  EXPECT_FALSE(Exists(home_.home() + "/.zolvane/adapters/codex/guard"));
  EXPECT_TRUE(fs::is_empty(home_.home() + "/.codex/agents"));
}

TEST_F(CodexEmitterTest, MCPServersAreNeverWrittenButWarnedAbout) {
  Put("kit.yaml", std::string(kKitYAML) + "  mcp_servers:\n    - {name: docs, path: mcp/docs.json}\n");
  Put("mcp/docs.json", R"({"mcpServers": {"docs": {"command": "docs"}}})");
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  bool warned = false;
  for (const std::string& w : rep->Warnings)
    warned = warned || w == "codex: 1 MCP server export(s) from kit \"guard\" not installed: "
                            "Zolvane has no codex MCP projection yet; add them with codex's own "
                            "MCP configuration";
  EXPECT_TRUE(warned);
}

TEST_F(CodexEmitterTest, NonEmptyOutputFolderNeedsMergeOrForce) {
  WriteFile(out_ + "/guard/keep.txt", "mine\n");
  framework::EmitRequest req = Request();
  req.Merge = false;
  auto rep = Emit(req);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(), "codex emitter: output directory \"" + out_ +
                                       "/guard\" already exists and is non-empty; use --force "
                                       "to overwrite");
  EXPECT_FALSE(Exists(out_ + "/guard/.codex"));

  req.Merge = true;
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_EQ(ReadFile(out_ + "/guard/keep.txt"), "mine\n");

  // Force rebuilds the folder from nothing.
  req.Merge = false;
  req.Force = true;
  auto forced = Emit(req);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  EXPECT_FALSE(Exists(out_ + "/guard/keep.txt"));
  EXPECT_TRUE(Exists(out_ + "/guard/.codex-plugin/plugin.json"));
}

// Links on the way into the output are refused, nothing lands behind
// them, and what the emission wrote before the refusal is put back.
TEST_F(CodexEmitterTest, LinksOnTheWayAreRefusedAndTheHookFilesRolledBack) {
  const std::string outside = dir_.Join("outside");
  fs::create_directories(outside);
  struct Case {
    const char* label;
    std::string link;  // made a link to `outside`
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"linked .codex folder", out_ + "/guard/.codex", "codex emitter: validate build output boundary: "},
      {"linked skills root", out_ + "/.agents", "codex emitter: validate build output boundary: "},
      {"linked plugin skills", out_ + "/guard/skills", "validate managed directory boundary: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out_);
    fs::create_directories(fs::path(c.link).parent_path());
    fs::create_symlink(outside, c.link);
    auto rep = Emit(Request());
    ASSERT_FALSE(rep.ok());
    EXPECT_NE(rep.error().Message().find(c.refusal), std::string::npos) << rep.error().Message();
    EXPECT_TRUE(FilesBelow(outside).empty());
    // The hook step ran before the plugin skills: its files are gone again.
    {
      EXPECT_FALSE(Exists(out_ + "/guard/.codex/hooks/pre.sh"));
      EXPECT_FALSE(Exists(out_ + "/guard/.codex/hooks.json"));
      EXPECT_FALSE(Exists(out_ + "/guard/.codex/config.toml"));
    }
  }
}

TEST_F(CodexEmitterTest, SkillNamesThatLeaveTheirRootAreRefused) {
  struct Case {
    const char* entry;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"    - {name: \"..\", path: skills/guard/}\n",
       "codex native skills: invalid skill output root \"..\""},
      {"    - {name: \"../../escape\", path: skills/guard/}\n",
       "codex native skills: invalid skill output root \"../../escape\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(out_);
    Put("kit.yaml", std::string("name: guard\nversion: \"1.0.0\"\ndescription: g\nexports:\n  skills:\n") + c.entry);
    auto rep = Emit(Request());
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message(), c.refusal);
    EXPECT_FALSE(Exists(dir_.Join("escape")));
    EXPECT_FALSE(Exists(out_ + "/escape"));
  }
}

TEST_F(CodexEmitterTest, UsersSkillFilesArePreserved) {
  Put("kit.yaml",
      "name: guard\nversion: \"0.3.0\"\ndescription: g\nexports:\n  skills:\n"
      "    - {name: zv-guard, path: skills/guard/}\n    - {path: skills/notes.md}\n");
  // A file nobody recorded is the user's, even in a fresh build folder.
  WriteFile(out_ + "/.agents/skills/notes.md", "my notes\n");
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(out_ + "/.agents/skills/notes.md"), "my notes\n");
  const std::string path = out_ + "/.agents/skills/notes.md";
  EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(),
                      "codex emitter: preserving untracked skill file \"" + path + "\""),
            rep->Warnings.end());
  EXPECT_NE(std::find(rep->PreservedPaths.begin(), rep->PreservedPaths.end(), path),
            rep->PreservedPaths.end());

  // A file this kit wrote is updated when unchanged, kept when edited.
  const std::string skill = out_ + "/.agents/skills/zv-guard/SKILL.md";
  Put("skills/guard/SKILL.md", "---\nname: zv-guard\n---\nnew\n");
  ASSERT_TRUE(Emit(Request()).ok());
  EXPECT_EQ(ReadFile(skill), "---\nname: zv-guard\n---\nnew\n");
  WriteFile(skill, "edited\n");
  Put("skills/guard/SKILL.md", "---\nname: zv-guard\n---\nnewer\n");
  auto edited = Emit(Request());
  ASSERT_TRUE(edited.ok()) << edited.error().Message();
  EXPECT_EQ(ReadFile(skill), "edited\n");
  EXPECT_NE(std::find(edited->Warnings.begin(), edited->Warnings.end(),
                      "codex emitter: preserving modified owned skill file \"" + skill + "\""),
            edited->Warnings.end());
}

// The plugin package gets the kit's projected files even where the native
// copy is kept as the user's, in a build and under a listening transaction.
TEST_F(CodexEmitterTest, ThePluginCopyIsTheKitsWhereTheNativeFileIsTheUsers) {
  for (bool observed : {false, true}) {
    SCOPED_TRACE(observed ? "observed" : "build");
    fs::remove_all(out_);
    WriteFile(out_ + "/.agents/skills/zv-guard/SKILL.md", "mine\n");
    std::vector<std::string> heard;
    MutationObserver observer;
    observer.Before = [&](const std::string& p) {
      heard.push_back(p);
      return Error();
    };
    ctx::Context run = observed ? WithLinkedConfigMutationObserver(Bg(), observer) : Bg();
    auto rep = Emitter().Emit(run, Request());
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(out_ + "/.agents/skills/zv-guard/SKILL.md"), "mine\n");
    EXPECT_EQ(ReadFile(out_ + "/guard/skills/zv-guard/SKILL.md"),
              "---\nname: zv-guard\ndescription: Guards\n---\nGuard it.\n");
    EXPECT_EQ(ReadFile(out_ + "/guard/skills/zv-guard/refs/list.md"), "- one\n");
    if (observed) {
      EXPECT_NE(std::find(heard.begin(), heard.end(), out_ + "/guard/skills/zv-guard/refs/list.md"),
                heard.end());
    }
  }
}

TEST_F(CodexEmitterTest, MarketplaceKeepsTheUsersCatalog) {
  Put("kit.yaml",
      "name: guard\nversion: \"0.3.0\"\ndescription: Guards <the> tree\nexports:\n  skills:\n"
      "    - {name: zv-guard, path: skills/guard/}\n");
  const std::string catalog = out_ + "/.agents/plugins/marketplace.json";
  WriteFile(catalog,
            R"({"name": "mine", "plugins": [{"name": "a", "source": "./a"},)"
            R"( {"name": "zv-guard", "source": "./elsewhere", "extra": 1}], "owner": {"x": 2}})");
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(catalog),
            "{\n  \"name\": \"mine\",\n  \"plugins\": [\n"
            "    {\n      \"name\": \"a\",\n      \"source\": \"./a\"\n    },\n"
            "    {\n      \"name\": \"zv-guard\",\n      \"source\": \"./guard\",\n"
            "      \"extra\": 1,\n      \"description\": \"Guards \\u003cthe\\u003e tree\"\n    }\n"
            "  ],\n  \"owner\": {\n    \"x\": 2\n  }\n}\n");
  EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(),
                      "codex: " + catalog +
                          ": entry \"zv-guard\" pointed at \"./elsewhere\"; it now points at this "
                          "install's \"./guard\""),
            rep->Warnings.end());

  // A catalog that cannot be merged is saved beside it and replaced.
  WriteFile(catalog, "[1, 2]");
  auto replaced = Emit(Request());
  ASSERT_TRUE(replaced.ok()) << replaced.error().Message();
  EXPECT_EQ(ReadFile(catalog + ".zv-replaced.bak"), "[1, 2]");
  EXPECT_NE(ReadFile(catalog).find("\"zolvane-local\""), std::string::npos);
}

TEST_F(CodexEmitterTest, ForeignRuntimeMarkerIsRefused) {
  WriteFile(out_ + "/guard/.codex/hooks/.zolvane-runtime.json", "{\"runtime\":\"pi\"}\n");
  auto rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().Message().find("runtime marker"), std::string::npos)
      << rep.error().Message();
  EXPECT_EQ(ReadFile(out_ + "/guard/.codex/hooks/.zolvane-runtime.json"), "{\"runtime\":\"pi\"}\n");
  EXPECT_FALSE(Exists(out_ + "/guard/.codex/hooks/pre.sh"));
}

// A marker with exactly the shipped bytes that no record names (a record an
// earlier release wrote without it) is taken over when the kit has an install
// record and a snapshot can be taken first, and the notice names that
// snapshot; without a snapshot, or with other bytes, it stays refused.
TEST_F(CodexEmitterTest, AnUnrecordedShippedMarkerIsAdoptedAfterASnapshot) {
  const std::string records = home_.home() + "/.zolvane/adapters/codex";
  const std::string marker = home_.home() + "/.codex/hooks/.zolvane-runtime.json";
  const std::string hashes = records + "/guard/.zolvane/native-skill-hashes.json";
  const std::string paths = records + "/guard/.zolvane/native-skill-paths.json";
  framework::EmitRequest req = InstallRequest(true, records);
  ASSERT_TRUE(Emit(req).ok());
  const std::string shipped = ReadFile(marker);
  // The record without the marker.
  auto forget = [&] {
    auto h = json::Decode(ReadFile(hashes));
    ASSERT_TRUE(h.ok());
    h->as_object().Erase(marker);
    WriteFile(hashes, json::Encode(*h));
    auto p = json::Decode(ReadFile(paths));
    ASSERT_TRUE(p.ok());
    json::Array kept;
    for (const json::Value& v : p->as_array())
      if (v.as_string() != marker) kept.push_back(v);
    WriteFile(paths, json::Encode(json::Value(std::move(kept))));
  };
  req.Force = true;
  struct Case {
    const char* label;
    std::string bytes;
    bool snapshot;
    bool snapshot_fails;
    std::string error;  // "" when adopted
  };
  const std::vector<Case> cases = {
      {"no snapshot to take", shipped, false, false, "runtime marker"},
      {"the snapshot fails", shipped, true, true,
       "codex emitter: snapshot the runtime marker no ownership record names before adopting it; "
       "no hook file was changed: disk full"},
      {"other bytes", "{\"runtime\":\"codex\",\"edited\":true}\n", true, false, "runtime marker"},
      {"adopted", shipped, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forget();
    WriteFile(marker, c.bytes);
    std::vector<std::string> saved;
    ctx::Context run = Bg();
    if (c.snapshot)
      run = WithCodexHookRuntimeSnapshot(
          Bg(),
          [&](const ctx::Context&,
              const std::vector<std::string>& p) -> Result<framework::HookRuntimeSnapshot> {
            if (c.snapshot_fails) return Error::New("disk full");
            saved = p;
            return framework::HookRuntimeSnapshot{"snap-7", "zv backups restore snap-7"};
          });
    Emitter e;
    auto rep = e.Emit(run, req);
    if (!c.error.empty()) {
      ASSERT_FALSE(rep.ok());
      EXPECT_NE(rep.error().Message().find(c.error), std::string::npos) << rep.error().Message();
      EXPECT_EQ(ReadFile(marker), c.bytes);
      continue;
    }
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(saved, std::vector<std::string>{marker});
    bool named = false;
    for (const std::string& n : rep->Notices)
      named = named || (n.find(marker) != std::string::npos && n.find("snap-7") != std::string::npos);
    EXPECT_TRUE(named) << strutil::Join(rep->Notices, "\n");
    // Adopted, the marker is recorded again: the next run needs no snapshot.
    auto next = Emit(req);
    ASSERT_TRUE(next.ok()) << next.error().Message();
  }
}

// Copies an older install left of a skill Codex cannot run go only when
// every file is provably this kit's own.
TEST_F(CodexEmitterTest, ExcludedSkillLeftoversAreRetiredOnlyWhenProven) {
  const std::string team = out_ + "/.agents/skills/zv-team";
  const std::string current = "---\nname: zv-team\n---\nteam\n";
  struct Case {
    const char* label;
    std::function<void()> plant;
    bool removed;
    std::string unproven;  // the file the warning names
  };
  const std::vector<Case> cases = {
      {"today's copy", [&] { WriteFile(team + "/SKILL.md", current); }, true, ""},
      {"an older recorded copy",
       [&] {
         WriteFile(team + "/SKILL.md", "old team\n");
         WriteFile(out_ + "/guard/.zolvane/native-skill-hashes.json",
                   "{\"" + team + "/SKILL.md\": \"" + framework::SHA256Hex("old team\n") + "\"}");
       },
       true, ""},
      {"an edited copy",
       [&] {
         WriteFile(team + "/SKILL.md", current);
         WriteFile(team + "/notes.md", "mine\n");
       },
       false, team + "/notes.md"},
      {"a copy holding a link",
       [&] {
         WriteFile(team + "/SKILL.md", current);
         fs::create_symlink("/etc/hostname", team + "/link");
       },
       false, team + "/link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out_);
    c.plant();
    auto rep = Emit(Request());
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(Exists(team), !c.removed);
    const std::string notice = "codex emitter: removed \"" + team +
                               "\": Codex cannot run skill \"zv-team\", and the files were "
                               "Zolvane's own copy";
    const std::string warning = "codex emitter: kept \"" + team +
                                "\": Codex cannot run skill \"zv-team\", but " + c.unproven +
                                " is not a copy Zolvane can prove it installed; Codex still loads "
                                "it, so remove it yourself if you do not use it";
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
    EXPECT_EQ(has(rep->Notices, notice), c.removed);
    EXPECT_EQ(has(rep->Warnings, warning), !c.removed);
  }

  // A skill the user disabled is left to the disabled-skill rules.
  fs::remove_all(out_);
  WriteFile(team + "/SKILL.md", "anything\n");
  framework::EmitRequest req = Request();
  req.DisabledKeys = std::set<std::string>{"guard/skills/zv-team"};
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(rep->CapabilityExclusions, 0);
  for (const std::string& w : rep->Warnings) EXPECT_EQ(w.find("zv-team"), std::string::npos) << w;
}

TEST_F(CodexEmitterTest, OldHooksManifestCopyIsRetiredOnlyWhenItIsTheKits) {
  const std::string copy = out_ + "/guard/.codex/hooks/hooks.json";
  struct Case {
    const char* label;
    std::function<void()> plant;
    bool removed;
  };
  std::string crlf;
  for (char ch : std::string(kManifest)) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  const std::vector<Case> cases = {
      {"the kit's manifest with CRLF line endings", [&] { WriteFile(copy, crlf); }, true},
      {"an edited copy", [&] { WriteFile(copy, "{\"hooks\": {}}\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out_);
    c.plant();
    auto rep = Emit(Request());
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(Exists(copy), !c.removed);
    ASSERT_FALSE(rep->Warnings.empty());
    ASSERT_FALSE(rep->Notices.empty());
    if (c.removed) {
      EXPECT_EQ(rep->Notices.back(), "codex emitter: removed \"" + copy +
                                         "\": an old copy of the kit's hooks manifest that Codex "
                                         "never read");
    } else {
      EXPECT_EQ(rep->Warnings.back(),
                "codex emitter: kept \"" + copy +
                    "\": Codex does not read this file and it is not the hooks manifest this kit "
                    "ships, so it may hold your own edits; delete it if you do not need it");
    }
  }
  // A folder in its place cannot be journaled: nothing is written.
  fs::remove_all(out_);
  fs::create_directories(copy);
  auto rep = Emit(Request());
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(), "codex emitter: prepare hook rollback journal: hook journal: \"" +
                                       copy + "\" is not a regular file");
  EXPECT_FALSE(Exists(out_ + "/guard/.codex/hooks/pre.sh"));
}

// An install transaction watching the emission hears of every file before
// and after it is written, and owns the rollback once it accepted one.
TEST_F(CodexEmitterTest, ObserverHearsEveryWriteAndOwnsTheRollback) {
  std::vector<std::string> before;
  std::vector<std::string> after;
  MutationObserver observer;
  observer.Before = [&](const std::string& p) {
    before.push_back(p);
    return Error();
  };
  observer.After = [&](const std::string& p, std::string_view, uint32_t) {
    after.push_back(p);
    return Error();
  };
  ctx::Context watched = WithLinkedConfigMutationObserver(Bg(), observer);
  Emitter e;
  auto rep = e.Emit(watched, Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  for (const std::string& p : rep->WrittenPaths) {
    EXPECT_NE(std::find(before.begin(), before.end(), p), before.end()) << p;
    EXPECT_NE(std::find(after.begin(), after.end(), p), after.end()) << p;
  }
  EXPECT_EQ(before.size(), after.size());

  // A refusal by the observer stops that write: nothing lands there.
  fs::remove_all(out_);
  const std::string marker = out_ + "/guard/.codex/hooks/.zolvane-runtime.json";
  observer.Before = [&](const std::string& p) {
    return p == marker ? Error::New("journal full") : Error();
  };
  auto refused = e.Emit(WithLinkedConfigMutationObserver(Bg(), observer), Request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "codex emitter: write runtime marker: journal full");
  EXPECT_FALSE(Exists(marker));

  // A later failure leaves what was written for the watcher to undo.
  fs::remove_all(out_);
  fs::create_directories(out_ + "/guard");
  fs::create_symlink(dir_.path(), out_ + "/guard/skills");
  observer.Before = [](const std::string&) { return Error(); };
  auto failed = e.Emit(WithLinkedConfigMutationObserver(Bg(), observer), Request());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Exists(out_ + "/guard/.codex/hooks/pre.sh"));
}

ino_t InodeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A build's plugin skill files are second names of the native copies it just
// wrote: the same bytes and mode, no second write. The index still records
// what is on disk, line-ending notes included, and a later build that
// rewrites one name leaves the other as it was.
TEST_F(CodexEmitterTest, PluginSkillFilesAreSecondNamesOfTheirNativeCopies) {
  Put("kit.yaml",
      "name: guard\nversion: \"0.3.0\"\ndescription: g\nexports:\n  skills:\n"
      "    - {name: zv-guard, path: skills/guard/}\n");
  const std::string crlf = "one\r\ntwo\r\n";
  const std::string blob("\x00\xff\r\n\x7f", 5);
  Put("skills/guard/docs/crlf.md", crlf);
  Put("skills/guard/assets/blob.bin", blob);
  ASSERT_TRUE(Emit(Request()).ok());

  const std::string plugin = out_ + "/guard/skills/zv-guard/";
  const std::string native = out_ + "/.agents/skills/zv-guard/";
  const std::map<std::string, std::string> want = {
      {"SKILL.md", "---\nname: zv-guard\ndescription: Guards\n---\nGuard it.\n"},
      {"refs/list.md", "- one\n"},
      {"docs/crlf.md", crlf},
      {"assets/blob.bin", blob},
  };
  EXPECT_EQ(FilesBelow(plugin), want);
  EXPECT_EQ(FilesBelow(native), want);
  for (const auto& [rel, data] : want) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(InodeOf(plugin + rel), InodeOf(native + rel));
    EXPECT_EQ(ModeOf(plugin + rel), 0600u);
  }

  auto hashes = json::Decode(ReadFile(out_ + "/guard/.zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(hashes.ok());
  ASSERT_EQ(hashes->as_object().size(), want.size());
  for (const auto& [rel, data] : want)
    EXPECT_EQ(hashes->GetString(native + rel), framework::SHA256Hex(data)) << rel;
  auto notes = json::Decode(ReadFile(out_ + "/guard/.zolvane/line-ending-hashes.json"));
  ASSERT_TRUE(notes.ok());
  const json::Value* lf = notes->Get("lf_sha256");
  ASSERT_TRUE(lf && lf->is_object());
  EXPECT_EQ(lf->GetString(framework::SHA256Hex(crlf)), framework::SHA256Hex("one\ntwo\n"));
  EXPECT_EQ(lf->GetString(framework::SHA256Hex(blob)),
            framework::SHA256Hex(std::string("\x00\xff\n\x7f", 4)));
  EXPECT_EQ(lf->as_object().size(), 2u);

  // The kit's file changes: the native copy, recorded as this kit's, is
  // replaced; the plugin's name keeps the bytes it had.
  Put("skills/guard/refs/list.md", "- two\n");
  auto again = Emit(Request());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(ReadFile(native + "refs/list.md"), "- two\n");
  EXPECT_EQ(ReadFile(plugin + "refs/list.md"), "- one\n");
  auto rehashed = json::Decode(ReadFile(out_ + "/guard/.zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(rehashed.ok());
  EXPECT_EQ(rehashed->GetString(native + "refs/list.md"), framework::SHA256Hex("- two\n"));
}

// With no thread to be had, the digests of the native copies are worked out
// on the emitting thread: the index records every file all the same.
using CodexEmitterDeathTest = CodexEmitterTest;
TEST_F(CodexEmitterDeathTest, NoThreadToBeHadStillRecordsEveryDigest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string crlf = "one\r\ntwo\r\n";
  Put("skills/guard/docs/crlf.md", crlf);
  const std::string native = out_ + "/.agents/skills/zv-guard/";
  const std::map<std::string, std::string> want = {
      {"SKILL.md", "---\nname: zv-guard\ndescription: Guards\n---\nGuard it.\n"},
      {"refs/list.md", "- one\n"},
      {"docs/crlf.md", crlf},
  };
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        if (!Emit(Request()).ok()) std::_Exit(3);
        auto hashes = json::Decode(ReadFile(out_ + "/guard/.zolvane/native-skill-hashes.json"));
        if (!hashes.ok()) std::_Exit(4);
        for (const auto& [rel, data] : want)
          if (hashes->GetString(native + rel) != framework::SHA256Hex(data)) std::_Exit(5);
        auto notes = json::Decode(ReadFile(out_ + "/guard/.zolvane/line-ending-hashes.json"));
        const json::Value* lf = notes.ok() ? notes->Get("lf_sha256") : nullptr;
        if (!lf || lf->GetString(framework::SHA256Hex(crlf)) != framework::SHA256Hex("one\ntwo\n"))
          std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A build keeps its native skills inside its own output, whatever skills
// root the environment names for installs.
TEST_F(CodexEmitterTest, BuildIgnoresTheSkillsRootOverride) {
  const std::string elsewhere = dir_.Join("user-skills");
  env_.Set("ZOLVANE_CODEX_SKILLS_ROOT", elsewhere);
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_FALSE(Exists(elsewhere));
  EXPECT_TRUE(Exists(out_ + "/.agents/skills/zv-guard/SKILL.md"));
}

TEST_F(CodexEmitterTest, PreparedEmissionNamesItsSkillsBeforeWriting) {
  Emitter e;
  auto prepared = e.PrepareCodex(Bg(), Request());
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  auto roots = (*prepared)->OutputRoots();
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  const std::string skills = out_ + "/.agents/skills/";
  // The excluded skill's candidates come first: a retirement may remove them.
  EXPECT_EQ(*roots, (std::vector<std::string>{skills + "zv-team", skills + "team",
                                              skills + "zv-guard", skills + "notes.md"}));
  auto projections = (*prepared)->SkillProjections(Bg());
  ASSERT_TRUE(projections.ok()) << projections.error().Message();
  ASSERT_EQ(projections->size(), 2u);
  EXPECT_EQ((*projections)[0].Alias, "zv-guard");
  ASSERT_EQ((*projections)[0].Files.size(), 2u);
  EXPECT_EQ((*projections)[0].Files[0].Path, "SKILL.md");
  EXPECT_EQ((*projections)[1].Alias, "notes.md");
  EXPECT_TRUE((*projections)[1].File);
  EXPECT_FALSE(Exists(out_));

  // The apply writes every folder file as the projections planned it, each
  // with its own bytes, even once the kit's copy has moved on.
  Put("skills/guard/SKILL.md", "---\nname: zv:guard\n---\nchanged since\n");
  framework::ApplyOptions opts;
  opts.Merge = true;
  auto rep = (*prepared)->Apply(Bg(), opts);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  for (const framework::SkillProjectionFile& f : (*projections)[0].Files) {
    SCOPED_TRACE(f.Path);
    for (const std::string& copy :
         {skills + "zv-guard/" + f.Path, out_ + "/guard/skills/zv-guard/" + f.Path}) {
      const std::string data = ReadFile(copy);
      EXPECT_EQ(framework::NewSkillProjectionFile(f.Path, data), f) << copy;
    }
  }
}

// The apply writes a folder skill's files as the plan's walk found them,
// in the native skills and the plugin package alike: a file added to the
// kit folder since is not written (the plan never named it), one removed
// since still is, from the bytes the plan read. An apply with no plan
// before it walks the folder as it is then.
TEST_F(CodexEmitterTest, TheApplyWritesTheFilesItsPlanFound) {
  const std::string skills = out_ + "/.agents/skills/zv-guard/";
  const std::string plugin = out_ + "/guard/skills/zv-guard/";
  const std::map<std::string, std::string> planned = {
      {"SKILL.md", "---\nname: zv-guard\ndescription: Guards\n---\nGuard it.\n"},
      {"refs/list.md", "- one\n"},
  };
  for (bool plan : {true, false}) {
    SCOPED_TRACE(plan ? "planned" : "unplanned");
    fs::remove_all(out_);
    fs::remove_all(kits_ + "/guard/skills/guard/late.md");
    Put("skills/guard/refs/list.md", "- one\n");
    Emitter e;
    auto prepared = e.PrepareCodex(Bg(), Request());
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    if (plan) {
      auto files = (*prepared)->PlannedSkillFiles(Bg());
      ASSERT_TRUE(files.ok()) << files.error().Message();
    }
    Put("skills/guard/late.md", "late\n");
    fs::remove(kits_ + "/guard/skills/guard/refs/list.md");
    framework::ApplyOptions opts;
    opts.Merge = true;
    auto rep = (*prepared)->Apply(Bg(), opts);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    std::map<std::string, std::string> want = {{"late.md", "late\n"}, {"SKILL.md", planned.at("SKILL.md")}};
    if (plan) want = planned;
    EXPECT_EQ(FilesBelow(skills), want);
    EXPECT_EQ(FilesBelow(plugin), want);
  }
}

// The records an install writes after its files, named before the apply so
// that the install can announce them with its planned writes: each one is
// written by the apply, announced through the observer like any other
// write. A build announces nothing.
TEST_F(CodexEmitterTest, PreparedInstallNamesTheRecordsItWritesLast) {
  struct Case {
    const char* label;
    bool global;
    bool build;
  };
  for (const Case& c : {Case{"global", true, false}, Case{"project", false, false},
                        Case{"build", false, true}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.Join("proj"));
    fs::remove_all(out_);
    fs::remove_all(home_.home() + "/.zolvane");
    fs::remove_all(home_.home() + "/.codex");
    const std::string proj = dir_.Join("proj");
    const std::string records =
        c.global ? home_.home() + "/.zolvane/adapters/codex" : proj + "/.zolvane/adapters/codex";
    framework::EmitRequest req = c.build ? Request() : InstallRequest(c.global, records, proj);
    fs::create_directories(proj);
    Emitter e;
    auto prepared = e.PrepareCodex(Bg(), req);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    const std::vector<std::string> planned = (*prepared)->PlannedRecordPaths();
    std::vector<std::string> want;
    if (!c.build) {
      want = {records + "/guard/.zolvane/native-skill-hashes.json",
              records + "/guard/.zolvane/native-skill-paths.json"};
      if (!c.global) {
        want.push_back(records + "/guard/.codex-plugin/plugin.json");
        want.push_back(proj + "/.agents/plugins/marketplace.json");
      }
    }
    EXPECT_EQ(planned, want);

    std::set<std::string> announced;
    MutationObserver observer;
    observer.Before = [&](const std::string& p) {
      announced.insert(p);
      return Error();
    };
    observer.After = [](const std::string&, std::string_view, uint32_t) { return Error(); };
    framework::ApplyOptions opts;
    opts.Merge = true;
    auto rep = (*prepared)->Apply(WithLinkedConfigMutationObserver(Bg(), observer), opts);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    for (const std::string& p : planned) {
      EXPECT_TRUE(Exists(p)) << p;
      EXPECT_EQ(announced.count(p), 1u) << p;
    }
  }
}

// The records the hook step writes after its scripts (runtime marker,
// hooks.json, its origin record, config.toml) are announced with the
// install's planned writes while nothing is at their place, so that their
// writes need no announcement of their own; one that is there already is
// left to its write. Their pre-image is then "absent": a file that
// appears at one of them after the plan named it is never replaced, and
// the rollback leaves it as it is.
TEST_F(CodexEmitterTest, HookRecordsAreAnnouncedWithThePlanOnlyWhileMissing) {
  const std::string codex = home_.home() + "/.codex";
  const std::string records = home_.home() + "/.zolvane/adapters/codex";
  const std::string marker = codex + "/hooks/.zolvane-runtime.json";
  const std::string hooks = codex + "/hooks.json";
  const std::string origin = records + "/codex-hooks-origin.json";
  const std::string config = codex + "/config.toml";
  auto request = [&] { return InstallRequest(true, records); };
  auto planned_records = [&](const std::vector<std::string>& planned) {
    std::set<std::string> out;
    for (const std::string& p : planned)
      if (p == marker || p == hooks || p == origin || p == config) out.insert(p);
    return out;
  };

  // Named only while missing: a file, a link or a folder there is not.
  struct Named {
    const char* label;
    std::function<void()> plant;
    std::set<std::string> want;
  };
  const std::vector<Named> named = {
      {"nothing there", [] {}, {marker, hooks, origin, config}},
      {"hooks.json is a file", [&] { WriteFile(hooks, "{}\n"); }, {marker, origin, config}},
      {"config.toml is a link",
       [&] {
         WriteFile(dir_.Join("elsewhere.toml"), "");
         fs::create_directories(codex);
         fs::create_symlink(dir_.Join("elsewhere.toml"), config);
       },
       {marker, hooks, origin}},
      {"the marker is a folder", [&] { fs::create_directories(marker); }, {hooks, origin, config}},
      {"the origin record is there", [&] { WriteFile(origin, "{}\n"); }, {marker, hooks, config}},
  };
  for (const Named& c : named) {
    SCOPED_TRACE(c.label);
    fs::remove_all(codex);
    fs::remove_all(home_.home() + "/.zolvane");
    c.plant();
    Emitter e;
    auto prepared = e.PrepareCodex(Bg(), request());
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    EXPECT_EQ(planned_records((*prepared)->PlannedHookPaths()), c.want);
  }

  // Under a real transaction opened with the plan's announcements, as an
  // install opens it; the observer announces a write only when the
  // transaction does not hold it yet.
  struct Run {
    const char* label;
    std::string appears;  // a file the user puts there once the transaction is open
    std::string refusal;  // empty: the install goes on
  };
  const std::vector<Run> runs = {
      {"nothing appears", "", ""},
      {"hooks.json appears", hooks, hooks},
      {"config.toml appears", config, config},
      {"the origin record appears", origin, ""},
  };
  for (const Run& c : runs) {
    SCOPED_TRACE(c.label);
    fs::remove_all(codex);
    fs::remove_all(home_.home() + "/.zolvane");
    Emitter e;
    auto prepared = e.PrepareCodex(Bg(), request());
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    const std::vector<std::string> planned = (*prepared)->PlannedHookPaths();
    ASSERT_EQ(planned_records(planned).size(), 4u);
    auto tx = OpenAsInstall(**prepared);
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    installtxn::EmitTransaction* txn = tx->get();
    std::set<std::string> late;  // announced by their own write
    MutationObserver obs = InstallObserver(txn, [&](const std::string& path, bool held) {
      if (!held) late.insert(path);
    });
    const std::string users = c.appears == config ? "model = \"mine\"\n" : "{\"mine\": true}\n";
    if (!c.appears.empty()) WriteFile(c.appears, users);
    framework::ApplyOptions opts;
    opts.Merge = true;
    auto rep = (*prepared)->Apply(WithLinkedConfigMutationObserver(Bg(), obs), opts);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(rep.ok());
      EXPECT_NE(rep.error().Message().find(strutil::Quote(c.refusal) +
                                           " appeared while the install was running; "
                                           "refusing overwrite"),
                std::string::npos)
          << rep.error().Message();
      EXPECT_EQ(ReadFile(c.appears), users);
      ASSERT_FALSE(txn->Rollback());
      txn->Cleanup();
      EXPECT_EQ(ReadFile(c.appears), users);
      EXPECT_FALSE(Exists(marker));
      continue;
    }
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    for (const std::string& p : {marker, hooks, origin, config}) {
      EXPECT_TRUE(Exists(p)) << p;
      EXPECT_EQ(late.count(p), 0u) << p;
    }
    if (!c.appears.empty()) {
      EXPECT_EQ(ReadFile(c.appears), users);
    }
    ASSERT_FALSE(txn->Commit());
    txn->Cleanup();
  }
}

// Under an install transaction the hook step's journal reads none of the
// scripts, but a link or a folder at a script, the runtime marker or
// hooks.json is refused with the journal's words before anything is
// written or announced, in the Codex home and in a project. A script can
// only get that far planted after the opening (the opening refuses one
// planted before it); the marker and hooks.json are planted first, as a
// user would.
TEST_F(CodexEmitterTest, UnderAnInstallTheHookJournalRefusesWhatIsNoFile) {
  struct Case {
    const char* label;
    bool global;
    const char* where;  // "script", "marker" or "hooks.json"
    bool folder;        // else a link to a file elsewhere
  };
  std::vector<Case> cases;
  for (bool global : {true, false})
    for (const char* where : {"script", "marker", "hooks.json"})
      for (bool folder : {true, false})
        cases.push_back({global ? "global" : "project", global, where, folder});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.where + (c.folder ? " folder" : " link"));
    const std::string proj = dir_.Join("proj");
    fs::remove_all(proj);
    fs::remove_all(home_.home() + "/.codex");
    fs::remove_all(home_.home() + "/.zolvane");
    const std::string codex = c.global ? home_.home() + "/.codex" : proj + "/.codex";
    const std::string records =
        c.global ? home_.home() + "/.zolvane/adapters/codex" : proj + "/.zolvane/adapters/codex";
    const std::string kind = c.where;
    const std::string where = kind == "script"   ? codex + "/hooks/pre.sh"
                              : kind == "marker" ? codex + "/hooks/.zolvane-runtime.json"
                                                 : codex + "/hooks.json";
    fs::create_directories(proj);
    fs::create_directories(codex + "/hooks");
    WriteFile(dir_.Join("elsewhere"), "user's\n");
    auto plant = [&] {
      if (c.folder) {
        fs::create_directories(where);
      } else {
        fs::create_symlink(dir_.Join("elsewhere"), where);
      }
    };
    const bool after_opening = kind == "script";
    if (!after_opening) plant();

    framework::EmitRequest req = InstallRequest(c.global, records, proj);
    Emitter e;
    auto prepared = e.PrepareCodex(Bg(), req);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    auto tx = OpenAsInstall(**prepared);
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    installtxn::EmitTransaction* txn = tx->get();
    if (after_opening) plant();
    std::vector<std::string> announced;
    MutationObserver obs =
        InstallObserver(txn, [&](const std::string& path, bool) { announced.push_back(path); });
    framework::ApplyOptions opts;
    opts.Merge = true;
    auto rep = (*prepared)->Apply(WithLinkedConfigMutationObserver(Bg(), obs), opts);
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message(),
              "codex emitter: prepare hook rollback journal: hook journal: " +
                  strutil::Quote(where) + " is not a regular file");
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(FilesBelow(codex).empty());
    EXPECT_FALSE(Exists(records + "/guard"));
    EXPECT_TRUE(c.folder ? fs::is_directory(fs::symlink_status(where)) : fs::is_symlink(where));
    EXPECT_EQ(ReadFile(dir_.Join("elsewhere")), "user's\n");
    (void)txn->Rollback();
    txn->Cleanup();
  }

  // Nothing planted, then again over the installed scripts: both write.
  fs::remove_all(home_.home() + "/.codex");
  fs::remove_all(home_.home() + "/.zolvane");
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "over the installed scripts" : "fresh");
    const std::string records = home_.home() + "/.zolvane/adapters/codex";
    framework::EmitRequest req = InstallRequest(true, records);
    Emitter e;
    auto prepared = e.PrepareCodex(Bg(), req);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    auto tx = OpenAsInstall(**prepared);
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    installtxn::EmitTransaction* txn = tx->get();
    MutationObserver obs = InstallObserver(txn);
    framework::ApplyOptions opts;
    opts.Merge = true;
    opts.Force = force;
    auto rep = (*prepared)->Apply(WithLinkedConfigMutationObserver(Bg(), obs), opts);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(home_.home() + "/.codex/hooks/pre.sh"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(ModeOf(home_.home() + "/.codex/hooks/pre.sh"), 0750u);
    ASSERT_FALSE(txn->Commit());
    txn->Cleanup();
  }
}

}  // namespace
}  // namespace zv::codex
