// AnnouncementsAPI: the vendor's announcements for the page. It reads the
// desktop window's own sign-in and asks the account service for the running
// system and version; any failure (not signed in, offline, rate limited, a
// bad answer) is the empty list, never an error, since announcements are
// optional and the page must not show a fault for them.
#pragma once

#include <memory>
#include <string>

#include "base/json/json.h"
#include "gui/api/dispatch.h"

namespace zv::api {

// AnnouncementsAPI.ListAnnouncements(): {"apiVersion":1,"items":[...]}.
std::shared_ptr<BoundObject> NewAnnouncementsAPI(std::string version);

// The answer of one ListAnnouncements call.
json::Value ListAnnouncements(const std::string& version);

}  // namespace zv::api
