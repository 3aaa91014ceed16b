// The fresh reset's own pieces: the acceptance token and the rules that
// decide whether an accepted set still covers a plan, the planner's
// inventory of a reset root, the printed plan, the confirmation, and the
// sweep's checks right before each removal.
#include "kits/kitengine/fresh.h"
#include "commands/kitcmd/report.h"
#include "kits/kitengine/kitengine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "adapters/codex/freshladder.h"
#include "adapters/codex/ownership.h"
#include "adapters/codex/scriptladder.h"
#include "adapters/framework/manifest.h"
#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "kits/kitengine/run.h"
#include "install/install/install.h"
#include "install/installtxn/nativepaths.h"
#include "kits/kitengine/errors.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

kitengine::FreshRisk Risk(std::string kind, std::string path, std::vector<std::string> files,
                          std::string owner = "") {
  kitengine::FreshRisk r;
  r.Kind = std::move(kind);
  r.Path = std::move(path);
  r.Owner = std::move(owner);
  r.Detail = "detail";
  r.Effect = "effect";
  r.Files = std::move(files);
  return r;
}

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(FreshRiskToken, DependsOnWhatTheRiskCoversNotOnOrderOrWording) {
  const kitengine::FreshRisk a = Risk("unproven-ownership", "/r", {"/r/a", "/r/b"});
  const kitengine::FreshRisk b = Risk("other-kit-ownership", "/s", {"/s/x"}, "velcana");
  const std::string base = kitengine::FreshRiskToken({a, b});
  ASSERT_EQ(base.size(), 10u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos) << base;
  EXPECT_EQ(kitengine::FreshRiskToken({}), "");

  kitengine::FreshRisk reordered = a;
  reordered.Files = {"/r/b", "/r/a"};
  kitengine::FreshRisk reworded = b;
  reworded.Detail = "another detail";
  reworded.Effect = "another effect";
  EXPECT_EQ(kitengine::FreshRiskToken({b, reordered}), base);
  EXPECT_EQ(kitengine::FreshRiskToken({a, reworded}), base);

  kitengine::FreshRisk more = a;
  more.Files.push_back("/r/c");
  kitengine::FreshRisk other_owner = b;
  other_owner.Owner = "torvik";
  EXPECT_NE(kitengine::FreshRiskToken({more, b}), base);
  EXPECT_NE(kitengine::FreshRiskToken({a, other_owner}), base);
}

TEST(FreshRisksAccepted, TheSnapshotTokenAcceptsThePlanAndTheUnverifiedSnapshot) {
  kitengine::FreshPlan plan;
  plan.Kit = "torvik";
  plan.Target = "codex";
  plan.ResetRoots = {"/r"};
  plan.Risks = {Risk("unproven-ownership", "/r", {"/r/a"})};
  const std::string plain = kitengine::FreshRiskToken(plan.Risks);
  const std::string with = kitengine::FreshRiskToken(kitengine::WithFreshSnapshotRisk(plan));
  EXPECT_TRUE(kitengine::FreshRisksAccepted(plain, plan).accepted);
  EXPECT_FALSE(kitengine::FreshRisksAccepted(plain, plan).withSnapshot);
  EXPECT_TRUE(kitengine::FreshRisksAccepted(with, plan).accepted);
  EXPECT_TRUE(kitengine::FreshRisksAccepted(with, plan).withSnapshot);
  EXPECT_FALSE(kitengine::FreshRisksAccepted("", plan).accepted);
  EXPECT_FALSE(kitengine::FreshRisksAccepted("0123456789", plan).accepted);
  EXPECT_EQ(kitengine::FreshAcceptedRiskSet(with, plan).size(), 2u);
  EXPECT_EQ(kitengine::FreshAcceptedRiskSet("nope", plan).size(), 0u);

  kitengine::FreshPlan none = plan;
  none.Risks.clear();
  EXPECT_TRUE(kitengine::FreshRisksAccepted("", none).accepted);
}

