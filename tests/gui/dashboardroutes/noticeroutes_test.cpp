/*
 * Checks the small dashboard endpoints for announcements, notification marks, backups and data
 * stores against a fresh home. The notification marks are the only state that the tests build up:
 * a POST adds an id, and later answers show everything kept so far. The other endpoints are
 * checked for what they say when nothing has been set up.
 */
#include "gui/dashboardroutes/noticeroutes.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "gui/dashboardroutes/routes_fixture.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;

// Every test builds its own, so no marks carry over from one test to the next.
struct NoticeRoutes : testing::RoutesHome {
  NoticeRoutes() {
    ds::Config cfg = HomeConfig();
    cfg.Version = "1.0.0";
    RegisterNoticeRoutes(mux, cfg);
  }
  // Collects into a set, so the order in the answer does not matter and repeats would not show.
  // The member must be present, since Get's result is dereferenced.
  std::set<std::string> Ids(const json::Value& doc, const char* member) {
    std::set<std::string> out;
    for (const json::Value& v : doc.Get(member)->as_array()) out.insert(v.as_string());
    return out;
  }
};

// The answer is compared as whole text, so an added or missing member fails the test too.
TEST(NoticeRoutes, NoSignInMeansNothingToAnnounce) {
  NoticeRoutes f;
  auto r = Serve(f.mux, Req("GET", "/api/announcements"));
  ASSERT_EQ(r.Status(), 200) << r.Body();
  EXPECT_EQ(json::Compact(r.JSON()), R"({"apiVersion":1,"items":[]})");
  auto post = Serve(f.mux, Req("POST", "/api/announcements", "{}"));
  EXPECT_EQ(post.Status(), 405);
  EXPECT_EQ(post.Error(), "method not allowed");
}

TEST(NoticeRoutes, MarksAndTheirRefusals) {
  NoticeRoutes f;
  auto empty = Serve(f.mux, Req("GET", "/api/notifications/read-state"));
  ASSERT_EQ(empty.Status(), 200) << empty.Body();
  EXPECT_EQ(json::Compact(empty.JSON()), R"({"read_ids":[],"dismissed_ids":[],"schema_version":1})");

  auto read = Serve(f.mux, Req("POST", "/api/notifications/read-state", R"({"id":"n1"})"));
  ASSERT_EQ(read.Status(), 200) << read.Body();
  auto gone = Serve(f.mux, Req("POST", "/api/notifications/read-state",
                               R"({"id":"n2","dismissed":true})"));
  ASSERT_EQ(gone.Status(), 200) << gone.Body();
  // n2 was only sent as dismissed, yet it must be in both lists: dismissing a notice also marks it
  // as read.
  EXPECT_EQ(f.Ids(gone.JSON(), "read_ids"), (std::set<std::string>{"n1", "n2"}));
  EXPECT_EQ(f.Ids(gone.JSON(), "dismissed_ids"), (std::set<std::string>{"n2"}));

  struct Case {
    std::string body;
    std::string error;
  };
  // A missing id is treated like an empty one. The 257-byte id is one over the limit. The 4096
  // spaces of padding push an otherwise valid body past 4096 bytes, and that gets the same error
  // as a body of the wrong shape.
  for (const Case& c : std::vector<Case>{
           {R"({"id":""})", "notifications: invalid id: empty"},
           {R"({"dismissed":true})", "notifications: invalid id: empty"},
           {R"({"id":")" + std::string(257, 'x') + "\"}",
            "notifications: invalid id: exceeds 256 bytes"},
           {R"({"id":"n3","pad":")" + std::string(4096, ' ') + "\"}", "invalid request body"},
           {R"({"id":7})", "invalid request body"},
           {"[]", "invalid request body"},
       }) {
    auto r = Serve(f.mux, Req("POST", "/api/notifications/read-state", c.body));
    EXPECT_EQ(r.Status(), 400) << c.body.substr(0, 40);
    EXPECT_EQ(r.Error(), c.error) << c.body.substr(0, 40);
  }
  // The body is valid, so the 403 can only come from the form content type.
  ds::Request form = Req("POST", "/api/notifications/read-state", R"({"id":"n4"})");
  form.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(Serve(f.mux, form).Status(), 403);
  EXPECT_EQ(Serve(f.mux, Req("DELETE", "/api/notifications/read-state")).Status(), 405);
  // Neither n3 nor n4 may appear, which shows that refused requests stored nothing.
  auto after = Serve(f.mux, Req("GET", "/api/notifications/read-state"));
  EXPECT_EQ(f.Ids(after.JSON(), "read_ids"), (std::set<std::string>{"n1", "n2"}));
}

// Two threads post 15 ids each, from t0-0 to t1-14, all different. If one update overwrote
// another, fewer than 30 would be left at the end.
TEST(NoticeRoutes, MarksMadeAtOnceAreAllKept) {
  NoticeRoutes f;
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the thread
    // runs.
    writers.emplace_back([&f, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = Serve(f.mux, Req("POST", "/api/notifications/read-state",
                                  R"({"id":"t)" + std::to_string(t) + "-" + std::to_string(i) +
                                      "\"}"));
        EXPECT_EQ(r.Status(), 200) << r.Body();
      }
    });
  }
  // All writers must be done before the marks are read back and before the fixture goes away.
  for (std::thread& w : writers) w.join();
  auto r = Serve(f.mux, Req("GET", "/api/notifications/read-state"));
  EXPECT_EQ(f.Ids(r.JSON(), "read_ids").size(), 30u);
}

TEST(NoticeRoutes, BackupsAndStores) {
  NoticeRoutes f;
  // All three methods get the same empty listing rather than a 405.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = Serve(f.mux, Req(method, "/api/backups", "{}"));
    ASSERT_EQ(r.Status(), 200) << method << r.Body();
    EXPECT_EQ(json::Compact(r.JSON()), R"({"backups":[],"schema_version":1})") << method;
  }
  auto stores = Serve(f.mux, Req("GET", "/api/system/stores"));
  ASSERT_EQ(stores.Status(), 200) << stores.Body();
  const json::Value doc = stores.JSON();
  EXPECT_EQ(testing::Int(doc, "total"), 4);
  std::vector<std::string> ids;
  for (const json::Value& s : doc.Get("stores")->as_array()) {
    ids.push_back(s.GetString("id"));
    // The stores are listed with their paths even though none has been created in the fresh home.
    EXPECT_FALSE(s.Get("exists")->as_bool()) << s.GetString("id");
    EXPECT_EQ(s.GetString("path").rfind(f.h, 0), 0u) << s.GetString("path");
    EXPECT_EQ(s.Get("is_dir")->as_bool(), s.GetString("id") == "content");
  }
  // Compared as a vector, so the order of the stores is fixed as well.
  EXPECT_EQ(ids, (std::vector<std::string>{"analytics", "plans", "content", "operational"}));
  EXPECT_EQ(Serve(f.mux, Req("POST", "/api/system/stores", "{}")).Status(), 405);
}

}  // namespace
}  // namespace zv::dashboardroutes
