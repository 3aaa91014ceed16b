#include "gui/api/announcements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "secrets/announcements/announcements.h"
#include "secrets/auth/store.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;

class AnnouncementsAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<RegistryStandin>([this](const StandinRequest& req) {
      ++hits_;
      platform_ = req.Param("platform");
      version_ = req.Param("appVersion");
      return answer_;
    });
    env_.Set("ZOLVANE_REGISTRY_URL", stub_->url());
  }
  void SignIn() {
    auth::Session s;
    s.Token = "app-tok";
    s.RegistryURL = stub_->url();
    ASSERT_FALSE(auth::DefaultAppStore().value().Save(s));
  }
  std::string List() {
    Dispatcher d({NewAnnouncementsAPI("3.4.0")}, nullptr);
    Result<json::Value> reply = json::Decode(d.Call(R"({"name":"api.AnnouncementsAPI.ListAnnouncements"})"));
    EXPECT_TRUE(reply.ok());
    const json::Value* r = reply.ok() ? reply->Get("result") : nullptr;
    EXPECT_NE(r, nullptr);
    return r ? json::Compact(*r) : "";
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  std::unique_ptr<RegistryStandin> stub_;
  StandinResponse answer_;
  std::atomic<int> hits_{0};
  std::string platform_, version_;
};

TEST_F(AnnouncementsAPITest, NoWindowSignInIsTheEmptyListWithoutARequest) {
  // The command line's sign-in is not the window's.
  auth::Session s;
  s.Token = "cli-tok";
  s.RegistryURL = stub_->url();
  ASSERT_FALSE(auth::DefaultStore().value().SaveCLI(s));
  EXPECT_EQ(List(), R"({"apiVersion":1,"items":[]})");
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(AnnouncementsAPITest, FailuresAreTheEmptyListAndAFeedIsNormalised) {
  SignIn();
  const std::pair<int, std::string> failures[] = {
      {429, ""}, {401, R"({"message":"expired"})"}, {200, "not json"}, {200, R"({"apiVersion":2})"}};
  for (const auto& [status, body] : failures) {
    SCOPED_TRACE(status);
    answer_.status = status;
    answer_.body = body;
    answer_.headers = {{"Retry-After", "120"}};
    EXPECT_EQ(List(), R"({"apiVersion":1,"items":[]})");
  }
  EXPECT_EQ(hits_.load(), 4);

  answer_.status = 200;
  answer_.headers.clear();
  answer_.body = R"({"apiVersion":1,"items":[
    {"id":"low","type":"popup_banner","severity":"info","title":"L","dismissKey":"k1","priority":1},
    {"id":"gone","type":"popup_banner","title":"G","dismissKey":"k2","endsAt":"2020-01-01T00:00:00Z"},
    {"id":"high","type":"bottom_status_highlight","severity":"odd","title":"H","dismissKey":"k3","priority":9,
     "cta":{"label":"See","url":"http://zolvane.com/"}}]})";
  EXPECT_EQ(List(),
            R"({"apiVersion":1,"items":[)"
            R"({"id":"high","type":"bottom_status_highlight","severity":"info","title":"H","message":"","cta":null,"dismissible":false,"dismissKey":"k3","startsAt":"","endsAt":"","priority":9},)"
            R"({"id":"low","type":"popup_banner","severity":"info","title":"L","message":"","cta":null,"dismissible":false,"dismissKey":"k1","startsAt":"","endsAt":"","priority":1}]})");
  EXPECT_EQ(platform_, announcements::RunningPlatform());
  EXPECT_NE(platform_, "");
  EXPECT_EQ(version_, "3.4.0");
}

}  // namespace
}  // namespace zv::api
