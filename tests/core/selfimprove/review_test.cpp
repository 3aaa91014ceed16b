/*
 * Checks the path from stored events to a suggestion for the user, and the review file that
 * remembers what was already said or decided. Screen turns events into candidates, NudgeLine and
 * NudgeKey turn candidates into text and a key, and a Review holds back those that were nudged or
 * decided on. The last tests cover loading, pruning and updating the file on disk. All times are
 * offsets from one fixed moment, so the windows can be tested exactly.
 */
#include "core/selfimprove/review.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/fsutil/file.h"
#include "support/testenv.h"

namespace zv::selfimprove {
namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1800000000));

// The event id and fingerprint are computed last because they are derived from the fields set
// above them. Each call uses the same key, so equal session names give equal refs, which is how a
// case puts two events into one session or two.
Event Make(const std::string& session, const std::string& skill, const std::string& type, const std::string& cls,
           Clock::time_point at = kNow, const std::string& digest = "unresolved") {
  RefKey key{};
  Event e;
  e.RecordedAt = FormatTime(at);
  e.Runtime = "codex";
  e.HookEvent = "SessionEnd";
  e.SessionRef = OpaqueRef(key, "ses", session);
  e.ProjectRef = OpaqueRef(key, "prj", "/p");
  e.Skill = {skill, digest};
  e.Signal = {type, StrengthOf(type), cls};
  e.EvidenceRefs = {{"user_turn", 1, ""}};
  e.EventID = EventIDOf(e);
  e.Fingerprint = FingerprintOf(e);
  return e;
}

const std::string kNewDigest = "sha256:" + std::string(64, 'b');

TEST(ScreenTest, Qualification) {
  struct Case {
    const char* Name;
    std::vector<Event> Events;
    size_t Candidates;
    std::string Strength;
  };
  // A strong signal qualifies from one session, a weak one needs two different sessions, and
  // observations do not qualify even from two. The time window runs from seven days back to one
  // hour ahead: 8 days ago and 61 minutes ahead fall outside, 30 minutes ahead is inside. In the
  // last row the later observation makes kNewDigest the current digest, so the strong signal
  // recorded against the old one no longer counts.
  const std::vector<Case> cases = {
      {"one strong in one session", {Make("s1", "a", "denied_tool_call", "user_denied")}, 1, "strong"},
      {"weak twice in one session", {Make("s1", "a", "tool_error", "timeout"), Make("s1", "a", "tool_error", "timeout")}, 0, ""},
      {"weak in two sessions", {Make("s1", "a", "tool_error", "timeout"), Make("s2", "a", "tool_error", "timeout")}, 1, "weak"},
      {"observations only", {Make("s1", "a", "none", "none"), Make("s2", "a", "none", "none")}, 0, ""},
      {"older than seven days", {Make("s1", "a", "user_interrupt", "user_interrupt", kNow - std::chrono::hours(24 * 8))}, 0, ""},
      {"more than an hour ahead", {Make("s1", "a", "user_interrupt", "user_interrupt", kNow + std::chrono::minutes(61))}, 0, ""},
      {"half an hour ahead", {Make("s1", "a", "user_interrupt", "user_interrupt", kNow + std::chrono::minutes(30))}, 1, "strong"},
      {"old digest ignored after an observation at a new one",
       {Make("s1", "a", "denied_tool_call", "user_denied", kNow - std::chrono::hours(2)),
        Make("s2", "a", "none", "none", kNow - std::chrono::hours(1), kNewDigest)},
       0, ""},
  };
  for (const Case& c : cases) {
    auto got = Screen(c.Events, kNow);
    // Asserted, not just expected, because got[0] is read next and must exist.
    ASSERT_EQ(got.size(), c.Candidates) << c.Name;
    if (c.Candidates) {
      EXPECT_EQ(got[0].Strength, c.Strength) << c.Name;
    }
  }
}

