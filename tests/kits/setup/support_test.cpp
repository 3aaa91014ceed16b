// The support report after a failed setup: what it holds and masks, where
// it goes, and what is printed or asked.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/tui/tui.h"
#include "kits/setup/setup.h"
#include "secrets/auth/store.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::setup {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;

std::vector<std::string> Reports(const std::string& home) {
  std::vector<std::string> out;
  DIR* d = ::opendir((home + "/support").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (strutil::HasPrefix(e->d_name, "setup-report-")) out.push_back(home + "/support/" + e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SupportReport, MasksTokensAddressesAndPaths) {
  ScopedHome home;
  Error err = Error::New(
      "setup: write /home/ann/projects/x/config.toml: denied for ann@example.com with "
      "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlc2lnbmF0dXJl");
  std::string md = RenderSetupSupportMarkdown(" 1.2.3 ", err);
  EXPECT_TRUE(strutil::HasPrefix(md, "# zv setup failure\n\n- generated: ")) << md;
  EXPECT_NE(md.find("\n- zv: 1.2.3\n"), std::string::npos);
  EXPECT_NE(md.find("\n- os: "), std::string::npos);
  EXPECT_NE(md.find("\n## Error\n\n```\n"), std::string::npos);
  for (const char* secret : {"ann@example.com", "/home/ann", "eyJhbGciOiJIUzI1NiJ9"})
    EXPECT_EQ(md.find(secret), std::string::npos) << secret << "\n" << md;
  EXPECT_TRUE(strutil::HasSuffix(md, "\n```\n"));
}

TEST(SupportReport, ErrorTextIsCutAt4000Characters) {
  std::string long_text(5000, 'e');
  EXPECT_EQ(strutil::RuneCount(SanitizeSetupErrorWith(Error::New(long_text), nullptr)), 4000u);
  EXPECT_EQ(SanitizeSetupErrorWith({}, nullptr), "");
}

TEST(SupportReport, TwoReportsInOneSecondAreBothKept) {
  ScopedHome home;
  Result<std::string> a = WriteSetupSupportBundle("first\n");
  Result<std::string> b = WriteSetupSupportBundle("second\n");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ReadFile(*a), "first\n");
  EXPECT_EQ(ReadFile(*b), "second\n");
  struct stat st{};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.zolvane_home() + "/support").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SupportReport, PrefillIsCutAt3500Characters) {
  std::string body(5000, 'a');
  std::string url = GithubSupportPrefillURL("zv setup failed", body);
  const std::string head = std::string(kSupportNewIssueURL) + "?title=zv+setup+failed&body=";
  ASSERT_TRUE(strutil::HasPrefix(url, head));
  std::string rest = url.substr(head.size());
  EXPECT_EQ(rest.substr(0, 3500), std::string(3500, 'a'));
  EXPECT_EQ(rest.substr(3500), "%0A%0A%E2%80%A6%5Btruncated+%E2%80%94+see+local+support+bundle+"
                               "for+full+report%5D%0A");
  EXPECT_EQ(GithubSupportPrefillURL("a b", "x/y~z"), std::string(kSupportNewIssueURL) +
                                                         "?title=a+b&body=x%2Fy~z");
}

TEST(SupportReport, CancelAndIncompleteAreNotReported) {
  EXPECT_TRUE(ErrorsIsCancelOrIncomplete(ExitErr(2, Error::New("x"))));
  EXPECT_TRUE(ErrorsIsCancelOrIncomplete(ExitErr(3, {})));
  EXPECT_TRUE(ErrorsIsCancelOrIncomplete(Errorf("form: {}", tui::ErrCancelled())));
  EXPECT_FALSE(ErrorsIsCancelOrIncomplete(ExitErr(1, Error::New("x"))));
}

