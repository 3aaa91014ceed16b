// The install command's steps before the run: which flag combinations are
// refused (with exit 2 and the words the user sees), what the choices and
// the request carry, and the run's route plan settled from the request.
#include "kits/kitengine/installflags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "kits/kitengine/apply.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/targets.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;

// Baseline flags that pass both CheckInstallFlags and CheckInstallKit unchanged. Each case below
// edits a copy, so a refusal can be traced to the fields that case sets.
InstallFlags Flags(const std::string& kit = "demo") {
  InstallFlags f;
  f.Kit = kit;
  f.TargetText = "claude-code";
  return f;
}

// Runs the checks that look at the flags alone. A case either names words the refusal must contain
// or leaves want empty to say the flags pass, and the loop branches on that.
TEST(CheckInstallFlags, RefusesCombinationsThatCannotRunAsMisuse) {
  struct Case {
    std::string name;
    std::function<void(InstallFlags&)> set;
    std::string want;  // a part of the message; empty: accepted
  };
  const std::vector<Case> cases = {
      {"plain install", [](InstallFlags&) {}, ""},
      {"accept-risks without fresh", [](InstallFlags& f) { f.AcceptRisks = "abc"; },
       "--accept-risks applies only with --fresh"},
      {"fresh with force",
       [](InstallFlags& f) {
         f.Fresh = true;
         f.Force = true;
       },
       "--fresh and --force are mutually exclusive"},
      {"zip beside claude-code", [](InstallFlags& f) { f.Zip = true; }, "--zip requires exactly"},
      {"out without build-only", [](InstallFlags& f) { f.Out = "dist"; },
       "--out requires --build-only; re-run with --build-only --out dist"},
      {"plugin delivery of a build",
       [](InstallFlags& f) {
         // Each flag is valid without the other; the pair is refused because a build installs
         // nothing that a plugin could deliver.
         f.BuildOnly = true;
         f.SwitchToPlugin = true;
       },
       "--switch-to-plugin applies only to installs, not --build-only"},
      // An unparseable list waits for the kit name, so the kit id is
      // reported first; here the combination checks pass.
      {"target list without a target", [](InstallFlags& f) { f.TargetText = " , "; }, ""},
  };
  for (const Case& c : cases) {
    InstallFlags f = Flags();
    c.set(f);
    Error err = CheckInstallFlags(f);
    // The empty want has to be handled before the search below, because find("") matches at
    // position 0 of any message and would prove nothing.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    // Matches a part of the message, so the wording around it may change while the flag names and
    // the advice stay fixed.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_EQ(errors::ExitCodeFor(err), 2) << c.name;
  }
}

// Fixture for the checks that settle where the kit comes from. That answer depends on the
// environment as well as on the flags, so both are held fixed here.
class CheckInstallKitTest : public ::testing::Test {
 protected:
  // ZOLVANE_KITS_DIR counts as a local source. Left set by a developer's shell, it would satisfy
  // the "--local requires" case and could turn the registry default into a local install.
  void SetUp() override { env_.Unset("ZOLVANE_KITS_DIR"); }
  ScopedHome home_;
  ScopedEnv env_;
};

// The second stage of checks, on input the first stage lets through or does not look at. The
// target list " , " shows the split: CheckInstallFlags accepts it, and here it is refused because
// nothing is left after splitting.
TEST_F(CheckInstallKitTest, RefusesWhatNeedsTheKitOrTheSourceAsMisuse) {
  struct Case {
    std::string name;
    std::function<void(InstallFlags&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"kit id with a parent segment", [](InstallFlags& f) { f.Kit = "../demo"; }, "init: "},
      {"target list without a target", [](InstallFlags& f) { f.TargetText = " , "; },
       "init: --target must include at least one target"},
      {"plugin delivery without a plugin runtime",
       [](InstallFlags& f) {
         // Replaces the baseline claude-code target; with it left in the list, plugin delivery
         // would have a runtime to go to and the case would not be refused.
         f.TargetText = "codex";
         f.SwitchToPlugin = true;
       },
       "--switch-to-plugin requires --target to include claude-code"},
      {"export-only target without out", [](InstallFlags& f) { f.TargetText = "portable"; },
       "is export-only and has no install mode"},
      {"neutral package beside kits-dir",
       [](InstallFlags& f) {
         // Two local sources at once: neither wins silently, the user has to choose.
         f.NeutralPackages = {"kit.tar.gz"};
         f.KitsDir = "kits";
       },
       "name different local sources"},
      {"neutral package from the registry",
       [](InstallFlags& f) {
         f.NeutralPackages = {"kit.tar.gz"};
         // The Given field records that the user typed the flag and the other holds its value.
         // Both are set because remote is also the default, and only a typed --remote contradicts
         // the package file.
         f.RemoteGiven = true;
         f.Remote = true;
       },
       "--neutral-package is a local source"},
      {"local without a source",
       [](InstallFlags& f) {
         // A typed --local with no folder, no package and, thanks to SetUp, no environment
         // variable, so there is nothing local to read from.
         f.LocalGiven = true;
         f.Local = true;
       },
       "--local requires --kits-dir, --neutral-package or ZOLVANE_KITS_DIR"},
  };
  for (const Case& c : cases) {
    InstallFlags f = Flags();
    c.set(f);
    auto got = CheckInstallKit(f, nullptr, nullptr);
    // Has to stop the test on success, since the lines below read the error out of the result.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Message();
    EXPECT_EQ(errors::ExitCodeFor(got.error()), 2) << c.name;
  }
}

