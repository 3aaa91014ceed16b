/*
 * Exercises the bridge that turns personal kit requests into skills command lines and their JSON
 * output into replies. Fake supplies the dependencies: it records argument lists, plays back
 * scripted output and names the scopes a kit runs in. Tests therefore check both directions, the
 * exact arguments sent and the values converted back. Several count the recorded calls to prove
 * that a request was refused before a command ran. The last two replace the scripted Run, one to
 * measure overlap between threads and one to use the default dependencies.
 */
#include "gui/api/personalkits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/testenv.h"

namespace zv::api {
namespace {

// A stand-in for the skills command: records each argument list and
// answers with the scripted output.
struct Fake {
  testing::ScopedHome home;
  std::vector<std::vector<std::string>> calls;
  // The default is a successful envelope with no kits, so a test scripts only what it cares about.
  std::string out = R"({"ok":true,"data":{"kits":[]}})";
  std::string err;
  Error runErr;
  std::vector<PersonalKitScopeRun> scopes;
  // The lambdas hold this, so the Fake must outlive the API built from them. They read out, err,
  // runErr and scopes at call time, which lets a test change the script after the API exists.
  PersonalKitsDeps Deps() {
    PersonalKitsDeps d;
    d.Run = [this](const ctx::Context&, const std::vector<std::string>& args, std::string* o,
                   std::string* e, Error* re) {
      calls.push_back(args);
      *o = out;
      *e = err;
      *re = runErr;
    };
    d.Scopes = [this](const std::string&) -> Result<std::vector<PersonalKitScopeRun>> {
      return scopes;
    };
    // Names the same home that Api passes in. The two must agree, or the API refuses to run
    // commands.
    d.ProcessHome = [this] { return home.zolvane_home(); };
    return d;
  }
  // An empty kits_dir leaves --kits-dir off the command line, as the argument lists below show.
  PersonalKitsAPI Api(std::string kits_dir = "") {
    return PersonalKitsAPI(home.zolvane_home(), std::move(kits_dir), Deps());
  }
};

// applyToken sits beside the rebase object, not inside it. resolved is a list of two entries that
// the reply reduces to a count, and the second finding has no hunks member.
const char* kPreview =
    R"({"ok":true,"data":{"rebase":{"personalKit":"local/mine","kit":"alpha","fromVersion":"1.0.0",)"
    R"("toVersion":"1.1.0","status":"review","planToken":"p1","resolved":[1,2],"findings":[)"
    R"({"identity":"s/a","path":"a.md","category":"clean.same","hunks":[{"start":3,"lines":2}]},)"
    R"({"identity":"s/b","path":"b.md","category":"conflict.both"}]},"applyToken":"t1"}})";

TEST(PersonalKits, ProjectOnlyKitPreviewsWithARefusalAndCannotBeApplied) {
  Fake f;
  f.out = kPreview;
  // No global entry, so the kit runs in projects alone. Both roots lie under the home and are
  // therefore shown with ~ in the refusal and in projectRoots.
  f.scopes = {{"project", f.home.home() + "/work/one", {}}, {"project", f.home.home() + "/two", {}}};
  PersonalKitsAPI api = f.Api();
  auto r = api.PreviewPersonalKitRebase({"mine", "alpha@1.1.0", ""});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string refusal =
      "the desktop rebases a personal kit only at global scope, and local/mine runs only in "
      "projects (~/work/one, ~/two); rebase it in each project with `zv skills kit rebase mine "
      "--to <target> --scope project`";
  EXPECT_EQ(r->GetString("scopeRefusal"), refusal);
  // The command did answer with t1. The bridge blanks it, so the page holds no token for a rebase
  // it may not apply.
  EXPECT_EQ(r->GetString("applyToken"), "");
  EXPECT_EQ(json::Compact(*r->Get("projectRoots")), R"(["~/work/one","~/two"])");
  EXPECT_EQ(r->GetString("scope"), "global");
  // The preview still ran once, as a dry run at global scope, despite the refusal.
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0], (std::vector<std::string>{"kit", "rebase", "mine", "--to", "alpha@1.1.0",
                                                  "--scope", "global", "--dry-run", "--json"}));
  // Passing t1 by hand shows that apply checks the scopes itself and does not rely on the preview
  // having blanked the token.
  auto applied = api.ApplyPersonalKitRebase({"mine", "alpha@1.1.0", "", "t1"});
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().Message(), refusal + " (personal_kit.scope_unsupported, exit 2)");
  EXPECT_EQ(f.calls.size(), 1u);  // nothing ran
}

