/*
 * Checks how a kit channel is resolved: the stored receipt decides while the channel flag is
 * unset, a given flag wins over it, and a successful choice is written back through the pointer.
 */
#include "commands/kitcmd/channelflag.h"

#include <gtest/gtest.h>

#include "cli/cmdtree/command.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

TEST(KitChannelFlag, CommandFlagsAndStoredChannel) {
  zv::testing::ScopedHome home;
  cmdtree::Command cmd;
  cmd.Flags().String("channel", "", "", "channel");
  cmd.Flags().Bool("beta", "", false, "beta");
  std::string channel = "dev";
  // Not given: the variable's value is not looked at.
  auto r = ResolveCommandKitChannel(cmd, &channel, kitchannel::KitChannelReceipt{"beta", true, ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (kitchannel::KitChannelChoice{"beta", "receipt", ""}));
  EXPECT_EQ(channel, "beta");

  // Set yields an error that is false on success; dev itself is refused by the resolver.
  ASSERT_FALSE(cmd.Flags().Set("channel", "dev"));
  channel = "dev";
  EXPECT_FALSE(ResolveCommandKitChannel(cmd, &channel, {}).ok());
  // Upper case is accepted and normalised to stable.
  ASSERT_FALSE(cmd.Flags().Set("channel", "STABLE"));
  channel = "STABLE";
  r = ResolveCommandKitChannel(cmd, &channel, kitchannel::KitChannelReceipt{"beta", true, ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->source, "flag");
  EXPECT_EQ(channel, "stable");
}

}  // namespace
}  // namespace zv::kitcmd
