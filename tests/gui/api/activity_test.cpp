/*
 * Tests the activity bridge by calling its methods by name through a BoundObject, with JSON
 * arguments, much as a page would, against a temporary home. The feed tests append events with
 * activitylog, then read them back as lists, statistics or a live stream whose output a Recorder
 * collects. The insight tests either send documents through the bridge alone or prepare the same
 * home with effectiveness::Service and compare both views. Streams emit from other threads, so the
 * Hub has to be cancelled and joined while the Recorder still exists; Fixture does this in its
 * destructor.
 */
#include "gui/api/activity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/effectiveness/records_fixture.h"
#include "core/effectiveness/service.h"
#include "platform/projectregistry/projectregistry.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using Clock = std::chrono::system_clock;

// The lookup uses at(), so a method name that was not bound throws std::out_of_range and fails the
// test instead of returning an error Result.
Result<json::Value> Call(const BoundObject& o, const std::string& method, json::Array args) {
  return o.Methods.at(method)(args);
}

// The events one emitter received, in order.
class Recorder {
 public:
  // The returned function keeps a pointer to this Recorder, so the Recorder must outlive every
  // stream that may still emit through it.
  EmitFunc Emitter() {
    return [this](const ctx::Context&, const std::string& name, const json::Value& v) {
      std::lock_guard l(mu_);
      // A string payload is stored raw and anything else as compact JSON. A status is therefore
      // compared with plain open, without quotes, while a feed item has to be decoded again by the
      // test.
      events_.emplace_back(name, v.is_string() ? v.as_string() : json::Compact(v));
      cv_.notify_all();
    };
  }
  // Returns a copy taken under the lock, so the caller can walk it while a stream is still adding
  // events.
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits (with no time limit: the stream must get there) for a matching event.
  std::pair<std::string, std::string> WaitFor(const std::function<bool(const std::string&, const std::string&)>& match) {
    std::unique_lock l(mu_);
    std::pair<std::string, std::string> found;
    // Each wake scans from the first event, so a match that arrived before the call is found at
    // once. With several matches the earliest wins. The event is copied out because the vector may
    // reallocate once the lock is released.
    cv_.wait(l, [&] {
      for (const auto& e : events_) {
        if (match(e.first, e.second)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Member order matters here. The two paths are computed from scoped, and the API takes an emitter
// bound to rec, so both must be built first. Destruction runs the other way and removes obj and
// api before rec.
struct Fixture {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  std::string claude = scoped.home() + "/claude-empty";
  Recorder rec;
  std::shared_ptr<ActivityAPI> api =
      std::make_shared<ActivityAPI>(ctx::Context::Background(), home, claude, rec.Emitter());
  std::shared_ptr<BoundObject> obj = NewActivityAPIObject(api);

  // This body runs before any member is destroyed, so streams are stopped while rec and the
  // temporary home still exist. Cancelling comes first, because a join alone would wait on a
  // stream that nobody has told to end.
  ~Fixture() {
    api->Hub()->CancelAll();
    api->Hub()->Join();
  }

  // Only the timestamp follows the when argument; the id is taken from the current clock. A test
  // can thus backdate an event without changing how its id is made. The append is checked with
  // EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  activitylog::Event Append(const std::string& kind, const std::string& skill,
                            Clock::time_point when) {
    activitylog::Event e;
    e.ID = activitylog::NewID(Clock::now());
    e.Timestamp = activitylog::FormatTimestamp(when);
    e.Kind = kind;
    e.Skill = skill;
    e.Runtime = "claude-code";
    EXPECT_TRUE(activitylog::Append(ctx::Context::Background(), home, e).ok());
    return e;
  }
};

TEST(ActivityAPI, ListsTheLastPageAfterTheCursorOldestFirst) {
  Fixture f;
  // No feed yet: an empty list, not an error.
  Result<json::Value> none = Call(*f.obj, "ListActivity", {json::Value(0), json::Value("")});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(json::Compact(*none), "[]");

  std::vector<activitylog::Event> events;
  // Event i is the i-th line of the feed, so an index into this vector is also a feed position for
  // the table below.
  for (int i = 0; i < 150; ++i) events.push_back(f.Append("run.completed", "kit/s" + std::to_string(i), Clock::now()));
  struct Case {
    int64_t limit;
    std::string since;
    size_t first, count;
  };
  // With 150 events, a limit of 0 or below gives the default page of 100, which starts at 150 -
  // 100 = 50. The cursor at 139 leaves events 140 to 149, ten in all. A limit of 5 starts at 145.
  // The newest id as cursor leaves nothing, so first is not used in that row.
  for (const Case& c : std::vector<Case>{{0, "", 50, 100},
                                         {-3, "", 50, 100},
                                         {0, events[139].ID, 140, 10},
                                         {5, "", 145, 5},
                                         {0, events[149].ID, 0, 0}}) {
    Result<json::Value> got = Call(*f.obj, "ListActivity", {json::Value(c.limit), json::Value(c.since)});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const json::Array& list = got->as_array();
    // Fatal on purpose: the loop below indexes events by c.first + i, and a longer list could run
    // past its end.
    ASSERT_EQ(list.size(), c.count) << c.limit << " " << c.since;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].GetString("id"), events[c.first + i].ID);
    }
  }
}

// The whole text is compared, so key order counts as well as the names. Skill and Runtime are left
// unset and must not show up as empty members.
TEST(ActivityAPI, EventDocumentsUseThePageNamesAndLeaveOutDetail) {
  activitylog::Event e;
  e.ID = "00000000000000000001-000001";
  e.Timestamp = "2026-01-02T03:04:05Z";
  e.Kind = "write.completed";
  e.Operation = "kit.install";
  e.Scope = "user";
  e.Kit = "k";
  e.FileCount = 3;
  e.SnapshotID = "snap";
  e.DurationMS = 12;
  // Detail may carry a local path, and the expected document has no member for it.
  e.Detail = "/private/path failed";
  EXPECT_EQ(json::Compact(ActivityEventToDTO(e)),
            R"({"id":"00000000000000000001-000001","ts":"2026-01-02T03:04:05Z","kind":"write.completed",)"
            R"("durationMs":12,"operation":"kit.install","scope":"user","kit":"k","fileCount":3,"snapshotId":"snap"})");
}

TEST(ActivityAPI, StatsCountTheWindowAndRefuseBadWindows) {
  Fixture f;
  const Clock::time_point now = Clock::now();
  // The ages in days lie well to either side of each window edge: 0.5 and 2 around one day, 2 and
  // 4 around three, 6 and 10 around seven, 13 and 15 around fourteen. The time the test itself
  // takes therefore cannot move an event across an edge.
  for (double days : {0.5, 2.0, 4.0, 6.0, 10.0, 13.0, 15.0, 20.0}) {
    // The age is computed in fractional seconds and then cast to the clock's own ticks, since a
    // time_point cannot take a floating-point duration directly. For 0.5 days that is 43200
    // seconds.
    f.Append("run.completed", "kit/skill",
             now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(days * 86400)));
  }
  struct Case {
    std::string window;
    int64_t total;
    std::string error;
  };
  // An empty window counts the ages 0.5, 2, 4 and 6, the same four as one week. Two weeks add 10
  // and 13, which makes six. The rows also show that a space before the unit, long unit names and
  // capitals are accepted.
  for (const Case& c : std::vector<Case>{
           {"", 4, ""},
           {"24h", 1, ""},
           {"3 days", 2, ""},
           {"2w", 6, ""},
           {"1 WEEK", 4, ""},
           {"0d", 0, "window must be positive"},
           {"fortnight", 0, "window must be a positive duration like 24h, 7d, or 2w"},
       }) {
    Result<json::Value> got =
        Call(*f.obj, "GetActivityStats", {json::Value(""), json::Value(""), json::Value(c.window), json::Value(false)});
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.window;
      EXPECT_EQ(got.error().Message(), c.error);
      // Error rows end here, so their total of 0 is only a filler.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.window << ": " << got.error().Message();
    EXPECT_EQ(got->Get("total")->number_text(), std::to_string(c.total)) << c.window;
    EXPECT_EQ(got->Get("schemaVersion")->number_text(), "1");
    // Must be fatal, because the next line takes element 0.
    ASSERT_FALSE(got->Get("rows")->as_array().empty());
    const json::Value& row = got->Get("rows")->as_array()[0];
    // Append fills in Skill but not Kit, so this value has to come from the part of kit/skill
    // before the slash. In the same way the status is derived from the kind run.completed.
    EXPECT_EQ(row.GetString("kit"), "kit");
    EXPECT_EQ(row.GetString("status"), "succeeded");
    EXPECT_NE(row.Get("dateBucket"), nullptr);
    EXPECT_NE(row.Get("durationBucket"), nullptr);
  }
}

TEST(ActivityAPI, StatsThatRequireTheIndexSayItIsNotReady) {
  Fixture f;
  f.Append("run.completed", "kit/skill", Clock::now());
  // The last argument is the only real difference from the plain statistics call: true insists on
  // the index. An index that is not ready is reported inside a successful answer, with no rows and
  // a total of 0 even though one event was appended.
  Result<json::Value> got =
      Call(*f.obj, "GetActivityStats", {json::Value(""), json::Value(""), json::Value(""), json::Value(true)});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(json::Compact(*got->Get("rows")), "[]");
  EXPECT_EQ(got->Get("total")->number_text(), "0");
  EXPECT_EQ(got->Get("schemaVersion")->number_text(), "1");
  EXPECT_EQ(got->GetString("indexState"), "not_ready");
}

TEST(ActivityAPI, StreamRefusesABadIdAndRegistersNothing) {
  Fixture f;
  Result<json::Value> got = Call(*f.obj, "StartActivityStream", {json::Value("../x")});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "activity: invalid streamID \"../x\" \u2014 must match ^[a-f0-9]{16}$");
  // Joining before looking at the events gives a stream started by mistake the time to emit, so an
  // empty record really means that none was registered.
  f.api->Hub()->CancelAll();
  f.api->Hub()->Join();
  EXPECT_TRUE(f.rec.Events().empty());
}

