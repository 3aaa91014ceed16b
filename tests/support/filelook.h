// Changing a file so that only its inode change time tells, for the tests
// of the steps that take an earlier digest again while a file still looks
// the same (digest::StillHolds).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/digest/looked.h"
#include "platform/fsutil/file.h"

namespace zv::testing {

// Waits until a digest of path taken now could be taken again later: the
// change-time clock has moved at least one step past the file's change
// time. A test that skipped this would only see the guard against a write
// in the same clock tick, not the change time comparison itself.
inline void WaitUntilLookSettles(const std::string& path) {
  auto fi = fsutil::Lstat(path);
  ASSERT_TRUE(fi.ok()) << path;
  const auto due = fi->ctime + digest::TimeStep(*fi);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (digest::HashClock() < due) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the clock did not move: " << path;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Rewrites path in place with data, which must be as long as what it
// holds, and puts its modification time back: the size, the inode and the
// modification time stay, only the inode change time moves.
inline void RewriteKeepingSizeAndMtime(const std::string& path, const std::string& data) {
  struct stat before;
  ASSERT_EQ(::lstat(path.c_str(), &before), 0) << path;
  ASSERT_EQ(static_cast<off_t>(data.size()), before.st_size) << path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0) << path;
  ::close(fd);
  struct stat after;
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << path;
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace zv::testing
