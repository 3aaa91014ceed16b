/*
 * Runs small shell scripts through Supervise and SuperviseCollect and checks the exact events that
 * reach the caller's sink. The sink is a queue that the test reads until it is closed, so a
 * drained queue also means the run has finished reporting. The thread handed back must still be
 * joined, by Started for Supervise and by hand for SuperviseCollect. Where processes have to be
 * ended, the scripts write pid files, and the tests use them to check what is still alive.
 */
#include "platform/procx/supervise.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/errors/error.h"
#include "support/agent_standins.h"
#include "support/testenv.h"

namespace zv::procx {
namespace {

using zv::testing::GoneWithin;
using zv::testing::ReadPid;
using zv::testing::TempDir;
using zv::testing::WriteScript;

// The caller's side of a run: an unbounded queue read by the test.
class Collector : public AgentEventSink {
 public:
  // Does not wait for room and does not refuse, so a slow test cannot hold the run back. The
  // context is ignored because there is nothing to wait for.
  bool Send(AgentEvent e, const ctx::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(e));
    cv_.notify_all();
    return true;
  }
  // Closing only sets a flag: events still queued stay readable, and the notify wakes a reader
  // waiting on an empty queue.
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next event; none once closed and drained.
  std::optional<AgentEvent> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers events sent before the wait began as well as spurious wakeups.
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    AgentEvent e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AgentEvent> items_;
  bool closed_ = false;
};

// Every stdout line passes as an event; a line "bad" is a protocol error.
class PassDecoder : public LineDecoder {
 public:
  // Adds a "\n" to each line it passes on, so a last line the script left open shows up with one
  // too.
  void Decode(std::string_view line, std::vector<AgentEvent>& out, DecodeState& st) override {
    // Only records the error and adds no event; the lines after it are still decoded, which the
    // protocol test relies on.
    if (line == "bad") {
      st.Protocol("t: malformed");
      return;
    }
    out.push_back({"stdout", "stdout", std::string(line) + "\n", 0});
  }
};

// The prefix and the label show up in read errors, as in "t: read streaming-json output: line
// longer than 16 MiB".
SuperviseSpec Spec(const std::string& program) {
  SuperviseSpec s;
  s.program = program;
  s.prefix = "t";
  s.stdout_label = "streaming-json";
  s.decoder = std::make_shared<PassDecoder>();
  return s;
}

// Blocks until the run closes the sink, not just until the queue is empty, so the result is the
// complete rest of the run.
std::vector<AgentEvent> All(Collector& c) {
  std::vector<AgentEvent> out;
  while (auto e = c.Next()) out.push_back(std::move(*e));
  return out;
}

// Joins on the way out of the test, also when a failed ASSERT returns early: destroying a
// std::thread that is still joinable calls std::terminate.
struct Started {
  std::shared_ptr<Collector> sink = std::make_shared<Collector>();
  std::thread coordinator;
  ~Started() {
    if (coordinator.joinable()) coordinator.join();
  }
};

// Returns void because the ASSERT macros need it, so the thread goes out through run.
void Start(Started& run, const ctx::Context& ctx, SuperviseSpec spec) {
  Result<std::thread> t = Supervise(ctx, std::move(spec), run.sink);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  run.coordinator = std::move(*t);
}

TEST(Supervise, LinesOfBothStreamsThenDoneWithTheExitCode) {
  TempDir dir;
  // Four line shapes on stdout: "one" ends in \r\n and loses the \r, "two" ends plainly, the next
  // line is empty, and "last" has no line end.
  const std::string p = WriteScript(dir.path(), "agent",
                                    "printf 'one\\r\\ntwo\\n\\nlast'\n"
                                    "printf 'e1\\r\\n\\n' >&2\n"
                                    "exit 3\n");
  Started run;
  Start(run, ctx::Context::Background(), Spec(p));
  std::vector<AgentEvent> out, err;
  std::vector<AgentEvent> all = All(*run.sink);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), (AgentEvent{"done", "", "", 3}));
  // How the two streams interleave is not fixed, so they are compared apart. The final "done" is
  // not of kind "stderr" and lands in out, where it is popped.
  for (const AgentEvent& e : all) (e.kind == "stderr" ? err : out).push_back(e);
  out.pop_back();
  // The decoder sees the empty line too; stderr keeps its empty line.
  EXPECT_EQ(out, (std::vector<AgentEvent>{{"stdout", "stdout", "one\n", 0},
                                          {"stdout", "stdout", "two\n", 0},
                                          {"stdout", "stdout", "\n", 0},
                                          {"stdout", "stdout", "last\n", 0}}));
  EXPECT_EQ(err, (std::vector<AgentEvent>{{"stderr", "stderr", "e1\n", 0},
                                          {"stderr", "stderr", "\n", 0}}));
}