// The offer with the prompt, browser and submission replaced.
class Offer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = SupportHooksSlot();
    SupportHooksSlot().promptAvailable = [] { return true; };
    SupportHooksSlot().openURL = [this](const std::string& url) {
      opened_ = url;
      return Error();
    };
    SupportHooksSlot().submit = [](const std::string&, const std::string&,
                               const std::string&) -> Result<std::string> {
      return Error::New("not signed in");
    };
    ASSERT_EQ(::pipe(answer_), 0);
    SupportHooksSlot().inFd = answer_[0];
  }
  void TearDown() override {
    SupportHooksSlot() = saved_;
    ::close(answer_[0]);
    ::close(answer_[1]);
  }
  void Answer(const std::string& text) {
    ASSERT_EQ(::write(answer_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  ScopedHome home_;
  SupportHooks saved_;
  io::StringWriter err_;
  std::string opened_;
  int answer_[2] = {-1, -1};
};

TEST_F(Offer, QuietAndJSONWriteTheReportSilently) {
  for (flags::UniversalFlags uf : {flags::UniversalFlags{.Quiet = true},
                                   flags::UniversalFlags{.JSON = true}}) {
    OfferSupportOnFailure(ctx::Context::Background(), err_, uf, "1.0.0", ExitErr(1, Error::New("boom")));
  }
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Reports(home_.zolvane_home()).size(), 2u);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Offer, NoInteractivePrintsHintsWithoutAsking) {
  OfferSupportOnFailure(ctx::Context::Background(), err_, {.NoInteractive = true}, "1.0.0", ExitErr(1, Error::New("boom")));
  std::vector<std::string> reports = Reports(home_.zolvane_home());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(err_.str(), SetupReportHintLines(reports[0]));
  EXPECT_NE(err_.str().find("    Or run: zv feedback --type bug --attach-diagnostics\n"),
            std::string::npos);
}

TEST_F(Offer, AgreeingWithoutSignInOpensTheBrowserForm) {
  Answer("Yes\n");
  OfferSupportOnFailure(ctx::Context::Background(), err_, {}, "1.0.0", ExitErr(1, Error::New("boom")));
  std::vector<std::string> reports = Reports(home_.zolvane_home());
  ASSERT_EQ(reports.size(), 1u);
  const std::string& out = err_.str();
  EXPECT_NE(out.find("Open a GitHub issue on " + std::string(kSupportRepository) + " now? [y/N]: "),
            std::string::npos);
  EXPECT_NE(out.find("[i] authenticated submit unavailable; opening browser prefill\n"),
            std::string::npos);
  EXPECT_NE(out.find("[i] browser opened — review the form, then click Submit\n"),
            std::string::npos);
  EXPECT_TRUE(strutil::HasSuffix(out, "[i] full report also at " + reports[0] + "\n")) << out;
  EXPECT_TRUE(strutil::HasPrefix(opened_, std::string(kSupportNewIssueURL) + "?title=zv+setup+failed&body="));
}

TEST_F(Offer, DecliningOrRefusalsStopQuietly) {
  Answer("n\n");
  OfferSupportOnFailure(ctx::Context::Background(), err_, {}, "1.0.0", ExitErr(1, Error::New("boom")));
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(Reports(home_.zolvane_home()).size(), 1u);
  // Refusals (exit 2) and cancels leave no report at all.
  OfferSupportOnFailure(ctx::Context::Background(), err_, {}, "1.0.0", ExitErr(2, Error::New("bad flag")));
  OfferSupportOnFailure(ctx::Context::Background(), err_, {}, "1.0.0", ExitErr(3, tui::ErrCancelled()));
  // So does any failure once the run's context was cancelled.
  ctx::Cancellable stopped = ctx::WithCancel(ctx::Context::Background());
  stopped.cancel();
  OfferSupportOnFailure(stopped.ctx, err_, {}, "1.0.0", ExitErr(1, Error::New("boom")));
  EXPECT_EQ(Reports(home_.zolvane_home()).size(), 1u);
}

// A failure the user can put right alone (a file of theirs, a setting) is
// not one to report to the maker: wherever in the chain an error says so,
// and however deep, no report is written and nothing is printed.
TEST_F(Offer, AnErrorTheUserCanFixIsNotReported) {
  const Error fixable = Error::New("config.yaml: line 3: bad indent").WithUserFixable();
  for (const Error& err : {fixable, Errorf("setup: read config: {}", fixable),
                           ExitErr(1, Errorf("setup: {}", Errorf("load: {}", fixable)))}) {
    SCOPED_TRACE(err.Message());
    OfferSupportOnFailure(ctx::Context::Background(), err_, {.NoInteractive = true}, "1.0.0", err);
  }
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(Reports(home_.zolvane_home()).empty());
  // An error that says it is not for the user alone is reported as any other.
  OfferSupportOnFailure(ctx::Context::Background(), err_, {.NoInteractive = true}, "1.0.0",
                        Error::New("boom").WithUserFixable(false));
  EXPECT_EQ(Reports(home_.zolvane_home()).size(), 1u);
}

}  // namespace
}  // namespace zv::setup

namespace zv::setup {
namespace {

// The report of a failed setup is filed as a bug through the feedback
// service with the signed-in session, and its issue address comes back.
TEST(SetupSupportSubmit, FilesABugThroughTheFeedbackService) {
  ScopedHome home;
  std::string sent;
  zv::testing::RegistryStandin stub([&sent](const zv::testing::StandinRequest& req) {
    zv::testing::StandinResponse r;
    sent = req.path + " " + req.body;
    r.status = 201;
    r.body = R"({"issueUrl":"https://github.com/acme/zv/issues/11","issueNumber":11})";
    return r;
  });
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_REGISTRY_URL", stub.url());
  auth::Session s;
  s.Token = "tok-setup";
  s.AuthMethod = "email_otp";
  s.RegistryURL = stub.url();
  ASSERT_FALSE(auth::DefaultStore().value().SaveCLI(s));
  auto url = SupportHooksSlot().submit("1.4.0", "zv setup failed", "the report");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(*url, "https://github.com/acme/zv/issues/11");
  EXPECT_EQ(sent.rfind("/api/zolvane/feedback {", 0), 0u) << sent;
  EXPECT_NE(sent.find(R"("area":"setup")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("repro":"zv setup")"), std::string::npos);
  EXPECT_NE(sent.find(R"("clientVersion":"zv 1.4.0")"), std::string::npos);
}

}  // namespace
}  // namespace zv::setup
