/*
 * Tests the event format and the store file that keeps events between sessions. Events are built
 * with an id and a fingerprint taken from their own fields, and Valid checks them again on the way
 * back in. Append takes the lock, hands the reference key to a builder callback, drops duplicates
 * and old events, and writes; Load reads the file without creating anything. Several tests write
 * the file by hand to show how Load treats damaged or oversized content.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "base/strutil/strutil.h"
#include "core/selfimprove/event.h"
#include "platform/digest/hex.h"
#include "platform/fsutil/file.h"
#include "support/testenv.h"

namespace zv::selfimprove {
namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1800000000));

// Set a field before the id is computed, or compute the id again afterwards: an event whose id no
// longer fits its fields is not valid.
Event Make(const std::string& session, const std::string& skill, const std::string& type, const std::string& cls,
           Clock::time_point at, const std::string& digest = "unresolved") {
  RefKey key{};
  Event e;
  e.RecordedAt = FormatTime(at);
  e.Runtime = "claude-code";
  e.HookEvent = "Stop";
  e.SessionRef = OpaqueRef(key, "ses", session);
  e.ProjectRef = OpaqueRef(key, "prj", "/p");
  e.Skill = {skill, digest};
  e.Signal = {type, StrengthOf(type), cls};
  e.EvidenceRefs = {{"tool_use", 3, "Bash"}};
  e.EventID = EventIDOf(e);
  e.Fingerprint = FingerprintOf(e);
  return e;
}

// A file that cannot be opened gives an empty string. Binary mode keeps the byte count exact for
// the size checks on the key.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(EventTest, Validity) {
  struct Case {
    const char* Name;
    std::function<void(Event&)> Edit;
    bool Valid;
  };
  // Each edit is made after the id was computed. Changing the class breaks validity because
  // timeout is a known class but the id was made for not_found. Changing the refs does not, since
  // they are not part of the id; eight refs pass and nine do not. The strength has to be the one
  // that belongs to the signal type, and tool_error is not strong.
  const std::vector<Case> cases = {
      {"as made", [](Event&) {}, true},
      {"eight refs", [](Event& e) { e.EvidenceRefs.assign(8, {"tool_use", 1, "Bash"}); }, true},
      {"nine refs", [](Event& e) { e.EvidenceRefs.assign(9, {"tool_use", 1, "Bash"}); }, false},
      {"line zero", [](Event& e) { e.EvidenceRefs[0].Line = 0; }, false},
      {"tool of 65", [](Event& e) { e.EvidenceRefs[0].Tool = std::string(65, 't'); }, false},
      {"unknown ref kind", [](Event& e) { e.EvidenceRefs[0].Kind = "other"; }, false},
      {"edited class", [](Event& e) { e.Signal.ErrorClass = "timeout"; }, false},
      {"wrong strength", [](Event& e) { e.Signal.Strength = "strong"; }, false},
      {"session ref with prj prefix",
       [](Event& e) {
         // Swaps the four-character prefix ses_ for prj_ and keeps the hash. The id is then
         // recomputed, so the row tests the prefix alone, and either prefix is accepted in this
         // field.
         e.SessionRef = "prj_" + e.SessionRef.substr(4);
         e.EventID = EventIDOf(e);
       },
       true},
      {"bad digest", [](Event& e) { e.Skill.Digest = "sha256:XYZ"; }, false},
      {"bad runtime", [](Event& e) { e.Runtime = "other"; }, false},
      {"bad time", [](Event& e) { e.RecordedAt = "yesterday"; }, false},
      {"upper-case skill", [](Event& e) { e.Skill.ID = "Skill"; }, false},
  };
  for (const Case& c : cases) {
    Event e = Make("s1", "my-skill", "tool_error", "not_found", kNow);
    c.Edit(e);
    EXPECT_EQ(e.Valid(), c.Valid) << c.Name;
  }
}

TEST(EventTest, FormatHoldsNoTextAndRoundTrips) {
  Event e = Make("s1", "my-skill", "tool_error", "not_found", kNow);
  std::string line = json::Compact(e.ToJSON());
  EXPECT_EQ(line.rfind(R"({"schema_version":1,"event_id":"sie_)", 0), 0u);
  EXPECT_NE(line.find(R"("recorded_at":"2027-01-15T08:00:00Z")"), std::string::npos);
  Event back;
  ASSERT_TRUE(EventFromJSON(*json::Decode(line), &back));
  EXPECT_TRUE(back.Valid());
  // Comparing the two texts covers field order and each written field, without listing the fields
  // here.
  EXPECT_EQ(json::Compact(back.ToJSON()), line);
  EXPECT_EQ(Hash16({"a", "b"}).size(), 16u);
  // Where one part ends and the next begins must affect the hash, or different field values could
  // join into the same input and share an id.
  EXPECT_NE(Hash16({"a", "b"}), Hash16({"ab"}));
}

TEST(StoreTest, FirstAppendCreatesKeyAndLoadsBack) {
  zv::testing::TempDir home;
  auto empty = Load(home.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  struct stat st {};
  EXPECT_NE(::stat(StoreDir(home.path()).c_str(), &st), 0);  // Load creates nothing

  AppendResult r = Append(ctx::Context::Background(), home.path(), kNow, [](const RefKey& key) {
    Event e = Make("s1", "my-skill", "none", "none", kNow);
    // The NUL is added as a char because a string literal would end at it. It separates runtime
    // from session so that the two cannot run together. The ref now uses the store's own key, so
    // the id has to be computed again.
    e.SessionRef = OpaqueRef(key, "ses", std::string("claude-code") + '\0' + "s1");
    e.EventID = EventIDOf(e);
    // The same event twice in one batch is stored once, hence Added is 1.
    return std::vector<Event>{e, e};
  });
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Added, 1);
  std::string key_path = StoreDir(home.path()) + "/ref-key";
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string key = Slurp(key_path);
  // The key file holds 64 hex digits and a newline, 65 bytes in all, for a key of 32 bytes.
  EXPECT_EQ(key.size(), 65u);
  EXPECT_EQ(key.back(), '\n');
  ASSERT_EQ(::stat(StoreDir(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(EventsPath(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Load(home.path())->size(), 1u);
}

TEST(StoreTest, LoadSkipsDamagedDuplicateAndInvalidLines) {
  zv::testing::TempDir home;
  ASSERT_FALSE(fsutil::MkdirAll(StoreDir(home.path()), 0700));
  Event a = Make("s1", "a", "none", "none", kNow);
  Event b = Make("s2", "b", "none", "none", kNow);  // same second: ordered by id
  Event edited = Make("s3", "c", "tool_error", "timeout", kNow);
  edited.Signal.ErrorClass = "not_found";
  Event dup = a;
  dup.EvidenceRefs[0].Line = 9;  // not part of the id: a duplicate by id
  {
    std::ofstream f(EventsPath(home.path()));
    f << json::Compact(b.ToJSON()) << "\n{broken\n" << json::Compact(a.ToJSON()) << "\n"
      << json::Compact(edited.ToJSON()) << "\n" << json::Compact(dup.ToJSON()) << "\n";
  }
  auto events = Load(home.path());
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].EventID, std::min(a.EventID, b.EventID));
  for (const Event& e : *events)
    if (e.EventID == a.EventID) {
      EXPECT_EQ(e.EvidenceRefs[0].Line, 3);
    }
}

TEST(StoreTest, LoadReadsOnlyTheLastSixteenMebibytes) {
  zv::testing::TempDir home;
  ASSERT_FALSE(fsutil::MkdirAll(StoreDir(home.path()), 0700));
  Event early = Make("s1", "a", "none", "none", kNow);
  Event late = Make("s2", "b", "none", "none", kNow);
  {
    std::ofstream f(EventsPath(home.path()), std::ios::binary);
    f << json::Compact(early.ToJSON()) << "\n";
    // With its newline each filler line is 1024 bytes. 16 * 1024 of them fill 16 MiB and the 8
    // extra push the early event 8 KiB or more out of the part that is read. The filler is not
    // JSON, so it is skipped like any damaged line.
    std::string filler(1023, 'x');
    for (int i = 0; i < 16 * 1024 + 8; ++i) f << filler << "\n";
    f << json::Compact(late.ToJSON()) << "\n";
  }
  auto events = Load(home.path());
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].EventID, late.EventID);
}

TEST(StoreTest, AppendWritesOnlyOnChangeAndPrunes) {
  zv::testing::TempDir home;
  auto build_one = [](const RefKey&) { return std::vector<Event>{Make("s1", "a", "none", "none", kNow)}; };
  ASSERT_EQ(Append(ctx::Context::Background(), home.path(), kNow, build_one).Added, 1);
  struct stat before {};
  ASSERT_EQ(::stat(EventsPath(home.path()).c_str(), &before), 0);
  // Nothing new, nothing old: the file is left as it was.
  AppendResult again = Append(ctx::Context::Background(), home.path(), kNow, build_one);
  EXPECT_EQ(again.Added, 0);
  EXPECT_FALSE(again.Err);
  struct stat after {};
  ASSERT_EQ(::stat(EventsPath(home.path()).c_str(), &after), 0);
  // Replacing the file by a rename would give the path another inode, so an equal number shows
  // that it was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Thirty-one days later the stored event is pruned and the file rewritten.
  AppendResult later = Append(ctx::Context::Background(), home.path(), kNow + std::chrono::hours(24 * 31),
                              [](const RefKey&) { return std::vector<Event>{}; });
  EXPECT_EQ(later.Added, 0);
  EXPECT_TRUE(Load(home.path())->empty());
}

TEST(StoreTest, KeepsTheNewestFiveThousandAndFutureEvents) {
  zv::testing::TempDir home;
  std::vector<Event> many;
  // Times run from 6000 seconds back at i = 0 to 998 seconds back at i = 5002, so a higher index
  // is newer. With the future event there are 5004, four over the cap, so indexes 0 to 3 go and
  // many[4] is the oldest left. The event 48 hours ahead counts as the newest and is kept.
  for (int i = 0; i < 5003; ++i)
    many.push_back(Make("s" + std::to_string(i), "a", "none", "none", kNow - std::chrono::seconds(6000 - i)));
  many.push_back(Make("future", "a", "none", "none", kNow + std::chrono::hours(48)));
  AppendResult r = Append(ctx::Context::Background(), home.path(), kNow, [&](const RefKey&) { return many; });
  ASSERT_FALSE(r.Err);
  auto events = Load(home.path());
  ASSERT_EQ(events->size(), 5000u);
  EXPECT_EQ(events->back().EventID, many.back().EventID);
  EXPECT_EQ(events->front().EventID, many[4].EventID);
}

TEST(StoreTest, MalformedKeyIsReplaced) {
  zv::testing::TempDir home;
  ASSERT_FALSE(fsutil::MkdirAll(StoreDir(home.path()), 0700));
  std::string key_path = StoreDir(home.path()) + "/ref-key";
  { std::ofstream(key_path) << std::string(62, 'a') << "\n"; }
  RefKey seen{};
  // Returning no events still leads to a new key on disk. The callback copies the key it was
  // given, so the test can show that it is the one in the file; the 62 digits written above are
  // valid hex but two short.
  Append(ctx::Context::Background(), home.path(), kNow, [&](const RefKey& k) {
    seen = k;
    return std::vector<Event>{};
  });
  std::string key = Slurp(key_path);
  EXPECT_EQ(key.size(), 65u);
  EXPECT_NE(key, std::string(62, 'a') + "\n");
  EXPECT_EQ(strutil::TrimSpace(key), digest::LowerHex(seen.data(), seen.size()));
}

TEST(StoreTest, BusyLockGivesStoreBusy) {
  zv::testing::TempDir home;
  ASSERT_FALSE(fsutil::MkdirAll(StoreDir(home.path()), 0700));
  std::string lock = StoreDir(home.path()) + "/events.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Held through another open file description: a second process's lock.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  bool built = false;
  // The builder sets a flag so the test can tell that it was not called. Building needs the lock
  // first, so a busy store costs no work and leaves no events file.
  AppendResult r = Append(ctx::Context::Background(), home.path(), kNow, [&](const RefKey&) {
    built = true;
    return std::vector<Event>{Make("s1", "a", "none", "none", kNow)};
  });
  ::close(fd);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(errors::Is(r.Err, ErrStoreBusy()));
  EXPECT_EQ(r.Err.Message(), "self-improve: event store busy");
  EXPECT_FALSE(built);
  struct stat st {};
  EXPECT_NE(::stat(EventsPath(home.path()).c_str(), &st), 0);
}

}  // namespace
}  // namespace zv::selfimprove
