/*
 * Runs the DSH agent adapter against small scripts named by ZOLVANE_DSH_BIN, checking the events
 * of a finished run and the error of one that cannot start.
 */
#include "adapters/dsh/runner.h"

#include <gtest/gtest.h>

#include "support/agent_standins.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dsh {
namespace {

TEST(DshRunner, WholeOutputAndTheEnvironmentAsGiven) {
  zv::testing::TempDir dir;
  zv::testing::ScopedEnv env;
  // The script prints LD_PRELOAD as "unset" only if the variable is absent, not merely empty.
  env.Set("ZOLVANE_DSH_BIN", zv::testing::WriteScript(
                                 dir.path(), "dsh",
                                 "printf 'a\\nb\\n'\nprintf '%s|%s\\n' \"$KEY\" \"${LD_PRELOAD-unset}\" >&2\n"
                                 "exit 5\n"));
  AgentAdapter a;
  Result<framework::EventReceiver> q =
      a.Stream(ctx::Context::Background(), {"p", {"KEY=${secret:k}", "LD_PRELOAD=/x.so"}, nullptr});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  std::vector<framework::Event> got;
  while (auto e = q->Receive()) got.push_back(*e);
  // Each stream arrives as one event with its line breaks inside, not one event per line, and the
  // exit code 5 comes last. The secret reference reaches the child unexpanded, while LD_PRELOAD is
  // withheld.
  EXPECT_EQ(got, (std::vector<framework::Event>{{"stdout", "stdout", "a\nb\n", 0},
                                                {"stderr", "stderr", "${secret:k}|unset\n", 0},
                                                {"done", "", "", 5}}));
}

TEST(DshRunner, StartFailureIsReturnedUnchanged) {
  zv::testing::TempDir dir;
  zv::testing::ScopedEnv env;
  // Found and executable, but its interpreter is not there: the start fails.
  const std::string path = dir.Join("dsh");
  zv::testing::WriteFile(path, "#!" + dir.Join("no-such-interpreter") + "\n");
  ::chmod(path.c_str(), 0755);
  env.Set("ZOLVANE_DSH_BIN", path);
  Result<framework::EventReceiver> q =
      AgentAdapter().Stream(ctx::Context::Background(), {"p", {}, {}});
  ASSERT_FALSE(q.ok());
  // The failure comes back from Stream itself, not as an event. The system's text refers to the
  // missing interpreter, although the path shown is the script's.
  EXPECT_EQ(q.error().Message(), "fork/exec " + path + ": No such file or directory");
}

}  // namespace
}  // namespace zv::dsh
