/*
 * Checks that an exit error built with an empty second argument reads "exit 7" and carries that
 * code, while an input error exits 1 as validation_failed.
 */
#include <gtest/gtest.h>

#include "commands/configcmd/internal.h"

namespace zv::configcmd {
namespace {

TEST(ExitErr, CodeAndText) {
  Error bare = detail::ExitErr(7, {});
  EXPECT_EQ(bare.Message(), "exit 7");
  EXPECT_EQ(errors::ExitCodeFor(bare), 7);
  Error input = detail::InputErr(Error::New("config prefs: value \"x\" must be true or false"));
  EXPECT_EQ(errors::ExitCodeFor(input), 1);
  EXPECT_EQ(errors::JSONErrorCode(input), "validation_failed");
}

}  // namespace
}  // namespace zv::configcmd
