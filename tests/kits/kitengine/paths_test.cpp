// Install paths, the plugin root rules, destinations and the --out check.
#include "kits/kitengine/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::kitengine {
namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

namespace fs = std::filesystem;

// Calls the path functions with chosen inputs and compares the returned path or the error text in
// full. The tests that read the environment put a ScopedHome in place first and then set or clear
// ZOLVANE_PLUGIN_DIR; the adapter and destination tables pass their inputs as plain arguments. The
// guard class sets that variable for one scope and removes it on exit, so the root of one table
// row does not reach the next. Expected messages include the prefixes added by outer layers, so
// rewording any layer shows up here.
class PluginDirEnv {
 public:
  explicit PluginDirEnv(const std::string& v) { setenv("ZOLVANE_PLUGIN_DIR", v.c_str(), 1); }
  // The variable is removed, not put back to an earlier value, so code after the guard's scope
  // sees it unset.
  ~PluginDirEnv() { unsetenv("ZOLVANE_PLUGIN_DIR"); }
};

TEST(ResolveInstallPath, DefaultRootAndVariable) {
  ScopedHome home;
  // A value inherited from the shell would decide the root and hide the default.
  unsetenv("ZOLVANE_PLUGIN_DIR");
  auto p = ResolveInstallPath("torvik");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p.value(), home.home() + "/.claude/plugins/zv-torvik");

  TempDir root;
  // The root ends in a slash on purpose: the expected path still has a single slash between
  // plugins and zv-torvik. The guard stays until the test ends, so the empty name below is also
  // resolved under this root.
  PluginDirEnv env(root.path() + "/plugins/");
  auto q = ResolveInstallPath("torvik");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q.value(), root.path() + "/plugins/zv-torvik");

  // An empty name fails even though the root is usable. The sentinel is checked as well as the
  // text, since callers can match on either.
  auto empty = ResolveInstallPath("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(errors::Is(empty.error(), ErrEmptyKitName()));
  EXPECT_EQ(empty.error().Message(), "install_path: kit name must not be empty");
}

// Without ZOLVANE_PLUGIN_DIR the plugin root is the Claude home's plugins
// folder, wherever ZOLVANE_CLAUDE_HOME puts that home; the variable still
// wins over both.
TEST(ResolveInstallPath, DefaultRootFollowsTheClaudeHome) {
  ScopedHome home;
  unsetenv("ZOLVANE_PLUGIN_DIR");
  // This folder differs from the default home/.claude, so a resolver that ignored
  // ZOLVANE_CLAUDE_HOME would return another path and fail.
  const std::string claude = home.home() + "/alt/.claude";
  setenv("ZOLVANE_CLAUDE_HOME", claude.c_str(), 1);
  auto p = ResolveInstallPath("torvik");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p.value(), claude + "/plugins/zv-torvik");

  TempDir root;
  // ZOLVANE_CLAUDE_HOME is still set here, so the result shows which variable wins and not merely
  // that this one is read.
  PluginDirEnv env(root.path());
  auto q = ResolveInstallPath("torvik");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q.value(), root.path() + "/zv-torvik");
}

