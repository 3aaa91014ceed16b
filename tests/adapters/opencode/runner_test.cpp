/*
 * Checks how the runner builds OpenCode's command line and turns a program's output into events.
 * The first test calls RunArguments directly under set variables; the second streams from a shell
 * script standing in for OpenCode.
 */
#include "adapters/opencode/runner.h"

#include <gtest/gtest.h>

#include "support/agent_standins.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::opencode {
namespace {

TEST(OpenCodeRunner, ArgumentsFollowTheVersionAndTheEnvironment) {
  zv::testing::ScopedEnv env;
  const std::string sentence = "Follow the instructions in the attached file.";
  // Outer blanks are trimmed, while the inner one stays within a single argument.
  env.Set("ZOLVANE_OPENCODE_MODEL", "  openai/gpt 5  ");
  env.Unset("ZOLVANE_OPENCODE_AGENT");
  EXPECT_EQ(RunArguments(1, "/t/p.md"),
            (std::vector<std::string>{"run", "--format", "json", "--model", "openai/gpt 5", sentence,
                                      "--file", "/t/p.md"}));
  // A blank value counts as unset, so no --model appears; major version 2 adds --standalone.
  env.Set("ZOLVANE_OPENCODE_MODEL", " ");
  env.Set("ZOLVANE_OPENCODE_AGENT", "build");
  EXPECT_EQ(RunArguments(2, "/t/p.md"),
            (std::vector<std::string>{"run", "--standalone", "--format", "json", "--agent", "build",
                                      sentence, "--file", "/t/p.md"}));
}

TEST(OpenCodeRunner, ProviderErrorInPlaceOfItsLineAndExtraEnvironment) {
  zv::testing::TempDir dir;
  zv::testing::ScopedEnv env;
  // The script prints the same lines whatever its arguments, so the version is given here.
  env.Set("ZOLVANE_OPENCODE_MAJOR", "1");
  env.Set("ZV_OC_INHERITED", "old");
  // The last line reports the environment the child received, with "unset" if ld_preload is
  // absent.
  const std::string program = zv::testing::WriteScript(
      dir.path(), "opencode",
      "echo '{\"type\":\"step\"}'\n"
      "echo '{\"type\":\"error\",\"error\":{\"name\":\"APIError\",\"data\":{\"message\":\"quota\"}}}'\n"
      "printf '%s|%s|%s\\n' \"$ZV_OC_INHERITED\" \"${ld_preload-unset}\" \"$ZV_OC_NEW\" >&2\n");
  Adapter a(program, {});
  Result<framework::EventReceiver> q = a.Stream(
      ctx::Context::Background(),
      {"p",
       {" ZV_OC_INHERITED=new ", " ld_preload=x ", "=C:=C:\\", "NOEQUALS", "ZV_OC_NEW=${secret:k}"},
       {}});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  std::vector<framework::Event> got, out;
  while (auto e = q->Receive()) got.push_back(*e);
  // Stderr is checked separately, since its place among the stdout events is not fixed.
  for (const framework::Event& e : got)
    if (e.Kind != "stderr") out.push_back(e);
  // The script itself exits with 0, yet the reported error makes the final code 1.
  EXPECT_EQ(out, (std::vector<framework::Event>{{"stdout", "stdout", "{\"type\":\"step\"}\n", 0},
                                                {"error", "", "quota", 0},
                                                {"done", "", "", 1}}));
  // Secret references pass as written; the loader's names are dropped.
  EXPECT_NE(std::find(got.begin(), got.end(),
                      framework::Event{"stderr", "stderr", "new|unset|${secret:k}\n", 0}),
            got.end());
}

}  // namespace
}  // namespace zv::opencode
