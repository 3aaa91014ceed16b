/*
 * Runs a table of passes through Runner::Execute and compares the result, the reason, the global
 * outcome, the project outcomes and the children started. Each row adjusts a new FakeWorld, whose
 * callbacks give the runner its answers and record the steps. Because Execute is called directly,
 * the checks look at the returned PassResult and not at files in the home.
 */
#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "fake_pass.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/autoupdate/runlock.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

using P = ProjectResult;

struct Outcome {
  PassResult result;
  FakeWorld world;
  std::string log;
};

// Executes one pass (no lock, no claim) over the world a case set up.
struct Case {
  std::string name;
  // Receives the project folders in a, b, c order, so a row can key exits, git states or hooks by
  // path.
  std::function<void(FakeWorld&, const std::vector<std::string>& dirs)> setup;
  std::string result, reason, global;
  // A function and not a plain list, because the paths are known only once the row's temporary
  // home exists.
  std::function<std::vector<P>(const std::vector<std::string>& dirs)> projects;
  std::vector<std::string> steps;  // "global", "self", or "a" / "b" / "c" for projects
};

// Turns a project path into a letter by its position, so dirs[1] becomes "b". Other keys, such as
// "global" and "self", come back unchanged.
std::string Short(const std::string& key, const std::vector<std::string>& dirs) {
  for (size_t i = 0; i < dirs.size(); ++i)
    if (dirs[i] == key) return std::string(1, static_cast<char>('a' + i));
  return key;
}

