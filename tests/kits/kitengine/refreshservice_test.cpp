// The refresh service with kits refreshed together: each co-refreshed kit
// is planned without writing, and the skill alias preflight of the main
// kit judges it against those new projections instead of what the other
// kits have installed now.
#include "kits/kitengine/refreshservice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/skill_alias_collision.h"
#include "install/skillstore/mode.h"
#include "kits/kitengine/errors.h"
#include "platform/digest/sha256.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TreeContents;
using zv::testing::WriteFile;

// The digest comes back as hex text, the form the planner's SHA256 fields are compared with, so a
// test can state the expected bytes of a skill file as plain words.
std::string Sha256Of(const std::string& text) {
  digest::Sha256 sum;
  sum.Update(text);
  return sum.HexDigest();
}

// Kit sources are written with this text and installed files are compared with the same text, so
// an install or refresh that altered a single byte of SKILL.md would fail the checks. The front
// matter name is the alias, matching the name given in kit.yaml.
std::string SkillText(const std::string& alias, const std::string& body) {
  return "---\nname: " + alias + "\ndescription: a skill\n---\n" + body;
}

// Each test gets its own home with a kits folder and a project. The usual path is Kit, Install,
// Kit again with a newer version, then a refresh: the second Kit call changes only the source, so
// what is installed lags behind it until the refresh runs.
class CoRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    project_ = home_.home() + "/project";
    skills_ = project_ + "/.claude/skills";
    fs::create_directories(project_);
  }
  // Calls the function that SetProcessMode returned, so the mode this fixture switched on does not
  // carry over into later tests of the same process.
  void TearDown() override { restore_(); }

  // The kit in the kits folder, replacing what was there: each alias with
  // the body of its SKILL.md.
  void Kit(const std::string& name, const std::string& version,
           const std::map<std::string, std::string>& skills) {
    const std::string dir = kits_ + "/" + name;
    // Clearing the folder first makes a skill missing from the new map really gone from the
    // source. Writing over the old folder would leave its SKILL.md behind. The folder is not made
    // again here, so WriteFile has to create missing parents.
    fs::remove_all(dir);
    std::string yaml = "name: " + name + "\nversion: \"" + version +
                       "\"\ndescription: test kit\nexports:\n  skills:\n";
    for (const auto& [alias, body] : skills) {
      // For the alias zv-alpha this adds the entry "- {path: skills/zv-alpha/, name: zv-alpha}".
      // The indent puts it in the list under exports.skills, and the path has to match the folder
      // the next statement writes to.
      yaml += "    - {path: skills/" + alias + "/, name: " + alias + "}\n";
      WriteFile(dir + "/skills/" + alias + "/SKILL.md", SkillText(alias, body));
    }
    WriteFile(dir + "/kit.yaml", yaml);
  }

  // Installs at project level from whatever the kits folder holds at the moment of the call. A
  // failed ASSERT here leaves only this helper: the test is marked as failed but its body carries
  // on.
  void Install(const std::string& kit) {
    InstallRequest p;
    p.kitName = kit;
    p.kitsDir = kits_;
    p.targets = {"claude-code"};
    p.baseDir = project_;
    auto vm = RunInstall(ctx::Context::Background(), std::move(p));
    ASSERT_TRUE(vm.ok()) << kit << ": " << vm.error().Message();
  }

  // Names the same kits folder, runtime and project that Install uses, so the refresh meets the
  // copy installed there. The result is a fresh value, so tests can change one field, or nest it
  // as another refresh's CoRefresh entry, without touching other params.
  RefreshInstalledKitParams Params(const std::string& kit) const {
    RefreshInstalledKitParams p;
    p.KitName = kit;
    p.KitsDir = kits_;
    p.Targets = {"claude-code"};
    p.ProjectDir = project_;
    p.NoBackup = true;
    return p;
  }

  // Checks the whole shape of an alias refusal: exit code 6, the mark that no install was
  // attempted, and a message that counts exactly one divergent alias. A test using it must
  // therefore set up one disagreement, not several.
  static void ExpectAliasRefusal(const Result<InstallOutcome>& r,
                                 const std::vector<std::string>& owners) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::ExitCodeFor(r.error()), 6);
    EXPECT_TRUE(errors::Is(r.error(), kitengine::ErrInstallNotAttempted()));
    const std::string msg = r.error().Message();
    EXPECT_TRUE(msg.starts_with("skill.alias_collision: 1 divergent skill alias projection(s): "))
        << msg;
    // Each fragment is looked for on its own, so the order in which the message lists the owners
    // is not checked.
    for (const std::string& o : owners) EXPECT_NE(msg.find(o), std::string::npos) << o << "\n" << msg;
  }

  ScopedHome home_;
  // The initializer runs while the fixture is being built, after home_ and before SetUp, so the
  // mode is already on for the first install of each test.
  std::function<void()> restore_ = skillstore::SetProcessMode(true);
  std::string kits_, project_, skills_;
};

