/*
 * Drives the kit update plan and apply routes and the skill install route through a mux, with the
 * services behind them replaced by lambdas. The fixture swaps functions in the shared service
 * slot, registers both sets of routes and puts the slot back when it is destroyed. A request
 * passes the route's own checks, reaches a lambda that stores its arguments, and comes back as a
 * canned or test-chosen answer. The tests then compare three things: the HTTP reply, the stored
 * arguments and the activity feed on disk. A request refused early must leave the stored arguments
 * empty.
 */
#include "gui/dashboardroutes/kitupdateroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/framework/installmodes.h"
#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "insight/activitylog/activitylog.h"
#include "install/installtxn/lifecycle.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
namespace ds = dashboardserver;

// The kit and kit update routes over stand-in services that record what
// they were asked.
struct UpdateRoutes {
  zv::testing::ScopedHome home;
  ds::Mux mux;
  // Copied while members are initialised, before the constructor body overwrites the slot, so it
  // holds the functions that were there earlier.
  KitUpdateServices saved = KitUpdateServiceSlot();
  std::vector<kitupdate::KitUpdatePlanRequest> plans;
  std::vector<kitupdate::KitUpdatePlanApplyRequest> applies;
  std::vector<std::string> added;
  // Called on every apply after the request has been stored, so a test can swap the answer between
  // two requests on the same fixture.
  std::function<Result<kitupdate::UpdatePlanApplyResult>()> apply_answer;
  std::function<Result<kitengine::AddSkillResult>()> add_answer;

  UpdateRoutes() {
    apply_answer = [] {
      kitupdate::UpdatePlanApplyResult r;
      r.ProjectDir = "/p";
      // The updated and new counts add up to the file_count of 3 that the activity record is
      // expected to carry; the 4 skipped files are not part of it.
      r.FilesUpdated = 2;
      r.FilesNew = 1;
      r.FilesSkipped = 4;
      r.Snapshot.SnapshotID = "snap-9";
      return Result<kitupdate::UpdatePlanApplyResult>(r);
    };
    add_answer = [] {
      kitengine::AddSkillResult r;
      r.Kit = "alpha";
      r.Skill = "zv-one";
      r.Written = {"SKILL.md"};
      return Result<kitengine::AddSkillResult>(r);
    };
    // The lambdas put in the slot capture this, so they are valid only while the fixture lives and
    // stays at the same address.
    KitUpdateServiceSlot().Build = [this](const ctx::Context&,
                                          const kitupdate::KitUpdatePlanRequest& r) {
      plans.push_back(r);
      kitupdate::UpdatePlan p;
      p.PlanID = "plan-1";
      p.ProjectDir = r.ProjectDir;
      p.Summary.Total = 0;
      return Result<kitupdate::UpdatePlan>(p);
    };
    KitUpdateServiceSlot().Apply = [this](const ctx::Context&,
                                          const kitupdate::KitUpdatePlanApplyRequest& r) {
      // Stored before the answer is produced, so a failing apply is counted here as well; an empty
      // list means the route never got as far as the service.
      applies.push_back(r);
      return apply_answer();
    };
    KitUpdateServiceSlot().AddSkill = [this](const ctx::Context&, const std::string& kit,
                                             const std::string& skill, const std::string& dir) {
      // Flattens the arguments into one string, such as "alpha/a in <kits dir>", so a single
      // comparison covers kit, skill, folder and call order.
      added.push_back(kit + "/" + skill + " in " + dir);
      return add_answer();
    };
    ds::Config cfg;
    cfg.KitsDir = home.home() + "/kits";
    cfg.ZolvaneHome = home.zolvane_home();
    cfg.Version = "1.4.0";
    // Skill install is served through the kit routes, which take its handler as an argument; the
    // update routes are registered separately on the same mux.
    RegisterKitRoutes(mux, cfg, std::make_shared<std::mutex>(), KitSkillInstallHandler());
    RegisterKitUpdateRoutes(mux, cfg);
  }
  // Without this the slot would keep lambdas pointing at a destroyed fixture, and the next user of
  // the slot would call them.
  ~UpdateRoutes() { KitUpdateServiceSlot() = saved; }

