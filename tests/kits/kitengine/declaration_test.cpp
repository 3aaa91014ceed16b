// What each built-in runtime's prepared install declares before it writes
// (its output roots) is what the install then writes into a project: every
// declared root is there afterwards, and every file the install left outside
// the lifecycle records lies below a declared root (Codex's role files,
// config.toml, hook files, AGENTS.md and plugin catalog among them; Claude
// Code's settings.json its hooks are merged into; OMP's and OpenCode's
// project AGENTS.md its rules are a section of). Two kits: agents and a
// skill, and the example kit, which ships every kind of part. A project
// whose path holds a blank is covered too. Each install runs a runtime's
// writers once.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "adapters/framework/emitruns.h"
#include "adapters/framework/runtimes.h"
#include "base/ctx/context.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/run.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::WriteFile;

// The demo kit: agents and a skill, or the example kit's every part.
void WriteDemoKit(const std::string& kits, bool example) {
  if (example) {
    fs::create_directories(kits);
    fs::copy(zv::testing::SourceDir() + "/examples/kits/repo-guide", kits + "/demo",
             fs::copy_options::recursive);
    std::string yaml = zv::testing::ReadFile(kits + "/demo/kit.yaml");
    const std::string name = "name: repo-guide";
    yaml.replace(yaml.find(name), name.size(), "name: demo");
    WriteFile(kits + "/demo/kit.yaml", yaml);
    return;
  }
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  agents:\n    - {path: agents/reviewer.md}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n");
  WriteFile(kits + "/demo/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews changes\ntools: Read\n---\nReview.\n");
  WriteFile(kits + "/demo/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: Greets\n---\nSay hello.\n");
  WriteFile(kits + "/demo/skills/hello/refs/more.md", "More.\n");
}

TEST(PreparedDeclarations, EveryRuntimeWritesBelowTheRootsItDeclared) {
  int compared = 0;
  std::set<std::string> counted;
  for (const bool example : {false, true}) {
    for (const char* folder : {"project", "my project"}) {
      for (const framework::Runtime& rt : framework::Runtimes()) {
        const std::string id(rt.info.id);
        SCOPED_TRACE(id + (example ? " with the example kit" : "") + " into " + folder);
        zv::testing::ScopedHome home;
        const std::string kits = home.home() + "/kits";
        WriteDemoKit(kits, example);
        const std::string project = home.home() + "/" + folder;
        fs::create_directories(project);
        fs::create_directories(home.zolvane_home());

        InstallRequest p;
        p.kitName = "demo";
        p.kitsDir = kits;
        p.targets = {id};
        p.yes = true;
        p.baseDir = project;
        const int runs = framework::EmitterRuns(id);
        auto r = RunInstall(ctx::Context::Background(), p);
        // A runtime that takes no project install of this kit declares nothing
        // to compare.
        if (!r.ok()) continue;
        const int ran = framework::EmitterRuns(id) - runs;
        EXPECT_LE(ran, 1);
        if (ran == 1) counted.insert(id);
        const std::vector<std::string>& roots = r->preparedOutputRoots;
        for (const std::string& root : roots) EXPECT_TRUE(fs::exists(root)) << root;
        if (roots.empty()) continue;
        std::set<std::string> outside;
        for (const auto& e : fs::recursive_directory_iterator(project)) {
          if (!e.is_regular_file()) continue;
          const std::string path = e.path().string();
          if (strutil::Contains(path, "/.zolvane/")) continue;
          bool below = false;
          for (const std::string& root : roots)
            below = below || pathx::Clean(path) == pathx::Clean(root) ||
                    strutil::HasPrefix(path, pathx::Clean(root) + "/");
          if (!below) outside.insert(path.substr(project.size() + 1));
        }
        EXPECT_EQ(outside, std::set<std::string>());
        ++compared;
      }
    }
  }
  // Claude Code and the runtimes that declare roots, in both folders.
  EXPECT_GE(compared, 8);
  for (const char* id : {"claude-code", "codex", "pi"}) EXPECT_EQ(counted.count(id), 1u) << id;
}

}  // namespace
}  // namespace zv::kitengine
