// NotificationsAPI: the page's end of the notices' read state. The page
// marks a notice read or dismissed by its id and gets the whole state back,
// so it never keeps a copy that drifts from what the dashboard server (which
// shares the file) has written. Ids are opaque here; the store validates
// them and keeps at most its newest entries.
#pragma once

#include <memory>
#include <string>

#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "state/notifications/notifications.h"

namespace zv::api {

// {"readIds":[...],"dismissedIds":[...],"schemaVersion":1}; both lists are
// present (empty when none).
json::Value NotificationReadStateDTO(const notifications::State& st);

// NotificationsAPI.GetNotificationReadState(), MarkNotificationRead(id) and
// DismissNotification(id) over the state under home.
std::shared_ptr<BoundObject> NewNotificationsAPI(std::string home);

}  // namespace zv::api
