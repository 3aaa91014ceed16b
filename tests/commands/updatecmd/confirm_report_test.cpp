// The confirmation screen through its model, its file plan, and the
// failure report: its masking, its layout, where it is written, and the
// offer to file it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "commands/updatecmd/project.h"
#include "platform/lockhome/lockhome.h"
#include "project_fixture.h"
#include "secrets/auth/store.h"
#include "support/dirlist.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

TEST(ConfirmScreen, KeysDecide) {
  struct Case {
    const char* key;
    bool confirmed, aborted;
  } cases[] = {{"y", true, false},  {"Y", true, false},     {"enter", true, false},
               {"n", false, true},  {"q", false, true},     {"esc", false, true},
               {"ctrl+c", false, true}, {"Q", false, false}, {" ", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TuiModel m;
    tui::Cmd cmd = m.Update(tui::KeyMsg{c.key, ""});
    EXPECT_EQ(m.confirmed, c.confirmed);
    EXPECT_EQ(m.aborted, c.aborted);
    EXPECT_EQ(cmd.IsQuit(), c.confirmed || c.aborted);
  }
  TuiModel m;
  EXPECT_FALSE(m.Update(tui::WindowSizeMsg{80, 24}));
}

TEST(ConfirmScreen, ViewCountsAndCapsTheList) {
  TuiModel m;
  for (int i = 0; i < 23; ++i) m.plans.push_back({"kits/a/f" + std::to_string(i), i == 0 ? "missing" : i == 1 ? "modified" : i == 2 ? "new" : "clean"});
  m.runtimes = {"a [codex]"};
  const std::string v = m.View();
  EXPECT_TRUE(Has(v, "zv update -- planned changes\n\n"));
  EXPECT_TRUE(Has(v, "  [OK] 21 to update  [!] 1 skipped (user-modified)  [+] 1 new\n\n"));
  EXPECT_TRUE(Has(v, "  [~]  kits/a/f0\n"));
  EXPECT_TRUE(Has(v, "  [!]  kits/a/f1\n"));
  EXPECT_TRUE(Has(v, "  [+]  kits/a/f2\n"));
  EXPECT_TRUE(Has(v, "  [OK] kits/a/f19\n"));
  EXPECT_FALSE(Has(v, "kits/a/f20"));
  EXPECT_TRUE(Has(v, "  ... and 3 more\n"));
  EXPECT_TRUE(Has(v, "\n  runtime installs to refresh (1):\n  [~]  a [codex]\n"));
  EXPECT_TRUE(v.size() >= 16 && v.substr(v.size() - 16) == "\nProceed? [y/N] ");
  m.confirmed = true;
  EXPECT_EQ(m.View(), "");
}

TEST(ConfirmScreen, NothingToAskIsConfirmed) {
  io::StringWriter out;
  auto r = RunTUIConfirm(ctx::Context::Background(), out, {}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

class ConfirmPlans : public ProjectTest {};

TEST_F(ConfirmPlans, UnchangedFilesLeaveTheListAndOccupiedNewPathsShowSkipped) {
  Tracked("kits/a/same.md", "same\n");
  Tracked("kits/a/gone.md", "g\n");
  ASSERT_EQ(::unlink(abs("kits/a/gone.md").c_str()), 0);
  WriteFile(abs("kits/a/taken.md"), "mine\n");
  kitupdate::IncomingTree in{{"kits/a/same.md", "same\n"}, {"kits/a/gone.md", "g\n"}, {"kits/a/taken.md", "t\n"}};
  auto plans = BuildTUIPlans(ctx_, dir(), *tracker_, in, false);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].relPath + "=" + plans[0].cls, "kits/a/gone.md=missing");
  EXPECT_EQ(plans[1].relPath + "=" + plans[1].cls, "kits/a/taken.md=modified");
  plans = BuildTUIPlans(ctx_, dir(), *tracker_, in, true);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[1].cls, "new");
}

TEST(LockPatience, OnlyInteractiveForegroundRuns) {
  ScopedHooks h;
  ::setenv("ZV_AUTO_UPDATE_CHILD", "01", 1);
  cmdtree::Command c("update", "");
  WithInteractiveLifecycleLockPatience(c, {}, true);
  EXPECT_TRUE(lockhome::KitLifecycleLockPatienceFrom(c.Context()).has_value());
  cmdtree::Command bg("update", "");
  ::setenv("ZV_AUTO_UPDATE_CHILD", " 1 ", 1);
  WithInteractiveLifecycleLockPatience(bg, {}, true);
  EXPECT_FALSE(lockhome::KitLifecycleLockPatienceFrom(bg.Context()).has_value());
  ::unsetenv("ZV_AUTO_UPDATE_CHILD");
  cmdtree::Command piped("update", "");
  WithInteractiveLifecycleLockPatience(piped, {}, false);
  EXPECT_FALSE(lockhome::KitLifecycleLockPatienceFrom(piped.Context()).has_value());
}

