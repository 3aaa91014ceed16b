// The self-update advice a kit requirement prints: which command brings zv
// up to the version a kit needs, on which channel that version is
// published, and the note when zv cannot tell whether the suggested
// channel already reaches it.
#pragma once

#include <string>
#include <string_view>

namespace zv::binarylifecycle {

struct SelfUpdateAdvice {
  std::string command;
  std::string alternative;        // may be empty
  std::string published_channel;  // may be empty
};

// required: the version the kit needs; channel: the one in use;
// default_channel: the user's default; installed: the newest version the
// channel offered (may be empty).
SelfUpdateAdvice AdviseSelfUpdate(std::string_view required, std::string_view channel,
                                  std::string_view default_channel, std::string_view installed);

// " (zv could not check whether <the X channel> already has a release that
// meets zv >= <required>; if `<command>` does not reach it, run
// `<alternative>`)", or "" without an alternative.
std::string FallbackNote(const SelfUpdateAdvice& advice, std::string_view required);

}  // namespace zv::binarylifecycle
