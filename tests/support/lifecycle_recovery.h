// What the next run after a killed one does first: take the kit lifecycle
// lock, which recovers the transactions the killed run left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/ctx/context.h"
#include "install/installtxn/lifecycle.h"

namespace zv::testing {

// Takes and releases the lock; returns the lines recovery reported, one
// per line.
inline std::string TakeKitLifecycleLock(const std::string& zolvane_home) {
  std::string lines;
  auto release = installtxn::AcquireKitLifecycleLock(
      ctx::Context::Background(), zolvane_home, [&](const std::string& l) { lines += l + "\n"; });
  EXPECT_TRUE(release.ok()) << release.error().Message();
  if (release.ok()) (*release)();
  return lines;
}

}  // namespace zv::testing