TEST(FreshRisksWithin, AFileFewerIsCoveredANewFileOrRiskIsNot) {
  const std::vector<kitengine::FreshRisk> accepted = {
      Risk("unproven-ownership", "/r", {"/r/a", "/r/b"})};
  struct Case {
    const char* name;
    std::vector<kitengine::FreshRisk> current;
    bool within;
  } cases[] = {
      {"same", accepted, true},
      {"one file fewer", {Risk("unproven-ownership", "/r", {"/r/a"})}, true},
      {"none", {}, true},
      {"a new file", {Risk("unproven-ownership", "/r", {"/r/a", "/r/c"})}, false},
      {"another root", {Risk("unproven-ownership", "/s", {"/r/a"})}, false},
      {"an owner now", {Risk("unproven-ownership", "/r", {"/r/a"}, "velcana")}, false},
      {"a new risk",
       {accepted[0], Risk("snapshot-unverified", "recovery snapshot of k (t)", {"/r"})},
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kitengine::FreshRisksWithin(c.current, accepted), c.within) << c.name;
}

TEST(ValidateFreshFlags, TheFirstConflictWinsAndBlankOutPasses) {
  struct Case {
    bool force, no_backup, build_only;
    std::string out;
    std::vector<std::string> targets;
    const char* want;  // empty: no error
  } cases[] = {
      {true, true, false, "", {"codex"}, "--fresh and --force are mutually exclusive"},
      {false, true, false, "", {"codex"}, "remove --no-backup"},
      {false, false, true, "", {"codex"}, "does not apply to --build-only or --out builds"},
      {false, false, false, "out", {"codex"}, "does not apply to --build-only or --out builds"},
      {false, false, false, "   ", {"codex"}, ""},
      {false, false, false, "", {"pi", "codex"}, "got 2 (pass a single --target)"},
  };
  for (const Case& c : cases) {
    Error e =
        kitengine::ValidateFreshFlags(true, c.force, c.no_backup, c.build_only, c.out, c.targets);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(e) << e.Message();
      continue;
    }
    ASSERT_TRUE(e) << c.want;
    EXPECT_TRUE(Has(e.Message(), c.want)) << e.Message();
    EXPECT_EQ(errors::ExitCode(e).value_or(0), 2) << e.Message();
  }
  EXPECT_FALSE(kitengine::ValidateFreshFlags(false, true, true, true, "x", {}));
}

