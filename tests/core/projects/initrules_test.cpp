// The path rules of project init: discovery, the control plane, the state
// folder checks and the directory flag values.
#include "core/projects/initrules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/errors/error.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::projects {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(InitDiscovery, KeepsManagedRegularFilesInRootOrderAndLeavesTheRestOut) {
  TempDir d;
  // Left out are dependency and cache folders, state and lock files in .zolvane, and paths outside
  // the managed roots, such as README.md and .claude/agents. Of the three .script-audit
  // temporaries only the one numbered 123 goes: the one with eleven digits stays, and so does the
  // one in .zolvane/sub.
  for (const char* rel :
       {".claude/skills/s/SKILL.md", ".claude/skills/s/__pycache__/m.pyc", "kits/k/node_modules/x.js",
        "kits/k/kit.yaml", "kits/k/b/z.md", "kits/k/a.md", ".zolvane/ownership.json",
        ".zolvane/.lock", ".zolvane/script-audit.json", ".zolvane/config.yaml.lock", ".zolvane/.script-audit.123.tmp",
        ".zolvane/.script-audit.12345678901.tmp", ".zolvane/sub/.script-audit.1.tmp",
        ".zolvane/config.yaml", ".claude/agents/a.md", "README.md", ".claude/commands/c.md",
        ".claude/plugins/p/plugin.json", "kits/k/.venv/lib.py"})
    WriteFile(d.Join(rel), "x");
  // A link inside a root is neither recorded nor entered.
  std::filesystem::create_directories(d.Join("outside"));
  WriteFile(d.Join("outside/secret.md"), "s");
  ASSERT_EQ(::symlink(d.Join("outside").c_str(), d.Join("kits/k/linked").c_str()), 0);
  ASSERT_EQ(::symlink(d.Join("outside/secret.md").c_str(), d.Join("kits/k/l.md").c_str()), 0);
  // Opening a pipe that has no writer can block, so the walk has to go by file type and skip it.
  ASSERT_EQ(::mkfifo(d.Join("kits/k/pipe").c_str(), 0600), 0);

  auto found = DiscoverZVFiles(d.path(), "");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // Roots come in a fixed order that is not alphabetical, with .claude/commands after
  // .claude/plugins, while the paths within one root are sorted.
  const std::vector<std::string> want = {
      ".zolvane/.script-audit.12345678901.tmp", ".zolvane/config.yaml",
      ".zolvane/sub/.script-audit.1.tmp",       "kits/k/a.md",
      "kits/k/b/z.md",                          "kits/k/kit.yaml",
      ".claude/plugins/p/plugin.json",          ".claude/commands/c.md",
      ".claude/skills/s/SKILL.md"};
  EXPECT_EQ(*found, want);
}

TEST(InitDiscovery, ALinkedRootContributesNothingAndThePrefixSubtreeIsSkipped) {
  TempDir d;
  WriteFile(d.Join("elsewhere/skill/SKILL.md"), "x");
  std::filesystem::create_directories(d.Join(".claude"));
  // Here the root itself is the link; its target holds a real SKILL.md that must not show up.
  ASSERT_EQ(::symlink(d.Join("elsewhere").c_str(), d.Join(".claude/skills").c_str()), 0);
  WriteFile(d.Join(".zolvane/state/projects.json"), "{}");
  WriteFile(d.Join(".zolvane/statefile"), "x");
  WriteFile(d.Join(".zolvane/project.yaml"), "x");
  // The prefix matches whole path parts: state/projects.json is skipped, while statefile, which
  // only begins with the same letters, stays.
  auto found = DiscoverZVFiles(d.path(), ".zolvane/state");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, (std::vector<std::string>{".zolvane/project.yaml", ".zolvane/statefile"}));
  auto all = DiscoverZVFiles(d.path(), ".zolvane");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST(InitExclusion, DropsTemporariesDependenciesAndTheControlPlane) {
  // The result is a predicate over path text, and this test creates no files. Case is ignored, so
  // .ZOLVANE/.SCRIPT-AUDIT.99.TMP matches, but a name with no digits between the dots does not.
  auto ex = InitExclusion(".zolvane/home");
  struct Case {
    const char* rel;
    bool excluded;
  } cases[] = {
      {".zolvane/.script-audit.1.tmp", true},
      {".ZOLVANE/.SCRIPT-AUDIT.99.TMP", true},
      {".zolvane/.script-audit..tmp", false},
      {"kits/k/node_modules/a.js", true},
      {".claude/skills/s/venv/x", true},
      {".claude/skills", false},
      {"docs/node_modules/a.js", false},  // not below a managed root
      {".zolvane/home", true},
      {".zolvane/home/x", true},
      {".zolvane/homely", false},
      {"kits/k/SKILL.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ex(c.rel), c.excluded) << c.rel;
}

// Values are trimmed and cleaned before they are judged: in a/../../x the first .. cancels a and
// the second leaves the project. Backslashes become slashes in a relative value, but one with a
// drive letter is kept as typed.
TEST(InitDirFlags, CleansAndRefusesValues) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: refused
    const char* msg;
  } cases[] = {
      {"notes", "notes", ""},
      {"docs\\guide\\", "docs/guide", ""},
      {"./", ".", ""},
      {"  a//b/./c  ", "a/b/c", ""},
      {"C:\\Plans", "C:\\Plans", ""},
      {"C:notes", "C:notes", ""},
      {"/srv/docs", "/srv/docs", ""},
      {"  ", nullptr, "init: --docs-dir must not be empty"},
      {"../x", nullptr, "init: --docs-dir \"../x\" escapes the project directory"},
      {"a/../../x", nullptr, "init: --docs-dir \"a/../../x\" escapes the project directory"},
      {".ZOLVANE/plans", nullptr,
       "init: --docs-dir must not point inside the Zolvane-owned .zolvane directory"},
  };
  for (const Case& c : cases) {
    auto r = CleanAndValidateDirFlag("docs-dir", c.raw);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.error().Message(), c.msg);
      // A refusal also carries exit code 2.
      EXPECT_EQ(errors::ExitCode(r.error()), std::optional<int>(2));
    } else {
      ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.raw;
    }
  }
  // The explicit length keeps the NUL; built from the literal alone, the view would end after the
  // first letter.
  auto nul = CleanAndValidateDirFlag("plans-dir", std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Message(), "init: --plans-dir must not contain a NUL byte");
  // This function takes the value first and the flag name second. An empty value means the flag
  // was not given, which is no error, whereas a blank one in the table is refused.
  auto unset = CleanFlagIfSet("", "docs-dir");
  ASSERT_TRUE(unset.ok());
  EXPECT_FALSE(unset->set);
}

