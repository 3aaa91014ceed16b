// What a refused agent binary's user is told: which binary was refused, how
// to pin it if it is theirs (a command quoted for the shell), and that
// nothing was released to it. EscapeDisplayText is also the secrets
// commands' way to print untrusted text on a terminal.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zv::secrets {

// Controls, C1, line separators, bidi controls and invisible characters as
// \xNN, \uNNNN or \UNNNNNNNN; invalid bytes become U+FFFD.
std::string EscapeDisplayText(std::string_view text);
// "zv secrets trust <adapter> --refresh --path <path>", or "" when no safe
// command can be given. Platform: "windows" or another system's name.
std::string TrustRefreshCommandFor(std::string_view platform, std::string_view adapter, std::string_view path);
std::string QuoteCommandArg(std::string_view platform, std::string_view arg);
std::string RefusedBinaryLabel(std::string_view path, std::string_view fingerprint);
std::vector<std::string> PinMismatchSteps(std::string_view adapter, std::string_view path,
                                          std::string_view fingerprint);
std::string PinMismatchHint(std::string_view adapter, std::string_view path, std::string_view fingerprint);
// The name this build runs on, as TrustRefreshCommandFor takes it.
std::string_view RunningPlatform();

inline constexpr std::string_view kPinMismatchReason = "secrets.trust.pin_mismatch";

}  // namespace zv::secrets
