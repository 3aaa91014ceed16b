/*
 * Builds the self-update command a user is told to run, and a second command for when the first
 * may not be enough. The required version's prerelease tag gives the channel it is published on;
 * AdviseSelfUpdate weighs that against the channel in use and the newest version known there, and
 * FallbackNote then turns the result into text, but only when an alternative was set.
 */
#include "state/binarylifecycle/advice.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::binarylifecycle {

namespace {

constexpr std::string_view kCommand = "zv self-update --yes";

std::string OnChannel(std::string_view channel) {
  return std::string(kCommand) + " --channel " + std::string(channel);
}

// The channel a required version is published on.
std::string RequiredChannel(std::string_view required) {
  // Lowercased before the match, so 3.1.0-Beta.2 still maps to beta.
  const std::string pre = strutil::ToLower(versioncmp::Prerelease(required));
  if (strutil::HasPrefix(pre, "-beta")) return "beta";
  if (strutil::HasPrefix(pre, "-dev")) return "dev";
  return "stable";
}

bool Known(std::string_view c) { return c == "dev" || c == "beta" || c == "stable"; }

}  // namespace

SelfUpdateAdvice AdviseSelfUpdate(std::string_view required, std::string_view channel,
                                  std::string_view default_channel, std::string_view installed) {
  SelfUpdateAdvice a;
  const std::string req_channel = RequiredChannel(required);
  const bool valid = versioncmp::IsValid(strutil::TrimSpace(required));
  if (!Known(channel)) {
    a.command = std::string(kCommand);
    if (req_channel != "stable" && valid) a.alternative = OnChannel(req_channel);
    a.published_channel = valid ? req_channel : std::string();
    return a;
  }
  // The bare command needs stable both in use and as the default; stable in use over a beta
  // default gets an explicit --channel stable.
  a.command = (channel == "stable" && default_channel == "stable") ? std::string(kCommand)
                                                                   : OnChannel(channel);
  a.published_channel = std::string(channel);
  if (req_channel != channel && valid) {
    const std::string inst(strutil::TrimSpace(installed));
    if (versioncmp::IsValid(inst)) {
      // With 3.1.0-beta.2 required on stable, an installed 3.0.5 switches the command to beta,
      // while an empty installed keeps the command and offers beta as the alternative.
      if (versioncmp::Compare(inst, required) < 0) {
        a.command = OnChannel(req_channel);
        a.published_channel = req_channel;
      }
    } else if (req_channel != "stable") {
      a.alternative = OnChannel(req_channel);
    }
  }
  return a;
}

std::string FallbackNote(const SelfUpdateAdvice& advice, std::string_view required) {
  if (advice.alternative.empty()) return {};
  const std::string where = advice.published_channel.empty()
                                ? std::string("your update channel")
                                : "the " + advice.published_channel + " channel";
  return fmt::format(
      " (zv could not check whether {} already has a release that meets zv >= {}; if `{}` does "
      "not reach it, run `{}`)",
      where, required, advice.command, advice.alternative);
}

}  // namespace zv::binarylifecycle
