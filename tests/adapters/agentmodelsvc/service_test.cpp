// The agent model service over a small installed Codex agent: a role file
// under a Codex root, the kit's native ownership index beside it and the
// state record an install leaves.
#include "adapters/agentmodelsvc/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/agentmodel/models.h"
#include "base/json/json.h"
#include "install/installtxn/exact.h"
#include "support/testenv.h"

namespace zv::agentmodelsvc {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Builds the role file's bytes; an empty model or effort leaves its line out. The tests use it
// both to arrange a file and as the expected result, so a write must reproduce the layout byte for
// byte. Another body stands for an edit beyond the model.
std::string Role(const std::string& model, const std::string& effort,
                 const std::string& body = "Review code.") {
  std::string out = "name = \"reviewer\"\ndescription = \"Reviews\"\n";
  if (!model.empty()) out += "model = \"" + model + "\"\n";
  if (!effort.empty()) out += "model_reasoning_effort = \"" + effort + "\"\n";
  return out + "developer_instructions = '''\n" + body + "\n'''\n";
}

std::string Hash(const std::string& s) { return installtxn::Sha256Hex(s); }

// Each test starts with one installed agent that is in sync: file, index entry and state record
// agree on gpt-5 with high, and config gives the opus tier gpt-5. The effort high comes from the
// adapter default. Tests then move config, file, record or index on their own and watch what
// follows.
class AgentModelService : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Home = home_.Join("zv");
    // Replacing this hook keeps the tests independent of any Codex login on the machine.
    svc_.CodexAuthMode = [] { return std::string("apikey"); };
    codex_ = home_.Join("codex");
    kit_dir_ = home_.Join("zv/kits/codex/velcana");
    index_ = kit_dir_ + "/.zolvane/native-skill-hashes.json";
    agent_ = codex_ + "/agents/reviewer.toml";
    Install(agent_, Role("gpt-5", "high"));
    WriteFile(svc_.Home + "/config.yaml", "# mine\nagent_models:\n  codex:\n    opus: gpt-5\n");
  }

  // An installed agent file: its bytes, its index entry and its record.
  void Install(const std::string& path, const std::string& bytes, const std::string& kit = "velcana") {
    WriteFile(path, bytes);
    std::string dir = home_.Join("zv/kits/codex/" + kit);
    std::string index = dir + "/.zolvane/native-skill-hashes.json";
    json::Object doc;
    // An existing index is read first and extended, so installing a second file for the same kit
    // keeps the entry of the earlier one.
    if (fs::exists(index)) doc = json::Decode(ReadFile(index))->as_object();
    doc.Set(path, json::Value(Hash(bytes)));
    // A member that names no agent file, there to show that the service carries foreign entries
    // along when it rewrites the index.
    doc.Set("zz-unknown", json::Value("keep"));
    WriteFile(index, json::Encode(json::Value(doc)));
    agentmodelstate::Record r;
    r.Agent = "reviewer";
    r.Kit = kit;
    r.Path = path;
    r.KitTier = "opus";
    r.AdapterDefault = {"gpt-d", "high"};
    // Reading the fields from the bytes makes record and file agree by construction. Giving both
    // Fields and EmittedFields the same value means that no drift exists right after an install.
    auto f = agentmodel::ReadFields("codex", bytes).Fields;
    r.Fields = f;
    r.EmittedFields = f;
    // The owner names the root folder, the index file and the key inside that index. For this kind
    // of index the key is the absolute path of the file.
    r.Owner = agentmodel::Owner{codex_, index, path};
    ASSERT_FALSE(agentmodelstate::Store{svc_.Home}.UpdateRecord("codex", "", r));
  }

  // gtest's fatal assertions need a function returning void, so this one uses EXPECT and hands
  // back an empty status when the listing has no entry, instead of indexing past its end.
  AgentStatus Only() {
    Listing l;
    EXPECT_FALSE(svc_.Get("codex", "reviewer", &l));
    EXPECT_EQ(l.Agents.size(), 1u);
    return l.Agents.empty() ? AgentStatus{} : l.Agents[0];
  }

  // Needs an index that has an entry for the agent file; the lookup result is dereferenced without
  // a check.
  std::string IndexHash() {
    return json::Decode(ReadFile(index_))->as_object().Find(agent_)->as_string();
  }

  // Replaces the whole config file. The section goes below "codex:", so its lines have to start
  // with at least four spaces, as in "    opus: gpt-6".
  void UserConfig(const std::string& codex_section) {
    WriteFile(svc_.Home + "/config.yaml", "# mine\nagent_models:\n  codex:\n" + codex_section);
  }

  zv::testing::TempDir home_;
  Service svc_;
  std::string codex_, kit_dir_, index_, agent_;
};