TEST(ScreenTest, CandidateShape) {
  Event x = Make("s1", "a", "tool_error", "timeout");
  Event y = Make("s2", "a", "tool_error", "timeout");
  // x and y differ in session alone, so they share a fingerprint and merge into one reason with
  // Sessions at 2. b is strong and still comes second, so strength does not decide the order of
  // candidates.
  auto got = Screen({x, y, Make("s1", "b", "task_failure", "not_found")}, kNow);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Skill, "a");
  EXPECT_EQ(got[1].Skill, "b");
  ASSERT_EQ(got[0].Reasons.size(), 1u);
  EXPECT_EQ(got[0].Reasons[0].Sessions, 2);
  std::vector<std::string> ids = {x.EventID, y.EventID};
  // Event ids are hashes, so whether x or y sorts first is not known in advance. The candidate
  // lists them sorted, and the command joins them in that same order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(got[0].EventIDs, ids);
  EXPECT_EQ(got[0].SuggestedCommand, "/zv-dogfood --skill a --evidence " + ids[0] + "," + ids[1]);
  // Comparing the start of the text pins the order of the JSON fields as well as their values.
  EXPECT_EQ(json::Compact(got[1].ToJSON()).rfind(R"({"skill":"b","digest":"unresolved","strength":"strong","reasons":[{"fingerprint":)", 0), 0u);
}

TEST(NudgeTest, LineAndKey) {
  Candidate a{"a", "unresolved", "weak", {{"fp_1", "tool_error", "timeout", "weak", 2}}, {"sie_1"}, "/zv-dogfood --skill a --evidence sie_1"};
  Candidate b{"b", "unresolved", "strong", {}, {"sie_2"}, "/zv-dogfood --skill b --evidence sie_2"};
  // With no candidate to show there is no line at all, even though three more are reported.
  EXPECT_EQ(NudgeLine({}, 3), "");
  EXPECT_EQ(NudgeLine({a, b}, 0),
            "[zolvane self-improve] Skills with repeated problems you may offer the user to review: a (/zv-dogfood --skill "
            "a --evidence sie_1); b (/zv-dogfood --skill b --evidence sie_2). Nothing changes unless the user runs it.");
  EXPECT_NE(NudgeLine({a}, 4).find("; 4 more in `zv skills self-improve status`. Nothing changes"), std::string::npos);
  std::string key = NudgeKey(a);
  EXPECT_EQ(key.rfind("nk_", 0), 0u);
  // The prefix nk_ takes 3 characters and the hash 16, which makes 19.
  EXPECT_EQ(key.size(), 19u);
  Candidate more = a;
  // The key has to change with the set of reasons and with the digest, because a stored key that
  // still matches keeps the skill quiet.
  more.Reasons.push_back({"fp_0", "retry", "duplicate_call", "weak", 2});
  EXPECT_NE(NudgeKey(more), key);
  Candidate newer = a;
  newer.Digest = kNewDigest;
  EXPECT_NE(NudgeKey(newer), key);
}