TEST(FreshAutoAdjust, OneFolderRuntimesRefreshAndPluginDeliveryIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    bool switch_to_plugin;
    Result<std::string> detected;
    bool asked, use_force, keep_plugin;
    const char* notice;  // empty: none
  } cases[] = {
      {"one folder", {"pi"}, false, std::string("plugin-to-native"), false, true, false,
       "pi keeps kit output and runtime files in one folder, so a clean reset is not available "
       "there; running a snapshot-backed --force refresh instead (your custom files are kept)"},
      {"plugin kept", {"claude-code"}, false, std::string("plugin-to-native"), true, false, true,
       "torvik is installed in Claude Code plugin mode; resetting it in place and keeping plugin "
       "delivery"},
      {"native to plugin", {"claude-code"}, false, std::string("native-to-plugin"), true, false,
       false, ""},
      {"no change", {"claude-code"}, false, std::string(), true, false, false, ""},
      {"plugin asked for", {"claude-code"}, true, std::string("plugin-to-native"), false, false,
       false, ""},
      {"no Claude Code", {"codex"}, false, std::string("plugin-to-native"), false, false, false,
       ""},
  };
  for (const Case& c : cases) {
    bool asked = false;
    auto r = kitengine::FreshAutoAdjust("torvik", c.targets, c.switch_to_plugin, [&] {
      asked = true;
      return c.detected;
    });
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(r->useForce, c.use_force) << c.name;
    EXPECT_EQ(r->keepPlugin, c.keep_plugin) << c.name;
    const std::vector<std::string> want =
        std::string(c.notice).empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.notice};
    EXPECT_EQ(r->notices, want) << c.name;
  }

  auto failed = kitengine::FreshAutoAdjust("torvik", {"claude-code"}, false, [] {
    return Result<std::string>(Error::New("detect install modes: settings.json: bad"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(errors::Is(failed.error(), kitengine::ErrInstallNotAttempted()));
  EXPECT_TRUE(Has(failed.error().Message(), "settings.json: bad")) << failed.error().Message();
}

TEST(FreshModeTransitionError, NamesTheWayToResetInTheCurrentMode) {
  Error plugin = kitengine::FreshModeTransitionError("plugin-to-native", "torvik");
  EXPECT_EQ(errors::ExitCode(plugin).value_or(0), 1);
  EXPECT_TRUE(errors::Is(plugin, kitengine::ErrInstallNotAttempted()));
  EXPECT_TRUE(Has(plugin.Message(), "re-run with `--switch-to-plugin --fresh`")) << plugin.Message();
  Error native = kitengine::FreshModeTransitionError("native-to-plugin", "torvik");
  EXPECT_TRUE(Has(native.Message(), "finish the native-to-plugin switch with `zv kit init torvik "
                                    "--switch-to-plugin` first"))
      << native.Message();
}

TEST(FreshProtectedMetadata, OnlyTheRecordsNextToTheRoot) {
  struct Case {
    const char* rel;
    bool protected_;
  } cases[] = {
      {".zolvane/install-manifest.json", true}, {".zolvane/deeper/file.json", false},
      {"codex-ownership.json", true},           {"codex-hooks-origin.json", true},
      {"sub/codex-ownership.json", false},      {"notes.md", false},
      {".zolvane", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kitengine::FreshProtectedMetadata(c.rel), c.protected_) << c.rel;
}

class FreshPlanning : public ::testing::Test {
 protected:
  std::string proj() const { return home_.home() + "/proj"; }
  std::string root() const { return proj() + "/.zolvane/adapters/claude-code/torvik"; }
  std::vector<installtxn::InstallTargetRoute> Routes() const {
    installtxn::InstallTargetRoute r;
    r.Target = "claude-code";
    r.Destination = runtimeinfo::Destination::kNativeProject;
    r.RuntimeDir = proj() + "/.claude";
    r.LifecycleDir = r.EffectiveDir = root();
    r.ProjectDir = proj();
    return {r};
  }
  ScopedHome home_;
};

TEST_F(FreshPlanning, AnOwnedRootListsUnrecordedAndEditedFilesAndKeepsLinksAndRecords) {
  WriteFile(root() + "/skills/hello/SKILL.md", "hello\n");
  WriteFile(root() + "/agents/helper.md", "helper\n");
  ASSERT_FALSE(framework::RecordInstallManifestWithOptions(root(), "torvik", {}));
  WriteFile(root() + "/agents/helper.md", "edited\n");
  WriteFile(root() + "/custom/notes.md", "mine\n");
  WriteFile(root() + "/.zolvane/deeper/extra.json", "{}\n");
  WriteFile(root() + "/codex-ownership.json", "{}\n");
  WriteFile(home_.home() + "/elsewhere/secret.md", "behind a link\n");
  fs::create_directory_symlink(home_.home() + "/elsewhere", root() + "/linked");

  auto plan = kitengine::PlanFreshReset("torvik", Routes(), true);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->Risks.empty());
  EXPECT_EQ(plan->ResetRoots, std::vector<std::string>{root()});
  EXPECT_EQ(plan->NotReset, std::vector<std::string>{proj() + "/.claude"});
  EXPECT_EQ(plan->ExistingFiles, 4);
  EXPECT_EQ(plan->RecordedFiles, 2);
  EXPECT_EQ(plan->UnrecordedFiles, 2);
  EXPECT_EQ(plan->UnrecordedPaths, (std::vector<std::string>{
                                       root() + "/.zolvane/deeper/extra.json",
                                       root() + "/custom/notes.md"}));
  EXPECT_EQ(plan->ModifiedRecordedPaths, std::vector<std::string>{root() + "/agents/helper.md"});
  EXPECT_EQ(plan->KeptLinks, std::vector<std::string>{root() + "/linked"});
  ASSERT_TRUE(plan->inventory.has_value());
  EXPECT_EQ(plan->inventory->size(), 4u);
  EXPECT_EQ(plan->inventory->count(root() + "/linked/secret.md"), 0u);
}

TEST_F(FreshPlanning, ARootWithFilesAndNoManifestListsThemAllAsAnOwnershipRisk) {
  WriteFile(root() + "/a.md", "a\n");
  WriteFile(root() + "/sub/b.md", "b\n");
  auto plan = kitengine::PlanFreshReset("torvik", Routes(), false);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_EQ(plan->Risks.size(), 1u);
  EXPECT_EQ(plan->Risks[0].Kind, "unproven-ownership");
  EXPECT_EQ(plan->Risks[0].Path, root());
  EXPECT_EQ(plan->Risks[0].Files,
            (std::vector<std::string>{root() + "/a.md", root() + "/sub/b.md"}));
  EXPECT_FALSE(plan->inventory.has_value());
  EXPECT_TRUE(kitengine::FreshOwnershipRisk(root() + "/", *plan));
}

TEST_F(FreshPlanning, AnotherKitsManifestIsARiskNamingThatKit) {
  WriteFile(root() + "/a.md", "a\n");
  ASSERT_FALSE(framework::RecordInstallManifestWithOptions(root(), "velcana", {}));
  auto plan = kitengine::PlanFreshReset("torvik", Routes(), false);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_EQ(plan->Risks.size(), 1u);
  EXPECT_EQ(plan->Risks[0].Kind, "other-kit-ownership");
  EXPECT_EQ(plan->Risks[0].Owner, "velcana");
  EXPECT_TRUE(Has(plan->Risks[0].Detail, "names kit \"velcana\", not \"torvik\""));
}

TEST_F(FreshPlanning, AnEmptyOrMissingRootHasNothingToResetAndNoRisk) {
  auto missing = kitengine::PlanFreshReset("torvik", Routes(), true);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(missing->ExistingFiles, 0);
  EXPECT_TRUE(missing->Risks.empty());
  fs::create_directories(root());
  auto empty = kitengine::PlanFreshReset("torvik", Routes(), true);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Risks.empty());
}

TEST_F(FreshPlanning, ARootReachedThroughALinkAsksForAForcedRefresh) {
  fs::create_directories(home_.home() + "/real/claude-code/torvik");
  fs::create_directories(proj() + "/.zolvane");
  fs::create_directory_symlink(home_.home() + "/real", proj() + "/.zolvane/adapters");
  auto plan = kitengine::PlanFreshReset("torvik", Routes(), true);
  ASSERT_FALSE(plan.ok());
  const kitengine::FreshUseForce* force = kitengine::AsFreshUseForce(plan.error());
  ASSERT_NE(force, nullptr) << plan.error().Message();
  EXPECT_TRUE(Has(force->notice, "is reached through a link or reparse point"));
}

TEST_F(FreshPlanning, RoutesAndRootsThatCannotBeResetAreRefused) {
  auto two = Routes();
  two.push_back(two[0]);
  auto r = kitengine::PlanFreshReset("torvik", two, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Has(r.error().Message(), "got 2 resolved routes"));
  EXPECT_EQ(errors::ExitCode(r.error()).value_or(0), 2);

  for (const char* bad : {"relative/dir", "/"}) {
    auto routes = Routes();
    routes[0].LifecycleDir = bad;
    auto p = kitengine::PlanFreshReset("torvik", routes, false);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_TRUE(Has(p.error().Message(), "refusing unresolved reset root")) << p.error().Message();
  }
  auto inside = Routes();
  inside[0].RuntimeDir = root() + "/runtime";
  auto p = kitengine::PlanFreshReset("torvik", inside, false);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Has(p.error().Message(), "refusing an ambiguous boundary"));
}

// A global reset takes the Claude home as its owner: one holding the
// user's own files and no marker of ours is refused before anything is
// inventoried.
TEST_F(FreshPlanning, AGlobalResetRefusesAClaudeHomeItDoesNotOwn) {
  const std::string claude = home_.home() + "/claude";
  installtxn::InstallTargetRoute r;
  r.Target = "claude-code";
  r.Destination = runtimeinfo::Destination::kNativeGlobal;
  r.RuntimeDir = claude;
  r.LifecycleDir = r.EffectiveDir = home_.home() + "/zvhome/adapters/claude-code/torvik";
  WriteFile(r.LifecycleDir + "/stray.md", "stray\n");
  // Each case adds to the home the one before left.
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool refused;
  } cases[] = {
      {"absent", [] {}, false},
      {"only our folder", [&] { fs::create_directories(claude + "/.zolvane"); }, false},
      {"the user's settings", [&] { WriteFile(claude + "/settings.json", "{}\n"); }, true},
      {"an unreadable marker", [&] { WriteFile(claude + "/.zolvane-managed", "{not json"); }, true},
      {"our marker", [&] {
         auto bytes = install::EncodeMarker(install::Marker{});
         ASSERT_TRUE(bytes.ok());
         ASSERT_FALSE(install::WriteMarkerBytes(claude, *bytes));
       }, false},
  };
  for (const Case& c : cases) {
    c.setup();
    auto plan = kitengine::PlanFreshReset("torvik", {r}, false);
    if (!c.refused) {
      ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().Message();
      EXPECT_EQ(plan->UnrecordedPaths, std::vector<std::string>{r.LifecycleDir + "/stray.md"})
          << c.name;
      continue;
    }
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(errors::ExitCode(plan.error()).value_or(0), 1) << c.name;
    EXPECT_EQ(plan.error().Message(),
              "init --fresh: Claude home " + claude +
                  " is not Zolvane-owned; run `zv kit init torvik --global` to establish "
                  "ownership before a fresh reset")
        << c.name;
  }
  WriteFile(home_.home() + "/claude-file", "not a folder\n");
  r.RuntimeDir = home_.home() + "/claude-file";
  auto plan = kitengine::PlanFreshReset("torvik", {r}, false);
  ASSERT_FALSE(plan.ok());
  EXPECT_TRUE(Has(plan.error().Message(), "init --fresh: classify Claude home: ")) << plan.error().Message();
}

