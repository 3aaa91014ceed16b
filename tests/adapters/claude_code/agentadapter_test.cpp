/*
 * Runs the Claude Code adapter against a shell script that plays the `claude` program. The fixture
 * points the binary variable at that script; a test sets the script's answers, calls Stream, and
 * drains the returned queue of stdout, stderr and done events, then reads the files in which the
 * script logged its arguments, input and environment. Answers have to be in place before Stream,
 * because the script looks for them while it runs. Further tests cover how the program is found,
 * what the adapter reports about itself, and how environment lists are merged.
 */
#include "adapters/claude_code/agentadapter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "adapters/framework/agentrun.h"
#include "adapters/framework/registry.h"
#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using namespace std::chrono_literals;
using framework::Event;
using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// A stand-in for the `claude` program as the agent runner uses it: it logs
// its argument count and arguments, reads its whole standard input (so it
// hangs if the input is never closed), records one environment variable,
// prints what the test put in its answer files and exits with the chosen
// status; it can also hang, or leave a descendant holding its output open.
class FakeAgent {
 public:
  FakeAgent() {
    path_ = dir_.Join("bin/claude");
    const std::string d = dir_.path();
    // The order of the script's steps counts: it logs its arguments first, then reads all input,
    // and only then prints. The folder is put between single quotes, so its path must not contain
    // one. `exec` turns the shell itself into the sleeper, so ending that one process ends the
    // hang, whereas the lingering sleep is a separate child that inherits the open output. Without
    // an rc file the exit status is 0.
    WriteFile(path_,
              "#!/bin/sh\n"
              "d='" + d + "'\n"
              "printf '%s\\n' \"$#\" > \"$d/argc\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/argv\"\n"
              "cat > \"$d/stdin\"\n"
              "printf '%s' \"${ZV_FAKE_PROBE-<unset>}\" > \"$d/probe\"\n"
              "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
              "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
              "[ -f \"$d/linger\" ] && { sleep 30 & }\n"
              "[ -f \"$d/hang\" ] && exec sleep 30\n"
              "exit \"$(cat \"$d/rc\" 2>/dev/null || echo 0)\"\n");
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  std::string bin_dir() const { return dir_.Join("bin"); }
  // Each call replaces all three answers. The output is given as it should appear, including or
  // omitting the last newline.
  void Answer(const std::string& out, const std::string& err, int rc) {
    WriteFile(dir_.Join("out"), out);
    WriteFile(dir_.Join("err"), err);
    WriteFile(dir_.Join("rc"), std::to_string(rc) + "\n");
  }
  void Hang() { WriteFile(dir_.Join("hang"), ""); }
  void Linger() { WriteFile(dir_.Join("linger"), ""); }
  // argc is the first file the script writes, so its presence shows that the program was started
  // at all.
  bool Ran() const {
    struct stat st;
    return ::stat(dir_.Join("argc").c_str(), &st) == 0;
  }
  std::string Read(const std::string& name) const { return ReadFile(dir_.Join(name)); }

 private:
  TempDir dir_;
  std::string path_;
};

struct Drained {
  std::vector<Event> events;
  bool closed = false;
  std::chrono::milliseconds took{0};
};

// Reads until the queue closes, for at most `limit`.
Drained Drain(const framework::EventReceiver& rx, std::chrono::milliseconds limit = 10s) {
  Drained d;
  auto start = ctx::Clock::now();
  // This deadline is separate from the context of the run, so a stream that never closes ends the
  // loop instead of hanging the test.
  auto deadline = ctx::WithTimeout(ctx::Context::Background(), limit);
  while (auto e = rx.Receive(deadline.ctx)) d.events.push_back(std::move(*e));
  // Receive comes back empty both when the queue is closed and when the deadline passes; the state
  // of the context tells the two apart.
  d.closed = !deadline.ctx.Done();
  d.took = std::chrono::duration_cast<std::chrono::milliseconds>(ctx::Clock::now() - start);
  return d;
}

// Picks out one stream's text in order of arrival. Tests compare stdout and stderr separately,
// because the order between the two pipes is not fixed.
std::vector<std::string> DataOf(const std::vector<Event>& events, const std::string& stream) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    if (e.Kind == stream) {
      EXPECT_EQ(e.Stream, stream);
      out.push_back(e.Data);
    }
  }
  return out;
}

