/*
 * Exposes the read state stored under home as an object whose methods are looked up by name. The
 * two that change the state take an id from their first argument, write it through the store and
 * then read the state afresh, so the answer shows what the store holds and not what the page sent.
 */
#include "gui/api/notifications.h"

#include <utility>

namespace zv::api {

namespace {

json::Value IDs(const notifications::Marks& marks) {
  json::Array out;
  out.reserve(marks.size());
  // Only the ids go out; the second member of each entry is dropped.
  for (const auto& [id, when] : marks) out.emplace_back(id);
  return json::Value(std::move(out));
}

Result<json::Value> Current(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(notifications::State st, notifications::ReadState(home));
  return NotificationReadStateDTO(st);
}

}  // namespace

json::Value NotificationReadStateDTO(const notifications::State& st) {
  return json::Object{{"readIds", IDs(st.Read)}, {"dismissedIds", IDs(st.Dismissed)}, {"schemaVersion", 1}};
}

std::shared_ptr<BoundObject> NewNotificationsAPI(std::string home) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "NotificationsAPI";
  // Each lambda keeps its own copy of home, so the object can outlive the caller's string.
  obj->Methods["GetNotificationReadState"] = [home](const json::Array&) { return Current(home); };
  obj->Methods["MarkNotificationRead"] = [home](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(args, 0, "MarkNotificationRead"));
    if (Error err = notifications::MarkRead(home, id); !err.ok()) return err;
    return Current(home);
  };
  obj->Methods["DismissNotification"] = [home](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(args, 0, "DismissNotification"));
    if (Error err = notifications::Dismiss(home, id); !err.ok()) return err;
    return Current(home);
  };
  return obj;
}

}  // namespace zv::api
