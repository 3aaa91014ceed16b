/*
 * Takes MigrateAPI's generic migration from a source folder to a target folder: Discover finds
 * candidates, Reconcile turns one into a cached plan, and StartMigrateStream runs that plan on
 * another thread while events go to the page. The fixture prepares real folders, and its Plan()
 * performs the first two steps in their required order. Some tests use the real engine and others
 * replace it through SetEngine to shape or hold a run. Results are read from the recorded events
 * and the activity log after api.Join(). The closing test compares the documents in both spellings
 * of their member names.
 */
#include "gui/api/migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "insight/activitylog/activitylog.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Every event the page would get, in order.
struct Recorder {
  // Guards `events`, which a run fills from its own thread.
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> events;
  // The function holds a pointer to this recorder, so the recorder must live longer than the API.
  EmitFunc Emit() {
    return [this](const ctx::Context&, const std::string& name, const json::Value& v) {
      std::lock_guard l(mu);
      events.emplace_back(name, v);
    };
  }
  std::vector<std::string> Statuses(const std::string& id) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [name, v] : events) {
      if (name == "migrate-status:" + id) out.push_back(v.as_string());
    }
    return out;
  }
  // Returns the values themselves and not their text, so a test can look at single members of
  // progress events.
  std::vector<json::Value> Data(const std::string& id) {
    std::lock_guard l(mu);
    std::vector<json::Value> out;
    for (const auto& [name, v] : events) {
      if (name == "migrate:" + id) out.push_back(v);
    }
    return out;
  }
};

// On a read failure the list is empty, and the caller's check on its size then stops the test.
std::vector<activitylog::Event> Feed(const std::string& home) {
  auto events = activitylog::ReadSince(ctx::Context::Background(), home, "", 100);
  EXPECT_TRUE(events.ok());
  return events.ok() ? *events : std::vector<activitylog::Event>{};
}

// `source`, `target` and `api` are initialized from `home`, and `api` also uses `rec` and `now`,
// so the declaration order has to stay.
struct MigrateFixture : ::testing::Test {
  testing::ScopedHome home;
  std::string source = home.home() + "/source";
  std::string target = home.home() + "/target";
  Recorder rec;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  MigrateAPI api{ctx::Context::Background(), home.zolvane_home(), home.home() + "/.claude", "",
                 rec.Emit(), " 1.2.3 ", [this] { return now; }};

  // Two files, one of them nested, and an existing but empty target: a full run therefore makes
  // two installs and nothing else.
  void SetUp() override {
    WriteFile(source + "/skills/a/SKILL.md", "# a\n");
    WriteFile(source + "/notes.md", "notes\n");
    fs::create_directories(target);
  }

  // The plan id of source reconciled against target.
  std::string Plan() {
    // Reconcile accepts only a candidate known from an earlier Discover, so this call has to come
    // first.
    Result<json::Value> d = api.Discover(R"({"paths":[")" + source + R"("]})");
    EXPECT_TRUE(d.ok()) << d.error().Message();
    if (!d.ok()) return "";
    std::string id;
    for (const json::Value& c : d->Get("candidates")->as_array()) {
      // Discovery may list other candidates besides the requested path, so the right one is picked
      // by its path and not by its position.
      if (c.GetString("path") == source) id = c.GetString("id");
    }
    // A folder named by the user gets an id that starts with "custom-". If no candidate matched,
    // the id is empty and this check prints the whole discovery.
    EXPECT_EQ(id.rfind("custom-", 0), 0u) << json::Compact(*d);
    Result<json::Value> p = api.Reconcile(
        json::Compact(json::Object{{"candidateId", id}, {"targetDir", target}}));
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? p->GetString("planId") : "";
  }
};

// Spelled "planid", while the documents say "planId"; the runs below start from it, so the
// request's decoder takes this spelling as well.
std::string Request(const std::string& plan) { return R"({"planid":")" + plan + R"("})"; }