TEST_F(AgentModelService, StatusesFollowConfigAndFile) {
  AgentStatus s = Only();
  EXPECT_EQ(s.Status, "in-sync");
  EXPECT_EQ(s.Desired, (agentmodel::Fields{"gpt-5", "high"}));
  EXPECT_EQ(s.DesiredSource.Model, "user-tier");
  EXPECT_EQ(s.Effective.Value, "gpt-5 (high)");
  EXPECT_EQ(s.Effective.Certainty, "derived");
  EXPECT_EQ(s.InstallScope, "global");
  UserConfig("    opus: gpt-6\n");
  // The file still holds the recorded gpt-5 and config alone moved to gpt-6, so a write would lose
  // nothing of the user's: pending.
  EXPECT_EQ(Only().Status, "pending");
  WriteFile(agent_, Role("gpt-5-mini", "high"));
  // Now the file differs from the record too. An edit in the file outranks the changed config, so
  // the status is drift and no longer pending.
  EXPECT_EQ(Only().Status, "drift");
  fs::remove(agent_);
  s = Only();
  // The record outlives the deleted file, so the agent is still listed, but there is no content
  // left to derive an effective model from.
  EXPECT_EQ(s.Status, "not-materialized");
  EXPECT_EQ(s.Effective.Certainty, "unknown");
  EXPECT_EQ(s.Effective.Value, "");

  Listing l;
  Error e = svc_.Get("codex", "Someone Else", &l);
  // The kind is tested with errors::Is because the message also carries details of the request.
  // Exit code and JSON code belong to the kind itself and are read through Own.
  EXPECT_TRUE(errors::Is(e, ErrAgentNotInstalled()));
  EXPECT_EQ(ErrAgentNotInstalled().Own().exit_code, 5);
  EXPECT_EQ(ErrNeedsConfirmation().Own().json_error_code, "conflict");
  e = svc_.List({"opencode"}, &l);
  EXPECT_EQ(e.Message().rfind("runtime has no agent model management: ", 0), 0u);
  EXPECT_TRUE(errors::Is(e, ErrRuntimeUnmanaged()));
}

TEST_F(AgentModelService, CodexLoginWarning) {
  // Installing again moves file, index and record together, so the warning is about the model
  // alone and not about drift.
  Install(agent_, Role("gpt-5.4-mini", ""));
  svc_.CodexAuthMode = [] { return std::string("chatgpt"); };
  std::vector<std::string> w;
  ASSERT_FALSE(svc_.CodexLoginWarnings(&w));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "codex agent reviewer (" + agent_ +
                      "): model \"gpt-5.4-mini\" is not available to a ChatGPT-account Codex "
                      "login, so Codex rejects the agent's tasks; run `zv agents model inherit "
                      "reviewer --runtime codex` to let Codex choose its default model, or set a "
                      "model this login accepts with `zv agents model set reviewer --runtime "
                      "codex --model <model>`");
  svc_.CodexAuthMode = [] { return std::string("apikey"); };
  // The vector still holds the first warning. It has to come back empty, so the call must clear
  // what an earlier one left there.
  ASSERT_FALSE(svc_.CodexLoginWarnings(&w));
  EXPECT_TRUE(w.empty());
}

