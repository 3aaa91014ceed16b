// A Codex project install that fails after every file is written leaves no
// trace: not a file, not a folder made on the way to one, wherever the
// skills folder was or led to before.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "kits/kitengine/run.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

void WriteKit(const std::string& kits) {
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/alpha/, name: alpha}\n"
            "    - {path: skills/beta/, name: beta}\n");
  WriteFile(kits + "/demo/skills/alpha/SKILL.md", "---\nname: alpha\ndescription: a\n---\nA.\n");
  WriteFile(kits + "/demo/skills/beta/SKILL.md", "---\nname: beta\ndescription: b\n---\nB.\n");
  WriteFile(kits + "/demo/skills/beta/notes/more.md", "more\n");
}

// Every file and folder below the roots, links as their text, with modes.
std::map<std::string, std::string> Snapshot(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  for (const std::string& root : roots) {
    for (auto& [path, data] : zv::testing::TreeContents(root)) {
      struct stat st {};
      ::lstat(path.c_str(), &st);
      out[path] = std::to_string(st.st_mode) + ":" + data;
    }
  }
  return out;
}

TEST(CodexProjectRollback, AFailureAfterTheWritesLeavesNoFileOrFolderBehind) {
  struct Case {
    const char* name;
    bool link;
    std::function<void(const std::string& project, const std::string& elsewhere)> arrange;
  };
  const Case cases[] = {
      {"fresh project", false, [](const std::string&, const std::string&) {}},
      {"the user's own skills folder", false,
       [](const std::string& project, const std::string&) {
         WriteFile(project + "/.agents/skills/mine/SKILL.md", "mine\n");
         WriteFile(project + "/.zolvane/notes.md", "mine\n");
       }},
      {"skills folder that is a link to a folder elsewhere", true,
       [](const std::string& project, const std::string& elsewhere) {
         WriteFile(elsewhere + "/mine/SKILL.md", "mine\n");
         fs::create_directories(project + "/.agents");
         ASSERT_EQ(::symlink(elsewhere.c_str(), (project + "/.agents/skills").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    const std::string kits = home.home() + "/kits";
    const std::string project = home.home() + "/project";
    const std::string elsewhere = home.home() + "/elsewhere";
    WriteKit(kits);
    WriteFile(project + "/.keep", "");
    fs::create_directories(elsewhere);
    c.arrange(project, elsewhere);
    const auto before = Snapshot({project, elsewhere});

    InstallRequest p;
    p.kitName = "demo";
    p.kitsDir = kits;
    p.targets = {"codex"};
    p.baseDir = project;
    {
      zv::testing::ScopedFault fault("kitcmd.install.before-commit=fail");
      auto failed = RunInstall(ctx::Context::Background(), p);
      ASSERT_FALSE(failed.ok());
    }
    EXPECT_EQ(Snapshot({project, elsewhere}), before);

    // The same install without the failure writes the kit: the failure
    // above came after real writes.
    auto done = RunInstall(ctx::Context::Background(), p);
    if (c.link) {
      // Nothing is ever written through a linked skills folder.
      ASSERT_FALSE(done.ok());
      EXPECT_NE(done.error().Message().find("not a real directory"), std::string::npos)
          << done.error().Message();
      EXPECT_EQ(Snapshot({project, elsewhere}), before);
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error().Message();
    EXPECT_TRUE(fs::exists(project + "/.agents/skills/beta/notes/more.md"));
  }
}

}  // namespace
}  // namespace zv::kitengine
