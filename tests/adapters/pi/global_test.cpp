// A global install into a Pi profile: where it writes, what it refuses
// before writing, and which paths of the profile a global operation may
// change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "core/kitloader/kitloader.h"
#include "core/kitloader/value.h"
#include "pi_fixture.h"
#include "support/dirlist.h"

namespace zv::pi {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::Exists;
using zv::testing::ReadFile;
using zv::testing::TreeContents;
using zv::testing::WriteFile;

// The tests write the demo kit first and build the request from it afterwards. Which profile an
// install goes to depends on PI_CODING_AGENT_DIR, so each test that relies on an override sets it
// before emitting.
class PiGlobalTest : public testing::PiFixture {
 protected:
  // Built from the home alone, whatever the override says. In tests with an override it therefore
  // names the profile that must stay untouched.
  std::string defaultProfile() const { return home_.home() + "/.pi/agent"; }

  // Skills, a rule, an agent and covered hooks; the requests add an MCP
  // export.
  void WriteDemo() {
    // The tests derive the installed names from this kit: skill hello becomes skills/zv-hello,
    // rule style becomes rules/zv-demo-style.md, agent reviewer becomes
    // agents/zv-demo-reviewer.md, and the hooks go to extensions/zolvane-hooks-demo. The skill's
    // folder carries no kit id, unlike the others.
    WriteKit("demo", {{"kit.yaml",
                       "name: demo\nversion: \"1.0.0\"\ndescription: demo\nexports:\n"
                       "  skills:\n    - {name: hello, path: skills/hello/}\n"
                       "  rules:\n    - {path: rules/style.md}\n"
                       "  agents:\n    - {path: agents/reviewer.md}\n"
                       "  hooks:\n"
                       "    - {name: gate, path: hooks/sensitive-file-gate.cjs}\n"
                       "    - {name: bulk, path: hooks/bulk-dir-gate.cjs}\n"},
                      {"skills/hello/SKILL.md", "---\nname: hello\ndescription: Hi.\n---\nHi.\n"},
                      {"rules/style.md", "Keep it short.\n"},
                      {"agents/reviewer.md",
                       "---\nname: reviewer\ndescription: Reviews.\ntools: Read\n---\nReview.\n"},
                      {"hooks/hooks.json", testing::CoveredHooksManifest()},
                      {"hooks/sensitive-file-gate.cjs", "process.exit(0);\n"},
                      {"hooks/bulk-dir-gate.cjs", "process.exit(0);\n"}});
  }

  framework::EmitRequest GlobalRequest() {
    // Starts from the fixture's ordinary request and clears the output folder, so that the
    // destination comes from the active profile.
    framework::EmitRequest req = Request("demo");
    req.Global = true;
    req.OutDir.clear();
    req.FreshInstall = true;
    if (req.Kit) {
      // The export goes into a copy, so the kit object that the fixture's request points to is not
      // changed.
      auto kit = std::make_shared<kitloader::Kit>(*req.Kit);
      kit->Exports["mcp"] = kitloader::Value::MakeMap(
          {{"servers", kitloader::Value::MakeMap({{"docs", kitloader::Value::String("x")}})}});
      req.Kit = kit;
    }
    return req;
  }

