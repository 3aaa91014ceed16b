/*
 * Runs the skill route command against a small set of skills on disk and checks its answer, exit
 * status and optional cloud suggestions. The fixture builds a temporary home with installed and
 * kits-only skills, moves into a project folder there and points the environment at those roots.
 * Run then creates a command that reads the roots, matches the words and, when consent and the
 * local outcome permit, calls a fake searcher. Consent and client failures are switched by fixture
 * flags, which must be set before Run. The last tests replace parts of this setup with the real
 * consent, failing roots and the whole command group.
 */
#include "commands/skillscmd/route_cmd.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/group_run.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The front matter has a description and no name, so skills differ by their folder and by the
// words to match.
std::string Skill(const std::string& description) { return "---\ndescription: " + description + "\n---\n# body\n"; }

class fakeSearcher : public skillroute::CloudSearcher {
 public:
  // Mutable because Search is const, yet the tests need to know whether it was reached.
  mutable int calls = 0;
  mutable std::string query;
  bool fail = false;
  Result<std::vector<skillroute::CloudHit>> Search(const ctx::Context&, std::string_view q, int) const override {
    // Counted before the failure check, so a failed search still shows up as a call.
    ++calls;
    query = std::string(q);
    if (fail) return Error::New("registry down");
    skillroute::CloudHit hit;
    hit.Identity = "@acme/cake";
    hit.Slug = "cake";
    // The escape byte lets a test check that cloud text is stripped before it is printed.
    hit.Name = "Cake\x1b[31m baker";
    hit.Description = "Bakes cakes";
    hit.RiskLabel = "low";
    return std::vector<skillroute::CloudHit>{hit};
  }
};

// An error may be marked suppressed, meaning that its status counts but no error box is to be
// shown for it; both facts are kept apart here.
struct RouteRun {
  int exit = 0;
  bool suppressed = false;
  std::string out, err;
};

class RouteCmdTest : public ::testing::Test {
 protected:
  // The old working directory has to be saved before the change, as it belongs to the whole
  // process and later tests would inherit it. The project folder must exist before it can be
  // entered.
  RouteCmdTest() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) back_ = buf;
    fs::create_directories(proj());
    EXPECT_EQ(::chdir(proj().c_str()), 0);
    // These settings keep the skill roots inside the temporary home, so skills installed on the
    // machine do not change the outcome.
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Set("ZOLVANE_PLUGIN_DIR", home_.home() + "/plugins");
    env_.Set("ZOLVANE_KITS_DIR", home_.home() + "/kits");
    env_.Set("ZOLVANE_VENDRA", "1");
    zv::testing::WriteFile(home_.home() + "/.claude/skills/zv-review/SKILL.md",
                           Skill("Review a pull request for security issues"));
    // Two installed near twins and two only the kits source has.
    zv::testing::WriteFile(home_.home() + "/.claude/skills/zv-deploy-web/SKILL.md",
                           Skill("Deploy the web service to production"));
    zv::testing::WriteFile(home_.home() + "/.claude/skills/zv-deploy-api/SKILL.md",
                           Skill("Deploy the api service to production"));
    // These two sit under the kits root only. They are available but not installed, and the cloud
    // cases depend on that difference.
    zv::testing::WriteFile(home_.home() + "/kits/torvik/skills/zv-release-web/SKILL.md",
                           Skill("Release the web service to staging"));
    zv::testing::WriteFile(home_.home() + "/kits/torvik/skills/zv-release-api/SKILL.md",
                           Skill("Release the api service to staging"));
  }
  // The destructor body runs before the members are destroyed, so the process has left the project
  // folder by the time home_ goes away.
  ~RouteCmdTest() override { (void)::chdir(back_.c_str()); }
  std::string proj() const { return home_.home() + "/proj"; }

  // The lambdas read the flags when they are called, not when they are made, so one fixture can
  // serve many cases. They hold this and must not outlive the fixture.
  RouteCloud Cloud() {
    RouteCloud c;
    c.consent = [this] {
      configprefs::Consent k;
      k.Allowed = allowed_;
      k.Reason = allowed_ ? "user_granted" : "user_disabled";
      // Allowed is left as it was, so a policy error can arrive together with Allowed set to true.
      // The command must let the error win.
      if (consentFails_) {
        k.Reason = "invalid_user_policy";
        k.err = Error::New("skill routing: invalid_user_policy");
      }
      return k;
    };
    c.openSearcher = [this](cmdtree::Command&) -> Result<RouteCloud::opened> {
      // Fails before a searcher is handed out, so the call count stays at zero.
      if (openFails_) return Error::New("no client");
      return RouteCloud::opened{searcher_, "vendra.test"};
    };
    return c;
  }

  // Uses the fixture's cloud unless the caller passes one. The roots come from the environment, so
  // a variable changed in the middle of a test takes effect on the next run.
  RouteRun Run(std::vector<std::string> words, std::optional<RouteCloud> cloud = std::nullopt) {
    auto cmd = NewRouteCmdWith(routecatalog::RouteRootsFromEnv, cloud ? *cloud : Cloud());
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    render::ResetJSONOutputState();
    cmd->SetArgs(std::move(words));
    cmdtree::ExecResult r = cmd->ExecuteC();
    return {r.err ? errors::ExitCodeFor(r.err) : 0, r.err && errors::SuppressErrorBox(r.err), out.str(), err.str()};
  }
  // Checks the envelope on every use, so each JSON test also covers its kind and version.
  static json::Value Data(const RouteRun& r) {
    auto doc = json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out;
    if (!doc.ok()) return {};
    EXPECT_EQ(doc->GetString("kind"), "skills.route");
    // Comparing the encoded form tells the number 1 from the string "1", which would encode with
    // quotes.
    EXPECT_EQ(json::Encode(*doc->Get("schema_version")), "1");
    const json::Value* d = doc->Get("data");
    return d ? *d : json::Value();
  }
  // A missing member gives an empty list, so a test fails on its expectation instead of following
  // a null pointer.
  static std::vector<std::string> Codes(const json::Value& data, const char* member) {
    std::vector<std::string> out;
    if (const json::Value* v = data.Get(member))
      for (const auto& d : v->as_array()) out.push_back(d.GetString("code"));
    return out;
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  std::string back_;
  std::shared_ptr<fakeSearcher> searcher_ = std::make_shared<fakeSearcher>();
  bool allowed_ = true, consentFails_ = false, openFails_ = false;
};

