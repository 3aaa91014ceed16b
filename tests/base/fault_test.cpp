#include "base/fault/fault.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::fault {
namespace {

std::vector<std::string>* g_seen = nullptr;

Error Record(std::string_view point) {
  g_seen->emplace_back(point);
  return point == "x.fail" ? Error::New("stopped at x.fail") : Error();
}

// Armed tells exactly whether a hook can act at a point: callers skip the
// work of a point (a split write) when it says no, so a wrong "no" would
// hide points from the fault tests and a wrong "yes" would cost every run.
TEST(Fault, ArmedOnlyWhileAHookIsInstalled) {
  std::vector<std::string> seen;
  g_seen = &seen;
  EXPECT_FALSE(Armed());
  EXPECT_FALSE(Hit("x.pass"));
  SetHook(&Record);
  EXPECT_TRUE(Armed());
  EXPECT_FALSE(Hit("x.pass"));
  Error err = Hit("x.fail");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stopped at x.fail");
  SetHook(nullptr);
  EXPECT_FALSE(Armed());
  EXPECT_FALSE(Hit("x.fail"));
  EXPECT_EQ(seen, (std::vector<std::string>{"x.pass", "x.fail"}));
  g_seen = nullptr;
}

}  // namespace
}  // namespace zv::fault