// The ruling on retired Codex scripts of a project install: the script
// ownership ladder of this kit's and its siblings' claims decides, and a
// script tree holding a link is never touched.
class CodexKeeper : public ::testing::Test {
 protected:
  std::string proj() const { return home_.home() + "/proj"; }
  std::string life() const { return proj() + "/.zolvane/adapters/codex/torvik"; }
  std::string hooks() const { return proj() + "/.codex/hooks"; }
  std::vector<installtxn::InstallTargetRoute> Routes() const {
    installtxn::InstallTargetRoute r;
    r.Target = "codex";
    r.RuntimeDir = proj() + "/.codex";
    r.LifecycleDir = r.EffectiveDir = life();
    r.ProjectDir = proj();
    return {r};
  }
  static std::string Hash(const std::string& s) { return codex::CodexScriptContentHash(s); }
  static void Claim(const std::string& dir, const std::map<std::string, std::string>& claims) {
    codex::CodexOwnershipIndex idx;
    for (const auto& [path, hash] : claims) idx.AddPath(path, hash);
    WriteFile(dir + "/codex-ownership.json", codex::EncodeCodexOwnershipIndex(idx));
  }
  ScopedHome home_;
};

TEST_F(CodexKeeper, TheLadderDecidesWhichRetiredScriptsGo) {
  const std::string owned = hooks() + "/owned.sh", edited = hooks() + "/edited.sh",
                    sibling = hooks() + "/sibling.sh", unclaimed = hooks() + "/unclaimed.sh",
                    marker = hooks() + "/.zolvane-runtime.json", runnable = proj() + "/.codex/scripts/run.sh",
                    other = proj() + "/.codex/notes.md";
  for (const std::string& f : {owned, edited, sibling, unclaimed, marker, runnable, other})
    WriteFile(f, pathx::Base(f) + "\n");
  Claim(life(), {{owned, Hash("owned.sh\n")}, {edited, Hash("the kit's version\n")},
                 {runnable, Hash("run.sh\n")}});
  Claim(proj() + "/.zolvane/adapters/codex/velcana", {{sibling, Hash("sibling.sh\n")}});

  struct Case {
    std::string path;
    bool keep, remove, modified;
    std::string hash;  // kept with this hash
    const char* note;  // a part of it; empty: none
  };
  const std::vector<Case> plain = {
      {owned, false, true, false, "", ""},
      {edited, true, false, false, Hash("the kit's version\n"), ""},
      {sibling, true, false, false, "", "another installed kit claims this file"},
      {unclaimed, true, false, false, "", "this kit holds no hashed claim for its current bytes"},
      {marker, false, false, false, "", ""},
      {runnable, false, true, false, "", ""},
      {other, false, false, false, "", ""},
  };
  std::vector<Case> discarding = plain;
  discarding[1] = {edited, false, true, true, "", ""};
  for (bool discard : {false, true}) {
    auto keeper = codex::CodexStaleHookKeeper(Routes(), life() + "/",
                                       discard ? std::vector<std::string>{edited}
                                               : std::vector<std::string>{});
    ASSERT_TRUE(keeper);
    for (const Case& c : discard ? discarding : plain) {
      SCOPED_TRACE(c.path + (discard ? " (discarded)" : ""));
      auto d = keeper(c.path, Hash(pathx::Base(c.path) + "\n"));
      ASSERT_TRUE(d.ok()) << d.error().Message();
      EXPECT_EQ(d->keep, c.keep);
      EXPECT_EQ(d->remove, c.remove);
      EXPECT_EQ(d->modified, c.modified);
      EXPECT_EQ(d->hash, c.hash);
      if (std::string(c.note).empty()) EXPECT_EQ(d->note, "");
      else EXPECT_TRUE(Has(d->note, c.note)) << d->note;
    }
  }

  // A link in the scripts tree makes the whole tree off limits.
  fs::create_directory_symlink(home_.home(), proj() + "/.codex/scripts/elsewhere");
  auto keeper = codex::CodexStaleHookKeeper(Routes(), life(), {});
  auto d = keeper(runnable, Hash("run.sh\n"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->keep);
  EXPECT_EQ(d->note, "force refresh: kept retired Codex runnable script " + runnable + ": " + proj() +
                         "/.codex/scripts holds a link or another entry Zolvane does not manage, "
                         "so Zolvane does not remove anything in it");

  WriteFile(life() + "/codex-ownership.json", "{not json");
  auto broken = keeper(owned, Hash("owned.sh\n"));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(Has(broken.error().Message(), "read the Codex script ownership claims: "))
      << broken.error().Message();

  EXPECT_FALSE(codex::CodexStaleHookKeeper(Routes(), proj() + "/.zolvane/adapters/claude-code/torvik", {}));
}

// The plan lists this kit's edited files outside the reset root, except in
// a script tree holding a link: nothing there is the reset's to discard.
TEST_F(CodexKeeper, APlanLeavesAnUnmanagedScriptTreeOutOfItsEdits) {
  const std::string runnable = proj() + "/.codex/scripts/run.sh";
  const std::string agent = proj() + "/.codex/agents/helper.toml";
  WriteFile(runnable, "edited\n");
  WriteFile(agent, "edited\n");
  fs::create_directories(life());
  ASSERT_FALSE(installtxn::WriteNativeOwnershipIndexes(
      life(), {runnable, agent}, {{runnable, Hash("original\n")}, {agent, Hash("original\n")}}));

  auto plan = kitengine::PlanFreshReset("torvik", Routes(), false);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->ModifiedOutsidePaths, std::vector<std::string>{agent});
  EXPECT_EQ(plan->KeptOutsidePaths, std::vector<std::string>{runnable});

  fs::create_directory_symlink(home_.home(), proj() + "/.codex/scripts/elsewhere");
  plan = kitengine::PlanFreshReset("torvik", Routes(), false);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->ModifiedOutsidePaths, std::vector<std::string>{agent});
  EXPECT_TRUE(plan->KeptOutsidePaths.empty());
}