TEST_F(RouteCmdTest, OutcomesAndExitStatus) {
  struct Case {
    std::vector<std::string> words;
    std::string outcome;
    int exit;
    std::string error;  // a code among errors, or empty
  };
  // NONE has two statuses. Free text that matches nothing is a normal answer with exit 0, but a
  // skill named with --explicit that does not exist gives exit 1. Malformed or empty requests give
  // exit 2. The second case passes its request as one argument containing spaces, and the first as
  // separate words.
  const std::vector<Case> cases{
      {{"review", "this", "pull", "request", "for", "security", "issues"}, "selected", 0, ""},
      {{"release web api service to staging"}, "clarify", 0, ""},
      {{"bake", "sourdough", "bread"}, "NONE", 0, ""},
      {{}, "error", 2, "route.invalid_request"},
      {{"--explicit", "/zv-review"}, "selected", 0, ""},
      {{"--explicit", "/zv-nothing-here"}, "NONE", 1, "route.not_found"},
      {{"--explicit", "@Bad/Name"}, "error", 2, "identity.invalid"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.push_back("--json");
    RouteRun r = Run(words);
    const std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.exit, c.exit) << label << r.out;
    // A nonzero status always comes with suppression here, because the answer on stdout already
    // reports the error.
    EXPECT_EQ(r.suppressed, c.exit != 0) << label;
    EXPECT_EQ(r.err, "") << label << ": no error envelope beside the answer";
    json::Value data = Data(r);
    EXPECT_EQ(data.GetString("schema"), "zolvane.skill-route/v1") << label;
    EXPECT_EQ(data.GetString("outcome"), c.outcome) << label << r.out;
    if (!c.error.empty()) {
      EXPECT_THAT(Codes(data, "errors"), Contains(c.error)) << label;
    }
  }
  // The text answer carries the status the same way.
  RouteRun plain = Run({});
  EXPECT_EQ(plain.exit, 2);
  EXPECT_TRUE(plain.suppressed);
  EXPECT_THAT(plain.out, StartsWith("Route: error\n"));
  EXPECT_THAT(plain.out, HasSubstr("Error [route.invalid_request]: "));
  // Quiet removes the text but must not hide the failure, so a script can still rely on the
  // status.
  RouteRun quiet = Run({"--quiet"});
  EXPECT_EQ(quiet.exit, 2);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(RouteCmdTest, PlainText) {
  RouteRun r = Run({"review", "a", "pull", "request", "for", "security", "issues"});
  ASSERT_EQ(r.exit, 0) << r.out;
  // The score after AUTO is left out of the comparison, so only the choice and its mode are fixed.
  EXPECT_THAT(r.out, StartsWith("Route: selected\n  @zolvane/review (zv-review) [AUTO, "));
  EXPECT_THAT(r.out, HasSubstr("\n    Review a pull request for security issues\n"));
  // One review skill, two deploy skills and two release skills make five.
  EXPECT_THAT(r.out, HasSubstr("\nRoster: 5 skills, "));
  // The missing project root is shown under the working directory.
  EXPECT_THAT(r.out, Not(HasSubstr("catalog.empty")));
}

TEST_F(RouteCmdTest, SkillTextIsStrippedInTextAndKeptInJSON) {
  const std::string name = "evil\xE2\x80\xAEname\tx";  // a right-to-left override and a tab
  fs::create_directories(home_.home() + "/elsewhere");
  // The folder name is the test data: it reaches the output through a warning about this link,
  // whose target lies outside the skill root.
  fs::create_directory_symlink(home_.home() + "/elsewhere", home_.home() + "/.claude/skills/" + name);
  fs::create_directories(proj() + "/.claude/skills/unreadable");
  // The space and capitals make this an invalid skill name, so it appears as a warning subject.
  zv::testing::WriteFile(proj() + "/.claude/skills/Bad Name/SKILL.md", Skill("bad"));
  // A plugin root that is a file, under the working directory.
  zv::testing::WriteFile(proj() + "/plugins-file", "not a folder");
  // Replaces the root set by the fixture. It must happen before the run, since the roots are read
  // from the environment each time.
  env_.Set("ZOLVANE_PLUGIN_DIR", proj() + "/plugins-file");
  RouteRun plain = Run({"bake", "bread"});
  ASSERT_EQ(plain.exit, 0) << plain.out;
  // The override character is removed and the tab becomes a space, so "evil", override, "name",
  // tab, "x" prints as "evilname x".
  EXPECT_THAT(plain.out, HasSubstr("(user evilname x)"));
  EXPECT_THAT(plain.out, Not(HasSubstr("\xE2\x80\xAE")));
  // A subject under the working directory reads from ".".
  EXPECT_THAT(plain.out, HasSubstr("Warning [catalog.root_unreadable]: a skill root could not be read; its skills "
                                   "are not routed (plugin ./plugins-file)\n"));
  RouteRun js = Run({"bake", "bread", "--json"});
  ASSERT_EQ(js.exit, 0);
  json::Value data = Data(js);
  // Subjects from all the warnings are gathered together, so the checks do not depend on which
  // warning holds which name.
  std::vector<std::string> subjects;
  for (const auto& w : data.Get("warnings")->as_array())
    if (const json::Value* s = w.Get("subjects"))
      for (const auto& x : s->as_array()) subjects.push_back(x.as_string());
  EXPECT_THAT(subjects, Contains("user " + name));
  EXPECT_THAT(subjects, Contains("Bad Name"));
  // JSON keeps the full path that the text shortened to "./plugins-file".
  EXPECT_THAT(subjects, Contains("plugin " + proj() + "/plugins-file"));
}

// A search needs three things: consent, a local answer that leaves room for suggestions, and a
// usable catalog client. Each case changes one of these and checks the status, the warnings and
// the number of calls.
TEST_F(RouteCmdTest, CloudSuggestions) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    bool vendra = true, allowed = true, consentFails = false, openFails = false;
    std::string status;  // empty: no cloud member
    std::string warning;
  };
  // The two clarify cases differ only in where the candidates live. The release pair is in kits
  // and not installed, so a search may help; the deploy pair is already installed, so none is
  // made. Refused consent leaves no sign in the answer, whereas an invalid policy gives a warning.
  const std::vector<Case> cases{
      {"NONE searches", {"bake", "sourdough", "bread"}, true, true, false, false, "searched", ""},
      {"selected does not", {"review", "this", "pull", "request", "for", "security", "issues"}, true, true, false, false, "", ""},
      {"explicit does not", {"--explicit", "/zv-nothing-here"}, true, true, false, false, "", ""},
      {"clarify between available skills searches", {"release web api service to staging"}, true, true, false, false, "searched", ""},
      {"clarify with an installed skill does not", {"deploy web api service to production"}, true, true, false, false, "", ""},
      {"no consent, no trace", {"bake", "bread"}, true, false, false, false, "", ""},
      {"invalid consent warns", {"bake", "bread"}, true, true, true, false, "", "cloud.policy_invalid"},
      {"vendra off has no catalog", {"bake", "bread"}, false, true, false, false, "skipped", ""},
      {"a client that cannot open", {"bake", "bread"}, true, true, false, true, "failed", ""},
  };
  for (const Case& c : cases) {
    if (c.vendra)
      env_.Set("ZOLVANE_VENDRA", "1");
    else
      env_.Set("ZOLVANE_VENDRA", "0");
    allowed_ = c.allowed;
    consentFails_ = c.consentFails;
    openFails_ = c.openFails;
    // The searcher is shared by all cases, so its count must be cleared before each run.
    searcher_->calls = 0;
    std::vector<std::string> words = c.words;
    words.push_back("--json");
    RouteRun r = Run(words);
    json::Value data = Data(r);
    const json::Value* cloud = data.Get("cloud");
    if (c.status.empty()) {
      EXPECT_EQ(cloud, nullptr) << c.name;
      EXPECT_EQ(searcher_->calls, 0) << c.name;
    } else {
      ASSERT_NE(cloud, nullptr) << c.name << r.out;
      EXPECT_EQ(cloud->GetString("status"), c.status) << c.name;
      EXPECT_TRUE(cloud->Get("untrusted")->as_bool()) << c.name;
      // Skipped and failed both mean that the searcher was not reached; the cloud member is there
      // only to say why.
      EXPECT_EQ(searcher_->calls, c.status == "searched" ? 1 : 0) << c.name;
    }
    if (!c.warning.empty()) {
      EXPECT_THAT(Codes(data, "warnings"), Contains(c.warning)) << c.name;
    }
    if (c.name == "vendra off has no catalog") {
      EXPECT_EQ(cloud->Get("errors")->as_array()[0].GetString("message"), "no cloud catalog is configured");
    }
    if (c.name == "a client that cannot open") {
      // The opener's own text, "no client", is replaced by a fixed message.
      EXPECT_EQ(cloud->Get("errors")->as_array()[0].GetString("message"),
                "the cloud catalog client could not be created; the local answer stands");
    }
    // The suggestions never change the local answer.
    EXPECT_EQ(r.exit, c.words[0] == "--explicit" ? 1 : 0) << c.name;
  }
}

