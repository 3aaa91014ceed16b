/*
 * Checks how a run's agent events become terminal text or JSON lines, and which exit code the run
 * ends with. PlayedAdapter sends prepared events from its own thread through an event queue, Run
 * consumes them, and Play gathers the result with both output streams. The clock is fixed, so
 * timestamps can be compared exactly. The later tests cover runs that fail to start, run out of
 * time or are interrupted.
 */
#include "commands/runcmd/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/io/writer.h"

namespace zv::runcmd {
namespace {

// An adapter that plays a fixed list of events, or waits for the run's
// context to end first (then reports "done" with 0, as an agent killed by
// its runner would be reported).
class PlayedAdapter : public framework::AgentAdapter {
 public:
  std::vector<framework::Event> events;
  bool wait_for_end = false;
  // When set, Stream returns it before any queue or thread exists, which plays an agent that could
  // not be started.
  zv::Error start_error;
  // The last request received, stored even when the start then fails.
  framework::InvokeRequest seen;

  framework::Capabilities Capabilities() const override { return {}; }
  std::string ID() const override { return "played"; }
  Result<framework::InvokeResponse> Invoke(const ctx::Context&,
                                           const framework::InvokeRequest&) override {
    return zv::Error::New("not supported");
  }
  Result<framework::EventReceiver> Stream(const ctx::Context& ctx,
                                          const framework::InvokeRequest& req) override {
    seen = req;
    if (start_error) return start_error;
    auto [tx, rx] = framework::NewEventQueue();
    // The events and the flag are copied, and the context is captured by value, because the thread
    // goes on after Stream has returned and must not read the adapter's members.
    std::vector<framework::Event> evs = events;
    bool wait = wait_for_end;
    // The receiver takes over the thread, so nothing here joins it.
    rx.AdoptProducer(std::thread([tx, evs, wait, ctx] {
      for (const auto& e : evs) tx.Send(e);
      if (wait) {
        while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Reports 0 although the run was cut short, so a timeout or interrupt that trusted this
        // code would look like success.
        tx.Send({"done", "", "", 0});
      }
      // Closing marks the end of the events; a reader would otherwise keep waiting when no "done"
      // was sent.
      tx.Close();
    }));
    return rx;
  }
};

struct Outcome {
  RunResult result;
  std::string out, err;
};

// Runs the adapter with one fixed set of names, so tests vary only the mode, quietness, timeout
// and context. A zero timeout sets no limit.
Outcome Play(PlayedAdapter& a, render::Mode mode, bool quiet = false,
             std::chrono::nanoseconds timeout = {}, const ctx::Context& ctx = ctx::Context::Background()) {
  io::StringWriter out, err;
  RunOptions o;
  o.Request.Prompt = "go";
  o.Mode = mode;
  o.Quiet = quiet;
  o.Stdout = &out;
  o.Stderr = &err;
  o.Timeout = timeout;
  o.Skill = "notes";
  o.Kit = "acme";
  o.Adapter = "played";
  o.EnvStatus = "ok";
  // 1767225600123 milliseconds after the epoch is 2026-01-01T00:00:00.123Z, the timestamp the JSON
  // tests expect.
  o.Now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123)); };
  RunResult r = Run(ctx, a, o);
  return {r, out.str(), err.str()};
}

const std::vector<framework::Event> kTalk = {
    {"stdout", "stdout", "hello <b>\n", 0},
    {"stderr", "stderr", "warn\n", 0},
    {"error", "", "tool broke", 0},
    {"done", "", "", 7},
};

// The error event is printed but does not decide the exit code; the 7 from "done" does. Quiet
// drops the opening and closing lines, yet keeps the agent's standard error and the error event.
TEST(RunStreamTest, TextModeRelaysBothStreamsAndReportsTheCode) {
  PlayedAdapter a;
  a.events = kTalk;
  Outcome o = Play(a, render::Mode::Plain);
  EXPECT_EQ(o.result.ExitCode, 7);
  EXPECT_EQ(o.out, "hello <b>\n");
  EXPECT_EQ(o.err, "[i] running acme/notes via played\nwarn\n[X] tool broke\n[X] exited with code 7\n");
  EXPECT_EQ(a.seen.Prompt, "go");
  Outcome quiet = Play(a, render::Mode::Pretty, true);
  EXPECT_EQ(quiet.err, "warn\n[X] tool broke\n");
}

