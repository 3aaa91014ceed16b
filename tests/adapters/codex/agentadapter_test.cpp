/*
 * Checks the adapter that runs the Codex program as an agent, from finding the binary to the last
 * event of a run. The first tests work through environment variables, which the scoped helpers
 * set, and look at the config path, the tool table and the program override. The streaming tests
 * write a small shell script, hand it to the adapter as its program and drain the receiver. What
 * the script saved to disk then shows the arguments, input and environment it was given, while the
 * events show how its output was cut into lines.
 */
#include "adapters/codex/agentadapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "adapters/framework/registry.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// The config path follows the environment at the time of each call, so the same adapter object
// answers differently after every Set. CODEX_HOME comes first, then the .codex folder under the
// home, and with HOME emptied as well the path is empty instead of a relative one.
TEST(CodexAgentAdapter, DeclaresItsMCPConfigPathFromCodexHome) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  auto runner = framework::DefaultRegistry().GetAdapter("codex");
  ASSERT_NE(runner, nullptr);
  env.Set("CODEX_HOME", "/somewhere/codex");
  EXPECT_EQ(runner->Capabilities().MCPConfigPath, "/somewhere/codex/config.toml");
  env.Set("CODEX_HOME", "");
  EXPECT_EQ(runner->Capabilities().MCPConfigPath, home.home() + "/.codex/config.toml");
  env.Set("HOME", "");
  EXPECT_EQ(runner->Capabilities().MCPConfigPath, "");
  EXPECT_FALSE(runner->Invoke(ctx::Context::Background(), {}).ok());
  framework::Capabilities caps = runner->Capabilities();
  EXPECT_TRUE(caps.Streaming);
  EXPECT_TRUE(caps.Tools);
  EXPECT_FALSE(caps.Vision);
  framework::ResolvedCapability edit = caps.ResolveCapability({"edit_file"});
  EXPECT_TRUE(edit.Supported);
  EXPECT_EQ(edit.Row.NativeName, "apply_patch");
  // A tool without a native counterpart is still looked up successfully as a row: Supported is
  // false, and the row carries the fallback to use in its place.
  framework::ResolvedCapability image = caps.ResolveCapability({"view_image"});
  EXPECT_FALSE(image.Supported);
  EXPECT_EQ(image.Row.Fallback, "describe_image_with_external_tool_or_text");
}

TEST(CodexAgentAdapter, ProgramOverride) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  // With no usable PATH, the bare name in the second case can only pass because an override is
  // returned as given and not searched for here.
  env.Set("PATH", "/nonexistent");
  struct Case {
    std::string value;
    std::string program;  // empty: refused
    std::string refusal;
  };
  // The override is trimmed before it is judged. A slash makes it a path, which then has to be
  // absolute, so bin/codex is refused, and a path with a .. step is refused even when it is
  // absolute.
  const std::vector<Case> cases = {
      {"  /opt/codex/bin/codex  ", "/opt/codex/bin/codex", ""},
      {"codex-nightly", "codex-nightly", ""},
      {"bin/codex", "", "must be an absolute path or a bare command name"},
      {"/opt/../codex", "", "traversal sequence not allowed"},
  };
  AgentAdapter a;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env.Set("ZOLVANE_CODEX_BIN", c.value);
    auto got = a.ResolveBinary();
    if (!c.program.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.program);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errors::Is(got.error(), ErrBackendMissing()));
    EXPECT_EQ(got.error().Message(),
              "codex: backend missing: ZOLVANE_CODEX_BIN rejected: " + c.refusal);
  }
  // Without the override the search falls back to PATH, which still points nowhere, so the message
  // has to name both ways of supplying the program.
  env.Unset("ZOLVANE_CODEX_BIN");
  auto none = a.ResolveBinary();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "codex: backend missing: backend binary `codex` not found on PATH and "
            "ZOLVANE_CODEX_BIN is unset");
  // A missing binary is reported by Stream itself as an error result, not later as an event, so
  // callers can test for it before they read anything.
  auto stream = a.Stream(ctx::Context::Background(), {});
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(errors::Is(stream.error(), ErrBackendMissing()));
}

// The match is on the exact upper-case prefixes: LD_ alone is dropped, while LD without the
// underscore and the lower-case ld_path stay.
TEST(CodexAgentAdapter, SanitizesExtraEnvironment) {
  EXPECT_EQ(SanitizeExtraEnv({"LD_PRELOAD=x", "DYLD_LIBRARY_PATH=y", "ld_path=z", "FOO=1", "LD_",
                              "LD"}),
            (std::vector<std::string>{"ld_path=z", "FOO=1", "LD"}));
}