TEST(InitDirFlags, OneWarningForAnyRootedValue) {
  EXPECT_TRUE(DirFlagWarnings("notes", "plans").empty());
  EXPECT_EQ(DirFlagWarnings("/srv/docs", "").size(), 1u);
  // Two rooted values still give one warning, not one each.
  EXPECT_EQ(DirFlagWarnings("/srv/docs", "C:\\Plans").size(), 1u);
}

TEST(InitStatePaths, RefusesALinkedStateFolderAndAnIrregularManifest) {
  TempDir d;
  // A project without a state folder passes the check.
  EXPECT_FALSE(ValidateOwnershipStatePath(d.path()));
  std::filesystem::create_directories(d.Join("real"));
  // The target is a real folder and the link is refused all the same, so the check looks at the
  // link itself.
  ASSERT_EQ(::symlink(d.Join("real").c_str(), d.Join(".zolvane").c_str()), 0);
  Error linked = ValidateOwnershipStatePath(d.path());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked.Message(),
            d.Join(".zolvane") + " must be a real directory, not a symlink or special file");

  TempDir e;
  std::filesystem::create_directories(e.Join(".zolvane/ownership.json"));
  Error dir = ValidateOwnershipStatePath(e.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir.Message(),
            e.Join(".zolvane/ownership.json") + " must be a regular file, not a symlink or special file");
  // DirHasManifest asks only whether the name exists, so even a folder counts; its kind is judged
  // by the check above.
  auto has = DirHasManifest(e.path());
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
}

TEST(InitControlPlane, FindsTheHomeInsideTheStateFolder) {
  ScopedHome home;
  ScopedEnv env;
  TempDir proj;
  // Elsewhere: no prefix.
  env.Set("ZOLVANE_HOME", home.zolvane_home());
  auto none = ZolvaneControlPlanePrefix(proj.path());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(*none, "");
  // The project at the user's home with the default product home.
  env.Unset("ZOLVANE_HOME");
  // With ZOLVANE_HOME unset, the product home falls back to .zolvane below HOME, which is now the
  // project's own state folder.
  env.Set("HOME", proj.path());
  std::filesystem::create_directories(proj.Join(".zolvane"));
  auto at_home = ZolvaneControlPlanePrefix(proj.path());
  ASSERT_TRUE(at_home.ok()) << at_home.error().Message();
  EXPECT_EQ(*at_home, ".zolvane");
  // A product home below the state folder, spelled through a link and a
  // missing tail.
  std::filesystem::create_directories(proj.Join(".zolvane/State"));
  // Only State exists, not inner. The answer keeps the missing part and the capital S.
  env.Set("ZOLVANE_HOME", proj.Join(".zolvane/State/inner"));
  auto nested = ZolvaneControlPlanePrefix(proj.path());
  ASSERT_TRUE(nested.ok()) << nested.error().Message();
  EXPECT_EQ(*nested, ".zolvane/State/inner");
  TempDir other;
  ASSERT_EQ(::symlink(proj.Join(".zolvane").c_str(), other.Join("alias").c_str()), 0);
  // The alias leads to the project's .zolvane, so the prefix can only be found once the link is
  // resolved.
  env.Set("ZOLVANE_HOME", other.Join("alias/State"));
  auto via_link = ZolvaneControlPlanePrefix(proj.path());
  ASSERT_TRUE(via_link.ok()) << via_link.error().Message();
  EXPECT_EQ(*via_link, ".zolvane/State");
}

TEST(InitControlPlane, RelativeContainment) {
  EXPECT_TRUE(IsContainedInitRel("."));
  EXPECT_TRUE(IsContainedInitRel("a/b"));
  // An ordinary name may start with two dots; only a whole .. part leaves the project.
  EXPECT_TRUE(IsContainedInitRel("..a"));
  EXPECT_FALSE(IsContainedInitRel(".."));
  EXPECT_FALSE(IsContainedInitRel("../a"));
  EXPECT_FALSE(IsContainedInitRel("/a"));
  EXPECT_EQ(ProjectZolvanePrefix("."), ".zolvane");
  EXPECT_EQ(ProjectZolvanePrefix("a\\b"), ".zolvane/a/b");
  // What lies below the first path, here h, is put after .zolvane. A path elsewhere gives an empty
  // prefix, the same answer as for a home outside the project.
  EXPECT_EQ(InitRelContainmentPrefix("/p/.zolvane", "/p/.zolvane/h"), ".zolvane/h");
  EXPECT_EQ(InitRelContainmentPrefix("/p/.zolvane", "/q/h"), "");
}

}  // namespace
}  // namespace zv::projects
