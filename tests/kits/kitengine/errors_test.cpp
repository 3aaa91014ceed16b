// Command errors and the not-attempted mark of a refused install.
#include "kits/kitengine/errors.h"

#include <gtest/gtest.h>

namespace zv::kitengine {
namespace {

TEST(CommandError, ExitCodeAndSummary) {
  Error e = CommandError(0, "boom /home/me/secret");
  // Code 0 would report success for a failed command, so it is raised to 1.
  EXPECT_EQ(errors::ExitCodeFor(e), 1);
  EXPECT_EQ(errors::PublicSummary(e), "boom /home/me/secret");
  Error inner = Error::Sentinel("inner");
  Error six = CommandError(6, Errorf("outer: {}", inner));
  EXPECT_EQ(errors::ExitCodeFor(six), 6);
  // Formatting an Error into the outer text also keeps it in the chain, so Is still finds it.
  EXPECT_TRUE(errors::Is(six, inner));
  EXPECT_EQ(six.Message(), "outer: inner");
}

TEST(MarkInstallNotAttempted, WrapsOnceAndKeepsTheChain) {
  // No error stays no error; marking must not turn success into a failure.
  EXPECT_FALSE(MarkInstallNotAttempted(Error{}));
  Error inner = Error::Sentinel("init: kit \"x\" not found");
  Error coded = CommandError(2, inner);
  Error once = MarkInstallNotAttempted(coded);
  // The mark is invisible in the text, while the cause and the exit code 2 stay reachable.
  EXPECT_EQ(once.Message(), "init: kit \"x\" not found");
  EXPECT_TRUE(errors::Is(once, ErrInstallNotAttempted()));
  EXPECT_TRUE(errors::Is(once, inner));
  EXPECT_EQ(errors::ExitCodeFor(once), 2);
  Error twice = MarkInstallNotAttempted(once);
  // Equal nodes show that an already marked error comes back as it is, without a second layer.
  EXPECT_EQ(twice.node(), once.node());
}

}  // namespace
}  // namespace zv::kitengine