TEST(Supervise, ProtocolErrorComesBeforeDoneAndTurnsZeroIntoOne) {
  TempDir dir;
  struct Case {
    const char* body;
    int code;
  };
  // "bad" yields no event of its own, so three remain: "ok", the error held back until the output
  // is through, and done. Exit 0 becomes 1 because of the error, while 4 already tells of a
  // failure and stays 4.
  for (const Case& c : {Case{"echo bad; echo ok; exit 0\n", 1}, Case{"echo bad; echo ok; exit 4\n", 4}}) {
    Started run;
    Start(run, ctx::Context::Background(), Spec(WriteScript(dir.path(), "agent", c.body)));
    std::vector<AgentEvent> all = All(*run.sink);
    ASSERT_EQ(all.size(), 3u) << c.body;
    EXPECT_EQ(all[0].data, "ok\n");
    EXPECT_EQ(all[1], (AgentEvent{"error", "", "t: malformed", 0}));
    EXPECT_EQ(all[2], (AgentEvent{"done", "", "", c.code}));
  }
}

TEST(Supervise, PromptOnStandardInput) {
  TempDir dir;
  // cat ends at the end of its input, so the run can finish only if standard input is closed after
  // the text. The second line has no line end; the decoder adds it.
  SuperviseSpec spec = Spec(WriteScript(dir.path(), "agent", "cat\n"));
  spec.stdin_text = "line one\nline two";
  Started run;
  Start(run, ctx::Context::Background(), std::move(spec));
  std::vector<AgentEvent> all = All(*run.sink);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].data, "line one\n");
  EXPECT_EQ(all[1].data, "line two\n");
  EXPECT_EQ(all[2].exit_code, 0);
}

TEST(Supervise, LineOverSixteenMiBIsAReadFailure) {
  TempDir dir;
  // 16 MiB of one line on the stream, then a line that must not arrive.
  const std::string flood = "head -c 16777216 /dev/zero | tr '\\0' x";
  struct Case {
    std::string body;
    std::string want;
  };
  // The line end counts: 16777216 bytes of x plus "\n" make 16777217, one over the limit. Both
  // streams are tried, since the error names the one it came from.
  for (const Case& c :
       {Case{flood + " >&2; echo >&2; echo after >&2\n", "t: read stderr: line longer than 16 MiB"},
        Case{flood + "; echo; echo after\n",
             "t: read streaming-json output: line longer than 16 MiB"}}) {
    Started run;
    Start(run, ctx::Context::Background(), Spec(WriteScript(dir.path(), "agent", c.body)));
    std::vector<AgentEvent> all = All(*run.sink);
    ASSERT_GE(all.size(), 2u);
    // Counted from the end, because other events may come before the error. The exit code of done
    // is left open here.
    EXPECT_EQ(all[all.size() - 2], (AgentEvent{"error", "", c.want, 0}));
    for (const AgentEvent& e : all) EXPECT_NE(e.data, "after\n");
    EXPECT_EQ(all.back().kind, "done");
  }
}

TEST(Supervise, LineJustUnderTheLimitArrivesWhole) {
  TempDir dir;
  // 16 MiB with its line end: the longest line accepted.
  Started run;
  // 16777215 bytes of y plus "\n" make 16777216, the size checked below, since the event keeps the
  // line end.
  Start(run, ctx::Context::Background(),
        Spec(WriteScript(dir.path(), "agent",
                         "head -c 16777215 /dev/zero | tr '\\0' y >&2; echo >&2\n")));
  std::vector<AgentEvent> all = All(*run.sink);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].data.size(), 16777216u);
  EXPECT_EQ(all[1], (AgentEvent{"done", "", "", 0}));
}