// Both kits move a skill they share to new words in one release: refreshing
// either alone would leave the other's installed copy disagreeing, so only
// the other kit's plan makes the refresh safe.
TEST_F(CoRefresh, AKitRefreshedTogetherIsJudgedByItsNewProjection) {
  // The shared alias has the same bytes in both kits, so the two installs can sit side by side.
  // Each kit also has a skill of its own that no other kit ships.
  Kit("alpha", "1.0.0", {{"zv-shared", "Old words.\n"}, {"zv-alpha", "Alpha.\n"}});
  Kit("beta", "1.0.0", {{"zv-shared", "Old words.\n"}, {"zv-beta", "Beta.\n"}});
  Install("alpha");
  Install("beta");
  Kit("alpha", "2.0.0", {{"zv-shared", "New words.\n"}, {"zv-alpha", "Alpha.\n"}});
  Kit("beta", "2.0.0", {{"zv-shared", "New words.\n"}, {"zv-beta", "Beta.\n"}});
  // Taken after the new sources are written. These lie outside the project, so a difference later
  // could only come from the refresh.
  const auto before = TreeContents(project_);

  // Alpha is planned with the new words while beta still counts with the old words on record from
  // its install. The two digests for zv-shared differ, which is the one divergence the refusal
  // reports.
  auto alone = RefreshInstalledKit(ctx::Context::Background(), Params("alpha"));
  ExpectAliasRefusal(alone, {"skill alias \"zv-shared\" in " + skills_, "kit:alpha (planned sha256:",
                             "kit:beta (legacy record "});
  EXPECT_EQ(TreeContents(project_), before);

  RefreshInstalledKitParams alpha = Params("alpha");
  // The entry is a full set of params, so beta is planned from its own 2.0.0 source. Both plans
  // now give zv-shared the new words, and the disagreement is gone.
  alpha.CoRefresh = {Params("beta")};
  auto together = RefreshInstalledKit(ctx::Context::Background(), alpha);
  ASSERT_TRUE(together.ok()) << together.error().Message();
  EXPECT_EQ(ReadFile(skills_ + "/zv-shared/SKILL.md"), SkillText("zv-shared", "New words.\n"));

  // The roles swap for the second half of the release. Alpha, already refreshed, is planned again
  // and still yields the new words, so beta agrees with it and finds the shared file already
  // holding its bytes.
  RefreshInstalledKitParams beta = Params("beta");
  beta.CoRefresh = {Params("alpha")};
  auto second = RefreshInstalledKit(ctx::Context::Background(), beta);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(ReadFile(skills_ + "/zv-shared/SKILL.md"), SkillText("zv-shared", "New words.\n"));
  EXPECT_TRUE(fs::exists(skills_ + "/zv-beta/SKILL.md"));
}

