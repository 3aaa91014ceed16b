/*
 * Drives the runtime boundary code against real temporary folders, links and renames, so that a
 * reported change comes from the disk. A boundary is opened on a project or on user folders, the
 * test swaps a folder or a link, and Validate or a wrapped runner then has to report the matching
 * sentinel error. The runner tests put a fake program behind the wrapper and count its launches,
 * which shows whether a change was caught before or after the run. The other tests cover path
 * rules and the list of user paths a plugin change touches. An Error that converts to true is a
 * failure, so EXPECT_FALSE on one asserts success.
 */
#include "adapters/claude_code/runtime_boundary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "adapters/claude_code/claudecli_fake.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::FakeClaude;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Temporary folders may sit behind a link, while several expected values are resolved paths. When
// realpath fails, for instance on a missing path, p comes back unchanged and a wrong expectation
// surfaces in the comparison instead.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded. One
// level is made per call, so a parent has to come before its child.
void Mkdir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }
// Arguments follow symlink(2): first what the link points to, then where it is placed.
void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

TEST(CanonicalProjectRuntimeDir, ResolvesLinksAndKeepsMissingFolders) {
  TempDir t;
  const std::string real = Real(t.path());
  Mkdir(t.Join("proj"));
  Link(t.Join("proj"), t.Join("via"));
  WriteFile(t.Join("file"), "x");

  // Both the link and the trailing slash have to go: via/ comes back as the real path of proj.
  auto linked = CanonicalProjectRuntimeDir(t.Join("via") + "/");
  ASSERT_TRUE(linked.ok()) << linked.error().Message();
  EXPECT_EQ(*linked, real + "/proj");

  // Nothing exists here, so the path is handled as text: outer blanks are cut and gone/../gone2
  // folds to gone2. The expected value starts from t.Join and not from real, because links in the
  // parent are left as they are for a missing folder.
  auto missing = CanonicalProjectRuntimeDir("  " + t.Join("gone/../gone2") + " ");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, t.Join("gone2"));
  // A missing folder has a canonical path, but a boundary needs a folder that exists.
  EXPECT_FALSE(OpenProjectRuntimeBoundary(t.Join("gone2")).ok());

  auto file = CanonicalProjectRuntimeDir(t.Join("file"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "project path is not a directory: " + real + "/file");
}

// Moves the open project away and puts an empty folder at the same path. The path text is equal
// before and after, so only the identity of the folder can tell the two apart.
TEST(ProjectRuntimeBoundary, ReplacedProjectFolderIsAChange) {
  TempDir t;
  Mkdir(t.Join("proj"));
  auto b = OpenProjectRuntimeBoundary(t.Join("proj"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_FALSE(b->Validate());
  ASSERT_EQ(::rename(t.Join("proj").c_str(), t.Join("old").c_str()), 0);
  Mkdir(t.Join("proj"));
  Error e = b->Validate();
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrProjectRuntimeChanged()));
  EXPECT_NE(e.Message().find(
                "project runtime ownership: project or ancestor changed during lifecycle operation"),
            std::string::npos);
  b->Close();
  // The folder is still a replaced one here, yet a closed boundary reports that it is unavailable
  // and no longer names the change.
  EXPECT_EQ(b->Validate().Message(), "project runtime ownership: project boundary is unavailable");
}

