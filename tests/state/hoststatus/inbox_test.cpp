/*
 * Runs the inbox of host notices against temporary folders, from writing a report to reading,
 * taking and pruning. UpdateInbox turns the processes of a report into one JSON file per worktree,
 * and ReadInbox, TakeInbox and PruneInbox then work on those same files, so the folder is the
 * state the calls share. The time is handed in with each call, which lets the tests hit age limits
 * to the second without waiting. InboxPath gives the tests the file name, so they can check,
 * damage or forge a notice directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "state/hoststatus/inbox.h"
#include "support/testenv.h"

namespace zv::hoststatus {
namespace {

// Dereferences the parse result unchecked, so a caller must pass valid RFC 3339 text.
TimePoint At(const char* t) { return *timefmt::ParseRFC3339(t); }
const TimePoint kT0 = At("2027-01-02T10:00:00Z");

Report Pressure(std::string verdict, std::vector<ProcIO> top) {
  Report r;
  r.Verdict = std::move(verdict);
  r.TopIO = std::move(top);
  r.IOScope = "storage I/O (read_bytes and write_bytes)";
  return r;
}

// The fields are set by position: write rate w, read rate 0.25, working folder /tmp. The worktree
// decides which notice a process lands in, while the folder and the runtime do not appear in the
// file.
ProcIO Proc(int64_t pid, std::string worktree, double w = 1.5) {
  return {pid, "cc", w, 0.25, "/tmp", std::move(worktree), "terminal"};
}

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

TEST(HostInbox, KeyAndPath) {
  EXPECT_EQ(NormalizeWorktree("C:\\Work\\Repo\\"), "C:/Work/Repo");
  // The doubled slash collapses, the dot goes, and x followed by two dots cancels out, which
  // leaves /w/repo.
  EXPECT_EQ(NormalizeWorktree("/w//repo/./x/../"), "/w/repo");
  // A bare drive gains its root slash, where other paths lose a trailing one.
  EXPECT_EQ(NormalizeWorktree("d:"), "d:/");
  EXPECT_EQ(NormalizeWorktree(""), ".");
  // Two spellings of one folder must share a file, or a reader using the other spelling would miss
  // the notice.
  EXPECT_EQ(InboxPath("/i", "/w/repo"), InboxPath("/i", "/w//repo/"));
  EXPECT_NE(InboxPath("/i", "/w/repo"), InboxPath("/i", "/w/repo2"));
  // Case counts where file names do.
  EXPECT_NE(InboxPath("/i", "/w/Repo"), InboxPath("/i", "/w/repo"));
  const std::string p = InboxPath("/i", "/w/repo");
  // The name is 16 lowercase hex digits and the five characters of .json, so with the three of /i/
  // the path is 24 long.
  ASSERT_EQ(p.size(), std::string("/i/").size() + 16 + 5);
  EXPECT_EQ(p.substr(p.size() - 5), ".json");
  EXPECT_EQ(p.substr(3, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(HostInbox, WritesOneNoticePerWorktree) {
  testing::TempDir dir;
  const std::string inbox = dir.Join("host/inbox");
  // Processes 7 and 10 share /w/a although others stand between them, and they keep their report
  // order in its notice. Process 8 has no worktree and so appears in neither file.
  Report r = Pressure("hold", {Proc(7, "/w/a", 3), Proc(8, ""), Proc(9, "/w/b"), Proc(10, "/w/a", 1)});
  ASSERT_FALSE(UpdateInbox(inbox, r, kT0));
  struct stat st {};
  ASSERT_EQ(::stat(inbox.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  const std::string a = InboxPath(inbox, "/w/a");
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::ReadFile(a),
            "{\n"
            "  \"worktree\": \"/w/a\",\n"
            "  \"verdict\": \"hold\",\n"
            "  \"sampled_at\": \"2027-01-02T10:00:00Z\",\n"
            "  \"processes\": [\n"
            "    {\n      \"pid\": 7,\n      \"name\": \"cc\",\n      \"write_mb_s\": 3,\n      \"read_mb_s\": 0.25\n    },\n"
            "    {\n      \"pid\": 10,\n      \"name\": \"cc\",\n      \"write_mb_s\": 1,\n      \"read_mb_s\": 0.25\n    }\n"
            "  ],\n"
            "  \"io_scope\": \"storage I/O (read_bytes and write_bytes)\",\n"
            "  \"action\": \"Pause heavy builds and tests in this worktree until `zv host status` reports go; run "
            "them through `zv host gate -- \\u003ccmd\\u003e`.\",\n"
            "  \"severity\": 3\n"
            "}\n");
  auto b = ReadInbox(inbox, "/w/b", kT0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Processes.size(), 1u);
  EXPECT_EQ(b->Processes[0].PID, 9);
}

TEST(HostInbox, VerdictsAndAdvice) {
  struct Case {
    std::string verdict;
    int severity;  // 0: no notice
    std::string action;
  };
  for (const Case& c : std::vector<Case>{
           {"hold", 3, "Pause heavy builds"},
           {"clean", 2, "Free disk space before heavy work: check `zv host status --caches` and clean caches you own."},
           {"throttle", 1, "Reduce parallel jobs in this worktree and run heavy commands through `zv host gate -- <cmd>`."},
           {"go", 0, ""},
           {"unknown", 0, ""},
       }) {
    // A fresh folder for each case, because a notice left by an earlier, more severe verdict would
    // be kept and hide the one under test.
    testing::TempDir dir;
    ASSERT_FALSE(UpdateInbox(dir.path(), Pressure(c.verdict, {Proc(7, "/w/a")}), kT0));
    auto e = ReadInbox(dir.path(), "/w/a", kT0);
    if (c.severity == 0) {
      EXPECT_FALSE(e) << c.verdict;
      continue;
    }
    ASSERT_TRUE(e) << c.verdict;
    EXPECT_EQ(e->Verdict, c.verdict);
    EXPECT_EQ(e->Severity, c.severity);
    // Searching backwards from position 0 is a prefix test, so a case may give just the start of
    // the action, as hold does.
    EXPECT_EQ(e->Action.rfind(c.action, 0), 0u) << e->Action;
  }
  // No worktree among the processes: nothing written, no folder made.
  testing::TempDir dir;
  const std::string inbox = dir.Join("inbox");
  ASSERT_FALSE(UpdateInbox(inbox, Pressure("hold", {Proc(7, ""), Proc(8, "")}), kT0));
  EXPECT_FALSE(Exists(inbox));
  ASSERT_FALSE(UpdateInbox(inbox, Pressure("hold", {}), kT0));
  EXPECT_FALSE(Exists(inbox));
}

TEST(HostInbox, RefreshRules) {
  struct Case {
    std::string name;
    std::string first;
    std::string second;
    std::chrono::seconds later;
    bool rewritten;
  };
  using std::chrono::seconds;
  // Hold ranks 3, clean 2 and throttle 1. A higher rank replaces a notice at once and an equal one
  // does so from 300 seconds on, while a lower one leaves a 60-second-old notice alone.
  for (const Case& c : std::vector<Case>{
           {"throttle replaced by hold at once", "throttle", "hold", seconds(60), true},
           {"hold kept against throttle", "hold", "throttle", seconds(60), false},
           {"hold kept against hold at 4:59", "hold", "hold", seconds(299), false},
           {"hold rewritten at 5:00", "hold", "hold", seconds(300), true},
           {"clean kept against throttle", "clean", "throttle", seconds(60), false},
           {"clean replaced by hold", "clean", "hold", seconds(1), true},
           {"throttle rewritten by throttle at 5:00", "throttle", "throttle", seconds(300), true},
       }) {
    testing::TempDir dir;
    ASSERT_FALSE(UpdateInbox(dir.path(), Pressure(c.first, {Proc(7, "/w/a")}), kT0));
    // The process id changes from 7 to 8, so a rewrite shows even when both verdicts are the same.
    ASSERT_FALSE(UpdateInbox(dir.path(), Pressure(c.second, {Proc(8, "/w/a")}), kT0 + c.later));
    auto e = ReadInbox(dir.path(), "/w/a", kT0 + c.later);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Verdict, c.rewritten ? c.second : c.first) << c.name;
    EXPECT_EQ(e->Processes[0].PID, c.rewritten ? 8 : 7) << c.name;
    EXPECT_EQ(e->SampledAt, FormatSampledAt(c.rewritten ? kT0 + c.later : kT0)) << c.name;
  }
}

TEST(HostInbox, StalenessEdge) {
  using std::chrono::seconds;
  testing::TempDir dir;
  ASSERT_FALSE(UpdateInbox(dir.path(), Pressure("hold", {Proc(7, "/w/a")}), kT0));
  const std::string file = InboxPath(dir.path(), "/w/a");
  EXPECT_TRUE(ReadInbox(dir.path(), "/w/a", kT0 + seconds(600))) << "10:00 old is live";
  EXPECT_TRUE(Exists(file));
  // An age below zero must not count as stale, or a clock set back would delete a notice.
  EXPECT_TRUE(ReadInbox(dir.path(), "/w/a", kT0 - seconds(3600))) << "a notice dated ahead is live";
  // Pruning shares the limit of the read: 600 seconds is still live, 601 is not.
  ASSERT_FALSE(PruneInbox(dir.path(), kT0 + seconds(600)));
  EXPECT_TRUE(Exists(file));
  ASSERT_FALSE(PruneInbox(dir.path(), kT0 + seconds(601)));
  EXPECT_FALSE(Exists(file)) << "10:01 old is pruned";

  // The prune above removed the file, so it is written again to show that a read deletes a stale
  // notice by itself.
  ASSERT_FALSE(UpdateInbox(dir.path(), Pressure("hold", {Proc(7, "/w/a")}), kT0));
  EXPECT_FALSE(ReadInbox(dir.path(), "/w/a", kT0 + seconds(601)));
  EXPECT_FALSE(Exists(file)) << "a stale read deletes it";

  // The other fields are well formed, so the time alone makes this notice stale.
  testing::WriteFile(file, R"({"worktree":"/w/a","verdict":"hold","sampled_at":"yesterday","processes":[],"action":"x","severity":3})");
  EXPECT_FALSE(ReadInbox(dir.path(), "/w/a", kT0));
  EXPECT_FALSE(Exists(file)) << "a time that does not parse is stale";
}

TEST(HostInbox, TakeOnce) {
  testing::TempDir dir;
  ASSERT_FALSE(UpdateInbox(dir.path(), Pressure("throttle", {Proc(7, "/w/a")}), kT0));
  auto first = TakeInbox(dir.path(), "/w/a", kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Worktree, "/w/a");
  // The same moment is used again, so the notice is gone because it was taken and not because of
  // its age.
  EXPECT_FALSE(TakeInbox(dir.path(), "/w/a", kT0));
  EXPECT_FALSE(ReadInbox(dir.path(), "", kT0));
}

TEST(HostInbox, UnreadableFilesPrunedNeverReported) {
  testing::TempDir dir;
  // This file has the name ReadInbox looks up for /w/a. The foreign one is valid JSON whose
  // worktree has the wrong type, and it must go as well.
  const std::string bad = InboxPath(dir.path(), "/w/a");
  const std::string foreign = dir.Join("foreign.json");
  const std::string other = dir.Join("notes.txt");
  testing::WriteFile(bad, "{not json");
  testing::WriteFile(foreign, R"({"worktree": 5})");
  testing::WriteFile(other, "{not json");
  ASSERT_EQ(::mkdir(dir.Join("folder.json").c_str(), 0755), 0);

  EXPECT_FALSE(ReadInbox(dir.path(), "/w/a", kT0));
  EXPECT_TRUE(Exists(bad)) << "a read leaves an unreadable file in place";
  // A go verdict writes no notice, so what changes in the folder here comes from the pruning that
  // UpdateInbox does too.
  Error err = UpdateInbox(dir.path(), Pressure("go", {}), kT0);
  EXPECT_FALSE(err) << "never reported";
  EXPECT_FALSE(Exists(bad));
  EXPECT_FALSE(Exists(foreign));
  EXPECT_TRUE(Exists(other)) << "only .json files are the inbox's";
  EXPECT_TRUE(Exists(dir.Join("folder.json")));

  EXPECT_FALSE(PruneInbox(dir.Join("missing"), kT0)) << "a missing folder is nothing to do";
  // A regular file cannot be listed as a folder, and that failure is returned with the path in its
  // message.
  Error listing = PruneInbox(other, kT0);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing.Message().rfind("read inbox " + other + ": ", 0), 0u) << listing.Message();
}

TEST(HostInbox, WriteFailuresAreJoined) {
  testing::TempDir dir;
  const std::string a = InboxPath(dir.path(), "/w/a"), c = InboxPath(dir.path(), "/w/c");
  const std::string b = InboxPath(dir.path(), "/w/b");
  // Faults are set per target path, so the write for /w/b goes through between two failing ones.
  fsutil::SetInjectedAtomicWriteFault(a, Error::New("disk full"));
  fsutil::SetInjectedAtomicWriteFault(c, Error::New("quota"));
  Error err = UpdateInbox(dir.path(),
                          Pressure("hold", {Proc(7, "/w/a"), Proc(8, "/w/b"), Proc(9, "/w/c")}), kT0);
  // The faults are cleared before the first assertion that can leave the test, so they cannot leak
  // into a later one.
  fsutil::SetInjectedAtomicWriteFault(a, {});
  fsutil::SetInjectedAtomicWriteFault(c, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write " + a + ": disk full\nwrite " + c + ": quota");
  EXPECT_TRUE(Exists(b)) << "a failure does not stop the other worktrees";
  EXPECT_FALSE(Exists(a));
}

}  // namespace
}  // namespace zv::hoststatus