TEST_F(AgentModelService, SetWritesTheLeafWithABackupAndRewritesOnlyOwnedPendingFiles) {
  MutationResult r;
  // The agent is given as "Reviewer" and still matches the installed reviewer. Model and effort
  // are two leaves in config, each written on its own.
  ASSERT_FALSE(svc_.Set("codex", "Reviewer", "user", std::string("gpt-6"), std::string("low"), &r));
  EXPECT_TRUE(r.ConfigChanged);
  // One backup before each leaf's write, the first of the file as it was.
  ASSERT_EQ(r.BackupPaths.size(), 2u);
  EXPECT_EQ(ReadFile(r.BackupPaths[0]), "# mine\nagent_models:\n  codex:\n    opus: gpt-5\n");
  std::string cfg = ReadFile(svc_.Home + "/config.yaml");
  EXPECT_NE(cfg.find("# mine"), std::string::npos);
  EXPECT_NE(cfg.find("reviewer:"), std::string::npos);
  EXPECT_NE(cfg.find("gpt-6"), std::string::npos);
  // The file matched its record before the call, so the new config made it pending and Set could
  // write it at once, without a confirmation.
  EXPECT_EQ(r.Applied, std::vector<std::string>{agent_});
  EXPECT_EQ(ReadFile(agent_), Role("gpt-6", "low"));
  // The index hash has to move with the bytes. Left at the old hash, the next ownership proof
  // would compare against a file that no longer exists.
  EXPECT_EQ(IndexHash(), Hash(Role("gpt-6", "low")));
  auto idx = json::Decode(ReadFile(index_))->as_object();
  EXPECT_NE(idx.Find("zz-unknown"), nullptr) << "members the service does not know stay";
  EXPECT_EQ(ReadFile(index_).back(), '\n');
  AgentStatus s = Only();
  EXPECT_EQ(s.Status, "in-sync");
  EXPECT_EQ(s.Record.EmittedFields, (agentmodel::Fields{"gpt-6", "low"}));

  // Now the user edits the file in Codex; a new value keeps that edit.
  WriteFile(agent_, Role("gpt-5-mini", "low"));
  // Passing no effort leaves that leaf alone, so config resolves to gpt-7 with the low from the
  // call before. The record says gpt-6 and the file gpt-5-mini, which is drift, so Set reports the
  // file and does not write it.
  ASSERT_FALSE(svc_.Set("codex", "reviewer", "user", std::string("gpt-7"), std::nullopt, &r));
  EXPECT_TRUE(r.Applied.empty());
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5-mini", "low"));
  ASSERT_FALSE(r.Warnings.empty());
  EXPECT_EQ(r.Warnings.back(),
            agent_ + " keeps model gpt-5-mini (low) while config resolves to gpt-7 (low) (from "
                     "user-agent); refreshes keep it; `zv agents model apply --runtime codex "
                     "--yes` replaces it");
}

TEST_F(AgentModelService, SetKeepsConfigButLeavesAFileItCannotProve) {
  // With no entry in the index, the service cannot show that the file is its own. The config
  // change stands all the same, and the refusal arrives as a warning instead of an error.
  WriteFile(index_, "{}");
  const std::string before = ReadFile(agent_);
  MutationResult r;
  ASSERT_FALSE(svc_.Set("codex", "reviewer", "user", std::string("gpt-6"), std::nullopt, &r));
  EXPECT_TRUE(r.ConfigChanged);
  EXPECT_TRUE(r.Applied.empty());
  EXPECT_EQ(ReadFile(agent_), before);
  ASSERT_FALSE(r.Warnings.empty());
  EXPECT_EQ(r.Warnings[0].rfind("config changed, but " + agent_ +
                                    " was not updated: agent file is not owned by Zolvane: ",
                                0),
            0u)
      << r.Warnings[0];
  // Reset with no per-agent entry writes nothing and still reports.
  MutationResult reset;
  // Drops the agent entry that Set has just written, so Reset finds no leaf to remove. It succeeds
  // without a change and still lists the agent.
  WriteFile(svc_.Home + "/config.yaml", "agent_models: {}\n");
  ASSERT_FALSE(svc_.Reset("codex", "reviewer", "user", &reset));
  EXPECT_FALSE(reset.ConfigChanged);
  EXPECT_EQ(reset.Agents.size(), 1u);
}

TEST_F(AgentModelService, ASecondLeafRefusedByTheSchemaGateLeavesConfigAsItWas) {
  const std::string before = ReadFile(svc_.Home + "/config.yaml");
  // This gate accepts any config text that does not mention reasoning_effort. The model leaf
  // therefore passes on its own and the effort leaf is refused.
  svc_.SchemaGate = [](const std::string&) {
    return configwriter::Validation([](std::string_view candidate) {
      if (candidate.find("reasoning_effort") != std::string_view::npos)
        return Error::New("schema: reasoning_effort refused");
      return Error();
    });
  };
  MutationResult r;
  Error e = svc_.Set("codex", "reviewer", "user", std::string("gpt-6"), std::string("low"), &r);
  EXPECT_NE(e.Message().find("schema: reasoning_effort refused"), std::string::npos) << e.Message();
  // Neither leaf may remain: a config with gpt-6 but without the requested effort would be a state
  // nobody asked for. The agent file is not touched either.
  EXPECT_EQ(ReadFile(svc_.Home + "/config.yaml"), before);
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5", "high"));
}