TEST(ProjectRuntimeBoundary, RelOnlyBelowTheProjectAndNotThroughLinks) {
  TempDir t;
  Mkdir(t.Join("proj"));
  Mkdir(t.Join("outside"));
  Mkdir(t.Join("proj/.claude"));
  Link(t.Join("outside"), t.Join("proj/linked"));
  auto b = OpenProjectRuntimeBoundary(t.Join("proj"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // Paths for Rel are built on the boundary's own spelling of the project, since t.Join may reach
  // the same folder through a link.
  const std::string dir = b->ProjectDir();

  // Only .claude exists; plugins and the file below it do not. Rel still answers, so a path can be
  // checked before it is created.
  auto rel = b->Rel(dir + "/.claude/plugins/installed_plugins.json");
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  EXPECT_EQ(*rel, ".claude/plugins/installed_plugins.json");

  // Four separate reasons to refuse: the project folder itself, a path through a link inside the
  // project, a path in a sibling folder, and a path that is not absolute.
  for (const std::string& bad : {dir, dir + "/linked/x", Real(t.Join("outside")) + "/x",
                                 std::string(".claude/settings.json")}) {
    SCOPED_TRACE(bad);
    auto r = b->Rel(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind("project runtime ownership: unsafe path \"", 0), 0u)
        << r.error().Message();
  }
}

TEST(EnsureProjectRuntimePathSafe, RefusesLinksAndEscapes) {
  TempDir t;
  const std::string p = t.Join("proj");
  Mkdir(p);
  Mkdir(t.Join("elsewhere"));
  EXPECT_FALSE(EnsureProjectRuntimeRootsSafe(p)) << "missing runtime folders are fine";

  // The check works on the text of a path as well: elsewhere/.claude does not exist and is refused
  // all the same.
  EXPECT_EQ(EnsureProjectRuntimePathSafe(p, t.Join("elsewhere/.claude")).Message(),
            "project runtime ownership: path escapes project " + t.Join("elsewhere/.claude"));
  // The project itself counts as an escape here, although PathWithinProject accepts it further
  // down. A runtime path has to lie strictly below the project.
  EXPECT_EQ(EnsureProjectRuntimePathSafe(p, p).Message(),
            "project runtime ownership: path escapes project " + p);

  Mkdir(p + "/.claude");
  Link(t.Join("elsewhere"), p + "/.claude/plugins");
  // The link is a parent of the path asked for, and the message names the link, not the cache
  // folder below it.
  EXPECT_EQ(EnsureProjectRuntimePathSafe(p, p + "/.claude/plugins/cache").Message(),
            "project runtime ownership: symlinked project runtime path is not allowed: " + p +
                "/.claude/plugins");
  Link(t.Join("elsewhere"), p + "/.claude-plugin");
  // The same call passed on the empty project above; with links at .claude/plugins and
  // .claude-plugin it has to fail.
  EXPECT_TRUE(EnsureProjectRuntimeRootsSafe(p));
}

// A safe path stays below the project once it is folded; a canonical one is also already written
// in its folded form. So a/../b folds to b and is safe but not canonical, while a/../../b folds to
// ../b and is neither.
TEST(ProjectRelativePaths, SafetyAndCanonicalForm) {
  struct Case {
    const char* rel;
    bool safe;
    bool canonical;
  };
  // Backslashes count as separators on every platform: .claude\settings.json is safe but not
  // canonical, and ..\x is refused as a step to the parent. A doubled or trailing slash costs only
  // the canonical form.
  const Case cases[] = {
      {".claude/settings.json", true, true}, {"a/../b", true, false},
      {"a/../../b", false, false},           {".", false, false},
      {"..", false, false},                  {"", false, false},
      {"/abs", false, false},                {".claude\\settings.json", true, false},
      {".claude//settings.json", true, false}, {".claude/", true, false},
      {"..\\x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(SafeRuntimeRelPath(c.rel), c.safe);
    EXPECT_EQ(CanonicalRuntimeOwnedRelPath(c.rel).ok(), c.canonical);
  }
  EXPECT_EQ(CanonicalRuntimeOwnedRelPath("a//b").error().Message(),
            "project runtime ownership: non-canonical path \"a//b\"");
  EXPECT_EQ(ResolveRuntimeOwnedPath("/p", ".claude/x").value(), "/p/.claude/x");
  EXPECT_FALSE(ResolveRuntimeOwnedPath("/p", "../x").ok());
  // Depth counts separators of both kinds, here one backslash and one slash, and not the three
  // names.
  EXPECT_EQ(PathDepth("a\\b/c"), 2);
  EXPECT_TRUE(PathWithinProject("/p", "/p"));
  // /pq starts with the text /p but is a sibling, so the prefix has to end at a separator.
  EXPECT_FALSE(PathWithinProject("/p", "/pq"));
  // Keys ignore case, so two spellings of one path give the same key.
  EXPECT_EQ(RuntimeOwnedRelKey(".Claude/Settings.json"), ".claude/settings.json");
}

// Gives each runner test its own home, an empty project and a fake program that prints ok and
// exits with 0. ZOLVANE_CLAUDE_BIN directs the default runner to that fake, which records the
// arguments of its launches.
class BoundaryRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    env_.Set("ZOLVANE_CLAUDE_BIN", fake_.path());
    fake_.Answer("ok\n", "", 0);
    Mkdir(t_.Join("proj"));
  }
  ScopedHome home_;
  ScopedEnv env_;
  FakeClaude fake_;
  TempDir t_;
};

// The boundary is opened while .claude is still missing and the link appears afterwards. The check
// before the run therefore has to look at the disk again and cannot rely on what it saw when
// opening.
TEST_F(BoundaryRunnerTest, LinkedProjectRuntimeFolderStopsTheRunBeforeAnyWrite) {
  auto b = OpenProjectRuntimeBoundary(t_.Join("proj"));
  ASSERT_TRUE(b.ok());
  Mkdir(t_.Join("evil"));
  Link(t_.Join("evil"), t_.Join("proj/.claude"));
  auto runner = ProjectBoundaryRunner(
      &*b, DefaultClaudeRunnerWithConfig(b->ProjectDir() + "/.claude", b->ProjectDir()));
  auto a = runner(ctx::Context::Background(), {"plugin", "install", "zv-demo@zolvane-local"});
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(errors::Is(a.err, ErrProjectRuntimeChanged())) << a.err.Message();
  EXPECT_NE(a.err.Message().find("symlinked project runtime path is not allowed"),
            std::string::npos);
  EXPECT_EQ(a.output, "");
  // The error alone could also come from a check after the run; the empty launch list proves that
  // the refusal came first.
  EXPECT_TRUE(fake_.Argvs().empty()) << "the program must not start";
}

TEST_F(BoundaryRunnerTest, ProjectReplacedDuringTheRunJoinsTheChange) {
  auto b = OpenProjectRuntimeBoundary(t_.Join("proj"));
  ASSERT_TRUE(b.ok());
  auto inner = DefaultClaudeRunnerWithConfig("", "");
  const std::string proj = t_.Join("proj"), old = t_.Join("old");
  // Runs the program first and replaces the project afterwards, so the check before the run passes
  // and the one after it fails.
  auto swapping = [&](const ctx::Context& c, const std::vector<std::string>& args) {
    auto a = inner(c, args);
    EXPECT_EQ(::rename(proj.c_str(), old.c_str()), 0);
    EXPECT_EQ(::mkdir(proj.c_str(), 0755), 0);
    return a;
  };
  auto a = ProjectBoundaryRunner(&*b, swapping)(ctx::Context::Background(), {"plugin", "update"});
  // The output survives beside the error, because the program did run and its caller still needs
  // to see what it printed.
  EXPECT_EQ(a.output, "ok\n");
  EXPECT_TRUE(errors::Is(a.err, ErrProjectRuntimeChanged()));
  EXPECT_EQ(fake_.Argvs().size(), 1u);

  // With the boundary changed, the next run does not start.
  auto next = ProjectBoundaryRunner(&*b, inner)(ctx::Context::Background(), {"plugin", "list"});
  EXPECT_TRUE(errors::Is(next.err, ErrProjectRuntimeChanged()));
  // The count stays at one: this call was refused before the launch.
  EXPECT_EQ(fake_.Argvs().size(), 1u);
}

// The program exits with 2 and the folder is swapped as well. The joined error has to start with
// the exit status, yet errors::Is must still find the boundary change in it.
TEST_F(BoundaryRunnerTest, ProgramFailureComesFirstWhenTheBoundaryAlsoChanged) {
  fake_.Answer("boom\n", "", 2);
  const std::string claude = home_.home() + "/.claude";
  Mkdir(claude);
  auto b = OpenUserRuntimeBoundary({claude});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  auto inner = DefaultClaudeRunnerWithConfig("", "");
  auto a = UserBoundaryRunner(&*b, [&](const ctx::Context& c, const std::vector<std::string>& v) {
    auto r = inner(c, v);
    EXPECT_EQ(::rename(claude.c_str(), (claude + ".old").c_str()), 0);
    EXPECT_EQ(::mkdir(claude.c_str(), 0700), 0);
    return r;
  })(ctx::Context::Background(), {"plugin", "install"});
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.Message().rfind(fake_.path() + ": exit status 2", 0), 0u) << a.err.Message();
  EXPECT_TRUE(errors::Is(a.err, ErrUserPluginRuntimeChanged()));
  EXPECT_EQ(a.output, "boom\n");
}

