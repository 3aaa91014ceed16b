/*
 * Tests the per-home store of read and dismissed notification ids, a small JSON document guarded
 * by a lock file. MarkRead and Dismiss each read the document, change it, trim it to the newest
 * entries and write it back, while ReadState only reads. The tests cover the exact bytes and file
 * modes, bad ids, damaged or unreadable state, and writers that compete across threads and
 * processes. Nearly all of them use a fixed clock so that the stored times can be compared
 * exactly.
 */
#include "state/notifications/notifications.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/ctx/context.h"
#include "platform/lockhome/lockhome.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::notifications {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;
using namespace std::chrono_literals;

// Each call gets its own frozen time, copied into the lambda, so a test can order its writes
// without sleeping.
Options At(int64_t now) {
  Options o;
  o.Now = [now] { return now; };
  return o;
}

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Notifications, FirstMarkCreatesTheFolderTheFilesAndACompactSortedDocument) {
  TempDir home;
  ASSERT_TRUE(MarkRead(home.path(), "zeta", At(200)).ok());
  ASSERT_TRUE(Dismiss(home.path(), "alpha", At(100)).ok());
  EXPECT_EQ(ModeOf(home.Join("notifications")), 0750u);
  EXPECT_EQ(ModeOf(StatePath(home.path())), 0600u);
  EXPECT_EQ(ModeOf(LockPath(home.path())), 0600u);
  // Dismissing also marks as read, which is why alpha is in both maps. Keys are sorted, so alpha
  // precedes zeta although it was written later.
  EXPECT_EQ(ReadFile(StatePath(home.path())),
            R"({"dismissed":{"alpha":100},"read":{"alpha":100,"zeta":200}})");
  Result<State> st = ReadState(home.path());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Read, (Marks{{"alpha", 100}, {"zeta", 200}}));
  EXPECT_EQ(st->Dismissed, (Marks{{"alpha", 100}}));
}

TEST(Notifications, DismissingAReadIdMovesItsReadTimeToTheDismissal) {
  TempDir home;
  ASSERT_TRUE(MarkRead(home.path(), "n1", At(10)).ok());
  ASSERT_TRUE(MarkRead(home.path(), "n2", At(11)).ok());
  ASSERT_TRUE(Dismiss(home.path(), "n1", At(50)).ok());
  Result<State> st = ReadState(home.path());
  ASSERT_TRUE(st.ok());
  // The dismissal overwrites the earlier read time 10 with 50, and n2 is left alone.
  EXPECT_EQ(st->Read, (Marks{{"n1", 50}, {"n2", 11}}));
  EXPECT_EQ(st->Dismissed, (Marks{{"n1", 50}}));
}

TEST(Notifications, IdsAreCheckedBeforeAnyFileIsTouched) {
  struct Case {
    std::string id;
    std::string want;  // empty: accepted
  };
  // The limit counts bytes and is inclusive: 256 pass, 257 do not. The accented letter shows that
  // ids are not confined to ASCII.
  const Case cases[] = {
      {"", "notifications: invalid id: empty"},
      {std::string(256, 'x'), ""},
      {std::string(257, 'x'), "notifications: invalid id: exceeds 256 bytes"},
      {"é", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size());
    TempDir home;
    Error v = ValidateID(c.id);
    Error marked = MarkRead(home.path(), c.id, At(1));
    Error dismissed = Dismiss(home.path(), c.id, At(1));
    if (c.want.empty()) {
      EXPECT_TRUE(v.ok());
      EXPECT_TRUE(marked.ok()) << marked.Message();
      EXPECT_TRUE(dismissed.ok()) << dismissed.Message();
      continue;
    }
    for (const Error& err : {v, marked, dismissed}) {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_TRUE(errors::Is(err, ErrInvalidID()));
    }
    // Not even the folder or the lock file may appear, so the id has to be checked before the lock
    // is taken.
    EXPECT_FALSE(fs::exists(home.Join("notifications")));
  }
}

TEST(Notifications, MissingOrDamagedStateReadsEmptyAndTheNextWriteReplacesIt) {
  // Valid JSON of the wrong shape is treated like broken text: an array at the top, a time that is
  // a string or a fraction, or an array in place of a map.
  const std::string damaged[] = {
      "{not json",
      "[1,2]",
      R"({"read":{"a":"yesterday"}})",
      R"({"read":{"a":1.5},"dismissed":{}})",
      R"({"read":[],"dismissed":{}})",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    TempDir home;
    WriteFile(StatePath(home.path()), text);
    Result<State> st = ReadState(home.path());
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->Read.empty());
    EXPECT_TRUE(st->Dismissed.empty());
    // Reading does not repair anything; the damaged text is replaced only by the next successful
    // write.
    EXPECT_EQ(ReadFile(StatePath(home.path())), text);  // kept until a write
    ASSERT_TRUE(MarkRead(home.path(), "fresh", At(7)).ok());
    EXPECT_EQ(ReadFile(StatePath(home.path())), R"({"dismissed":{},"read":{"fresh":7}})");
  }
  TempDir home;
  Result<State> none = ReadState(home.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Read.empty());
  // Null and missing members are empty maps, the other member still counts.
  WriteFile(StatePath(home.path()), R"({"read":null,"dismissed":{"d":3}})");
  Result<State> partial = ReadState(home.path());
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->Read.empty());
  EXPECT_EQ(partial->Dismissed, (Marks{{"d", 3}}));
}

