// The hand-off with real processes: a staging process that exits, and a
// detached copy of the built zv running `self-update-handoff`.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_support.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::binaryupdate {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

TEST(HandoffEndToEnd, TheHelperSwapsAfterTheStagingProcessExits) {
  ScopedHome home;
  TempDir bin;
  const std::string target = bin.Join("zv");
  std::filesystem::copy_file(zv::testing::ZvBinary(), target);
  const std::string old_bytes = ReadFile(target);
  const std::string new_bytes = "#!/bin/sh\necho zv 9.9.9\n";
  const std::string updater = UpdaterDir(home.zolvane_home());
  const std::string failure = bin.Join("../stage-failure.txt");

  pid_t stager = zv::testing::ForkChild([&] {
    Manifest m;
    m.Version = "9.9.9";
    auto r = StageWindowsCLIUpdate(home.zolvane_home(), target, {}, {}, m, new_bytes, {});
    if (r.ok()) return 0;
    std::ofstream(failure) << r.error().Message();
    return 10;
  });
  zv::testing::ChildStatus st = zv::testing::WaitChild(stager);
  ASSERT_TRUE(st.exited);
  ASSERT_EQ(st.exit_code, 0) << ReadFile(failure);
  // The launch saw the marker and removed it; the helper now waits for the
  // stager, which has ended, and completes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto pending = [&] {
    for (const std::string& n : Names(updater))
      if (n.rfind("pending-windows-", 0) == 0) return true;
    return false;
  };
  while (pending() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(pending()) << "the helper did not complete";
  EXPECT_EQ(ReadFile(target), new_bytes);
  struct stat sb;
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0111, 0111u);
  EXPECT_TRUE(Names(updater).empty());

  // The next run's inspection finds nothing pending and prunes the helper
  // once it has exited: until then it still holds the target's lock, and
  // on a loaded machine its exit can trail the removal of its state.
  const std::vector<std::string> settled{"zv", "zv.zv-update.lock"};
  for (;;) {
    auto next = WindowsCLIReplacementPending(home.zolvane_home(), target);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_FALSE(*next);
    if (Names(bin.path()) == settled || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Names(bin.path()), settled);
  EXPECT_NE(old_bytes, new_bytes);
}

}  // namespace
}  // namespace zv::binaryupdate