// The other kit renames its skill to the alias this kit is about to ship
// with other words: nothing on disk disagrees yet, but the two refreshes
// would overwrite each other.
TEST_F(CoRefresh, ACollisionOnlyTheCoRefreshedPlanShowsIsRefused) {
  Kit("alpha", "1.0.0", {{"zv-alpha", "Alpha.\n"}});
  Kit("beta", "1.0.0", {{"zv-old", "Beta.\n"}});
  Install("alpha");
  Install("beta");
  Kit("alpha", "2.0.0", {{"zv-alpha", "Alpha.\n"}, {"zv-new", "Alpha's new skill.\n"}});
  Kit("beta", "2.0.0", {{"zv-new", "Beta's renamed skill.\n"}});
  // Covers the whole home and not just the project, so a refused refresh may not leave traces in
  // the kits folder or beside the project either.
  const auto before = TreeContents(home_.home());

  RefreshInstalledKitParams alpha = Params("alpha");
  alpha.CoRefresh = {Params("beta")};
  auto together = RefreshInstalledKit(ctx::Context::Background(), alpha);
  // Both owners must appear as planned. Beta's installed copy has only zv-old, so the clash over
  // zv-new can be seen only if beta was judged by its new release.
  ExpectAliasRefusal(together, {"skill alias \"zv-new\" in " + skills_,
                                "kit:alpha (planned sha256:", "kit:beta (planned sha256:",
                                "Refresh alpha, beta together from one release"});
  EXPECT_EQ(TreeContents(home_.home()), before);

  // Without the co-refresh, beta counts by what it has installed, which is zv-old alone. Nothing
  // contests zv-new, so alpha goes ahead and beta's zv-old stays as it was.
  auto alone = RefreshInstalledKit(ctx::Context::Background(), Params("alpha"));
  ASSERT_TRUE(alone.ok()) << alone.error().Message();
  EXPECT_EQ(ReadFile(skills_ + "/zv-new/SKILL.md"), SkillText("zv-new", "Alpha's new skill.\n"));
  EXPECT_EQ(ReadFile(skills_ + "/zv-old/SKILL.md"), SkillText("zv-old", "Beta.\n"));
}

// A co-kit that cannot be planned loses its say: the main refresh is
// weighed without it, as if it were not refreshed, and still runs when
// nothing else stands in its way.
TEST_F(CoRefresh, ACoKitWhosePlanningFailsIsLeftOut) {
  Kit("alpha", "1.0.0", {{"zv-shared", "Old words.\n"}, {"zv-alpha", "Alpha.\n"}});
  Kit("beta", "1.0.0", {{"zv-shared", "Old words.\n"}, {"zv-beta", "Beta.\n"}});
  Install("alpha");
  Install("beta");
  Kit("alpha", "2.0.0", {{"zv-shared", "New words.\n"}, {"zv-alpha", "Alpha.\n"}});

  // The spoil function changes otherwise good params for beta in one respect, so a plan that fails
  // does so for the named reason. Some cases also write to the kits folder, and do so only when
  // called.
  struct Failing {
    std::string name;
    std::function<void(RefreshInstalledKitParams&)> spoil;
  };
  const std::vector<Failing> failing = {
      {"a kit the kits folder lacks", [](RefreshInstalledKitParams& p) { p.KitName = "ghost"; }},
      {"an unknown runtime", [](RefreshInstalledKitParams& p) { p.Targets = {"no-such-runtime"}; }},
      {"a kit folder that does not exist",
       [this](RefreshInstalledKitParams& p) { p.KitsDir = kits_ + "/missing"; }},
      {"an unreadable kit definition",
       [this](RefreshInstalledKitParams& p) {
         WriteFile(kits_ + "/broken/kit.yaml", "name: [broken\n");
         p.KitName = "broken";
       }},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.name);
    RefreshInstalledKitParams co = Params("beta");
    f.spoil(co);
    // The planner reports a kit it cannot plan by leaving it out, not by returning an error. With
    // a single kit passed in, an empty list means that kit was dropped.
    EXPECT_TRUE(PlanCoRefreshKits(ctx::Context::Background(), {co}).empty());
  }

  // Beta's new release would agree with alpha's, but beta cannot be
  // planned: its installed copy still disagrees, so the refusal stands.
  WriteFile(kits_ + "/beta/kit.yaml", "name: [beta\n");
  RefreshInstalledKitParams alpha = Params("alpha");
  // The params for beta are the usual valid ones; its planning fails because of the broken
  // definition on disk. That file stays broken for the rest of the test, so the later refresh
  // meets the same failure.
  alpha.CoRefresh = {Params("beta")};
  ExpectAliasRefusal(RefreshInstalledKit(ctx::Context::Background(), alpha),
                     {"kit:beta (legacy record "});

  // Without a disagreement the failed co-kit costs the main refresh nothing.
  Kit("alpha", "2.0.0", {{"zv-shared", "Old words.\n"}, {"zv-alpha", "Alpha's second words.\n"}});
  // Alpha's zv-shared now has the old words again, equal to beta's installed copy. The list holds
  // two failing entries of different kinds, an unreadable kit and a missing one, and neither may
  // stop alpha from getting its second words.
  RefreshInstalledKitParams ghost = Params("beta");
  ghost.KitName = "ghost";
  alpha.CoRefresh = {Params("beta"), ghost};
  auto refreshed = RefreshInstalledKit(ctx::Context::Background(), alpha);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  EXPECT_EQ(ReadFile(skills_ + "/zv-alpha/SKILL.md"), SkillText("zv-alpha", "Alpha's second words.\n"));
}

