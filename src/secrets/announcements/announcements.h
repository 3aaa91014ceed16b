// The vendor's announcements (info, success, warning, critical and promo
// notes the desktop shows as a banner or a status-bar highlight), fetched
// from the account service with the user's signed-in session.
//
// Announcements are optional, so every failure is one FetchError with four
// codes (unauthorized, rate_limited, invalid, network) that a caller can map
// to "nothing to show". Normalize keeps the items that are well formed and
// running now (from startsAt inclusive to endsAt exclusive), shows an
// unknown severity as "info", removes a call to action that leads anywhere
// but the vendor's own sites, and orders them by priority. Nothing is cached
// or stored: each call fetches afresh. The desktop bridge and the dashboard
// server share the fetch and the page document built here, so both show the
// same announcements.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/auth/store.h"

namespace zv::announcements {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view kAnnouncementsPath = "/api/zolvane/announcements";
inline constexpr int kAPIVersion = 1;
inline constexpr size_t kMaxBodyBytes = 1 << 20;
inline constexpr std::chrono::seconds kFetchTimeout{20};

inline constexpr const char* kUnauthorized = "unauthorized";
inline constexpr const char* kRateLimited = "rate_limited";
inline constexpr const char* kInvalid = "invalid";
inline constexpr const char* kNetwork = "network";

struct FetchError {
  std::string Code;
  std::string Message;
  int StatusCode = 0;      // the HTTP status when there was one
  std::string RetryAfter;  // the answer's Retry-After header

  // "<code>[: <message>]".
  std::string Text() const;
};
Error MakeFetchError(FetchError e);
// The FetchError in err's chain, or nullptr.
const FetchError* FetchErrorOf(const Error& err);

struct CTA {
  std::string Label;
  std::string URL;
};

struct Item {
  std::string ID;
  std::string Type;      // "popup_banner" or "bottom_status_highlight"
  std::string Severity;  // info, success, warning, critical, promo
  std::string Title;
  std::string Message;
  std::optional<announcements::CTA> CTA;
  bool Dismissible = false;
  std::string DismissKey;
  std::optional<Time> StartsAt;
  std::optional<Time> EndsAt;
  int64_t Priority = 0;
  // A member of the wrong kind; the item is then not Valid.
  bool Malformed = false;

  bool Valid() const;
  bool Active(Time now) const;
};

struct Feed {
  int APIVersion = 0;
  std::vector<Item> Items;
};

// One item as the service sends it (members of the wrong kind mark it
// malformed instead of failing the feed).
Item ItemFromJSON(const json::Value& v);

struct Client {
  std::string BaseURL;
  std::chrono::milliseconds Timeout{kFetchTimeout};

  // The announcements address with platform and appVersion (when not blank)
  // added to the base's own query, keys sorted; "invalid" when it is no URL.
  Result<std::string> Endpoint(std::string_view platform, std::string_view app_version) const;
  Result<Feed> Fetch(const ctx::Context& ctx, std::string_view token, std::string_view platform,
                     std::string_view app_version) const;
};

// The FetchError of a non-success answer: at most 16 KiB of the body, its
// "message", else its "error", else the text, else the status line.
FetchError ClassifyHTTPError(int status, std::string_view reason, std::string_view body,
                             std::string_view retry_after);

// Loads the store's session (none: unauthorized, "not authenticated"),
// checks it belongs to the registry in use, and fetches with a 20 s limit.
Result<Feed> FetchWithStore(const ctx::Context& ctx, const auth::Store& store, std::string_view registry,
                            std::string_view platform, std::string_view app_version);

// The valid items active at now, unknown severities as "info", unsafe calls
// to action removed, highest priority first (equal: ascending id).
std::vector<Item> Normalize(std::vector<Item> items, Time now);

// "darwin", "linux", "win32" for "windows"; "" for anything else.
std::string PlatformForGOOS(std::string_view goos);
// The running system's name in that scheme.
std::string RunningPlatform();

// The page's documents: every member present, times as UTC RFC 3339 to the
// second ("" when unset), the call to action null when there is none.
json::Value AnnouncementDTO(const Item& item);
json::Array AnnouncementDTOsFrom(const std::vector<Item>& items);
// {"apiVersion":1,"items":[...]}
json::Value AnnouncementsDTO(const std::vector<Item>& items);

}  // namespace zv::announcements
