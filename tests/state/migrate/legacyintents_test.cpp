/*
 * Checks the path from a reviewed legacy plan to the remote installs that carry it out. Default
 * intents are derived from the plan's install operations, or chosen intents are bound into a
 * rewritten plan; either way intents and installs must match one to one. Other tests cover the
 * size bounds, the last check that nobody installed a kit after the review, and the narrowing of a
 * discovery to one selected kit. Small builders make operations, plans and intents, and PlanOf
 * keeps each plan's summary and id in step with its operations.
 */
#include "state/migrate/legacyintents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "state/migrate/paths.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

// The context is a function-local static, so the returned reference stays valid for all tests.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// For project scope the root is the runtime's folder inside the project, such as "/p/.claude", and
// the project folder is derived from it.
LegacyOperation Install(const std::string& kit, const std::string& runtime,
                        const std::string& scope, const std::string& root) {
  LegacyOperation op;
  op.Op = "install-zv-kit";
  op.FindingID = runtime + ":" + scope + ":" + kit;
  op.Runtime = runtime;
  op.Scope = scope;
  op.Root = root;
  op.Family = kit;
  op.TargetKit = kit;
  op.Reason = "install matching Zolvane kit after legacy archive";
  return op;
}

// An operation that installs nothing. Tests mix it in to show that intents are matched with
// install operations only.
LegacyOperation Preserve() {
  LegacyOperation op;
  op.Op = "preserve";
  op.FindingID = "codex:global:unknown";
  op.Runtime = "codex";
  op.Scope = "global";
  op.Family = "unknown";
  op.ArtifactPath = "/h/.codex/hooks.json";
  return op;
}

// The id and summary are computed from p.Operations, since ops is empty or unspecified after the
// move.
LegacyPlan PlanOf(std::vector<LegacyOperation> ops) {
  LegacyPlan p;
  p.Operations = std::move(ops);
  p.Summary = SummarizeLegacyOperations(p.Operations);
  p.PlanID = ComputeLegacyPlanID(p.Operations).value();
  return p;
}

// Leaves registry, channel, skill lists and flags at their defaults. An empty project is what a
// global intent must have.
LegacyRemoteInstallIntent Intent(const std::string& kit, const std::string& runtime,
                                 const std::string& scope, const std::string& project = "") {
  LegacyRemoteInstallIntent i;
  i.Kit = kit;
  i.Runtime = runtime;
  i.Scope = scope;
  i.ProjectDir = project;
  return i;
}

