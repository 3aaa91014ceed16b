// Black-box tests of the self-improve session hooks (examples/kits/
// self-improve) in whole offline sessions of the pinned Claude Code against
// a loopback stand-in of the Messages API: a zv that fails, even with the
// exit status that makes Claude Code block a stop, never holds the session
// up, and with the feature on the growth hint's nudge line reaches the
// model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/claude_session.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

constexpr const char* kNudgeMark = "[zolvane self-improve]";

struct World {
  ScopedHome home;
  TempDir work;
  std::string proj = work.Join("proj");
  std::string claude = zv::testing::PinnedClaudeProgram();

  World() {
    fs::create_directories(proj);
    EXPECT_EQ(std::system(("git init -q '" + proj + "'").c_str()), 0);
  }
  RunResult Install() const {
    RunOptions o;
    const char* path = std::getenv("PATH");
    o.env["PATH"] = fs::path(claude).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
    o.env["ZOLVANE_CLAUDE_BIN"] = claude;
    o.unset = {"ZOLVANE_CLAUDE_HOME"};
    o.cwd = proj;
    o.timeout_seconds = 120;
    return RunZv(home.home(),
                 {"kit", "install", "self-improve", "--target", "claude-code", "--local", "--kits-dir",
                  zv::testing::SourceDir() + "/examples/kits", "--yes"},
                 o);
  }
  zv::testing::ClaudeSession Session(zv::testing::MessagesStandin& api, const std::string& zv) const {
    zv::testing::ClaudeSessionOptions s;
    s.program = claude;
    s.home = home.home();
    s.cwd = proj;
    s.api_url = api.url();
    s.env["ZOLVANE_BIN"] = zv;
    s.env["ZOLVANE_HOME"] = home.zolvane_home();
    return zv::testing::RunClaudeSession(s);
  }
};

// A zv that refuses its input the way a bad hook payload is refused (exit
// 2, an error text) and logs each call.
std::string FailingZv(const World& w, const std::string& log) {
  const std::string path = w.work.Join("failing-zv");
  WriteFile(path, "#!/bin/sh\ncat >/dev/null\necho \"$*\" >> '" + log +
                      "'\necho 'self_improve.invalid_input: stdin is not a hook payload' >&2\nexit 2\n");
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  return path;
}

TEST(ZvSelfImproveHooksSession, AFailingZvNeverBlocksTheStop) {
  World w;
  if (w.claude.empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
  zv::testing::TrustClaudeProject(w.home.home(), w.proj);
  RunResult in = w.Install();
  ASSERT_EQ(in.exit_code, 0) << in.err << in.out;

  // The working feature first: the count of model requests of a session
  // whose hooks succeed.
  zv::testing::MessagesStandin calm("echo tool-ran");
  zv::testing::ClaudeSession ok = w.Session(calm, zv::testing::ZvBinary());
  ASSERT_EQ(ok.result_subtype, "success") << ok.run.out << ok.run.err;
  const size_t requests = calm.MessageBodies().size();

  const std::string log = w.work.Join("zv-calls");
  zv::testing::MessagesStandin api("echo tool-ran");
  zv::testing::ClaudeSession s = w.Session(api, FailingZv(w, log));
  EXPECT_EQ(s.result_subtype, "success") << s.run.out << s.run.err;
  // Both hooks called zv, and it failed with the status that blocks a stop.
  ASSERT_TRUE(fs::exists(log));
  const std::string calls = ReadFile(log);
  EXPECT_NE(calls.find("skills self-improve record --runtime claude-code"), std::string::npos) << calls;
  EXPECT_NE(calls.find("skills self-improve nudge --runtime claude-code"), std::string::npos) << calls;
  // A blocked stop hands the hook's error to the model for another turn:
  // no request more than the calm session's, and the error never reached it.
  EXPECT_EQ(api.MessageBodies().size(), requests);
  EXPECT_FALSE(api.PromptsMention("stdin is not a hook payload"));
  for (const std::string& n : s.notifications) EXPECT_EQ(n.find("stop-hook"), std::string::npos) << n;
  for (const zv::testing::ClaudeHookRun& h : s.hooks) EXPECT_EQ(h.exit_code, 0) << h.name << h.stderr_text;
}

TEST(ZvSelfImproveHooksSession, TheNudgeLineReachesTheModelAndABrokenStoreIsSilent) {
  World w;
  if (w.claude.empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
  zv::testing::TrustClaudeProject(w.home.home(), w.proj);
  RunResult in = w.Install();
  ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
  // Consent on and a store with skills that crossed the threshold.
  ASSERT_EQ(std::system(("python3 '" + zv::testing::SourceDir() + "/bench/selfimprove_seed.py' '" +
                         w.home.zolvane_home() + "' 12 > /dev/null")
                            .c_str()),
            0);
  zv::testing::MessagesStandin api("echo tool-ran");
  zv::testing::ClaudeSession s = w.Session(api, zv::testing::ZvBinary());
  EXPECT_EQ(s.result_subtype, "success") << s.run.out << s.run.err;
  EXPECT_TRUE(api.PromptsMention(kNudgeMark));
  EXPECT_TRUE(fs::exists(w.home.zolvane_home() + "/state/self-improve/review.json"));

  // The event store cannot be read: nudge fails (exit 1), and the session
  // neither sees a line nor stops early.
  const std::string events = w.home.zolvane_home() + "/state/self-improve/events.jsonl";
  fs::remove(events);
  fs::create_directories(events);
  zv::testing::MessagesStandin broken("echo tool-ran");
  zv::testing::ClaudeSession b = w.Session(broken, zv::testing::ZvBinary());
  EXPECT_EQ(b.result_subtype, "success") << b.run.out << b.run.err;
  EXPECT_FALSE(broken.PromptsMention(kNudgeMark));
}

}  // namespace
