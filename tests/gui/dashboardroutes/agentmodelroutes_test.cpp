// The agent model routes over one installed Codex agent (a role file, its
// ownership index and the state record an install leaves).
#include "gui/dashboardroutes/agentmodelroutes.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/agentmodel/models.h"
#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "install/agentmodel/vocabulary.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/lifecycle.h"
#include "platform/lockhome/lockhome.h"
#include "platform/projectregistry/projectregistry.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Builds the role file both for the install and for the later comparison, so the two match byte
// for byte. The model goes in unescaped, so it must not contain a quote or a backslash.
std::string Role(const std::string& model) {
  return "name = \"reviewer\"\ndescription = \"Reviews\"\nmodel = \"" + model +
         "\"\nmodel_reasoning_effort = \"high\"\ndeveloper_instructions = '''\nReview.\n'''\n";
}

// Lays out the agent on disk before the routes are registered. The role file, its hash, the
// recorded fields and the configuration all agree on gpt-5, so a test that finds a difference
// afterwards knows that a request caused it.
class AgentModelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    zv_ = home_.zolvane_home();
    agent_ = home_.home() + "/codex-root/agents/reviewer.toml";
    const std::string bytes = Role("gpt-5");
    WriteFile(agent_, bytes);
    const std::string index = zv_ + "/kits/codex/velcana/.zolvane/native-skill-hashes.json";
    // Maps the role file's path to the SHA-256 of the very bytes just written; a change to one
    // needs the same change to the other.
    WriteFile(index,
              json::Compact(json::Value(json::Object{{agent_, installtxn::Sha256Hex(bytes)}})));
    agentmodelstate::Record r;
    r.Agent = "reviewer";
    r.Kit = "velcana";
    r.Path = agent_;
    r.KitTier = "opus";
    r.AdapterDefault = {"gpt-d", "high"};
    // Read out of the role text by the library's own reader rather than typed here, so the record
    // cannot drift from what Role writes.
    r.Fields = agentmodel::ReadFields("codex", bytes).Fields;
    r.EmittedFields = r.Fields;
    // Names the same root, index and role file as above; the three paths have to stay in step with
    // the files written.
    r.Owner = agentmodel::Owner{home_.home() + "/codex-root", index, agent_};
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-built install.
    ASSERT_FALSE(agentmodelstate::Store{zv_}.UpdateRecord("codex", "", r));
    WriteFile(zv_ + "/config.yaml", kConfig);
    RegisterAgentModelRoutes(mux_, std::make_shared<api::AgentModelsAPI>(zv_));
  }
  // Reads the disk on each call, so comparing it with kConfig shows whether a refused request
  // wrote anything.
  std::string Config() { return ReadFile(zv_ + "/config.yaml"); }

  // The opus entry matches the record's KitTier, which ties this setting to the installed reviewer
  // agent.
  static constexpr const char* kConfig = "agent_models:\n  codex:\n    opus: gpt-5\n";
  zv::testing::ScopedHome home_;
  std::string zv_, agent_;
  ds::Mux mux_;
};

TEST_F(AgentModelRoutes, ListAndExplain) {
  auto list = Serve(mux_, Req("GET", "/api/agent-models"));
  ASSERT_EQ(list.Status(), 200) << list.Body();
  json::Value doc = list.JSON();
  ASSERT_NE(doc.Get("agents"), nullptr);
  EXPECT_EQ(doc.Get("agents")->as_array().size(), 1u);
  auto explain = Serve(mux_, Req("GET", "/api/agent-models/explain?runtime=codex&agent=reviewer"));
  ASSERT_EQ(explain.Status(), 200) << explain.Body();
  EXPECT_EQ(explain.JSON().Get("explanations")->as_array().size(), 1u);
  // Leaving out the agent is a bad request, unlike naming one that does not exist, which a later
  // test expects to be 404.
  auto missing = Serve(mux_, Req("GET", "/api/agent-models/explain?runtime=codex"));
  EXPECT_EQ(missing.Status(), 400);
  EXPECT_NE(missing.Error().find("agent is required"), std::string::npos) << missing.Error();
}