TEST(Supervise, CancelEndsTheWholeGroupAndDoneComesLast) {
  TempDir dir;
  const std::string pidfile = dir.Join("grandchild.pid");
  // The pid is written before "started" is printed, so once the test has read that event the file
  // is complete. The wait keeps the script running while the test cancels.
  const std::string p =
      WriteScript(dir.path(), "agent",
                  "sleep 1000 &\necho $! > " + pidfile + "\necho started\necho bad\nwait\n");
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  Started run;
  Start(run, c.ctx, Spec(p));
  std::optional<AgentEvent> first = run.sink->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "started\n");
  const int grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  c.cancel();
  std::vector<AgentEvent> rest = All(*run.sink);
  ASSERT_FALSE(rest.empty());
  // No closing error after a cancellation, though a protocol error was
  // recorded; the run ended by the termination carries 1.
  EXPECT_EQ(rest.back(), (AgentEvent{"done", "", "", 1}));
  for (const AgentEvent& e : rest) EXPECT_NE(e.kind, "error");
  // The sleeper is a child of the script, so its end shows that the termination reached past the
  // direct child.
  EXPECT_TRUE(GoneWithin(grandchild));
}

TEST(Supervise, DescendantOutsideTheGroupHoldingThePipesTimesOutTheReaders) {
  TempDir dir;
  const std::string pidfile = dir.Join("escaped.pid");
  // Both drain styles must give the same three events.
  for (DrainStyle style : {DrainStyle::kOneGrace, DrainStyle::kTwoGraces}) {
    // setsid puts the sleeper in a group of its own, out of the run's reach,
    // with the run's stdout and stderr still open.
    SuperviseSpec spec = Spec(WriteScript(
        dir.path(), "agent", "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 1000' &\n"
                             "while [ ! -s " + pidfile + " ]; do :; done\necho hi\nexit 0\n"));
    spec.drain = style;
    Started run;
    Start(run, ctx::Context::Background(), std::move(spec));
    std::vector<AgentEvent> all = All(*run.sink);
    // The sleeper is killed and its file removed before the size check. A failed check then leaves
    // no process behind, and the second round's loop does not take the first round's file for its
    // own.
    const int escaped = ReadPid(pidfile);
    ASSERT_GT(escaped, 0);
    ::kill(escaped, SIGKILL);
    ::unlink(pidfile.c_str());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].data, "hi\n");
    EXPECT_EQ(all[1], (AgentEvent{"error", "", "t: timed out stopping output readers", 0}));
    // The script exited with 0; the reader timeout turns that into 1, as a protocol error does.
    EXPECT_EQ(all[2], (AgentEvent{"done", "", "", 1}));
  }
}

TEST(Supervise, GrandchildInTheGroupIsEndedWhenTheChildExits) {
  TempDir dir;
  const std::string pidfile = dir.Join("grandchild.pid");
  // The grandchild keeps both pipes open; it is in the group, so the kill
  // after the child's exit ends it and the readers see the end.
  Started run;
  Start(run, ctx::Context::Background(),
        Spec(WriteScript(dir.path(), "agent",
                         "sleep 1000 &\necho $! > " + pidfile + "\necho hi\nexit 0\n")));
  std::vector<AgentEvent> all = All(*run.sink);
  ASSERT_EQ(all.size(), 2u);
  // Ending a leftover grandchild is no failure: there is no error event and the script's 0 stays.
  EXPECT_EQ(all[1], (AgentEvent{"done", "", "", 0}));
  EXPECT_TRUE(GoneWithin(ReadPid(pidfile)));
}