class AgentAdapterTest : public ::testing::Test {
 protected:
  // Variables from the developer's own shell would change the paths and the probe results, so they
  // are removed before each test.
  void SetUp() override {
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    env_.Unset("ZV_FAKE_PROBE");
    env_.Set(kClaudeBinVariable, fake_.path());
  }

  ScopedHome home_;
  ScopedEnv env_;
  FakeAgent fake_;
  Adapter adapter_;
};

TEST_F(AgentAdapterTest, RunsClaudeWithoutArgumentsAndThePromptOnItsInput) {
  fake_.Answer("one\ntwo\nlast", "warn\n", 0);
  auto rx = adapter_.Stream(ctx::Context::Background(), {"fix the bug\nplease", {}, nullptr});
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  Drained d = Drain(*rx);
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(fake_.Read("argc"), "0\n");
  EXPECT_EQ(fake_.Read("stdin"), "fix the bug\nplease");
  // Each event is one line with its newline kept. The unfinished "last" is still delivered when
  // the output ends.
  EXPECT_EQ(DataOf(d.events, "stdout"), (std::vector<std::string>{"one\n", "two\n", "last"}));
  EXPECT_EQ(DataOf(d.events, "stderr"), std::vector<std::string>{"warn\n"});
  // Calling back() on an empty vector is undefined, so this check has to stop the test first.
  ASSERT_FALSE(d.events.empty());
  EXPECT_EQ(d.events.back(), (Event{"done", "", "", 0}));
  EXPECT_EQ(std::count_if(d.events.begin(), d.events.end(),
                          [](const Event& e) { return e.Kind == "done"; }),
            1);
}

TEST_F(AgentAdapterTest, DoneCarriesTheExitStatus) {
  fake_.Answer("", "boom\n", 3);
  auto rx = adapter_.Stream(ctx::Context::Background(), {"x", {}, nullptr});
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  Drained d = Drain(*rx);
  ASSERT_TRUE(d.closed);
  ASSERT_FALSE(d.events.empty());
  EXPECT_EQ(d.events.back().Kind, "done");
  EXPECT_EQ(d.events.back().ExitCode, 3);
}

// The fake reads its input to the end: an input left open would hang it.
TEST_F(AgentAdapterTest, EmptyPromptClosesTheInputAtOnce) {
  fake_.Answer("ok\n", "", 0);
  auto rx = adapter_.Stream(ctx::Context::Background(), {"", {}, nullptr});
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  // If the input stayed open, the script's `cat` would never return, no output would follow, and
  // Drain would give up after five seconds with closed still false.
  Drained d = Drain(*rx, 5s);
  ASSERT_TRUE(d.closed) << "the program waited for input that never ended";
  EXPECT_EQ(fake_.Read("stdin"), "");
  EXPECT_EQ(DataOf(d.events, "stdout"), std::vector<std::string>{"ok\n"});
  EXPECT_EQ(d.events.back().ExitCode, 0);
}

TEST_F(AgentAdapterTest, ConfiguredProgramAndArgumentsAreUsedAsGiven) {
  env_.Unset(kClaudeBinVariable);
  Adapter custom(fake_.path(), {"-p", "two words"});
  auto rx = custom.Stream(ctx::Context::Background(), {"", {}, nullptr});
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  ASSERT_TRUE(Drain(*rx).closed);
  // The script prints one argument per line, so "two words" on a single line shows that the
  // argument was not split at the blank.
  EXPECT_EQ(fake_.Read("argv"), "-p\ntwo words\n");
}

// Each event holds at most one chunk of a line, so a flood without newlines
// cannot build one unbounded buffer; nothing is lost.
TEST_F(AgentAdapterTest, LongLinesArriveInBoundedPieces) {
  const std::string line(3 * kStreamChunkBytes + 100, 'x');
  fake_.Answer(line + "\nshort\n", "", 0);
  auto rx = adapter_.Stream(ctx::Context::Background(), {"", {}, nullptr});
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  Drained d = Drain(*rx);
  ASSERT_TRUE(d.closed);
  std::vector<std::string> out = DataOf(d.events, "stdout");
  // The long line makes three full chunks and a rest of 100 characters plus its newline, which is
  // four pieces; the short line is the fifth.
  ASSERT_EQ(out.size(), 5u);
  std::string joined;
  for (const std::string& piece : out) {
    EXPECT_LE(piece.size(), kStreamChunkBytes);
    joined += piece;
  }
  EXPECT_EQ(out[0].size(), kStreamChunkBytes);
  EXPECT_EQ(out[3], std::string(100, 'x') + "\n");
  EXPECT_EQ(out[4], "short\n");
  EXPECT_EQ(joined, line + "\nshort\n");
}

