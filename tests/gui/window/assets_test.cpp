// The window's page files: the embedded bundle by path, page paths of the
// single-page application answered by the entry page, and nothing for a
// file the bundle lacks or a path that climbs out of it.
#include "gui/window/assets.h"

#include <gtest/gtest.h>

#include "state/dashboardserver/bundle.h"

namespace zv::window {
namespace {

TEST(WindowAssets, PagePathsAnswerTheEntryPageAndFilesAnswerThemselves) {
  const dashboardserver::BundleFS& fs = dashboardserver::EmbeddedBundle();
  ASSERT_TRUE(fs.contains("index.html"));
  const std::string& index = fs.find("index.html")->second;
  std::string script;
  for (const auto& [name, body] : fs) {
    if (name.starts_with("assets/") && name.ends_with(".js")) script = name;
  }
  ASSERT_NE(script, "") << "the bundle carries no script";

  for (const char* path : {"/", "", "/kits", "/projects/lantern", "/config/global"}) {
    std::optional<Asset> a = FindAsset(path);
    ASSERT_TRUE(a.has_value()) << path;
    EXPECT_EQ(a->Body, index) << path;
    EXPECT_EQ(a->MimeType.rfind("text/html", 0), 0u) << path << " " << a->MimeType;
  }
  std::optional<Asset> js = FindAsset("/" + script);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(js->Body, fs.find(script)->second);
  EXPECT_NE(js->MimeType.find("javascript"), std::string::npos) << js->MimeType;

  // A missing file is missing, not the entry page in its place; nothing
  // outside the bundle is reached.
  for (const char* path : {"/assets/nope.js", "/nope.png", "/../index.html", "/assets/../index.html"}) {
    EXPECT_FALSE(FindAsset(path).has_value()) << path;
  }
}

}  // namespace
}  // namespace zv::window
