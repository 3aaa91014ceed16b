/*
 * Follows an install's disabled keys and agent model records from the files on disk to the emit
 * request and back to the state store. The tracking tests share one order: load with
 * NewInstallAgentModelsForHome, fill the request, collect the records that were emitted, then
 * commit them for a kit. Bad user input such as a broken config or preferences file fails the
 * call, while trouble with the recorded state comes back as a warning. The home folder and the
 * store point at the same temporary directory, so a test can plant state beforehand or read back
 * what a commit left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "adapters/agentmodelstate/store.h"
#include "adapters/framework/emit.h"
#include "kits/kitagentmodels/kitagentmodels.h"
#include "core/preferences/preferences.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitagentmodels {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Any stat failure counts as absent, and a link is followed to its target.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

class DisabledKeysTest : public ::testing::Test {
 protected:
  // ResolveInstallDisabledKeys takes no home argument, so the environment has to point at
  // temporary folders or the test would read the real user's preferences. The ownership file marks
  // proj_ as a project; elsewhere_ gets none. WriteFile comes before mkdir, which creates just the
  // one folder src.
  void SetUp() override {
    env_.Set("HOME", user_.path());
    env_.Set("ZOLVANE_HOME", home_.path());
    WriteFile(proj_.Join(".zolvane/ownership.json"), "{}");
    ::mkdir(proj_.Join("src").c_str(), 0755);
  }
  ScopedEnv env_;
  TempDir user_, home_, proj_, elsewhere_;
};

TEST_F(DisabledKeysTest, EachScopeReadsItsOwnPreferences) {
  WriteFile(home_.Join("preferences.json"),
            R"({"schema_version":1,"disabled":["torvik/hooks/guard","torvik/skills/zv:lint"]})");
  WriteFile(proj_.Join(".zolvane/preferences.json"),
            R"({"schema_version":1,"disabled":["torvik/agents/reviewer"]})");

  // The arguments are the global flag and the build flag. The key written as zv:lint comes back as
  // zv-lint, so keys are normalised on reading and later comparisons must use the dashed form.
  auto global = ResolveInstallDisabledKeys(true, false);
  ASSERT_TRUE(global.ok()) << global.error().Message();
  EXPECT_EQ(*global, (DisabledKeys{{"torvik/hooks/guard", "torvik/skills/zv-lint"}}));

  // A project run finds its project from the working directory, here a
  // folder inside it.
  auto project = ResolveInstallDisabledKeys(false, false, proj_.Join("src"));
  ASSERT_TRUE(project.ok()) << project.error().Message();
  EXPECT_EQ(*project, (DisabledKeys{{"torvik/agents/reviewer"}}));

  // No project there: nothing is disabled and the run goes on.
  auto none = ResolveInstallDisabledKeys(false, false, elsewhere_.path());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The build flag wins over the global one: the home preferences still list two keys, yet nothing
  // is disabled.
  auto build = ResolveInstallDisabledKeys(true, true);
  ASSERT_TRUE(build.ok());
  EXPECT_FALSE(build->has_value());
}

TEST_F(DisabledKeysTest, ABadPreferencesFileFailsTheRun) {
  // The want pointers refer to the sentinel errors themselves, and errors::Is matches through any
  // wrapping. A body without schema_version is an unsupported version, not a malformed file. A key
  // needs a known kind and a plain name, so torvik/hooks, torvik/widgets/x and a name with a
  // parent step are all refused.
  struct Case {
    const char* body;
    const Error* want;
  } cases[] = {
      {"{not json", &preferences::ErrMalformedManifest()},
      {R"({"disabled":["torvik/hooks/guard"]})", &preferences::ErrUnsupportedSchemaVersion()},
      {R"({"schema_version":2})", &preferences::ErrUnsupportedSchemaVersion()},
      {R"({"schema_version":1,"disabled":["torvik/hooks"]})", &preferences::ErrInvalidDisableKey()},
      {R"({"schema_version":1,"disabled":["torvik/widgets/x"]})",
       &preferences::ErrInvalidDisableKey()},
      {R"({"schema_version":1,"disabled":["torvik/hooks/../x"]})",
       &preferences::ErrInvalidDisableKey()},
  };
  for (const auto& c : cases) {
    WriteFile(home_.Join("preferences.json"), c.body);
    auto r = ResolveInstallDisabledKeys(true, false);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.body << ": " << r.error().Message();
  }
  // 1048577 is 1024 * 1024 + 1, one byte more than a mebibyte. The failure is reported with the
  // same sentinel as broken JSON.
  WriteFile(home_.Join("preferences.json"), std::string(1048577, ' '));
  auto big = ResolveInstallDisabledKeys(true, false);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(errors::Is(big.error(), preferences::ErrMalformedManifest()));
  // An empty list, null or a missing file disable nothing.
  for (const char* body : {R"({"schema_version":1,"disabled":null})",
                           R"({"schema_version":1,"disabled":[]})"}) {
    WriteFile(home_.Join("preferences.json"), body);
    auto r = ResolveInstallDisabledKeys(true, false);
    ASSERT_TRUE(r.ok()) << body;
    // An empty list comes back as an unset optional, not as an empty set, so callers can test
    // has_value alone.
    EXPECT_FALSE(r->has_value()) << body;
  }
}

// An empty project string makes a route for the global scope.
installtxn::InstallTargetRoute Route(const std::string& target, const std::string& project) {
  installtxn::InstallTargetRoute r;
  r.Target = target;
  r.ProjectDir = project;
  return r;
}

// Fields and Final get the same values, which describes an agent file whose model is exactly what
// the install wrote. The second value of each pair stays empty.
agentmodel::AgentRecord Agent(const std::string& name, const std::string& path,
                              const std::string& model) {
  agentmodel::AgentRecord r;
  r.Agent = name;
  r.Path = path;
  r.Fields = {model, ""};
  r.Final = {model, ""};
  r.Materialized = true;
  return r;
}

class TrackingTest : public ::testing::Test {
 protected:
  // The store must use the same home as the calls under test, otherwise state planted or loaded
  // through store_ would be a different file.
  void SetUp() override { store_.Home = home_.path(); }
  TempDir home_, proj_;
  agentmodelstate::Store store_;
};

// Opencode is not an agent model runtime, so the tracking object is inactive. Collecting and
// committing on it must do nothing, and the missing state folder proves that no empty state file
// is left behind.
TEST_F(TrackingTest, ARunWithoutAgentModelRuntimesTracksNothing) {
  auto t =
      NewInstallAgentModelsForHome(home_.path(), {Route("opencode", proj_.path())}, false, false);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->tracking.Active());
  t->tracking.CollectRecords("opencode", {Agent("a", proj_.Join("a.md"), "m")});
  EXPECT_TRUE(t->tracking.UnmatchedKeyWarnings().empty());
  EXPECT_TRUE(t->tracking.CommitRecords("torvik").empty());
  EXPECT_FALSE(Exists(home_.Join("state")));

  // Codex would normally be tracked; the build flag alone switches it off.
  auto build = NewInstallAgentModelsForHome(home_.path(), {Route("codex", "")}, true, true);
  ASSERT_TRUE(build.ok());
  EXPECT_FALSE(build->tracking.Active());
}

// An install records what it wrote; the next install of the kit hands
// exactly that to the emitter as its baseline.
TEST_F(TrackingTest, CommittedRecordsAreTheNextInstallsBaseline) {
  // The opencode route shares the project with codex, to show that a mixed run tracks one runtime
  // and leaves the other out.
  const std::vector<installtxn::InstallTargetRoute> routes = {Route("codex", proj_.path()),
                                                              Route("opencode", proj_.path())};
  auto first = NewInstallAgentModelsForHome(home_.path(), routes, false, false);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->tracking.Active());
  framework::EmitRequest req;
  FillEmitRequest(req, "codex", {}, {}, first->tracking);
  ASSERT_TRUE(req.AgentModelReconcile.has_value());
  // On a first install the reconcile data is present but its baseline is empty. Present means the
  // runtime is tracked; empty means nothing was recorded yet.
  EXPECT_TRUE(req.AgentModelReconcile->Base.empty());

  const std::string path = proj_.Join(".codex/agents/reviewer.toml");
  first->tracking.CollectRecords("codex", {Agent("reviewer", path, "gpt-5")});
  // This record belongs to an untracked runtime and must be dropped, which the single baseline
  // entry further down confirms.
  first->tracking.CollectRecords("opencode", {Agent("other", proj_.Join("x.md"), "m")});
  EXPECT_TRUE(first->tracking.CommitRecords("torvik").empty());

  // A second object is built from the same home, so whatever it knows must have come from disk and
  // not from the first object's memory.
  auto second = NewInstallAgentModelsForHome(home_.path(), routes, false, false);
  ASSERT_TRUE(second.ok());
  framework::EmitRequest again;
  FillEmitRequest(again, "codex", {}, {}, second->tracking);
  ASSERT_TRUE(again.AgentModelReconcile.has_value());
  ASSERT_EQ(again.AgentModelReconcile->Base.size(), 1u);
  // The baseline pairs the recorded Fields with the recorded Final. Both are gpt-5 with an empty
  // second value, as Agent built them.
  EXPECT_EQ(again.AgentModelReconcile->Base.begin()->second,
            (agentmodel::Baseline{{"gpt-5", ""}, {"gpt-5", ""}}));
  framework::EmitRequest open;
  FillEmitRequest(open, "opencode", {}, {}, second->tracking);
  EXPECT_FALSE(open.AgentModelReconcile.has_value());

  // A reinstall that no longer emits the agent drops its record.
  EXPECT_TRUE(second->tracking.CommitRecords("torvik").empty());
  // The second run collected nothing before it committed, and a commit replaces the kit's earlier
  // records with what was collected. Loading through the fixture's store checks the file itself.
  auto l = store_.Load("codex", proj_.path());
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->state.Records.empty());
}

// Recorded state can be rebuilt by an install, so damage to it must not block one. The load
// succeeds with one warning and goes on with an empty baseline.
TEST_F(TrackingTest, ACorruptStateIsAWarningAndReadsAsEmpty) {
  const std::string file = store_.Path("codex", "");
  WriteFile(file, "{broken");
  auto t = NewInstallAgentModelsForHome(home_.path(), {Route("codex", "")}, true, false);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_EQ(t->warnings.size(), 1u);
  // A match of rfind at position 0 is a prefix test. It leaves the parser's own message inside the
  // parentheses unpinned.
  EXPECT_EQ(t->warnings[0].rfind("agent model state " + file + " is unreadable (", 0), 0u);
  auto rec = t->tracking.ReconcileFor("codex");
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->Base.empty());
}

// Unlike a corrupt state file, a config the user wrote stops the load, since going on would
// silently ignore their settings.
TEST_F(TrackingTest, AnUnreadableUserConfigFailsTheLoad) {
  WriteFile(home_.Join("config.yaml"), "agent_models: [\n");
  EXPECT_FALSE(NewInstallAgentModelsForHome(home_.path(), {Route("codex", "")}, true, false).ok());
}

// Three sources make an agent name known. For codex, emitted is known from this run's records and
// globalonly from the global state, though the run is for a project. That leaves reviewer, set in
// both configs, so it is reported twice, user before project.
TEST_F(TrackingTest, UnmatchedAgentKeysCountEmittedRecordedAndGlobalAgents) {
  WriteFile(home_.Join("config.yaml"),
            "agent_models:\n  codex:\n    agents:\n      reviewer:\n        model: gpt-5\n"
            "      globalonly:\n        model: gpt-5\n      emitted:\n        model: gpt-5\n");
  WriteFile(proj_.Join(".zolvane/config.yaml"),
            "agent_models:\n  codex:\n    agents:\n      reviewer:\n        model: gpt-5\n");
  // The empty project argument stores this record in the global scope. It must be committed before
  // the load that follows.
  ASSERT_TRUE(store_.CommitKit("codex", "", "torvik", {Agent("globalonly", "/g/a.toml", "m")}).ok());
  auto t = NewInstallAgentModelsForHome(home_.path(), {Route("codex", proj_.path())}, false, false);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The emitted agents have to be collected before the warnings are asked for, or this key would
  // count as unmatched too.
  t->tracking.CollectRecords("codex", {Agent("emitted", proj_.Join("e.toml"), "gpt-5")});
  const std::string tail =
      " matches no agent installed for codex; check the agent name (`zv agents model list "
      "--runtime codex` shows them)";
  EXPECT_EQ(t->tracking.UnmatchedKeyWarnings(),
            (std::vector<std::string>{"user config agent_models.codex.agents.reviewer" + tail,
                                      "project config agent_models.codex.agents.reviewer" + tail}));
}

// The obstacle is put in place after the load, so it is the commit that meets it. Nothing was
// collected, yet the commit still has to write and reports the failure as a warning, because the
// kit's files are already installed by then.
TEST_F(TrackingTest, ACommitThatCannotWriteIsAWarning) {
  auto t = NewInstallAgentModelsForHome(home_.path(), {Route("pi", "")}, true, false);
  ASSERT_TRUE(t.ok());
  // A file where the state folder should be.
  WriteFile(home_.Join("state/agent-models"), "x");
  auto w = t->tracking.CommitRecords("torvik");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("pi agent model provenance not recorded (agent model state: ", 0), 0u);
  // The warning also has to name the command that repairs the state, with the runtime filled in.
  EXPECT_NE(w[0].find("(`zv agents model apply --runtime pi --yes` replaces it)"),
            std::string::npos);
}

// Opencode appears in two routes, global and /p, but gives one warning. Codex applies its tier and
// so is not gated, and grok has an entry without values, so there is nothing to report as ignored.
TEST(GatedWarnings, OncePerDistinctGatedTargetWithValues) {
  ModelOverrides o;
  o.policies = configprefs::AgentPolicies{};
  (*o.policies)["opencode"].Tiers["opus"] = "x";
  (*o.policies)["grok"] = {};  // nothing configured
  (*o.policies)["codex"].Tiers["opus"] = "gpt-5";
  auto w = GatedAgentModelWarnings(
      o, {Route("opencode", ""), Route("codex", ""), Route("opencode", "/p"), Route("grok", "")});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("config agent_models.opencode.opus is not applied: ", 0), 0u);
  // Unset policies, as a build run yields, give no warnings either.
  EXPECT_TRUE(GatedAgentModelWarnings({}, {Route("opencode", "")}).empty());
}

// FillEmitRequest copies the overrides of the named runtime alone. The same policies are used for
// three runtimes to show that codex and omp values do not leak into each other and that cursor,
// which has no entry, gets none.
TEST(EmitRequestInputs, DisabledKeysAndTheRuntimesOverridesReachTheRequest) {
  ModelOverrides o;
  o.policies = configprefs::AgentPolicies{};
  auto& codex = (*o.policies)["codex"];
  codex.Tiers["opus"] = "gpt-5";
  codex.Agents["reviewer"] = {"gpt-5-mini", "high"};
  (*o.policies)["omp"].Roles["smol"] = {"anthropic/x", ""};
  const DisabledKeys disabled = std::set<std::string>{"torvik/hooks/guard"};
  // A default InstallAgentModels is inactive, so the requests below carry no reconcile data.
  InstallAgentModels none;

  framework::EmitRequest req;
  FillEmitRequest(req, "codex", disabled, o, none);
  EXPECT_EQ(req.DisabledKeys, disabled);
  EXPECT_EQ(req.ModelTierOverrides, (std::map<std::string, std::string>{{"opus", "gpt-5"}}));
  ASSERT_TRUE(req.AgentModelOverrides.has_value());
  EXPECT_EQ(req.AgentModelOverrides->at("reviewer"), (agentmodel::Override{"gpt-5-mini", "high"}));
  // Codex has a policy but no roles, so the role map is set and empty. A runtime without a policy
  // leaves its override fields unset, as cursor shows below.
  EXPECT_TRUE(req.AgentModelRoleOverrides.has_value() && req.AgentModelRoleOverrides->empty());
  EXPECT_FALSE(req.AgentModelReconcile.has_value());

  framework::EmitRequest omp;
  FillEmitRequest(omp, "omp", {}, o, none);
  // Unset disabled keys stay unset in the request and do not become an empty set.
  EXPECT_FALSE(omp.DisabledKeys.has_value());
  ASSERT_TRUE(omp.AgentModelRoleOverrides.has_value());
  EXPECT_EQ(omp.AgentModelRoleOverrides->at("smol").Model, "anthropic/x");

  framework::EmitRequest cursor;
  FillEmitRequest(cursor, "cursor", disabled, o, none);
  EXPECT_FALSE(cursor.ModelTierOverrides.has_value());
  EXPECT_FALSE(cursor.AgentModelOverrides.has_value());
}

// Four records are planted under two kits: a and gone have no file by the time of the uninstall,
// kept still has one, and o belongs to the other kit. Forgetting needs both the right kit and a
// removed file.
TEST_F(TrackingTest, AnUninstallForgetsOnlyTheKitsRemovedAgents) {
  const std::string agents = proj_.Join(".codex/agents");
  WriteFile(agents + "/a.toml", "a");
  WriteFile(proj_.Join("kept.toml"), "k");
  WriteFile(proj_.Join("other.toml"), "o");
  ASSERT_TRUE(store_
                  .CommitKit("codex", proj_.path(), "torvik",
                             {Agent("a", agents + "/a.toml", "m"),
                              Agent("kept", proj_.Join("kept.toml"), "m"),
                              Agent("gone", proj_.Join("gone.toml"), "m")})
                  .ok());
  ASSERT_TRUE(
      store_.CommitKit("codex", proj_.path(), "other", {Agent("o", agents + "/o.toml", "m")}).ok());
  // The folder goes after the commits and before the forget call, the order of a real uninstall,
  // because the call compares the records with what is left on disk.
  std::filesystem::remove_all(agents);

  UninstallScope scope{"torvik", false, proj_.path(), false};
  auto w = ForgetUninstalledAgentModelsForHome(home_.path(), {agents}, scope);
  // The streamed w[0] is evaluated when the expectation fails, and then w has an element, so the
  // empty case never indexes the vector.
  EXPECT_TRUE(w.empty()) << w[0];
  auto l = store_.Load("codex", proj_.path());
  ASSERT_TRUE(l.ok());
  std::vector<std::string> left;
  for (const auto& r : l->state.Sorted()) left.push_back(r.Agent);
  // a lay under the removed folder, gone no longer exists; the other kit's
  // record stays although its file went with the folder.
  EXPECT_EQ(left, (std::vector<std::string>{"kept", "o"}));

  // The home argument can carry an error. It then becomes a single warning that quotes the cause,
  // so an uninstall is not failed by an unknown home.
  auto nohome = ForgetUninstalledAgentModelsForHome(Error::New("no home"), {agents}, scope);
  EXPECT_EQ(nohome, (std::vector<std::string>{
                        "agent model provenance of torvik not cleared (no home); `zv agents "
                        "model` may list its removed agents"}));
}

}  // namespace
}  // namespace zv::kitagentmodels