// The planner runs the install only as far as its skill projections: each
// kit's plan comes back in order with the bytes of its new release, and not
// one file changes, not even the stale skill the new release drops.
TEST_F(CoRefresh, PlanningWritesNothingAndReturnsEachPlanInOrder) {
  Kit("alpha", "1.0.0", {{"zv-alpha", "Alpha.\n"}, {"zv-dropped", "Soon gone.\n"}});
  Kit("beta", "1.0.0", {{"zv-beta", "Beta.\n"}});
  Install("alpha");
  Install("beta");
  Kit("alpha", "2.0.0", {{"zv-alpha", "Alpha, second release.\n"}});
  Kit("beta", "2.0.0", {{"zv-beta", "Beta.\n"}, {"zv-extra", "More.\n"}});
  const auto before = TreeContents(home_.home());

  RefreshInstalledKitParams ghost = Params("alpha");
  ghost.KitName = "ghost";
  // The blanks and the tab around the folder must be trimmed by the planner, since each returned
  // plan is compared with the bare project path below.
  RefreshInstalledKitParams padded_beta = Params("beta");
  padded_beta.ProjectDir = "  " + project_ + "\t";
  // Four kits go in and three plans come back: ghost drops out, the others keep their order, and
  // beta is planned twice because the same kit given twice is not merged.
  const auto plans =
      PlanCoRefreshKits(ctx::Context::Background(), {Params("beta"), ghost, Params("alpha"), padded_beta});
  EXPECT_EQ(TreeContents(home_.home()), before);
  EXPECT_TRUE(fs::exists(skills_ + "/zv-dropped/SKILL.md"));

  // Has to be fatal, because the next statement indexes the first three plans.
  ASSERT_EQ(plans.size(), 3u);
  const std::vector<std::string> kits = {plans[0].Kit, plans[1].Kit, plans[2].Kit};
  EXPECT_EQ(kits, (std::vector<std::string>{"beta", "alpha", "beta"}));
  struct Want {
    std::string alias, text;
  };
  // Runs in step with the plans: entry i holds the skills expected of plan i. The texts are those
  // of the second releases, so a plan built from the installed copies would not match.
  const std::vector<std::vector<Want>> wants = {
      {{"zv-beta", SkillText("zv-beta", "Beta.\n")}, {"zv-extra", SkillText("zv-extra", "More.\n")}},
      {{"zv-alpha", SkillText("zv-alpha", "Alpha, second release.\n")}},
      {{"zv-beta", SkillText("zv-beta", "Beta.\n")}, {"zv-extra", SkillText("zv-extra", "More.\n")}},
  };
  for (size_t i = 0; i < plans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plans[i].ProjectDir, project_);
    std::map<std::string, std::string> got;
    for (const framework::SkillProjection& p : plans[i].Projections) {
      EXPECT_EQ(p.Root, skills_) << p.Alias;
      // These kits ship a single file per skill. Stopping here on any other count also keeps the
      // reads of Files[0] below within bounds.
      ASSERT_EQ(p.Files.size(), 1u) << p.Alias;
      EXPECT_EQ(p.Files[0].Path, "SKILL.md") << p.Alias;
      got[p.Alias] = p.Files[0].SHA256;
    }
    std::map<std::string, std::string> want;
    for (const Want& w : wants[i]) want[w.alias] = Sha256Of(w.text);
    // Comparing whole maps catches an extra alias as well as a missing one, such as zv-dropped
    // still being in alpha's plan. Being keyed by alias, the maps leave the order of projections
    // within a plan open.
    EXPECT_EQ(got, want);
  }
}