  std::vector<json::Value> Records() const {
    std::vector<json::Value> out;
    const std::string path = activitylog::FeedPath(home.zolvane_home());
    // No feed file means nothing was recorded, which is the expected state after refused requests,
    // not an error.
    if (!std::filesystem::exists(path)) return out;
    for (const std::string& line : strutil::Split(zv::testing::ReadFile(path), "\n")) {
      auto v = json::Decode(line);
      // Splitting on newlines leaves an empty piece after the last record. Lines that do not
      // decode are dropped too, so a damaged record shows up as a lower count.
      if (!line.empty() && v.ok()) out.push_back(*v);
    }
    return out;
  }
};

TEST(KitUpdateRoutes, PlanTranslatesTheRequestAndSkipsTheGuard) {
  UpdateRoutes f;
  // The body has text after the closing brace and is sent as text/plain. The plan route must
  // accept both, since it reads the first JSON value and is not behind the content type check that
  // apply has.
  auto r = Req("POST", "/api/kit-update/plan",
               R"({"project_dir":"/work/p","kit_ids":["beta","alpha"],"remote":true,)"
               R"("registry_url":"https://reg.example","channel":"beta","version":"2.0.0",)"
               R"("runtime":"codex","show_diff":true} trailing)");
  r.Header.Set("Content-Type", "text/plain");
  auto w = Serve(f.mux, r);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.JSON().GetString("plan_id"), "plan-1");
  ASSERT_EQ(f.plans.size(), 1u);
  const kitupdate::KitUpdatePlanRequest& p = f.plans[0];
  EXPECT_EQ(p.ProjectDir, "/work/p");
  // The ids are joined with commas in the order sent, not sorted: ["beta","alpha"] becomes
  // "beta,alpha".
  EXPECT_EQ(p.Incoming.kits, "beta,alpha");
  EXPECT_TRUE(p.Incoming.remote);
  EXPECT_EQ(p.Incoming.registryURL, "https://reg.example");
  EXPECT_EQ(p.Incoming.channel, "beta");
  EXPECT_EQ(p.Incoming.version, "2.0.0");
  EXPECT_EQ(p.Incoming.runtime, "codex");
  // The running version and the kits folder come from the server's config, while version "2.0.0"
  // above is the one the body asked for.
  EXPECT_EQ(p.Incoming.currentCLIVersion, "1.4.0");
  EXPECT_EQ(p.Incoming.kitsDir, f.home.home() + "/kits");
  EXPECT_TRUE(p.ShowDiff);
  EXPECT_TRUE(f.Records().empty());

  // The same body type on the apply route is refused before the service.
  auto a = Req("POST", "/api/kit-update/apply", R"({"plan_id":"plan-1"})");
  a.Header.Set("Content-Type", "text/plain");
  EXPECT_EQ(Serve(f.mux, a).Status(), 403);
  EXPECT_TRUE(f.applies.empty());
}

TEST(KitUpdateRoutes, BadBodiesAndMethods) {
  UpdateRoutes f;
  for (const char* target : {"/api/kit-update/plan", "/api/kit-update/apply"}) {
    // In order: empty, cut off, wrong top-level type, and two fields of the wrong type. An empty
    // body is refused here, whereas "{}" is accepted and reaches the service in the plan failure
    // test.
    for (const char* body : {"", "{", "[]", R"({"kit_ids":"alpha"})", R"({"remote":"yes"})"}) {
      auto w = Serve(f.mux, Req("POST", target, body));
      EXPECT_EQ(w.Status(), 400) << target << " " << body;
      EXPECT_EQ(w.Error(), "invalid JSON body") << target << " " << body;
    }
    auto get = Serve(f.mux, Req("GET", target));
    EXPECT_EQ(get.Status(), 405);
    EXPECT_EQ(get.Error(), "method not allowed");
  }
  // Entries of choices must be objects, so a bare number fails while the body is decoded and the
  // service is not called.
  auto choices = Serve(f.mux, Req("POST", "/api/kit-update/apply", R"({"choices":[1]})"));
  EXPECT_EQ(choices.Status(), 400);
  EXPECT_TRUE(f.plans.empty());
  EXPECT_TRUE(f.applies.empty());
}

