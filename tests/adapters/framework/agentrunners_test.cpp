// The five agent runners against stand-in programs: what each program is
// given, the life of the prompt file, cancellation of the whole tree, and
// the failures before anything runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <memory>

#include "adapters/cursor/installable.h"
#include "adapters/dsh/runner.h"
#include "adapters/framework/agentrun.h"
#include "adapters/framework/registry.h"
#include "adapters/grok/runner.h"
#include "adapters/omp/runner.h"
#include "adapters/opencode/runner.h"
#include "base/strutil/strutil.h"
#include "support/agent_standins.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::GoneWithin;
using zv::testing::ReadFile;
using zv::testing::ReadPid;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteScript;

// One row per agent: how to stand in for its program and what the run should then look like. The
// id is also the prefix of the runner's errors, part of its prompt file's name and its key in the
// registry. A row with neither prompt_file nor prompt_stdin, as for dsh, passes the prompt as an
// argument.
struct Runner {
  const char* id;
  const char* program;  // the stand-in's name
  const char* variable;
  // The arguments expected for prompt file P and folder C.
  std::function<std::vector<std::string>(const std::string& p, const std::string& c)> args;
  bool prompt_file;    // the prompt travels in a file (else stdin or argv)
  bool prompt_stdin;   // Cursor
  bool lines;          // output decoded line by line
  bool done_may_be_lost_after_cancel;
  std::function<std::shared_ptr<AgentAdapter>()> make;
};

// The line break, quotes and $HOME are there to expose a runner that lets a shell interpret the
// prompt.
const std::string kPrompt = "Do the thing.\nWith \"quotes\" and $HOME.";

const std::vector<Runner>& Runners() {
  // The four booleans of a row are positional: prompt_file, prompt_stdin, lines,
  // done_may_be_lost_after_cancel. Cursor's false, true, true, false means a prompt on stdin,
  // output read by lines and a done event that must arrive after a cancel.
  static const std::vector<Runner> all = {
      {"cursor", "agent", "ZOLVANE_CURSOR_BIN",
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"-p", "--output-format", "stream-json",
                                         "--stream-partial-output"};
       },
       false, true, true, false, [] { return std::make_shared<cursor::Adapter>(); }},
      {"omp", "omp", "ZOLVANE_OMP_BIN",
       [](const std::string& p, const std::string& c) {
         return std::vector<std::string>{"-p", "--mode", "json", "--no-session", "--cwd", c, "@" + p};
       },
       true, false, true, false, [] { return std::make_shared<omp::Adapter>(); }},
      {"opencode", "opencode", "ZOLVANE_OPENCODE_BIN",
       [](const std::string& p, const std::string&) {
         return std::vector<std::string>{"run", "--format", "json",
                                         "Follow the instructions in the attached file.", "--file",
                                         p};
       },
       true, false, true, false, [] { return std::make_shared<opencode::Adapter>(); }},
      {"grok", "grok", "ZOLVANE_GROK_BIN",
       [](const std::string& p, const std::string& c) {
         return std::vector<std::string>{"--no-auto-update", "--prompt-file", p, "--output-format",
                                         "streaming-json",   "--cwd",         c};
       },
       true, false, true, true, [] { return std::make_shared<grok::AgentAdapter>(); }},
      {"dsh", "dsh", "ZOLVANE_DSH_BIN",
       [](const std::string&, const std::string&) {
         return std::vector<std::string>{"--profile", "headless", kPrompt};
       },
       false, false, false, false, [] { return std::make_shared<dsh::AgentAdapter>(); }},
  };
  return all;
}

// Blocks until the stream ends. The tests look for leftover prompt files right after it without
// waiting, so a runner has to remove its file before it ends the stream.
std::vector<Event> ReadAll(const EventReceiver& r) {
  std::vector<Event> out;
  while (auto e = r.Receive()) out.push_back(std::move(*e));
  return out;
}

// The text a\nb\n splits into a, b and an empty string, and that last one is dropped. Only one is
// dropped, so empty lines before it still count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out = strutil::Split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Names in dir that look like prompt files.
std::vector<std::string> PromptFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).find("-prompt-") != std::string::npos) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

class AgentRunnerStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TMPDIR", tmp_.path());
    // OpenCode's arguments depend on its major version: fixed here, so the
    // stand-in is not asked for --version.
    env_.Set("ZOLVANE_OPENCODE_MAJOR", "1");
    env_.Unset("ZOLVANE_OPENCODE_MODEL");
    env_.Unset("ZOLVANE_OPENCODE_AGENT");
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    start_cwd_ = buf;
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
  }
  // Runs before the members are destroyed, so the process has left the working folder by the time
  // work_ goes.
  void TearDown() override { ASSERT_EQ(::chdir(start_cwd_.c_str()), 0); }

  std::string Install(const Runner& r, const std::string& body) {
    std::string path = WriteScript(bin_.path(), r.program, body);
    env_.Set(r.variable, path);
    return path;
  }

  ScopedHome home_;
  TempDir tmp_, bin_, rec_, work_;
  ScopedEnv env_;
  std::string cwd_, start_cwd_;
};