// Whatever the runtime and scope, a co-kit's planning leaves every file as
// it was, also the ones its new release would change or remove.
TEST_F(CoRefresh, PlanningWritesNothingForAnyRuntime) {
  struct Case {
    std::string target;
    bool global;
  };
  // Eight project cases and five user-level ones, thirteen in all, share one home. Each starts on
  // top of what the earlier ones installed, so the snapshot is taken anew in every round.
  std::vector<Case> cases;
  for (const char* t : {"claude-code", "codex", "cursor", "opencode", "grok", "pi", "omp", "dsh"})
    cases.push_back({t, false});
  for (const char* t : {"claude-code", "codex", "pi", "opencode", "omp"}) cases.push_back({t, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.global ? " user-level" : " project"));
    // Puts the first release back, since the previous round left 2.0.0 in the kits folder. Without
    // it the install would not include zv-dropped and there would be no stale skill for planning
    // to leave alone.
    Kit("beta", "1.0.0", {{"zv-beta", "Beta.\n"}, {"zv-dropped", "Soon gone.\n"}});
    InstallRequest install;
    install.kitName = "beta";
    install.kitsDir = kits_;
    install.targets = {c.target};
    install.global = c.global;
    install.force = true;
    if (!c.global) install.baseDir = project_;
    auto installed = RunInstall(ctx::Context::Background(), std::move(install));
    ASSERT_TRUE(installed.ok()) << installed.error().Message();
    Kit("beta", "2.0.0", {{"zv-beta", "Beta, second release.\n"}});
    // The source is already at 2.0.0 here, so planning is the only step between the two snapshots.
    const auto before = TreeContents(home_.home());

    RefreshInstalledKitParams beta = Params("beta");
    beta.Targets = {c.target};
    beta.Global = c.global;
    // Turns round the fixture's default, so that a backup made under the home during planning
    // would show up as a difference.
    beta.NoBackup = false;
    const auto plans = PlanCoRefreshKits(ctx::Context::Background(), {beta});
    EXPECT_EQ(TreeContents(home_.home()), before);
    ASSERT_EQ(plans.size(), 1u);
    std::vector<std::string> aliases;
    for (const framework::SkillProjection& p : plans[0].Projections) aliases.push_back(p.Alias);
    // Finding zv-beta and not zv-dropped shows that the plan was built from the new release and
    // not from the files now installed.
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), "zv-beta"), aliases.end());
    EXPECT_EQ(std::find(aliases.begin(), aliases.end(), "zv-dropped"), aliases.end());
  }
}