TEST(KitUpdateRoutes, PlanFailureIs400) {
  UpdateRoutes f;
  // Replaces the fixture's own lambda for this test; the destructor still restores the functions
  // saved at the start.
  KitUpdateServiceSlot().Build = [](const ctx::Context&, const kitupdate::KitUpdatePlanRequest&)
      -> Result<kitupdate::UpdatePlan> { return Error::New("no kits installed"); };
  auto w = Serve(f.mux, Req("POST", "/api/kit-update/plan", "{}"));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Error(), "build kit update plan: no kits installed");
}

TEST(KitUpdateRoutes, ApplyRecordsTheOutcome) {
  UpdateRoutes f;
  const std::string body =
      R"({"project_dir":"/p","kit_ids":["alpha","beta"],"runtime":" codex","plan_id":"plan-1",)"
      R"("choices":[{"rel_path":"a.md","action":"update"},{"rel_path":"b.md","action":"skip"}]})";
  auto ok = Serve(f.mux, Req("POST", "/api/kit-update/apply", body));
  ASSERT_EQ(ok.Status(), 200) << ok.Body();
  EXPECT_EQ(testing::Int(ok.JSON(), "files_updated"), 2);
  EXPECT_EQ(ok.JSON().GetString("snapshot_id"), "snap-9");
  ASSERT_EQ(f.applies.size(), 1u);
  const kitupdate::KitUpdatePlanApplyRequest& a = f.applies[0];
  EXPECT_EQ(a.PlanID, "plan-1");
  // The body has no such field; the route fills it in itself.
  EXPECT_EQ(a.CreatedBy, "zv dashboard");
  ASSERT_EQ(a.Choices.size(), 2u);
  EXPECT_EQ(a.Choices[1].RelPath, "b.md");
  EXPECT_EQ(a.Choices[1].Action, "skip");

  // The first two failures wrap the same rejection error and differ only in their text, yet a
  // stale plan gives 409 and an unknown action 400. The third is a plain error from the write
  // itself.
  struct Case {
    Error failure;
    int status;
    bool recorded;
  } cases[] = {
      {Errorf("stale plan: project files changed since the plan: {}",
              kitupdate::ErrUpdatePlanApplyRejected()),
       409, false},
      {Errorf("unknown action \"x\": {}", kitupdate::ErrUpdatePlanApplyRejected()), 400, false},
      {Error::New("write b.md: disk full"), 400, true},
  };
  for (const Case& c : cases) {
    f.apply_answer = [&] { return Result<kitupdate::UpdatePlanApplyResult>(c.failure); };
    auto w = Serve(f.mux, Req("POST", "/api/kit-update/apply", body));
    EXPECT_EQ(w.Status(), c.status) << c.failure.Message();
    EXPECT_EQ(w.Error(), "apply kit update plan: " + c.failure.Message());
  }
  auto records = f.Records();
  // Four applies reached the service. The success and the disk failure are recorded; the two
  // rejections are not, because they were turned down before any write.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].GetString("kind"), "write.completed");
  EXPECT_EQ(records[0].GetString("operation"), "kit.update");
  EXPECT_EQ(records[0].GetString("kit"), "alpha,beta");
  EXPECT_EQ(records[0].GetString("runtime"), " codex");  // as sent
  EXPECT_EQ(testing::Int(records[0], "file_count"), 3);
  EXPECT_EQ(records[0].GetString("snapshot_id"), "snap-9");
  EXPECT_EQ(records[1].GetString("kind"), "write.failed");
  // A failed write carries no file_count key at all, rather than a zero.
  EXPECT_EQ(records[1].Get("file_count"), nullptr);
}

