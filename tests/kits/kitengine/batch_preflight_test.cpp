// What the atomic batch's preflight finds for Claude Code targets with the
// real install run: for each kit, in each of the four places a batch puts
// it (a project or the user's home, natively or as a plugin), the output
// roots the batch binds, or the refusal of a kit that cannot be installed;
// and that finding them writes nothing into the homes or the project. The
// status line runs under a stand-in for Node.js that fails a script
// marked to fail its syntax check or its run.
#include "kits/kitengine/batch.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "platform/noderunner/resolve.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;
using V = std::vector<std::string>;

// Node.js as the status line checks call it: `--check <file>` fails for a
// script holding "SYNTAX ERROR", a run fails for one holding "FAIL RUN".
class StandInNode {
 public:
  StandInNode() {
    const std::string path = bin_.Join("node");
    WriteFile(path,
              "#!/bin/sh\n"
              "if [ \"$1\" = --version ]; then echo v20.0.0; exit 0; fi\n"
              "if [ \"$1\" = --check ]; then\n"
              "  if grep -q 'SYNTAX ERROR' \"$2\"; then echo 'SyntaxError: bad'; exit 1; fi\n"
              "  exit 0\n"
              "fi\n"
              "cat >/dev/null\n"
              "if grep -q 'FAIL RUN' \"$1\"; then echo 'Error: the line broke'; exit 3; fi\n"
              "echo line\n");
    ::chmod(path.c_str(), 0755);
    noderunner::Collaborators c;
    c.look_path = [path](const std::string&) -> Result<std::string> { return path; };
    c.fallbacks = [] { return std::vector<std::string>{}; };
    c.validate = [](const std::string&) { return Error(); };
    prev_ = noderunner::SetCollaborators(c);
  }
  ~StandInNode() { noderunner::SetCollaborators(prev_); }

 private:
  testing::TempDir bin_;
  noderunner::Collaborators prev_;
};

struct KitCase {
  const char* name;  // the kit's id
  const char* exports;
  std::map<std::string, std::string> files;
  // The user-level native install's roots below the Claude home; none for
  // a refused kit.
  V homeRoots;
  // The refusal, the same in every place; "" for a kit that installs.
  const char* refusal;
};

const char* kSkill = "---\nname: hello\ndescription: Says hello\n---\nHello.\n";

const KitCase kKits[] = {
    {"plain",
     "  skills:\n    - {path: skills/hello/, name: hello}\n  rules:\n    - {path: rules/terse.md}\n",
     {{"skills/hello/SKILL.md", kSkill}, {"rules/terse.md", "Be terse.\n"}},
     {"rules/terse.md", "skills/hello/SKILL.md"},
     ""},
    {"full",
     "  skills:\n    - {path: skills/hello/, name: hello}\n  hooks:\n"
     "    - {path: hooks/hooks.json}\n    - {path: hooks/stop.cjs}\n  agents:\n"
     "    - {path: agents/helper.md}\n  commands:\n    - {path: commands/ship.md}\n"
     "  scripts:\n    - {path: scripts/tool.cjs}\n  statusline:\n    - {path: line/line.cjs}\n",
     {{"skills/hello/SKILL.md", kSkill},
      {"hooks/hooks.json",
       "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node "
       "${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"}]}]}}"},
      {"hooks/stop.cjs", "process.exit(0);\n"},
      {"agents/helper.md", "---\nname: helper\ndescription: Helps\n---\nHelp.\n"},
      {"commands/ship.md", "---\ndescription: Ships it\n---\nShip.\n"},
      {"scripts/tool.cjs", "console.log('tool');\n"},
      {"line/line.cjs", "process.stdout.write('ok');\n"}},
     {"agents/helper.md", "commands/ship.md", "hooks/.zolvane-runtime.json", "hooks/hooks.json",
      "hooks/stop.cjs", "scripts/tool.cjs", "skills/hello/SKILL.md", "zv-full-statusline.cjs"},
     ""},
    {"blanks",
     "  skills:\n    - {path: skills/with blank/, name: spaced}\n  rules:\n"
     "    - {path: rules/a rule.md}\n",
     {{"skills/with blank/SKILL.md", kSkill}, {"rules/a rule.md", "Keep lines short.\n"}},
     {"rules/a rule.md", "skills/spaced/SKILL.md"},
     ""},
    {"syntaxline", "  statusline:\n    - {path: line/line.cjs}\n",
     {{"line/line.cjs", "SYNTAX ERROR\n"}},
     {},
     "atomic install preflight 0: prepare target projection: init: prepare target \"claude-code\" failed: claude-code emitter: "
     "invalid statusline source \"line/line.cjs\": node --check: exit status 1: SyntaxError: bad"},
    // Only running the written script finds this one.
    {"runline", "  statusline:\n    - {path: line/line.cjs}\n",
     {{"line/line.cjs", "process.exit(3); // FAIL RUN\n"}},
     {},
     "atomic install preflight 0: prepare target projection: init: emit target \"claude-code\" failed: claude-code emitter: "
     "execute projected statusline: exit status 3: Error: the line broke"},
    {"twolines", "  statusline:\n    - {path: line/a.cjs}\n    - {path: line/b.cjs}\n",
     {{"line/a.cjs", "process.stdout.write('a');\n"}, {"line/b.cjs", "process.stdout.write('b');\n"}},
     {},
     "atomic install preflight 0: prepare target projection: init: prepare target \"claude-code\" failed: claude-code emitter: "
     "statusline export must contain exactly one file"},
    // A kit may not ship the runtime marker the install writes, nor a path
    // that a case-blind file system takes for it.
    {"marker", "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/stop.cjs}\n",
     {{"hooks/hooks.json",
       "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node "
       "${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"}]}]}}"},
      {"hooks/stop.cjs", "process.exit(0);\n"}, {"hooks/.zolvane-runtime.json", "{}\n"}},
     {},
     "atomic install preflight 0: prepare target projection: init: emit target \"claude-code\" failed: claude-code emitter: "
     "kit \"marker\" contains reserved generated path \"hooks/.zolvane-runtime.json\""},
    {"foldedmarker", "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/stop.cjs}\n",
     {{"hooks/hooks.json",
       "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node "
       "${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"}]}]}}"},
      {"hooks/stop.cjs", "process.exit(0);\n"}, {"hooks/.Zolvane-Runtime.JSON", "{}\n"}},
     {},
     "atomic install preflight 0: prepare target projection: init: emit target \"claude-code\" failed: claude-code emitter: "
     "kit \"foldedmarker\" contains path \"hooks/.Zolvane-Runtime.JSON\" colliding with "
     "reserved generated path \"hooks/.zolvane-runtime.json\""},
    // Two skills of one name would share one folder and lose one's files.
    {"twins",
     "  skills:\n    - {path: skills/a/, name: same}\n    - {path: skills/b/, name: same}\n",
     {{"skills/a/SKILL.md", kSkill}, {"skills/b/SKILL.md", kSkill}},
     {},
     "atomic install preflight 0: prepare target projection: init: kit \"twins\": skill exports "
     "\"skills/a/\" and \"skills/b/\" both project to skill folder \"skills/same/\"; give each its own name"},
    {"unsafename", "  skills:\n    - {path: skills/a/, name: \"..\"}\n",
     {{"skills/a/SKILL.md", kSkill}},
     {},
     "atomic install preflight 0: prepare target projection: init: prepare target \"claude-code\" "
     "failed: claude-code emitter: unsafe skill name \"..\" in export entry \"skills/a/\""},
};

