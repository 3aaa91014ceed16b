#include "install/doctor/doctor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>

namespace zv::doctor {
namespace {

using RunFn = std::function<Error(const ctx::Context&, CheckResult&)>;

class FnCheck final : public Check {
 public:
  FnCheck(std::string id, RunFn fn) : id_(std::move(id)), fn_(std::move(fn)) {}
  std::string Name() const override { return id_; }
  Error Run(const ctx::Context& ctx, CheckResult& out) const override { return fn_(ctx, out); }

 private:
  std::string id_;
  RunFn fn_;
};

CheckPtr Status(std::string id, std::string status) {
  return std::make_shared<FnCheck>(id, [status](const ctx::Context&, CheckResult& r) {
    r.Status = status;
    return Error{};
  });
}

std::vector<std::string> Names(const std::vector<CheckResult>& rs) {
  std::vector<std::string> out;
  for (const CheckResult& r : rs) out.push_back(r.Name);
  return out;
}

TEST(RunAll, ResultsKeepListOrderWhateverTheFinishOrder) {
  // Each check waits for the one after it to finish first: c finishes, then
  // b, then a.
  std::latch c_done(1), b_done(1);
  auto a = std::make_shared<FnCheck>("a", [&](const ctx::Context&, CheckResult& r) {
    b_done.wait();
    r.Status = kOK;
    return Error{};
  });
  auto b = std::make_shared<FnCheck>("b", [&](const ctx::Context&, CheckResult& r) {
    c_done.wait();
    r.Status = kWarn;
    b_done.count_down();
    return Error{};
  });
  auto c = std::make_shared<FnCheck>("c", [&](const ctx::Context&, CheckResult& r) {
    r.Status = kSkip;
    c_done.count_down();
    return Error{};
  });
  RunOutcome out = RunAll(ctx::Context::Background(), {a, b, c}, {});
  EXPECT_EQ(Names(out.Results), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(out.Results[0].Status, "ok");
  EXPECT_EQ(out.Results[1].Status, "warn");
  EXPECT_EQ(out.Results[2].Status, "skip");
  EXPECT_FALSE(out.Err);
}

TEST(RunAll, DefaultDeadlineIsFiveSecondsFromTheStart) {
  std::optional<ctx::Clock::time_point> seen;
  auto probe = std::make_shared<FnCheck>("probe", [&](const ctx::Context& c, CheckResult& r) {
    seen = c.Deadline();
    r.Status = kOK;
    return Error{};
  });
  const auto before = ctx::Clock::now();
  RunAll(ctx::Context::Background(), {probe}, {});
  const auto after = ctx::Clock::now();
  ASSERT_TRUE(seen.has_value());
  EXPECT_GE(*seen, before + kDefaultDeadline);
  EXPECT_LE(*seen, after + kDefaultDeadline);
}

TEST(RunAll, CallerDeadlineIsKept) {
  const auto deadline = ctx::Clock::now() + std::chrono::minutes(1);
  ctx::Cancellable caller = ctx::WithDeadline(ctx::Context::Background(), deadline);
  std::optional<ctx::Clock::time_point> seen;
  auto probe = std::make_shared<FnCheck>("probe", [&](const ctx::Context& c, CheckResult& r) {
    seen = c.Deadline();
    r.Status = kOK;
    return Error{};
  });
  RunAll(caller.ctx, {probe}, {});
  caller.cancel();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, deadline);
}

TEST(RunAll, AnErroringCheckBecomesFailWithoutItsDetails) {
  auto broken = std::make_shared<FnCheck>("broken", [](const ctx::Context&, CheckResult& r) {
    r.Status = kOK;
    r.Evidence = "looked fine";
    r.FixCmd = "zv setup";
    r.Details["kept"] = json::Value(true);
    return Error::New("context deadline exceeded");
  });
  auto thrower = std::make_shared<FnCheck>("thrower", [](const ctx::Context&, CheckResult&) -> Error {
    throw std::runtime_error("boom");
  });
  RunOutcome out = RunAll(ctx::Context::Background(), {broken, thrower, Status("fine", kOK)}, {});
  ASSERT_EQ(out.Results.size(), 3u);
  const CheckResult& r = out.Results[0];
  EXPECT_EQ(r.Name, "broken");
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence, "check error: context deadline exceeded");
  EXPECT_EQ(r.FixCmd, "");
  EXPECT_TRUE(r.Details.empty());
  EXPECT_EQ(out.Results[1].Status, "fail");
  EXPECT_EQ(out.Results[1].Evidence, "check error: boom");
  EXPECT_EQ(out.Results[2].Status, "ok");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Message(), "doctor: one or more checks failed");
}