// Accepted flags, checked for what they settle into: registry or local source, the parsed target
// list, and whether the user gets a warning line.
TEST_F(CheckInstallKitTest, SettlesTheSourceAndTellsAnExplicitRemote) {
  struct Case {
    std::string name;
    std::function<void(InstallFlags&)> set;
    bool remote;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"default is the registry", [](InstallFlags&) {}, true, false},
      {"explicit remote is told it is the default",
       [](InstallFlags& f) {
         f.RemoteGiven = true;
         f.Remote = true;
       },
       true, true},
      {"a kits folder is local", [](InstallFlags& f) { f.KitsDir = "kits"; }, false, false},
      {"a build is local", [](InstallFlags& f) { f.BuildOnly = true; }, false, false},
  };
  for (const Case& c : cases) {
    InstallFlags f = Flags();
    c.set(f);
    // Declared inside the loop so that each case counts its own warnings from zero.
    std::vector<std::string> warnings;
    auto got = CheckInstallKit(f, nullptr,
                               [&](const std::string& line) { warnings.push_back(line); });
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Remote, c.remote) << c.name;
    // The text "claude-code" has become a list of one target; later steps work from this list and
    // not from the text.
    EXPECT_EQ(got->Targets, std::vector<std::string>{"claude-code"}) << c.name;
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.name;
    if (c.warned) {
      EXPECT_NE(warnings[0].find("--remote is the default"), std::string::npos);
    }
  }
}

