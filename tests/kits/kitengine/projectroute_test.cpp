// The refusal of project routes that land on the user-level install.
#include "kits/kitengine/projectroute.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/errors/error.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

// Builds a home and a project on disk for each case, makes them collide through the folder choice,
// a link or an environment variable, and checks that the route is refused with the right reason.
// The expected texts hold {home} and {proj}, which are filled in once the temporary paths exist.
// Install, refresh and uninstall refusals share the exit code 6, while the advice at the end of
// the message depends on the operation. One ordinary project shows that separate folders pass.
const char kPrefix[] = "project route resolves to the user-level install: ";

TEST(RefuseProjectRoute, CollisionsAndTheirReasons) {
  struct Case {
    const char* name;
    // Lays out the project (given the home and the project) and returns the
    // project folder to check.
    std::function<std::string(const std::string&, const std::string&, ScopedEnv&)> setup;
    std::vector<std::string> targets;
    std::string expect_text;  // "" means no refusal
  };
  // A text ending in "; " pins the reason and leaves the advice after it open; the first row
  // spells the advice out. In that row both targets would collide in the home folder, and the
  // message names claude-code because it is listed first.
  const std::vector<Case> cases = {
      {"home folder, first target wins",
       [](const std::string& home, const std::string&, ScopedEnv&) { return home; },
       {"claude-code", "codex"},
       std::string(kPrefix) + "project directory {home} is your home directory, which holds the "
                              "user-level claude-code install; a project install or refresh there "
                              "would rewrite the user-level install. Re-run with --global (`zv kit "
                              "init torvik --global` or `zv kit refresh torvik --global`) to manage "
                              "the user-level install, or run from a project directory other than "
                              "your home directory"},
      {"home folder, codex only",
       [](const std::string& home, const std::string&, ScopedEnv&) { return home; },
       {"codex"},
       std::string(kPrefix) + "project Codex runtime is the user Codex home: project directory "
                              "{home} is your home directory, which holds the user-level codex "
                              "install; "},
      {"product home is the project's .zolvane",
       [](const std::string&, const std::string& proj, ScopedEnv& env) {
         // Only the environment links the two here: the project's own metadata folder is declared
         // to be the global home, without any link on disk.
         env.Set("ZOLVANE_HOME", proj + "/.zolvane");
         return proj;
       },
       {"cursor"},
       std::string(kPrefix) + "project metadata directory {proj}/.zolvane is the global Zolvane "
                              "home; "},
      {"project .codex linked to the Codex home",
       [](const std::string& home, const std::string& proj, ScopedEnv&) {
         fs::create_directories(home + "/.codex");
         fs::create_symlink(home + "/.codex", proj + "/.codex");
         return proj;
       },
       {"claude-code", "codex"},
       std::string(kPrefix) + "project Codex runtime is the user Codex home: project Codex root "
                              "{proj}/.codex is the user Codex home; "},
      {"Codex home named through a link to the project, neither .codex made yet",
       [](const std::string& home, const std::string& proj, ScopedEnv& env) {
         // The link exists but .codex does not on either side, so the two paths can only be
         // matched by resolving the existing parent: home/proj-link/.codex becomes proj/.codex.
         fs::create_symlink(proj, home + "/proj-link");
         env.Set("CODEX_HOME", home + "/proj-link/.codex");
         return proj;
       },
       {"claude-code", "pi", "codex"},
       std::string(kPrefix) + "project Codex runtime is the user Codex home: project Codex root "
                              "{proj}/.codex is the user Codex home; "},
      {"project .claude linked to the Claude home",
       [](const std::string& home, const std::string& proj, ScopedEnv&) {
         fs::create_directories(home + "/.claude");
         fs::create_symlink(home + "/.claude", proj + "/.claude");
         return proj;
       },
       {"claude-code"},
       std::string(kPrefix) + "project Claude Code root {proj}/.claude is the user Claude Code "
                              "home; "},
      {"an ordinary project",
       [](const std::string& home, const std::string& proj, ScopedEnv&) {
         // Both user folders exist but stand apart from the project, so their mere presence must
         // not cause a refusal.
         fs::create_directories(home + "/.claude");
         fs::create_directories(home + "/.codex");
         return proj;
       },
       {"claude-code", "codex", "pi", "cursor"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh home, project and environment. The ScopedEnv is declared last and so
    // is destroyed first, before the home it was layered on.
    ScopedHome home;
    TempDir proj_dir;
    ScopedEnv env;
    const std::string proj = proj_dir.path();
    // The folder to check is the setup's return value, which is the home in the first two rows and
    // the project in the others.
    const std::string checked = c.setup(home.home(), proj, env);
    Error err = RefuseProjectRouteOnGlobalInstall(checked, "torvik", c.targets);
    if (c.expect_text.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    std::string want = c.expect_text;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{home}", home.home()},
                              {"{proj}", proj}}) {
      // Each pass replaces one occurrence until none is left. The value must not contain its own
      // placeholder, or the search would find it again without end.
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    }
    // Only the first want.size() characters are compared, so an expected text is a required
    // beginning.
    EXPECT_EQ(err.Message().substr(0, want.size()), want);
    EXPECT_EQ(errors::ExitCode(err), std::optional<int>(6));
    EXPECT_TRUE(errors::Is(err, ErrProjectRouteOnUserInstall()));
  }
}

TEST(RefuseProjectRoute, UninstallHintAndRelativeProject) {
  ScopedHome home;
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process and so affects every test that runs after this
  // one.
  fs::current_path(home.home());
  // "" and "." are the working folder, here the home folder.
  Error blank = RefuseProjectUninstallOnGlobalInstall("", "torvik", {"claude-code"});
  Error dot = RefuseProjectUninstallOnGlobalInstall(".", "torvik", {"claude-code"});
  // The old folder is put back before the assertions, because a failing ASSERT leaves the function
  // at once.
  fs::current_path(before);
  ASSERT_TRUE(blank);
  ASSERT_TRUE(dot);
  EXPECT_EQ(blank.Message(), dot.Message());
  // The advice names the uninstall command, where the install route suggests init or refresh.
  EXPECT_NE(blank.Message().find("a project uninstall there would remove the user-level install. "
                                 "Re-run with --global (`zv kit uninstall torvik --global`)"),
            std::string::npos)
      << blank.Message();
  EXPECT_EQ(errors::ExitCode(blank), std::optional<int>(6));
}

// With HOME and USERPROFILE unset the user's home cannot be taken from them, yet ZOLVANE_HOME
// still names the product home. The collision between that home and the project's .zolvane has to
// be found without the home folder check.
TEST(RefuseProjectRoute, WithoutUserHomeTheOtherChecksStillRun) {
  ScopedHome home;
  TempDir proj;
  ScopedEnv env;
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  env.Set("ZOLVANE_HOME", proj.path() + "/.zolvane");
  Error err = RefuseProjectRouteOnGlobalInstall(proj.path(), "torvik", {"cursor"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is the global Zolvane home"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace zv::kitengine