TEST_F(RouteCmdTest, CloudTextIsMarkedAndStripped) {
  RouteRun r = Run({"bake", "sourdough", "bread"});
  ASSERT_EQ(r.exit, 0);
  EXPECT_THAT(r.out, HasSubstr("Cloud discovery (UNTRUSTED, vendra): searched\n  sent query: \""));
  // Only the escape byte is dropped, so the harmless remainder "[31m" stays visible in the name.
  EXPECT_THAT(r.out, HasSubstr("  @acme/cake (Cake[31m baker) [risk: low]\n"));
  EXPECT_THAT(r.out, HasSubstr("  Untrusted suggestions from a cloud catalog."));
}

TEST_F(RouteCmdTest, RealConsentRejectsAnUnknownMember) {
  // This file is read by the real consent code, which the other tests replace with a lambda.
  zv::testing::WriteFile(home_.zolvane_home() + "/config.yaml", "skill_routing:\n  bogus: true\n");
  RouteRun r = Run({"bake", "bread", "--json"}, DefaultRouteCloud(nullptr));
  ASSERT_EQ(r.exit, 0) << r.out;
  json::Value data = Data(r);
  EXPECT_EQ(data.Get("cloud"), nullptr);
  bool found = false;
  for (const auto& w : data.Get("warnings")->as_array()) {
    // Other warnings may be present too, so they are passed over; the found flag keeps the loop
    // from succeeding when the expected one is absent.
    if (w.GetString("code") != "cloud.policy_invalid") continue;
    found = true;
    EXPECT_EQ(w.GetString("message"),
              "skill_routing cloud discovery consent is invalid (invalid_user_policy), so no cloud search ran");
  }
  EXPECT_TRUE(found) << r.out;
}