TEST_F(AgentModelService, SetOfTheValueTheFileHoldsOnlyMovesTheRecord) {
  // The record remembers an older choice; the file already holds gpt-5.
  agentmodelstate::Record rec = Only().Record;
  // Record gpt-4, file gpt-5 with high, and Set asks for exactly what the file holds. Judged by
  // the record alone the file looks edited, but it already equals the desired value.
  rec.Fields = {"gpt-4", ""};
  ASSERT_FALSE(agentmodelstate::Store{svc_.Home}.UpdateRecord("codex", "", rec));
  const std::string before = ReadFile(agent_);
  MutationResult r;
  ASSERT_FALSE(svc_.Set("codex", "reviewer", "user", std::string("gpt-5"), std::string("high"), &r));
  // No write is needed, so Applied stays empty. The record still moves to gpt-5 with high, which
  // makes the file count as unedited from here on.
  EXPECT_TRUE(r.Applied.empty());
  EXPECT_EQ(ReadFile(agent_), before);
  EXPECT_EQ(Only().Record.Fields, (agentmodel::Fields{"gpt-5", "high"}));
}

TEST_F(AgentModelService, BadRequestsAreRefusedBeforeAnythingIsRead) {
  // A state folder that cannot be read: any listing would fail on it.
  fs::remove_all(svc_.Home + "/state/agent-models/codex");
  // A plain file now lies where the state folder belongs. A call that listed agents before
  // checking its arguments would fail with another error than the kind expected below.
  WriteFile(svc_.Home + "/state/agent-models/codex", "not a folder");
  const std::string cfg = ReadFile(svc_.Home + "/config.yaml");
  MutationResult r;
  // The address of each kind is kept in the table, so the Err functions have to return references
  // to lasting objects.
  struct Case {
    const char* name;
    std::function<Error()> call;
    const Error* kind;
  } cases[] = {
      {"no value", [&] { return svc_.Set("codex", "reviewer", "user", {}, {}, &r); },
       &ErrInvalidRequest()},
      {"tier as model",
       [&] { return svc_.Set("codex", "reviewer", "user", std::string("opus"), {}, &r); },
       &ErrInvalidRequest()},
      {"bad effort",
       [&] { return svc_.Set("codex", "reviewer", "user", {}, std::string("Very High"), &r); },
       &ErrInvalidRequest()},
      {"effort on claude-code",
       [&] { return svc_.Set("claude-code", "reviewer", "user", {}, std::string("high"), &r); },
       &ErrFieldNotManaged()},
      {"bad agent", [&] { return svc_.Inherit("codex", "!!!", "user", &r); },
       &ErrInvalidRequest()},
      {"bad scope", [&] { return svc_.Reset("codex", "reviewer", "team", &r); },
       &ErrInvalidRequest()},
      {"project without project", [&] { return svc_.Adopt("codex", "reviewer", "project", &r); },
       &ErrInvalidRequest()},
      {"gated runtime", [&] { return svc_.Reset("grok", "reviewer", "user", &r); },
       &ErrRuntimeUnmanaged()},
  };
  // No row may change config, so one copy of its text serves all of them. The rows cover values,
  // agent name, scope and runtime.
  for (const Case& c : cases) {
    Error e = c.call();
    EXPECT_TRUE(errors::Is(e, *c.kind)) << c.name << ": " << e.Message();
    EXPECT_EQ(ReadFile(svc_.Home + "/config.yaml"), cfg) << c.name;
  }
  // Index 3 is the "effort on claude-code" row; adding a row before it means changing this number.
  EXPECT_EQ(cases[3].call().Message(),
            "field is not managed for this runtime: claude-code has no separate reasoning effort "
            "(it is part of the model ID)");
}

