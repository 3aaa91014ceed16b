/*
 * Reads whether the user gave a channel flag and passes that, with the value, to the kit channel
 * step, which makes the choice.
 */
#include "commands/kitcmd/channelflag.h"

#include "cli/cmdtree/command.h"
#include "state/config/config.h"

namespace zv::kitcmd {

namespace {

// Asks whether a flag was set, not what it holds, so a --channel equal to its default still counts
// as given.
bool ChannelFlagGiven(cmdtree::Command& cmd) {
  return cmd.Flags().Changed("channel") || cmd.Flags().Changed("beta");
}

}  // namespace

Result<kitchannel::ChannelFlag> ReadKitChannelFlag(cmdtree::Command& cmd,
                                                      std::string_view value) {
  return kitchannel::KitChannelFlag(ChannelFlagGiven(cmd), value);
}

Result<kitchannel::KitChannelChoice> ResolveCommandKitChannel(
    cmdtree::Command& cmd, std::string* channel, const kitchannel::KitChannelReceipt& receipt) {
  return kitchannel::ResolveKitChannelFlag(ChannelFlagGiven(cmd), channel,
                                           config::PersistedKitChannel(), receipt);
}

}  // namespace zv::kitcmd