// Returns only once Receive yields nothing, so a stream that never ended would hang the test here.
std::vector<framework::Event> Drain(const framework::EventReceiver& r) {
  std::vector<framework::Event> out;
  while (auto e = r.Receive()) out.push_back(*e);
  return out;
}

TEST(CodexAgentAdapter, StreamsLinesAndTheExitCode) {
  zv::testing::ScopedHome home;
  zv::testing::TempDir dir;
  const std::string prog = dir.Join("fake");
  // The script records its arguments, standard input and environment in files, then writes a CRLF
  // line, an unfinished line and one line of standard error before it exits with 3.
  WriteFile(prog,
            "#!/bin/sh\n"
            "printf '%s|' \"$@\" > '" + dir.Join("argv") + "'\n"
            "cat > '" + dir.Join("stdin") + "'\n"
            "env > '" + dir.Join("env") + "'\n"
            "printf 'a\\r\\nb'\n"
            "printf 'oops\\n' >&2\n"
            "exit 3\n");
  ::chmod(prog.c_str(), 0755);
  AgentAdapter a(prog, {});
  framework::InvokeRequest req;
  req.Prompt = "do it";
  req.ExtraEnv = {"LD_PRELOAD=/evil.so", "FOO=1", "HOME=/override"};
  auto stream = a.Stream(ctx::Context::Background(), req);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  std::vector<framework::Event> events = Drain(*stream);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (framework::Event{"done", "", "", 3}));
  std::vector<framework::Event> out;
  std::vector<framework::Event> err;
  // The two streams are read separately and may interleave in either order, so they are sorted
  // apart before comparing. The loop leaves out the final done event.
  for (size_t i = 0; i + 1 < events.size(); ++i)
    (events[i].Stream == "stdout" ? out : err).push_back(events[i]);
  // The script printed a, CR, LF, b: the CR is dropped, and the last line gets the newline it
  // lacked.
  EXPECT_EQ(out, (std::vector<framework::Event>{{"stdout", "stdout", "a\n", 0},
                                                {"stdout", "stdout", "b\n", 0}}));
  EXPECT_EQ(err, (std::vector<framework::Event>{{"stderr", "stderr", "oops\n", 0}}));
  EXPECT_EQ(ReadFile(dir.Join("argv")), "exec|-|");
  EXPECT_EQ(ReadFile(dir.Join("stdin")), "do it");
  const std::string env = ReadFile(dir.Join("env"));
  // The leading newline ties the match to a whole line, so a longer name ending in FOO would not
  // satisfy it.
  EXPECT_NE(env.find("\nFOO=1\n"), std::string::npos);
  EXPECT_NE(env.find("HOME=/override\n"), std::string::npos);
  EXPECT_EQ(env.find("LD_PRELOAD"), std::string::npos);
}

TEST(CodexAgentAdapter, AnOverlongLineEndsItsStream) {
  zv::testing::TempDir dir;
  const std::string prog = dir.Join("flood");
  // Over a mebibyte on one line of standard error, then more lines on both
  // streams: standard error stops at the notice, standard output goes on.
  WriteFile(prog,
            "#!/bin/sh\n"
            "head -c 1100000 /dev/zero | tr '\\0' x >&2\n"
            "printf '\\nafter\\n' >&2\n"
            "printf 'out\\n'\n");
  ::chmod(prog.c_str(), 0755);
  AgentAdapter a(prog, {"run"});
  auto stream = a.Stream(ctx::Context::Background(), {});
  ASSERT_TRUE(stream.ok());
  std::vector<framework::Event> events = Drain(*stream);
  std::vector<std::string> err;
  bool saw_out = false;
  for (const framework::Event& e : events) {
    if (e.Stream == "stderr") err.push_back(e.Data);
    if (e.Stream == "stdout" && e.Data == "out\n") saw_out = true;
  }
  // 1100000 bytes exceed the limit of 1048576, and the notice replaces the whole line: none of its
  // text arrives, nor does the later "after".
  EXPECT_EQ(err, (std::vector<std::string>{"codex: stderr line exceeded 1048576 bytes, truncated\n"}));
  EXPECT_TRUE(saw_out);
  EXPECT_EQ(events.back().Kind, "done");
  EXPECT_EQ(events.back().ExitCode, 0);
}

}  // namespace
}  // namespace zv::codex