TEST_F(AgentModelService, ApplyAsksBeforeReplacingADriftedFileAndBacksItUp) {
  UserConfig("    opus: gpt-6\n");
  WriteFile(agent_, Role("gpt-5-mini", "high"));
  ApplyResult r;
  // The file's gpt-5-mini differs from the recorded gpt-5 and from the wanted gpt-6, so it is
  // drifted. Without a confirmation Apply names it and stops.
  Error e = svc_.Apply("codex", "", false, std::nullopt, &r);
  ASSERT_TRUE(errors::Is(e, ErrNeedsConfirmation()));
  EXPECT_NE(e.Message().find(agent_ + " carries gpt-5-mini (high), config wants gpt-6 (high)"),
            std::string::npos);
  ASSERT_EQ(r.NeedConfirm.size(), 1u);
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5-mini", "high"));
  // A refused call leaves no backup behind, since backups belong to a replacement that really
  // takes place.
  EXPECT_FALSE(fs::exists(svc_.Home + "/backups/agent-models"));
  // A confirmation that names other files than the drifted ones is stale.
  e = svc_.Apply("codex", "", true, std::vector<std::string>{"/elsewhere.toml"}, &r);
  EXPECT_NE(e.Message().find("the drifted files changed since they were confirmed"),
            std::string::npos);
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5-mini", "high"));

  // The confirmed list names exactly the drifted file, so the replacement goes ahead. Comparing
  // the two lists keeps a confirmation from covering files that drifted after the user saw them.
  ASSERT_FALSE(svc_.Apply("codex", "", true, std::vector<std::string>{agent_}, &r));
  EXPECT_EQ(r.Applied, std::vector<std::string>{agent_});
  ASSERT_EQ(r.BackupPaths.size(), 1u);
  EXPECT_EQ(r.BackupPaths[0].rfind(svc_.Home + "/backups/agent-models/codex-reviewer-", 0), 0u);
  // The backup holds the user's edit, the one content that could not be rebuilt from config.
  EXPECT_EQ(ReadFile(r.BackupPaths[0]), Role("gpt-5-mini", "high"));
  EXPECT_EQ(ReadFile(agent_), Role("gpt-6", "high"));
  // The result object is reused from the refused calls, so its earlier confirmation entry must
  // have been cleared.
  EXPECT_TRUE(r.NeedConfirm.empty());
  ASSERT_EQ(r.Agents.size(), 1u);
  EXPECT_EQ(r.Agents[0].Status, "in-sync");
  // Nothing left to do: an empty list, never null.
  ASSERT_FALSE(svc_.Apply("", "", false, std::nullopt, &r));
  EXPECT_EQ(json::Compact(ToJSON(r)).rfind("{\"applied\":[],\"agents\":[", 0), 0u);
}

TEST_F(AgentModelService, AdoptKeepsTheBytesAndMakesTheFileInSync) {
  const std::string edited = Role("gpt-5-mini", "low");
  WriteFile(agent_, edited);
  MutationResult r;
  // Adopt goes from file to config: the live gpt-5-mini and low become the agent's own config
  // entry, and the file is not written.
  ASSERT_FALSE(svc_.Adopt("codex", "reviewer", "user", &r));
  EXPECT_EQ(r.Action, "adopt");
  EXPECT_TRUE(r.ConfigChanged);
  EXPECT_EQ(ReadFile(agent_), edited);
  // The bytes stay, yet the index must take their hash. The entry still described the installed
  // gpt-5 file before.
  EXPECT_EQ(IndexHash(), Hash(edited));
  AgentStatus s = Only();
  EXPECT_EQ(s.Status, "in-sync");
  EXPECT_EQ(s.DesiredSource.Model, "user-agent");
  std::string cfg = ReadFile(svc_.Home + "/config.yaml");
  EXPECT_NE(cfg.find("gpt-5-mini"), std::string::npos);
  EXPECT_NE(cfg.find("reasoning_effort: low"), std::string::npos);
  // A second file of the agent with another model: adopt refuses and names both.
  const std::string other = codex_ + "/agents/other/reviewer.toml";
  // The second install uses the same agent name under another kit. One config entry cannot express
  // both gpt-5-mini and gpt-9, so Adopt must not pick one by itself.
  Install(other, Role("gpt-9", ""), "solmere");
  Error e = svc_.Adopt("codex", "reviewer", "user", &r);
  EXPECT_NE(e.Message().find("has files with different models"), std::string::npos);
  EXPECT_NE(e.Message().find(other + " (gpt-9)"), std::string::npos);
}

TEST_F(AgentModelService, AdoptIntoProjectConfigDoesNotReachAGlobalInstall) {
  svc_.ProjectDir = home_.Join("proj");
  fs::create_directories(svc_.ProjectDir);
  WriteFile(agent_, Role("gpt-5-mini", "low"));
  MutationResult r;
  // The record was made by a global install. An entry in project config would never reach it, so
  // Adopt would report success while the agent stayed drifted.
  Error e = svc_.Adopt("codex", "reviewer", "project", &r);
  EXPECT_TRUE(errors::Is(e, ErrInvalidRequest()));
  EXPECT_NE(e.Message().find("a global install reads user config only, so --scope project does "
                             "not reach it; adopt with --scope user"),
            std::string::npos)
      << e.Message();
  // The refusal comes before any project folder is created.
  EXPECT_FALSE(fs::exists(svc_.ProjectDir + "/.zolvane"));
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5-mini", "low"));
  // Global records never see the project's config.
  WriteFile(svc_.ProjectDir + "/.zolvane/config.yaml",
            "agent_models:\n  codex:\n    agents:\n      reviewer:\n        model: gpt-9\n");
  AgentStatus s = Only();
  EXPECT_FALSE(s.ProjectOverride.has_value());
  // The project file asks for gpt-9, but the desired model still comes from the opus tier in user
  // config.
  EXPECT_EQ(s.Desired.Model, "gpt-5");
}