TEST_F(AgentModelRoutes, BodiesAreBoundedAndClosed) {
  // Covers fields the routes do not take (colour, dryRun), values of the wrong type, and an array
  // in place of an object. In the second case the JSON is valid and 65536 spaces follow it, so
  // size is the sole reason for refusal. They share one error text, so a caller cannot tell them
  // apart.
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/agent-models/mutate", R"({"runtime":"codex","agent":"reviewer","scope":"user",)"
                                   R"("action":"set","model":"gpt-6","colour":"red"})"},
      {"/api/agent-models/mutate",
       R"({"runtime":"codex","agent":"reviewer","scope":"user","action":"set","model":"gpt-6"})" +
           std::string(65536, ' ')},
      {"/api/agent-models/mutate", R"({"runtime":7})"},
      {"/api/agent-models/mutate", "[]"},
      {"/api/agent-models/apply", R"({"confirm":"yes"})"},
      {"/api/agent-models/apply", R"({"runtime":"codex","dryRun":true})"},
  };
  for (const Case& c : cases) {
    auto w = Serve(mux_, Req("POST", c.target, c.body));
    EXPECT_EQ(w.Status(), 400) << c.body.substr(0, 60);
    EXPECT_EQ(w.Error(), "invalid JSON body") << c.body.substr(0, 60);
  }
  auto get = Serve(mux_, Req("GET", "/api/agent-models/mutate"));
  EXPECT_EQ(get.Status(), 405);
  EXPECT_EQ(get.Error(), "method not allowed");
  auto post = Serve(mux_, Req("POST", "/api/agent-models", "{}"));
  EXPECT_EQ(post.Status(), 405);
  EXPECT_EQ(post.Error(), "method not allowed");
  auto plain = Req("POST", "/api/agent-models/mutate",
                   R"({"runtime":"codex","agent":"reviewer","scope":"user","action":"set","model":"gpt-6"})");
  // The body is a valid change, so the content type alone causes the 403. Browsers let a page from
  // another site post text/plain without a preflight request, which they do not allow for JSON.
  plain.Header.Set("Content-Type", "text/plain");
  EXPECT_EQ(Serve(mux_, plain).Status(), 403);
  // Checked once at the end, which covers the refused requests above together.
  EXPECT_EQ(Config(), kConfig);
}

TEST_F(AgentModelRoutes, FacadeRefusalsMapToStatuses) {
  // Two projects whose folders share the last name, so that "app" fits both and cannot be
  // resolved.
  for (const char* dir : {"/a/app", "/b/app"}) {
    std::filesystem::create_directories(home_.home() + dir);
    ASSERT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), zv_, home_.home() + dir));
  }
  // An unsupported runtime, an unknown scope and a set without a model are 400. A project name
  // that fits nothing is 404, one that fits two is 409, and "a/b" is 400 because it is refused as
  // a name before it counts as missing.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"runtime":"opencode","agent":"reviewer","scope":"user","action":"set","model":"m"})", 400},
      {R"({"runtime":"codex","agent":"reviewer","scope":"team","action":"set","model":"m"})", 400},
      {R"({"runtime":"codex","agent":"reviewer","scope":"user","action":"set"})", 400},
      {R"({"projectName":"nowhere","runtime":"codex","agent":"reviewer","scope":"user",)"
       R"("action":"set","model":"m"})", 404},
      {R"({"projectName":"app","runtime":"codex","agent":"reviewer","scope":"user",)"
       R"("action":"set","model":"m"})", 409},
      {R"({"projectName":"a/b","runtime":"codex","agent":"reviewer","scope":"user",)"
       R"("action":"set","model":"m"})", 400},
  };
  for (const Case& c : cases) {
    auto w = Serve(mux_, Req("POST", "/api/agent-models/mutate", c.body));
    EXPECT_EQ(w.Status(), c.status) << c.body << " " << w.Body();
    EXPECT_FALSE(w.Error().empty());
  }
  EXPECT_EQ(Config(), kConfig);
  // The reading routes follow the same scheme: 404 for an unknown agent or project, 409 for an
  // ambiguous one.
  auto nobody = Serve(mux_, Req("GET", "/api/agent-models/explain?runtime=codex&agent=nobody"));
  EXPECT_EQ(nobody.Status(), 404) << nobody.Body();
  auto unknown = Serve(mux_, Req("GET", "/api/agent-models?project=nowhere"));
  EXPECT_EQ(unknown.Status(), 404);
  auto ambiguous = Serve(mux_, Req("GET", "/api/agent-models?project=app"));
  EXPECT_EQ(ambiguous.Status(), 409);
}