  // Files and folders of the whole home, as a snapshot to compare.
  std::map<std::string, std::string> HomeTree() const { return TreeContents(home_.home()); }
};

// With the override set, everything lands in that profile and nothing in
// the default one; without it, in ~/.pi/agent. Each written file lies in
// the profile, and the extension folder carries the records that make it
// recognisably this system's.
TEST_F(PiGlobalTest, AGlobalInstallWritesOnlyTheActiveProfile) {
  // Both rounds share one home, so the second is meaningful only because the end of the loop
  // removes what the first one made.
  for (bool override : {true, false}) {
    SCOPED_TRACE(override ? "override" : "default");
    const std::string profile = override ? home_.home() + "/custom-pi" : defaultProfile();
    if (override)
      env_.Set("PI_CODING_AGENT_DIR", profile);
    else
      env_.Unset("PI_CODING_AGENT_DIR");
    WriteDemo();
    // Taken once the kit is on disk, so that paths missing from it are the work of the install.
    const auto before = HomeTree();
    Emitter e;
    auto rep = e.Emit(Bg(), GlobalRequest());
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    // The name in the front matter changes along with the folder, from hello to zv-hello; the
    // description and body stay as written.
    EXPECT_EQ(ReadFile(profile + "/skills/zv-hello/SKILL.md"),
              "---\nname: zv-hello\ndescription: Hi.\n---\nHi.\n");
    EXPECT_NE(ReadFile(profile + "/rules/zv-demo-style.md").find("Keep it short."),
              std::string::npos);
    EXPECT_TRUE(Exists(profile + "/agents/zv-demo-reviewer.md"));
    EXPECT_TRUE(Exists(profile + "/mcp.json"));
    const std::string ext = profile + "/extensions/zolvane-hooks-demo";
    EXPECT_TRUE(Exists(ext + "/index.ts"));
    EXPECT_TRUE(Exists(ext + "/hooks.json"));
    // The record lists the installed skill by its absolute path. A file of this name is also one
    // of the two that make GlobalMutationPaths treat an extension folder as owned.
    EXPECT_NE(ReadFile(ext + "/.zolvane/native-skill-paths.json")
                  .find(profile + "/skills/zv-hello/SKILL.md"),
              std::string::npos);
    // A new path passes if it is the profile, lies below it, or is one of its parents: for
    // ~/.pi/agent, a new ~/.pi is fine. The slash added before comparing keeps a sibling such as
    // ~/.pi/agent-x from passing as a child.
    for (const auto& [path, data] : HomeTree()) {
      if (before.count(path)) continue;
      // The profile and the folders made on the way to it.
      EXPECT_TRUE(path == profile || path.rfind(profile + "/", 0) == 0 ||
                  profile.rfind(path + "/", 0) == 0)
          << path << " was written outside " << profile;
    }
    // The report is held to a stricter rule than the tree: parents and the profile folder itself
    // do not count, only paths below it.
    for (const std::string& p : rep->WrittenPaths) EXPECT_EQ(p.rfind(profile + "/", 0), 0u) << p;
    // Not even the parent folder of the default profile may appear.
    if (override) {
      EXPECT_FALSE(Exists(home_.home() + "/.pi"));
    }
    fs::remove_all(profile);
    fs::remove_all(kits());
  }
}

// Every refusal leaves the home as it was.
TEST_F(PiGlobalTest, ProfileGuardsRefuseBeforeWriting) {
  const std::string h = home_.home();
  // The setup gets the finished request, so a case can change the environment, the disk or the
  // request, or replace the request altogether as the first one does.
  struct Case {
    const char* label;
    std::function<void(framework::EmitRequest&)> setup;
    std::string want;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"a project reaching the default profile through a link",
       [&](framework::EmitRequest& r) {
         // The output path reads as an ordinary project folder, and only following the link shows
         // that it lands in the default profile. The last part, work, does not exist, so the guard
         // has to resolve a path whose end is missing.
         fs::create_directories(defaultProfile());
         fs::create_directories(dir_.Join("real"));
         fs::create_directory_symlink(defaultProfile(), dir_.Join("real/linked"));
         r = Request("demo");
         r.OutDir = dir_.Join("real/linked/work");
       },
       "pi emitter: refusing to mutate global Pi profile path \"" + dir_.Join("real/linked/work")},
      {"an override install whose skills folder is a link into the default profile",
       [&](framework::EmitRequest&) {
         // The skills path looks right for the override, but anything written through it would end
         // up in the default profile.
         env_.Set("PI_CODING_AGENT_DIR", h + "/custom-pi");
         fs::create_directories(defaultProfile() + "/skills");
         fs::create_directories(h + "/custom-pi");
         fs::create_directory_symlink(defaultProfile() + "/skills", h + "/custom-pi/skills");
       },
       "pi emitter: unsafe skills path \"" + h + "/custom-pi/skills\""},
      {"an override install whose extension folder is the default profile's",
       [&](framework::EmitRequest& r) {
         // The active profile is the override while the request names an extension folder in the
         // default one, so the explicit folder must be checked against the active profile.
         env_.Set("PI_CODING_AGENT_DIR", h + "/custom-pi");
         r.LifecycleDir = defaultProfile() + "/extensions/zolvane-hooks-demo";
       },
       "pi emitter: extension root \"" + defaultProfile() +
           "/extensions/zolvane-hooks-demo\" is outside the active Pi profile extension "
           "directory"},
      {"an override inside the default profile",
       [&](framework::EmitRequest&) {
         // Nesting is refused in both directions: here the override lies inside the default
         // profile, and in the next case it is ~/.pi, which contains ~/.pi/agent.
         env_.Set("PI_CODING_AGENT_DIR", defaultProfile() + "/nested");
       },
       "refusing authorized Pi profile \"" + defaultProfile() +
           "/nested\" that nests with protected profile \"" + defaultProfile() + "\""},
      {"an override holding the default profile",
       [&](framework::EmitRequest&) { env_.Set("PI_CODING_AGENT_DIR", h + "/.pi"); },
       "refusing authorized Pi profile \"" + h + "/.pi\" that nests with protected profile \"" +
           defaultProfile() + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous case may have left an override set, and the first case needs the default
    // profile to be the active one.
    env_.Unset("PI_CODING_AGENT_DIR");
    WriteDemo();
    framework::EmitRequest req = GlobalRequest();
    c.setup(req);
    // Both snapshots follow the setup, so its links and folders belong to the expected state. The
    // second tree matters because the project case aims at a path outside the home.
    const auto before = HomeTree();
    const auto outside = TreeContents(dir_.path());
    Emitter e;
    auto rep = e.Emit(Bg(), req);
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message().rfind(c.want, 0), 0u) << rep.error().Message();
    EXPECT_EQ(HomeTree(), before);
    EXPECT_EQ(TreeContents(dir_.path()), outside);
    // Removes each place a setup may have filled, so the next case starts without it. remove_all
    // deletes a link itself and does not follow it to its target.
    fs::remove_all(h + "/.pi");
    fs::remove_all(h + "/custom-pi");
    fs::remove_all(dir_.Join("real"));
    fs::remove_all(kits());
  }
}