TEST(RefuseFreshOutputRootOverlap, AnOutputRootAtOrAboveTheResetRootIsRefused) {
  kitengine::FreshPlan plan;
  plan.Kit = "torvik";
  plan.Target = "codex";
  plan.ResetRoots = {"/p/.zolvane/adapters/codex/torvik"};
  EXPECT_TRUE(
      kitengine::RefuseFreshOutputRootOverlap({"/p/.zolvane/adapters/codex/torvik/"}, plan));
  EXPECT_TRUE(kitengine::RefuseFreshOutputRootOverlap({"/p/.zolvane"}, plan));
  EXPECT_FALSE(
      kitengine::RefuseFreshOutputRootOverlap({"/p/.zolvane/adapters/codex/torvik/skills"}, plan));
  EXPECT_FALSE(kitengine::RefuseFreshOutputRootOverlap({"/p/.codex"}, plan));
  Error e = kitengine::RefuseFreshOutputRootOverlap({"/p"}, plan);
  EXPECT_TRUE(Has(e.Message(), "Use `zv kit init torvik --target codex --force` instead"));
}

TEST(WriteFreshPlan, LongListsShowTwentyFiveAndTheRestAsACount) {
  kitengine::FreshPlan plan;
  plan.Kit = "torvik";
  plan.Target = "codex";
  plan.ResetRoots = {"/r"};
  for (int i = 0; i < 30; ++i) plan.UnrecordedPaths.push_back(fmt::format("/r/f{:02}", i));
  plan.ExistingFiles = plan.UnrecordedFiles = 30;
  io::StringWriter w;
  kitengine::WriteFreshPlan(w, plan);
  const std::string out = w.str();
  EXPECT_TRUE(Has(out, "[!] Fresh reset of torvik (target codex)\n"));
  EXPECT_TRUE(Has(out, "    Existing files there: 30 (0 recorded by torvik, 30 custom or unrecorded)"));
  EXPECT_TRUE(Has(out, "    Removed (custom or unrecorded): 30\n"));
  EXPECT_TRUE(Has(out, "      - /r/f24\n"));
  EXPECT_FALSE(Has(out, "/r/f25"));
  EXPECT_TRUE(Has(out, "      +5 more (run with --json for the full list)\n"));
  EXPECT_FALSE(Has(out, "Safety risks"));
}

