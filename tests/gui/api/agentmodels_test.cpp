// The agent models bridge over one installed Codex agent (a role file, its
// ownership index and the state record an install leaves).
#include "gui/api/agentmodels.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "adapters/agentmodel/models.h"
#include "gui/api/agentmodellock.h"
#include "install/agentmodel/vocabulary.h"
#include "install/installtxn/exact.h"
#include "platform/lockhome/lockhome.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// An empty argument leaves its line out altogether. Tests compare the agent file with this text
// byte for byte, so a change by the bridge may touch only the model and effort values and must
// keep all other lines.
std::string Role(const std::string& model, const std::string& effort) {
  std::string out = "name = \"reviewer\"\ndescription = \"Reviews\"\n";
  if (!model.empty()) out += "model = \"" + model + "\"\n";
  if (!effort.empty()) out += "model_reasoning_effort = \"" + effort + "\"\n";
  return out + "developer_instructions = '''\nReview code.\n'''\n";
}

// Each test starts in a settled state: the role file, the hash in the index, the stored record and
// the user config all agree on gpt-5 with high effort. A test then disturbs one or two of them and
// watches what the bridge does.
class AgentModelsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    zv_ = home_.zolvane_home();
    codex_ = home_.home() + "/codex-root";
    agent_ = codex_ + "/agents/reviewer.toml";
    // The same bytes feed the file, the hash and the recorded fields. Changing one of them alone
    // would make the agent look edited before the test begins.
    std::string bytes = Role("gpt-5", "high");
    WriteFile(agent_, bytes);
    std::string index = zv_ + "/kits/codex/velcana/.zolvane/native-skill-hashes.json";
    WriteFile(index, json::Compact(json::Value(json::Object{{agent_, installtxn::Sha256Hex(bytes)}})));
    agentmodelstate::Record r;
    r.Agent = "reviewer";
    r.Kit = "velcana";
    r.Path = agent_;
    // The tier links the agent to the config: opus under codex is the entry that gives it its
    // model.
    r.KitTier = "opus";
    // This model differs from the configured one, so a result that fell back to the default would
    // be noticed.
    r.AdapterDefault = {"gpt-d", "high"};
    r.Fields = agentmodel::ReadFields("codex", bytes).Fields;
    r.EmittedFields = r.Fields;
    r.Owner = agentmodel::Owner{codex_, index, agent_};
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
    // half-prepared home.
    ASSERT_FALSE(agentmodelstate::Store{zv_}.UpdateRecord("codex", "", r));
    UserConfig("agent_models:\n  codex:\n    opus: gpt-5\n");
  }
  // Replaces the whole file, so a test must pass every setting it wants to keep.
  void UserConfig(const std::string& text) { WriteFile(zv_ + "/config.yaml", text); }
  std::string Config() { return ReadFile(zv_ + "/config.yaml"); }

  testing::ScopedHome home_;
  std::string zv_, codex_, agent_;
};

