// agents model over one installed Codex agent (a role file, the kit's
// ownership index and the record an install leaves): the read commands'
// tables and JSON, the exit codes the service's refusals map to, the
// confirmation of replacing a drifted file, and the kit lifecycle lock
// around every write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "adapters/agentmodel/models.h"
#include "adapters/agentmodelstate/store.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/envelope.h"
#include "commands/agentscmd/agentscmd.h"
#include "commands/agentscmd/model.h"
#include "install/installtxn/exact.h"
#include "support/testenv.h"

namespace zv::agentscmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Model and effort go into the quoted TOML values unescaped, so a value holding a quote or a
// backslash would change the file's meaning. Tests compare whole files with this text, so a write
// has to leave the other lines byte for byte as they are here.
std::string Role(const std::string& model, const std::string& effort) {
  return "name = \"reviewer\"\ndescription = \"Reviews\"\nmodel = \"" + model +
         "\"\nmodel_reasoning_effort = \"" + effort +
         "\"\ndeveloper_instructions = '''\nReview code.\n'''\n";
}

// What one command run left behind. An empty err counts as exit code 0; any other error goes
// through the shared exit code mapping.
struct Ran {
  Error err;
  std::string out, errText;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
  // Returns the decoded document by value, and what Get returns points into it. A caller that
  // keeps such a pointer past one expression must first store the document in a variable.
  json::Value Out() const {
    auto v = json::Decode(out);
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : json::Value();
  }
  // Gives an empty string when the first line is not JSON or has no error_code, so a comparison
  // with the expected code fails instead of crashing.
  std::string ErrorCode() const {
    // The envelope is the first line; the bare parser here prints the error after it.
    auto v = json::Decode(errText.substr(0, errText.find('\n')));
    if (!v.ok() || v->Get("error_code") == nullptr) return "";
    return v->Get("error_code")->as_string();
  }
};