TEST(PromptFreshReset, OnlyYesAcceptsAnythingElseAborts) {
  struct Case {
    const char* input;
    bool accepts;
  } cases[] = {{"y\n", true},    {"  YeS \n", true}, {"Y", true}, {"no\n", false},
               {"\n", false},    {"", false},        {"yess\n", false}};
  for (const Case& c : cases) {
    io::StringWriter w;
    std::istringstream in(c.input);
    Error e = kitengine::PromptFreshReset(w, in, 2, "");
    EXPECT_EQ(!e, c.accepts) << c.input;
    EXPECT_TRUE(Has(w.str(), "This reset carries 2 safety risk(s) listed above. Reset anyway? [y/N]: "));
    if (!c.accepts) {
      EXPECT_TRUE(errors::Is(e, kitengine::ErrInstallAborted())) << c.input;
      EXPECT_TRUE(Has(w.str(), "[!] aborted by user\n"));
    }
  }
}

class FreshConfirmation : public ::testing::Test {
 protected:
  kitengine::FreshConfirmRequest Request(bool risks) {
    kitengine::FreshConfirmRequest r;
    r.plan.Kit = "torvik";
    r.plan.Target = "codex";
    r.plan.ResetRoots = {"/r"};
    if (risks) r.plan.Risks = {Risk("unproven-ownership", "/r", {"/r/a"})};
    r.err = &err_;
    r.in = &in_;
    r.rerun = [](const std::string& accept) { return "zv kit init \"torvik\" " + accept; };
    return r;
  }
  io::StringWriter err_;
  std::istringstream in_;
};

TEST_F(FreshConfirmation, YesWithoutRisksResetsAndQuietHidesThePlan) {
  kitengine::FreshConfirmRequest r = Request(false);
  r.yes = true;
  r.quiet = true;
  auto token = kitengine::ConfirmFreshReset(r);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(FreshConfirmation, YesAloneNeverAcceptsARiskAndPrintsTheRerunCommand) {
  kitengine::FreshConfirmRequest r = Request(true);
  r.yes = true;
  auto token = kitengine::ConfirmFreshReset(r);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(errors::Is(token.error(), kitengine::ErrFreshRisksNotAccepted()));
  const std::string want =
      "zv kit init \"torvik\" --yes --accept-risks " + kitengine::FreshRiskToken(r.plan.Risks);
  EXPECT_TRUE(Has(err_.str(), "    To reset with exactly this plan, run: " + want + "\n"))
      << err_.str();
  EXPECT_TRUE(Has(err_.str(), "[!] Safety risks (1)"));
}

TEST_F(FreshConfirmation, TheTokenAcceptsExactlyItsPlan) {
  kitengine::FreshConfirmRequest r = Request(true);
  r.yes = true;
  r.acceptRisks = kitengine::FreshRiskToken(r.plan.Risks);
  auto token = kitengine::ConfirmFreshReset(r);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token.value(), r.acceptRisks);

  kitengine::FreshConfirmRequest snap = Request(true);
  snap.yes = true;
  snap.acceptRisks = kitengine::FreshRiskToken(kitengine::WithFreshSnapshotRisk(snap.plan));
  ASSERT_TRUE(kitengine::ConfirmFreshReset(snap).ok());
  EXPECT_TRUE(Has(err_.str(), "also accepts resetting this target without a verified recovery "
                              "snapshot"));
}