TEST(ReviewTest, Suppression) {
  Candidate c{"a", "unresolved", "strong", {{"fp_1", "task_failure", "timeout", "strong", 1}}, {"sie_1"}, ""};
  // Takes hours relative to kNow, so -1 is an hour ago and 5 is five hours from now.
  auto at = [](std::chrono::hours h) { return FormatTime(kNow + h); };
  struct Case {
    const char* Name;
    std::map<std::string, Decision> Decisions;
    bool Nudged;
    std::string Want;
  };
  // An approval holds for the digest it was given at, while a running deferral holds even though
  // the digest differs. A deferral whose end has passed or cannot be parsed holds nothing back.
  // The rejected row is also nudged, which shows that the decision is reported ahead of the nudge.
  const std::vector<Case> cases = {
      {"nothing", {}, false, ""},
      {"approved at the digest", {{"a", {"approved", "unresolved", at(std::chrono::hours(-1)), "", ""}}}, false, "approved"},
      {"approved at another digest, nudged", {{"a", {"approved", kNewDigest, at(std::chrono::hours(-1)), "", ""}}}, true, "nudged"},
      {"approved at another digest", {{"a", {"approved", kNewDigest, at(std::chrono::hours(-1)), "", ""}}}, false, ""},
      {"deferral running", {{"a", {"deferred", kNewDigest, at(std::chrono::hours(-1)), at(std::chrono::hours(5)), ""}}}, false, "deferred"},
      {"deferral ended", {{"a", {"deferred", "unresolved", at(std::chrono::hours(-9)), at(std::chrono::hours(-1)), ""}}}, false, ""},
      {"deferral unparsable", {{"a", {"deferred", "unresolved", at(std::chrono::hours(-9)), "soon", ""}}}, false, ""},
      {"rejected", {{"a", {"rejected", "unresolved", at(std::chrono::hours(-1)), "", ""}}}, true, "rejected"},
  };
  for (const Case& k : cases) {
    Review r;
    r.Decisions = k.Decisions;
    if (k.Nudged) r.MarkNudged({c}, "codex", kNow);
    EXPECT_EQ(r.Suppressed(c, kNow), k.Want) << k.Name;
    // Due must agree with Suppressed: an empty reason leaves the one candidate in the list, and
    // any other reason removes it.
    EXPECT_EQ(r.Due({c}, kNow).size(), k.Want.empty() ? 1u : 0u) << k.Name;
  }
  // A new qualifying fingerprint makes a nudged skill due again.
  Review r;
  r.MarkNudged({c}, "codex", kNow);
  Candidate grown = c;
  grown.Reasons.push_back({"fp_2", "retry", "duplicate_call", "weak", 2});
  EXPECT_EQ(r.Suppressed(grown, kNow), "");
}

TEST(ReviewTest, LoadDropsWhatIsNotValid) {
  zv::testing::TempDir home;
  ASSERT_FALSE(fsutil::MkdirAll(StoreDir(home.path()), 0700));
  {
    // Each bad entry sits beside a good one, so the test shows that a bad entry is dropped alone.
    // Upper fails on its upper-case skill id, and a fails because maybe is not a known decision.
    std::ofstream(ReviewPath(home.path()))
        << R"({"schema_version":1,"nudges":{"Upper":{"key":"k","nudged_at":"2027-01-01T00:00:00Z"},"ok":{"key":"k","nudged_at":"2027-01-01T00:00:00Z"}},)"
        << R"("decisions":{"a":{"decision":"maybe","decided_at":"2027-01-01T00:00:00Z"},"b":{"decision":"rejected","decided_at":"2027-01-01T00:00:00Z"}}})";
  }
  auto r = LoadReview(home.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Nudges.size(), 1u);
  EXPECT_TRUE(r->Nudges.count("ok"));
  EXPECT_EQ(r->Decisions.size(), 1u);
  EXPECT_TRUE(r->Decisions.count("b"));
  // Another schema version or broken JSON loads as an empty review, not as an error. The same goes
  // for a missing file below, as on first use.
  for (const char* text : {R"({"schema_version":2,"nudges":{"ok":{"key":"k"}}})", "{broken"}) {
    std::ofstream(ReviewPath(home.path()), std::ios::trunc) << text;
    auto empty = LoadReview(home.path());
    ASSERT_TRUE(empty.ok()) << text;
    EXPECT_TRUE(empty->Nudges.empty()) << text;
  }
  zv::testing::TempDir none;
  EXPECT_TRUE(LoadReview(none.path()).ok());
}

