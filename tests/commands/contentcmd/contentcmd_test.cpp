/*
 * Drives the real zv program as a child process through publishing, queueing, running the queue
 * and the scheduler daemon. Each test has its own temporary home, and runs within a test share it,
 * so a post queued by one call is found by the next through the queue file. A local HTTP server
 * takes the place of the webhook and records what was sent. Results are judged by exit code, by
 * which stream the text went to and by the requests received, and the webhook's secret part must
 * not show up in errors or listings.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "support/registry_standin.h"
#include "support/spawned_zv.h"
#include "support/testenv.h"

namespace zv::contentcmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::RegistryStandin;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;
using zv::testing::TempDir;

// The last segment is a marker for the secret part of a webhook address; tests search the output
// for it to prove that it was masked.
constexpr const char* kHookPath = "/api/webhooks/77/t0ps3cret";

class ContentCmd : public ::testing::Test {
 protected:
  // Every run gets the same folder, so state in the queue file carries over from call to call
  // within a test, but not between tests.
  RunResult Zv(std::vector<std::string> args, RunOptions opts = {}) { return RunZv(tmp_.path(), args, opts); }
  std::string Home() const { return tmp_.path() + "/.zolvane"; }
  std::string QueuePath() const { return Home() + "/content/queue.json"; }
  // Unwraps the "data" member of the JSON envelope. It returns a value, so it can't use ASSERT; on
  // bad JSON it records a failure and returns an empty value, and callers may then see missing
  // keys.
  static json::Value Data(const RunResult& r) {
    auto v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    if (!v.ok()) return {};
    const json::Value* d = v->Get("data");
    return d ? *d : json::Value();
  }
  TempDir tmp_;
};

TEST_F(ContentCmd, DryRunValidatesFirst) {
  // A dry run still needs a webhook address: without one, validation fails with exit 3 although
  // nothing would be sent.
  RunResult no_hook = Zv({"content", "publish", "--channel", "discord", "--body", "Update", "--dry-run"});
  EXPECT_EQ(no_hook.exit_code, 3) << no_hook.err;
  EXPECT_NE(no_hook.err.find("content publish: validate: discord: no webhook URL configured"), std::string::npos)
      << no_hook.err;
  // The address just has to pass validation, since a dry run prints the post instead of delivering
  // it.
  RunResult ok = Zv({"content", "publish", "--channel", "discord", "--body", "Update", "--dry-run", "--webhook-url",
                     std::string("http://127.0.0.1:9") + kHookPath});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "[dry-run] would post to channel \"discord\":\n---\nUpdate\n---\n");
  RunResult js = Zv({"content", "publish", "--channel", "discord", "--body", "Update", "--dry-run", "--json",
                     "--webhook-url", std::string("http://127.0.0.1:9") + kHookPath});
  EXPECT_EQ(js.exit_code, 0);
  json::Value d = Data(js);
  EXPECT_EQ(d.Get("dry_run")->as_bool(), true);
  EXPECT_EQ(d.GetString("channel"), "discord");
  // Nothing was posted, so the key is left out altogether. The missing content folder below shows
  // that a dry run without --at doesn't touch the queue either.
  EXPECT_EQ(d.Get("post_id"), nullptr);
  EXPECT_FALSE(fs::exists(Home() + "/content"));
}

TEST_F(ContentCmd, RefusalsAndTheirExitCodes) {
  const std::string tmpl = tmp_.Join("post.tmpl");
  // The template needs both version and author. The row that supplies just version expects an
  // error, not an empty gap in the post.
  zv::testing::WriteFile(tmpl, "Release {{.version}} by {{.author}}");
  const std::string hook = std::string("http://127.0.0.1:9") + kHookPath;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    // Matched as a substring of stderr, because several messages end at a colon where the detail
    // of a lower layer follows.
    std::string message;
  };
  // Misused flags exit 2, while template and content problems exit 3. Some rows pin the order of
  // checks: a blank body with a bad --at reports the body and exits 3, but with a good body the
  // same --at is reached and exits 2. The 2001-character body is one over the limit.
  const std::vector<Case> cases = {
      {"unknown channel", {"--channel", "nosuch", "--body", "x"}, 2,
       "content publish: channel \"nosuch\" not found: contentadapters: adapter not found"},
      {"neither body nor template", {"--channel", "discord"}, 2, "content publish: one of --body or --template is required"},
      {"body and template", {"--channel", "discord", "--body", "x", "--template", "/nonexistent"}, 2,
       "content publish: --body and --template are mutually exclusive"},
      {"missing template variable", {"--channel", "discord", "--template", tmpl, "--vars", R"({"version":"1.0"})"}, 3,
       "content publish: template: contenttemplate: execute: "},
      {"vars file missing", {"--channel", "discord", "--template", tmpl, "--vars", "@" + tmp_.Join("nope.json")}, 3,
       "content publish: template: parse --vars: read vars file \"" + tmp_.Join("nope.json") + "\": "},
      {"vars not an object", {"--channel", "discord", "--template", tmpl, "--vars", "[1]"}, 3,
       "content publish: template: parse --vars: invalid JSON in --vars: "},
      {"body over the limit", {"--channel", "discord", "--body", std::string(2001, 'x'), "--webhook-url", hook}, 3,
       "content publish: validate: discord: body is 2001 chars, exceeds Discord limit of 2000"},
      {"bad --at after validation", {"--channel", "discord", "--body", "x", "--webhook-url", hook, "--at", "tomorrow"}, 2,
       "content publish: --at: invalid RFC3339 \"tomorrow\": "},
      {"validation beats a bad --at", {"--channel", "discord", "--body", " ", "--webhook-url", hook, "--at", "tomorrow"}, 3,
       "content publish: validate: discord: post body must not be empty"},
      {"no --channel", {"--body", "x"}, 2, "channel"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"content", "publish"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  // With --json the error envelope goes to stderr and stdout stays empty, so a reader of stdout
  // never mistakes a failure for a result. The envelope repeats the process exit code.
  RunResult js = Zv({"content", "publish", "--channel", "nosuch", "--body", "x", "--json"});
  EXPECT_EQ(js.exit_code, 2);
  EXPECT_TRUE(js.out.empty());
  auto env = json::Decode(js.err);
  ASSERT_TRUE(env.ok()) << js.err;
  EXPECT_EQ(env->Get("exit_code")->number_text(), "2");
}

TEST_F(ContentCmd, PublishSendsTheRenderedTemplate) {
  RegistryStandin server([](const StandinRequest&) {
    StandinResponse r;
    r.body = R"({"id":"555"})";
    return r;
  });
  const std::string tmpl = tmp_.Join("post.tmpl");
  // Covers plain values, the md2text filter, which strips the bold marks from "**big** changes",
  // and the link helper, which builds a Markdown link from a label and the url variable.
  zv::testing::WriteFile(tmpl, "Release {{.version}}: {{.notes | md2text}} ({{link \"notes\" .url}})");
  zv::testing::WriteFile(tmp_.Join("vars.json"), R"({"version":"1.0","notes":"**big** changes","url":"https://x.io/n"})");
  RunResult r = Zv({"content", "publish", "--channel", "discord", "--template", tmpl, "--vars", "@" + tmp_.Join("vars.json"),
                    "--title", "News", "--webhook-url", server.url() + kHookPath});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] published to discord (id: 555)\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::Decode(reqs[0].body);
  ASSERT_TRUE(body.ok());
  // The title becomes a bold first line above the rendered template, all within the one content
  // field.
  EXPECT_EQ(body->GetString("content"), "**News**\nRelease 1.0: big changes ([notes](https://x.io/n))");
}

TEST_F(ContentCmd, FailedPublishHidesTheWebhookPath) {
  RegistryStandin server([](const StandinRequest&) {
    StandinResponse r;
    r.status = 429;
    r.body = "slow down";
    return r;
  });
  RunResult r = Zv({"content", "publish", "--channel", "discord", "--body", "x", "--webhook-url", server.url() + kHookPath});
  EXPECT_EQ(r.exit_code, 1);
  // The status and the server's reply are quoted to help the user, but the check below makes sure
  // the address that was called doesn't come along with its secret.
  EXPECT_NE(r.err.find("content publish: discord: webhook returned 429: slow down"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("t0ps3cret"), std::string::npos) << r.err;
}

TEST_F(ContentCmd, QueueLifecycle) {
  RunResult empty = Zv({"content", "queue", "list", "--json"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  json::Value d = Data(empty);
  // An empty queue must give an empty array, not null or a missing key, so scripts can loop over
  // it without a special case.
  ASSERT_NE(d.Get("entries"), nullptr);
  EXPECT_TRUE(d.Get("entries")->is_array());
  EXPECT_TRUE(d.Get("entries")->as_array().empty());
  EXPECT_EQ(Zv({"content", "queue", "list"}).out, "(no scheduled posts)\n");

  RegistryStandin server([](const StandinRequest&) {
    StandinResponse r;
    r.body = R"({"id":"9"})";
    return r;
  });
  // --at wins over --dry-run: the post really is queued. The time lies in the past, so the entry
  // is due as soon as the queue is run.
  RunResult q = Zv({"content", "publish", "--channel", "discord", "--body", "later", "--title", "dropped", "--dry-run",
                    "--webhook-url", server.url() + kHookPath, "--at", "2020-02-03T04:05:06+01:30", "--json"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  json::Value qd = Data(q);
  const std::string id = qd.GetString("id");
  EXPECT_EQ(id.size(), 32u);
  // The reply repeats the time with the offset as given, while the listing below shows it in UTC:
  // 04:05:06 less 1:30 is 02:35:06.
  EXPECT_EQ(qd.GetString("scheduled_at"), "2020-02-03T04:05:06+01:30");
  EXPECT_TRUE(server.requests().empty()) << "--at queues instead of sending";

  RunResult list = Zv({"content", "queue", "list"});
  EXPECT_EQ(list.out, "[i] " + id + "  channel=discord  at=2020-02-03T02:35:06Z  status=pending  attempts=0\n");
  RunResult list_json = Zv({"content", "queue", "list", "--json"});
  EXPECT_EQ(list_json.out.find("t0ps3cret"), std::string::npos) << list_json.out;
  EXPECT_NE(list_json.out.find(server.url() + "/***"), std::string::npos) << list_json.out;

  RunResult run = Zv({"content", "queue", "run-pending", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Data(run).Get("fired")->number_text(), "1");
  // Progress lines go to stderr, which leaves stdout as pure JSON for the count read above.
  EXPECT_NE(run.err.find("[OK] scheduler: entry \"" + id + "\" published to discord"), std::string::npos) << run.err;
  ASSERT_EQ(server.requests().size(), 1u);
  auto sent = json::Decode(server.requests()[0].body);
  EXPECT_EQ(sent->GetString("content"), "later") << "a queued post has no title";

  // Has the same length as a real ID but isn't in the queue, so the failure is a failed lookup
  // with exit 1 rather than a usage error.
  RunResult gone = Zv({"content", "queue", "cancel", "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(gone.err.find("queue cancel: contentscheduler: entry \"0123456789abcdef0123456789abcdef\" not found"),
            std::string::npos)
      << gone.err;
  // The entry has already been published, yet it can still be cancelled, and that removes it from
  // the listing.
  RunResult cancel = Zv({"content", "queue", "cancel", id});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "[OK] cancelled post " + id + "\n");
  EXPECT_EQ(Zv({"content", "queue", "list"}).out, "(no scheduled posts)\n");
  EXPECT_EQ(Zv({"content", "queue", "cancel"}).exit_code, 2);
  EXPECT_EQ(Zv({"content", "queue", "list", "extra"}).exit_code, 2);
}

TEST_F(ContentCmd, RelativeHomeIsTakenAsGiven) {
  // The relative home is resolved against the child's working directory, so that is set to the
  // temporary folder; otherwise the queue would land wherever the tests were started.
  RunOptions o;
  o.cwd = tmp_.path();
  o.env["ZOLVANE_HOME"] = "rel-home";
  RunResult q = Zv({"content", "publish", "--channel", "discord", "--body", "x", "--webhook-url",
                    std::string("http://127.0.0.1:9") + kHookPath, "--at", "2030-01-01T00:00:00Z"},
                   o);
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_TRUE(fs::exists(tmp_.Join("rel-home/content/queue.json")));
}

TEST_F(ContentCmd, RunKilledMidPublishDoesNotBlockTheNext) {
  // Counts requests so that just the first one stalls. It is atomic because the handler may run on
  // a different thread from the test.
  std::atomic<int> seen{0};
  RegistryStandin server([&seen](const StandinRequest&) {
    StandinResponse r;
    if (seen++ == 0) {
      r.body = R"({"id":"1"})";
      r.stall = true;  // the header goes out, the body never does
    } else {
      r.body = R"({"id":"2"})";
    }
    return r;
  });
  ASSERT_EQ(Zv({"content", "publish", "--channel", "discord", "--body", "x", "--webhook-url", server.url() + kHookPath,
                "--at", "2020-01-01T00:00:00Z"})
                .exit_code,
            0);
  // The stalled reply holds the run in the middle of its publish until the kill arrives. Exit code
  // 137 is 128 + 9, a death by SIGKILL, so the process had no chance to release its lock or tidy
  // the entry.
  RunOptions kill;
  kill.kill_after_ms = 1500;
  RunResult killed = Zv({"content", "queue", "run-pending"}, kill);
  EXPECT_EQ(killed.exit_code, 137) << killed.err;
  // The entry must be picked up again and the dead run's lock must not stand in the way.
  RunResult next = Zv({"content", "queue", "run-pending", "--json"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.err.find("lock held"), std::string::npos) << next.err;
  EXPECT_EQ(Data(next).Get("fired")->number_text(), "1");
  RunResult list = Zv({"content", "queue", "list"});
  // Two attempts are counted, so the first was already saved to the queue file before its publish
  // finished.
  EXPECT_NE(list.out.find("status=published  attempts=2"), std::string::npos) << list.out;
}

TEST_F(ContentCmd, DaemonStopsOnSigtermWithExitZero) {
  // The daemon's output goes to a folder outside its home, to be read back once it has ended.
  TempDir logs;
  auto z = zv::testing::SpawnZv(tmp_.path(), {"content", "schedule", "daemon", "--poll-interval", "0", "--json"}, {},
                                logs.path());
  // Must hold before the kill below: a pid of 0 or -1 would signal a whole group of processes
  // instead of the daemon.
  ASSERT_GT(z.pid, 0);
  // The first pass runs at once and takes the queue lock.
  for (int i = 0; i < 400 && !fs::exists(QueuePath() + ".lock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The lock file proves the daemon has reached its first pass; a signal sent earlier could hit it
  // while it was still starting. The loop allows 400 waits of 25 ms, about 10 seconds.
  ASSERT_TRUE(fs::exists(QueuePath() + ".lock"));
  ASSERT_EQ(::kill(z.pid, SIGTERM), 0);
  auto end = zv::testing::WaitSpawned(z, 20000);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // An interval of 0 falls back to one minute instead of polling without a pause. The stop line
  // shows that it shut down in order rather than being cut off by the signal.
  EXPECT_EQ(end.err, "[i] scheduler: daemon started (poll interval: 1m0s)\n[i] scheduler: daemon stopped\n");
  EXPECT_EQ(end.out, "") << "the daemon renders nothing, --json or not";
}

}  // namespace
}  // namespace zv::contentcmd