// A fresh install, without --force, goes into a profile that holds the
// user's own skill, extension and mcp.json and another kit's install: beside
// them, each left byte for byte as it was.
TEST_F(PiGlobalTest, AFreshInstallGoesBesideWhatTheProfileHolds) {
  const std::string p = defaultProfile();
  WriteKit("other", {{"kit.yaml",
                      "name: other\nversion: \"1.0.0\"\ndescription: other\nexports:\n"
                      "  skills:\n    - {name: bye, path: skills/bye/}\n"},
                     {"skills/bye/SKILL.md", "---\nname: bye\ndescription: Bye.\n---\nBye.\n"}});
  // Built without GlobalRequest, which is tied to the demo kit and adds an MCP export. This kit
  // has none, so the mcp.json written below stands for the user's own.
  framework::EmitRequest other = Request("other");
  other.Global = true;
  other.OutDir.clear();
  other.FreshInstall = true;
  Emitter e;
  ASSERT_TRUE(e.Emit(Bg(), other).ok());
  WriteFile(p + "/skills/mine/SKILL.md", "---\nname: mine\ndescription: Mine.\n---\nMine.\n");
  WriteFile(p + "/extensions/my-ext/index.ts", "export default function () {}\n");
  WriteFile(p + "/mcp.json", "{\"mcpServers\": {}}\n");
  // Holds the other kit's install as well as the user's files, so the comparison below protects
  // both.
  std::map<std::string, std::string> before = TreeContents(p);

  WriteDemo();
  auto rep = e.Emit(Bg(), GlobalRequest());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(Exists(p + "/skills/zv-hello/SKILL.md"));
  EXPECT_TRUE(Exists(p + "/extensions/zolvane-hooks-demo/hooks.json"));
  const std::map<std::string, std::string> after = TreeContents(p);
  // Goes through the old paths only: additions by the second install are expected, while a lost or
  // altered file fails.
  for (const auto& [path, data] : before) {
    // The shared runner and its record are every kit's.
    if (path.find("zolvane-agent") != std::string::npos) continue;
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_EQ(it->second, data) << path;
  }
  // The demo request exports an MCP server but the user's mcp.json stays as it is, so the report
  // has to say that it was kept.
  bool told = false;
  for (const std::string& w : rep->Warnings)
    told = told || w.find("kept the user's \"" + p + "/mcp.json\"") != std::string::npos;
  EXPECT_TRUE(told);
}

