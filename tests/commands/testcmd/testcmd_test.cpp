/*
 * Drives the optimize, benchmark and classify-e2e subcommands from argument list to exit code,
 * output and result file. The fixture makes a real Git repository in a temporary folder and moves
 * the process into it; a test then edits a source file, runs a subcommand through Run, Bench or
 * Classify, and compares the JSON data, the error and the log of groups that ran. Providers, the
 * comparer and the step before execution are replaced through the fixture's deps, which must be
 * set before the command is built. The working directory and the JSON output state belong to the
 * process, so both are put back after each test.
 */
#include "commands/testcmd/testcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "platform/procx/procx.h"
#include "support/decision_answers.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::testcmd {
namespace {

namespace fs = std::filesystem;

// Gives the exit code that the error, or one it wraps, offers. An error that offers none counts as
// 1, and no error as 0, so a test can tell usage errors (2) from other failures.
int CodeOf(const Error& e) {
  const std::optional<int>* c = errors::FirstOffered(e, &errors::Abilities::exit_code);
  return c && *c ? **c : (e ? 1 : 0);
}

// A missing key and a value that is not a boolean both read as false. EXPECT_FALSE on this
// therefore does not prove that the field is there.
bool Flag(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  return m && m->is_bool() && m->as_bool();
}

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Outcome {
  std::string out, err;
  Error error;
};

// A repository with two owned groups and a full suite; each group appends
// its id to a log outside the repository, so a test sees what ran.
class TestCmdTest : public ::testing::Test {
 protected:
  // The starting directory is saved before anything can fail later on, because TearDown returns to
  // it. The sources and the manifest are written before the first commit, so HEAD holds them all
  // and the only changes a test sees are its own edits.
  void SetUp() override {
    render::ResetJSONOutputState();
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    // Git is kept from reading the system configuration and gets its identity from the
    // environment; under an empty home a commit would otherwise have no author to use.
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_AUTHOR_NAME", "T");
    env_.Set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env_.Set("GIT_COMMITTER_NAME", "T");
    env_.Set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    // The temporary folder may be reached through a symbolic link. The tests compare root_ with
    // the root that the command reports, so links are resolved once here.
    base_ = fs::canonical(dir_.path()).string();
    root_ = base_ + "/repo";
    log_ = base_ + "/ran.log";
    fs::create_directories(root_ + "/src/api");
    fs::create_directories(root_ + "/src/store");
    fs::create_directories(root_ + "/.zolvane");
    testing::WriteFile(root_ + "/src/api/a.c", "a\n");
    testing::WriteFile(root_ + "/src/store/s.c", "s\n");
    WriteManifest("true");
    Git({"init", "-q", "-b", "main"});
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "one"});
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    // Each test starts from the real deps and replaces just the hooks it needs.
    deps_ = DefaultDeps();
  }
  // The process has to leave the repository before dir_ is destroyed, which happens after this
  // method.
  void TearDown() override {
    ASSERT_EQ(::chdir(cwd_), 0);
    render::ResetJSONOutputState();
  }
  // Writes a manifest in which api owns src/api, store owns src/store, and the full suite is store
  // alone. Only the api script varies: "exit 3" gives the shell command "echo api >> '<log>'; exit
  // 3", so the group leaves its mark in the log before it fails. The script passes through
  // json::Quote because it becomes a JSON string inside argv.
  void WriteManifest(const std::string& api_script) {
    auto group = [&](const std::string& id, const std::string& owned, const std::string& script) {
      const std::string s = "echo " + id + " >> '" + log_ + "'; " + script;
      return R"({"id":")" + id + R"(","argv":["sh","-c",)" + json::Quote(s) + R"(],"cwd":".","owned_paths":[)" +
             owned + R"(],"execution_class":"serial-global"})";
    };
    testing::WriteFile(root_ + "/.zolvane/test-impact.json",
                       R"({"schema_version":1,"groups":[)" + group("api", R"("src/api/**")", api_script) + "," +
                           group("store", R"("src/store/**")", "true") +
                           R"(],"full_suite":["store"],"coverage_complete":true})");
  }
  // Stages everything under the repository, so source edits made earlier in the test go into the
  // commit along with the manifest.
  void Commit(const std::string& msg) {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", msg});
  }
  // Runs git in the repository, whatever the current directory is, and gives its trimmed stdout. A
  // failure is recorded against the test and gives an empty string, but the test goes on.
  std::string Git(const std::vector<std::string>& args) {
    procx::RunSpec s;
    s.program = "git";
    s.args = args;
    s.cwd = root_;
    s.timeout = std::chrono::milliseconds(60000);
    auto r = procx::RunChecked(ctx::Context::Background(), s);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? std::string(strutil::TrimSpace(r->out)) : "";
  }
  // Runs "optimize" with the given arguments. The command is built anew on each call, so flags do
  // not carry over from an earlier run and a change made to deps_ in between takes effect. The
  // JSON state is reset for the same reason.
  Outcome Run(std::vector<std::string> args) {
    render::ResetJSONOutputState();
    auto cmd = NewCmdWith(deps_);
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    args.insert(args.begin(), "optimize");
    cmd->SetArgs(std::move(args));
    cmdtree::ExecResult r = cmd->ExecuteC();
    return {out.str(), err.str(), r.err};
  }
  // The log is created by the first group that runs, so an empty result means that none did.
  std::string Ran() {
    return fs::exists(log_) ? testing::ReadFile(log_) : "";
  }
  // Takes the value out of the success envelope after checking its kind. Output that does not
  // parse, or has no data, fails the test or gives a null value instead of crashing at this point.
  static json::Value Data(const std::string& out) {
    auto doc = json::Decode(out);
    EXPECT_TRUE(doc.ok()) << out;
    if (!doc.ok()) return {};
    EXPECT_EQ(doc->GetString("kind"), "test.optimize");
    const json::Value* data = doc->Get("data");
    return data ? *data : json::Value();
  }

  // dir_ is declared after env_ and home_, so the folder is removed first and the environment
  // restored afterwards.
  char cwd_[4096] = {};
  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  testing::TempDir dir_;
  std::string base_, root_, log_;
  Deps deps_;
};

TEST_F(TestCmdTest, ArgumentErrorsExitTwoAndTheModeIsCheckedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The second case also lacks --base, yet expects the message about the mode, which fixes the
  // order of the two checks. "ON" shows that the mode is matched with its exact case.
  const Case cases[] = {
      {{"--json"}, "test optimize requires --base"},
      {{"--semantic", "maybe", "--json"}, "semantic mode must be off, shadow or advisory"},
      {{"--base", "HEAD", "--semantic", "ON"}, "semantic mode must be off, shadow or advisory"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(c.args);
    EXPECT_EQ(CodeOf(r.error), 2) << c.message;
    EXPECT_EQ(r.error.Message(), c.message);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  Outcome positional = Run({"extra", "--base", "HEAD"});
  EXPECT_TRUE(positional.error);
  // Neither the bad flags nor the stray positional argument got as far as running a group.
  EXPECT_EQ(Ran(), "");
}

TEST_F(TestCmdTest, OutsideARepositoryAndWithoutAManifest) {
  // base_ is the parent of the repository, so from here the search for a repository finds none.
  ASSERT_EQ(::chdir(base_.c_str()), 0);
  Outcome outside = Run({"--base", "HEAD", "--json"});
  EXPECT_EQ(CodeOf(outside.error), 1);
  EXPECT_EQ(outside.error.Message(), "test optimize requires a Git repository");
  EXPECT_TRUE(Has(outside.err, "test optimize requires a Git repository")) << outside.err;

  ASSERT_EQ(::chdir(root_.c_str()), 0);
  Outcome missing = Run({"--base", "HEAD", "--manifest", "nope.json"});
  EXPECT_EQ(missing.error.Message(), "cannot load test-impact manifest; configure trusted groups and full_suite");
  EXPECT_EQ(CodeOf(missing.error), 1);
}

TEST_F(TestCmdTest, PlansReadOnlyFromASubFolderWithARelativeManifest) {
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  // Git may rewrite its index merely to refresh cached file times, so the bytes are kept to show
  // that planning leaves even that alone.
  const std::string index_before = testing::ReadFile(root_ + "/.git/index");
  // The manifest and the root must be found from the top of the repository and not from the
  // current folder.
  ASSERT_EQ(::chdir((root_ + "/src/api").c_str()), 0);
  Outcome r = Run({"--base", "HEAD", "--json"});
  ASSERT_FALSE(r.error) << r.error.Message() << r.err;
  json::Value plan = Data(r.out);
  EXPECT_TRUE(Flag(plan, "executable"));
  EXPECT_EQ(plan.Get("request")->GetString("root"), root_);
  EXPECT_TRUE(Has(json::Encode(*plan.Get("decisions")), R"("group_id":"api")")) << r.out;
  EXPECT_EQ(Ran(), "");  // planning runs nothing
  EXPECT_EQ(testing::ReadFile(root_ + "/.git/index"), index_before);

  // "off" is the same as no --semantic: a plan, not another document.
  Outcome off = Run({"--base", "HEAD", "--semantic", "off", "--json"});
  ASSERT_FALSE(off.error) << off.error.Message();
  // Both sides are encoded again by the same encoder, so only the values have to agree.
  EXPECT_EQ(json::Encode(Data(off.out)), json::Encode(plan));

  // The plain modes print the value alone as one escaped line.
  Outcome plain = Run({"--base", "HEAD"});  // not a console: plain
  ASSERT_FALSE(plain.error) << plain.error.Message();
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1);
  // rfind with position 0 is a test for a prefix: the line opens with the plan itself and not with
  // the envelope around it.
  EXPECT_EQ(plain.out.rfind(R"({"schema_version":1)", 0), 0u) << plain.out;
  Outcome quiet = Run({"--base", "HEAD", "--quiet"});
  ASSERT_FALSE(quiet.error);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(TestCmdTest, UnusableExternalEvidenceFallsBackToTheFullSuite) {
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  struct Case {
    std::string name;
    std::string content;  // empty: no file at all
  };
  // Each case is unusable in its own way: one byte over 1048576, not JSON, a well-formed document
  // whose fingerprint belongs to no request here, and a path with no file. The last is told apart
  // by its empty content, which the loop takes as a sign to write nothing.
  const Case cases[] = {
      {"too-large.json", std::string(1048577, ' ')},
      {"garbage.json", "{not json"},
      {"stale.json",
       R"({"schema_version":1,"provider":"x","provider_version":"1","fingerprint":")" + std::string(64, 'a') +
           R"(","covered_paths":[],"complete":true,"confidence":1,"candidates":[],"uncertainty":[]})"},
      {"missing.json", ""},
  };
  for (const Case& c : cases) {
    const std::string path = base_ + "/" + c.name;
    if (!c.content.empty()) testing::WriteFile(path, c.content);
    Outcome r = Run({"--base", "HEAD", "--evidence", path, "--json"});
    // Bad external evidence is not a failure of the command. The plan is still made and names the
    // provider as uncertain.
    ASSERT_FALSE(r.error) << c.name << ": " << r.error.Message();
    json::Value plan = Data(r.out);
    const std::string text = json::Encode(plan);
    EXPECT_TRUE(Has(text, "uncertain provider: external")) << c.name << ": " << text;
    EXPECT_TRUE(Has(text, R"("external_evidence_unavailable")")) << c.name;
    // This holds for stale.json as well, although that file gives its own version as 1: nothing it
    // says about itself is taken over in this entry.
    EXPECT_TRUE(Has(text, R"("provider_version":"unknown")")) << c.name;
  }
}

// The limit is inclusive: 1048576 bytes are read in full and 1048577 are refused. An absent file
// is an error too and not empty evidence. No repository is needed, so this test does without the
// fixture.
TEST(TestCmdRead, EvidenceReadIsBoundedAtOneMebibyte) {
  testing::TempDir dir;
  const std::string at = dir.path() + "/at", over = dir.path() + "/over";
  testing::WriteFile(at, std::string(1048576, 'x'));
  testing::WriteFile(over, std::string(1048577, 'x'));
  auto ok = ReadEvidence(at, 1048576);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1048576u);
  auto big = ReadEvidence(over, 1048576);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "external evidence too large");
  EXPECT_FALSE(ReadEvidence(dir.path() + "/absent", 1048576).ok());
}

TEST_F(TestCmdTest, OutputIsCreatedNewAndNeverReplaced) {
  const std::string path = base_ + "/result.json";
  Outcome r = Run({"--base", "HEAD", "--output", path, "--json"});
  ASSERT_FALSE(r.error) << r.error.Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string written = testing::ReadFile(path);
  // The file is indented and ends in a newline, while the printed form is compact. That is why the
  // comparison below decodes the file before it encodes both.
  EXPECT_EQ(written.rfind("{\n  \"schema_version\": 1", 0), 0u) << written;
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(json::Encode(*json::Decode(written)), json::Encode(Data(r.out)));  // the value, not the envelope

  testing::WriteFile(path, "keep\n");
  Outcome again = Run({"--base", "HEAD", "--output", path});
  EXPECT_EQ(CodeOf(again.error), 1);
  EXPECT_EQ(again.error.Message(), "cannot create result file; choose a new output path");
  // The command prints nothing when its result file cannot be created, so a caller never gets a
  // result on stdout that it asked to have saved and was not.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(testing::ReadFile(path), "keep\n");

  // A link at the path is not followed, even to a missing target.
  const std::string link = base_ + "/link.json";
  // An ordinary create would follow the link and make target.json. An exclusive create fails
  // because the link itself exists, which is what the missing target shows.
  fs::create_symlink(base_ + "/target.json", link);
  Outcome linked = Run({"--base", "HEAD", "--output", link});
  EXPECT_TRUE(Has(linked.error.Message(), "cannot create result file"));
  EXPECT_FALSE(fs::exists(base_ + "/target.json"));
}

TEST_F(TestCmdTest, ABlockedPlanIsPrintedAndWrittenButNeverRun) {
  // The policy file is malformed on purpose. A policy that cannot be read has to block the plan
  // and must not count as no policy.
  testing::WriteFile(root_ + "/.zolvane/policy.yaml", "this: [is not a policy\n");
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  const std::string path = base_ + "/blocked.json";
  Outcome r = Run({"--base", "HEAD", "--run", "--output", path, "--json"});
  EXPECT_EQ(CodeOf(r.error), 1);
  EXPECT_EQ(r.error.Message(), "test-impact plan blocked; inspect unresolved checks and policy");
  // The plan is printed and saved even though the command fails, so the reason for the block can
  // be looked up. Only the execution asked for with --run is left out.
  EXPECT_FALSE(Flag(Data(r.out), "executable"));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(Ran(), "");
}

TEST_F(TestCmdTest, RunGivesTheReceiptAndFailsWhenAGroupFails) {
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  Outcome r = Run({"--base", "HEAD", "--run", "--json"});
  ASSERT_FALSE(r.error) << r.error.Message() << r.err;
  json::Value receipt = Data(r.out);
  EXPECT_EQ(receipt.GetString("status"), "completed");
  EXPECT_TRUE(Flag(receipt, "success"));
  EXPECT_TRUE(Has(Ran(), "api\n"));

  // The new manifest is committed so that it is not itself a change against HEAD. The commit takes
  // in the earlier edit of a.c as well, so the file has to be edited again or there would be
  // nothing to select api for.
  WriteManifest("exit 3");
  Commit("failing api");
  testing::WriteFile(root_ + "/src/api/a.c", "again\n");
  // Without this the "api" line of the first run would satisfy the check for the second.
  fs::remove(log_);
  Outcome failed = Run({"--base", "HEAD", "--run", "--json"});
  EXPECT_EQ(CodeOf(failed.error), 1);
  json::Value bad = Data(failed.out);  // the receipt still prints, as a success envelope
  EXPECT_FALSE(Flag(bad, "success"));
  EXPECT_TRUE(Has(Ran(), "api\n"));
  // A failing group is a result and not a broken command: the exit code is 1, but the receipt on
  // stdout is the only JSON document and stderr carries no error envelope.
  EXPECT_FALSE(Has(failed.err, R"("error")")) << failed.err;
}

TEST_F(TestCmdTest, AManifestEditedBeforeExecutionRunsNothing) {
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  // The hook runs after the plan is made and before any group starts. The api script logs its id
  // under the old manifest and the new one alike, so an empty log proves that neither was run.
  deps_.BeforeRun = [this] { WriteManifest("echo edited"); };
  Outcome r = Run({"--base", "HEAD", "--run", "--json"});
  EXPECT_EQ(CodeOf(r.error), 1);
  EXPECT_EQ(r.error.Message(), "test-impact manifest changed before execution");
  EXPECT_EQ(Ran(), "");
}


// A decider that calls "store" relevant and every other group irrelevant,
// with confidence; it counts its calls.
testimpact::SemanticClient StoreIsRelevant(int* calls) {
  testimpact::SemanticClient c;
  c.Timeout = std::chrono::milliseconds(2000);
  // The decider holds the caller's pointer, so the counter must live as long as the client does.
  c.Decider = [calls](const ctx::Context&, const semanticdecision::Request& req) {
    ++*calls;
    auto state = json::Decode(req.State);
    semanticdecision::DecisionResult res = testing::Completed(req);
    // Answers are matched to groups by position and not by id. With the groups in the order api,
    // store, "g0-relevance" gets 0.0 and "g1-relevance" gets 0.9; had the order been the other way
    // round, the two would swap.
    const json::Array& groups = state->Get("groups")->as_array();
    for (size_t n = 0; n < groups.size(); ++n) {
      const std::string p = "g" + std::to_string(n);
      res.Answers[p + "-relevance"].ProbabilityTrue = groups[n].GetString("id") == "store" ? 0.9 : 0.0;
      res.Answers[p + "-broaden"].ProbabilityTrue = 0.0;
      res.Answers[p + "-risk"].Confidence = 1.0;
    }
    return res;
  };
  return c;
}

// Gives the ids of the selected groups, sorted so that a test does not depend on the order of the
// decisions.
std::vector<std::string> SelectedIn(const json::Value& plan) {
  std::vector<std::string> out;
  for (const json::Value& d : plan.Get("decisions")->as_array()) {
    if (Flag(d, "selected")) out.push_back(d.GetString("group_id"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TestCmdTest, ShadowRecordsAdviceBesideAnUnchangedEffectivePlan) {
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  int calls = 0;
  // The factory is told which repository and which consumer it serves, and both are checked
  // because consent is given for each consumer by name.
  deps_.Semantic = [&](const std::string& root, std::string_view consumer) {
    EXPECT_EQ(root, root_);
    EXPECT_EQ(consumer, "test-impact");
    return StoreIsRelevant(&calls);
  };
  Outcome r = Run({"--base", "HEAD", "--semantic", "shadow", "--json"});
  ASSERT_FALSE(r.error) << r.error.Message() << r.err;
  json::Value sel = Data(r.out);
  ASSERT_TRUE(sel.Get("observation")) << r.out;
  EXPECT_EQ(sel.Get("observation")->GetString("status"), "completed");
  EXPECT_EQ(sel.Get("observation")->GetString("mode"), "shadow");
  EXPECT_EQ(calls, 1);  // two groups, one batch
  // Only src/api changed, so the rules alone select api. The decider's 0.9 for store appears in
  // the hypothetical plan, while the effective plan stays equal to the baseline in this mode.
  EXPECT_EQ(SelectedIn(*sel.Get("baseline")), std::vector<std::string>{"api"});
  EXPECT_EQ(SelectedIn(*sel.Get("effective")), std::vector<std::string>{"api"});
  EXPECT_EQ(SelectedIn(*sel.Get("hypothetical")), (std::vector<std::string>{"api", "store"}));
  // Without --run there is no receipt in the document at all, not even an empty one.
  EXPECT_EQ(sel.Get("execution"), nullptr);
  EXPECT_EQ(Ran(), "");
}

TEST_F(TestCmdTest, AdvisoryRunsTheWidenedPlanAndKeepsTheReceiptInTheSelection) {
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  int calls = 0;
  deps_.Semantic = [&](const std::string&, std::string_view) { return StoreIsRelevant(&calls); };
  const std::string path = base_ + "/advisory.json";
  Outcome r = Run({"--base", "HEAD", "--semantic", "advisory", "--run", "--output", path, "--json"});
  ASSERT_FALSE(r.error) << r.error.Message() << r.err;
  json::Value sel = Data(r.out);
  // This is the difference from shadow mode: the same advice now widens the plan that is run.
  EXPECT_EQ(SelectedIn(*sel.Get("effective")), (std::vector<std::string>{"api", "store"}));
  const json::Value* exec = sel.Get("execution");
  ASSERT_TRUE(exec) << r.out;
  EXPECT_TRUE(Flag(*exec, "success"));
  // Each group ran once, in the order of the manifest. store is here on advice alone, as none of
  // its files changed.
  EXPECT_EQ(Ran(), "api\nstore\n");
  // The saved document holds the receipt too, so it cannot be completed until the groups have
  // finished.
  EXPECT_EQ(json::Encode(*json::Decode(testing::ReadFile(path))), json::Encode(sel));
}

TEST_F(TestCmdTest, WithoutConsentNoProviderIsAskedAndTheContextIsNotRead) {
  // The real factory under an empty home: semantic decisions are off.
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  // The context file does not exist, and reading it would be an error. The run succeeds, which
  // shows that consent is looked at before the file is opened.
  Outcome r = Run({"--base", "HEAD", "--semantic", "advisory", "--semantic-context", base_ + "/absent.json", "--json"});
  ASSERT_FALSE(r.error) << r.error.Message() << r.err;
  json::Value sel = Data(r.out);
  const json::Value* o = sel.Get("observation");
  ASSERT_TRUE(o) << r.out;
  EXPECT_EQ(o->GetString("status"), "disabled");
  EXPECT_EQ(o->GetString("fallback_reason"), "consumer_disabled");
  // With the consumer disabled, the advisory mode falls back to the baseline plan unchanged.
  EXPECT_EQ(json::Encode(*sel.Get("effective")), json::Encode(*sel.Get("baseline")));
}

TEST_F(TestCmdTest, ASemanticContextMustBelongToThisRequest) {
  testing::WriteFile(root_ + "/src/api/a.c", "changed\n");
  int calls = 0;
  deps_.Semantic = [&](const std::string&, std::string_view) { return StoreIsRelevant(&calls); };
  // A plain plan is made first just to learn the fingerprint of this request. It comes after the
  // edit of a.c, so that the fingerprint describes the same state as the runs below.
  Outcome plan = Run({"--base", "HEAD", "--json"});
  ASSERT_FALSE(plan.error);
  const std::string fingerprint = Data(plan.out).Get("request")->GetString("fingerprint");

  struct Case {
    std::string name, content, error;  // error empty: accepted
  };
  // After the good case come a fingerprint of another request, a group that the manifest does not
  // have, a fingerprint that is a number, and a file one byte over the limit. Unlike bad external
  // evidence, a bad context stops the command.
  const Case cases[] = {
      {"good.json", R"({"fingerprint":")" + fingerprint + R"(","groups":{"store":{"failures":2}}})", ""},
      {"stale.json", R"({"fingerprint":")" + std::string(64, '0') + R"("})", "semantic context is stale"},
      {"unknown.json", R"({"fingerprint":")" + fingerprint + R"(","groups":{"web":{}}})", "invalid semantic history"},
      {"bad.json", "{\"fingerprint\":1}", "invalid semantic context"},
      {"big.json", std::string(1048577, ' '), "external evidence too large"},
  };
  for (const Case& c : cases) {
    const std::string path = base_ + "/" + c.name;
    testing::WriteFile(path, c.content);
    // Comparing with this count shows that a refused context never reaches the provider, while the
    // good one leads to exactly one call.
    const int before = calls;
    Outcome r = Run({"--base", "HEAD", "--semantic", "shadow", "--semantic-context", path, "--json"});
    if (c.error.empty()) {
      ASSERT_FALSE(r.error) << c.name << ": " << r.error.Message();
      EXPECT_EQ(calls, before + 1);
      const std::string digest = Data(r.out).Get("observation")->GetString("facts_digest");
      EXPECT_EQ(digest.size(), 64u);
    } else {
      EXPECT_EQ(r.error.Message(), c.error) << c.name;
      EXPECT_EQ(CodeOf(r.error), 1) << c.name;
      EXPECT_EQ(calls, before) << c.name;
    }
  }
}


// A corpus of one fixture whose "unit" group fails with exit 1 and logs
// each run to log; drop_unit makes the manifest not own src/** with
// "unit", so the selector leaves the failure out: a missed regression.
std::string CorpusJSON(const std::string& log, bool drop_unit) {
  const std::string unit = "echo unit >> '" + log + "'; exit 1";
  return R"({"schema_version":1,"trials":2,"fixtures":[{"id":"f","files":{"src/a.c":"a"},)"
         R"("changes":[{"path":"src/a.c","kind":"M"}],"manifest":{"schema_version":1,"groups":[)"
         R"({"id":"unit","argv":["sh","-c",)" + json::Quote(unit) + R"(],"cwd":".","owned_paths":[)" +
         (drop_unit ? "" : R"("src/**")") + R"(],"execution_class":"parallel-hermetic"},)"
         R"({"id":"other","argv":["true"],"cwd":".","owned_paths":[)" + (drop_unit ? R"("src/**")" : "") +
         R"(],"execution_class":"parallel-hermetic"}],"full_suite":["other"],"coverage_complete":true},)"
         R"("policy":{"outcome":"allow"},"expected_failures":["unit"]}]})";
}

// Runs "benchmark" in the same way as Run does for "optimize", with the deps passed in because it
// is not a member of the fixture.
Outcome Bench(const Deps& deps, std::vector<std::string> args) {
  render::ResetJSONOutputState();
  auto cmd = NewCmdWith(deps);
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  args.insert(args.begin(), "benchmark");
  cmd->SetArgs(std::move(args));
  cmdtree::ExecResult r = cmd->ExecuteC();
  return {out.str(), err.str(), r.err};
}

TEST_F(TestCmdTest, BenchmarkPrintsAndWritesEvenAFailedComparison) {
  // The trial workspaces are made under TMPDIR. Pointing it at base_ lets the end of this test
  // look for any that were left behind.
  env_.Set("TMPDIR", base_);
  const std::string corpus = base_ + "/corpus.json";
  testing::WriteFile(corpus, CorpusJSON(log_, false));
  Outcome ok = Bench(deps_, {corpus, "--json"});
  ASSERT_FALSE(ok.error) << ok.error.Message() << ok.err;
  auto doc = json::Decode(ok.out);
  ASSERT_TRUE(doc.ok()) << ok.out;
  EXPECT_EQ(doc->GetString("kind"), "test.benchmark");
  EXPECT_TRUE(Flag(*doc->Get("data"), "success"));
  // The selection finds unit in this corpus, so two trials of two arms each give four lines.
  EXPECT_EQ(Ran(), "unit\nunit\nunit\nunit\n");  // both arms of both trials

  // The log starts again from nothing, so the count further down belongs to the second corpus
  // alone.
  fs::remove(log_);
  testing::WriteFile(corpus, CorpusJSON(log_, true));
  const std::string path = base_ + "/comparison.json";
  Outcome missed = Bench(deps_, {corpus, "--output", path, "--json"});
  EXPECT_EQ(missed.error.Message(), "benchmark failed: invalid trial or missed regression");
  EXPECT_EQ(CodeOf(missed.error), 1);
  auto printed = json::Decode(missed.out);
  ASSERT_TRUE(printed.ok()) << missed.out;
  const json::Value& data = *printed->Get("data");
  EXPECT_FALSE(Flag(data, "success"));
  // The failure is missed once in each of the two trials. The comparison is still printed and
  // saved, although the command ends with an error.
  EXPECT_EQ(json::Encode(*data.Get("missed_regressions")), "2");
  EXPECT_EQ(json::Encode(*json::Decode(testing::ReadFile(path))), json::Encode(data));
  // The selective arms ran other, which writes no log, so only two lines are left out of the
  // former four.
  EXPECT_EQ(Ran(), "unit\nunit\n");  // the baseline arms only

  // The same --output again: refused, the first file kept, nothing printed.
  const std::string first = testing::ReadFile(path);
  Outcome again = Bench(deps_, {corpus, "--output", path});
  EXPECT_EQ(again.error.Message(), "cannot create result file; choose a new output path");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(testing::ReadFile(path), first);
  // Every arm's workspace is gone.
  for (const auto& e : fs::directory_iterator(base_)) {
    // rfind at position 0 gives npos for a name that does not begin with the prefix, which is what
    // a removed workspace leaves.
    EXPECT_EQ(e.path().filename().string().rfind("zolvane-test-impact-", 0), std::string::npos) << e.path();
  }
}

TEST_F(TestCmdTest, BenchmarkRefusesABadCorpusBeforeRunningAnything) {
  env_.Set("TMPDIR", base_);
  const std::string two = base_ + "/two.json";
  // The corpus itself is valid; only the second document after it makes the file wrong.
  testing::WriteFile(two, CorpusJSON(log_, false) + "\n{}\n");
  Outcome r = Bench(deps_, {two, "--json"});
  EXPECT_EQ(r.error.Message(), "benchmark corpus must contain one JSON document");
  EXPECT_EQ(CodeOf(r.error), 1);
  std::string unknown = CorpusJSON(log_, false);
  // The 5 is the length of "cwd" with its quotes. The first group so gains an "env" member that
  // the corpus format does not have, and has to be refused by name instead of being skipped.
  unknown.replace(unknown.find(R"("cwd")"), 5, R"("env":{},"cwd")");
  testing::WriteFile(two, unknown);
  r = Bench(deps_, {two});
  EXPECT_TRUE(Has(r.error.Message(), "unknown field")) << r.error.Message();
  // This covers both bad files: each was refused before a trial had started.
  EXPECT_EQ(Ran(), "");

  EXPECT_FALSE(Bench(deps_, {base_ + "/absent.json"}).error.Message().empty());
  Outcome none = Bench(deps_, {});
  EXPECT_EQ(none.error.Message(), "accepts 1 arg(s), received 0");
  Outcome extra = Bench(deps_, {two, two});
  EXPECT_EQ(extra.error.Message(), "accepts 1 arg(s), received 2");
}


TEST_F(TestCmdTest, BenchmarkReplaysRecordedObservationsOffline) {
  const std::string corpus = base_ + "/corpus.json";
  testing::WriteFile(corpus, CorpusJSON(log_, false));
  int calls = 0;
  testimpact::SemanticReplay seen;
  // The starting value is one that no case produces, so the later 0 must have been set by the
  // comparer.
  size_t label_count = 9;
  // Stands in for the real comparer and keeps what it was given. It returns a filled comparison
  // together with an error, to show that the command prints the first and still fails with the
  // second.
  deps_.SemanticComparer = [&](const ctx::Context&, const testimpact::Corpus& c, const testimpact::SemanticReplay& r,
                               const std::vector<testimpact::E2ELabels>& labels) {
    ++calls;
    label_count = labels.size();
    seen = r;
    testimpact::SemanticCompared out;
    out.Comparison.Dataset = r.Dataset;
    // Ties the result to the corpus that arrived, which has one fixture.
    out.Comparison.Deterministic.Success = c.Fixtures.size() == 1;
    out.Err = Error::New("semantic comparison failed integration correctness");
    return out;
  };
  const std::string replay = base_ + "/replay.json";
  testing::WriteFile(replay, R"({"schema_version":1,"dataset":"d7","split":"regression","excluded_fixture_ids":[],)"
                             R"("excluded_source_digests":[],"records":[]})");
  Outcome r = Bench(deps_, {corpus, "--semantic-replay", replay, "--json"});
  EXPECT_EQ(r.error.Message(), "semantic comparison failed integration correctness");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.Dataset, "d7");
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->GetString("kind"), "test.benchmark");
  // The dataset went from the replay file through the comparer and back out to stdout, in spite of
  // the error.
  EXPECT_EQ(doc->Get("data")->GetString("dataset"), "d7");
  EXPECT_EQ(doc->Get("data")->GetString("capture_kind"), "offline_replay");
  EXPECT_EQ(Ran(), "");  // the deterministic comparer was not used
  EXPECT_EQ(label_count, 0u);

  // Labels go with a replay only, and are checked after the corpus.
  const std::string labels = base_ + "/labels.json";
  testing::WriteFile(labels, R"({"schema_version":1,"dataset":"l","source_digest":"s","facts_digest":"f",)"
                             R"("reviewed_facts_digest":"","labels":[]})");
  // Labels without a replay are a usage error with exit code 2.
  Outcome alone = Bench(deps_, {corpus, "--e2e-labels", labels});
  EXPECT_EQ(alone.error.Message(), "--e2e-labels requires --semantic-replay");
  EXPECT_EQ(CodeOf(alone.error), 2);
  Outcome bad_corpus = Bench(deps_, {base_ + "/absent.json", "--e2e-labels", labels});
  // These arguments break the same rule, but the corpus is missing as well. A code other than 2
  // shows that the corpus is loaded first and its failure reported.
  EXPECT_NE(CodeOf(bad_corpus.error), 2);
  Outcome with = Bench(deps_, {corpus, "--semantic-replay", replay, "--e2e-labels", labels});
  // The count is of label documents and not of labels: the file given has an empty "labels" list
  // and still adds one.
  EXPECT_EQ(label_count, 1u);
  EXPECT_EQ(calls, 2);
  testing::WriteFile(labels, "{\"schema_version\":1,\"x\":2}");
  EXPECT_EQ(Bench(deps_, {corpus, "--semantic-replay", replay, "--e2e-labels", labels}).error.Message(),
            "invalid independent E2E labels");

  struct Case {
    std::string content, error;
  };
  // A replay with a field outside the format and one that is a byte too large are both refused
  // with exit code 1, the same as other bad input files.
  for (const Case& c : {Case{R"({"schema_version":1,"note":1})", "invalid semantic replay document"},
                        Case{std::string(1048577, ' '), "external evidence too large"}}) {
    testing::WriteFile(replay, c.content);
    Outcome bad = Bench(deps_, {corpus, "--semantic-replay", replay});
    EXPECT_EQ(bad.error.Message(), c.error);
    EXPECT_EQ(CodeOf(bad.error), 1);
  }
  // The two calls are the first replay and the one with good labels; none of the bad files got as
  // far as the comparer.
  EXPECT_EQ(calls, 2);
}


// The counterpart of Run and Bench for "classify-e2e". It too builds a new command on each call.
Outcome Classify(const Deps& deps, std::vector<std::string> args) {
  render::ResetJSONOutputState();
  auto cmd = NewCmdWith(deps);
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  args.insert(args.begin(), "classify-e2e");
  cmd->SetArgs(std::move(args));
  cmdtree::ExecResult r = cmd->ExecuteC();
  return {out.str(), err.str(), r.err};
}

// Gives the source of a Go file with one test function. Only "testing" is imported, so a body that
// uses os would not build; the tests here need the source to be read and not compiled.
std::string GoTest(const std::string& name, const std::string& body) {
  return "package e2e\n\nimport \"testing\"\n\nfunc " + name + "(t *testing.T) {\n\t" + body + "\n}\n";
}

TEST_F(TestCmdTest, ClassifyListsChangedScenariosAndAbstainsWithoutConsent) {
  EXPECT_EQ(CodeOf(Classify(deps_, {"--json"}).error), 2);
  EXPECT_EQ(Classify(deps_, {}).error.Message(), "test classify-e2e requires --base");

  testing::WriteFile(root_ + "/apps/cli/e2e-cli/a_test.go", GoTest("TestA", ""));
  Commit("e2e");
  // The file was just committed, so nothing differs from HEAD. With no scenario to ask about, the
  // status is completed even without consent.
  Outcome same = Classify(deps_, {"--base", "HEAD", "--json"});
  ASSERT_FALSE(same.error) << same.error.Message() << same.err;
  auto doc = json::Decode(same.out);
  ASSERT_TRUE(doc.ok()) << same.out;
  EXPECT_EQ(doc->GetString("kind"), "test.classify-e2e");
  EXPECT_EQ(doc->Get("data")->GetString("status"), "completed");

  testing::WriteFile(root_ + "/apps/cli/e2e-cli/a_test.go", GoTest("TestA", "os.Setenv(\"X\", \"1\")"));
  Outcome r = Classify(deps_, {"--base", "HEAD", "--json"});
  ASSERT_FALSE(r.error) << r.error.Message() << r.err;
  const json::Value data = *json::Decode(r.out)->Get("data");
  // The missing consent is not an error. The changed scenario is still listed with its facts, and
  // only the advice is withheld.
  EXPECT_EQ(data.GetString("status"), "unavailable");
  const json::Array& recs = data.Get("recommendations")->as_array();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].GetString("reason"), "consumer_disabled");
  EXPECT_EQ(recs[0].GetString("status"), "abstained");
  const json::Array& scenarios = data.Get("input")->Get("scenarios")->as_array();
  EXPECT_EQ(scenarios[0].GetString("name"), "TestA");
  // This fact comes from the source itself, where os.Setenv changes the state of the process,
  // since no provider was asked.
  EXPECT_TRUE(Flag(*scenarios[0].Get("facts"), "global_mutation"));
}

TEST_F(TestCmdTest, ClassifyAdviceIsStaleWhenTheSourcesMoveMeanwhile) {
  testing::WriteFile(root_ + "/apps/cli/e2e-cli/a_test.go", GoTest("TestA", ""));
  Commit("e2e");
  testing::WriteFile(root_ + "/apps/cli/e2e-cli/a_test.go", GoTest("TestA", "os.Exit(1)"));
  deps_.Semantic = [this](const std::string&, std::string_view consumer) {
    EXPECT_EQ(consumer, "e2e-classification");
    testimpact::SemanticClient c;
    c.Timeout = std::chrono::milliseconds(2000);
    // The edit is made from inside the decider because that is the one moment certain to lie
    // between reading the sources and using the answer. HEAD has an empty body, the question is
    // asked about os.Exit(1), and the file says os.Exit(2) when the answer comes back.
    c.Decider = [this](const ctx::Context&, const semanticdecision::Request& req) {
      // Someone edits a test while the provider answers.
      testing::WriteFile(root_ + "/apps/cli/e2e-cli/a_test.go", GoTest("TestA", "os.Exit(2)"));
      testing::AnswerPlan plan;
      // Every question gets a complete and usable answer, so the advice can only be dropped
      // because the source has moved.
      for (const auto& q : req.Questions) plan.Choice[q.ID] = "serial-global";
      return testing::Completed(req, plan);
    };
    return c;
  };
  const std::string path = base_ + "/advice.json";
  Outcome r = Classify(deps_, {"--base", "HEAD", "--output", path, "--json"});
  EXPECT_EQ(r.error.Message(), "E2E advice source changed during evaluation");
  EXPECT_EQ(CodeOf(r.error), 1);
  const json::Value data = *json::Decode(r.out)->Get("data");
  EXPECT_EQ(data.GetString("status"), "stale");
  const json::Value& rec = data.Get("recommendations")->as_array()[0];
  EXPECT_EQ(rec.GetString("status"), "abstained");
  EXPECT_EQ(rec.GetString("reason"), "source or reviewed facts changed");
  // The answer "serial-global" must not appear, not even marked as stale, since it was given for
  // code that is no longer there.
  EXPECT_EQ(rec.Get("recommendation"), nullptr);
  // The stale receipt is saved as well as printed, although the command fails.
  EXPECT_EQ(json::Encode(*json::Decode(testing::ReadFile(path))), json::Encode(data));

  // The same --output again: refused, the receipt kept, nothing printed.
  const std::string first = testing::ReadFile(path);
  // The file already says os.Exit(2), so the decider's edit would no longer change anything. The
  // existing output file is the only thing left to refuse the run.
  Outcome again = Classify(deps_, {"--base", "HEAD", "--output", path});
  EXPECT_EQ(again.error.Message(), "cannot create result file; choose a new output path");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(testing::ReadFile(path), first);
}

}  // namespace
}  // namespace zv::testcmd