// Runs the real engine and follows one migration through events, copied files and activity log.
TEST_F(MigrateFixture, ARunStreamsOpenProgressTerminalStatusClosed) {
  const std::string plan = Plan();
  ASSERT_FALSE(plan.empty());
  ASSERT_FALSE(api.StartMigrateStream("0123456789abcdef", Request(plan)));
  api.Join();
  EXPECT_EQ(rec.Statuses("0123456789abcdef"),
            (std::vector<std::string>{"open", "completed", "closed"}));
  std::vector<json::Value> data = rec.Data("0123456789abcdef");
  // At least one progress event for each of the two files, plus the terminal.
  ASSERT_GE(data.size(), 3u);
  // Leaves out the last entry, the terminal, which is checked on its own. `i + 1 < size` avoids
  // subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    EXPECT_NE(data[i].Get("opIndex"), nullptr) << json::Compact(data[i]);
  }
  const json::Value& terminal = data.back();
  EXPECT_EQ(terminal.GetString("status"), "completed");
  EXPECT_EQ(json::Compact(*terminal.Get("summary")),
            R"({"install":2,"update":0,"conflict":0,"skip":0,"delete":0})");
  EXPECT_EQ(ReadFile(target + "/skills/a/SKILL.md"), "# a\n");
  // The status "open" came before any data: the first event of all is it.
  EXPECT_EQ(rec.events.front().first, "migrate-status:0123456789abcdef");
  std::vector<activitylog::Event> feed = Feed(home.zolvane_home());
  // One entry for the whole run, not one per file.
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Operation, "kit.migrate");
  EXPECT_EQ(feed[0].Kind, "write.completed");
  EXPECT_EQ(feed[0].FileCount, 2);
  // The id is free again once closed, and the plan is still cached.
  EXPECT_FALSE(api.StartMigrateStream("0123456789abcdef", Request(plan)));
  // The second run uses the fixture's folders and recorder, so it must end before they are
  // destroyed.
  api.Join();
}

// A scripted engine supplies counts a real run on two files couldn't give.
TEST_F(MigrateFixture, TheActivityCountsInstallsUpdatesAndDeletes) {
  const std::string plan = Plan();
  api.SetEngine([](const ctx::Context&, const std::string&, const migrate::ProgressSink& sink,
                   const migrate::Plan& p, const migrate::ExecuteRequest&) {
    migrate::Progress step;
    step.PlanID = p.PlanID;
    step.Status = "completed";
    step.BytesWritten = 5;
    sink(step);
    migrate::Progress end;
    // The counts are install 3, update 2, conflict 9, skip 9 and delete 4.
    end.Terminal = migrate::TerminalEvent{p.PlanID, "aborted", 7, {3, 2, 9, 9, 4}};
    sink(end);
    // The engine has sent its own terminal and reports no error, so "aborted" goes through
    // unchanged and no second terminal follows.
    return Error();
  });
  ASSERT_FALSE(api.StartMigrateStream("00000000000000aa", Request(plan)));
  api.Join();
  EXPECT_EQ(rec.Statuses("00000000000000aa"),
            (std::vector<std::string>{"open", "aborted", "closed"}));
  std::vector<json::Value> data = rec.Data("00000000000000aa");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].GetString("status"), "completed");
  EXPECT_EQ(json::Compact(*data[0].Get("bytesWritten")), "5");
  // An empty error is left out of the document instead of being sent as "".
  EXPECT_EQ(data[0].Get("error"), nullptr);
  std::vector<activitylog::Event> feed = Feed(home.zolvane_home());
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "write.failed");  // only "completed" counts as success
  // 3 + 2 + 4 = 9 changed files. The conflicts and skips left the target alone; with them the sum
  // would be 27.
  EXPECT_EQ(feed[0].FileCount, 3 + 2 + 4);
}

// The start succeeds and the failure shows up only inside the run, so the page must be told by
// events and not by the returned error.
TEST_F(MigrateFixture, AnEngineFailingBeforeItsFirstOperationGivesAFailedTerminal) {
  const std::string plan = Plan();
  // A live holder of the target's migration lock: this process.
  WriteFile(target + "/.zolvane/.migration.lock", migrate::LockContent(::getpid()));
  ASSERT_FALSE(api.StartMigrateStream("00000000000000bb", Request(plan)));
  api.Join();
  EXPECT_EQ(rec.Statuses("00000000000000bb"),
            (std::vector<std::string>{"open", "failed", "closed"}));
  std::vector<json::Value> data = rec.Data("00000000000000bb");
  ASSERT_EQ(data.size(), 1u);
  // The terminal made by the API has zero counts and no duration. Unlike the legacy terminal it
  // carries no error text.
  EXPECT_EQ(json::Compact(data[0]),
            R"({"planId":")" + plan +
                R"(","status":"failed","durationMs":0,"summary":{"install":0,"update":0,)"
                R"("conflict":0,"skip":0,"delete":0}})");
  // The lock is met before any copying, so the target gained nothing.
  EXPECT_FALSE(fs::exists(target + "/notes.md"));
  std::vector<activitylog::Event> feed = Feed(home.zolvane_home());
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "write.failed");
  EXPECT_EQ(feed[0].FileCount, 0);
}