// The paths a global operation may change: the shared runner folder and
// mcp.json always (unless something else sits there), then only what some
// kit owns, never the user's own content.
TEST_F(PiGlobalTest, GlobalMutationPathsListOnlyOwnedNames) {
  const std::string p = home_.home() + "/custom-pi";
  env_.Set("PI_CODING_AGENT_DIR", p);
  Emitter e;
  auto anchors = e.GlobalMutationAnchors();
  ASSERT_TRUE(anchors.ok()) << anchors.error().Message();
  // The anchor is the profile root, given even though the folder has not been created yet.
  EXPECT_EQ(*anchors, std::vector<std::string>{p});
  auto empty = e.GlobalMutationPaths();
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  // Neither path exists at this point; they are listed so that an operation about to create them
  // is covered too.
  EXPECT_EQ(*empty, (std::vector<std::string>{p + "/extensions/zolvane-agent", p + "/mcp.json"}));

  // Either record is enough to claim an extension folder, so demo and old both count. The ghost
  // folder has the right name but no record, Bad_Id has a record but an id that is not accepted,
  // and theirs lacks the name prefix.
  WriteFile(p + "/extensions/zolvane-hooks-demo/.zolvane/native-skill-paths.json", "[]\n");
  WriteFile(p + "/extensions/zolvane-hooks-old/.zolvane/install-manifest.json", "{}\n");
  WriteFile(p + "/extensions/zolvane-hooks-ghost/index.ts", "user's\n");  // no records
  WriteFile(p + "/extensions/zolvane-hooks-Bad_Id/.zolvane/native-skill-paths.json", "[]\n");
  WriteFile(p + "/extensions/theirs/index.ts", "x\n");
  WriteFile(p + "/extensions/real-evidence/x", "x\n");
  // Here the record is a symlink to a real file, which does not count as proof of ownership.
  fs::create_directories(p + "/extensions/zolvane-hooks-linked/.zolvane");
  fs::create_symlink(p + "/extensions/real-evidence/x",
                     p + "/extensions/zolvane-hooks-linked/.zolvane/native-skill-paths.json");
  // Only a real folder with the zv- prefix counts: mine lacks the prefix, zv-file is a plain file,
  // and zv-linked is a link to the user's folder.
  WriteFile(p + "/skills/zv-hello/SKILL.md", "s\n");
  WriteFile(p + "/skills/mine/SKILL.md", "s\n");
  WriteFile(p + "/skills/zv-file", "a file, not a skill folder\n");
  fs::create_directory_symlink(p + "/skills/mine", p + "/skills/zv-linked");
  WriteFile(p + "/rules/zv-my-kit-style.md", "r\n");  // kit id "my-kit"
  WriteFile(p + "/rules/zv-style.md", "no rule name after the kit\n");
  WriteFile(p + "/rules/notes.md", "the user's\n");
  // Plan.md counts as owned despite having no zv- prefix, whereas mine.md stays the user's.
  WriteFile(p + "/agents/Plan.md", "a\n");
  WriteFile(p + "/agents/zv-demo-reviewer.md", "a\n");
  WriteFile(p + "/agents/mine.md", "a\n");
  WriteFile(p + "/settings.json", "{}\n");
  // Writing through this link would change the user's settings.json, so mcp.json drops out of the
  // list it was in above.
  fs::create_symlink(p + "/settings.json", p + "/mcp.json");

  auto got = e.GlobalMutationPaths();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The paths come back in sorted order across all categories. The runner folder is still listed
  // although it was never created.
  EXPECT_EQ(*got, (std::vector<std::string>{
                      p + "/agents/Plan.md",
                      p + "/agents/zv-demo-reviewer.md",
                      p + "/extensions/zolvane-agent",
                      p + "/extensions/zolvane-hooks-demo",
                      p + "/extensions/zolvane-hooks-old",
                      p + "/rules/zv-my-kit-style.md",
                      p + "/skills/zv-hello",
                  }));

  // A folder it cannot list fails the whole answer.
  fs::permissions(p + "/rules", fs::perms::none);
  auto denied = e.GlobalMutationPaths();
  // Restored before anything is asserted, so that a failure cannot leave a folder the cleanup is
  // unable to enter.
  fs::permissions(p + "/rules", fs::perms::owner_all);
  // Root can list the folder whatever its mode, so the refusal is expected only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(denied.ok());
  }
}

// What a global install writes is exactly covered by the paths a snapshot
// taken before it would hold: every written file lies in one of them.
TEST_F(PiGlobalTest, TheMutationPathsCoverEverythingAnInstallWrites) {
  const std::string p = home_.home() + "/custom-pi";
  env_.Set("PI_CODING_AGENT_DIR", p);
  WriteDemo();
  Emitter e;
  auto rep = e.Emit(Bg(), GlobalRequest());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // Asked for after the install, when the new skills, rules, agents and extension folder are on
  // disk to be recognised.
  auto paths = e.GlobalMutationPaths();
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  for (const auto& [path, data] : TreeContents(p)) {
    // Folders such as skills/ are shared with the user and not listed themselves, so only files
    // are checked.
    if (data == "<dir>") continue;
    bool covered = false;
    // An exact match covers single files such as mcp.json, and the prefix covers what lies in a
    // listed folder. With the added slash, zolvane-hooks-demo covers its index.ts but not a
    // sibling called zolvane-hooks-demo2.
    for (const std::string& m : *paths) covered |= path == m || path.rfind(m + "/", 0) == 0;
    EXPECT_TRUE(covered) << path << " is not covered";
  }
}