struct Place {
  const char* name;
  bool global;
  bool plugin;
};
const Place kPlaces[] = {
    {"project", false, false},
    {"user", true, false},
    {"project plugin", false, true},
    {"user plugin", true, true},
};

// The files below root (the product home keeps the folders a run makes).
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [path, body] : testing::TreeContents(root))
    if (body != "<dir>") out[path] = body;
  return out;
}

TEST(KitBatchPreflight, ClaudeCodeFindingsByKitAndPlace) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  testing::TempDir work;
  StandInNode node;
  const std::string kits = work.Join("kits");
  const std::string proj = work.Join("proj");
  const std::string tmp = work.Join("tmp");
  fs::create_directories(tmp);
  fs::create_directories(proj);
  env.Set("TMPDIR", tmp);
  for (const KitCase& k : kKits) {
    WriteFile(kits + "/" + k.name + "/kit.yaml",
              std::string("name: ") + k.name +
                  "\nversion: \"1.0.0\"\ndescription: kit\nexports:\n" + k.exports);
    for (const auto& [path, data] : k.files) WriteFile(kits + "/" + k.name + "/" + path, data);
  }
  const auto home_before = Files(home.home());
  const auto proj_before = testing::TreeContents(proj);
  const std::string claude = home.home() + "/.claude";

  for (const KitCase& k : kKits) {
    for (const Place& place : kPlaces) {
      SCOPED_TRACE(std::string(k.name) + " into " + place.name);
      AtomicKitInstallRequest q;
      q.Kit = k.name;
      q.KitsDir = kits;
      q.Target = "claude-code";
      q.Global = place.global;
      q.ProjectDir = place.global ? "" : proj;
      q.Mode.PluginMode = place.plugin;
      auto roots = PreflightKitRequestsAtomicallyWithOutputRoots(ctx::Context::Background(), {q});
      if (std::string(k.refusal).empty()) {
        ASSERT_TRUE(roots.ok()) << roots.error().Message();
        V want;
        if (place.global && !place.plugin)
          for (const std::string& r : k.homeRoots) want.push_back(claude + "/" + r);
        EXPECT_EQ(*roots, want);
      } else {
        ASSERT_FALSE(roots.ok());
        EXPECT_EQ(roots.error().Message(), k.refusal);
      }
      EXPECT_TRUE(fs::is_empty(tmp)) << "the preflight leaves no temporary folder";
    }
  }
  EXPECT_EQ(Files(home.home()), home_before);
  EXPECT_EQ(testing::TreeContents(proj), proj_before);
}

}  // namespace
}  // namespace zv::kitengine