TEST_F(FreshConfirmation, ATokenForAPlanWithoutRisksIsIgnoredWithANotice) {
  kitengine::FreshConfirmRequest r = Request(false);
  r.yes = true;
  r.acceptRisks = "abcdef0123";
  auto token = kitengine::ConfirmFreshReset(r);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), "");
  EXPECT_TRUE(Has(err_.str(), "[i] --accept-risks abcdef0123 ignored: this reset has no safety risks"));
}

TEST_F(FreshConfirmation, JSONPrintsNothingAndATerminalIsAsked) {
  kitengine::FreshConfirmRequest json = Request(true);
  json.json = true;
  json.yes = true;
  EXPECT_FALSE(kitengine::ConfirmFreshReset(json).ok());
  EXPECT_EQ(err_.str(), "");

  kitengine::FreshConfirmRequest tty = Request(true);
  tty.yes = true;
  tty.stdinIsTerminal = true;
  in_.str("yes\n");
  auto token = kitengine::ConfirmFreshReset(tty);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), kitengine::FreshRiskToken(tty.plan.Risks));
}

TEST(FreshPlanVM, TheJSONPlanCarriesTheTokenAndTheCommand) {
  FreshPlanVM vm;
  vm.Plan.Kit = "torvik";
  vm.Plan.Target = "codex";
  vm.Plan.ResetRoots = {"/r"};
  vm.Plan.Risks = {Risk("unproven-ownership", "/r", {"/r/a"})};
  vm.Reason = "risks-not-accepted";
  vm.Command = "zv kit init \"torvik\" --yes --accept-risks x";
  auto doc = vm.ToJSON();
  ASSERT_TRUE(doc.ok());
  const std::string text = json::Encode(*doc);
  EXPECT_TRUE(Has(text, "\"kind\":\"kit.init_fresh_plan\"")) << text;
  EXPECT_TRUE(Has(text, "\"status\":\"confirmation-required\""));
  EXPECT_TRUE(Has(text, "\"reason\":\"risks-not-accepted\""));
  EXPECT_TRUE(Has(text, "\"riskToken\":\"" + kitengine::FreshRiskToken(vm.Plan.Risks) + "\""));
  EXPECT_TRUE(Has(
      text, "\"confirmWith\":\"--yes --accept-risks " + kitengine::FreshRiskToken(vm.Plan.Risks)));
  EXPECT_TRUE(Has(text, "\"unrecordedPaths\":[]"));
  EXPECT_FALSE(Has(text, "notReset"));
}

class FreshSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.home() + "/root";
    WriteFile(root_ + "/kit.md", "kit\n");
    WriteFile(root_ + "/gone/only.md", "custom\n");
    WriteFile(root_ + "/Keep.md", "kept by case\n");
    WriteFile(root_ + "/later.md", "rewritten\n");
    installtxn::InstallTargetRoute r;
    r.Target = "claude-code";
    r.Destination = runtimeinfo::Destination::kNativeProject;
    r.LifecycleDir = r.EffectiveDir = root_;
    r.ProjectDir = home_.home();
    auto plan = kitengine::PlanFreshReset("torvik", {r}, true);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    plan_ = std::move(plan).value();
  }
  std::map<std::string, std::vector<std::string>> Written() const {
    return {{root_, {root_ + "/kit.md"}}};
  }
  ScopedHome home_;
  std::string root_;
  kitengine::FreshPlan plan_;
};

TEST_F(FreshSweep, RemovesOnlyUnchangedUnkeptFilesAndTheFoldersTheyLeaveEmpty) {
  WriteFile(root_ + "/later.md", "rewritten by the user, longer\n");
  kitengine::FreshSweepKeep keep = kitengine::FreshSweepKeepPaths({}, {root_ + "/keep.md"}, {}, {});
  std::vector<std::string> prepared, recorded;
  auto [removed, err] = kitengine::SweepFreshResetRoots(
      Written(), keep,
      [&](const std::string& p) {
        prepared.push_back(p);
        return Error();
      },
      [&](const std::string& p) {
        recorded.push_back(p);
        return Error();
      },
      plan_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(removed, std::vector<std::string>{root_ + "/gone/only.md"});
  EXPECT_EQ(prepared, removed);
  EXPECT_EQ(recorded, removed);
  EXPECT_FALSE(fs::exists(root_ + "/gone"));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_TRUE(fs::exists(root_ + "/Keep.md"));
  EXPECT_TRUE(fs::exists(root_ + "/later.md"));
  EXPECT_TRUE(fs::exists(root_ + "/kit.md"));
}

TEST_F(FreshSweep, BytesThatChangeAfterTheCandidateCheckStopTheSweep) {
  auto previous = kitengine::SetFreshSweepHook([](const std::string& p) {
    // Same size, so only the digest can tell.
    if (p.find("only.md") != std::string::npos) WriteFile(p, "CUSTOM\n");
  });
  auto [removed, err] = kitengine::SweepFreshResetRoots(Written(), {}, nullptr, nullptr, plan_);
  kitengine::SetFreshSweepHook(previous);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Has(err.Message(), "only.md changed during the reset; refusing to sweep it"))
      << err.Message();
  EXPECT_TRUE(fs::exists(root_ + "/gone/only.md"));
}

