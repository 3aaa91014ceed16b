/*
 * Runs the feedback command inside the test process against a stub registry and checks its output,
 * exit codes, saved files and requests. SetUp moves into a temporary working folder, fixes the
 * clock and points the registry URL at the stub. Tests then change answer_ or deps_ before calling
 * Feedback, which builds a new command and captures both streams and the error. The working folder
 * and the JSON output state belong to the process, so TearDown resets them. The last test skips
 * the fixture and calls the fallback and classification functions directly.
 */
#include "commands/feedbackcmd/feedbackcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "secrets/feedback/reports.h"
#include "support/dirlist.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::feedbackcmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::RegistryStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Gives the exit code an error would lead to: the first one offered by the error, else 1 for an
// error that offers none and 0 for no error. Both the pointer and the optional behind it can be
// empty.
int CodeOf(const Error& e) {
  const std::optional<int>* c = errors::FirstOffered(e, &errors::Abilities::exit_code);
  return c && *c ? **c : (e ? 1 : 0);
}

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Outcome {
  std::string out, err;
  Error error;
};

class FeedbackCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    render::ResetJSONOutputState();
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    work_ = fs::canonical(work_dir_.path()).string();
    // Exports and fallback copies use relative names, so the command must run in a folder the test
    // owns.
    ASSERT_EQ(::chdir(work_.c_str()), 0);
    // The lambda looks up answer_ on each request, so a test can replace the reply after the stub
    // has started.
    stub_ = std::make_unique<RegistryStandin>([this](const StandinRequest& req) { return answer_(req); });
    env_.Set("ZOLVANE_REGISTRY_URL", stub_->url());
    deps_ = DefaultDeps();
    deps_.TUIAvailable = [] { return false; };
    // The time is in UTC. The fallback file name carries it, which lets tests expect an exact
    // name.
    deps_.Now = [] { return std::chrono::system_clock::from_time_t(1735725600); };  // 2025-01-01 10:00:00
  }
  void TearDown() override {
    // Leaves the temporary folder before the members, and with them the folder's owner, are
    // destroyed.
    ASSERT_EQ(::chdir(cwd_), 0);
    render::ResetJSONOutputState();
  }
  void SignIn() {
    auth::Session s;
    s.Token = "tok-1";
    s.AuthMethod = "email_otp";
    s.RegistryURL = stub_->url();
    ASSERT_FALSE(auth::DefaultStore().value().SaveCLI(s));
  }
  Outcome Feedback(std::vector<std::string> args) {
    render::ResetJSONOutputState();
    auto cmd = NewCmdWith("1.4.0", deps_);
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetArgs(std::move(args));
    cmdtree::ExecResult r = cmd->ExecuteC();
    return {out.str(), err.str(), r.err};
  }
  // Static, so that the default answer_ lambda can call it without capturing this.
  static StandinResponse Answer(int status, std::string body) {
    StandinResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  ScopedHome home_;
  ScopedEnv env_;
  TempDir work_dir_;
  std::string work_;
  char cwd_[PATH_MAX] = {};
  std::unique_ptr<RegistryStandin> stub_;
  std::function<StandinResponse(const StandinRequest&)> answer_ = [](const StandinRequest&) {
    return Answer(201, R"({"issueUrl":"https://github.com/acme/zv/issues/5","issueNumber":5})");
  };
  Deps deps_;
};

const std::vector<std::string> kDraft = {"--type", "bug", "--title", "Update failed", "--body", "It broke"};

std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> a = kDraft;
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST_F(FeedbackCmdTest, FlagAndDraftErrors) {
  Outcome r = Feedback({"--json"});
  EXPECT_EQ(CodeOf(r.error), 2);
  // With --json the error envelope goes to standard error and standard output stays empty.
  auto env = json::Decode(r.err);
  ASSERT_TRUE(env.ok()) << r.err;
  EXPECT_EQ(env->GetString("error"), "feedback type must be one of bug, feature, enhancement");
  EXPECT_EQ(r.out, "");

  // The body is missing and --no-interactive rules out asking for it, which gives exit code 3
  // rather than the 2 of a missing type above.
  r = Feedback({"--type", "bug", "--title", "T", "--no-interactive"});
  EXPECT_EQ(CodeOf(r.error), 3);
  EXPECT_EQ(r.error.Message(), "feedback details are required");
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(FeedbackCmdTest, ExportToStandardOutputAndToAFile) {
  Outcome r = Feedback(With({"--export", "-"}));
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.out.rfind("## Feedback\n\n- Type: `bug`\n", 0), 0u) << r.out;
  EXPECT_TRUE(strutil::HasSuffix(r.out, "It broke\n[OK] feedback exported: -\n")) << r.out;

  r = Feedback(With({"--export", "-", "--json"}));
  ASSERT_FALSE(r.error);
  // The exported text comes before the envelope on standard output, so the JSON starts at the
  // first line that opens with a brace; adding 1 skips the newline.
  const size_t brace = r.out.find("\n{");
  ASSERT_NE(brace, std::string::npos) << r.out;
  auto env = json::Decode(r.out.substr(brace + 1));
  ASSERT_TRUE(env.ok()) << r.out;
  EXPECT_EQ(env->GetString("kind"), "feedback");
  const json::Value* data = env->Get("data");
  EXPECT_TRUE(data->Get("exported")->as_bool());
  EXPECT_FALSE(data->Get("submitted")->as_bool());
  EXPECT_EQ(data->GetString("export_path"), "-");
  EXPECT_TRUE(Has(data->GetString("rendered_body"), "### Details\n\nIt broke"));

  // The old file is longer than the report, so writing over it without cutting it short would
  // leave a run of o's behind.
  WriteFile(work_ + "/out.md", std::string(5000, 'o'));
  r = Feedback(With({"--export", "out.md"}));
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.out, "[OK] feedback exported: out.md\n");
  const std::string text = ReadFile(work_ + "/out.md");
  EXPECT_EQ(text.rfind("## Feedback", 0), 0u);
  EXPECT_FALSE(Has(text, "ooo"));
  struct stat st{};
  ASSERT_EQ(::stat((work_ + "/out.md").c_str(), &st), 0);
  // Only the owner may read or write the export, even though a file already stood under this name.
  // The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(stub_->requests().empty());  // nothing sent, no session needed
}

