// The listing of pinned registry releases the health checks report.
#include "kits/skilltransition/installed_releases.h"

#include <gtest/gtest.h>

#include "kits/skilltransition/transition_fixture.h"

namespace zv::skilltransition {
namespace {


class InstalledReleasesTest : public TransitionTest {
 protected:
  void SetUp() override {
    TransitionTest::SetUp();
    provider_->Add(Release("@acme/one", "1.0.0"));
    provider_->Add(Release("@acme/two", "2.0.0"));
    auto one = Install("@acme/one", "global");
    ASSERT_TRUE(one.ok()) << one.error().Message();
    auto two = Install("@acme/two", "global");
    ASSERT_TRUE(two.ok()) << two.error().Message();
    provider_->requests = 0;
  }

  std::vector<InstalledVendraRelease> List(bool offline) {
    auto p = provider_;
    return ListInstalledVendraReleases(ctx::Context::Background(), home_, project_, offline,
                                       [this, p]() -> Result<ProviderPtr> {
                                         ++opens_;
                                         if (openErr_) return openErr_;
                                         return ProviderPtr(p);
                                       });
  }
  std::vector<std::string> Statuses(const std::vector<InstalledVendraRelease>& list) {
    std::vector<std::string> out;
    for (const InstalledVendraRelease& e : list)
      out.push_back(e.Scope + " " + e.Identity + " " + e.Status);
    return out;
  }

  int opens_ = 0;
  Error openErr_;
};

TEST_F(InstalledReleasesTest, OfflineListsEveryPinUncheckedWithoutOpening) {
  auto list = List(true);
  EXPECT_EQ(Statuses(list),
            (std::vector<std::string>{"global @acme/one unchecked", "global @acme/two unchecked"}));
  for (const InstalledVendraRelease& e : list) {
    EXPECT_EQ(e.Detail, "offline");
    EXPECT_EQ(e.Version.empty(), false);
    EXPECT_EQ(e.TreeDigest.rfind("sha256:", 0), 0u);
  }
  EXPECT_EQ(opens_, 0);
  EXPECT_EQ(provider_->requests, 0);
}

TEST_F(InstalledReleasesTest, ReportsEachPinByWhatTheRegistrySaysNow) {
  auto list = List(false);
  EXPECT_EQ(Statuses(list),
            (std::vector<std::string>{"global @acme/one ok", "global @acme/two ok"}));
  EXPECT_EQ(list[0].ToValue().Get("detail"), nullptr);

  provider_->releases[0].resolveWarnings = {"yanked"};
  provider_->releases[1].digestOverride = "sha256:" + std::string(64, 'f');
  list = List(false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Status, "yanked");
  EXPECT_EQ(list[0].Detail,
            "the release is yanked: a new install refuses it; the installed copy keeps working");
  EXPECT_EQ(list[1].Status, "error");
  EXPECT_EQ(list[1].Detail, "the locked version now resolves to sha256:" + std::string(64, 'f'));

  provider_->releases[0].resolveWarnings = {"offline_stale"};
  provider_->releases[1].digestOverride.clear();
  provider_->releases[1].revoked = true;
  list = List(false);
  EXPECT_EQ(list[0].Status, "unchecked");
  EXPECT_EQ(list[0].Detail, "Vendra is unreachable; the answer came from the local cache");
  EXPECT_EQ(list[1].Status, "revoked");
  EXPECT_EQ(list[1].Detail,
            "source.revoked: @acme/two@2.0.0 was revoked; the installed copy keeps working");

  provider_->offline = true;
  list = List(false);
  EXPECT_EQ(list[0].Status, "unchecked");
  EXPECT_EQ(list[0].Detail, "source.offline: vendra.test is unreachable");
}

TEST_F(InstalledReleasesTest, OneOpenServesBothScopesEvenWhenItFails) {
  provider_->Add(Release("@acme/three", "3.0.0"));
  auto three = Install("@acme/three", "project");
  ASSERT_TRUE(three.ok()) << three.error().Message();
  openErr_ = Error::New("secrets: the store cannot be opened");
  auto list = List(false);
  EXPECT_EQ(Statuses(list),
            (std::vector<std::string>{"global @acme/one unchecked", "global @acme/two unchecked",
                                      "project @acme/three unchecked"}));
  for (const InstalledVendraRelease& e : list)
    EXPECT_EQ(e.Detail, "secrets: the store cannot be opened");
  EXPECT_EQ(opens_, 1);

  openErr_ = Error();
  opens_ = 0;
  list = List(false);
  EXPECT_EQ(Statuses(list), (std::vector<std::string>{"global @acme/one ok", "global @acme/two ok",
                                                      "project @acme/three ok"}));
  EXPECT_EQ(opens_, 1);
}

TEST_F(InstalledReleasesTest, AScopeThatCannotLoadIsOneErrorEntry) {
  // A project lock the home's roots registry never recorded is not trusted.
  zv::testing::WriteFile(LockFile(), R"({"schema":"zolvane.skill-lock/v1","packages":[]})");
  auto list = List(false);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].Scope, "project");
  EXPECT_EQ(list[2].Status, "error");
  EXPECT_EQ(list[2].Identity, "");
  EXPECT_FALSE(list[2].Detail.empty());
  EXPECT_EQ(list[0].Status, "ok");
}

TEST_F(InstalledReleasesTest, NoPinsGiveAnEmptyList) {
  auto one = Remove("@acme/one", "global");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  auto two = Remove("@acme/two", "global");
  ASSERT_TRUE(two.ok()) << two.error().Message();
  EXPECT_TRUE(List(false).empty());
  EXPECT_EQ(opens_, 0);
}

}  // namespace
}  // namespace zv::skilltransition