TEST(ResolveInstallPath, RefusedPluginRoots) {
  ScopedHome home;
  TempDir dir;
  fs::create_directories(dir.Join("real"));
  fs::create_symlink(dir.Join("real"), dir.Join("link"));
  WriteFile(dir.Join("file"), "x");
  struct Case {
    std::string root;
    std::string message;
  };
  // Paths are quoted with escapes in the messages: the root ending in /a\..\b is reported with
  // each backslash doubled. In the last row the root is file/plugins, but the message names file,
  // the existing entry that is not a directory.
  const std::vector<Case> cases = {
      {"rel/plugins", "install_path: resolve plugin root: plugin root must be absolute: \"rel/plugins\""},
      {dir.path() + "/a/../b",
       "install_path: resolve plugin root: plugin root traversal is not allowed: \"" + dir.path() +
           "/a/../b\""},
      {dir.path() + "/a\\..\\b",
       "install_path: resolve plugin root: plugin root traversal is not allowed: \"" + dir.path() +
           "/a\\\\..\\\\b\""},
      {dir.Join("link"),
       "install_path: resolve plugin root: plugin root must not itself be a symlink or junction: "
       "\"" + dir.Join("link") + "\""},
      {dir.Join("file/plugins"),
       "install_path: resolve plugin root: plugin root is not a directory: \"" + dir.Join("file") +
           "\""},
  };
  for (const Case& c : cases) {
    // The guard lives for one iteration, so each row starts from its own root.
    PluginDirEnv env(c.root);
    auto p = ResolveInstallPath("torvik");
    ASSERT_FALSE(p.ok()) << c.root;
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

// The link is a parent of the requested root, not the root itself. The existing part, link,
// resolves to real, and the missing a/b is appended, giving real/a/b.
TEST(CanonicalInstallPluginRoot, MissingRootResolvesThroughAncestor) {
  TempDir dir;
  fs::create_directories(dir.Join("real"));
  fs::create_symlink(dir.Join("real"), dir.Join("link"));
  // The temporary folder may itself lie behind a link, so the expected value is made canonical
  // too.
  const std::string real = fs::canonical(dir.Join("real")).string();
  auto c = CanonicalInstallPluginRoot(dir.Join("link/a/b"), true);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c.value(), real + "/a/b");
  // The default root may itself be a link; it is resolved.
  auto d = CanonicalInstallPluginRoot(dir.Join("link"), false);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d.value(), real);
}

// Project paths carry the zv- prefix for claude-code and for an empty runtime, but not for codex.
// Global paths use the plain kit name below adapters/<runtime>, with an empty runtime taken as
// claude-code. An empty product home falls back to /u/.zolvane, and a relative one is kept as
// given: rel-home yields rel-home/adapters/claude-code/torvik.
TEST(ResolveAdapterInstallPathFromPaths, Table) {
  struct Case {
    std::string runtime;
    bool global;
    std::string product_home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"codex", false, "", "/proj/torvik"},
      {"claude-code", false, "", "/proj/zv-torvik"},
      {"", false, "", "/proj/zv-torvik"},
      {"codex", true, "", "/u/.zolvane/adapters/codex/torvik"},
      {"claude-code", true, "/zh", "/zh/adapters/claude-code/torvik"},
      {"", true, "rel-home", "rel-home/adapters/claude-code/torvik"},
  };
  for (const Case& c : cases) {
    auto got = ResolveAdapterInstallPathFromPaths("torvik", c.runtime, c.global, "/proj", "/u",
                                                  c.product_home);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.want) << c.runtime << " global=" << c.global;
  }
  // The project lifecycle folder uses the plain kit name, while the project install path for the
  // same runtime is /proj/zv-torvik.
  EXPECT_EQ(ResolveProjectAdapterLifecyclePath("/proj", "claude-code", "torvik"),
            "/proj/.zolvane/adapters/claude-code/torvik");
}

TEST(ResolveInstallDestination, Table) {
  struct Case {
    std::vector<std::string> targets;
    bool global, build, plugin;
    std::string want;  // "!" + message for a failure
  };
  // The first row breaks two rules at once, build with plugin and plugin without claude-code; its
  // message shows that the build rule is tested first.
  const std::vector<Case> cases = {
      {{"codex"}, false, true, true, "!plugin mode applies only to installs"},
      {{"codex"}, false, false, true, "!plugin mode requires the claude-code target"},
      {{"codex"}, false, true, false, "build"},
      {{"codex"}, true, false, false, ""},
      {{"codex", "claude-code"}, true, false, true, "claude-plugin-global"},
      {{"claude-code"}, false, false, true, "claude-plugin-project"},
      {{"claude-code"}, true, false, false, "claude-native-global"},
      {{"claude-code"}, false, false, false, "claude-native-project"},
  };
  for (const Case& c : cases) {
    auto got = ResolveInstallDestination(c.targets, c.global, c.build, c.plugin);
    // An empty want is a success whose destination has an empty name, as for codex alone with
    // global set. Only a leading "!" stands for a failure.
    if (!c.want.empty() && c.want[0] == '!') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(runtimeinfo::DestinationName(got.value()), c.want);
    }
  }
}

