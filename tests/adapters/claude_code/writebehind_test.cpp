#include "adapters/claude_code/writebehind.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;

// Holds each file write of the lanes at its first step, in the order they
// arrive, until the test lets that many through.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int let_through = 0;
};
Gate* gate = nullptr;

Error HoldWrites(std::string_view point) {
  if (point != "fsutil.atomic.after-create") return {};
  std::unique_lock<std::mutex> lock(gate->mu);
  const int ticket = ++gate->arrived;
  gate->cv.notify_all();
  gate->cv.wait(lock, [&] { return gate->let_through >= ticket; });
  return {};
}

WriteBehind::Job FolderJob(const std::string& root, const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::lstat(root.c_str(), &st), 0);
  WriteBehind::Job j;
  j.folders = {root + "/" + name};
  j.cause = root + "/" + name + "/SKILL.md";
  j.root = root;
  j.hasParent = true;
  j.parentDev = st.st_dev;
  j.parentIno = st.st_ino;
  return j;
}

WriteBehind::Job FileJob(const std::string& path, const std::string& data) {
  WriteBehind::Job j;
  j.path = path;
  j.data = data;
  j.mode = 0600;
  return j;
}

// A drain takes the jobs back one by one as they finish, in the order they
// were handed over: a taker waiting for the earliest one comes back once it
// is done, with the finished ones behind it, while a later job is still
// being written; the rest come back once that one is done too.
TEST(WriteBehind, TheFrontJobsComeBackWhileALaterOneIsStillWriting) {
  using namespace std::chrono_literals;
  TempDir tmp;
  const std::string root = tmp.path();
  Gate g;
  gate = &g;
  auto wb = WriteBehind::Start(2);
  ASSERT_TRUE(wb);
  ASSERT_EQ(wb->Lanes(), 2u);
  fault::SetHook(&HoldWrites);
  // Whatever the test finds, the held writes go on before the lanes end
  // (release goes before wb).
  struct Release {
    Gate& g;
    void upTo(int n) {
      {
        std::lock_guard<std::mutex> lock(g.mu);
        g.let_through = n;
      }
      g.cv.notify_all();
    }
    ~Release() {
      upTo(1 << 20);
      fault::SetHook(nullptr);
      gate = nullptr;
    }
  } release{g};
  auto arrived = [&](int n) {
    std::unique_lock<std::mutex> lock(g.mu);
    return g.cv.wait_for(lock, 30s, [&] { return g.arrived == n; });
  };
  wb->Submit(0, FolderJob(root, "a"));
  wb->Submit(0, FileJob(root + "/a/SKILL.md", "ay\n"));
  ASSERT_TRUE(arrived(1)) << "the first file write never started";
  wb->Submit(1, FolderJob(root, "b"));
  wb->Submit(1, FileJob(root + "/b/SKILL.md", "bee\n"));
  ASSERT_TRUE(arrived(2)) << "the second file write never started";

  // The first folder is done; the file after it is held.
  std::vector<WriteBehind::Done> got = wb->Take(WriteBehind::Wait::kNo);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].job.folders, std::vector<std::string>{root + "/a"});

  auto front = std::async(std::launch::async, [&] { return wb->Take(WriteBehind::Wait::kFront); });
  // The taker is waiting by now, as a rule; the first write then finishes.
  EXPECT_EQ(front.wait_for(100ms), std::future_status::timeout);
  release.upTo(1);
  ASSERT_EQ(front.wait_for(30s), std::future_status::ready)
      << "the earliest job finished and did not come back while a later one was held";
  std::vector<WriteBehind::Done> next = front.get();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].job.path, root + "/a/SKILL.md");
  EXPECT_FALSE(next[0].err) << next[0].err.Message();
  EXPECT_TRUE(next[0].looked);
  EXPECT_EQ(next[1].job.folders, std::vector<std::string>{root + "/b"});
  EXPECT_FALSE(next[1].err) << next[1].err.Message();
  EXPECT_FALSE(wb->Empty());

  release.upTo(2);
  std::vector<WriteBehind::Done> rest;
  while (!wb->Empty())
    for (auto& d : wb->Take(WriteBehind::Wait::kFront)) rest.push_back(std::move(d));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].job.path, root + "/b/SKILL.md");
  EXPECT_FALSE(rest[0].err) << rest[0].err.Message();
  EXPECT_EQ(ReadFile(root + "/a/SKILL.md"), "ay\n");
  EXPECT_EQ(ReadFile(root + "/b/SKILL.md"), "bee\n");
  // Nothing is left: a wait for the front comes back at once, empty.
  EXPECT_TRUE(wb->Take(WriteBehind::Wait::kFront).empty());
}

}  // namespace
}  // namespace zv::claude_code