// An unattended user-level refresh never takes over a Claude home holding
// content this system did not write: it is refused and rolled back, while a
// home this system owns refreshes as usual.
TEST(RefreshForbiddingTakeover, AForeignClaudeHomeIsRefusedAndLeftAsItWas) {
  ScopedHome home;
  const std::string kits = home.home() + "/kits";
  const std::string claude = home.home() + "/.claude";
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/zv-hello/, name: zv-hello}\n");
  WriteFile(kits + "/demo/skills/zv-hello/SKILL.md", SkillText("zv-hello", "Hello.\n"));
  RefreshInstalledKitParams p;
  p.KitName = "demo";
  p.KitsDir = kits;
  p.Targets = {"claude-code"};
  p.Global = true;
  p.ForbidTakeover = true;

  // Makes the Claude home one with content but without the .zolvane-managed marker that is checked
  // for after the takeover.
  WriteFile(claude + "/CLAUDE.md", "The user's own notes.\n");
  // The lifecycle lock's folder is made by any run, refused or not.
  fs::create_directories(home.zolvane_home() + "/locks");
  const auto before = TreeContents(home.home());
  auto refused = RefreshInstalledKit(ctx::Context::Background(), p);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "update --global: Claude home " + claude +
                " is not Zolvane-owned; run `zv kit init demo --global` to re-establish ownership "
                "before refreshing (refusing foreign-home takeover)");
  EXPECT_EQ(errors::ExitCodeFor(refused.error()), 1);
  EXPECT_EQ(TreeContents(home.home()), before);

  // The same home is taken over (snapshot first) when the caller allows it;
  // after that it is this system's and the forbidding refresh goes ahead.
  p.ForbidTakeover = false;
  // No install has gone before: the refused run left the home as it was. This refresh therefore
  // puts the kit in for the first time and leaves the marker behind.
  auto taken = RefreshInstalledKit(ctx::Context::Background(), p);
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  ASSERT_TRUE(fs::exists(claude + "/.zolvane-managed"));
  // New words give the last refresh something to write; with the old ones, a run that did nothing
  // would pass the check on the skill file too.
  WriteFile(kits + "/demo/skills/zv-hello/SKILL.md", SkillText("zv-hello", "Hello again.\n"));
  p.ForbidTakeover = true;
  auto refreshed = RefreshInstalledKit(ctx::Context::Background(), p);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  EXPECT_EQ(ReadFile(claude + "/skills/zv-hello/SKILL.md"), SkillText("zv-hello", "Hello again.\n"));
  EXPECT_EQ(ReadFile(claude + "/CLAUDE.md"), "The user's own notes.\n");
}

// The service's own checks and its questions about a project, on small
// installs of a one-skill kit.
class RefreshServiceChecks : public ::testing::Test {
 protected:
  // Only the sources are set up here. Tests that need an installed kit call Install themselves,
  // and the guard test relies on there being none.
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    project_ = home_.home() + "/project";
    fs::create_directories(project_);
    Words("Hello.\n");
  }

  // Rewrites both kits with the same body and leaves the version at 1.0.0, so a refresh after a
  // second call has to pick up changed content without a version change. The set of files is
  // fixed, so writing over them is enough.
  void Words(const std::string& body) {
    // The list holds plain string literals. Naming std::string as the type turns each into a
    // string, which the joins with + below need.
    for (const std::string kit : {"demo", "other"}) {
      WriteFile(kits_ + "/" + kit + "/kit.yaml",
                "name: " + kit + "\nversion: \"1.0.0\"\ndescription: test kit\nexports:\n"
                "  skills:\n    - {path: skills/zv-" + kit + "/, name: zv-" + kit + "}\n");
      WriteFile(kits_ + "/" + kit + "/skills/zv-" + kit + "/SKILL.md",
                SkillText("zv-" + kit, body));
    }
  }

  // The base folder is set only for a project install; a user-level one goes into the test's home.
  void Install(const std::string& kit, const std::vector<std::string>& targets, bool global) {
    InstallRequest p;
    p.kitName = kit;
    p.kitsDir = kits_;
    p.targets = targets;
    p.global = global;
    if (!global) p.baseDir = project_;
    auto vm = RunInstall(ctx::Context::Background(), std::move(p));
    ASSERT_TRUE(vm.ok()) << kit << ": " << vm.error().Message();
  }

  RefreshInstalledKitParams Params() const {
    RefreshInstalledKitParams p;
    p.KitName = "demo";
    p.KitsDir = kits_;
    p.Targets = {"claude-code"};
    p.ProjectDir = project_;
    p.NoBackup = true;
    return p;
  }

  ScopedHome home_;
  std::string kits_, project_;
};