TEST(RunStreamTest, JsonModeWritesOnlyEvents) {
  PlayedAdapter a;
  a.events = kTalk;
  Outcome o = Play(a, render::Mode::JSON);
  EXPECT_EQ(o.err, "");
  const std::string ts = "\"ts\":\"2026-01-01T00:00:00.123Z\"";
  EXPECT_EQ(o.out,
            "{\"schema\":\"v1\",\"event\":\"start\"," + ts +
                ",\"skill\":\"notes\",\"kit\":\"acme\",\"adapter\":\"played\"}\n"
                "{\"schema\":\"v1\",\"event\":\"env_activate\"," + ts +
                ",\"skill\":\"notes\",\"kit\":\"acme\",\"status\":\"ok\"}\n"
                "{\"schema\":\"v1\",\"event\":\"chunk\"," + ts +
                ",\"stream\":\"stdout\",\"data\":\"hello \\u003cb\\u003e\\n\"}\n"
                "{\"schema\":\"v1\",\"event\":\"chunk\"," + ts +
                ",\"stream\":\"stderr\",\"data\":\"warn\\n\"}\n"
                "{\"schema\":\"v1\",\"event\":\"error\"," + ts + ",\"error\":\"tool broke\"}\n"
                "{\"schema\":\"v1\",\"event\":\"end\"," + ts + ",\"exit_code\":7}\n");
}

// A stream that closes without "done" counts as exit code 0, but its end event leaves out
// exit_code because the agent reported none.
TEST(RunStreamTest, NoDoneIsSuccessAndTheEndCarriesNothing) {
  PlayedAdapter a;
  Outcome text = Play(a, render::Mode::Plain);
  EXPECT_EQ(text.result.ExitCode, 0);
  EXPECT_EQ(text.err, "[i] running acme/notes via played\n[OK] done\n");
  Outcome json = Play(a, render::Mode::JSON);
  EXPECT_NE(json.out.find("{\"schema\":\"v1\",\"event\":\"end\",\"ts\":\"2026-01-01T00:00:00.123Z\"}\n"),
            std::string::npos)
      << json.out;
}

TEST(RunStreamTest, AStartFailureIsMappedAndEnded) {
  PlayedAdapter a;
  a.start_error = zv::Error::New("claude-code: backend missing");
  io::StringWriter out, err;
  RunOptions o;
  o.Mode = render::Mode::JSON;
  o.Stdout = &out;
  o.Stderr = &err;
  // The caller chooses the code for a start failure, and the same 4 must appear in the result and
  // in the end event.
  o.MapExitCode = [](const zv::Error&) { return 4; };
  RunResult r = runcmd::Run(ctx::Context::Background(), a, o);
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(r.Err.Message(), "claude-code: backend missing");
  EXPECT_NE(out.str().find("\"event\":\"error\""), std::string::npos);
  EXPECT_NE(out.str().find("\"event\":\"end\""), std::string::npos);
  EXPECT_NE(out.str().find("\"exit_code\":4"), std::string::npos);
  // Without writers the run is refused with code 1, before the adapter's start error can come up.
  RunOptions missing;
  r = runcmd::Run(ctx::Context::Background(), a, missing);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err.Message(), "run: Stdout and Stderr are required");
}

// The run's own reason for ending outranks whatever the agent reports: 1 for a timeout despite the
// adapter's 0, and 3 for an interrupt despite its 5.
TEST(RunStreamTest, TimeoutExitsOneAndInterruptThree) {
  PlayedAdapter a;
  a.wait_for_end = true;
  Outcome t = Play(a, render::Mode::Plain, false, std::chrono::milliseconds(20));
  EXPECT_TRUE(t.result.TimedOut);
  EXPECT_EQ(t.result.ExitCode, 1);
  EXPECT_TRUE(t.err.ends_with("[!] timeout exceeded (20ms)\n")) << t.err;
  // The agent has reported 5 and waits for the run to end it: an
  // interrupt still exits 3.
  a.events = {{"done", "", "", 5}};
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  // The cancel may land before or during the run; the adapter waits for the context to end, so the
  // outcome is the same either way.
  std::thread interrupt([&] { c.cancel(); });
  Outcome i = Play(a, render::Mode::JSON, false, {}, c.ctx);
  // Joined before the thread object goes out of scope, since destroying a joinable std::thread
  // terminates the program.
  interrupt.join();
  EXPECT_TRUE(i.result.Interrupted);
  EXPECT_EQ(i.result.ExitCode, 3);
  EXPECT_NE(i.out.find("\"exit_code\":3,\"interrupted\":true}"), std::string::npos) << i.out;
}

}  // namespace
}  // namespace zv::runcmd
