// Which pages the window shows itself, and where the rest go.
//
// The bound objects hold the vault and the kit installs, so only the page
// served from the embedded front-end ("zv://app/...") may reach them. A
// main-frame navigation anywhere else, and every request for a new window,
// is refused in the window and handed to the user's browser instead.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::api {

inline constexpr std::string_view kEmbeddedScheme = "zv";
inline constexpr std::string_view kEmbeddedOrigin = "zv://app";

// True for the embedded origin only ("zv://app" and paths below it).
bool IsEmbeddedURI(std::string_view uri);

// Decides a main-frame navigation: true when the window may show it; else
// hands http(s) and mailto addresses to the browser (other schemes are just
// refused) and returns false.
bool AllowNavigation(const std::string& uri);

}  // namespace zv::api