TEST(PersonalKits, GlobalKitPreviewKeepsItsTokenAndConvertsFindings) {
  Fake f;
  f.out = kPreview;
  // One global entry is enough to lift the refusal, even with a project beside it. /srv/p is
  // outside the home, so it is shown in full.
  f.scopes = {{"global", "", {}}, {"project", "/srv/p", {}}};
  // The third request field becomes --to-kits-dir, while the API's own folder becomes --kits-dir.
  auto r = f.Api("/kits").PreviewPersonalKitRebase({"mine", "alpha@1.1.0", "/new"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->GetString("applyToken"), "t1");
  EXPECT_EQ(r->GetString("scopeRefusal"), "");
  EXPECT_EQ(json::Compact(*r->Get("projectRoots")), R"(["/srv/p"])");
  EXPECT_EQ(json::Compact(*r->Get("resolvedCount")), "2");
  const json::Array& findings = r->Get("findings")->as_array();
  ASSERT_EQ(findings.size(), 2u);
  // The category decides: clean.same needs no review, conflict.both does.
  EXPECT_FALSE(findings[0].Get("needsReview")->as_bool());
  EXPECT_TRUE(findings[1].Get("needsReview")->as_bool());
  EXPECT_EQ(json::Compact(*findings[0].Get("hunks")), R"([{"start":3,"lines":2}])");
  // A finding without hunks gets an empty array, so a reader can loop over it without a null
  // check.
  EXPECT_EQ(json::Compact(*findings[1].Get("hunks")), "[]");
  EXPECT_EQ(f.calls[0], (std::vector<std::string>{"kit", "rebase", "mine", "--to", "alpha@1.1.0",
                                                  "--kits-dir", "/kits", "--to-kits-dir", "/new",
                                                  "--scope", "global", "--dry-run", "--json"}));
}

// The first argument tells whether the kit runs globally. If it does, the project roots no longer
// matter and the refusal is empty; if not, an empty root list leads to the advice to apply first.
TEST(PersonalKits, UnappliedKitPointsToTheGlobalApply) {
  EXPECT_EQ(PersonalKitScopeRefusal(false, {}, "mine"),
            "the desktop rebases a personal kit only at global scope, and local/mine is not "
            "applied anywhere yet; apply it first with `zv skills kit apply mine --scope global`");
  EXPECT_EQ(PersonalKitScopeRefusal(true, {"/p"}, "mine"), "");
}

// Covers the bridge's own request checks: both sides of @ must be present in a target, the choice
// must be one of four words, and a path or token of spaces counts as missing.
TEST(PersonalKits, RequestsAreRefusedBeforeAnyCommandRuns) {
  Fake f;
  PersonalKitsAPI api = f.Api();
  struct Case {
    std::function<Result<json::Value>()> call;
    std::string want;
  } cases[] = {
      {[&] { return api.PreviewPersonalKitRebase({"mine", "alpha@", ""}); },
       "the target must be <kit>@<version> or vendra:<handle>/<slug>@<version>, got \"alpha@\""},
      {[&] { return api.PreviewPersonalKitRebase({"mine", "@1.0", ""}); },
       "the target must be <kit>@<version> or vendra:<handle>/<slug>@<version>, got \"@1.0\""},
      {[&] { return api.ResolvePersonalKitConflict({"mine", "alpha@1", "", "a.md", "merge"}); },
       "choice must be keep-old, use-upstream, edit-overlay or fork, got \"merge\""},
      {[&] { return api.ResolvePersonalKitConflict({"mine", "alpha@1", "", " ", "fork"}); },
       "the finding path is required"},
      {[&] {
         return api.ResolvePersonalKitConflict({"mine", "alpha@1", "", "a.md", "edit-overlay"});
       },
       "edit-overlay needs the draft overlay directory"},
      {[&] { return api.ApplyPersonalKitRebase({"mine", "alpha@1", "", "  "}); },
       "the apply token of the rebase preview is required"},
  };
  // ASSERT_FALSE comes first because error() is meaningful only on a failed Result.
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_FALSE(api.PreviewPersonalKitRebase({"Bad Name", "alpha@1", ""}).ok());
  // None of the six table rows nor the bad kit name reached Run.
  EXPECT_TRUE(f.calls.empty());
  // A registry target passes the bridge's own check.
  f.out = kPreview;
  f.scopes = {{"global", "", {}}};
  EXPECT_TRUE(api.PreviewPersonalKitRebase({"mine", "vendra:ann/kit@2.0.0", ""}).ok());
}

TEST(PersonalKits, CommandFailuresAndEnvelopes) {
  Fake f;
  PersonalKitsAPI api = f.Api();
  f.runErr = Error::New("failed");
  // With two envelopes and a non-JSON line on stderr, the later envelope wins and the stray line
  // is passed over. Its fields become "second (b.two, exit 6)", in place of the bare "failed" from
  // runErr.
  f.err = R"({"error":"first","error_code":"a.one","exit_code":3})" "\n"
          "not json\n"
          R"({"error":"second","error_code":"b.two","exit_code":6})" "\n";
  auto r = api.ListPersonalKits();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "second (b.two, exit 6)");

  // Clearing runErr makes the run a success, so the next two errors come from reading stdout.
  f.runErr = {};
  f.err.clear();
  f.out = "";
  EXPECT_EQ(api.ListPersonalKits().error().Message(),
            "personal kit command returned no JSON envelope");
  // The envelope is valid, but data is an array where an object with kits is expected.
  f.out = R"({"ok":true,"data":[1]})";
  EXPECT_TRUE(api.ListPersonalKits().error().Message().starts_with(
      "decode personal kit command output: "));

  // The home given here differs from what ProcessHome reports, so the call is refused although the
  // scripted Run would have answered.
  PersonalKitsAPI other("/some/other/home", "", f.Deps());
  EXPECT_TRUE(other.ListPersonalKits().error().Message().starts_with(
      "personal kits follow the process ZOLVANE_HOME"));
}