TEST(Notifications, AnUnreadableStateIsAnErrorAndNothingIsWritten) {
  TempDir home;
  // Opening or reading a folder as a file fails, which is not the same as bad content. Were this
  // taken for an empty state, the next write would discard marks that merely could not be read.
  fs::create_directories(StatePath(home.path()));  // a folder where the file belongs
  Result<State> st = ReadState(home.path());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("notifications: read state: ")) << st.error().Message();
  Error err = MarkRead(home.path(), "x", At(1));
  EXPECT_TRUE(err.Message().starts_with("notifications: read state: ")) << err.Message();
  EXPECT_TRUE(fs::is_directory(StatePath(home.path())));
}

TEST(Notifications, AWriteKeepsTheFiveHundredNewestEntries) {
  TempDir home;
  // 500 entries of one second, and a newer one: the id that sorts last goes.
  std::string doc = R"({"read":{)";
  // The ids run from id1000 to id1499, all of one width, so their text order equals their numeric
  // order and id1499 is the last. With the new mark there are 501 entries, one above the cap.
  for (int i = 0; i < 500; ++i) {
    doc += (i ? "," : "") + ("\"id" + std::to_string(1000 + i) + "\":100");
  }
  doc += "}}";
  WriteFile(StatePath(home.path()), doc);
  ASSERT_TRUE(MarkRead(home.path(), "new", At(200)).ok());
  Result<State> st = ReadState(home.path());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Read.size(), 500u);
  EXPECT_EQ(st->Read.count("new"), 1u);
  EXPECT_EQ(st->Read.count("id1499"), 0u);
  EXPECT_EQ(st->Read.count("id1498"), 1u);
  EXPECT_EQ(st->Read.count("id1000"), 1u);

  // Distinct times: the oldest goes whatever its id, and each map is trimmed
  // on its own.
  Marks m;
  // k0 gets time 1000 and k500 gets 500, the oldest. In text order k99 would be last, so age is
  // compared before the id.
  for (int i = 0; i < 501; ++i) m["k" + std::to_string(i)] = 1000 - i;
  Trim(m);
  EXPECT_EQ(m.size(), 500u);
  EXPECT_EQ(m.count("k500"), 0u);
  EXPECT_EQ(m.count("k0"), 1u);
  Marks small{{"a", 1}};
  Trim(small);
  EXPECT_EQ(small.size(), 1u);
}

TEST(Notifications, ABusyLockFailsAsBusyAndLeavesTheStateAlone) {
  TempDir home;
  ASSERT_TRUE(MarkRead(home.path(), "before", At(1)).ok());
  const std::string before = ReadFile(StatePath(home.path()));
  zv::testing::ReadyPipe ready;
  zv::testing::ReadyPipe release;
  // The lock is held by another process, as a rival writer would hold it. ready tells the parent
  // that the lock is really taken, and release keeps the child holding it until the assertions are
  // done.
  pid_t child = zv::testing::ForkChild([&] {
    Result<lockhome::Lock> held = lockhome::AcquirePath(ctx::Context::Background(), LockPath(home.path()), 0ns);
    if (!held.ok()) return 1;
    ready.Signal();
    release.Wait(30000);
    return 0;
  });
  ASSERT_TRUE(ready.Wait(30000));
  Options o = At(2);
  // A short limit makes the write give up while the child still holds the lock.
  o.LockWait = 100ms;
  Error err = MarkRead(home.path(), "during", o);
  EXPECT_TRUE(errors::Is(err, ErrLockBusy())) << err.Message();
  EXPECT_EQ(err.Message(), "notifications: lock busy (another writer is active)");
  EXPECT_EQ(ReadFile(StatePath(home.path())), before);
  // This must come before WaitChild, or the parent would wait for a child that is itself still
  // waiting for the signal.
  release.Signal();
  zv::testing::ChildStatus status = zv::testing::WaitChild(child);
  EXPECT_TRUE(status.exited && status.exit_code == 0);
  EXPECT_TRUE(MarkRead(home.path(), "after", At(3)).ok());
}

TEST(Notifications, ConcurrentWritersInTwoProcessesLoseNothing) {
  TempDir home;
  constexpr int kEach = 40;
  auto writer = [&](const std::string& prefix) {
    return [&home, prefix] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = prefix + std::to_string(i);
        // Even numbers are marked read and odd ones dismissed, so each process dismisses 20 of its
        // 40 ids.
        Error err = (i % 2) ? Dismiss(home.path(), id) : MarkRead(home.path(), id);
        if (!err.ok()) return 1;
      }
      return 0;
    };
  };
  pid_t a = zv::testing::ForkChild(writer("a"));
  pid_t b = zv::testing::ForkChild(writer("b"));
  zv::testing::ChildStatus sa = zv::testing::WaitChild(a);
  zv::testing::ChildStatus sb = zv::testing::WaitChild(b);
  ASSERT_TRUE(sa.exited && sa.exit_code == 0);
  ASSERT_TRUE(sb.exited && sb.exit_code == 0);
  Result<State> st = ReadState(home.path());
  ASSERT_TRUE(st.ok());
  // Dismissed ids count as read too, giving 2 * 40 = 80, and 2 * 20 = 40 dismissed. Both stay
  // below the cap of 500, so a missing id means a lost update and not trimming.
  EXPECT_EQ(st->Read.size(), 2u * kEach);
  EXPECT_EQ(st->Dismissed.size(), kEach);
  for (const char* p : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(st->Read.count(p + std::to_string(i)), 1u) << p << i;
  }
}

TEST(Notifications, ConcurrentWritersInOneProcessLoseNothing) {
  TempDir home;
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the ids would
    // otherwise collide.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Failures are gathered in an atomic and checked after the join. With 4 * 15 = 60 distinct
        // ids, a write based on a stale read would show up as a smaller map.
        if (!MarkRead(home.path(), "t" + std::to_string(t) + "-" + std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Result<State> st = ReadState(home.path());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Read.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zv::notifications