TEST(KitSkillInstall, NameRuleAndBodyLimit) {
  UpdateRoutes f;
  // A name is trimmed, must start with a lower-case letter or digit, and may then contain ":", "_"
  // and "-". A missing skill counts as an empty name, but a number is a body error. 5000 filler
  // bytes inside the object are refused, while 5000 spaces after a complete object are accepted.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"skill":"Upper"})", 400, "invalid skill name"},
      {R"({"skill":"-lead"})", 400, "invalid skill name"},
      {R"({"skill":"_lead"})", 400, "invalid skill name"},
      {R"({"skill":":lead"})", 400, "invalid skill name"},
      {R"({"skill":"   "})", 400, "invalid skill name"},
      {R"({"skill":""})", 400, "invalid skill name"},
      {R"({})", 400, "invalid skill name"},
      {R"({"skill":"sp ace"})", 400, "invalid skill name"},
      {R"({"skill":7})", 400, "invalid request body"},
      {"not json", 400, "invalid request body"},
      {R"({"skill":"a","pad":")" + std::string(5000, 'x') + R"("})", 400, "invalid request body"},
      {R"({"skill":"a"})", 200, ""},
      {R"({"skill":"7"})", 200, ""},
      {R"({"skill":" zv:one_two-3 "})" + std::string(5000, ' '), 200, ""},
  };
  for (const Case& c : cases) {
    auto w = Serve(f.mux, Req("POST", "/api/kits/alpha/skill-install", c.body));
    // Cut to 40 characters so that a failure on a padded row does not print thousands of bytes.
    EXPECT_EQ(w.Status(), c.status) << c.body.substr(0, 40);
    EXPECT_EQ(w.Error(), c.error) << c.body.substr(0, 40);
  }
  // Only the three accepted rows reached the service, in table order, and the last one arrives
  // without its surrounding spaces.
  EXPECT_EQ(f.added, (std::vector<std::string>{"alpha/a in " + f.home.home() + "/kits",
                                               "alpha/7 in " + f.home.home() + "/kits",
                                               "alpha/zv:one_two-3 in " + f.home.home() + "/kits"}));
  auto ok = Serve(f.mux, Req("POST", "/api/kits/alpha/skill-install", R"({"skill":"zv-one"})"));
  ASSERT_EQ(ok.Status(), 200);
  EXPECT_TRUE(ok.JSON().Get("ok")->as_bool());
  EXPECT_EQ(ok.JSON().Get("result")->GetString("skill"), "zv-one");
  EXPECT_TRUE(f.Records().empty());
}

TEST(KitSkillInstall, GuardsAndFailureStatuses) {
  UpdateRoutes f;
  auto get = Serve(f.mux, Req("GET", "/api/kits/alpha/skill-install"));
  EXPECT_EQ(get.Status(), 405);
  // Trimmed first because the whole body is compared and may end in a newline.
  EXPECT_EQ(strutil::TrimSpace(get.Body()), R"({"error":"method not allowed"})");
  auto form = Req("POST", "/api/kits/alpha/skill-install", R"({"skill":"a"})");
  form.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(Serve(f.mux, form).Status(), 403);
  EXPECT_TRUE(f.added.empty());

  // The five named errors must be recognised wherever they sit in the wrapped message, at its
  // start or its end. The unknown skill failure is built from plain text, so only its wording
  // separates the 404 from the general 500.
  struct Case {
    Error failure;
    int status;
  } cases[] = {
      {Errorf("{} (kit \"alpha\")", kitengine::ErrSkillAddPluginDelivery()), 409},
      {Errorf("{}: kit \"alpha\"", kitengine::ErrSkillAddNoNativeInstall()), 409},
      {Errorf("write: {}", framework::ErrSkillDestinationUnowned()), 409},
      {Errorf("lock: {}", installtxn::ErrKitLifecycleBusy()), 409},
      {Errorf("read: {}", framework::ErrNativeInstallManifestMissing()), 409},
      {Error::New("render: unknown skill \"zz\" in kit alpha"), 404},
      {Error::New("render failed"), 500},
  };
  for (const Case& c : cases) {
    f.add_answer = [&] { return Result<kitengine::AddSkillResult>(c.failure); };
    auto w = Serve(f.mux, Req("POST", "/api/kits/alpha/skill-install", R"({"skill":"zz"})"));
    EXPECT_EQ(w.Status(), c.status) << c.failure.Message();
    // The service's message is passed on as it is, without the prefix that the apply route adds.
    EXPECT_EQ(w.Error(), c.failure.Message());
  }
}

}  // namespace
}  // namespace zv::dashboardroutes