TEST(Supervise, StartFailures) {
  TempDir dir;
  std::shared_ptr<Collector> sink = std::make_shared<Collector>();
  SuperviseSpec missing = Spec(dir.Join("nope"));
  // A failed start is reported through the returned Result, so the sink is not read in this test.
  Result<std::thread> r = Supervise(ctx::Context::Background(), missing, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrProgramMissing())) << r.error().Message();

  // A context cancelled first: nothing is started.
  const std::string marker = dir.Join("ran");
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  SuperviseSpec spec = Spec(WriteScript(dir.path(), "agent", "touch " + marker + "\n"));
  // Builds the returned error from the cause. The message check below shows that the cause is the
  // context's own error.
  spec.classify_start = [](const Error& cause) { return Errorf("t: start x: {}", cause); };
  r = Supervise(c.ctx, spec, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "t: start x: " + c.ctx.Err().Message());
  // access returns 0 for a file that exists, so another value means the script's touch did not
  // run.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(SuperviseCollect, WholeOutputAfterTheExit) {
  TempDir dir;
  struct Case {
    std::string body;
    std::vector<AgentEvent> want;
  };
  // Each stream comes as one event, stdout first, with the bytes as written: "a\nb" is neither
  // split nor given a line end. A silent stream gives no event, so "exit 0" leaves only done. The
  // last script prints its arguments, which shows that spaces, a newline and quotes arrive
  // unsplit.
  const std::vector<Case> cases = {
      {"exit 0\n", {{"done", "", "", 0}}},
      {"printf 'a\\nb'; printf 'e\\n' >&2; exit 2\n",
       {{"stdout", "stdout", "a\nb", 0}, {"stderr", "stderr", "e\n", 0}, {"done", "", "", 2}}},
      {"printf '%s' \"$1|$2|$3\"\n", {{"stdout", "stdout", "x|y|two words\n\"q\"", 0},
                                      {"done", "", "", 0}}},
  };
  for (const Case& c : cases) {
    CollectSpec spec;
    spec.program = WriteScript(dir.path(), "dsh", c.body);
    spec.args = {"x", "y", "two words\n\"q\""};
    spec.prefix = "dsh";
    auto sink = std::make_shared<Collector>();
    Result<std::thread> t = SuperviseCollect(ctx::Context::Background(), spec, sink);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(All(*sink), c.want) << c.body;
    t->join();
  }
}

TEST(SuperviseCollect, OutputOverTheCapIsCutAndNamed) {
  TempDir dir;
  CollectSpec spec;
  spec.program = WriteScript(dir.path(), "dsh", "head -c 5000 /dev/zero | tr '\\0' z\n");
  spec.prefix = "dsh";
  // Of the 5000 bytes 1000 are kept. The cut is told in a stderr event although the script wrote
  // nothing there, and the exit code stays 0.
  spec.cap = 1000;
  auto sink = std::make_shared<Collector>();
  Result<std::thread> t = SuperviseCollect(ctx::Context::Background(), spec, sink);
  ASSERT_TRUE(t.ok());
  std::vector<AgentEvent> all = All(*sink);
  t->join();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].data, std::string(1000, 'z'));
  EXPECT_EQ(all[1], (AgentEvent{"stderr", "stderr", "dsh: standard output cut at 1000 bytes\n", 0}));
  EXPECT_EQ(all[2].exit_code, 0);
}

TEST(SuperviseCollect, CancelKillsTheTreeAndKeepsWhatWasWritten) {
  TempDir dir;
  const std::string pidfile = dir.Join("grandchild.pid");
  CollectSpec spec;
  spec.program = WriteScript(dir.path(), "dsh",
                             "echo early\nsleep 1000 &\necho $! > " + pidfile + "\nwait\n");
  spec.prefix = "dsh";
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  auto sink = std::make_shared<Collector>();
  Result<std::thread> t = SuperviseCollect(c.ctx, spec, sink);
  ASSERT_TRUE(t.ok());
  // The shell creates the file before echo writes into it, so its appearance is not enough; the
  // loop below waits until a pid can be read. By then "early" has been written as well.
  ASSERT_TRUE(zv::testing::AppearsWithin(pidfile));
  while (ReadPid(pidfile) == 0) std::this_thread::yield();
  const int grandchild = ReadPid(pidfile);
  c.cancel();
  std::vector<AgentEvent> all = All(*sink);
  t->join();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (AgentEvent{"stdout", "stdout", "early\n", 0}));
  EXPECT_EQ(all[1], (AgentEvent{"done", "", "", 1}));
  EXPECT_TRUE(GoneWithin(grandchild));
}

}  // namespace
}  // namespace zv::procx
