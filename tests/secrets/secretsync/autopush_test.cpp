/*
 * Drives RunBackgroundPush with a request built from counting callbacks, and WriteAutoPushOutcome
 * from two processes at once. The callbacks share one CountedPush object whose counters show how
 * far a push got, while a temporary directory shows which files it left. A push checks its request
 * before it takes the lock, makes its pass, then records the result as JSON. The race test calls
 * the writer directly, so no push lock stands between the two writers.
 */
#include "secrets/secretsync/autopush.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A request whose opening fails as a vault out of reach would, on a clock
// that stands still; it counts every service it is asked for.
struct CountedPush {
  // The callbacks capture this, so the object must stay where it was built: in a copy they would
  // still count on the old one.
  explicit CountedPush(const std::string& dir) {
    env.dir = dir;
    env.target.IndexPath = dir + "/index.json";
    req.Open = [this](const ctx::Context&, SyncEnv&) -> Result<OpenedSync> {
      ++opens;
      return Error::New("the vault server is unavailable").WithExitCode(11);
    };
    req.Clock.Now = [this] {
      ++clockReads;
      return now;
    };
    req.Clock.WaitOrCancel = [this](const ctx::Context&, std::chrono::nanoseconds) {
      ++waits;
      return Error{};
    };
    // Hands the error back unchanged, so the message and exit code in the outcome are the ones set
    // in Open.
    req.Classify = [this](const Error& e) {
      ++classified;
      return e;
    };
  }
  int Calls() const { return opens + clockReads + waits + classified; }

  SyncEnv env;
  BackgroundPushRequest req;
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'767'323'045));
  int opens = 0, clockReads = 0, waits = 0, classified = 0;
};

TEST(BackgroundPush, AnUnsetMemberRefusesBeforeTheLockOrAnOutcome) {
  struct Case {
    const char* member;
    std::function<void(BackgroundPushRequest&)> unset;
    const char* says;
  };
  // Both halves of the clock share one message. The closing semicolon is part of the match, so a
  // longer phrase with the same start would not pass.
  const Case cases[] = {
      {"opening", [](BackgroundPushRequest& r) { r.Open = nullptr; }, "has no engine opening;"},
      {"clock", [](BackgroundPushRequest& r) { r.Clock.Now = nullptr; }, "has no clock;"},
      {"wait", [](BackgroundPushRequest& r) { r.Clock.WaitOrCancel = nullptr; }, "has no clock;"},
      {"classification", [](BackgroundPushRequest& r) { r.Classify = nullptr; },
       "has no failure classification;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    testing::TempDir dir;
    CountedPush p(dir.path());
    c.unset(p.req);
    Error e = RunBackgroundPush(ctx::Context::Background(), p.req, p.env, SyncOptions{});
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.says), std::string::npos) << e.Message();
    // Even a member needed late, such as the classification, is missed before the opening is
    // called.
    EXPECT_EQ(p.Calls(), 0);
    EXPECT_FALSE(fs::exists(dir.Join(std::string(kAutoPushLock))));
    EXPECT_FALSE(fs::exists(dir.Join(std::string(kAutoPushOutcome))));
  }
}

// A pass that fails is recorded whole, its time read from the request's
// clock (none for the zero time), and ends the push with its error.
TEST(BackgroundPush, AFailedPassIsRecordedOnTheRequestsClock) {
  struct Case {
    const char* name;
    Clock::time_point now;
    const char* outcome;
  };
  // The 750 milliseconds are cut off, not rounded up: 1767323045.750 seconds is written as
  // 03:04:05Z.
  const Case cases[] = {
      {"a set clock", Clock::time_point(std::chrono::milliseconds(1'767'323'045'750)),
       R"({"finished_at":"2026-01-02T03:04:05Z","exit_code":11,"message":"the vault server is unavailable"})"},
      {"the zero time", Clock::time_point{},
       R"({"finished_at":"","exit_code":11,"message":"the vault server is unavailable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    CountedPush p(dir.path());
    p.now = c.now;
    Error e = RunBackgroundPush(ctx::Context::Background(), p.req, p.env, SyncOptions{});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "the vault server is unavailable");
    EXPECT_EQ(p.opens, 1) << "a failed pass is not retried";
    EXPECT_EQ(p.clockReads, 1);
    EXPECT_EQ(testing::ReadFile(dir.Join(std::string(kAutoPushOutcome))), c.outcome);
  }
}

TEST(AutoPushOutcome, TwoRacingChildrenNeverLeaveATornFile) {
  testing::TempDir dir;
  // Two processes, as two background pushes of one home would be.
  std::vector<pid_t> children;
  // The messages differ in length, 200 times 'a' against 250 times 'b', so one write laid over the
  // other would leave a tail that does not decode.
  for (int id = 0; id < 2; ++id) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 300; ++i)
        WriteAutoPushOutcome(dir.path(),
                             Error::New(std::string(200 + id * 50, 'a' + id)).WithExitCode(11),
                             std::chrono::system_clock::now());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The parent reads while the children write. Empty text counts neither as read nor as bad, which
  // leaves out the time before the first write.
  int bad = 0, read = 0, running = 2;
  while (running > 0) {
    auto text = testing::ReadFile(dir.Join("autopush.json"));
    if (!text.empty()) {
      ++read;
      if (!json::Decode(text).ok()) ++bad;
    }
    // WNOHANG keeps the reading going while the children run. A reaped child is set to 0 so that
    // it is neither waited for nor counted twice.
    for (pid_t& pid : children)
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        --running;
      }
  }
  EXPECT_EQ(bad, 0);
  // Without a single read the check for bad files would pass having proved nothing.
  EXPECT_GT(read, 0);
  // Only the outcome is left: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"autopush.json"});
  json::Value doc = *json::Decode(testing::ReadFile(dir.Join("autopush.json")));
  int64_t code = 0;
  ASSERT_TRUE(doc.as_object().Find("exit_code")->GetInt64(&code));
  EXPECT_EQ(code, 11);
  EXPECT_TRUE(doc.as_object().Find("finished_at")->is_string());
}

}  // namespace
}  // namespace zv::secretsync
