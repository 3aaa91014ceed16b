// Release channels of the zv executable: the channel a text names, the
// channel a build belongs to, and the channel a user's update follows.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::binaryupdate {

// "unsupported release channel".
const Error& ErrUnsupportedReleaseChannel();

// The channel a text names ("dev", "beta" or "stable", after trimming and
// lower-casing), or "".
std::string CanonicalCLIChannel(std::string_view text);

// The channel of a build version: "beta" for a valid version whose
// pre-release begins with "-beta" (any case), none for an unversioned,
// invalid or staging build, "stable" for every other valid version.
std::string BinaryReleaseChannel(std::string_view version);

struct ChannelChoice {
  std::string channel;
  // "flag", "preference", "binary" or "default".
  std::string source;
};

// The channel of a user's update, first match wins: the flag when given
// (refused with "unsupported release channel: %q is not supported; use
// stable, beta, or dev" when it names none), the preference, the build's
// channel, "stable".
Result<ChannelChoice> ResolveCLIChannel(std::string_view flag_value, bool flag_given,
                                        std::string_view preference, std::string_view version);

}  // namespace zv::binaryupdate