// Each test starts in sync: the file, the index hash and the record agree on gpt-5 (high), and the
// user config maps the record's tier, opus, to gpt-5. Tests create drift or a pending change by
// rewriting one of these.
class ModelCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zv_home_ = home_.zolvane_home();
    codex_ = home_.home() + "/codex-root";
    index_ = zv_home_ + "/kits/codex/velcana/.zolvane/native-skill-hashes.json";
    agent_ = codex_ + "/agents/reviewer.toml";
    // Install reads codex_, index_ and agent_, so the paths have to be set before this call.
    Install(Role("gpt-5", "high"));
    UserConfig("    opus: gpt-5\n");
    // The hooks are saved before they are replaced, or TearDown would restore the test versions.
    saved_scope_ = ProjectScopeSlot();
    saved_tty_ = ModelTerminalTest();
    saved_input_ = ModelAnswerInput();
    // Gives a default scope whatever the arguments, so results don't depend on a project around
    // the working directory. It reports no error either, so the refusal of a bad --project
    // directory has to come from elsewhere.
    ProjectScopeSlot() = [](const std::string&, const std::string&, const std::string&) {
      return projectroot::ProjectScope{};
    };
    // Without a terminal, replacing a drifted file is refused instead of waiting for an answer.
    // Tests of the prompt turn this on themselves.
    ModelTerminalTest() = [] { return false; };
  }
  // The hooks outlive the fixture, and a test may have pointed ModelAnswerInput at a stream on its
  // own stack. Left in place, it would dangle in the next test.
  void TearDown() override {
    ProjectScopeSlot() = saved_scope_;
    ModelTerminalTest() = saved_tty_;
    ModelAnswerInput() = saved_input_;
  }

  // Writes the role file, its hash in the index and its record from the same bytes, so the three
  // agree. A later plain WriteFile to agent_ changes the file alone, which is how the tests
  // imitate an edit made in the runtime. The ASSERT at the end leaves only this function; SetUp
  // carries on after it.
  void Install(const std::string& bytes) {
    WriteFile(agent_, bytes);
    json::Object doc;
    doc.Set(agent_, json::Value(installtxn::Sha256Hex(bytes)));
    WriteFile(index_, json::Encode(json::Value(doc)));
    agentmodelstate::Record r;
    r.Agent = "reviewer";
    r.Kit = "velcana";
    r.Path = agent_;
    // The tier is the link to the user config: "opus: gpt-5" there makes gpt-5 the desired model
    // for this agent.
    r.KitTier = "opus";
    r.AdapterDefault = {"gpt-d", "high"};
    // The fields are parsed from the bytes just written, so the recorded and the emitted values
    // both start equal to the file's.
    auto f = agentmodel::ReadFields("codex", bytes).Fields;
    r.Fields = f;
    r.EmittedFields = f;
    r.Owner = agentmodel::Owner{codex_, index_, agent_};
    ASSERT_FALSE(agentmodelstate::Store{zv_home_}.UpdateRecord("codex", "", r));
  }
  // Replaces the whole config file. The argument is pasted below "codex:" and needs its own four
  // spaces of indent and a final newline to stay valid YAML.
  void UserConfig(const std::string& codex_section) {
    WriteFile(zv_home_ + "/config.yaml", "agent_models:\n  codex:\n" + codex_section);
  }

  // Runs "zv agents model" plus args on a fresh command tree, so flags from an earlier run can't
  // leak in. The JSON output state lives outside the tree and has to be reset separately.
  Ran Run(std::vector<std::string> args) {
    render::ResetJSONOutputState();
    auto root = std::make_unique<cmdtree::Command>("zv");
    // The kit asset service is one that only reports an error. The model commands still succeed
    // over it, so they work from the records and files alone.
    root->AddCommand(NewAgentsCmdOver(std::make_shared<kitassets::UnavailableService<Agent>>(
        Error::New("no kits here"))));
    io::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    args.insert(args.begin(), {"agents", "model"});
    root->SetArgs(std::move(args));
    Ran r;
    r.err = root->ExecuteC().err;
    r.out = out.str();
    r.errText = err.str();
    return r;
  }

  // Another holder of the kit lifecycle lock.
  int HoldLock() {
    // SetUp creates no locks directory, and O_CREAT makes the file but not its parent.
    fs::create_directories(zv_home_ + "/locks");
    int fd = ::open((zv_home_ + "/locks/kit-lifecycle.lock").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    // flock belongs to the open file description, so a second open of the same file conflicts even
    // inside this process. LOCK_NB makes an unexpected holder fail the test instead of hanging it.
    // Closing the returned descriptor releases the lock.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  zv::testing::ScopedHome home_;
  std::string zv_home_, codex_, index_, agent_;
  ProjectScopeFunc saved_scope_;
  std::function<bool()> saved_tty_;
  std::function<std::istream&()> saved_input_;
};

TEST_F(ModelCmdTest, ListAndGetPrintTheStatusTable) {
  Ran r = Run({"list", "--runtime", "codex"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(r.out,
            "RUNTIME  AGENT     SCOPE   STATUS   FILE MODEL    DESIRED (FROM)\n"
            "codex    reviewer  global  in-sync  gpt-5 (high)  gpt-5 (high) (user-tier)\n");
  r = Run({"get", "reviewer", "--runtime", "codex", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(r.Out().Get("kind")->as_string(), "agents.model.get");
  // A named copy keeps the document alive while agents points into it.
  const json::Value got = r.Out();
  const json::Value* agents = got.Get("data")->Get("agents");
  ASSERT_EQ(agents->as_array().size(), 1u);
  EXPECT_EQ(agents->as_array()[0].Get("status")->as_string(), "in-sync");
  r = Run({"explain", "reviewer", "--runtime", "codex"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  // rfind with position 0 can match only at the start, so this tests a prefix; the layers listed
  // after it are checked separately below.
  EXPECT_EQ(r.out.rfind("codex agent reviewer (global install, kit velcana)\n  file: " + agent_ +
                            "\n  status: in-sync; file carries gpt-5 (high), config resolves to "
                            "gpt-5 (high)\n",
                        0),
            0u)
      << r.out;
  // The star marks the layer that won, here the user's tier mapping; layers without a value show
  // as (unset).
  EXPECT_NE(r.out.find("\n  * user-tier"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(unset)"), std::string::npos) << r.out;
}

// Removing the whole home takes the config, index and records together. That is no error: the
// table gives way to a hint, and the JSON holds an empty array rather than null.
TEST_F(ModelCmdTest, NothingRecordedIsAnEmptyList) {
  fs::remove_all(zv_home_);
  Ran r = Run({"list"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(r.out, "No agent models recorded yet. Install or refresh a kit to record them.\n");
  r = Run({"list", "--json"});
  EXPECT_EQ(json::Compact(*r.Out().Get("data")), R"({"agents":[]})");
}

TEST_F(ModelCmdTest, RefusalsAndTheirExitCodes) {
  // This path exists but is a regular file, so the --project case shows that existence alone is
  // not enough.
  WriteFile(home_.home() + "/a-file", "x");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error_code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {{"get", "ghost", "--runtime", "codex"}, 5, "not_found", "agent not installed"},
      {{"list", "--runtime", "opencode"}, 2, "validation_failed",
       "runtime has no agent model management"},
      {{"set", "reviewer", "--runtime", "codex"}, 2, "validation_failed",
       "invalid agent model request: nothing to set"},
      {{"set", "reviewer", "--runtime", "claude-code", "--effort", "high"}, 2,
       "validation_failed", "field is not managed for this runtime"},
      {{"set", "reviewer", "--runtime", "codex", "--model", "x", "--scope", "global"}, 2,
       "validation_failed", "unknown --scope \"global\"; expected user or project"},
      {{"get", "reviewer", "--runtime", "codex", "--project", home_.home() + "/a-file"}, 2,
       "validation_failed",
       "project directory \"" + home_.home() + "/a-file\" does not exist or is not a directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // With --json the failure arrives as an envelope on the error stream, which ErrorCode reads;
    // standard output has to stay empty.
    args.push_back("--json");
    Ran r = Run(args);
    EXPECT_EQ(r.code(), c.code) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.ErrorCode(), c.error_code) << c.args[0] << " " << c.args.back();
    EXPECT_NE(r.err.Message().find(c.message_part), std::string::npos) << r.err.Message();
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  Ran r = Run({"get", "a", "b", "--runtime", "codex"});
  EXPECT_EQ(r.err.Message(), "accepts 1 arg(s), received 2");
  r = Run({"get", "reviewer"});
  EXPECT_TRUE(r.err);
  // Checked after all the refusals, the set cases among them, so none of them touched the role
  // file.
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5", "high"));
}

// The file still matches its recorded hash, so it is rewritten without asking. The reset then runs
// on the state that the set left.
TEST_F(ModelCmdTest, SetWritesConfigAndTheOwnedFile) {
  Ran r = Run({"set", "reviewer", "--runtime", "codex", "--model", "gpt-7"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(r.out.rfind("set codex agent reviewer in " + zv_home_ + "/config.yaml\nupdated " +
                            agent_ + "\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(ReadFile(zv_home_ + "/config.yaml").find("gpt-7"), std::string::npos);
  EXPECT_NE(ReadFile(agent_).find("model = \"gpt-7\""), std::string::npos);
  r = Run({"reset", "reviewer", "--runtime", "codex", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(r.Out().Get("kind")->as_string(), "agents.model.reset");
  EXPECT_TRUE(r.Out().Get("data")->Get("agents")->is_array());
}

TEST_F(ModelCmdTest, DriftWithoutConfirmationWritesNothing) {
  UserConfig("    opus: gpt-6\n");
  // Now the three sources differ: the file says gpt-5-mini, the record and index still describe
  // gpt-5, and the config wants gpt-6. The file's difference from the record is what calls for
  // confirmation.
  WriteFile(agent_, Role("gpt-5-mini", "high"));
  Ran r = Run({"apply", "--json"});
  EXPECT_EQ(r.code(), 3);
  EXPECT_EQ(r.ErrorCode(), "conflict");
  EXPECT_NE(r.err.Message().find("; nothing was written. Pass --yes to replace them"),
            std::string::npos)
      << r.err.Message();
  // Unlike the plain refusals, this one also writes a report to standard output, so a script can
  // see which paths wait for confirmation.
  const json::Value data = *r.Out().Get("data");
  EXPECT_TRUE(data.Get("applied")->as_array().empty());
  ASSERT_EQ(data.Get("need_confirmation")->as_array().size(), 1u);
  EXPECT_EQ(data.Get("need_confirmation")->as_array()[0].Get("path")->as_string(), agent_);
  // Not a terminal: refused the same way without --json, and nothing asked.
  r = Run({"apply"});
  EXPECT_EQ(r.code(), 3);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5-mini", "high"));
  // Backups belong to an agreed replacement, so a refusal must not leave even the directory.
  EXPECT_FALSE(fs::exists(zv_home_ + "/backups/agent-models"));
}

TEST_F(ModelCmdTest, OnATerminalTheAnswerDecides) {
  UserConfig("    opus: gpt-6\n");
  WriteFile(agent_, Role("gpt-5-mini", "high"));
  ModelTerminalTest() = [] { return true; };
  // A bare Enter takes the default, which is no.
  std::istringstream declined("\n");
  ModelAnswerInput() = [&]() -> std::istream& { return declined; };
  Ran r = Run({"apply"});
  EXPECT_EQ(r.code(), 3);
  EXPECT_EQ(r.err.Message(), "cancelled; nothing was written");
  EXPECT_NE(r.errText.find("  " + agent_ + ": gpt-5-mini (high) -> gpt-6 (high)\n"),
            std::string::npos)
      << r.errText;
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5-mini", "high"));

  // Spaces and letter case around the answer don't matter.
  std::istringstream agreed("  YES \n");
  ModelAnswerInput() = [&]() -> std::istream& { return agreed; };
  r = Run({"apply"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(ReadFile(agent_), Role("gpt-6", "high"));
  EXPECT_NE(r.out.find("updated " + agent_ + "\nbackup " + zv_home_ + "/backups/agent-models/"),
            std::string::npos)
      << r.out;
  // The stream has been read, so another question would get an empty answer and be declined.
  // Success here means the previous apply brought file and records back into step.
  r = Run({"apply"});
  EXPECT_EQ(r.out, "Every installed agent file already carries its configured model.\n");
}

// The whole trimmed answer must be y or yes in either case, so "yess" fails though it begins with
// yes. End of input counts as no, not as an error. The list of files is empty, so the question
// follows the heading directly.
TEST(ConfirmReplaceTest, OnlyYesAgrees) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y\n", true}, {"Y", true}, {" yes \n", true}, {"YES\n", true},
      {"", false},   {"\n", false}, {"no\n", false}, {"yess\n", false}};
  for (const auto& [answer, want] : cases) {
    std::istringstream in(answer);
    io::StringWriter err;
    auto got = ConfirmReplace(in, err, {});
    ASSERT_TRUE(got.ok()) << answer;
    EXPECT_EQ(*got, want) << answer;
    EXPECT_EQ(err.str(),
              "These agent files carry a model edited in the runtime:\n"
              "Replace them (each is backed up first)? [y/N]: ");
  }
}

// The set is stopped with exit code 4 before it changes the config or the role file. The adopt
// with a bad scope gives 2 although the lock is still held, so flags are checked before the lock
// is tried.
TEST_F(ModelCmdTest, AHeldLockStopsEveryWriteButABadScopeFailsFirst) {
  const int fd = HoldLock();
  Ran r = Run({"set", "reviewer", "--runtime", "codex", "--model", "gpt-7", "--json"});
  EXPECT_EQ(r.code(), 4);
  EXPECT_EQ(r.ErrorCode(), "lock_held");
  EXPECT_NE(r.err.Message().find("another Zolvane operation is already modifying kit installs"),
            std::string::npos);
  r = Run({"adopt", "reviewer", "--runtime", "codex", "--scope", "global"});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(r.err.Message(), "unknown --scope \"global\"; expected user or project");
  ::close(fd);
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5", "high"));
  EXPECT_EQ(ReadFile(zv_home_ + "/config.yaml"), "agent_models:\n  codex:\n    opus: gpt-5\n");
}

}  // namespace
}  // namespace zv::agentscmd