TEST_F(AgentRunnerStandIns, ProgramGetsItsArgumentsAndThePromptFileLivesAsLongAsTheRun) {
  for (const Runner& r : Runners()) {
    SCOPED_TRACE(r.id);
    const std::string rec = rec_.Join(r.id);
    ASSERT_EQ(::mkdir(rec.c_str(), 0700), 0);
    // The script records its arguments, then strips a leading @ from each (OMP's form) to find the
    // prompt file and copy its mode, text and path, which can only be done while the run lasts.
    // Its cat reads stdin to the end, so a runner that left stdin open would hang here.
    Install(r, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + rec + "/argv; done\n"
               "for a in \"$@\"; do p=\"${a#@}\"; case \"$p\" in *-prompt-*.md)\n"
               "  stat -c %a \"$p\" > " + rec + "/mode; cat \"$p\" > " + rec + "/prompt\n"
               "  printf '%s' \"$p\" > " + rec + "/path;; esac; done\n"
               "cat > " + rec + "/stdin\npwd > " + rec + "/cwd\n"
               "echo '{\"type\":\"result\",\"result\":\"ok\"}'\n");
    Result<EventReceiver> run = r.make()->Stream(ctx::Context::Background(), {kPrompt, {}, {}});
    ASSERT_TRUE(run.ok()) << run.error().Message();
    std::vector<Event> events = ReadAll(*run);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Event{"done", "", "", 0}));

    std::string prompt_path;
    if (r.prompt_file) {
      prompt_path = ReadFile(rec + "/path");
      EXPECT_EQ(prompt_path.rfind(tmp_.path() + "/zolvane-" + std::string(r.id) + "-prompt-", 0),
                0u)
          << prompt_path;
      EXPECT_TRUE(strutil::HasSuffix(prompt_path, ".md"));
      EXPECT_EQ(ReadFile(rec + "/mode"), "600\n");
      EXPECT_EQ(ReadFile(rec + "/prompt"), kPrompt);
      EXPECT_NE(::access(prompt_path.c_str(), F_OK), 0) << "prompt file left after the run";
    }
    // Both sides are split into lines because a prompt passed as an argument has a line break in
    // it: the three arguments of dsh are compared as four lines.
    EXPECT_EQ(Lines(ReadFile(rec + "/argv")), Lines(strutil::Join(r.args(prompt_path, cwd_), "\n")));
    // A runner that sends nothing must still give the program an empty stdin, not the test's own.
    EXPECT_EQ(ReadFile(rec + "/stdin"), r.prompt_stdin ? kPrompt : "");
    EXPECT_EQ(ReadFile(rec + "/cwd"), cwd_ + "\n");
    EXPECT_TRUE(PromptFiles(tmp_.path()).empty());
  }
}

TEST_F(AgentRunnerStandIns, CancelEndsTheProgramAndItsGrandchild) {
  for (const Runner& r : Runners()) {
    SCOPED_TRACE(r.id);
    const std::string pids = rec_.Join(std::string(r.id) + ".pids");
    // $$ is the shell and $! the sleep it started. The ids are written to a .tmp file and renamed,
    // so the test never reads half a line, and wait keeps the shell alive until the cancel. The
    // sleep also inherits the output pipe, so ending the shell alone would leave that pipe open.
    Install(r, "sleep 1000 &\necho \"$$ $!\" > " + pids + ".tmp\nmv " + pids + ".tmp " + pids +
                   "\necho '{\"type\":\"result\",\"result\":\"x\"}'\nwait\n");
    ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
    Result<EventReceiver> run = r.make()->Stream(c.ctx, {"p", {}, {}});
    ASSERT_TRUE(run.ok()) << run.error().Message();
    // Cancelling before both processes exist would prove nothing about ending them.
    ASSERT_TRUE(zv::testing::AppearsWithin(pids));
    std::string both = ReadFile(pids);
    std::vector<std::string> ids = strutil::Split(strutil::TrimSpace(both), " ");
    ASSERT_EQ(ids.size(), 2u) << both;
    c.cancel();
    std::vector<Event> events = ReadAll(*run);
    for (const Event& e : events) EXPECT_NE(e.Kind, "error") << e.Data;
    if (!r.done_may_be_lost_after_cancel) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), (Event{"done", "", "", 1}));
    } else if (!events.empty() && events.back().Kind == "done") {
      // Grok's closing hand-overs give way to the cancellation: "done" may
      // be lost, but when it comes it is last and carries 1.
      EXPECT_EQ(events.back(), (Event{"done", "", "", 1}));
    }
    // Checked with a time allowance, since a killed process can take a moment to disappear.
    for (const std::string& id : ids) EXPECT_TRUE(GoneWithin(std::stoi(id))) << id;
    EXPECT_TRUE(PromptFiles(tmp_.path()).empty());
  }
}

