// Fixtures for the plan index tests: a private home, plan folders written
// in the plan directory format, and a store opened with a clock the test
// moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/timefmt/timefmt.h"
#include "state/planstore/planstore.h"
#include "support/testenv.h"

namespace zv::planstore::testfix {

inline TimePoint At(const std::string& rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : TimePoint{};
}

class PlanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(tmp_.path()).string();
    project_ = root_ + "/proj";
    std::filesystem::create_directories(project_);
    now_ = std::make_shared<TimePoint>(At("2026-07-22T12:00:00Z"));
  }
  StoreOptions Options() {
    StoreOptions o;
    auto now = now_;
    o.Clock = [now] { return *now; };
    return o;
  }
  Store OpenStore() {
    auto s = Store::Open(home_.zolvane_home(), Options());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(*s);
  }
  void Advance(std::chrono::seconds d) { *now_ += d; }
  // A plan folder with plan.md and the given phases ("NN-slug" -> body).
  std::string WritePlan(const std::string& folder, const std::string& title,
                        const std::string& status,
                        const std::vector<std::pair<std::string, std::string>>& phases,
                        const std::string& base = "") {
    std::string dir = (base.empty() ? project_ + "/plans" : base) + "/" + folder;
    testing::WriteFile(dir + "/plan.md",
                       "---\ntitle: " + title + "\nstatus: " + status + "\n---\n# " + title + "\n");
    for (const auto& [name, body] : phases)
      testing::WriteFile(dir + "/phase-" + name + ".md",
                         "---\ntitle: Phase " + name + "\nstatus: todo\n---\n" + body + "\n");
    return dir;
  }
  PlanIdentity Ident(const std::string& slug = "app", const std::string& repo = "host/team/app",
                     const std::string& branch = "main") {
    return PlanIdentity{slug, repo, project_, branch, project_};
  }

  testing::ScopedHome home_;
  testing::TempDir tmp_;
  std::string root_;
  std::string project_;
  std::shared_ptr<TimePoint> now_;
  ctx::Context ctx_ = ctx::Context::Background();
};

}  // namespace zv::planstore::testfix