// The working folder belongs to the whole process, so it is put back on every way out, including
// an ASSERT that returns early. As a local it is also gone before the fixture's home_ is
// destroyed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(RefreshServiceChecks, EachGuardRefusesBeforeAnythingIsWritten) {
  // An empty suffix means that the prefix is the full message. Otherwise only the two ends are
  // compared and the middle is left open.
  struct Case {
    std::string name;
    std::function<void(RefreshInstalledKitParams&)> setup;
    std::string prefix, suffix;
    int exit;
  };
  const std::string home = home_.home();
  const std::vector<Case> cases = {
      {"a user-level Claude Code plugin install without plugin mode",
       [&](RefreshInstalledKitParams& p) {
         WriteFile(home + "/.claude/plugins/zv-demo/.claude-plugin/plugin.json", "{}");
         p.Global = true;
       },
       "refresh: Claude Code user plugin refresh requires explicit plugin mode; re-run with "
       "--global --switch-to-plugin",
       "", 1},
      {"a project route onto the user-level install",
       [&](RefreshInstalledKitParams& p) { p.ProjectDir = home; },
       "refresh: project directory " + home +
           " is your home directory, which holds the user-level claude-code install",
       "; a project refresh there would rewrite the user-level install. Run `zv update --global` "
       "(or `zv kit refresh demo --global`) instead",
       6},
      {"the home folder reached through a blank project and the working folder",
       [&](RefreshInstalledKitParams& p) { p.ProjectDir = " "; },
       "refresh: project directory " + home +
           " is your home directory, which holds the user-level claude-code install",
       "(or `zv kit refresh demo --global`) instead", 6},
      {"a project Claude Code plugin install without plugin mode",
       [&](RefreshInstalledKitParams&) {
         WriteFile(project_ + "/zv-demo/.claude-plugin/plugin.json", "{}");
       },
       "refresh: demo is installed as a project Claude Code plugin; run `zv kit refresh demo "
       "--target claude-code --switch-to-plugin --yes` from the project directory",
       "", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the plugin files that earlier cases wrote. Left in place, the user-level or project
    // plugin of one case could trigger a guard other than the one the next case is about.
    fs::remove_all(home + "/.claude/plugins");
    fs::remove_all(project_ + "/zv-demo");
    RefreshInstalledKitParams p = Params();
    // Runs before the snapshot, so the files a case writes count as already there and only the
    // refresh can cause a difference.
    c.setup(p);
    // The case with a blank project depends on this: a project of " " falls back to the working
    // folder, which is the home. No kit is installed in this test, so the home guard acts on the
    // path alone.
    ScopedCwd cwd(home);
    const auto before = TreeContents(home);
    auto r = RefreshInstalledKit(ctx::Context::Background(), p);
    ASSERT_FALSE(r.ok());
    const std::string msg = r.error().Message();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    EXPECT_TRUE(msg.ends_with(c.suffix.empty() ? c.prefix : c.suffix)) << msg;
    // Checked apart from the mark below, because the two do not go together: all four cases are
    // marked as not attempted, yet the user-level plugin case exits with 1 and the others with 6.
    EXPECT_EQ(errors::ExitCodeFor(r.error()), c.exit);
    EXPECT_TRUE(errors::Is(r.error(), kitengine::ErrInstallNotAttempted()));
    EXPECT_EQ(TreeContents(home), before);
  }
}

TEST_F(RefreshServiceChecks, RefreshesRunWhereTheCallerPointsThem) {
  // The same kit is installed twice, in the home and in the project, so the checks can tell which
  // copy a refresh changed.
  Install("demo", {"claude-code"}, true);
  Install("demo", {"claude-code"}, false);
  Words("Hello again.\n");

  // A user-level native install needs no plugin mode.
  RefreshInstalledKitParams global = Params();
  global.Global = true;
  // A user-level refresh must not use the project folder. A made-up path shows it: the refresh
  // still succeeds, and the project copy keeps its old words.
  global.ProjectDir = "/nowhere";
  auto g = RefreshInstalledKit(ctx::Context::Background(), global);
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(ReadFile(home_.home() + "/.claude/skills/zv-demo/SKILL.md"),
            SkillText("zv-demo", "Hello again.\n"));
  EXPECT_EQ(ReadFile(project_ + "/.claude/skills/zv-demo/SKILL.md"), SkillText("zv-demo", "Hello.\n"));

  // A blank project is the working folder.
  RefreshInstalledKitParams blank = Params();
  blank.ProjectDir = "";
  // Must come before the refresh, since the blank project is resolved from the working folder
  // during that call.
  ScopedCwd cwd(project_);
  auto b = RefreshInstalledKit(ctx::Context::Background(), blank);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(ReadFile(project_ + "/.claude/skills/zv-demo/SKILL.md"),
            SkillText("zv-demo", "Hello again.\n"));
}