TEST(ActivityAPI, StreamCarriesOnlyEventsAppendedAfterItOpened) {
  Fixture f;
  std::set<std::string> old;
  for (int i = 0; i < 3; ++i) old.insert(f.Append("run.completed", "kit/old", Clock::now()).ID);
  // Sixteen lowercase hex digits, the form that the refusal in the previous test quotes.
  const std::string id = "0123456789abcdef";
  ASSERT_TRUE(Call(*f.obj, "StartActivityStream", {json::Value(id)}).ok());
  // Waiting for open keeps the writer from starting before the stream has announced itself.
  f.rec.WaitFor([&](const std::string& n, const std::string& v) { return n == "activity-status:" + id && v == "open"; });
  // The tail takes the feed's size a moment after "open", so keep appending
  // until one arrives; whichever it is, it must be a new one.
  std::string seen;
  // Guards seen, which the main thread sets and the writer polls as its signal to stop.
  std::mutex mu;
  // From here until the join there must be no ASSERT: an early return would destroy a joinable
  // thread, and that ends the whole process.
  std::thread writer([&] {
    for (;;) {
      {
        // The lock covers only the check, so the main thread is not held up while the writer
        // appends or sleeps.
        std::lock_guard l(mu);
        if (!seen.empty()) return;
      }
      f.Append("run.failed", "kit/new", Clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto item = f.rec.WaitFor([&](const std::string& n, const std::string&) { return n == "activity:" + id; });
  {
    std::lock_guard l(mu);
    // The item is JSON text and so not empty, which is what ends the writer's loop. It has to be
    // set before the join, or the join would never return.
    seen = item.second;
  }
  writer.join();
  Result<json::Value> doc = json::Decode(item.second);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("skill"), "kit/new");
  EXPECT_FALSE(old.contains(doc->GetString("id")));
  ASSERT_TRUE(Call(*f.obj, "StopActivityStream", {json::Value(id)}).ok());
  f.rec.WaitFor([&](const std::string& n, const std::string& v) { return n == "activity-status:" + id && v == "closed"; });
  // After the join the stream can add nothing more, so the list copied next is final and its last
  // entry can be checked.
  f.api->Hub()->Join();
  std::vector<std::pair<std::string, std::string>> events = f.rec.Events();
  EXPECT_EQ(events.front(), std::make_pair("activity-status:" + id, std::string("open")));
  EXPECT_EQ(events.back(), std::make_pair("activity-status:" + id, std::string("closed")));
  for (const auto& [name, value] : events) {
    // Status events share the record with feed items and carry plain words, not JSON, so they are
    // skipped before decoding.
    if (name != "activity:" + id) continue;
    Result<json::Value> d = json::Decode(value);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->GetString("skill"), "kit/new");
  }
}

// Whole milliseconds since the epoch, cut downwards. A value taken before a call is thus never
// above a time stamped in the same unit during that call.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// Bad test input is reported as a failure, and a default Value is returned so that the caller can
// go on without reading an error Result.
json::Value Doc(const std::string& text) {
  Result<json::Value> v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(ActivityAPI, ConsentIsStoredAsTheServiceKeepsItAndReadBack) {
  Fixture f;
  // Before any store: the report shows the default consent and no store is made.
  Result<json::Value> report = Call(*f.obj, "GetInsights", {Doc("{}")});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(json::Compact(*report->Get("consent")),
            R"({"collection":false,"sharing":false,"policyVersion":"1","updatedAt":0})");
  EXPECT_FALSE(std::filesystem::exists(f.home + "/operational"));

  struct Case {
    std::string sent;
    bool collection, sharing;
  };
  // The first row shows that sharing without collection is stored as off, and that the policy
  // version 9 and time 5 sent by the caller are replaced. The last row follows one that turned
  // sharing on, yet leaving sharing out gives false: each call replaces the whole consent and does
  // not merge.
  for (const Case& c : std::vector<Case>{
           {R"({"collection":false,"sharing":true,"policyVersion":"9","updatedAt":5})", false, false},
           {R"({"collection":true,"sharing":true})", true, true},
           {R"({"collection":true})", true, false}}) {
    const int64_t before = NowMs();
    Result<json::Value> stored = Call(*f.obj, "SetInsightConsent", {Doc(c.sent)});
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    EXPECT_EQ(stored->Get("collection")->as_bool(), c.collection) << c.sent;
    EXPECT_EQ(stored->Get("sharing")->as_bool(), c.sharing) << c.sent;
    EXPECT_EQ(stored->GetString("policyVersion"), "1") << c.sent;
    int64_t at = 0;
    ASSERT_TRUE(stored->Get("updatedAt")->GetInt64(&at));
    EXPECT_GE(at, before) << c.sent;
    // What came back is what a fresh read of the store gives.
    Result<json::Value> again = Call(*f.obj, "GetInsights", {json::Value()});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(json::Compact(*again->Get("consent")), json::Compact(*stored)) << c.sent;
  }
}

TEST(ActivityAPI, AnEvaluationGetsAnIdAndATimeAndNeedsCollectionConsent) {
  Fixture f;
  // The empty id and the zero createdAt are the two values that the bridge is expected to fill in.
  const std::string eval =
      R"({"id":"","executionId":"x1","kind":"human","evaluator":"me","evaluatorRevision":"r1",)"
      R"("rubric":"acceptance","accepted":true,"evidenceKind":"review","evidenceId":"e1",)"
      R"("createdAt":0})";
  Result<json::Value> off = Call(*f.obj, "RecordInsightEvaluation", {Doc(eval)});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(),
            "effectiveness collection is disabled; enable local measurement first");

  // The service opens the same home as the API, so what it stores directly is what the bridge then
  // sees. Its calls return an Error that is true on failure, hence ASSERT_FALSE for success.
  effectiveness::Service svc{f.home, {}};
  ASSERT_FALSE(svc.SetConsent(ctx::Context::Background(), {true, false, "1", 0}));
  // The evaluation names execution x1, so an execution with that id is stored first; the evidence
  // is later looked up by it too.
  ASSERT_FALSE(
      svc.Record(ctx::Context::Background(), {effectiveness::testing::Exec("x1")}, {}));
  // This reading and the one after the call bracket the generated time, so createdAt can be
  // checked from both sides.
  const int64_t before = NowMs();
  Result<json::Value> on = Call(*f.obj, "RecordInsightEvaluation", {Doc(eval)});
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_TRUE(on->is_null());
  const int64_t after = NowMs();

  Result<json::Value> evidence = Call(*f.obj, "GetInsightEvidence", {json::Value("x1")});
  ASSERT_TRUE(evidence.ok()) << evidence.error().Message();
  const json::Array& evals = evidence->Get("evaluations")->as_array();
  ASSERT_EQ(evals.size(), 1u);
  const std::string id = evals[0].GetString("id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  int64_t created = 0;
  ASSERT_TRUE(evals[0].Get("createdAt")->GetInt64(&created));
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);

  // An id and a time the page chose are kept.
  std::string mine = eval;
  // The counts are the lengths of the searched texts: seven characters for the empty id member,
  // thirteen for the createdAt member. If eval is reworded so that a search fails, replace throws
  // std::out_of_range.
  mine.replace(mine.find(R"("id":"")"), 7, R"("id":"mine")");
  mine.replace(mine.find(R"("createdAt":0)"), 13, R"("createdAt":4242)");
  Result<json::Value> chosen = Call(*f.obj, "RecordInsightEvaluation", {Doc(mine)});
  ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
  evidence = Call(*f.obj, "GetInsightEvidence", {json::Value("x1")});
  ASSERT_TRUE(evidence.ok());
  bool kept = false;
  // Both evaluations belong to x1 now, so the chosen one is searched for and no order is assumed.
  for (const json::Value& e : evidence->Get("evaluations")->as_array()) {
    int64_t at = 0;
    kept = kept || (e.GetString("id") == "mine" && e.Get("createdAt")->GetInt64(&at) && at == 4242);
  }
  EXPECT_TRUE(kept) << json::Compact(*evidence);
}

TEST(ActivityAPI, InsightRefusalsComeBackInTheirOwnWords) {
  Fixture f;
  struct Case {
    std::string method;
    json::Array args;
    std::string want;
  };
  // Some rows fail on the shape of the argument, such as an unknown member, a wrong type or no
  // object at all; others are refused for their values or because the fresh home has no consent,
  // suggestion or planned work. Messages are compared in full, so a prefix added by the bridge
  // would fail the row.
  const std::vector<Case> cases = {
      {"CollectInsights", {json::Value("cursor")}, "native collector unavailable for cursor"},
      {"GetInsights", {Doc(R"({"entity":"tools"})")}, "entity must be skills or agents"},
      {"GetInsights", {Doc(R"({"skil":"x"})")}, R"(json: unknown field "skil")"},
      {"GetInsights", {}, "GetInsights: argument 1 must be an object"},
      {"GetInsights", {json::Value("skills")}, "GetInsights: argument 1 must be an object"},
      {"GetInsightEvidence", {json::Value("a b")}, "invalid execution id"},
      {"CompareInsights", {json::Value("a"), json::Value("b"), Doc(R"({"since":"1"})")},
       R"(effectiveness: member "since" has the wrong type)"},
      {"PreviewInsightContribution", {json::Value("2026-01")}, "local collection is disabled"},
      {"SubmitInsightContribution", {Doc(R"({"month":"2026-01","digest":"d","endpoint":"http://x.test"})")},
       "configure an approved HTTPS contribution endpoint without credentials or query"},
      {"UpdateInsightWork", {Doc(R"({"suggestionId":"s","action":"defer"})")},
       "suggestion evidence changed or was not found; refresh Insights"},
      {"VerifyInsightWork", {Doc(R"({"suggestionId":"w","baseline":"a","candidate":"b"})")},
       "planned work not found"},
  };
  for (const Case& c : cases) {
    Result<json::Value> r = Call(*f.obj, c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.method << " " << c.want;
    EXPECT_EQ(r.error().Message(), c.want) << c.method;
  }
  // None of the refusals stored any work.
  EXPECT_FALSE(std::filesystem::exists(f.home + "/insight-work/state.json"));
}

TEST(ActivityAPI, InsightWorkIsCreatedOnlyInARegisteredProject) {
  Fixture f;
  const std::string project = f.scoped.home() + "/proj";
  std::filesystem::create_directories(project);
  // The rows below look the project up as proj, the last part of this path.
  ASSERT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), f.home, project));
  struct Case {
    std::string project, want;
  };
  for (const Case& c : std::vector<Case>{
           {"ghost", "projects: project not found"},
           {"", "projects: invalid project name"},
           // The lookup passes, and the service is asked: it knows no such
           // suggestion in an empty home.
           {"proj", "suggestion evidence changed or was not found; refresh Insights"}}) {
    // The project name is pasted into the JSON without escaping, so names in this table must not
    // contain quotes or backslashes.
    Result<json::Value> r = Call(
        *f.obj, "CreateInsightWork",
        {Doc(R"({"suggestionId":"s1","evidenceRevision":"r1","projectId":")" + c.project + "\"}")});
    ASSERT_FALSE(r.ok()) << c.project;
    EXPECT_EQ(r.error().Message(), c.want) << c.project;
    EXPECT_FALSE(std::filesystem::exists(f.home + "/insight-work/state.json")) << c.project;
  }
  // Nothing was planned in the project either.
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::recursive_directory_iterator(project))
    made.push_back(e.path().string());
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(made.empty()) << made.front();
}