TEST_F(FeedbackCmdTest, SubmittedAndRecorded) {
  SignIn();
  Outcome r = Feedback(With({"--yes"}));
  ASSERT_FALSE(r.error) << r.error.Message() << r.err;
  EXPECT_EQ(r.out, "[OK] feedback submitted: https://github.com/acme/zv/issues/5\n");
  ASSERT_EQ(stub_->requests().size(), 1u);
  EXPECT_EQ(stub_->requests()[0].path, "/api/zolvane/feedback");
  auto listed = feedback::ListReports(home_.zolvane_home());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].IssueNumber, 5);
  EXPECT_EQ((*listed)[0].Title, "Update failed");

  // A number-only answer links as #42, and an unwritable home only warns.
  answer_ = [](const StandinRequest&) { return Answer(201, R"({"issueNumber":42})"); };
  // A plain file under the folder's name blocks the records folder whatever rights the test runs
  // with, which removing write permission would not do for root.
  fs::remove_all(home_.zolvane_home() + "/feedback");
  WriteFile(home_.zolvane_home() + "/feedback", "a file where the records folder goes");
  r = Feedback(With({"--yes"}));
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.out, "[OK] feedback submitted: #42\n");
  EXPECT_TRUE(Has(r.err, "feedback: failed to record local report")) << r.err;
}

TEST_F(FeedbackCmdTest, RejectedSessionSavesACopyAndExitsFour) {
  SignIn();
  answer_ = [](const StandinRequest&) { return Answer(401, R"({"code":"unauthorized","message":"expired"})"); };
  Outcome r = Feedback(With({"--yes", "--json"}));
  EXPECT_EQ(CodeOf(r.error), 4);
  auto env = json::Decode(r.err);
  ASSERT_TRUE(env.ok()) << r.err;
  EXPECT_EQ(env->GetString("error_code"), "auth_required");
  // A stored session that the registry rejects counts as expired; the end of this test clears the
  // session and gets another reason.
  EXPECT_EQ(env->Get("auth")->GetString("reason"), "session_expired");
  const json::Value* rem = env->Get("remediation");
  ASSERT_NE(rem, nullptr) << r.err;
  EXPECT_EQ(rem->GetString("reason"), "feedback.auth_required");
  ASSERT_EQ(rem->Get("steps")->as_array().size(), 3u);
  const std::string first = "zolvane-feedback-20250101-100000.md";
  EXPECT_EQ(rem->Get("steps")->as_array()[2].as_string(),
            "Your report was saved to " + first + "; attach it or paste it if the submit keeps failing.");
  EXPECT_TRUE(strutil::HasSuffix(env->GetString("error"), "; your report was saved to " + first));
  EXPECT_TRUE(Has(ReadFile(work_ + "/" + first), "### Details\n\nIt broke"));

  // The same second again: the first copy is kept and a second one made.
  r = Feedback(With({"--yes"}));
  EXPECT_EQ(CodeOf(r.error), 4);
  EXPECT_TRUE(fs::exists(work_ + "/zolvane-feedback-20250101-100000-2.md"));
  // Neither rejected run is recorded as a report in the home, although both left a copy in the
  // working folder.
  EXPECT_TRUE(feedback::ListReports(home_.zolvane_home())->empty());

  // Without any session the reason is not_logged_in.
  ASSERT_FALSE(auth::DefaultStore().value().Clear());
  r = Feedback(With({"--yes", "--json"}));
  EXPECT_EQ(CodeOf(r.error), 4);
  EXPECT_EQ(json::Decode(r.err)->Get("auth")->GetString("reason"), "not_logged_in");
}