TEST(UserRuntimeBoundary, SwappedAncestorAndRetargetedLinkAreChanges) {
  TempDir t;
  Mkdir(t.Join("a"));
  Mkdir(t.Join("a/home"));
  Mkdir(t.Join("b"));
  Mkdir(t.Join("b/home"));
  Link(t.Join("a"), t.Join("cur"));
  // The same path given twice yields one anchor.
  auto b = OpenUserRuntimeBoundary({t.Join("cur/home"), t.Join("cur/home")});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->Anchors().size(), 1u);
  EXPECT_FALSE(b->Validate());
  // cur/home led to a/home and now leads to b/home. Neither folder was touched, so the change can
  // be seen only by watching the link itself.
  ASSERT_EQ(::unlink(t.Join("cur").c_str()), 0);
  Link(t.Join("b"), t.Join("cur"));
  EXPECT_TRUE(errors::Is(b->Validate(), ErrUserPluginRuntimeChanged()));

  auto b2 = OpenUserRuntimeBoundary({t.Join("b/home")});
  ASSERT_TRUE(b2.ok());
  // This time the swap is one level up: b is renamed and rebuilt with an equal home folder below
  // it.
  ASSERT_EQ(::rename(t.Join("b").c_str(), t.Join("b-old").c_str()), 0);
  Mkdir(t.Join("b"));
  Mkdir(t.Join("b/home"));
  EXPECT_TRUE(errors::Is(b2->Validate(), ErrUserPluginRuntimeChanged()));
  // No boundary means nothing to check, which is success.
  EXPECT_FALSE(ValidateUserRuntimeBoundary(nullptr));
}