// The owned-path checks of a global install: the profile forms of each
// category, and no path of the other profile.
TEST_F(PiGlobalTest, OwnedPathsOfAProfile) {
  const std::string p = home_.home() + "/custom-pi";
  const std::string d = defaultProfile();
  env_.Set("PI_CODING_AGENT_DIR", p);
  // Holds the outcome of a check, not the call: the checks run while the table is being built,
  // after the override is set.
  struct Case {
    const char* label;
    Error got;
    std::string want;  // "" for accepted, else the message's start
  };
  // Each check takes the path and the profile, and most also take the root of their category.
  // Lying under the given root is not enough: the default profile's skill is refused because the
  // profile is another one, and the misplaced runner because its root is not under extensions. The
  // skills root itself is refused, as only paths below it can be owned.
  const std::vector<Case> cases = {
      {"a file in an owned skill folder",
       ValidateOwnedGlobalSkillPath(p + "/skills/zv-a/SKILL.md", p + "/skills", p), ""},
      {"the skills root itself", ValidateOwnedGlobalSkillPath(p + "/skills", p + "/skills", p),
       "pi native path \"" + p + "/skills\" is outside profile skills root"},
      {"a skill of the default profile",
       ValidateOwnedGlobalSkillPath(d + "/skills/zv-a/SKILL.md", d + "/skills", p),
       "refusing to mutate global Pi profile path \"" + d + "/skills/zv-a/SKILL.md\""},
      {"an owned rule",
       ValidateOwnedGlobalRulePath(p + "/rules/zv-demo-x.md", p + "/rules", p, "demo"), ""},
      {"a rule in a subfolder",
       ValidateOwnedGlobalRulePath(p + "/rules/sub/zv-demo-x.md", p + "/rules", p, "demo"),
       "pi native path \"" + p +
           "/rules/sub/zv-demo-x.md\" is not an owned zv-<kit>-*.md rule file"},
      {"Plan.md", ValidateOwnedGlobalAgentPath(p + "/agents/Plan.md", p + "/agents", p, "demo"),
       ""},
      {"the profile's mcp.json", ValidateOwnedGlobalMCPPath(p + "/mcp.json", p), ""},
      {"an mcp.json below the profile", ValidateOwnedGlobalMCPPath(p + "/sub/mcp.json", p),
       "pi path \"" + p + "/sub/mcp.json\" is not the owned profile mcp.json sidecar"},
      {"the runner",
       ValidateOwnedGlobalAgentRunnerPath(p + "/extensions/zolvane-agent/index.ts",
                                          p + "/extensions/zolvane-agent", p),
       ""},
      {"a runner outside extensions",
       ValidateOwnedGlobalAgentRunnerPath(p + "/zolvane-agent/index.ts", p + "/zolvane-agent", p),
       "pi agent runner root \"" + p + "/zolvane-agent\" is not under profile/extensions"},
      {"a sidecar leaf",
       ValidateOwnedGlobalSidecarPath(p + "/extensions/zolvane-hooks-demo/sidecars/commands/x.md",
                                      p + "/extensions/zolvane-hooks-demo/sidecars", p),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Acceptance needs its own branch, because each message starts with the empty string and the
    // prefix check would pass on a refusal.
    if (c.want.empty()) {
      EXPECT_FALSE(c.got) << c.got.Message();
    } else {
      ASSERT_TRUE(c.got);
      EXPECT_EQ(c.got.Message().rfind(c.want, 0), 0u) << c.got.Message();
    }
  }
  // Both profiles count as global even while the override is active, but a project's own .pi
  // folder does not.
  for (const auto& [path, want] : std::vector<std::pair<std::string, bool>>{
           {p + "/x", true}, {d + "/skills", true}, {project() + "/.pi/x", false}}) {
    auto in = IsGlobalCodingAgentPath(path);
    ASSERT_TRUE(in.ok()) << in.error().Message();
    EXPECT_EQ(*in, want) << path;
  }
  // A relative path is an error and not a plain false, so a caller cannot mistake it for a path
  // outside the profiles.
  auto relative = IsGlobalCodingAgentPath("a/b");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(), "path is not absolute: \"a/b\"");
}

}  // namespace
}  // namespace zv::pi
