#include "adapters/claude_code/doctor_surfaces.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "doctor_fixture.h"

namespace zv::claude_code {
namespace {

using testfixture::DoctorHomes;
namespace fs = std::filesystem;

std::vector<HookSurface> Discover(const DoctorHomes& h, const std::string& claude,
                                  const std::string& plugin_root) {
  auto got = DiscoverHookSurfaces(claude, h.product, plugin_root, h.project);
  EXPECT_TRUE(got.ok()) << got.error().Message();
  return got.ok() ? *got : std::vector<HookSurface>{};
}

TEST(DiscoverHookSurfaces, NativeKitsOfOneHomeMerge) {
  DoctorHomes h;
  h.NativeInstall("beta");
  h.NativeInstall("alpha");
  auto got = Discover(h, h.claude, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kit, "alpha,beta");
  EXPECT_EQ(got[0].Scope, "user");
  EXPECT_EQ(got[0].Mode, "native");
  EXPECT_EQ(got[0].RuntimeRoot, h.claude);
  EXPECT_EQ(got[0].ManifestPath, h.claude + "/hooks/hooks.json");
  EXPECT_EQ(got[0].SettingsPath, h.claude + "/settings.json");
  EXPECT_EQ(got[0].LogPath, h.claude + "/hooks/.logs/hook-log.jsonl");
  EXPECT_FALSE(got[0].ProjectNative);
  EXPECT_EQ(got[0].LifecycleRoots,
            (std::vector<std::string>{h.NativeRecords("alpha"), h.NativeRecords("beta")}));
}

TEST(DiscoverHookSurfaces, PluginAndNativeKitGivesTwoNativeFirst) {
  DoctorHomes h;
  h.NativeInstall("demo");
  h.EnablePlugin("demo");
  auto got = Discover(h, h.claude, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Mode, "native");
  EXPECT_EQ(got[1].Mode, "plugin");
  EXPECT_EQ(got[1].Kit, "demo");
  EXPECT_EQ(got[1].RuntimeRoot, h.plugins + "/zv-demo");
  EXPECT_TRUE(got[1].LifecycleRoots.empty());
}

TEST(DiscoverHookSurfaces, ExplicitPluginRootFindsItsKitFolders) {
  DoctorHomes h;
  const std::string root = h.home() + "/elsewhere/plugins";
  h.PluginTree("found", root);
  fs::create_directories(root + "/not-a-kit");
  zv::testing::WriteFile(root + "/zv-file", "a file named like a kit folder");
  // Blank Claude home: the plugin root's parent stands for it, so the
  // marker there decides about native installs.
  auto got = Discover(h, "", root);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kit, "found");
  EXPECT_EQ(got[0].Mode, "plugin");
  EXPECT_EQ(got[0].RuntimeRoot, root + "/zv-found");

  // Without the explicit root the same folder, not enabled, is no surface.
  h.PluginTree("idle");
  EXPECT_TRUE(Discover(h, h.claude, "").empty());
}

TEST(DiscoverHookSurfaces, ProjectSurfacesComeAfterUserOnes) {
  DoctorHomes h;
  h.EnableProjectPlugin("aaa");
  h.ProjectNativeInstall("aaa");
  h.EnablePlugin("zzz");
  h.NativeInstall("zzz");
  auto got = Discover(h, h.claude, "");
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> order;
  for (const HookSurface& s : got) order.push_back(s.Scope + "/" + s.Mode + " " + s.Kit);
  EXPECT_EQ(order, (std::vector<std::string>{"user/native zzz", "user/plugin zzz",
                                             "project/native aaa", "project/plugin aaa"}));
  EXPECT_TRUE(got[2].ProjectNative);
  EXPECT_EQ(got[2].RuntimeRoot, h.project + "/.claude");
  EXPECT_EQ(got[2].LifecycleRoots, std::vector<std::string>{h.ProjectRecords("aaa")});
  EXPECT_EQ(got[3].RuntimeRoot, h.project + "/zv-aaa");
}

TEST(DedupeHookSurfaces, MergesByCleanedRootAndOrders) {
  HookSurface a = NewHookSurface("b", "project", "plugin", "/p/x", false);
  HookSurface b = NewHookSurface("a,c", "project", "plugin", "/p/./x/", false);
  HookSurface c = NewHookSurface("k", "user", "plugin", "/u/b", false);
  HookSurface d = NewHookSurface("k", "user", "native", "/u/z", false);
  d.LifecycleRoots = {"/r/2/"};
  HookSurface e = NewHookSurface("j", "user", "native", "/u/z", false);
  e.LifecycleRoots = {"/r/1", "", "/r/2"};
  auto got = DedupeHookSurfaces({a, b, c, d, e});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Kit, "j,k");
  EXPECT_EQ(got[0].Mode, "native");
  EXPECT_EQ(got[0].LifecycleRoots, (std::vector<std::string>{"/r/1", "/r/2"}));
  EXPECT_EQ(got[1].RuntimeRoot, "/u/b");
  EXPECT_EQ(got[2].Kit, "a,b,c");
  EXPECT_EQ(got[2].RuntimeRoot, "/p/x");  // the first surface's fields stay
}

TEST(DiscoverHookSurfaces, BadSettingsEndDiscovery) {
  DoctorHomes h;
  zv::testing::WriteFile(h.claude + "/settings.json", "{broken");
  EXPECT_FALSE(DiscoverHookSurfaces(h.claude, h.product, "", h.project).ok());
}

}  // namespace
}  // namespace zv::claude_code
