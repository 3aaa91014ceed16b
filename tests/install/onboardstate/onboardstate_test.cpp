/*
 * Checks the decisions taken before and during onboarding: whether setup is answered, whether a
 * saved sign-in can go on working, which folders may take a project install, and whether a kit is
 * already there. Most tests walk a table of inputs with the expected answer, and print the inputs
 * on a mismatch so the failing row can be found. The answers come from a config value, from files
 * under a temporary home or folder, or from an environment lookup passed in, so the Windows path
 * rules run on other systems too. No test relies on files left by another.
 */
#include "install/onboardstate/onboardstate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "secrets/auth/store.h"
#include "support/testenv.h"

namespace zv::onboardstate {
namespace {

namespace fs = std::filesystem;

// Both values must hold something other than white space. The word "none" is an answer like any
// other, so a user who declined both still counts as set up, while "codex" with a kit of " \t"
// does not. Line feeds around a value do no harm: "\ncodex " with " velcana\n" passes.
TEST(SetupComplete, NeedsBothTheAdapterListAndTheKit) {
  struct Case {
    std::string adapters, kit;
    bool want;
  } cases[] = {
      {"claude-code", "torvik", true}, {"none", "none", true},      {"  ", "torvik", false},
      {"", "torvik", false},           {"codex", " \t", false},     {"codex", "", false},
      {"\ncodex ", " velcana\n", true},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Adapters.Enabled = c.adapters;
    cfg.Kit.Default = c.kit;
    EXPECT_EQ(SetupComplete(cfg), c.want) << "[" << c.adapters << "] [" << c.kit << "]";
  }
}

// A token alone is enough only for methods without a special rule, such as "sso". With "api_key"
// the key file must exist and be non-blank, and with "email_otp" the refresh token must be
// non-blank. A key file does not make up for a missing refresh token, as the "zk-1" row with email
// shows.
TEST(SessionUsable, EachSignInMethodNeedsWhatRenewsIt) {
  struct Case {
    std::string name;
    std::string token, refresh, method;
    bool save_session;
    std::string api_key;  // "" leaves the key file absent
    bool want;
  } cases[] = {
      {"no session", "", "", "", false, "", false},
      {"api key with its file", "tok", "", "api_key", true, "zk-1", true},
      {"api key without its file", "tok", "", "api_key", true, "", false},
      {"api key file blank", "tok", "", "api_key", true, " \n", false},
      {"email with refresh token", "tok", "ref", "email_otp", true, "", true},
      {"email without refresh token", "tok", "", "email_otp", true, "zk-1", false},
      {"email refresh token blank", "tok", "  ", "email_otp", true, "", false},
      {"other method with a token", "tok", "", "sso", true, "", true},
  };
  for (const Case& c : cases) {
    // A new home for each row keeps a session or key file written by one row from changing the
    // answer of the next.
    zv::testing::ScopedHome home;
    auth::Store st = auth::DefaultStore().value();
    // The "no session" row skips the save, so the store is asked about a document that does not
    // exist.
    if (c.save_session) {
      auth::Session s;
      s.Token = c.token;
      s.RefreshToken = c.refresh;
      s.AuthMethod = c.method;
      // The returned error tests true on failure. ASSERT leaves the whole test here, because the
      // check further down means nothing without the saved session.
      ASSERT_FALSE(st.SaveCLI(s)) << c.name;
    }
    if (!c.api_key.empty()) {
      // A blank key cannot be saved through the store; write the file.
      fs::create_directories(fs::path(st.APIKeyPath()).parent_path());
      zv::testing::WriteFile(st.APIKeyPath(), c.api_key);
    }
    EXPECT_EQ(SessionUsable(st), c.want) << c.name;
  }
}

// A session document that is not valid JSON gives a plain false; the caller gets no exception or
// error to handle.
TEST(SessionUsable, AnUnreadableDocumentIsNotUsable) {
  zv::testing::ScopedHome home;
  auth::Store st = auth::DefaultStore().value();
  fs::create_directories(fs::path(st.Path).parent_path());
  zv::testing::WriteFile(st.Path, "{not json");
  EXPECT_FALSE(SessionUsable(st));
}

// A fit folder exists, is a directory, and is neither the root nor the user's home. The home is
// compared after normalising, so a trailing slash or "/code/.." does not get round it, and without
// regard to case. An empty home switches off only the home rule: "/." is still refused as the
// root.
TEST(IsProject, FoldersFitForAProjectInstall) {
  zv::testing::TempDir t;
  const std::string home = t.Join("Home");
  fs::create_directories(home + "/code/app");
  zv::testing::WriteFile(t.Join("file.txt"), "x");
  struct Case {
    std::string dir, user_home;
    bool want;
  } cases[] = {
      {home + "/code/app", home, true},
      {home + "/code", home + "/", true},
      {home, home, false},
      {home + "/", home, false},
      {home + "/code/..", home, false},
      {t.Join("home"), home, false},  // missing, and the home in another case
      {home, t.Join("HOME"), false},  // the home in another case
      {home + "/code/app", "", true},
      {t.Join("file.txt"), home, false},
      {t.Join("missing"), home, false},
      {"", home, false},
      {"/", home, false},
      {"/.", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsProject(c.dir, c.user_home), c.want) << c.dir << " home " << c.user_home;
}

// With the working folder set to the temporary one, "proj" becomes a subfolder of the given home
// and is accepted, while "." becomes that home and is refused.
TEST(IsProject, RelativeFoldersAreTakenFromTheWorkingFolder) {
  zv::testing::TempDir t;
  fs::create_directories(t.Join("proj"));
  // The working folder belongs to the whole process. Both answers are stored first and the folder
  // is put back before anything is checked, so later tests and the removal of the temporary folder
  // are not affected.
  const fs::path before = fs::current_path();
  fs::current_path(t.path());
  const bool rel = IsProject("proj", t.path());
  const bool here = IsProject(".", t.path());
  fs::current_path(before);
  EXPECT_TRUE(rel);
  EXPECT_FALSE(here);  // "." is the home given
}

// On Windows a path is a system folder if it is a drive root, or equals or lies below a known
// root. Matching stops at folder borders, so "C:\WindowsApps" and "C:\Program FilesX" are outside.
// On other systems just "/" itself counts, and "//" does not.
TEST(SystemDir, WindowsSystemFoldersAndOtherSystems) {
  // The values differ in case, slashes and trailing slash, so they must be normalised like the
  // path. The empty windir must not become a root that covers everything.
  const std::map<std::string, std::string> env = {
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramFiles(x86)", "c:/program files (x86)/"},
      {"SystemRoot", "D:\\WinNT"},
      {"windir", ""},
  };
  // An unset name gives nullopt, while windir gives an empty string, so the two cases stay
  // distinct for the code under test.
  EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string path, os;
    bool want;
  } cases[] = {
      {"C:\\", "windows", true},
      {"c:/", "windows", true},
      {"D:", "windows", true},
      {" e:\\\\ ", "windows", true},
      {"C:\\Windows\\System32", "windows", true},
      {"c:\\WINDOWS", "windows", true},
      {"C:\\WindowsApps", "windows", false},
      {"C:\\Program Files\\Foo", "windows", true},
      {"C:\\Program Files (x86)", "windows", true},
      {"C:\\Program FilesX", "windows", false},
      {"d:\\winnt\\temp", "windows", true},
      {"C:\\Users\\dev\\code", "windows", false},
      {"\\\\server\\share", "windows", false},
      {"/", "linux", true},
      {"/", "darwin", true},
      {"/usr", "linux", false},
      {"C:\\", "linux", false},
      {"//", "linux", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SystemDir(c.path, c.os, lookup), c.want) << c.path << " on " << c.os;
  // Unset variables add nothing: only the drive roots and c:\windows remain.
  EnvLookup none = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_FALSE(SystemDir("C:\\Program Files\\Foo", "windows", none));
  EXPECT_TRUE(SystemDir("C:\\Windows\\Temp", "windows", none));
  // A null lookup is accepted and acts like one that finds nothing, so the built-in c:\windows
  // still matches.
  EXPECT_TRUE(SystemDir("C:\\Windows\\Temp", "windows", nullptr));
}

// Trims, turns slashes into backslashes, lowers the case and drops trailing backslashes. A drive
// root thus becomes "c:" and a lone backslash becomes empty, which callers comparing keys have to
// expect.
TEST(WindowsPathKey, TrimsTurnsSlashesAndLowers) {
  EXPECT_EQ(WindowsPathKey("  C:/Users/Dev/ "), "c:\\users\\dev");
  EXPECT_EQ(WindowsPathKey("C:\\\\"), "c:");
  EXPECT_EQ(WindowsPathKey("\\"), "");
}

TEST(KitPresent, LooksForTheInstallRecordsInTheLifecycleFolder) {
  zv::testing::TempDir t;
  const std::string proj = t.Join("proj");
  const std::string home = t.Join("zvhome");
  // Records lie under adapters, then target, then kit, then .zolvane. A project has an extra
  // .zolvane folder before adapters, while the global home has none.
  const std::string project_records = proj + "/.zolvane/adapters/claude-code/torvik/.zolvane";
  const std::string global_records = home + "/adapters/codex/velcana/.zolvane";
  fs::create_directories(project_records);
  fs::create_directories(global_records);
  zv::testing::WriteFile(project_records + "/native-skill-paths.json", "{}");
  // A dangling link counts: existence is all that is asked.
  ASSERT_EQ(::symlink("gone.json", (global_records + "/install-manifest.json").c_str()), 0);

  // Kit and target are trimmed before the path is built, and an empty one gives false. The global
  // flag picks the base folder, and just that base needs to be non-empty: an empty project is fine
  // with global set, an empty home is not.
  struct Case {
    std::string project, home, kit, target;
    bool global, want;
  } cases[] = {
      {proj, home, "torvik", "claude-code", false, true},
      {proj, home, " torvik ", "\tclaude-code", false, true},
      {proj, home, "torvik", "codex", false, false},
      {proj, home, "velcana", "claude-code", false, false},
      {"", home, "torvik", "claude-code", false, false},
      {proj, home, "", "claude-code", false, false},
      {proj, home, "torvik", " ", false, false},
      {"", home, "velcana", "codex", true, true},
      {proj, home, "torvik", "claude-code", true, false},  // the project is ignored
      {proj, "", "velcana", "codex", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KitPresent(c.project, c.home, c.kit, c.target, c.global), c.want)
        << c.project << " " << c.kit << " " << c.target << " global=" << c.global;
  // Only the two record files count, not other content of the folder.
  const std::string other = proj + "/.zolvane/adapters/codex/torvik/.zolvane";
  fs::create_directories(other);
  zv::testing::WriteFile(other + "/skills.json", "{}");
  EXPECT_FALSE(KitPresent(proj, home, "torvik", "codex", false));
}

}  // namespace
}  // namespace zv::onboardstate
