// The kit commands' --channel and --beta flags read into the channel
// choice: whether either flag was given is the command's to know, the
// resolution order and the receipts are the kit channel step's
// (kits/kitchannel). Kept here so the engine needs no command frame.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "kits/kitchannel/kitchannel.h"

namespace zv::cmdtree {
class Command;
}

namespace zv::kitcmd {

// The --channel value when --channel or --beta was given; a value naming no
// channel is refused (kitchannel::KitChannelFlag).
// Formerly `commandKitChannelFlag`.
Result<kitchannel::ChannelFlag> ReadKitChannelFlag(cmdtree::Command& cmd,
                                                      std::string_view value);

// Resolves with the user's kit.channel as preference and stores the channel
// back into *channel.
Result<kitchannel::KitChannelChoice> ResolveCommandKitChannel(
    cmdtree::Command& cmd, std::string* channel, const kitchannel::KitChannelReceipt& receipt);

}  // namespace zv::kitcmd
