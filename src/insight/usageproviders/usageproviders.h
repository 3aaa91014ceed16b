// The four provider usage clients: each asks its provider's own service how
// much of the user's plan limits is used, with the token the provider's
// program stored on this machine, and maps the answer to usage windows.
// They keep no state between calls; the polling overlay decides how often
// they are asked.
#pragma once

#include <memory>
#include <string_view>

#include "insight/usageprovider/usageprovider.h"

namespace zv::usageproviders {

// The providers' public service origins; Options::baseURL replaces them.
inline constexpr std::string_view kClaudeOrigin = "https://api.anthropic.com";
inline constexpr std::string_view kCodexOrigin = "https://chatgpt.com";
inline constexpr std::string_view kCursorOrigin = "https://api2.cursor.sh";
inline constexpr std::string_view kGrokOrigin = "https://cli-chat-proxy.grok.com";

std::unique_ptr<usageprovider::Runtime> NewClaude(usageprovider::Options opts);
std::unique_ptr<usageprovider::Runtime> NewCodex(usageprovider::Options opts);
std::unique_ptr<usageprovider::Runtime> NewCursor(usageprovider::Options opts);
std::unique_ptr<usageprovider::Runtime> NewGrok(usageprovider::Options opts);

}  // namespace zv::usageproviders