TEST(ReviewTest, PruneAges) {
  Review r;
  // Forty days is past the limit for an approval but not for a rejection, which is kept. A time
  // that cannot be parsed, as in bad, also gets its entry removed.
  std::string old = FormatTime(kNow - std::chrono::hours(24 * 40));
  r.Decisions["kept"] = {"rejected", "d", old, "", ""};
  r.Decisions["gone"] = {"approved", "d", old, "", ""};
  r.Decisions["bad"] = {"approved", "d", "never", "", ""};
  r.Nudges["stale"] = {"k", "d", old, "codex"};
  // These are 501 nudges, s000 to s500, besides the stale one. Of the 502, stale and s000 go,
  // which leaves the cap of 500. The zero-padded names make text order match number order.
  for (int i = 0; i < 501; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%03d", i);
    // s000 and s001 share the oldest time: the smaller id goes first.
    r.Nudges[name] = {"k", "d", FormatTime(kNow - std::chrono::seconds(i < 2 ? 1000 : 10)), "codex"};
  }
  PruneReview(r, kNow);
  EXPECT_TRUE(r.Decisions.count("kept"));
  EXPECT_FALSE(r.Decisions.count("gone"));
  EXPECT_FALSE(r.Decisions.count("bad"));
  EXPECT_FALSE(r.Nudges.count("stale"));
  EXPECT_EQ(r.Nudges.size(), 500u);
  EXPECT_FALSE(r.Nudges.count("s000"));
  EXPECT_TRUE(r.Nudges.count("s001"));
}

TEST(ReviewTest, UpdateWritesUnderTheLockAndAbortsOnError) {
  zv::testing::TempDir home;
  Candidate c{"a", "unresolved", "strong", {{"fp_1", "task_failure", "timeout", "strong", 1}}, {"sie_1"}, ""};
  // The home is new, so the update has to create the store directory itself. An empty Error from
  // the callback means the changed review is to be written.
  ASSERT_FALSE(UpdateReview(ctx::Context::Background(), home.path(), kNow, [&](Review& r) {
    r.MarkNudged({c}, "claude-code", kNow);
    return zv::Error();
  }));
  struct stat st {};
  ASSERT_EQ(::stat(ReviewPath(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(ReviewPath(home.path()));
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"nudges\": {\n    \"a\": {\n      \"key\": \"nk_"), std::string::npos);
  EXPECT_NE(text.find("\"nudged_at\": \"2027-01-15T08:00:00Z\""), std::string::npos);
  auto loaded = LoadReview(home.path());
  EXPECT_EQ(loaded->Suppressed(c, kNow), "nudged");

  // The callback clears the nudges and then fails. Its error comes back unchanged and the cleared
  // copy is dropped, so the file still holds one nudge.
  zv::Error err = UpdateReview(ctx::Context::Background(), home.path(), kNow, [](Review& r) {
    r.Nudges.clear();
    return zv::Error::New("stop");
  });
  EXPECT_EQ(err.Message(), "stop");
  EXPECT_EQ(LoadReview(home.path())->Nudges.size(), 1u);
}

TEST(ReviewTest, UpdateWaitsForTheStoreLockThenGivesUp) {
  zv::testing::TempDir home;
  ASSERT_FALSE(fsutil::MkdirAll(StoreDir(home.path()), 0700));
  // This is the lock file that Append uses too, so review updates and event writes exclude each
  // other. flock locks belong to the open file description, so this descriptor blocks UpdateReview
  // even within one process.
  int fd = ::open((StoreDir(home.path()) + "/events.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  bool changed = false;
  zv::Error err = UpdateReview(ctx::Context::Background(), home.path(), kNow, [&](Review&) {
    changed = true;
    return zv::Error();
  });
  ::close(fd);
  EXPECT_TRUE(errors::Is(err, ErrStoreBusy()));
  // The callback must not run without the lock, and no review file may appear.
  EXPECT_FALSE(changed);
  struct stat st {};
  EXPECT_NE(::stat(ReviewPath(home.path()).c_str(), &st), 0);
}

}  // namespace
}  // namespace zv::selfimprove