TEST(DescribeRuntimeBoundaryChange, RewordsOnlyBoundaryChanges) {
  EXPECT_EQ(DescribeRuntimeBoundaryChange("installation", ErrProjectRuntimeChanged()).Message(),
            "plugin activation: project runtime changed during installation: " +
                ErrProjectRuntimeChanged().Message());
  Error user = DescribeRuntimeBoundaryChange("update", ErrUserPluginRuntimeChanged());
  EXPECT_TRUE(errors::Is(user, ErrUserPluginRuntimeChanged()));
  EXPECT_EQ(user.Message().rfind("plugin activation: user runtime changed during update: ", 0), 0u);
  // An unrelated error gives an empty result, not the error itself, so a caller that replaces its
  // error without testing this one would lose it.
  EXPECT_FALSE(DescribeRuntimeBoundaryChange("update", Error::New("other")));
}

TEST(SafeRuntimeComponent, Names) {
  // Blanks around a name are tolerated, but a name made only of blanks is refused below.
  for (const char* ok : {"zv-demo", " zv-demo ", "zolvane-local", "a.b"})
    EXPECT_TRUE(SafeRuntimeComponent(ok)) << ok;
  for (const char* bad : {"", "  ", ".", "..", "a/b", "a\\b", "/abs"})
    EXPECT_FALSE(SafeRuntimeComponent(bad)) << bad;
}