TEST_F(AgentModelService, ExplainRowsAndNotes) {
  // Model and effort come from different layers here: the tier gives gpt-6, the agent entry gives
  // low and no model.
  UserConfig("    opus: gpt-6\n    agents:\n      reviewer:\n        reasoning_effort: low\n");
  std::vector<Explanation> x;
  std::vector<std::string> w;
  ASSERT_FALSE(svc_.Explain("codex", "reviewer", &x, &w));
  ASSERT_EQ(x.size(), 1u);
  std::vector<std::string> rows;
  for (const auto& l : x[0].Layers)
    rows.push_back(l.Layer + "|" + l.Key + "|" + agentmodel::String(l.Value) + "|" +
                   (l.Set ? "set" : "-") + "|" + (l.Used ? "used" : "-"));
  // The user-agent row prints as "inherit" because its model is empty and String leaves out the
  // effort then; it counts as used through that effort. The default row has both values, but both
  // were taken from the rows above.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "user-agent|agent_models.codex.agents.reviewer|inherit|set|used",
                      "user-tier|agent_models.codex.opus|gpt-6|set|used",
                      "default||gpt-d (high)|set|-",
                  }));
  EXPECT_EQ(x[0].Notes, (std::vector<std::string>{
                            "global install: project config does not apply to it",
                            "config changed since Zolvane wrote the file; `zv agents model apply` "
                            "or a kit refresh updates it",
                        }));
  std::vector<Explanation> none;
  EXPECT_TRUE(errors::Is(svc_.Explain("codex", "ghost", &none, &w), ErrAgentNotInstalled()));
}

TEST_F(AgentModelService, ProofRefusesWhatItCannotProveAndApplyWritesNothing) {
  UserConfig("    opus: gpt-6\n");
  // Taken while the file is still in sync. The last checks of this test copy it and change one
  // part at a time.
  AgentStatus s = Only();
  // A model-only edit is still zv's.
  WriteFile(agent_, Role("gpt-5-mini", "high"));
  // The proof puts the recorded gpt-5 back into the edited text and finds the indexed hash, so an
  // edit of the model alone does not cost Zolvane the file.
  EXPECT_TRUE(svc_.ProveOwnership(Only()).ok());
  // The rows run in order and build on each other: the second undoes the first one's body edit,
  // the third removes the second kit again. A reordered table would test mixed states.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* text;
  } cases[] = {
      {"changed beyond its model", [&] { WriteFile(agent_, Role("gpt-5", "high", "Other.")); },
       "changed beyond its model since Zolvane wrote it; Zolvane leaves it alone (`zv kit init "
       "velcana --force` replaces it)"},
      {"shared",
       [&] {
         WriteFile(agent_, Role("gpt-5", "high"));
         // A second index that names the path is enough to make the file shared, although its hash
         // does not match the content.
         WriteFile(home_.Join("zv/kits/codex/solmere/.zolvane/native-skill-hashes.json"),
                   "{\"" + agent_ + "\": \"" + std::string(64, 'a') + "\"}");
       },
       "is shared by kits velcana and solmere"},
      {"unrecorded",
       [&] {
         fs::remove_all(home_.Join("zv/kits/codex/solmere"));
         WriteFile(index_, "{}");
       },
       "is not in the ownership index"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string before = ReadFile(agent_);
    Error e = svc_.ProveOwnership(Only()).error();
    EXPECT_TRUE(errors::Is(e, ErrAgentFileNotOwned())) << c.name;
    EXPECT_NE(e.Message().find(c.text), std::string::npos) << c.name << ": " << e.Message();
    ApplyResult r;
    // The confirmation flag is set here: it permits replacing a drifted model, but it does not
    // stand in for the ownership proof.
    e = svc_.Apply("codex", "", true, std::nullopt, &r);
    EXPECT_TRUE(errors::Is(e, ErrAgentFileNotOwned())) << c.name;
    EXPECT_TRUE(r.Applied.empty()) << c.name;
    EXPECT_EQ(ReadFile(agent_), before) << c.name;
  }
  AgentStatus bare = s;
  // Without an owner there is no index to look in, so the message points to a kit refresh, which
  // records one.
  bare.Record.Owner.reset();
  EXPECT_NE(svc_.ProveOwnership(bare).error().Message().find(
                "has no ownership record from its install; `zv kit refresh` records one"),
            std::string::npos);
  // Reached through a linked folder under the root.
  fs::create_directories(home_.Join("real"));
  fs::create_symlink(home_.Join("real"), codex_ + "/linked");
  AgentStatus linked = s;
  linked.Path = codex_ + "/linked/reviewer.toml";
  // The key follows the path, so the two agree and the linked folder is what remains to be
  // refused. A write through it would land outside the Codex root.
  linked.Record.Owner->Key = linked.Path;
  WriteFile(linked.Path, Role("gpt-5", "high"));
  EXPECT_NE(svc_.ProveOwnership(linked).error().Message().find("refusing to write"),
            std::string::npos);
}