TEST_F(MigrateFixture, RefusesOutOfOrderStaleAndDuplicateRequests) {
  // Must run before anything calls Discover on this API; the candidate id doesn't matter yet.
  Result<json::Value> early = api.Reconcile(R"({"candidateId":"custom-1"})");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "migrate: call Discover before Reconcile");
  // An empty string, an array and a string in place of a boolean. All three fail in decoding,
  // which therefore comes before the check for an earlier Discover.
  for (const char* bad : {"", "[]", "{\"options\":{\"overwrite\":\"yes\"}}"}) {
    Result<json::Value> r = api.Reconcile(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("migrate: decode target: ", 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(api.Discover("{").error().Message().rfind("migrate: decode discover opts: ", 0), 0u);

  const std::string plan = Plan();
  // In turn: uppercase, one digit short, one digit too many, and a letter outside the hex range at
  // the right length.
  for (const char* id : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdefa", "g123456789abcdef"}) {
    Error err = api.StartMigrateStream(id, Request(plan));
    EXPECT_EQ(err.Message(), std::string("migrate: invalid streamID \"") + id +
                                 "\" \u2014 must match ^[a-f0-9]{16}$");
  }
  EXPECT_EQ(api.StartMigrateStream("00000000000000cc", "nope").Message().rfind(
                "migrate: decode execute request: ", 0),
            0u);

  // A run that lasts until it is stopped holds its id.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  // Captures the test's locals by reference, so the run has to be joined before the test returns.
  api.SetEngine([&](const ctx::Context& c, const std::string&, const migrate::ProgressSink&,
                    const migrate::Plan&, const migrate::ExecuteRequest&) {
    {
      // The flag changes under the lock, so the waiting test can't miss the notification.
      std::lock_guard l(mu);
      running = true;
    }
    cv.notify_all();
    while (!c.Done()) (void)c.SleepFor(std::chrono::milliseconds(5));
    return Error();
  });
  ASSERT_FALSE(api.StartMigrateStream("00000000000000cc", Request(plan)));
  {
    // Makes sure the engine is inside its loop before the second start is tried.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return running; });
  }
  // The refusal is about the id alone. A generic plan isn't spent by a start, so the same plan id
  // can be sent again.
  EXPECT_EQ(api.StartMigrateStream("00000000000000cc", Request(plan)).Message(),
            "migrate: stream \"00000000000000cc\" already active");
  // Ends the engine's context, which lets its loop finish.
  api.StopMigrateStream("00000000000000cc");
  api.StopMigrateStream("00000000000000cc");  // unknown now: ignored
  api.Join();
  // Ended without a terminal and without an error: only "closed" follows.
  EXPECT_EQ(rec.Statuses("00000000000000cc"), (std::vector<std::string>{"open", "closed"}));

  // Ages the cached plan past its lifetime. The start below uses an unused id, so only the plan
  // can be the reason for the refusal.
  now += std::chrono::minutes(11);
  EXPECT_EQ(api.StartMigrateStream("00000000000000dd", Request(plan)).Message(),
            "migrate: plan expired \u2014 re-run discover and reconcile: planId=" + plan);
  // A refused start sends nothing at all, not even "open", so the page must act on the returned
  // error.
  EXPECT_TRUE(rec.Statuses("00000000000000dd").empty());
}

// The window and the dashboard are sent the same documents, member for
// member; only the case of the members' names differs.
TEST(MigrationDTO, EachRecordInBothKeyCases) {
  // Every text member has its own value, so two swapped members would show in the output.
  migrate::Operation op{.Op = "update",
                        .RelPath = "skills/a.md",
                        .SourcePath = "/s/a.md",
                        .TargetPath = "/t/a.md",
                        .SizeBytes = 7,
                        .SourceSHA256 = "aa",
                        .TargetSHA256 = "bb",
                        .Reason = "changed"};
  migrate::Plan plan;
  plan.PlanID = "p1";
  plan.Operations = {op};
  // Set by hand, as is `Conflicts` below. The plan document passes on conflicts 2 beside a summary
  // conflict of 0, so it copies the fields and doesn't recount them.
  plan.Summary.Update = 1;
  plan.Conflicts = 2;
  plan.TotalBytes = 7;
  migrate::Discovery disc;
  disc.Candidates = {{.ID = "c1",
                      .Kind = "project",
                      .Path = "/p",
                      .Exists = true,
                      .ManifestPresent = true,
                      .FileCount = 3,
                      .SizeBytes = 9,
                      .LastModifiedAt = "2026-01-02T03:04:05Z",
                      .ProjectName = "demo"}};
  disc.Host = {.ZolvaneHome = "/h/.zolvane", .DefaultProjectDir = "/h/work"};
  migrate::Progress progress{.PlanID = "p1",
                             .OpIndex = 1,
                             .TotalOps = 1,
                             .Op = op,
                             .Status = "failed",
                             .Error = "disk full",
                             .BytesWritten = 5};
  // Its summary keeps the default zeros and so can't share the `summary` text used for the plan.
  migrate::TerminalEvent terminal{.PlanID = "p1", .Status = "failed", .DurationMs = 12};
  // Serves both spellings, because its keys are single words that look the same in either case.
  const std::string summary = R"({"install":0,"update":1,"conflict":0,"skip":0,"delete":0})";
  const std::string camel_op =
      R"({"op":"update","relPath":"skills/a.md","sourcePath":"/s/a.md","targetPath":"/t/a.md",)"
      R"("sizeBytes":7,"sourceSha256":"aa","targetSha256":"bb","reason":"changed"})";
  const std::string snake_op =
      R"({"op":"update","rel_path":"skills/a.md","source_path":"/s/a.md","target_path":"/t/a.md",)"
      R"("size_bytes":7,"source_sha256":"aa","target_sha256":"bb","reason":"changed"})";
  struct Case {
    strutil::KeyCase keys;
    std::string discovery, plan, progress, terminal;
  };
  // Digits stay attached to their word: sourceSha256 becomes source_sha256, with no break before
  // 256. Only keys change; values such as "project" are the same in both rows.
  const Case cases[] = {
      {strutil::KeyCase::kCamel,
       R"({"candidates":[{"id":"c1","kind":"project","path":"/p","exists":true,)"
       R"("manifestPresent":true,"fileCount":3,"sizeBytes":9,)"
       R"("lastModifiedAt":"2026-01-02T03:04:05Z","projectName":"demo"}],)"
       R"("hostInfo":{"zolvaneHome":"/h/.zolvane","defaultProjectDir":"/h/work"},"schemaVersion":1})",
       R"({"planId":"p1","operations":[)" + camel_op + R"(],"summary":)" + summary +
           R"(,"conflicts":2,"totalBytes":7})",
       R"({"planId":"p1","opIndex":1,"totalOps":1,"op":)" + camel_op +
           R"(,"status":"failed","error":"disk full","bytesWritten":5})",
       R"({"planId":"p1","status":"failed","durationMs":12,"summary":)"
       R"({"install":0,"update":0,"conflict":0,"skip":0,"delete":0}})"},
      {strutil::KeyCase::kSnake,
       R"({"candidates":[{"id":"c1","kind":"project","path":"/p","exists":true,)"
       R"("manifest_present":true,"file_count":3,"size_bytes":9,)"
       R"("last_modified_at":"2026-01-02T03:04:05Z","project_name":"demo"}],)"
       R"("host_info":{"zolvane_home":"/h/.zolvane","default_project_dir":"/h/work"},"schema_version":1})",
       R"({"plan_id":"p1","operations":[)" + snake_op + R"(],"summary":)" + summary +
           R"(,"conflicts":2,"total_bytes":7})",
       R"({"plan_id":"p1","op_index":1,"total_ops":1,"op":)" + snake_op +
           R"(,"status":"failed","error":"disk full","bytes_written":5})",
       R"({"plan_id":"p1","status":"failed","duration_ms":12,"summary":)"
       R"({"install":0,"update":0,"conflict":0,"skip":0,"delete":0}})"},
  };
  // The same four records go through both spellings, so a member added to only one of them makes a
  // comparison fail.
  for (const Case& c : cases) {
    EXPECT_EQ(json::Compact(MigrationDiscoveryToDTO(disc, c.keys)), c.discovery);
    EXPECT_EQ(json::Compact(MigrationPlanToDTO(plan, c.keys)), c.plan);
    EXPECT_EQ(json::Compact(MigrationProgressToDTO(progress, c.keys)), c.progress);
    EXPECT_EQ(json::Compact(MigrationTerminalToDTO(terminal, c.keys)), c.terminal);
  }
}

}  // namespace
}  // namespace zv::api