TEST(LegacyInstallIntents, DefaultsCoverTheInstallOperationsExactly) {
  // The preserve operation comes first, so the intents' positions differ from those of the
  // operations: intent 0 belongs to operation 1.
  const LegacyPlan plan = PlanOf({Preserve(), Install("torvik", "claude-code", "project", "/p/.claude"),
                                  Install("velcana", "codex", "global", "/h")});
  // The spaces around both values must be gone from the intents.
  auto intents = DefaultLegacyRemoteInstallIntents(" https://kits.example ", " stable ", plan);
  ASSERT_TRUE(intents.ok()) << intents.error().Message();
  ASSERT_EQ(intents->size(), 2u);
  EXPECT_EQ((*intents)[0].Kit, "torvik");
  EXPECT_EQ((*intents)[0].ProjectDir, "/p");
  EXPECT_EQ((*intents)[0].RegistryURL, "https://kits.example");
  EXPECT_EQ((*intents)[0].Channel, "stable");
  EXPECT_EQ((*intents)[1].ProjectDir, "");
  EXPECT_FALSE(ValidateLegacyInstallIntents(*intents, plan));
  // Compares the exact text, so key order counts too. The project folder and the skill lists are
  // left out when not set, while the two flags are written even when false.
  EXPECT_EQ(json::Compact(LegacyRemoteInstallIntentToJSON((*intents)[1])),
            R"({"kit":"velcana","runtime":"codex","scope":"global","registryUrl":"https://kits.example","channel":"stable","force":false,"pluginMode":false})");

  auto none = DefaultLegacyRemoteInstallIntents("r", "c", PlanOf({Preserve()}));
  // A plan without installs is no error; it just needs no intents.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::vector<LegacyOperation> nine;
  // Each install has a project of its own, so the refusal is due to their number and not to
  // duplicates.
  for (int i = 0; i < 9; ++i) nine.push_back(Install("torvik", "codex", "project", "/p" + std::to_string(i)));
  EXPECT_EQ(DefaultLegacyRemoteInstallIntents("r", "c", PlanOf(nine)).error().Message(),
            "legacy transition: full migration exceeds the remote activation limit");
}

TEST(LegacyInstallIntents, CoverCheckCountsEachInstall) {
  const LegacyOperation op = Install("torvik", "codex", "global", "/h");
  // The same install twice: the check must count how often each key occurs, as a plain set
  // comparison would accept one intent for both.
  const LegacyPlan twice = PlanOf({op, op});
  const auto same = Intent("torvik", "codex", "global");
  struct Case {
    const char* name;
    std::vector<LegacyRemoteInstallIntent> intents;
    const char* want;
  };
  // A wrong number of intents gives "do not match", while the right number with a wrong key gives
  // "do not cover". Spaces are trimmed before comparing, so " torvik " counts as the second
  // torvik, whereas " velcana" is still another kit.
  const Case cases[] = {
      {"two equal intents", {same, same}, ""},
      {"one intent for two installs", {same}, "legacy transition: remote activations do not match the reviewed install plan"},
      {"one plus another key", {same, Intent("velcana", "codex", "global")},
       "legacy transition: remote activations do not cover the reviewed install plan"},
      {"a kit the plan does not install", {same, Intent(" velcana", "codex", "global")},
       "legacy transition: remote activations do not cover the reviewed install plan"},
      {"surrounding space is not a difference", {Intent(" torvik ", "codex", "global"), same}, ""},
  };
  for (const Case& c : cases) {
    Error err = ValidateLegacyInstallIntents(c.intents, twice);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

TEST(LegacyInstallIntents, Bounds) {
  struct Case {
    const char* name;
    std::function<void(LegacyRemoteInstallIntent&)> change;
    const char* want;
  };
  // The limits are inclusive: 4096 characters and 512 skills pass, and one more of either fails.
  // The length limit holds for each skill id by itself.
  const Case cases[] = {
      {"kit at the limit", [](auto& i) { i.Kit = std::string(4096, 'k'); }, ""},
      {"kit over", [](auto& i) { i.Kit = std::string(4097, 'k'); },
       "legacy transition: activation kit exceeds the size limit"},
      {"channel over", [](auto& i) { i.Channel = std::string(4097, 'c'); },
       "legacy transition: activation channel exceeds the size limit"},
      {"512 skills", [](auto& i) { i.Skills = std::vector<std::string>(512, "s"); }, ""},
      {"513 excluded", [](auto& i) { i.ExcludeSkills = std::vector<std::string>(513, "s"); },
       "legacy transition: activation skill selection exceeds the limit"},
      {"long skill id", [](auto& i) { i.Skills = std::vector<std::string>{std::string(4097, 's')}; },
       "legacy transition: activation skill id exceeds the size limit"},
  };
  for (const Case& c : cases) {
    // Starts each time from a valid intent, so only the change under test can cause an error.
    auto i = Intent("torvik", "codex", "global");
    c.change(i);
    Error err = ValidateLegacyIntentBounds(i);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

TEST(LegacyInstallIntents, BindingSelectedIntentsRewritesTheInstalls) {
  // The plan installs another kit in another place. Binding must drop that install and keep the
  // preserve operation.
  const LegacyPlan plan =
      PlanOf({Install("velcana", "claude-code", "global", "/h/.claude"), Preserve()});
  // A relative path with a detour: it must end up absolute and cleaned, as the folder "proj" under
  // the current directory.
  auto project = Intent("torvik", "codex", "project", "rel/../proj");
  project.Skills = std::vector<std::string>{"a"};
  auto bound = BindSelectedLegacyInstallIntents(" torvik ", {Intent("torvik", "claude-code", "global"), project}, plan);
  ASSERT_TRUE(bound.ok()) << bound.error().Message();
  const std::string abs = pathx::Clean(*pathx::Abs("proj"));
  EXPECT_EQ(bound->Intents[1].ProjectDir, abs);
  // The preserve operation plus one install for each of the two intents. The old velcana install
  // is gone.
  ASSERT_EQ(bound->Plan.Operations.size(), 3u);
  EXPECT_EQ(bound->Plan.Operations[0].Op, "preserve");
  const LegacyOperation& op = bound->Plan.Operations[2];
  // The 1 is the position of the intent in the list, which keeps the ids of several selected
  // installs apart.
  EXPECT_EQ(op.FindingID, "selected-install:1:codex:project");
  EXPECT_EQ(op.Root, abs);
  EXPECT_EQ(op.TargetKit, "torvik");
  EXPECT_EQ(op.Family, "torvik");
  EXPECT_EQ(op.Reason, "install the exact reviewed Zolvane activation after legacy quarantine");
  EXPECT_EQ(bound->Plan.Summary.InstallZolvane, 2);
  EXPECT_EQ(bound->Plan.Summary.Preserve, 1);
  // The operations changed, so the id must be computed again. Keeping the reviewed plan's id would
  // tie it to operations it no longer describes.
  EXPECT_EQ(bound->Plan.PlanID, ComputeLegacyPlanID(bound->Plan.Operations).value());
  EXPECT_NE(bound->Plan.PlanID, plan.PlanID);
  EXPECT_FALSE(ValidateLegacyInstallIntents(bound->Intents, bound->Plan));

  struct Case {
    const char* name;
    std::string selected;
    std::vector<LegacyRemoteInstallIntent> intents;
    const char* want;
  };
  auto plugin = Intent("torvik", "codex", "global");
  plugin.PluginMode = true;
  // Each case has one thing wrong. For the duplicate, "/p/x/.." and "/p" are the same folder once
  // cleaned, so the comparison must use the cleaned path. Letter case counts for an intent's kit,
  // so "Torvik" is not "torvik".
  const Case cases[] = {
      {"a kit the selection does not name", "torvik", {Intent("velcana", "codex", "global")},
       "legacy transition: activation kit \"velcana\" does not match selected kit \"torvik\""},
      {"letter case counts", "torvik", {Intent("Torvik", "codex", "global")},
       "legacy transition: activation kit \"Torvik\" does not match selected kit \"torvik\""},
      {"no intents", "torvik", {}, "legacy transition: selected install intents are missing or exceed the limit"},
      {"empty selection", " ", {Intent("torvik", "codex", "global")},
       "legacy transition: selected install intents are missing or exceed the limit"},
      {"runtime", "torvik", {Intent("torvik", "pi", "global")},
       "legacy transition: unsupported activation runtime \"pi\""},
      {"global with a project", "torvik", {Intent("torvik", "codex", "global", "/p")},
       "legacy transition: global activation cannot set projectDir"},
      {"project without one", "torvik", {Intent("torvik", "codex", "project")},
       "legacy transition: project activation requires projectDir"},
      {"scope", "torvik", {Intent("torvik", "codex", "user")},
       "legacy transition: unsupported activation scope \"user\""},
      {"plugin mode outside Claude Code", "torvik", {plugin},
       "legacy transition: plugin mode requires claude-code"},
      {"duplicate", "torvik",
       {Intent("torvik", "codex", "project", "/p/x/.."), Intent("torvik", "codex", "project", "/p")},
       "legacy transition: duplicate activation intent for codex/project"},
  };
  for (const Case& c : cases) {
    auto r = BindSelectedLegacyInstallIntents(c.selected, c.intents, plan);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(LegacyInstallIntents, AnInstallThatAppearedAfterReviewMakesThePlanStale) {
  ScopedHome home;
  TempDir t;
  // The two installs look in different places: the global one under the Zolvane home, the project
  // one under "p/.zolvane", beside the ".claude" folder given as its root.
  const LegacyPlan plan = PlanOf({Preserve(), Install("torvik", "codex", "global", t.path()),
                                  Install("velcana", "claude-code", "project", t.Join("p/.claude"))});
  // Neither target exists yet, so the plan is still current. This shows that the failures below
  // come from what each case creates.
  EXPECT_FALSE(RevalidateLegacyInstallTargets(home.zolvane_home(), plan));
  struct Case {
    const char* name;
    std::string root;
    std::function<void(const std::string&)> make;
    std::string kit, runtime, scope;
  };
  // Both forms are easy to overlook: an empty folder holds no installed files, and a dangling link
  // seems absent to a check that follows links. Either one must make the plan stale.
  const Case cases[] = {
      {"an empty folder", home.zolvane_home() + "/adapters/codex/torvik",
       [](const std::string& p) { fs::create_directories(p); }, "torvik", "codex", "global"},
      {"a dangling link", t.Join("p/.zolvane/adapters/claude-code/velcana"),
       [](const std::string& p) {
         fs::create_directories(pathx::Dir(p));
         fs::create_symlink("/nowhere", p);
       },
       "velcana", "claude-code", "project"},
  };
  for (const Case& c : cases) {
    c.make(c.root);
    // Taken after the case has created its install and before the check, so the comparison below
    // shows only what the check itself did under this folder.
    const auto before = zv::testing::TreeContents(t.path());
    Error err = RevalidateLegacyInstallTargets(home.zolvane_home(), plan);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(errors::Is(err, ErrPlanStale())) << c.name;
    EXPECT_EQ(err.Message(), "migrate: plan stale — host filesystem changed since reconcile: Zolvane " +
                                 c.kit + " for " + c.runtime + " (" + c.scope +
                                 " scope) was installed at " + c.root +
                                 " after this transition was reviewed; nothing was changed, review "
                                 "the transition again");
    EXPECT_EQ(zv::testing::TreeContents(t.path()), before) << c.name;
    // Removes this install so that the next case is refused for its own. For the link this deletes
    // the link and does not touch where it points.
    fs::remove_all(c.root);
  }
}

TEST(LegacySelectedPlan, NarrowsToTheSelectedKit) {
  ScopedHome home;
  // The warning carries the family name, so the plan's warnings show which findings were kept.
  auto finding = [](const std::string& family, const std::string& confidence) {
    LegacyFinding f;
    f.Runtime = "codex";
    f.Scope = "global";
    f.Family = family;
    f.ID = "codex:global:" + family;
    f.Root = "/h";
    f.Confidence = confidence;
    f.ZolvaneStatus = "absent";
    f.Warnings = {"seen " + family};
    return f;
  };
  LegacyDiscovery d;
  d.Warnings = {"discovery warning"};
  d.Findings = {finding("torvik", "high"), finding("velcana", "high")};

  // Both kits have high confidence, so choosing either one leaves the other behind as actionable
  // residue. The refusal must work in both directions.
  auto refused = PlanSelectedLegacyKitTransition(Bg(), d, "torvik", home.zolvane_home(), "s");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnresolvedConflict()));
  EXPECT_EQ(refused.error().Message(),
            "unresolved conflict requires resolution: selected torvik install found actionable "
            "velcana residue; run zv migrate --from qm");
  EXPECT_TRUE(errors::Is(PlanSelectedLegacyKitTransition(Bg(), d, "velcana", home.zolvane_home(), "s")
                             .error(),
                         ErrUnresolvedConflict()));

  struct Bad {
    const char* kit;
    const char* want;
  };
  // The message quotes the input as given, which is why the blank name appears as " ".
  const Bad bad[] = {{"foo", "legacy transition: unsupported selected kit \"foo\""},
                     {" ", "legacy transition: unsupported selected kit \" \""},
                     {"torvik-x", "legacy transition: unsupported selected kit \"torvik-x\""}};
  for (const Bad& b : bad) {
    auto r = PlanSelectedLegacyKitTransition(Bg(), d, b.kit, home.zolvane_home(), "s");
    ASSERT_FALSE(r.ok()) << b.kit;
    EXPECT_EQ(r.error().Message(), b.want);
    // An unsupported name must stay distinguishable from a conflict, which the user can resolve.
    EXPECT_FALSE(errors::Is(r.error(), ErrUnresolvedConflict()));
  }

  // A low-confidence finding of the other kit is left out without a word;
  // an unknown finding keeps only its cleanup-only owner-classified skills.
  LegacyArtifact cleanup;
  cleanup.Kind = "native-skill";
  cleanup.Path = "/h/.agents/skills/qm-old";
  cleanup.MutationAuthorization = "owner_policy";
  cleanup.IdentityEvidence = "parsed_frontmatter_name";
  cleanup.OwnershipEvidence = "qm_prefix_product_policy";
  cleanup.TransitionAction = "cleanup_only";
  LegacyArtifact hook;
  hook.Kind = "hook";
  hook.Path = "/h/.codex/hooks.json";
  hook.Mutable = true;
  LegacyFinding unknown = finding("unknown", "high");
  unknown.Artifacts = {hook, cleanup};
  // Has nothing but a hook, so no artifact survives the narrowing and the whole finding must
  // vanish, its warning included.
  LegacyFinding hook_only = finding("unknown", "high");
  hook_only.ID = "codex:project:unknown";
  hook_only.Artifacts = {hook};
  d.Findings = {finding("velcana", "medium"), unknown, hook_only, finding("torvik", "high")};
  // Unlike the kit of an intent, the selected name is accepted here with spaces and in capitals.
  auto plan = PlanSelectedLegacyKitTransition(Bg(), d, " TORVIK ", home.zolvane_home(), "s");
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  std::vector<std::string> seen;
  // An install has no artifact path, so its line ends with a space.
  for (const auto& op : plan->Operations) seen.push_back(op.Op + " " + op.FindingID + " " + op.ArtifactPath);
  EXPECT_EQ(seen, (std::vector<std::string>{"install-zv-kit codex:global:torvik ",
                                            "conflict codex:global:unknown /h/.agents/skills/qm-old"}));
  // Each warning is prefixed with the id of its finding. Those of the discovery itself, of velcana
  // and of the hook-only finding are absent.
  EXPECT_EQ(plan->Warnings, (std::vector<std::string>{"codex:global:unknown: seen unknown",
                                                      "codex:global:torvik: seen torvik"}));
  EXPECT_EQ(d.Findings[1].Artifacts.size(), 2u);  // the discovery is untouched
}

}  // namespace
}  // namespace zv::migrate