TEST_F(AgentModelService, AnIndexThatChangesBeforeItsUpdateGetsTheFileBack) {
  UserConfig("    opus: gpt-6\n");
  AgentStatus s = Only();
  // The proof is valid at this moment. It describes the index as read now, so the write that uses
  // it has to check the index again.
  auto proof = svc_.ProveOwnership(s);
  ASSERT_TRUE(proof.ok());
  const std::string before = ReadFile(agent_);
  // Another writer moves the index entry on meanwhile.
  WriteFile(index_, "{\"" + agent_ + "\": \"" + std::string(64, 'b') + "\"}");
  auto w = svc_.WriteOwned(*proof, s, {"gpt-6", "high"});
  ASSERT_FALSE(w.ok());
  // The file is written before the index entry is moved. When that entry no longer holds the
  // proven hash, the old bytes must go back, or file and index would disagree.
  EXPECT_TRUE(errors::Is(w.error(), ErrAgentFileNotOwned()));
  EXPECT_NE(w.error().Message().find("changed while " + agent_ + " was being written"),
            std::string::npos);
  EXPECT_EQ(ReadFile(agent_), before);
}

TEST(OwnerHashUpdate, EveryIndexKind) {
  zv::testing::TempDir d;
  const std::string file = d.Join("a.md");
  const std::string old_h(64, '1'), new_h(64, '2');
  // The file name selects the layout: a map under "path_hashes", a "files" list found by relative
  // path, a "claims" list, or a flat map. An update replaces the old hash with the new one and
  // refuses when the entry holds another hash or the claim is pending.
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::string want;  // the document after the update
    const char* refusal;
  } cases[] = {
      {"cursor-ownership.json",
       "{\"z\": 1, \"path_hashes\": {\"" + file + "\": \"" + old_h + "\", \"/b\": \"x\"}}", file,
       "{\n  \"path_hashes\": {\n    \"/b\": \"x\",\n    \"" + file + "\": \"" + new_h +
           "\"\n  },\n  \"z\": 1\n}\n",
       nullptr},
      {"install-manifest.json",
       "{\"files\": [{\"rel_path\": \"agents/a.md\", \"sha256\": \"" + old_h + "\", \"mode\": 1}]}",
       "agents/a.md",
       "{\n  \"files\": [\n    {\n      \"mode\": 1,\n      \"rel_path\": \"agents/a.md\",\n      "
       "\"sha256\": \"" + new_h + "\"\n    }\n  ]\n}\n",
       nullptr},
      {"omp-ownership.json",
       "{\"claims\": [{\"path\": \"" + file + "\", \"sha256\": \"" + old_h + "\", \"pending\": true}]}",
       file, "", "changed while"},
      {"native-skill-hashes.json", "{\"" + file + "\": \"" + std::string(64, '9') + "\"}", file, "",
       "changed while"},
  };
  for (const Case& c : cases) {
    const std::string index = d.Join(std::string("k/") + c.name);
    WriteFile(index, c.body);
    auto r = UpdateOwnerHash(agentmodel::Owner{d.path(), index, c.key}, old_h, new_h);
    if (c.refusal) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().Message().find(c.refusal), std::string::npos) << c.name;
      // A refusal leaves the index as it was, down to its formatting.
      EXPECT_EQ(ReadFile(index), c.body) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      // A written document has sorted keys, two-space indents and a final newline, so
      // "path_hashes" now comes before "z" although the input had it after.
      EXPECT_EQ(ReadFile(index), c.want) << c.name;
    }
  }
  // OMP's derived index that disagrees is left alone with a warning.
  const std::string omp = d.Join("o/omp-ownership.json");
  // This claim has the expected old hash and is not pending, so it can be updated, unlike the
  // pending one in the table.
  WriteFile(omp, "{\"claims\": [{\"path\": \"" + file + "\", \"sha256\": \"" + old_h +
                     "\", \"pending\": false}]}");
  const std::string derived = d.Join("o/.zolvane/native-skill-hashes.json");
  WriteFile(derived, "{\"" + file + "\": \"" + std::string(64, '7') + "\"}");
  auto r = UpdateOwnerHash(agentmodel::Owner{d.path(), omp, file}, old_h, new_h);
  ASSERT_TRUE(r.ok());
  // The update succeeds and its value is the warning text. The claims file is the one that counts;
  // the second index holds neither the old nor the new hash, so it is not overwritten.
  EXPECT_NE(r->find("records another hash"), std::string::npos);
  EXPECT_NE(ReadFile(omp).find(new_h), std::string::npos);
  EXPECT_EQ(ReadFile(derived), "{\"" + file + "\": \"" + std::string(64, '7') + "\"}");
}

}  // namespace
}  // namespace zv::agentmodelsvc