TEST_F(AgentRunnerStandIns, OverlongLineEndsTheOutputWithAReadFailure) {
  for (const Runner& r : Runners()) {
    if (!r.lines) continue;
    SCOPED_TRACE(r.id);
    // The program outlives the closed pipe (SIGPIPE ignored) and exits 0:
    // the read failure alone makes the run fail.
    Install(r, "trap '' PIPE\nhead -c 17825792 /dev/zero | tr '\\0' x; echo\n"
               "echo '{\"type\":\"late\"}'\nexit 0\n");
    Result<EventReceiver> run = r.make()->Stream(ctx::Context::Background(), {"p", {}, {}});
    ASSERT_TRUE(run.ok()) << run.error().Message();
    // The stand-in's own complaints about the closed pipe are its stderr.
    std::vector<Event> events;
    for (Event& e : ReadAll(*run))
      if (e.Kind != "stderr") events.push_back(std::move(e));
    // The late line must not turn up: reading stops for good at the overlong line.
    ASSERT_EQ(events.size(), 2u);
    const std::string what = std::string(r.id) == "cursor" ? "stream-json" : "streaming-json";
    EXPECT_EQ(events[0], (Event{"error", "",
                                std::string(r.id) + ": read " + what +
                                    " output: line longer than 16 MiB",
                                0}));
    EXPECT_EQ(events[1], (Event{"done", "", "", 1}));
  }
}

TEST_F(AgentRunnerStandIns, RejectedOverrideFailsBeforeAnythingIsWritten) {
  for (const Runner& r : Runners()) {
    SCOPED_TRACE(r.id);
    env_.Set(r.variable, "../x");
    Result<EventReceiver> run = r.make()->Stream(ctx::Context::Background(), {"p", {}, {}});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().Message(), std::string(r.id) + ": backend missing: " + r.variable +
                                         " rejected: traversal sequence not allowed");
    EXPECT_TRUE(PromptFiles(tmp_.path()).empty());
    env_.Unset(r.variable);
  }
}

TEST_F(AgentRunnerStandIns, ProgramGoneAtTheStartIsABackendMissing) {
  const std::string gone = bin_.Join("gone");
  struct Case {
    std::shared_ptr<AgentAdapter> runner;
    std::string prefix;
  };
  // The path goes straight to the constructor, so the missing program is not caught by resolving a
  // name and only comes to light at the start. The reason that follows each prefix is not
  // compared. If a prompt file was written by then, the failed start has to take it away too.
  const std::vector<Case> cases = {
      {std::make_shared<cursor::Adapter>(gone, std::vector<std::string>{}),
       "cursor: backend missing: resolved executable \"" + gone + "\" disappeared before start: "},
      {std::make_shared<omp::Adapter>(gone, std::vector<std::string>{}),
       "omp: backend missing: " + gone + " ("},
      {std::make_shared<opencode::Adapter>(gone, std::vector<std::string>{}),
       "opencode: backend missing: " + gone + " ("},
      {std::make_shared<grok::AgentAdapter>(gone, std::vector<std::string>{}),
       "grok: backend missing: resolved executable \"" + gone + "\" disappeared before start: "},
  };
  for (const Case& c : cases) {
    Result<EventReceiver> run = c.runner->Stream(ctx::Context::Background(), {"p", {}, {}});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().Message().rfind(c.prefix, 0), 0u) << run.error().Message();
    EXPECT_TRUE(PromptFiles(tmp_.path()).empty()) << c.prefix;
  }
}

TEST_F(AgentRunnerStandIns, InvokeStartsNothing) {
  for (const Runner& r : Runners()) {
    // The script's only act is to create this file, so its absence shows that the program was not
    // run.
    const std::string marker = rec_.Join(std::string(r.id) + ".ran");
    Install(r, "touch " + marker + "\n");
    Result<InvokeResponse> got = r.make()->Invoke(ctx::Context::Background(), {"p", {}, {}});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errors::Is(got.error(), ErrInvokeNotSupported())) << r.id;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << r.id;
  }
}

TEST_F(AgentRunnerStandIns, EachIsRegisteredUnderItsId) {
  for (const Runner& r : Runners()) {
    std::shared_ptr<AgentAdapter> a = DefaultRegistry().GetAdapter(r.id);
    ASSERT_NE(a, nullptr) << r.id;
    EXPECT_EQ(a->ID(), r.id);
    auto named = std::dynamic_pointer_cast<BinaryResolverAdapter>(a);
    ASSERT_NE(named, nullptr) << r.id;
    EXPECT_EQ(named->BinaryName(), r.program);
  }
}

}  // namespace
}  // namespace zv::framework
