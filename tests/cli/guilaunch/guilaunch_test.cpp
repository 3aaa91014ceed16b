/*
 * Tests launching the GUI and finishing a pending update through replaceable callbacks. A slot is
 * state shared by the whole process, so each test saves it, installs its own value and puts the
 * saved one back at the end.
 */
#include "cli/guilaunch/guilaunch.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "support/testenv.h"

namespace zv::guilaunch {
namespace {

TEST(Launch, UsesTheSlotAndFailsPlainlyWithoutOne) {
  LaunchFunc saved = LaunchSlot();
  LaunchSlot() = nullptr;
  Error none = Launch(ctx::Context::Background(), {"1.0.0"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.Message(), "GUI not linked and no desktop app found");
  std::vector<std::string> seen;
  LaunchSlot() = [&](const ctx::Context&, const std::vector<std::string>& v) {
    seen = v;
    return Error{};
  };
  EXPECT_TRUE(Launch(ctx::Context::Background(), {"1.0.0"}).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"1.0.0"}));
  // The installed lambda refers to the local seen, so it must leave the slot before the test
  // returns.
  LaunchSlot() = saved;
}

TEST(CompletePendingUpdate, NothingPendingWritesNothingAndDoesNotRestart) {
  testing::ScopedHome home;
  int restarts = 0;
  ReexecFunc saved = ReexecSlot();
  ReexecSlot() = [&](const std::string&, const std::vector<std::string>&,
                     const std::vector<std::string>&) {
    ++restarts;
    return Error{};
  };
  io::StringWriter err;
  CompletePendingUpdate(ctx::Context::Background(), err, {}, home.zolvane_home());
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(restarts, 0);
  ReexecSlot() = saved;
}

}  // namespace
}  // namespace zv::guilaunch