namespace zv::agentmodelsvc {
namespace {

// An OMP agent whose file names a role: the notes say who resolves it, and
// a role binding adds its rows.
TEST(AgentModelExplain, OMPRoleNotes) {
  // The record has no owner, which Explain does not need, as it writes nothing. File, record and
  // adapter default all say "@smol", so any change of status comes from the role binding in
  // config.
  zv::testing::TempDir home;
  Service svc;
  svc.Home = home.Join("zv");
  const std::string agent = home.Join("omp/agents/scout.md");
  zv::testing::WriteFile(agent, "---\nname: scout\nmodel: \"@smol\"\n---\nLook.\n");
  agentmodelstate::Record r;
  r.Agent = "scout";
  r.Kit = "velcana";
  r.Path = agent;
  r.AdapterDefault = {"@smol", ""};
  r.Fields = r.EmittedFields = {"@smol", ""};
  ASSERT_FALSE(agentmodelstate::Store{svc.Home}.UpdateRecord("omp", "", r));
  // Read from the capability table, so a reworded limitation does not break the test.
  const std::string limitation = agentmodel::RuntimeCapability("omp")->Limitation;
  struct Case {
    const char* config;
    std::vector<std::string> layers;
    std::string role_note;
    const char* status;
  } cases[] = {
      {"agent_models: {}\n",
       {"user-agent", "user-tier", "user-role", "default"},
       "the file names an OMP role, which OMP resolves through its own modelRoles setting; bind "
       "it with agent_models.omp.roles.smol.model to pin it", "in-sync"},
      {"agent_models:\n  omp:\n    roles:\n      smol:\n        model: anthropic/haiku\n",
       {"user-agent", "user-tier", "user-role", "default"},
       "the file names an OMP role, which OMP resolves through its own modelRoles setting until "
       "Zolvane writes the bound model", "pending"},
  };
  // Without a binding the desired value stays "@smol", as in the file, and the status is in-sync.
  // Bound to anthropic/haiku, the desired model differs from the file and the status turns to
  // pending.
  for (const Case& c : cases) {
    zv::testing::WriteFile(svc.Home + "/config.yaml", c.config);
    std::vector<Explanation> x;
    std::vector<std::string> w;
    ASSERT_FALSE(svc.Explain("omp", "scout", &x, &w)) << c.config;
    ASSERT_EQ(x.size(), 1u);
    std::vector<std::string> layers;
    for (const auto& l : x[0].Layers) layers.push_back(l.Layer);
    EXPECT_EQ(layers, c.layers) << c.config;
    EXPECT_EQ(x[0].Status.Status, c.status) << c.config;
    // OMP resolves a role through its own settings, so the name in the file does not tell which
    // model will run.
    EXPECT_EQ(x[0].Status.Effective.Certainty, "unknown");
    EXPECT_EQ(x[0].Status.Effective.Reason, limitation);
    // Global install first; with a binding the file is pending, before
    // the role's note; the runtime's limitation last.
    ASSERT_GE(x[0].Notes.size(), 3u) << c.config;
    EXPECT_EQ(x[0].Notes.front(), "global install: project config does not apply to it");
    // The binding adds a note about the pending file, so the number of notes differs between the
    // rows. Counting from the end finds the role's note in both.
    EXPECT_EQ(x[0].Notes[x[0].Notes.size() - 2], c.role_note) << c.config;
    EXPECT_EQ(x[0].Notes.back(), "supported-with-limitations: " + limitation);
  }
}

}  // namespace
}  // namespace zv::agentmodelsvc
