/*
 * Fetches the feed with the sign-in of the default app store, normalizes its items against the
 * current time and wraps them for the page, starting over on each call.
 */
#include "gui/api/announcements.h"

#include <chrono>
#include <utility>

#include "secrets/announcements/announcements.h"
#include "secrets/auth/store.h"

namespace zv::api {

json::Value ListAnnouncements(const std::string& version) {
  // Built before the first step that can fail, so both failure exits return the same document
  // shape as a success.
  const json::Value none = announcements::AnnouncementsDTO({});
  Result<auth::Store> store = auth::DefaultAppStore();
  if (!store.ok()) return none;
  Result<announcements::Feed> feed = announcements::FetchWithStore(
      ctx::Context::Background(), *store, "", announcements::RunningPlatform(), version);
  if (!feed.ok()) return none;
  return announcements::AnnouncementsDTO(
      announcements::Normalize(std::move(feed->Items), std::chrono::system_clock::now()));
}

std::shared_ptr<BoundObject> NewAnnouncementsAPI(std::string version) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "AnnouncementsAPI";
  obj->Methods["ListAnnouncements"] = [version](const json::Array&) -> Result<json::Value> {
    return ListAnnouncements(version);
  };
  return obj;
}

}  // namespace zv::api