TEST(Pass, OutcomesOverChildExitsAndOperations) {
  // Expects the same outcome and reason for every project. The inner lambda copies both strings,
  // since it is called long after this one has returned.
  const auto all = [](std::string outcome, std::string reason) {
    return [=](const std::vector<std::string>& d) {
      std::vector<P> out;
      for (const auto& dir : d) out.push_back({dir, outcome, reason});
      return out;
    };
  };
  // Expects one row per project, matched by position. The index is not checked, so rows needs at
  // least as many entries as the home has projects.
  const auto each = [](std::vector<std::pair<std::string, std::string>> rows) {
    return [=](const std::vector<std::string>& d) {
      std::vector<P> out;
      for (size_t i = 0; i < d.size(); ++i) out.push_back({d[i], rows[i].first, rows[i].second});
      return out;
    };
  };
  // An untouched FakeWorld lets each child exit 0 and finds every project eligible, so a row sets
  // only what differs. The early rows with an empty step list show that those holds act before any
  // child starts.
  const std::vector<Case> cases = {
      {"a rollback journal holds everything",
       [](FakeWorld& w, auto&) { w.rollback = true; }, "deferred", "rollback_hold", "deferred",
       all("pending", "rollback_hold"), {}},
      {"an unreadable rollback journal holds everything",
       [](FakeWorld& w, auto&) { w.rollback = Error::New("bad journal"); }, "deferred",
       "rollback_state_unreadable", "deferred", all("pending", "rollback_state_unreadable"), {}},
      {"a staged replacement is the hard gate",
       [](FakeWorld& w, auto&) { w.replacement = true; }, "deferred", "hard_gate", "deferred",
       all("pending", "hard_gate"), {}},
      {"the kit lifecycle lock held elsewhere",
       [](FakeWorld& w, auto&) { w.busy = true; }, "deferred", "lifecycle_busy", "deferred",
       all("pending", "lifecycle_busy"), {}},
      {"an uninspectable replacement does not hold the pass",
       [](FakeWorld& w, auto&) { w.replacement = Error::New("unreadable record"); }, "success", "",
       "updated", all("updated", ""), {"global", "a", "b", "c"}},
      {"without a rollback test the pass goes on",
       [](FakeWorld& w, auto&) { w.rollback_set = false; }, "success", "", "updated",
       all("updated", ""), {"global", "a", "b", "c"}},
      {"nothing global and no eligible project runs self-update, same version",
       [](FakeWorld& w, auto& d) {
         // Exit 2 means there was nothing global to refresh. Self-update follows only when no
         // project is eligible either, which the unregistered projects bring about here.
         w.exits["global"] = 2;
         for (const auto& dir : d) w.registry[dir] = projectregistry::ErrProjectNotFound();
       },
       "success", "", "nothing_to_refresh", all("skipped", "unregistered"), {"global", "self"}},
      {"self-update that brings a new version makes the global step updated",
       [](FakeWorld& w, auto& d) {
         w.exits["global"] = 2;
         // The options carry version 1.0.0, so the differing answer counts as an update. The pass
         // is still partial, because dirty projects stay pending; the unregistered ones above were
         // skipped and left it a success.
         w.version_out = "zv 1.1.0 (linux)\n";
         for (const auto& dir : d) w.git[dir] = "dirty";
       },
       "partial", "", "updated", all("pending", "dirty"), {"global", "self"}},
      {"self-update exiting 2 is an unexpected exit",
       [](FakeWorld& w, auto& d) {
         w.exits["global"] = 2;
         // The global child may exit 2 without failing, but the same code from self-update is a
         // failure.
         w.exits["self"] = 2;
         for (const auto& dir : d) w.git[dir] = "not_git";
       },
       "failed", "unexpected_exit", "failed", all("skipped", "not_git"), {"global", "self"}},
      {"self-update deferred for the network defers the pass",
       [](FakeWorld& w, auto& d) {
         w.exits["global"] = 2;
         w.exits["self"] = 1;
         w.probe = binaryupdate::LifecycleProbe{"indeterminate", "", ""};
         // Screening has already given these projects active_session, and the later network
         // deferral does not replace that reason.
         for (const auto& dir : d) w.live[dir] = true;
       },
       "deferred", "network", "deferred", all("pending", "active_session"), {"global", "self"}},
      {"nothing global but an eligible project skips self-update",
       [](FakeWorld& w, auto&) { w.exits["global"] = 2; }, "success", "", "nothing_to_refresh",
       all("updated", ""), {"global", "a", "b", "c"}},
      {"a global timeout leaves every project pending",
       [](FakeWorld& w, auto&) { w.hangs["global"] = true; }, "failed", "timeout", "failed",
       all("pending", "global_failed"), {"global"}},
      {"a global exit outside 0-2 stops the pass",
       [](FakeWorld& w, auto&) { w.exits["global"] = 3; }, "failed", "unexpected_exit", "failed",
       all("pending", "global_failed"), {"global"}},
      {"a global network failure defers everything",
       [](FakeWorld& w, auto&) {
         // Exit 1 does not tell the cause, so the probe settles it: indeterminate means network, a
         // hard gate error means hard_gate, and a current release or another error means
         // update_failed. The first two defer the pass, while update_failed lets the projects run.
         w.exits["global"] = 1;
         w.probe = binaryupdate::LifecycleProbe{"indeterminate", "", ""};
       },
       "deferred", "network", "deferred", all("pending", "network"), {"global"}},
      {"a global hard gate from the probe defers everything",
       [](FakeWorld& w, auto&) {
         w.exits["global"] = 1;
         // The gate error is wrapped, so it has to be recognised through the error chain and not
         // by its text.
         w.probe = Error::Wrapping("lifecycle CLI update blocked", {binaryupdate::ErrLifecycleHardGate()});
       },
       "deferred", "hard_gate", "deferred", all("pending", "hard_gate"), {"global"}},
      {"update_failed still refreshes the projects and records failed",
       [](FakeWorld& w, auto&) { w.exits["global"] = 1; }, "failed", "update_failed", "failed",
       all("updated", ""), {"global", "a", "b", "c"}},
      {"a probe error is update_failed too",
       [](FakeWorld& w, auto&) {
         w.exits["global"] = 1;
         w.probe = Error::New("lifecycle CLI update: catalog unreadable");
       },
       "failed", "update_failed", "failed", all("updated", ""), {"global", "a", "b", "c"}},
      {"a project deferred for the network stops the loop",
       [](FakeWorld& w, auto& d) {
         // Project b meets the network failure. Project c is never started, yet it is pending for
         // the same reason.
         w.exits[d[1]] = 1;
         w.probe = binaryupdate::LifecycleProbe{"indeterminate", "", ""};
       },
       "deferred", "network", "updated",
       each({{"updated", ""}, {"pending", "network"}, {"pending", "network"}}),
       {"global", "a", "b"}},
      {"a project deferred for the lifecycle lock does not",
       [](FakeWorld& w, auto& d) {
         w.exits[d[1]] = 1;
         // The lock is taken while b runs, because a world that is busy from the start holds the
         // whole pass. Project c still starts with busy set, which shows that the loop goes on;
         // its own hook then clears the flag.
         w.during[d[1]] = [&w](const ctx::Context&, const ChildCommand&) { w.busy = true; };
         w.during[d[2]] = [&w](const ctx::Context&, const ChildCommand&) { w.busy = false; };
       },
       "partial", "", "updated",
       each({{"updated", ""}, {"pending", "lifecycle_busy"}, {"updated", ""}}),
       {"global", "a", "b", "c"}},
      {"project exits: 2 has no kits, 3 is unexpected, 1 with a current release failed",
       [](FakeWorld& w, auto& d) {
         w.exits[d[0]] = 2;
         w.exits[d[1]] = 3;
         // The default probe answers "current", so exit 1 becomes update_failed and not a
         // deferral.
         w.exits[d[2]] = 1;
       },
       "partial", "", "updated",
       each({{"skipped", "no_kits"}, {"failed", "unexpected_exit"}, {"failed", "update_failed"}}),
       {"global", "a", "b", "c"}},
      {"screening leaves each ineligible project with its reason",
       [](FakeWorld& w, auto& d) {
         // Any lookup error other than ErrProjectNotFound leaves the project pending instead of
         // skipped. No project is eligible, but the global child exits 0, so self-update does not
         // run.
         w.registry[d[0]] = Error::New("projectregistry: get: disk on fire");
         w.git[d[1]] = "git_unavailable";
         w.live[d[2]] = true;
       },
       "partial", "", "updated",
       each({{"pending", "registry_error"}, {"pending", "git_unavailable"},
             {"pending", "active_session"}}),
       {"global"}},
  };
  for (const Case& c : cases) {
    PassHome home;
    // The callbacks made from w point back into it, so it must stay in place and outlive the
    // runner.
    FakeWorld w;
    c.setup(w, home.dirs());
    RunnerOptions o = home.Options();
    // The hanging child waits until its context ends, so a short step limit keeps that row quick.
    // The other rows keep the default, and a slow machine does not time them out.
    if (w.hangs["global"]) o.StepTimeout = std::chrono::milliseconds(20);
    Runner r(w.Make(), o);
    io::StringWriter log;
    r.SetLog(&log);
    // Execute takes two contexts, one with a time limit for the pass and one for cancelling it.
    // This table lets neither end.
    auto budget = ctx::WithTimeout(ctx::Context::Background(), std::chrono::minutes(5));
    auto run = ctx::WithCancel(ctx::Context::Background());
    PassResult got = r.Execute(budget.ctx, run.ctx);
    EXPECT_EQ(got.Result, c.result) << c.name << "\n" << log.str();
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(got.Global, c.global) << c.name;
    EXPECT_EQ(got.Projects, c.projects(home.dirs())) << c.name << "\n" << log.str();
    std::vector<std::string> steps;
    for (const std::string& s : w.steps) steps.push_back(Short(s, home.dirs()));
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

}  // namespace
}  // namespace zv::autoupdate
