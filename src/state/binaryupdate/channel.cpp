/*
 * Settles which release channel an update follows, where an empty string from the two parsing
 * functions means that no channel was named and lets ResolveCLIChannel move on to its next source.
 */
#include "state/binaryupdate/channel.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::binaryupdate {

const Error& ErrUnsupportedReleaseChannel() {
  static const Error e = Error::Sentinel("unsupported release channel");
  return e;
}

std::string CanonicalCLIChannel(std::string_view text) {
  std::string c = strutil::ToLower(strutil::TrimSpace(text));
  if (c == "dev" || c == "beta" || c == "stable") return c;
  return {};
}

std::string BinaryReleaseChannel(std::string_view version) {
  if (versioncmp::IsDev(version) || !versioncmp::IsValid(version)) return {};
  std::string pre = strutil::ToLower(versioncmp::Prerelease(version));
  if (strutil::HasPrefix(pre, "-beta")) return "beta";
  // A staging build names no channel, so the default applies. Other pre-releases count as stable:
  // "2.5.0-rc.1" gives "stable", "2.5.0-Beta.2" gives "beta".
  if (strutil::HasPrefix(pre, "-staging")) return {};
  return "stable";
}

Result<ChannelChoice> ResolveCLIChannel(std::string_view flag_value, bool flag_given,
                                        std::string_view preference, std::string_view version) {
  if (flag_given) {
    std::string c = CanonicalCLIChannel(flag_value);
    // A bad flag is an error, even an empty one, whereas an unknown preference is passed over
    // silently.
    if (c.empty())
      return Errorf("{}: {} is not supported; use stable, beta, or dev",
                    ErrUnsupportedReleaseChannel(), strutil::Quote(strutil::TrimSpace(flag_value)));
    return ChannelChoice{c, "flag"};
  }
  if (std::string c = CanonicalCLIChannel(preference); !c.empty())
    return ChannelChoice{c, "preference"};
  if (std::string c = BinaryReleaseChannel(version); !c.empty()) return ChannelChoice{c, "binary"};
  return ChannelChoice{"stable", "default"};
}

}  // namespace zv::binaryupdate