// Flags and choices disagree on purpose, so each expectation shows which of the two a request
// field is taken from.
TEST(InstallRequestFrom, CarriesTheChoicesNotTheRawFlags) {
  InstallFlags f = Flags();
  f.Force = true;
  // Covers spaces, a duplicate and empty items in one string: the request must hold alpha and
  // beta, once each and in the order first given.
  f.Skills = " alpha, beta ,alpha,, ";
  f.ExcludeSkills = "gamma";
  f.SelectSkills = true;
  InstallChoices c;
  // The flags still say claude-code alone, so finding both targets in the request proves they come
  // from the choices.
  c.Targets = {"claude-code", "codex"};
  c.Force = true;
  c.UserForce = false;  // a fresh reset turned into a forced refresh
  c.Fresh = false;
  c.SwitchToPlugin = true;
  c.Remote = false;
  kitchannel::KitChannelChoice ch{"beta", "receipt", ""};

  // The last two arguments are the running version and the yes answer, read back below as
  // currentVersion and yes.
  framework::InstallRequest p = InstallRequestFrom(f, c, ch, "1.2.3", true);
  EXPECT_EQ(p.kitName, "demo");
  EXPECT_EQ(p.targets, c.Targets);
  EXPECT_TRUE(p.force);
  EXPECT_FALSE(p.userForce);
  EXPECT_TRUE(p.capabilityOptions.PluginDelivery.SwitchToPlugin);
  EXPECT_FALSE(p.remote);
  EXPECT_EQ(p.channel, "beta");
  EXPECT_EQ(p.channelSource, "receipt");
  // Only a channel the user named is carried into a continuation.
  EXPECT_EQ(p.lifecycleChannel, "");
  EXPECT_EQ(p.currentVersion, "1.2.3");
  EXPECT_TRUE(p.yes);
  EXPECT_EQ(p.skillSelection.Include, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(p.skillSelection.Exclude, std::vector<std::string>{"gamma"});
  EXPECT_TRUE(p.skillSelection.SelectInteractive);

  // The same channel choice with one flag changed: lifecycleChannel goes from empty to "beta". The
  // value comes from the settled choice, as the test puts no channel text in the flags.
  f.ChannelGiven = true;
  EXPECT_EQ(InstallRequestFrom(f, c, ch, "1.2.3", true).lifecycleChannel, "beta");
}

// First the question whether a migration must precede the run, asked while one field at a time is
// switched on and back off, then the request that such a migration would run with.
TEST(LegacyLayoutMigration, OnlyAProjectResetIsMigratedAndTheMigrationIsAForcedInstall) {
  ScopedHome home;
  framework::InstallRequest p;
  p.kitName = "demo";
  p.targets = {"codex"};
  p.baseDir = home.home();
  // Not a reset, a user-level reset, a build: nothing to migrate first.
  EXPECT_FALSE(NeedsLegacyLayoutMigration(p));
  p.fresh = true;
  p.global = true;
  EXPECT_FALSE(NeedsLegacyLayoutMigration(p));
  p.global = false;
  p.buildOnly = true;
  EXPECT_FALSE(NeedsLegacyLayoutMigration(p));
  p.buildOnly = false;
  // A project without the nested layout.
  EXPECT_FALSE(NeedsLegacyLayoutMigration(p));

  // From here p holds the opposite of what the migration request must carry: no yes, arguments to
  // continue with, a risk callback, and fresh still set from above. Plain copying would fail the
  // checks.
  p.yes = false;
  p.lifecycleArgs = {"kit", "init", "demo", "--fresh"};
  p.confirmFreshRisks = [](const FreshPlan&, const std::string&) { return Error{}; };
  framework::InstallRequest m = LegacyLayoutMigrationRequest(p);
  EXPECT_FALSE(m.fresh);
  EXPECT_TRUE(m.force);
  EXPECT_TRUE(m.yes);
  EXPECT_TRUE(m.lifecycleArgs.empty());
  // Tests whether a callback is set at all; the migration is no reset, so it has no reset risks to
  // confirm.
  EXPECT_FALSE(m.confirmFreshRisks);
  EXPECT_EQ(m.kitName, p.kitName);
  EXPECT_EQ(m.targets, p.targets);
}

// Builds requests directly, without the flag checks. The two plugin refusals therefore show that
// the planner guards these combinations itself, in its own words.
TEST(PlanInstallRoutes, SettlesDestinationModeAndRoutesOnce) {
  ScopedHome home;
  struct Case {
    std::string name;
    std::vector<std::string> targets;
    bool build_only;
    bool plugin;
    std::string mode;   // empty: refused
    std::string error;  // part of the refusal
  };
  const std::vector<Case> cases = {
      {"project install", {"claude-code"}, false, false, "install", ""},
      {"build", {"claude-code"}, true, false, "build", ""},
      {"two runtimes", {"claude-code", "codex"}, false, false, "install", ""},
      {"plugin delivery of a build", {"claude-code"}, true, true, "",
       "init: plugin mode applies only to installs"},
      {"plugin delivery without a plugin runtime", {"codex"}, false, true, "",
       "init: plugin mode requires the claude-code target"},
  };
  for (const Case& c : cases) {
    framework::InstallRequest p;
    p.kitName = "demo";
    p.targets = c.targets;
    p.buildOnly = c.build_only;
    p.capabilityOptions.PluginDelivery.SwitchToPlugin = c.plugin;
    // A folder below the temporary home that the test does not create; planning succeeds without
    // it.
    p.baseDir = home.home() + "/project";
    auto got = PlanInstallRoutes(p, DefaultEmitterLookup());
    if (c.mode.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Mode, c.mode) << c.name;
    // The expected destination is asked of the resolver with the same targets and modes, so the
    // plan must agree with it and no path is spelled out here.
    auto want = ResolveInstallDestination(c.targets, false, c.build_only, c.plugin);
    ASSERT_TRUE(want.ok()) << c.name;
    EXPECT_EQ(got->Destination, *want) << c.name;
    // One route for each target: the case with claude-code and codex must give two.
    ASSERT_EQ(got->Routes.size(), c.targets.size()) << c.name;
    EXPECT_FALSE(got->Dirs.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zv::kitengine