// Points CLAUDE_CONFIG_DIR at a .claude folder that SetUp does not create; a test that needs the
// folder makes it.
class UserMutationPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    claude_ = home_.home() + "/.claude";
    env_.Set("CLAUDE_CONFIG_DIR", claude_);
  }
  ScopedHome home_;
  ScopedEnv env_;
  std::string claude_;
};

TEST_F(UserMutationPathsTest, InventoryOfAHomeNotYetCreated) {
  auto p = ResolveUserPluginMutationPaths("", "zv-demo", "");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The .claude folder is missing, so Real could not resolve it; the home is resolved and the name
  // appended.
  const std::string h = Real(home_.home()) + "/.claude";
  // Order matters in this comparison. The .claude.json file and its lock lie beside .claude and
  // not in it, and the empty last argument selects zolvane-local below cache and marketplaces.
  EXPECT_EQ(p->Paths(), (std::vector<std::string>{
                            h + "/settings.json", Real(home_.home()) + "/.claude.json",
                            Real(home_.home()) + "/.claude.json.lock", h + "/backups",
                            h + "/plugins/.claude-plugin/marketplace.json",
                            h + "/plugins/installed_plugins.json",
                            h + "/plugins/known_marketplaces.json",
                            h + "/plugins/cache/zolvane-local/zv-demo",
                            h + "/plugins/marketplaces/zolvane-local"}));
  EXPECT_EQ(p->PersistentFilePaths().size(), 5u);
}

TEST_F(UserMutationPathsTest, Refusals) {
  for (const char* name : {"", ".", "..", "a/b", "a\\b"}) {
    auto p = ResolveUserPluginMutationPaths("", name, "");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message().rfind("user plugin mutation paths: unsafe plugin name", 0), 0u);
  }
  EXPECT_FALSE(ResolveUserPluginMutationPaths("", "zv-demo", "..").ok());

  TempDir other;
  // An explicit root is accepted only when it agrees with the configured one, here the folder in
  // CLAUDE_CONFIG_DIR.
  auto elsewhere = ResolveUserPluginMutationPaths(other.path(), "zv-demo", "");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_NE(elsewhere.error().Message().find("does not match configured root"), std::string::npos);

  // A link below the provider plugins root would redirect a write.
  TempDir target;
  ASSERT_EQ(::mkdir(claude_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((claude_ + "/plugins").c_str(), 0700), 0);
  Link(target.path(), claude_ + "/plugins/cache");
  auto linked = ResolveUserPluginMutationPaths("", "zv-demo", "");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(),
            "user plugin mutation paths: resolve plugin cache: symlinked runtime mutation path is "
            "not allowed: " +
                Real(claude_) + "/plugins/cache");
}

TEST(CanonicalUserMutationRoot, MissingChainAndNonFolders) {
  TempDir t;
  WriteFile(t.Join("file"), "x");
  // None of a, b and c exists. The nearest existing parent is resolved and the missing rest
  // appended, unlike CanonicalProjectRuntimeDir, which leaves a missing path unresolved.
  auto deep = CanonicalUserMutationRoot(t.Join("a/b/c"));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(*deep, Real(t.path()) + "/a/b/c");
  EXPECT_EQ(CanonicalUserMutationRoot(t.Join("file")).error().Message(),
            "path is not a directory: " + Real(t.path()) + "/file");
  // The path form accepts a file where the root form demands a folder.
  EXPECT_TRUE(CanonicalUserMutationPath(t.Join("file")).ok());
  // A file stands where a parent folder would be needed, so this is not a merely missing path.
  EXPECT_FALSE(CanonicalUserMutationRoot(t.Join("file/x")).ok());
}

}  // namespace
}  // namespace zv::claude_code