TEST(PersonalKits, ListReadsScopesAndThePendingRebase) {
  Fake f;
  f.out = R"({"ok":true,"data":{"kits":[{"name":"mine","personalKit":"local/mine","status":"ok",)"
          R"("foundations":["alpha@1.0.0"],"packages":2,"scopes":[{"scope":"global","root":""}]},)"
          R"({"name":"other","scopes":[]}]}})";
  testing::WriteFile(f.home.zolvane_home() + "/state/personal-kits/mine/conflict-report.json",
                     R"({"kit":"alpha","toVersion":"1.1.0","status":"conflicts"})");
  testing::WriteFile(f.home.zolvane_home() + "/state/personal-kits/other/conflict-report.json",
                     R"({"kit":"alpha","status":"conflicts"})");
  auto r = f.Api("/kits").ListPersonalKits();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const json::Array& kits = r->as_array();
  ASSERT_EQ(kits.size(), 2u);
  EXPECT_EQ(kits[0].GetString("pendingRebase"), "alpha@1.1.0");
  EXPECT_EQ(kits[0].GetString("pendingStatus"), "conflicts");
  EXPECT_TRUE(kits[0].Get("runsGlobally")->as_bool());
  EXPECT_EQ(json::Compact(*kits[0].Get("packages")), "2");
  EXPECT_EQ(kits[1].GetString("pendingRebase"), "");  // no toVersion
  EXPECT_FALSE(kits[1].Get("runsGlobally")->as_bool());
  // The command output has no foundations for this kit; the reply fills in an empty array.
  EXPECT_EQ(json::Compact(*kits[1].Get("foundations")), "[]");
  EXPECT_EQ(f.calls[0], (std::vector<std::string>{"kit", "status", "--kits-dir", "/kits", "--json"}));
}

TEST(PersonalKits, TheGateRunsOneCommandAtATime) {
  Fake f;
  std::atomic<int> running{0}, most{0};
  PersonalKitsDeps d = f.Deps();
  // Counts the threads inside Run and keeps the highest count seen. A peak of 1 from four callers
  // means that no two commands overlapped.
  d.Run = [&](const ctx::Context&, const std::vector<std::string>&, std::string* o, std::string*,
              Error*) {
    int now = ++running;
    most = std::max(most.load(), now);
    // Offers the processor to the other threads while this one is still counted, which gives an
    // overlap a chance to show.
    std::this_thread::yield();
    --running;
    *o = R"({"ok":true,"data":{"kits":[]}})";
  };
  PersonalKitsAPI api(f.home.zolvane_home(), "", d);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(api.ListPersonalKits().ok()); });
  // The threads use locals by reference, so they must end before most is read and the test
  // returns.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

// No dependencies are passed, so the built-in ones run the real status command. On a fresh home
// the reply must still be an array.
TEST(PersonalKits, StatusRunsInProcess) {
  testing::ScopedHome home;
  PersonalKitsAPI api(home.zolvane_home(), "");
  auto r = api.ListPersonalKits();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->is_array());
}

}  // namespace
}  // namespace zv::api