// A link planted on the way to a candidate between two removals is refused
// before anything behind it is touched: a folder the sweep already holds
// open, one it has not opened yet, and the file itself.
TEST_F(FreshSweep, ALinkPlantedOnTheWayIsRefusedBeforeTheRemoval) {
  struct Case {
    const char* name;
    const char* trigger;   // the candidate whose removal plants the link
    const char* replaced;  // what becomes a link, below the root
    const char* refused;   // the candidate refused
  };
  const Case cases[] = {
      {"held folder", "gone/a.md", "gone", "gone/only.md"},
      {"folder not yet opened", "first/x.md", "gone", "gone/a.md"},
      {"the file", "gone/a.md", "gone/only.md", "gone/only.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    const std::string root = home.home() + "/root";
    const std::string outside = home.home() + "/outside";
    WriteFile(root + "/kit.md", "kit\n");
    for (const char* f : {"first/x.md", "gone/a.md", "gone/only.md"}) {
      WriteFile(root + "/" + f, "custom\n");
      WriteFile(outside + "/" + f, "custom\n");
    }
    installtxn::InstallTargetRoute r;
    r.Target = "claude-code";
    r.Destination = runtimeinfo::Destination::kNativeProject;
    r.LifecycleDir = r.EffectiveDir = root;
    r.ProjectDir = home.home();
    auto plan = kitengine::PlanFreshReset("torvik", {r}, true);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    const std::string replaced = root + "/" + c.replaced;
    auto previous = kitengine::SetFreshSweepHook([&](const std::string& p) {
      if (p != root + "/" + c.trigger) return;
      fs::rename(replaced, home.home() + "/moved");
      if (fs::is_directory(home.home() + "/moved"))
        fs::create_directory_symlink(outside + "/" + c.replaced, replaced);
      else
        fs::create_symlink(outside + "/" + c.replaced, replaced);
    });
    auto [removed, err] =
        kitengine::SweepFreshResetRoots({{root, {root + "/kit.md"}}}, {}, nullptr, nullptr, *plan);
    kitengine::SetFreshSweepHook(previous);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Has(err.Message(),
                    "init --fresh: revalidate " + root + "/" + c.refused + " before sweep: "))
        << err.Message();
    EXPECT_TRUE(Has(err.Message(), "linked path component " + replaced)) << err.Message();
    EXPECT_EQ(std::find(removed.begin(), removed.end(), root + "/" + c.refused), removed.end());
    for (const char* f : {"first/x.md", "gone/a.md", "gone/only.md"})
      EXPECT_TRUE(fs::exists(outside + "/" + f)) << f;
  }
}

TEST_F(FreshSweep, NoEmitterOutputUnderTheRootRefusesTheSweep) {
  auto [removed, err] = kitengine::SweepFreshResetRoots({}, {}, nullptr, nullptr, plan_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Has(err.Message(), "the emitter reported no output under"));
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(fs::exists(root_ + "/gone/only.md"));
}

TEST(FreshResult, LinesAndJSONFollowWhatWasRemovedAndSaved) {
  kitengine::FreshResetResult r;
  r.ResetRoots = {"/r"};
  r.Reason = "nothing existed to reset";
  EXPECT_EQ(kitengine::FreshResultLines("[i]", "torvik", r),
            "[i] Fresh reset: /r now holds only torvik output (removed 0 custom/unrecorded and 0 "
            "modified stale file(s))\n[i] No pre-reset snapshot: nothing existed to reset\n");
  EXPECT_EQ(json::Encode(r.ToJSON()),
            "{\"resetRoots\":[\"/r\"],\"snapshotVerified\":false,\"reason\":\"nothing existed to "
            "reset\"}");

  r.Reason.clear();
  r.RemovedUnrecorded = {"/r/a"};
  installtxn::RecoverySnapshot verified{"id1", {"/r"}, "zv backups verify \"id1\"",
                                        "zv backups restore id1 --yes", "", false};
  installtxn::RecoverySnapshot manual{"id2", {"/f"}, "zv backups verify \"id2\"", "", "/data",
                                      true};
  r.Snapshots = {verified, manual};
  const std::string lines = kitengine::FreshResultLines("[i]", "torvik", r);
  EXPECT_TRUE(Has(lines, "(removed 1 custom/unrecorded and 0 modified stale file(s))"));
  EXPECT_TRUE(Has(lines, "[i] Pre-reset target saved (verified id1). Roll back: zv backups "
                         "restore id1 --yes\n"));
  EXPECT_TRUE(Has(lines, "[i] Pre-reset target saved (UNVERIFIED, may be incomplete id2). Manual "
                         "recovery data: /data\n"));
}

}  // namespace
}  // namespace zv::kitcmd
