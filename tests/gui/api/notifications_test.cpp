/*
 * Sends JSON call messages through a Dispatcher, as a page would, and checks both the decoded
 * reply and the files left on disk. The tests bind a notifications API to a temporary home, so
 * state starts empty and can be looked for under that home's notifications folder. A good call
 * answers with the whole state in its result member, and a refused one carries an error member and
 * no result. The folder appears with the first successful mark, so its absence proves that neither
 * a read nor a refused call wrote.
 */
#include "gui/api/notifications.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testenv.h"

namespace zv::api {
namespace {

// The reply of one page call, as the window hands it back.
json::Value Reply(const Dispatcher& d, const std::string& message) {
  // EXPECT_TRUE records an undecodable reply as a failure but does not stop the test. The default
  // value keeps a failed Result from being dereferenced.
  Result<json::Value> r = json::Decode(d.Call(message));
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : json::Value();
}

TEST(NotificationsAPI, TheFirstMarkOnAFreshHomeAnswersTheWholeState) {
  testing::ScopedHome home;
  const std::string zv = home.zolvane_home();
  Dispatcher d({NewNotificationsAPI(zv)}, nullptr);
  EXPECT_EQ(json::Compact(*Reply(d, R"({"name":"api.NotificationsAPI.GetNotificationReadState"})").Get("result")),
            R"({"readIds":[],"dismissedIds":[],"schemaVersion":1})");
  EXPECT_FALSE(std::filesystem::exists(zv + "/notifications"));  // reading writes nothing

  json::Value marked = Reply(d, R"({"name":"api.NotificationsAPI.MarkNotificationRead","args":["rel-3.4"]})");
  EXPECT_EQ(json::Compact(*marked.Get("result")), R"({"readIds":["rel-3.4"],"dismissedIds":[],"schemaVersion":1})");
  EXPECT_TRUE(std::filesystem::exists(zv + "/notifications/state.json"));
  EXPECT_TRUE(std::filesystem::exists(zv + "/notifications/state.json.lock"));

  // Dismissing also marks as read: tip-7 lands in dismissedIds and is appended to readIds after
  // rel-3.4.
  json::Value dismissed = Reply(d, R"({"name":"api.NotificationsAPI.DismissNotification","args":["tip-7"]})");
  EXPECT_EQ(json::Compact(*dismissed.Get("result")),
            R"({"readIds":["rel-3.4","tip-7"],"dismissedIds":["tip-7"],"schemaVersion":1})");
  // A second window over the same home sees the same state.
  Dispatcher other({NewNotificationsAPI(zv)}, nullptr);
  EXPECT_EQ(json::Compact(*Reply(other, R"({"name":"api.NotificationsAPI.GetNotificationReadState"})").Get("result")),
            json::Compact(*dismissed.Get("result")));
}

TEST(NotificationsAPI, BadIdsAndArgumentsAreErrorsThatWriteNothing) {
  testing::ScopedHome home;
  const std::string zv = home.zolvane_home();
  Dispatcher d({NewNotificationsAPI(zv)}, nullptr);
  // One byte over the 256 that the error text names.
  const std::string long_id(257, 'n');
  struct Case {
    std::string call;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"api.NotificationsAPI.MarkNotificationRead","args":[""]})", "notifications: invalid id: empty"},
      {R"({"name":"api.NotificationsAPI.DismissNotification","args":[")" + long_id + "\"]}",
       "notifications: invalid id: exceeds 256 bytes"},
      {R"({"name":"api.NotificationsAPI.MarkNotificationRead","args":[7]})", ""},
      {R"({"name":"api.NotificationsAPI.DismissNotification","args":[]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.substr(0, 80));
    json::Value r = Reply(d, c.call);
    ASSERT_NE(r.Get("error"), nullptr);
    // An empty want stands for a wrong argument type or count. Those rows need an error but leave
    // its wording open.
    if (!c.want.empty()) {
      EXPECT_EQ(r.GetString("error"), c.want);
    }
    EXPECT_EQ(r.Get("result"), nullptr);
  }
  // One check after the loop covers the four calls, since nothing else has written to this home.
  EXPECT_FALSE(std::filesystem::exists(zv + "/notifications"));
}

}  // namespace
}  // namespace zv::api