TEST_F(AgentAdapterTest, HangingProgramIsCutOffWhenTheContextEnds) {
  fake_.Answer("started\n", "", 0);
  fake_.Hang();
  // The script would sleep for 30 seconds, so closing within five proves that it was stopped and
  // not waited for.
  auto run = ctx::WithTimeout(ctx::Context::Background(), 400ms);
  auto rx = adapter_.Stream(run.ctx, {"", {}, nullptr});
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  Drained d = Drain(*rx, 10s);
  ASSERT_TRUE(d.closed);
  EXPECT_LT(d.took, 5s);
  ASSERT_FALSE(d.events.empty());
  // A run that was cut off reports -1, which sets it apart from a program that exited by itself.
  EXPECT_EQ(d.events.back(), (Event{"done", "", "", -1}));
}

TEST_F(AgentAdapterTest, CancelAfterTheFirstLineStillEndsWithDone) {
  fake_.Answer("first\n", "", 0);
  fake_.Hang();
  auto run = ctx::WithCancel(ctx::Context::Background());
  auto rx = adapter_.Stream(run.ctx, {"", {}, nullptr});
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  // Waiting for the first event uses a limit of its own, so the run's context is still live when
  // it is cancelled below.
  auto limit = ctx::WithTimeout(ctx::Context::Background(), 5s);
  auto first = rx->Receive(limit.ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Data, "first\n");
  run.cancel();
  Drained d = Drain(*rx, 10s);
  ASSERT_TRUE(d.closed);
  EXPECT_LT(d.took, 5s);
  // The first line was already taken above, so done is all that remains. It must arrive even
  // though the run's context has ended, since a reader waits for it.
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events.back(), (Event{"done", "", "", -1}));
}

// A descendant that keeps the output open does not hold the stream past the
// grace period.
TEST_F(AgentAdapterTest, DescendantHoldingTheOutputIsCutOffAfterTheGrace) {
  // The script itself exits at once with status 0, but its background sleep keeps the output pipes
  // open, so end of file alone would come only after 30 seconds.
  fake_.Answer("bye\n", "", 0);
  fake_.Linger();
  auto rx = adapter_.Stream(ctx::Context::Background(), {"", {}, nullptr});
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  Drained d = Drain(*rx, 20s);
  ASSERT_TRUE(d.closed);
  // Drain starts its clock after Stream has already started the program, so the measured time can
  // fall a little short of the full grace period.
  EXPECT_GE(d.took, framework::kAgentOutputGrace - 500ms);
  EXPECT_LT(d.took, framework::kAgentOutputGrace + 5s);
  EXPECT_EQ(DataOf(d.events, "stdout"), std::vector<std::string>{"bye\n"});
  // Giving up on the output does not alter the result: the program had ended normally, so the
  // status stays 0 and not -1.
  EXPECT_EQ(d.events.back(), (Event{"done", "", "", 0}));
}

TEST_F(AgentAdapterTest, EnvironmentIsInheritedOrExtendedWithTheLaterEntryWinning) {
  env_.Set("ZV_FAKE_PROBE", "inherited");
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  // The extra entries override the inherited value, and among the extras the last one with the
  // same name counts: first, then second, gives "second".
  for (const Case& c : std::vector<Case>{
           {{}, "inherited"},
           {{"ZV_FAKE_PROBE=extra"}, "extra"},
           {{"ZV_FAKE_PROBE=first", "OTHER=1", "ZV_FAKE_PROBE=second"}, "second"},
       }) {
    auto rx = adapter_.Stream(ctx::Context::Background(), {"", c.extra, nullptr});
    ASSERT_TRUE(rx.ok()) << rx.error().Message();
    ASSERT_TRUE(Drain(*rx).closed);
    EXPECT_EQ(fake_.Read("probe"), c.want) << strutil::Join(c.extra, ",");
  }
}