// A route error is normally part of the answer on stdout. Here no answer can be formed because the
// roots are unknown, so the failure takes the ordinary path: exit 1, empty stdout and an error
// envelope on stderr.
TEST_F(RouteCmdTest, UnresolvableRootsFailWithTheirMessage) {
  auto failing = [] {
    return Result<std::vector<routecatalog::catalogRoot>>(
        Error::New("skills route: resolve the Claude home: no home"));
  };
  // Assembled by hand because Run does not let a test replace the source of the roots.
  auto cmd = NewRouteCmdWith(failing, Cloud());
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  render::ResetJSONOutputState();
  cmd->SetArgs({"x", "--json"});
  cmdtree::ExecResult res = cmd->ExecuteC();
  ASSERT_TRUE(res.err);
  // With nothing on stdout to explain the failure, suppressing the error would leave the user
  // without a message.
  EXPECT_FALSE(errors::SuppressErrorBox(res.err));
  EXPECT_EQ(errors::ExitCodeFor(res.err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err.str(), HasSubstr("skills route: resolve the Claude home: no home"));
}

// Goes through the group rather than the fixture's injected command, which shows that route is
// registered there and gives the same schema. The fixture still supplies the home and the skills.
TEST_F(RouteCmdTest, TheGroupRunsTheRealCommand) {
  Ran r = RunGroup(nullptr, {"route", "review", "a", "pull", "request", "--json"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->Get("data")->GetString("schema"), "zolvane.skill-route/v1");
}

}  // namespace
}  // namespace zv::skillscmd
