/*
 * Checks when RunLease refuses, ends or goes on with a lease. Each case builds a request from
 * counting lambdas, saves a lease state in a temporary home, changes one thing and runs it. The
 * outcome is read from four places: the returned error, the codes handed to Fail, the call
 * counters, and the files left on disk. The sandbox opening fails whenever it is called, so no
 * case should reach the program, and the missing marker file confirms that.
 */
#include "secrets/secretrun/leaserun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "secrets/secretsync/leasestate.h"
#include "secrets/secretsync/leasestate_fixture.h"
#include "secrets/secretsync/syncerror.h"
#include "support/testenv.h"

namespace zv::secretrun {
namespace {

namespace lf = secretsync::leasefixture;
using Clock = std::chrono::system_clock;

// A request whose services count their calls; the program, if it ever
// ran, would leave a marker file.
struct CountedRequest {
  // The lambdas capture this, so the object must stay where it was built: a copy's request would
  // still count into the original.
  explicit CountedRequest(const std::string& home) : dir(home + "/leases"), marker(home + "/ran") {
    req.Argv = {"sh", "-c", "touch " + marker};
    req.LeaseID = lf::leaseID(7);
    req.Out = &out;
    req.Err = &err;
    // Fail hands the error back unchanged, so the tests can search the returned message for the
    // text that RunLease made.
    req.Fail = [this](int code, Error e) {
      codes.push_back(code);
      return e;
    };
    req.StateDir = [this]() -> Result<std::string> {
      ++stateDirs;
      return dir;
    };
    req.Now = [this] {
      ++clockReads;
      return now;
    };
    // This text is what the "just before" case looks for, as proof that the run got as far as
    // opening a sandbox.
    req.OpenSandbox = [this](const secretsync::LeaseState&, const std::string&) -> Result<LeaseRunSandbox> {
      ++opens;
      return Error::New("the vault is out of reach");
    };
    req.Classify = [this](const Error& e) {
      ++classified;
      return e;
    };
  }
  // Fail is left out of the sum; its calls are in codes. A refusal can therefore show one code and
  // still zero calls.
  int Calls() const { return stateDirs + clockReads + opens + classified; }

  std::string dir, marker;
  io::StringWriter out, err;
  LeaseRunRequest req;
  // The default time is the lease's expiry, 600'000 ms short of the deadline used below, so a
  // lease does not count as over unless a test moves the clock.
  Clock::time_point now = Clock::time_point(std::chrono::milliseconds(lf::kExpires));
  std::vector<int> codes;
  int stateDirs = 0, clockReads = 0, opens = 0, classified = 0;
};

TEST(LeaseRun, AnUnsetMemberRefusesBeforeAStateIsReadOrAProgramRuns) {
  zv::testing::ScopedHome home;
  struct Case {
    const char* member;
    std::function<void(LeaseRunRequest&)> unset;
    const char* says;
  };
  // The closing semicolon is part of the match: "has no program;" cannot be satisfied by "has no
  // program output;", so each case pins its own refusal.
  const Case cases[] = {
      {"program", [](LeaseRunRequest& r) { r.Argv.clear(); }, "has no program;"},
      {"output", [](LeaseRunRequest& r) { r.Out = nullptr; }, "has no program output;"},
      {"error output", [](LeaseRunRequest& r) { r.Err = nullptr; }, "has no program error output;"},
      {"state folder", [](LeaseRunRequest& r) { r.StateDir = nullptr; }, "has no lease state folder;"},
      {"clock", [](LeaseRunRequest& r) { r.Now = nullptr; }, "has no clock;"},
      {"sandbox", [](LeaseRunRequest& r) { r.OpenSandbox = nullptr; }, "has no sandbox opening;"},
      {"classification", [](LeaseRunRequest& r) { r.Classify = nullptr; }, "has no failure classification;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    CountedRequest r(home.home());
    // SaveLeaseState returns an Error that is false on success. The saved state gives the load
    // check below something to find, so a run that deleted it would show.
    ASSERT_FALSE(secretsync::SaveLeaseState(r.dir, lf::stateFor(r.req.LeaseID)));
    c.unset(r.req);
    Error e = RunLease(ctx::Context::Background(), r.req);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
    // Fail is called exactly once, with code 1, for whichever member is unset.
    EXPECT_EQ(r.codes, std::vector<int>{1});
    EXPECT_EQ(r.Calls(), 0);
    EXPECT_TRUE(secretsync::LoadLeaseState(r.dir, r.req.LeaseID).ok()) << "the state was touched";
    EXPECT_FALSE(std::filesystem::exists(r.marker)) << "the program ran";
  }

  // Without a failure function there is no one to render a refusal: the
  // run returns it as it is and touches nothing.
  CountedRequest r(home.home());
  r.req.Fail = nullptr;
  Error e = RunLease(ctx::Context::Background(), r.req);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("nothing was run"), std::string::npos) << e.Message();
  EXPECT_EQ(r.Calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(r.marker));
}

// The lease is over when the request's clock reaches the state's deadline
// (its expiry plus its lifetime): then the state goes and no sandbox opens;
// a millisecond earlier the run goes on to open one, and a failed opening
// keeps the state for another try.
TEST(LeaseRun, TheRequestsClockAndFolderDecideWhetherTheLeaseIsOver) {
  zv::testing::ScopedHome home;
  // 600'000 ms is ten minutes past the expiry.
  const auto deadline = Clock::time_point(std::chrono::milliseconds(lf::kExpires + 600'000));
  struct Case {
    const char* name;
    Clock::time_point now;
    int code;
    const char* says;
    int opens;
    bool stateKept;
  };
  const Case cases[] = {
      {"at the deadline", deadline, 3, "expired", 0, false},
      {"past it", deadline + std::chrono::hours(1), 3, "expired", 0, false},
      {"just before", deadline - std::chrono::milliseconds(1), 5, "the vault is out of reach", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountedRequest r(home.home());
    // The cases share one home and the first two lose their state, so each saves it afresh.
    ASSERT_FALSE(secretsync::SaveLeaseState(r.dir, lf::stateFor(r.req.LeaseID)));
    // The Now lambda reads this member through the object, so setting it after construction still
    // takes effect.
    r.now = c.now;
    Error e = RunLease(ctx::Context::Background(), r.req);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
    // An ended lease gives code 3 and a failed opening code 5, so a caller can tell them apart.
    EXPECT_EQ(r.codes, std::vector<int>{c.code});
    EXPECT_EQ(r.stateDirs, 1);
    EXPECT_EQ(r.opens, c.opens);
    EXPECT_EQ(secretsync::LoadLeaseState(r.dir, r.req.LeaseID).ok(), c.stateKept);
    EXPECT_FALSE(std::filesystem::exists(r.marker)) << "the program ran";
  }
}

}  // namespace
}  // namespace zv::secretrun