// Success gives an empty string. Comparing it with an expected message therefore also fails when a
// call that should be refused goes through.
std::string ErrorOf(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

TEST_F(AgentModelsBridge, RequestsAreCheckedInOrderBeforeAnythingIsWritten) {
  AgentModelsAPI api(zv_);
  const agentmodel::Capability* opencode = agentmodel::RuntimeCapability("opencode");
  // Fatal, because the pointer is read on the next line and again in the table.
  ASSERT_NE(opencode, nullptr);
  ASSERT_FALSE(opencode->Limitation.empty());
  // Several rows hold more than one fault, and the message tells which check comes first. The
  // opencode row has a bad scope and a bad action but reports the runtime's gate; the row with
  // scope User also lacks a model but reports the scope.
  struct Case {
    AgentModelMutationRequest req;
    std::string want;
  } cases[] = {
      {{"", " ", "reviewer", "user", "set"}, "invalid agent model request: runtime is required"},
      {{"", "codex", "", "user", "set"}, "invalid agent model request: agent is required"},
      // The row's gate comes before the scope and the action are looked at.
      {{"", "opencode", "reviewer", "User", "move"},
       "agent models: subagent model management is capability-gated for opencode: " +
           opencode->Limitation},
      {{"", "codex", "reviewer", "User", "set"},
       "invalid agent model request: unknown scope \"User\"; expected user or project"},
      {{"", "codex", "reviewer", "user", "move"},
       "invalid agent model request: unknown action \"move\"; expected set, inherit, reset, or "
       "adopt"},
      {{"", "codex", "reviewer", "user", "set"},
       "invalid agent model request: nothing to set; pass a model, a reasoning effort, or both"},
      {{"", "claude-code", "reviewer", "user", "set", std::nullopt, "high"},
       "field is not managed for this runtime: claude-code has no separate reasoning effort (it "
       "is part of the model ID)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(api.MutateAgentModel(c.req)), c.want) << c.req.Runtime << "/" << c.req.Action;
  }
  auto unmanaged = api.MutateAgentModel({"", "nosuch", "reviewer", "user", "reset"});
  EXPECT_TRUE(ErrorOf(unmanaged).starts_with("runtime has no agent model management: "))
      << ErrorOf(unmanaged);
  // A home made only of blanks counts as not set, and listing is refused like a change would be.
  EXPECT_EQ(ErrorOf(AgentModelsAPI("  ").ListAgentModels("")),
            "agent models: Zolvane home is not configured");
  EXPECT_EQ(Config(), "agent_models:\n  codex:\n    opus: gpt-5\n");
}

TEST_F(AgentModelsBridge, SetTrimsAndWritesUnderTheLock) {
  AgentModelsAPI api(zv_);
  // The effort is nullopt, which means it was not given; the file is expected to keep high.
  auto r = api.MutateAgentModel({"", "codex", "reviewer", "user", "set", "  gpt-6 ", std::nullopt});
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_TRUE(r->Get("configChanged")->as_bool());
  EXPECT_NE(Config().find("gpt-6"), std::string::npos);
  // The searched text has a blank on both sides. The usual blank after a YAML colon does not match
  // on its own, only a value that kept its trailing space.
  EXPECT_EQ(Config().find(" gpt-6 "), std::string::npos);
  EXPECT_EQ(ReadFile(agent_), Role("gpt-6", "high"));
  EXPECT_TRUE(r->Get("warnings")->is_array());
}

TEST_F(AgentModelsBridge, AConfigThatBreaksTheSchemaWritesNothing) {
  // An unrelated leaf already breaks the schema: the gate refuses the whole
  // candidate, so the edit cannot leave a file the rest of zv rejects.
  const std::string broken = "agent_models:\n  codex:\n    opus: gpt-5\nupdates:\n  kit_recovery: maybe\n";
  UserConfig(broken);
  AgentModelsAPI api(zv_);
  auto r = api.MutateAgentModel({"", "codex", "reviewer", "user", "set", "gpt-6", std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(ErrorOf(r).find(
                "invalid agent model request: agent models: result fails the config schema: "),
            std::string::npos)
      << ErrorOf(r);
  // The comparison is on the exact text, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(Config(), broken);
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5", "high"));
}

TEST(AgentModelsSchemaGate, Candidates) {
  testing::ScopedHome home;
  // The candidates are judged by their text alone, so the path need not exist.
  configwriter::Validation gate = AgentModelsSchemaGate("/ignored");
  struct Case {
    std::string candidate, prefix;  // "" prefix: accepted
  } cases[] = {
      {"coding_level: 3\n", ""},
      {"", ""},
      {"- a\n- b\n", "agent models: parse candidate config: "},
      {"coding_level: [\n", "agent models: parse candidate config: "},
      {"coding_level: 9\n", "invalid agent model request: agent models: result fails the config schema: "},
      // Legacy camel case is checked under its snake-case name.
      {"codingLevel: 9\n", "invalid agent model request: agent models: result fails the config schema: "},
      {"codingLevel: 2\n", ""},
  };
  for (const Case& c : cases) {
    Error err = gate(c.candidate);
    if (c.prefix.empty()) {
      EXPECT_TRUE(err.ok()) << c.candidate << ": " << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.prefix)) << c.candidate << ": " << err.Message();
    }
  }
  // Besides the wording, the error must match the typed one, so that callers can tell a bad
  // request without reading its text.
  EXPECT_TRUE(Is(gate("coding_level: 9\n"), agentmodelsvc::ErrInvalidRequest()));
}

TEST_F(AgentModelsBridge, AHeldLifecycleLockFailsTheChangeAndWritesNothing) {
  // Created before the fork so that parent and child share the same pipe.
  testing::ReadyPipe ready;
  const std::string lock_path = lockhome::KitLifecycleLockPath(zv_);
  // The lock is held by another process, as it would be by a second running program. The child
  // never returns once it has the lock, since returning would release it; it pauses until it is
  // killed.
  pid_t pid = testing::ForkChild([&] {
    // With a wait of zero the child gives up at once if the lock is taken, and exits with 3
    // without signalling.
    auto lock = lockhome::AcquirePath(ctx::Context::Background(), lock_path, std::chrono::seconds(0));
    if (!lock.ok()) return 3;
    ready.Signal();
    for (;;) ::pause();
  });
  // The change may start only after the child holds the lock; otherwise it could win the race and
  // succeed.
  ASSERT_TRUE(ready.Wait(5000));
  AgentModelsAPI api(zv_);
  auto r = api.MutateAgentModel({"", "codex", "reviewer", "user", "set", "gpt-6", std::nullopt});
  ::kill(pid, SIGKILL);
  // The child is killed and reaped before the result is checked, so a failing ASSERT cannot leave
  // it behind with the lock.
  testing::WaitChild(pid);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), installtxn::ErrKitLifecycleBusy())) << ErrorOf(r);
  // The message shows that the bridge waited two seconds for the lock before it gave up.
  EXPECT_NE(ErrorOf(r).find("waited 2s"), std::string::npos) << ErrorOf(r);
  EXPECT_EQ(Config(), "agent_models:\n  codex:\n    opus: gpt-5\n");
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5", "high"));
}