TEST_F(FeedbackCmdTest, ServiceAnswersAndAnUnwritableFolder) {
  SignIn();
  answer_ = [](const StandinRequest&) { return Answer(404, ""); };
  Outcome r = Feedback(With({"--yes", "--json"}));
  EXPECT_EQ(CodeOf(r.error), 1);
  // The 404 has an empty body, so this error code cannot have come from the registry's text.
  EXPECT_EQ(json::Decode(r.err)->GetString("error_code"), "not_found");
  EXPECT_EQ(json::Decode(r.err)->Get("remediation")->GetString("reason"), "feedback.submit_failed");

  // The working folder is gone: no copy can be saved.
  const std::string gone = work_ + "/gone";
  fs::create_directories(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Once the folder the process stands in is removed, no new file can be created there, while the
  // path kept in cwd_ still lets TearDown leave.
  fs::remove(gone);
  r = Feedback(With({"--yes"}));
  // The exit code comes from the failed submit; the failed save only adds to the message.
  EXPECT_EQ(CodeOf(r.error), 1);
  EXPECT_TRUE(Has(r.error.Message(), "; re-run this command later; saving the report locally also failed: "))
      << r.error.Message();
}

TEST_F(FeedbackCmdTest, FormAndConfirmationOnAConsole) {
  SignIn();
  deps_.TUIAvailable = [] { return true; };
  feedback::Draft seen;
  // Records what the flags passed to the form, then returns a complete draft so that the run
  // reaches the confirmation.
  deps_.Prompt = [&seen](const feedback::Draft& preset) -> Result<feedback::Draft> {
    seen = preset;
    feedback::Draft d = preset;
    d.Type = "bug";
    d.Title = "From the form";
    d.Body = "typed";
    return d;
  };
  bool asked = false;
  deps_.Confirm = [&asked]() -> Result<bool> {
    asked = true;
    return false;
  };
  Outcome r = Feedback({"--type", "bug"});
  EXPECT_EQ(seen.Type, "bug");
  EXPECT_TRUE(asked);
  // Declining the confirmation ends the run with exit code 2 before any request is made.
  EXPECT_EQ(CodeOf(r.error), 2);
  EXPECT_EQ(r.error.Message(), "feedback cancelled");
  EXPECT_TRUE(stub_->requests().empty());

  asked = false;
  r = Feedback(With({"--yes"}));
  EXPECT_FALSE(asked);
  ASSERT_FALSE(r.error) << r.error.Message();
}

TEST(FeedbackFallback, NamesAndClassification) {
  TempDir dir;
  const auto now = std::chrono::system_clock::from_time_t(1735725600);
  EXPECT_EQ(ExportFallbackFile(dir.path(), "body", now).value(), "zolvane-feedback-20250101-100000.md");
  // The same time is passed again, so the second call must pick a new name instead of overwriting
  // the first copy.
  EXPECT_EQ(ExportFallbackFile(dir.path(), "body", now).value(), "zolvane-feedback-20250101-100000-2.md");
  EXPECT_EQ(ReadFile(dir.Join("zolvane-feedback-20250101-100000.md")), "body\n");
  EXPECT_EQ(zv::testing::ListNames(dir.path()).size(), 2u);  // no partial copy left

  // Each row pairs a submit error code with the exit code and JSON code it must turn into. For
  // example, not_live becomes not_found with exit 1, while unauthorized is the one row that exits
  // with 4.
  struct Case {
    std::string code;
    int exit;
    std::string json;
  } cases[] = {{"invalid", 1, "validation_failed"}, {"network", 1, "network_error"},
               {"not_live", 1, "not_found"},        {"rate_limited", 1, "rate_limited"},
               {"unauthorized", 4, "auth_required"}};
  for (const Case& c : cases) {
    Error e = ClassifySubmitError(feedback::MakeSubmitError({c.code, "m", 0, ""}), true, "x.md", {});
    EXPECT_EQ(CodeOf(e), c.exit) << c.code;
    EXPECT_EQ(errors::FirstOffered(e, &errors::Abilities::json_error_code)->value(), c.json) << c.code;
    EXPECT_NE(feedback::SubmitErrorOf(e), nullptr);  // still reachable
  }
}

}  // namespace
}  // namespace zv::feedbackcmd
