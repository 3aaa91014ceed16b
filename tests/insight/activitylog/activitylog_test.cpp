/*
 * Checks the activity feed from single lines up to its readers. Events become one JSON line each,
 * Append adds them to a file under a temporary home, and they come back either as a page from
 * ReadSince or step by step through TailPoll, which returns the next offset and fills a queue. Raw
 * bytes written between good events show how both readers pass over what is not a whole event.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "insight/activitylog/activitylog.h"
#include "support/testenv.h"

namespace zv::activitylog {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }

Event Ev(std::string id, std::string kind = "run.started") {
  Event e;
  e.ID = std::move(id);
  e.Timestamp = "2026-01-01T00:00:00Z";
  e.Kind = std::move(kind);
  return e;
}

// Goes around Append so that tests can write junk and half lines. It rewrites the whole file as
// old content plus bytes, so nothing else may write to the feed meanwhile. A missing file counts
// as empty.
void AppendRaw(const std::string& path, const std::string& bytes) {
  std::string old;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) old = zv::testing::ReadFile(path);
  zv::testing::WriteFile(path, old + bytes);
}

TEST(ActivityFeed, LinesHaveTheirExactForm) {
  Event e = Ev("id-1");
  EXPECT_EQ(EncodeLine(e), R"({"id":"id-1","ts":"2026-01-01T00:00:00Z","kind":"run.started"})");
  EXPECT_EQ(EncodeLine(Event{}), R"({"id":"","ts":"","kind":""})");
  e.Kind = "run.failed";
  e.Skill = "<a&b>";
  e.Runtime = "codex";
  e.DurationMS = 12;
  // A zero is left out of the line like a field never set, and decoding gives zero back, so the
  // round trip below still matches.
  e.ExitCode = 0;
  e.Detail = "line\u2028sep";
  EXPECT_EQ(EncodeLine(e),
            R"({"id":"id-1","ts":"2026-01-01T00:00:00Z","kind":"run.failed","skill":"\u003ca\u0026b\u003e","runtime":"codex","duration_ms":12,"detail":"line\u2028sep"})");
  EXPECT_EQ(*DecodeLine(EncodeLine(e)), e);

  const auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1'752'000'000'123'456'789)));
  std::string id = NewID(t);
  // The time has 19 digits and is padded to 20, so ids compared as strings follow time; the dash
  // makes 21 characters.
  EXPECT_EQ(id.substr(0, 21), "01752000000123456789-");
  EXPECT_GE(id.size(), 27u);
  const std::string first = NewID(t), second = NewID(t);
  EXPECT_LT(first, second);  // the sequence orders ids of one nanosecond
  EXPECT_EQ(FormatTimestamp(t), "2025-07-08T18:40:00.123456789Z");
  // Trailing zeros of the fraction are dropped: 1500 ms ends in .5, and a whole second has no
  // fraction.
  EXPECT_EQ(FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1500))),
            "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(60))),
            "1970-01-01T00:01:00Z");
}

TEST(ActivityFeed, AppendAndReadSince) {
  zv::testing::TempDir home;
  EXPECT_TRUE(ReadSince(Bg(), home.path(), "", 0)->empty());
  for (int i = 0; i < 250; ++i) ASSERT_FALSE(Append(Bg(), home.path(), Ev(fmt::format("{:03d}", i))));
  struct stat st;
  ASSERT_EQ(::stat((home.path() + "/activity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  auto all = ReadSince(Bg(), home.path(), "", 0);
  // A limit of 0 means the default of 100, counted from the newest end: of 000 to 249 the page
  // starts at 150. With 200 it starts at 050.
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front().ID, "150");
  auto some = ReadSince(Bg(), home.path(), "", 200);
  ASSERT_EQ(some->size(), 200u);
  EXPECT_EQ(some->front().ID, "050");
  auto after = ReadSince(Bg(), home.path(), "247", 0);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(after->front().ID, "248");  // the cursor itself is not returned
}

TEST(ActivityFeed, ReadersSkipWhatIsNotAnEvent) {
  zv::testing::TempDir home;
  ASSERT_FALSE(Append(Bg(), home.path(), Ev("a")));
  const std::string path = FeedPath(home.path());
  // Adds an empty line, plain text, JSON that is not an object, and an object longer than the
  // 65536-byte limit. Event b comes after them, so it is found only if reading goes on past each
  // one.
  AppendRaw(path, "\nplain text\r\n[1,2]\n{\"id\":" + std::string(70000, '9') + "}\n");
  ASSERT_FALSE(Append(Bg(), home.path(), Ev("b")));
  auto events = ReadSince(Bg(), home.path(), "", 0);
  ASSERT_TRUE(events.ok()) << events.error().Message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].ID, "b");

  Event huge = Ev("c");
  huge.Detail = std::string(70000, 'x');
  EXPECT_EQ(Append(Bg(), home.path(), huge).Message(), "activitylog: event exceeds 65536 bytes");
  EXPECT_EQ(ReadSince(Bg(), home.path(), "", 0)->size(), 2u);
}

TEST(ActivityFeed, AFollowerTakesOnlyWholeNewLines) {
  zv::testing::TempDir home;
  const std::string path = FeedPath(home.path());
  EventQueue q(8);
  // No file yet: nothing, and the offset stays.
  EXPECT_EQ(*TailPoll(path, 0, q), 0);
  ASSERT_FALSE(Append(Bg(), home.path(), Ev("a")));
  const std::string whole = EncodeLine(Ev("b")) + "\n";
  AppendRaw(path, whole.substr(0, 10));
  int64_t off = *TailPoll(path, 0, q);
  EXPECT_EQ(q.size(), 1u);
  // The 1 is the newline. The ten bytes of the unfinished line are not counted, so a later poll
  // reads that line from its start.
  EXPECT_EQ(off, static_cast<int64_t>(EncodeLine(Ev("a")).size() + 1));
  EXPECT_EQ(*TailPoll(path, off, q), off);  // the half line waits
  AppendRaw(path, whole.substr(10));
  off = *TailPoll(path, off, q);
  EXPECT_EQ(off, static_cast<int64_t>(zv::testing::ReadFile(path).size()));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.Pop(std::chrono::milliseconds(0))->ID, "a");
  EXPECT_EQ(q.Pop(std::chrono::milliseconds(0))->ID, "b");
  EXPECT_EQ(*TailPoll(path, off, q), off);
  EXPECT_EQ(q.size(), 0u);

  // An over-long line is passed over; a full queue loses that poll's events.
  AppendRaw(path, std::string(70000, 'z') + "\n");
  ASSERT_FALSE(Append(Bg(), home.path(), Ev("c")));
  EventQueue tiny(1);
  // Fills the only slot, so the next poll has no room for event c. The returned offset still moves
  // to the end of the file, and polling on from there would not bring c back.
  ASSERT_TRUE(tiny.TryPush(Ev("x")));
  int64_t end = *TailPoll(path, off, tiny);
  EXPECT_EQ(end, static_cast<int64_t>(zv::testing::ReadFile(path).size()));
  EXPECT_EQ(tiny.size(), 1u);
  // The variable off was not updated by the poll into tiny, so the same bytes are read again and a
  // queue with room receives c.
  off = *TailPoll(path, off, q);
  EXPECT_EQ(q.Pop(std::chrono::milliseconds(0))->ID, "c");
}

TEST(ActivityFeed, AppendWriteRecordsOrDoesNothing) {
  zv::testing::TempDir home;
  AppendWrite(Bg(), "", true, "kit.install", "global", "k", "claude-code", 3, "s1", "");
  AppendWrite(Bg(), home.path(), false, "kit.install", "global", "k", "claude-code", 0, "", "boom");
  auto events = ReadSince(Bg(), home.path(), "", 0);
  // AppendWrite's result is judged through the feed alone: the call with an empty home left
  // nothing here, and the failed one left a single event whose kind was changed from kit.install.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().Kind, "write.failed");
  EXPECT_EQ(events->front().Detail, "boom");
  EXPECT_EQ(events->front().FileCount, 0);
}

}  // namespace
}  // namespace zv::activitylog