TEST(RunAll, FilterRunsKnownNamesOnceInListOrder) {
  std::atomic<int> runs{0};
  auto counted = std::make_shared<FnCheck>("api_keys", [&](const ctx::Context&, CheckResult& r) {
    ++runs;
    r.Status = kOK;
    return Error{};
  });
  auto other = Status("network", kOK);
  RunOutcome out =
      RunAll(ctx::Context::Background(), {counted, other}, {"network", "nope", "api_keys", "api_keys"});
  EXPECT_EQ(Names(out.Results), (std::vector<std::string>{"api_keys", "network"}));
  EXPECT_EQ(runs.load(), 1);

  RunOutcome none = RunAll(ctx::Context::Background(), {counted}, {"nope"});
  EXPECT_TRUE(none.Results.empty());
  EXPECT_FALSE(none.Err);
  EXPECT_TRUE(RunAll(ctx::Context::Background(), {}, {}).Results.empty());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(Filter({counted}, {"API_KEYS"}).empty());
}

TEST(RunAll, ResultNameIsTheChecksOwn) {
  auto liar = std::make_shared<FnCheck>("real_id", [](const ctx::Context&, CheckResult& r) {
    r.Name = "something_else";
    r.Status = kOK;
    return Error{};
  });
  EXPECT_EQ(RunAll(ctx::Context::Background(), {liar}, {}).Results[0].Name, "real_id");
}

TEST(RunAll, SummaryErrorFollowsFailOnly) {
  struct Case {
    std::vector<std::string> statuses;
    bool advisory_fail;
    bool want_err;
  };
  const std::vector<Case> cases = {
      {{"ok", "ok"}, false, false},
      {{"ok", "warn", "skip"}, false, false},
      {{"ok", "fail", "ok"}, false, true},
      {{"ok"}, true, true},  // an advisory "fail" still sets it
  };
  for (const Case& c : cases) {
    std::vector<CheckPtr> checks;
    for (size_t i = 0; i < c.statuses.size(); ++i)
      checks.push_back(Status("c" + std::to_string(i), c.statuses[i]));
    if (c.advisory_fail)
      checks.push_back(std::make_shared<FnCheck>("adv", [](const ctx::Context&, CheckResult& r) {
        r.Status = kFail;
        r.Advisory = true;
        return Error{};
      }));
    RunOutcome out = RunAll(ctx::Context::Background(), checks, {});
    EXPECT_EQ(static_cast<bool>(out.Err), c.want_err) << c.statuses.size();
    EXPECT_EQ(out.Results.size(), checks.size());
  }
}

TEST(CheckResult, JSONLeavesOutEmptyFieldsAndSortsDetails) {
  CheckResult bare{"api_keys", "ok"};
  EXPECT_EQ(json::Encode(bare.ToJSON()), R"({"name":"api_keys","status":"ok"})");

  CheckResult full{"cache_health", "warn", true, "1 issue", "zv kit refresh x"};
  full.Details["zeta"] = json::Value(1);
  full.Details["alpha"] = json::Value("a");
  EXPECT_EQ(json::Encode(full.ToJSON()),
            R"({"name":"cache_health","status":"warn","advisory":true,"evidence":"1 issue",)"
            R"("fix_cmd":"zv kit refresh x","details":{"alpha":"a","zeta":1}})");
}

TEST(UnavailableCheck, SkipsAndSaysWhy) {
  UnavailableCheck c("hook_log", "the hook log check");
  RunOutcome out = RunAll(ctx::Context::Background(), {std::make_shared<UnavailableCheck>(c)}, {});
  ASSERT_EQ(out.Results.size(), 1u);
  EXPECT_EQ(out.Results[0].Name, "hook_log");
  EXPECT_EQ(out.Results[0].Status, "skip");
  EXPECT_EQ(out.Results[0].Evidence, "the hook log check is not available in this build");
}

}  // namespace
}  // namespace zv::doctor