TEST(ActivityAPI, InsightDocumentsArriveAsTheServiceWritesThem) {
  Fixture f;
  effectiveness::Service svc{f.home, {}};
  ASSERT_FALSE(svc.SetConsent(ctx::Context::Background(), {true, false, "1", 0}));
  // The execution and its evaluation go in with one call; the skill filter acme-a must match them
  // for the row check further down to hold.
  ASSERT_FALSE(svc.Record(ctx::Context::Background(), {effectiveness::testing::Exec("x1")},
                          {effectiveness::testing::Eval("v1", "x1", true)}));
  effectiveness::Query q;
  q.Skill = "acme-a";
  Result<effectiveness::Report> want = svc.Query(ctx::Context::Background(), q);
  ASSERT_TRUE(want.ok());
  Result<json::Value> got = Call(*f.obj, "GetInsights", {Doc(R"({"skill":"acme-a"})")});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(json::Compact(*got), json::Compact(effectiveness::ToJSON(*want)));
  // Without this, two empty reports would also compare equal and the test would prove little.
  ASSERT_FALSE(got->Get("rows")->as_array().empty());

  Result<std::vector<effectiveness::InsightWork>> work =
      svc.ListInsightWork(ctx::Context::Background(), q);
  ASSERT_TRUE(work.ok());
  Result<json::Value> listed = Call(*f.obj, "ListInsightWork", {Doc(R"({"skill":"acme-a"})")});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_TRUE(listed->is_array());
  // Fatal, since the loop indexes the listed array by the service's count.
  ASSERT_EQ(listed->as_array().size(), work->size());
  for (size_t i = 0; i < work->size(); ++i)
    EXPECT_EQ(json::Compact(listed->as_array()[i]), json::Compact(effectiveness::ToJSON((*work)[i])));
}

// Fixture always uses the background context, so this test builds its own API around a context it
// can cancel.
TEST(ActivityAPI, InsightQueriesStopWithTheWindowsContext) {
  testing::ScopedHome scoped;
  const std::string home = scoped.zolvane_home();
  effectiveness::Service svc{home, {}};
  ASSERT_FALSE(svc.SetConsent(ctx::Context::Background(), {true, false, "1", 0}));
  ctx::Cancellable app = ctx::WithCancel(ctx::Context::Background());
  // No stream is opened here, so there is nothing to emit and a null emitter will do.
  auto api = std::make_shared<ActivityAPI>(app.ctx, home, "", nullptr);
  // The same query has to work before the cancel; only then can the later failure be put down to
  // the context.
  ASSERT_TRUE(api->GetInsights({}).ok());
  app.cancel();
  Result<json::Value> after = api->GetInsights({});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(errors::Is(after.error(), errors::ErrCanceled())) << after.error().Message();
  // Without a Fixture, nobody else stops the hub, so the test does it itself.
  api->Hub()->CancelAll();
  api->Hub()->Join();
}

}  // namespace
}  // namespace zv::api