TEST_F(AgentModelsBridge, DriftAsksForConfirmationInsteadOfFailing) {
  UserConfig("agent_models:\n  codex:\n    opus: gpt-6\n");
  // Now three values differ: the record says gpt-5, the file gpt-5-mini and the config gpt-6. The
  // file no longer matches what was installed, which makes this a runtime-side edit and not just a
  // pending update.
  WriteFile(agent_, Role("gpt-5-mini", "high"));
  AgentModelsAPI api(zv_);
  for (bool confirm : {false, true}) {
    // Confirming without naming the drifted files confirms none of them.
    auto r = api.ApplyAgentModels({"", "codex", "", confirm, {}});
    // Needing confirmation is a successful answer with details for the page, not an error.
    ASSERT_TRUE(r.ok()) << ErrorOf(r);
    EXPECT_TRUE(r->Get("confirmationRequired")->as_bool());
    EXPECT_EQ(r->Get("needConfirmation")->as_array().size(), 1u);
    EXPECT_EQ(json::Compact(*r->Get("applied")), "[]");
    std::string message = r->GetString("message");
    EXPECT_TRUE(message.starts_with("replacing a runtime-side model edit needs confirmation"));
    // The extra phrase must appear exactly when confirm was sent, which here came with an empty
    // list of files.
    EXPECT_EQ(message.find("changed since they were confirmed") != std::string::npos, confirm)
        << message;
    EXPECT_EQ(ReadFile(agent_), Role("gpt-5-mini", "high"));
  }
  // Naming the file completes the confirmation. The edit is replaced by the configured gpt-6, and
  // one backup path is reported.
  auto done = api.ApplyAgentModels({"", "codex", "", true, {agent_}});
  ASSERT_TRUE(done.ok()) << ErrorOf(done);
  EXPECT_FALSE(done->Get("confirmationRequired")->as_bool());
  EXPECT_EQ(done->Get("message"), nullptr);
  EXPECT_EQ(ReadFile(agent_), Role("gpt-6", "high"));
  EXPECT_EQ(done->Get("backupPaths")->as_array().size(), 1u);
}