// ---- the failure report ----------------------------------------------------------------

class FailureReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ReportHooksSlot().submitFeedback = [this](const ctx::Context&, const std::string&,
                                          const std::string& title, const std::string& body,
                                          const std::string&) -> Result<std::string> {
      submitted_title_ = title;
      submitted_body_ = body;
      return submit_result_;
    };
    ReportHooksSlot().openBrowser = [this](const std::string& url) {
      opened_ = url;
      return Error();
    };
  }
  std::string Report(const flags::UniversalFlags& uf,
                     std::vector<kitupdate::GlobalKitUpdateResult> rows, Error err = {}) {
    io::StringWriter out;
    MaybeWriteFailureReport(ctx::Context::Background(), out, {uf, "1.2.0", "stable", rows, err, nullptr, ""});
    return out.str();
  }
  static kitupdate::GlobalKitUpdateResult Failed(const std::string& kit, const std::string& error,
                                                 const std::string& why = "") {
    kitupdate::GlobalKitUpdateResult r;
    r.Kit = kit;
    r.Runtime = "codex";
    r.Status = "failed";
    r.Error = error;
    r.Why = why;
    return r;
  }

  zv::testing::ScopedHome home_;
  ScopedHooks hooks_;
  ScopedProjectHooks project_hooks_;
  Result<std::string> submit_result_ = Error::New("no session");
  std::string submitted_title_, submitted_body_, opened_;
};

TEST_F(FailureReport, QuietAndJSONWriteTheFileAndPrintNothing) {
  flags::UniversalFlags uf;
  uf.JSON = true;
  EXPECT_EQ(Report(uf, {Failed("a", "boom")}), "");
  uf = {};
  uf.Quiet = true;
  EXPECT_EQ(Report(uf, {Failed("a", "boom")}), "");
  auto path = WriteSupportBundle(home_.zolvane_home(), "x");
  ASSERT_TRUE(path.ok());
  struct stat st;
  ASSERT_EQ(::stat((home_.zolvane_home() + "/support").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FailureReport, SignInFailuresGetTheLoginHint) {
  const std::string out = Report({}, {Failed("a", "registry: not_authenticated")});
  EXPECT_TRUE(Has(out, "[i] Your Zolvane sign-in needs renewing"));
  EXPECT_FALSE(Has(out, "To report this"));
}

TEST_F(FailureReport, TheOfferOnATerminalFallsBackToTheBrowser) {
  HooksSlot().stdoutIsTTY = [] { return true; };
  HooksSlot().readAnswer = [] { return Result<std::string>(std::string("y\n")); };
  std::string out = Report({}, {Failed("a", "boom")});
  EXPECT_TRUE(Has(out, "[i] To report this:\n    Local report: "));
  EXPECT_TRUE(Has(out, "[i] authenticated submit unavailable; opening browser prefill\n"));
  EXPECT_TRUE(Has(out, "[i] browser opened"));
  EXPECT_EQ(submitted_title_, "zv update failed: a");
  EXPECT_TRUE(Has(submitted_body_, "- Argv: _omitted from public report_"));
  EXPECT_TRUE(Has(opened_, "?title=zv+update+failed%3A+a&body="));
  submit_result_ = std::string("https://issues.example/1");
  out = Report({}, {Failed("a", "boom")});
  EXPECT_TRUE(Has(out, "[i] submitted feedback: https://issues.example/1\n"));
  // --yes never asks.
  flags::UniversalFlags yes;
  yes.Yes = true;
  submitted_title_.clear();
  Report(yes, {Failed("a", "boom")});
  EXPECT_TRUE(submitted_title_.empty());
}

TEST_F(FailureReport, LayoutAndMasking) {
  HooksSlot().processArgs = [] {
    return std::vector<std::string>{"zv", "update", "--registry-token", "s3cr3t-value", "--kits=a"};
  };
  SupportBundle b = CollectSupportBundle(
      " 1.2.0 ", "stable",
      {Failed("a", "failed at /home/u/project/kits/a with token=ghp_abcdefghijklmnopqrstuvwxyz0123456789",
              "because"),
       Failed("b", "plain detail")},
      "", Error::New("Re-run `zv update --token x` now"), nullptr, "");
  EXPECT_EQ(b.argv, "zv update --registry-token [redacted] --kits=a");
  EXPECT_FALSE(Has(b.fullReport, "ghp_abcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_FALSE(Has(b.fullReport, "/home/u/project"));
  EXPECT_TRUE(Has(b.fullReport, "### Command failure\n- Detail: Re-run `[redacted command]` now\n"));
  EXPECT_TRUE(Has(b.fullReport, "### a [codex]\n- Why: because\n- Detail: "));
  // The public report shows a row's error only when it has no why or next.
  EXPECT_FALSE(Has(b.publicReport, "### a [codex]\n- Why: because\n- Detail: "));
  EXPECT_TRUE(Has(b.publicReport, "### b [codex]\n- Detail: plain detail\n"));
  EXPECT_TRUE(Has(b.publicReport, "- Argv: _omitted from public report_\n\n## Failed steps"));
  EXPECT_TRUE(Has(b.fullReport, "_Run `zv doctor` / `zv diagnostics export` and paste output here._"));
  SupportBundle none = CollectSupportBundle("1", "", {}, "", {}, nullptr, "");
  EXPECT_TRUE(Has(none.fullReport, "(none recorded \u2014 CLI hard-gate or non-kit failure)\n"));

  EXPECT_EQ(SanitizeReportErrorWith(Error::New(std::string(4001, 'x')), nullptr),
            std::string(4000, 'x') + "\u2026");
  const std::string url = GithubIssuePrefillURL("t", std::string(5000, 'b'));
  EXPECT_TRUE(Has(url, std::string(3500, 'b') + "%E2%80%A6%0A%0A%E2%80%A6%5Btruncated"));
  EXPECT_FALSE(Has(url, std::string(3501, 'b')));
}

TEST(PromptChoice, Answers) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, promptChoice>>{
           {"Y", promptChoice::yes}, {" yes ", promptChoice::yes}, {"YES", promptChoice::yes},
           {"n", promptChoice::no}, {"", promptChoice::no}, {"x", promptChoice::no},
           {"q", promptChoice::quit}, {"a", promptChoice::all}, {"skip\n", promptChoice::skip}})
    EXPECT_EQ(ParsePromptChoice(in), want) << in;
}

}  // namespace
}  // namespace zv::updatecmd