// A native project install has two different roots, .claude and the lifecycle folder, while a
// plugin project install gets the same folder for both.
TEST(ResolveInstallRoots, ProjectDestinations) {
  auto native =
      ResolveInstallRoots("torvik", "claude-code", runtimeinfo::Destination::kNativeProject, "/p");
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(native.value().first, "/p/.claude");
  EXPECT_EQ(native.value().second, "/p/.zolvane/adapters/claude-code/torvik");
  auto plugin =
      ResolveInstallRoots("torvik", "claude-code", runtimeinfo::Destination::kPluginProject, "/p");
  ASSERT_TRUE(plugin.ok());
  EXPECT_EQ(plugin.value().first, "/p/zv-torvik");
  EXPECT_EQ(plugin.value().second, "/p/zv-torvik");
  auto codex = ResolveInstallRoots("torvik", "codex", runtimeinfo::Destination::kNone, "/p");
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex.value().first, "/p/torvik");
}

// With global set, claude-code decides the path even when listed second; without it in the list
// the first target does. Without global the base is /p and the name has the zv- prefix, though
// neither target is claude-code.
TEST(ResolveInstallPathWithBase, GlobalBaseFollowsClaudeCodeElseFirstTarget) {
  ScopedHome home;
  auto a = ResolveInstallPathWithBase("torvik", {"codex", "cursor"}, true, "");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), home.zolvane_home() + "/adapters/codex/torvik");
  auto b = ResolveInstallPathWithBase("torvik", {"codex", "claude-code"}, true, "");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), home.zolvane_home() + "/adapters/claude-code/torvik");
  auto c = ResolveInstallPathWithBase("torvik", {"codex", "cursor"}, false, "/p");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value(), "/p/zv-torvik");
}

TEST(ValidateOutDirForOS, DriveRelativeOnlyOnWindows) {
  // A bare drive, a drive with a name and a lower-case letter all count as drive-relative.
  for (const char* bad : {"C:", "C:dist", "z:out"}) {
    Error e = ValidateOutDirForOS("windows", bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_NE(e.Message().find("is drive-relative"), std::string::npos);
  }
  EXPECT_EQ(ValidateOutDirForOS("windows", "C:dist").Message(),
            "--out \"C:dist\" is drive-relative: Windows resolves it against the current directory "
            "on drive C:, not the drive root. If you typed backslashes in Git Bash or another "
            "POSIX shell, the shell removed them; quote the path (--out 'C:\\...') or use forward "
            "slashes (--out C:/...)");
  // A slash of either kind after the colon makes the path absolute, and 1:x does not start with a
  // drive letter.
  for (const char* ok : {"C:\\dist", "C:/dist", "dist", "\\\\server\\share", "1:x"}) {
    EXPECT_FALSE(ValidateOutDirForOS("windows", ok)) << ok;
  }
  // On Linux the same text is an ordinary file name.
  EXPECT_FALSE(ValidateOutDirForOS("linux", "C:dist"));
}

TEST(ContainsParentTraversal, EitherSeparator) {
  EXPECT_TRUE(ContainsParentTraversal("/a/../b"));
  EXPECT_TRUE(ContainsParentTraversal("C:\\a\\..\\b"));
  // Only a whole component equal to two dots counts; ..b is a normal name.
  EXPECT_FALSE(ContainsParentTraversal("/a/..b/c"));
}

}  // namespace
}  // namespace zv::kitengine