// Replaces exactly one known entry and copies the others, so a value of s3cret in the script's
// probe file can only have come through the resolver.
class FixedSecrets : public framework::SecretSubstituter {
 public:
  Result<std::vector<std::string>> SubstituteEnv(
      const ctx::Context&, const std::vector<std::string>& env) const override {
    std::vector<std::string> out;
    for (const std::string& e : env)
      out.push_back(e == "ZV_FAKE_PROBE=${secret:token}" ? "ZV_FAKE_PROBE=s3cret" : e);
    return out;
  }
};

TEST_F(AgentAdapterTest, SecretReferencesAreResolvedBeforeTheProgramSeesThem) {
  // The third field is the secrets resolver; null means that none is wired.
  framework::InvokeRequest req{"", {"ZV_FAKE_PROBE=${secret:token}"}, nullptr};
  auto refused = adapter_.Stream(ctx::Context::Background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "claude-code: resolve env secrets: adapters: env references a secret but no secrets "
            "resolver is wired");
  EXPECT_TRUE(errors::Is(refused.error(), framework::ErrNoSecretsResolver()));
  // The refusal comes before the start, so the program never receives the raw reference.
  EXPECT_FALSE(fake_.Ran());

  // Only the resolver is added to the same request, so it alone accounts for the different
  // outcome.
  req.Secrets = std::make_shared<FixedSecrets>();
  auto rx = adapter_.Stream(ctx::Context::Background(), req);
  ASSERT_TRUE(rx.ok()) << rx.error().Message();
  ASSERT_TRUE(Drain(*rx).closed);
  EXPECT_EQ(fake_.Read("probe"), "s3cret");
}

TEST_F(AgentAdapterTest, InvokeIsRefusedWithoutRunningAnything) {
  auto r = adapter_.Invoke(ctx::Context::Background(), {"hello", {}, nullptr});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), framework::ErrInvokeNotSupported()));
  EXPECT_EQ(r.error().Message(), "adapters: Invoke not supported; use Stream");
  // The fixture's script was ready to run, so the missing log shows that Invoke stops before
  // starting a process.
  EXPECT_FALSE(fake_.Ran());
}

TEST_F(AgentAdapterTest, ProgramResolution) {
  TempDir empty_path;
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // unset when empty optional
    std::string path_dirs;
    std::string want;  // expected path, or expected error text
    bool error = false;
  };
  const std::string fake = fake_.path();
  // The variable is trimmed and, unless blank, taken without looking at the file, so
  // /nowhere/claude comes back as it is. A blank value counts as unset and leads on to the PATH
  // search.
  const std::vector<Case> cases = {
      {"variable trimmed", "  " + fake + "\t", empty_path.path(), fake},
      {"variable not checked", "/nowhere/claude", empty_path.path(), "/nowhere/claude"},
      {"blank variable is unset", "   ", fake_.bin_dir(), fake},
      {"found on PATH", std::nullopt, fake_.bin_dir(), fake},
      {"missing",
       std::nullopt,
       empty_path.path(),
       "claude-code: backend missing: backend binary `claude` not found on PATH and "
       "ZOLVANE_CLAUDE_BIN is unset",
       true},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.variable)
      env.Set(kClaudeBinVariable, *c.variable);
    else
      env.Unset(kClaudeBinVariable);
    // PATH is replaced in every case, so a real `claude` on the machine cannot be picked up.
    env.Set("PATH", c.path_dirs);
    Result<std::string> got = Adapter().ResolveBinary();
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), ErrBackendMissing())) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // A program given to the constructor is returned as it stands, with no check that it exists.
  EXPECT_EQ(Adapter("/given/claude", {}).ResolveBinary().value(), "/given/claude");
}