namespace zv::updatecmd {
namespace {

// The report carries the offline diagnostics export through its slot, with
// the home redacted like every other path of the bundle.
TEST(FailureReportDiagnostics, AttachesTheOfflineExport) {
  zv::testing::ScopedHome home;
  ScopedHooks hooks;
  const ReportHooks saved = ReportHooksSlot();
  ReportHooksSlot().openBrowser = [](const std::string&) { return Error::New("no browser in tests"); };
  ReportHooksSlot().submitFeedback = [](const ctx::Context&, const std::string&, const std::string&,
                                    const std::string&, const std::string&) {
    return Result<std::string>(Error::New("no session in tests"));
  };
  flags::UniversalFlags uf;
  uf.Quiet = true;
  kitupdate::GlobalKitUpdateResult row;
  row.Kit = "a";
  row.Runtime = "codex";
  row.Status = "failed";
  row.Error = "boom";
  io::StringWriter out;
  MaybeWriteFailureReport(ctx::Context::Background(), out, {uf, "1.2.0", "stable", {row}, {}, nullptr, ""});
  ReportHooksSlot() = saved;
  const std::vector<std::string> files = zv::testing::ListNames(home.zolvane_home() + "/support");
  ASSERT_EQ(files.size(), 1u);
  const std::string report = ReadFile(home.zolvane_home() + "/support/" + files[0]);
  EXPECT_TRUE(Has(report, "\"command\": \"zv doctor --json --offline\"")) << report.substr(0, 2000);
  EXPECT_TRUE(Has(report, "\"kind\": \"doctor.report\""));
  EXPECT_FALSE(Has(report, "the diagnostics export: not available"));
  EXPECT_FALSE(Has(report, home.home() + "/"));
}

}  // namespace
}  // namespace zv::updatecmd

namespace zv::updatecmd {
namespace {

// The update's failure report files its bug through the feedback service.
TEST(FailureReportDiagnostics, FilesTheBugThroughTheFeedbackService) {
  zv::testing::ScopedHome home;
  std::string sent;
  zv::testing::RegistryStandin stub([&sent](const zv::testing::StandinRequest& req) {
    zv::testing::StandinResponse r;
    sent = req.body;
    r.status = 201;
    r.body = R"({"issueUrl":"https://github.com/acme/zv/issues/12","issueNumber":12})";
    return r;
  });
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_REGISTRY_URL", stub.url());
  auth::Session s;
  s.Token = "tok-update";
  s.AuthMethod = "email_otp";
  s.RegistryURL = stub.url();
  ASSERT_FALSE(auth::DefaultStore().value().SaveCLI(s));
  auto url = ReportHooksSlot().submitFeedback(ctx::Context::Background(), "1.2.0", "zv update failed", "rows",
                                          R"({"kind":"diagnostics.export"})");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(*url, "https://github.com/acme/zv/issues/12");
  EXPECT_TRUE(Has(sent, R"("area":"update")")) << sent;
  EXPECT_TRUE(Has(sent, R"("diagnosticsSummary":"{\"kind\":\"diagnostics.export\"}")")) << sent;
}

}  // namespace
}  // namespace zv::updatecmd
