/*
 * Checks how a kit, a list of targets and a scope become one InstallTargetRoute per target, and
 * which requests are refused with which message. Services() plays a machine with fixed homes and
 * with emitters that announce their global paths in different shapes, good and bad. The table and
 * the refusals feed requests through ResolveInstallTargetRoutes, and the remaining cases cover the
 * project collision hook and the lookups over finished routes.
 */
#include "install/installtxn/routes.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::installtxn {
namespace {

// refuse_project_route stays unset here and the project cases of the table still resolve, so that
// hook is optional.
RouteServices Services() {
  RouteServices s;
  s.product_home = [] { return Result<std::string>(std::string("/h/.zolvane")); };
  s.runtime_homes.ByRow["claude-code"] = [] { return Result<std::string>(std::string("/h/.claude")); };
  s.plugin_install_dir = [](const std::string& kit) {
    return Result<std::string>("/h/.claude/plugins/zv-" + kit);
  };
  s.runtime_homes.ByRow["pi"] = [] { return Result<std::string>(std::string("/h/.pi/agent")); };
  // The two flags say whether the emitter is registered and whether it has a global runtime
  // boundary; the list holds its announced paths. Each id stands for one shape. omp's paths share
  // /h/.omp, while grok's have no folder in common. In opencode's pair the second path is the very
  // folder that holds the first. codex has no boundary, and dsh has one but announces nothing. An
  // id not listed gets the default value, which reads as not registered.
  s.global_mutation_paths = [](const std::string& t) -> Result<RouteServices::EmitterGlobalPaths> {
    if (t == "omp") return RouteServices::EmitterGlobalPaths{true, true, {"/h/.omp/x", "/h/.omp/y/z"}};
    if (t == "grok") return RouteServices::EmitterGlobalPaths{true, true, {"/h/.grok/x", "/b/y"}};
    if (t == "opencode") return RouteServices::EmitterGlobalPaths{true, true, {"/h/.oc/x", "/h/.oc"}};
    if (t == "codex") return RouteServices::EmitterGlobalPaths{true, false, {}};
    if (t == "cursor") return RouteServices::EmitterGlobalPaths{true, true, {"/c/.cursor/"}};
    if (t == "dsh") return RouteServices::EmitterGlobalPaths{true, true, {}};
    return RouteServices::EmitterGlobalPaths{};
  };
  return s;
}

using R = InstallTargetRoute;
using runtimeinfo::Destination;

// Routes come back in the order of the requested targets, and whole routes are compared, so a
// change to any field shows up here. The requested destination is meant for claude-code: codex
// next to it gets kNone. In a build, all the targets carry kBuild.
TEST(InstallRoutes, TheRouteTable) {
  struct Case {
    const char* name;
    // In order: kit, targets, Claude destination, global flag, build-only flag, project folder,
    // build parent. Folders may end in a slash: "/p/" yields /p/zv-k and a project of /p, and
    // "/out/" yields /out/k.
    RouteRequest req;
    // The folder name depends on the target. For kit k, a claude-code plugin or build uses zv-k,
    // cursor's build uses plain k, and pi nests its build in k/.pi/extensions/zolvane-hooks-k. An
    // unknown target in a project falls back to /p/k, and an empty target name to /p/zv-k. Global
    // codex has no boundary to point at, so its record folder under the product home serves as its
    // runtime folder as well.
    std::vector<R> want;
  } cases[] = {
      {"project codex and native claude",
       {"k", {"codex", "claude-code"}, Destination::kNativeProject, false, false, "/p", ""},
       {{"codex", Destination::kNone, "/p/.codex", "/p/.zolvane/adapters/codex/k", "/p",
         "/p/.zolvane/adapters/codex/k", "/p"},
        {"claude-code", Destination::kNativeProject, "/p/.claude",
         "/p/.zolvane/adapters/claude-code/k", "/p/.claude", "/p/.zolvane/adapters/claude-code/k",
         "/p"}}},
      {"global codex and native claude",
       {"k", {"codex", "claude-code"}, Destination::kNativeGlobal, true, false, "", ""},
       {{"codex", Destination::kNone, "/h/.zolvane/adapters/codex/k",
         "/h/.zolvane/adapters/codex/k", "/h/.zolvane/adapters/codex",
         "/h/.zolvane/adapters/codex/k", ""},
        {"claude-code", Destination::kNativeGlobal, "/h/.claude",
         "/h/.zolvane/adapters/claude-code/k", "/h/.zolvane/adapters/claude-code",
         "/h/.zolvane/adapters/claude-code/k", ""}}},
      {"plugin destinations",
       {"k", {"claude-code"}, Destination::kPluginGlobal, true, false, "", ""},
       {{"claude-code", Destination::kPluginGlobal, "/h/.claude/plugins/zv-k",
         "/h/.claude/plugins/zv-k", "/h/.claude/plugins", "/h/.claude/plugins/zv-k", ""}}},
      {"project plugin",
       {"k", {"claude-code"}, Destination::kPluginProject, false, false, "/p/", ""},
       {{"claude-code", Destination::kPluginProject, "/p/zv-k", "/p/zv-k", "/p", "/p/zv-k", "/p"}}},
      {"build only",
       {"k", {"pi", "claude-code", "cursor"}, Destination::kBuild, false, true, "", "/out/"},
       {{"pi", Destination::kBuild, "/out/k/.pi/extensions/zolvane-hooks-k",
         "/out/k/.pi/extensions/zolvane-hooks-k", "/out", "/out/k/.pi/extensions/zolvane-hooks-k",
         ""},
        {"claude-code", Destination::kBuild, "/out/zv-k", "/out/zv-k", "/out", "/out/zv-k", ""},
        {"cursor", Destination::kBuild, "/out/k", "/out/k", "/out", "/out/k", ""}}},
      {"global pi and omp",
       {"k", {"pi", "omp"}, Destination::kNone, true, false, "", ""},
       {{"pi", Destination::kNone, "/h/.pi/agent", "/h/.pi/agent/extensions/zolvane-hooks-k",
         "/h/.pi/agent", "/h/.pi/agent/extensions/zolvane-hooks-k", ""},
        {"omp", Destination::kNone, "/h/.omp", "/h/.zolvane/adapters/omp/k",
         "/h/.zolvane/adapters/omp", "/h/.zolvane/adapters/omp/k", ""}}},
      // Cursor's folder is its home itself (not the folder holding it);
      // its records stay in the product home.
      {"global cursor",
       {"k", {"cursor"}, Destination::kNone, true, false, "", ""},
       {{"cursor", Destination::kNone, "/c/.cursor", "/h/.zolvane/adapters/cursor/k",
         "/h/.zolvane/adapters/cursor", "/h/.zolvane/adapters/cursor/k", ""}}},
      {"project cursor",
       {"k", {"cursor"}, Destination::kNone, false, false, "/p", ""},
       {{"cursor", Destination::kNone, "/p/.cursor", "/p/.zolvane/adapters/cursor/k", "/p",
         "/p/.zolvane/adapters/cursor/k", "/p"}}},
      {"project pi and an unknown target",
       {"k", {"pi", "agy", ""}, Destination::kNone, false, false, "/p", ""},
       {{"pi", Destination::kNone, "/p/.pi/extensions/zolvane-hooks-k",
         "/p/.pi/extensions/zolvane-hooks-k", "/p", "/p/.pi/extensions/zolvane-hooks-k", "/p"},
        {"agy", Destination::kNone, "/p/k", "/p/k", "/p", "/p/k", "/p"},
        {"", Destination::kNone, "/p/zv-k", "/p/zv-k", "/p", "/p/zv-k", "/p"}}},
  };
  for (const auto& c : cases) {
    auto got = ResolveInstallTargetRoutes(c.req, Services());
    // The case name goes into the failure text, as the loop would otherwise not tell which row
    // broke. Asserting first keeps a failed result from being dereferenced.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Messages are compared in full, so rewording one in the resolver means changing it here. Each
// request breaks a single rule: for example, kBuild without the build-only flag is refused, and so
// is build-only with an empty build parent.
TEST(InstallRoutes, Refusals) {
  struct Case {
    RouteRequest req;
    std::string want;
  } cases[] = {
      {{"", {"codex"}, Destination::kNone, true, false, "", ""},
       "install_path: kit name must not be empty"},
      {{"k", {}, Destination::kNone, true, false, "", ""},
       "install routes: at least one target is required"},
      {{"k", {"codex"}, Destination::kNone, false, true, "", ""},
       "install routes: build parent is required"},
      {{"k", {"claude-code"}, Destination::kNone, true, false, "", ""},
       "install routes: unsupported Claude destination \"\""},
      {{"k", {"claude-code"}, Destination::kBuild, true, false, "", ""},
       "install routes: build destination requires build-only mode"},
      {{"k", {"grok"}, Destination::kNone, true, false, "", ""},
       "install routes: emitter \"grok\" global runtime paths do not share one root"},
      {{"k", {"opencode"}, Destination::kNone, true, false, "", ""},
       "install routes: emitter \"opencode\" global runtime paths do not share one root"},
  };
  for (const auto& c : cases) {
    auto got = ResolveInstallTargetRoutes(c.req, Services());
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  RouteServices s = Services();
  // The three ways to have no root keep separate messages: an unregistered emitter, a registered
  // one without a boundary, and one with a boundary but an empty path list.
  EXPECT_EQ(RegisteredGlobalRuntimeRoot("nope", s).error().Message(),
            "install routes: emitter \"nope\" is not registered");
  EXPECT_EQ(RegisteredGlobalRuntimeRoot("codex", s).error().Message(),
            "install routes: emitter \"codex\" has no global runtime boundary");
  EXPECT_EQ(RegisteredGlobalRuntimeRoot("dsh", s).error().Message(),
            "install routes: emitter \"dsh\" returned no global runtime paths");
  EXPECT_EQ(RegisteredGlobalRuntimeHome("codex", s).error().Message(),
            "install routes: emitter \"codex\" has no global runtime boundary");
  // Root and home differ for the same emitter. The table resolves omp to the root /h/.omp that
  // holds both of its paths, but those two paths do not name one single home, so the home lookup
  // refuses them. Cursor's single path can serve as a home.
  EXPECT_EQ(RegisteredGlobalRuntimeHome("omp", s).error().Message(),
            "install routes: emitter \"omp\" global runtime paths do not share one root");
}

TEST(InstallRoutes, ProjectCollisionIsCheckedBeforeAnyRoute) {
  RouteServices s = Services();
  std::string seen;
  // The hook notes the project path it is given and then refuses, so the test can check both the
  // argument and the way the error travels back.
  s.refuse_project_route = [&](const std::string& p, const std::string&,
                               const std::vector<std::string>&) {
    seen = p;
    return Error::New("project route resolves to the user-level install: ...").WithExitCode(6);
  };
  auto got = ResolveInstallTargetRoutes(
      {"k", {"codex"}, Destination::kNone, false, false, "/h/./", ""}, s);
  ASSERT_FALSE(got.ok());
  // The exit code set by the hook must survive the resolver; wrapping the error in a new one
  // without its code would break this.
  EXPECT_EQ(errors::ExitCodeFor(got.error()), 6);
  // The path is cleaned before the hook sees it: "/h/./" arrives as "/h". A hook that compares it
  // with a home folder would otherwise miss the match.
  EXPECT_EQ(seen, "/h");
}

TEST(InstallRoutes, Helpers) {
  // The first two routes have the same EffectiveDir once cleaned, "/a/" and "/a", which sets up
  // the duplicate and the tie checked below.
  std::vector<R> routes = {{"cursor", Destination::kNone, "", "", "", "/a/", ""},
                           {"claude-code", Destination::kNone, "", "", "", "/a", ""},
                           {"codex", Destination::kNone, "", "", "", "/b", ""}};
  // claude-code is primary wherever it stands in the list; without it the first route is. An empty
  // list is an error, not an empty route.
  EXPECT_EQ(PrimaryInstallRoute(routes)->Target, "claude-code");
  EXPECT_EQ(PrimaryInstallRoute({routes[0], routes[2]})->Target, "cursor");
  EXPECT_EQ(PrimaryInstallRoute({}).error().Message(), "install routes: no targets were resolved");
  // Paths are cleaned before duplicates are dropped, so three routes give two folders, in the
  // order they first appear.
  EXPECT_EQ(EffectiveDirsForRoutes(routes), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(RouteForTarget(routes, "codex")->EffectiveDir, "/b");
  EXPECT_EQ(RouteForTarget(routes, "pi").error().Message(),
            "install routes: target \"pi\" was not resolved");
  // "/a/./" cleans to /a and matches both cursor and claude-code; the earlier route wins, with no
  // preference for claude-code as in PrimaryInstallRoute. A folder that no route has gives an
  // empty string, where RouteForTarget returns an error.
  EXPECT_EQ(TargetForEffectiveDir(routes, "/a/./"), "cursor");
  EXPECT_EQ(TargetForEffectiveDir(routes, "/c"), "");
}

}  // namespace
}  // namespace zv::installtxn