TEST_F(AgentModelRoutes, SetWritesTheUserConfiguration) {
  auto w = Serve(mux_, Req("POST", "/api/agent-models/mutate",
                           R"({"runtime":"codex","agent":"reviewer","scope":"user",)"
                           R"("action":"set","model":"  gpt-6  "})"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_TRUE(w.JSON().Get("configChanged")->as_bool());
  EXPECT_NE(Config().find("gpt-6"), std::string::npos) << Config();
  // The search text has two spaces on either side, so the single space YAML puts after a colon
  // does not trip it.
  EXPECT_EQ(Config().find("  gpt-6  "), std::string::npos) << "the model is trimmed";
}

TEST_F(AgentModelRoutes, ABusyLifecycleLockIs409) {
  zv::testing::ReadyPipe ready;
  const std::string lock_path = lockhome::KitLifecycleLockPath(zv_);
  // A second process takes the lock, so the routes meet it as they would a running install. The
  // child then sleeps until it is killed, because returning would let go of the lock.
  pid_t pid = zv::testing::ForkChild([&] {
    auto lock =
        lockhome::AcquirePath(ctx::Context::Background(), lock_path, std::chrono::seconds(0));
    // The zero wait makes a failed attempt return at once; Signal is then not reached and the
    // parent's wait fails instead of testing without a lock.
    if (!lock.ok()) return 3;
    ready.Signal();
    for (;;) ::pause();
  });
  // Without this wait the requests could run before the child holds the lock, and succeed.
  ASSERT_TRUE(ready.Wait(5000));
  auto mutate = Serve(mux_, Req("POST", "/api/agent-models/mutate",
                                R"({"runtime":"codex","agent":"reviewer","scope":"user",)"
                                R"("action":"set","model":"gpt-6"})"));
  auto apply = Serve(mux_, Req("POST", "/api/agent-models/apply", R"({"runtime":"codex"})"));
  ::kill(pid, SIGKILL);
  // Reaps the killed child before the checks, so none is left behind whichever of them fails.
  zv::testing::WaitChild(pid);
  EXPECT_EQ(mutate.Status(), 409) << mutate.Body();
  EXPECT_EQ(apply.Status(), 409) << apply.Body();
  EXPECT_EQ(Config(), kConfig);
  // Apply is the request that could rewrite the role file, so this is compared as well as the
  // configuration.
  EXPECT_EQ(ReadFile(agent_), Role("gpt-5"));
}

// Has a suite name of its own because gtest does not allow TEST and TEST_F in the same suite.
// Registering the routes works without a home; the error appears when a request is made.
TEST(AgentModelRoutesHome, AnEmptyHomeIs500) {
  zv::testing::ScopedHome home;
  ds::Mux mux;
  RegisterAgentModelRoutes(mux, std::make_shared<api::AgentModelsAPI>(""));
  auto w = Serve(mux, Req("GET", "/api/agent-models"));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Error(), "agent models: Zolvane home is not configured");
}

}  // namespace
}  // namespace zv::dashboardroutes