TEST_F(RefreshServiceChecks, TheProjectQuestionsCheckTheirInputAndNameEachKitOnce) {
  // Three runtimes for one kit give it several installs in the project, which the list of kit IDs
  // must fold into a single "demo".
  Install("demo", {"claude-code", "codex", "cursor"}, false);
  Install("other", {"claude-code"}, false);

  EXPECT_EQ(ProjectInstalledKitIDs(project_), (std::vector<std::string>{"demo", "other"}));
  // A blank or missing project gives an empty list and not an error, unlike the runtime question
  // below, which refuses blank input.
  EXPECT_EQ(ProjectInstalledKitIDs(" \t"), std::vector<std::string>{});
  EXPECT_EQ(ProjectInstalledKitIDs(home_.home() + "/missing"), std::vector<std::string>{});

  auto found = DetectProjectRuntimeInstalls(" " + project_ + "/ ", " demo ");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  std::vector<std::string> runtimes = *found;
  // Sorting a copy keeps the check free of the order in which the runtimes are found.
  std::sort(runtimes.begin(), runtimes.end());
  EXPECT_EQ(runtimes, (std::vector<std::string>{"claude-code", "codex", "cursor"}));

  // The functions asked return results of different types, a list of runtimes and a text. Each
  // call hands back just its Error, by value, so all the cases fit one table.
  struct Refusal {
    std::string name;
    std::function<Error()> call;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"detect without a project",
       [] { return DetectProjectRuntimeInstalls("  ", "demo").error(); },
       "detect project runtime installs: project directory is required"},
      {"detect without a kit",
       [this] { return DetectProjectRuntimeInstalls(project_, " ").error(); },
       "detect project runtime installs: kit name is required"},
      {"route check without a project",
       [] { return ProjectRouteGlobalCollisionFor("", "demo", "codex").error(); },
       "project route check: project directory is required"},
      {"route check without a kit",
       [this] { return ProjectRouteGlobalCollisionFor(project_, "\t", "codex").error(); },
       "install_path: kit name must not be empty"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call().Message(), r.message);
  }

  auto none = ProjectRouteGlobalCollisionFor(project_, "demo", "codex");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  // No collision is a success with empty text. A collision is a success too, with the explanation
  // as its value, so callers have to look at the text and not only at ok().
  EXPECT_EQ(*none, "");
  auto home = ProjectRouteGlobalCollisionFor(home_.home(), "demo", "claude-code");
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_NE(home->find("is your home directory"), std::string::npos) << *home;

  EXPECT_FALSE(ProjectPluginInstalledWithoutNative(" ", "demo"));
  EXPECT_FALSE(ProjectPluginInstalledWithoutNative(project_, "demo"));
  // Kit other now has both its native install and a plugin file, and the native one makes the
  // answer false. Kit third has the plugin file alone and gives true, although the kits folder has
  // no such kit: the project's files decide.
  WriteFile(project_ + "/zv-other/.claude-plugin/plugin.json", "{}");
  EXPECT_FALSE(ProjectPluginInstalledWithoutNative(project_, "other"));
  WriteFile(project_ + "/zv-third/.claude-plugin/plugin.json", "{}");
  EXPECT_TRUE(ProjectPluginInstalledWithoutNative(project_ + "/", "third"));
}

}  // namespace
}  // namespace zv::kitengine