TEST_F(AgentAdapterTest, StreamFailsBeforeStartingWhenTheProgramIsMissingOrUnusable) {
  TempDir empty_path;
  env_.Unset(kClaudeBinVariable);
  env_.Set("PATH", empty_path.path());
  auto missing = adapter_.Stream(ctx::Context::Background(), {"x", {}, nullptr});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrBackendMissing()));

  // Resolution accepts this path unchecked, so the failure comes from the start instead. It is
  // still returned by Stream itself and not sent as an event.
  env_.Set(kClaudeBinVariable, "/nowhere/claude");
  auto unstartable = adapter_.Stream(ctx::Context::Background(), {"x", {}, nullptr});
  ASSERT_FALSE(unstartable.ok());
  // Only the beginning is compared, because the rest of the message is the system's reason.
  EXPECT_TRUE(strutil::HasPrefix(unstartable.error().Message(),
                                 "claude-code: start \"/nowhere/claude\": "))
      << unstartable.error().Message();
}

TEST_F(AgentAdapterTest, IdentityAndCapabilities) {
  EXPECT_EQ(adapter_.ID(), "claude-code");
  EXPECT_EQ(adapter_.BinaryName(), "claude");
  framework::Capabilities caps = adapter_.Capabilities();
  EXPECT_TRUE(caps.Streaming);
  EXPECT_TRUE(caps.Tools);
  EXPECT_TRUE(caps.Vision);
  EXPECT_EQ(caps.MaxTokens, 200000);
  struct Row {
    const char* key;
    bool supported;
    const char* native;
    const char* fallback;
  };
  // The order of the rows is part of the check, since they are compared with the slots by
  // position. The single unsupported tool has no native name and carries a fallback instead.
  const std::vector<Row> rows = {
      {"ask_user", true, "AskUserQuestion", ""},
      {"read_file", true, "Read", ""},
      {"edit_file", true, "Edit/Write", ""},
      {"search_files", true, "Glob/Grep", ""},
      {"run_shell", true, "Bash", ""},
      {"web_search", true, "WebSearch", ""},
      {"view_image", true, "attachment", ""},
      {"generate_image", false, "", "use_mcp_or_external_tool"},
      {"delegate_agent", true, "Task", ""},
      {"manage_plan", true, "Task/Todo tools", ""},
      {"read_mcp_resource", true, "ReadMcpResourceTool", ""},
  };
  // Has to be fatal: with fewer slots than rows the loop below would read past the end.
  ASSERT_EQ(rows.size(), caps.ToolCapabilities.Slots.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const framework::ToolCapability& slot = caps.ToolCapabilities.Slots[i];
    EXPECT_EQ(slot, (framework::ToolCapability{
                        {rows[i].key}, rows[i].supported, rows[i].native, rows[i].fallback, ""}))
        << rows[i].key;
  }
}

TEST_F(AgentAdapterTest, MCPConfigPathFollowsTheClaudeHome) {
  EXPECT_EQ(adapter_.Capabilities().MCPConfigPath, home_.home() + "/.claude/.mcp.json");
  // The same adapter object now gives another path, so the path is worked out from the environment
  // at each call and not stored at construction.
  env_.Set("ZOLVANE_CLAUDE_HOME", "/elsewhere/claude");
  EXPECT_EQ(adapter_.Capabilities().MCPConfigPath, "/elsewhere/claude/.mcp.json");
  // An empty override counts as unset. With both home variables empty as well there is no folder
  // to build on, and the path is empty instead of relative.
  env_.Set("ZOLVANE_CLAUDE_HOME", "");
  env_.Set("HOME", "");
  env_.Set("USERPROFILE", "");
  EXPECT_EQ(adapter_.Capabilities().MCPConfigPath, "");
}

TEST(MergeEnvironment, OneEntryPerNameTheLaterWinning) {
  // Overridden names lose their old place: A=1 and B=2 are dropped, C=3 stays in front, and the
  // extra entries follow in their own order.
  EXPECT_EQ(framework::MergeEnvironment({"A=1", "B=2", "C=3"}, {"B=x", "D=4", "A=y"}),
            (std::vector<std::string>{"C=3", "B=x", "D=4", "A=y"}));
  EXPECT_EQ(framework::MergeEnvironment({"A=1"}, {}), std::vector<std::string>{"A=1"});
  // Duplicates inside the base list are reduced to the last one too. Names are case-sensitive, so
  // a=3 does not replace A=2.
  EXPECT_EQ(framework::MergeEnvironment({"A=1", "A=2"}, {"a=3"}),
            (std::vector<std::string>{"A=2", "a=3"}));
}

}  // namespace
}  // namespace zv::claude_code