TEST_F(AgentModelsBridge, ListShowsTheRowsAndTheUserScope) {
  AgentModelsAPI api(zv_);
  // A project name of blanks is treated as none, so only the user scope is listed.
  auto r = api.ListAgentModels("   ");
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_EQ(json::Compact(*r->Get("scopes")), R"(["user"])");
  EXPECT_EQ(r->Get("projectDir"), nullptr);
  std::vector<std::string> ids, editable, effort;
  for (const json::Value& row : r->Get("runtimes")->as_array()) {
    ids.push_back(row.GetString("runtime"));
    if (row.Get("editable")->as_bool()) editable.push_back(row.GetString("runtime"));
    if (row.Get("reasoningEffort")->as_bool()) effort.push_back(row.GetString("runtime"));
    if (row.GetString("status") != "supported") {
      EXPECT_FALSE(row.GetString("limitation").empty()) << row.GetString("runtime");
    }
  }
  // The order is part of the check, and the runtimes are expected sorted by name.
  EXPECT_EQ(ids, (std::vector<std::string>{"agy", "claude-code", "codex", "cursor", "dsh", "grok",
                                           "omp", "opencode", "pi"}));
  EXPECT_EQ(editable, (std::vector<std::string>{"claude-code", "codex", "cursor", "omp", "pi"}));
  // claude-code is editable but missing here, which agrees with the refusal of a separate effort
  // in the first test.
  EXPECT_EQ(effort, (std::vector<std::string>{"codex", "omp"}));
  ASSERT_EQ(r->Get("agents")->as_array().size(), 1u);
  const json::Value& agent = r->Get("agents")->as_array()[0];
  EXPECT_EQ(agent.GetString("agent"), "reviewer");
  EXPECT_EQ(agent.Get("recorded")->GetString("display"), "gpt-5 (high)");
  EXPECT_EQ(ErrorOf(api.ListAgentModels("nowhere")), "projects: project not found");
  EXPECT_EQ(ErrorOf(api.ListAgentModels("a/b")), "projects: invalid project name");
}

TEST(AgentModelsDisplay, InheritAndEffort) {
  struct Case {
    std::string model, effort, want;
  } cases[] = {{"sonnet", "high", "sonnet (high)"}, {"Inherit", "high", "inherit"},
               {"", "high", "inherit"},              {" gpt-5 ", " ", "gpt-5"}};
  // Inherit in any case, or an empty model, gives plain inherit and drops the effort. Otherwise
  // both parts are trimmed, and a blank effort adds no brackets: " gpt-5 " with " " becomes gpt-5.
  for (const Case& c : cases) EXPECT_EQ(ModelDisplay(c.model, c.effort), c.want) << c.model;
}

TEST(SameDirectory, LinksDotsAndCase) {
  testing::TempDir dir;
  // Writing a file inside it is what brings the directory real into being; the link made next
  // points to it.
  WriteFile(dir.Join("real/.keep"), "");
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  EXPECT_TRUE(SameDirectory(dir.Join("real"), dir.Join("link")));
  EXPECT_TRUE(SameDirectory(dir.Join("real/../real"), dir.Join("real")));
  EXPECT_FALSE(SameDirectory(dir.Join("real"), dir.Join("other")));
  // Neither path exists, so only the names can decide, and those differ in case.
  EXPECT_FALSE(SameDirectory(dir.Join("Missing"), dir.Join("missing")));
}

}  // namespace
}  // namespace zv::api
