#include "gui/dashboardroutes/updaterroutes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "gui/dashboardroutes/routes_fixture.h"
#include "state/config/config.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
using zv::testing::ReadFile;
using zv::testing::WriteFile;
namespace ds = dashboardserver;

// The routes over an updater whose release check and installer are the
// test's, in a home whose search path holds only what a test puts there.
struct UpdaterRoutes {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  zv::testing::TempDir bin;
  ds::Mux mux;
  int applies = 0;
  bool apply_fails = false;

  explicit UpdaterRoutes(const std::string& version = "3.4.0") {
    env.Set("PATH", bin.path());
    env.Unset("ZV_UPDATER_DISABLED");
    std::filesystem::create_directories(home.zolvane_home());
    auto fakes = [this](api::UpdaterFields& f) {
      f.Check = [](const ctx::Context&, const binaryupdate::CheckOptions&) {
        binaryupdate::CheckResult r;
        r.Status = "update-available";
        r.Available = r.CanApply = true;
        r.LatestVersion = "3.5.0";
        return r;
      };
      f.ManagerDetector = [](const ctx::Context&, const std::string&) {
        return Result<binaryupdate::InstallManager>(binaryupdate::InstallManager{});
      };
      f.Apply = [this](const ctx::Context&, const binaryupdate::ApplyOptions& o)
          -> Result<binaryupdate::ApplyResult> {
        ++applies;
        if (apply_fails) return Error::New("binaryupdate: staging failed");
        binaryupdate::ApplyResult r;
        r.Status = "updated";
        r.Version = "3.5.0";
        r.Applied = true;
        r.UpdatedPaths = {o.ExecutablePath};
        return r;
      };
      f.DesktopExecutable = [] { return std::string(); };
    };
    RegisterUpdaterRoutes(mux, api::NewUpdaterAPI(nullptr, home.zolvane_home(), version, {fakes}));
  }
  std::string ConfigPath() const { return home.zolvane_home() + "/config.yaml"; }
  // A stand-in `zv` on the search path that reports version.
  std::string Zv(const std::string& version) {
    const std::string path = bin.Join("zv");
    WriteFile(path, "#!/bin/sh\nprintf 'zv %s\\n' '" + version + "'\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  void Journal(const std::string& status) {
    WriteFile(home.zolvane_home() + "/backups/rollback/journal.json",
              R"({"checkpoint_id":"c1","status":")" + status + R"("})");
  }
};

TEST(UpdaterRoutes, MethodsGuardAndBodiesAreRefusedBeforeAnyWork) {
  UpdaterRoutes f;
  ds::Request cross = Req("PUT", "/api/updater/settings", R"({"enabled":false})");
  cross.Header.Set("Sec-Fetch-Site", "cross-site");
  ds::Request plain = Req("POST", "/api/updater/apply", R"({"includeDesktop":true})");
  plain.Header.Set("Content-Type", "text/plain");
  struct Case {
    ds::Request request;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Req("POST", "/api/updater/check"), 405, "method not allowed"},
      {Req("DELETE", "/api/updater/settings"), 405, "method not allowed"},
      {Req("GET", "/api/updater/apply"), 405, "method not allowed"},
      {Req("PUT", "/api/updater/apply", R"({"includeDesktop":true})"), 405, "method not allowed"},
      {Req("PUT", "/api/updater/settings", "{not json"), 400, "invalid JSON body"},
      {Req("POST", "/api/updater/settings", R"({"enabled":"yes"})"), 400, "invalid JSON body"},
      {Req("POST", "/api/updater/settings", "[]"), 400, "invalid JSON body"},
      {Req("POST", "/api/updater/apply", R"({"includeDesktop":1})"), 400, "invalid JSON body"},
      {Req("POST", "/api/updater/apply", ""), 400, "invalid JSON body"},
      {Req("POST", "/api/updater/apply",
           R"({"includeDesktop":true,"version":")" + std::string(4 << 20, ' ') + R"("})"),
       400, "invalid JSON body"},
  };
  for (const Case& c : cases) {
    auto w = Serve(f.mux, c.request);
    EXPECT_EQ(w.Status(), c.status) << c.request.Method << " " << c.request.Path << " " << c.request.Body;
    EXPECT_EQ(w.Error(), c.error) << w.Body();
  }
  for (const ds::Request& r : {cross, plain}) {
    auto w = Serve(f.mux, r);
    EXPECT_EQ(w.Status(), 403) << r.Path;
    EXPECT_FALSE(w.Error().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(f.ConfigPath()));
  EXPECT_EQ(f.applies, 0);
}

TEST(UpdaterRoutes, SettingsStoreOnlyStableOrBetaAndRefusalsWriteNothing) {
  UpdaterRoutes f("dev");  // a development build probes no version
  const std::string before = "updates:\n  enabled: false\n  registry_url: https://r.example\n";
  WriteFile(f.ConfigPath(), before);

  auto dev = Serve(f.mux, Req("PUT", "/api/updater/settings", R"({"enabled":false,"channel":"dev"})"));
  EXPECT_EQ(dev.Status(), 400);
  const std::string suffix = "cannot be stored; use stable or beta";
  ASSERT_GE(dev.Error().size(), suffix.size());
  EXPECT_EQ(dev.Error().substr(dev.Error().size() - suffix.size()), suffix) << dev.Error();
  EXPECT_EQ(ReadFile(f.ConfigPath()), before);

  // Enabling needs a `zv` to update; there is none on the search path.
  auto none = Serve(f.mux, Req("POST", "/api/updater/settings", R"({"enabled":true})"));
  EXPECT_EQ(none.Status(), 400);
  EXPECT_NE(none.Error().find("zv CLI not found"), std::string::npos) << none.Error();
  EXPECT_EQ(ReadFile(f.ConfigPath()), before);

  // A channel in capitals with blanks is stored lower-case, and a left-out
  // registryUrl removes the stored one.
  const std::string zv = f.Zv("9.9.9");
  auto beta = Serve(f.mux, Req("PUT", "/api/updater/settings", R"({"enabled":true,"channel":" BETA "})"));
  ASSERT_EQ(beta.Status(), 200) << beta.Body();
  EXPECT_EQ(json::Compact(beta.JSON()), R"({"enabled":true,"channel":"beta"})");
  config::Config cfg = config::LoadConfig(f.ConfigPath()).value();
  EXPECT_EQ(cfg.Updates.Channel, "beta");
  EXPECT_EQ(cfg.Updates.RegistryURL, "");
  EXPECT_EQ(cfg.Updates.CLIPath, zv);

  auto read = Serve(f.mux, Req("GET", "/api/updater/settings"));
  EXPECT_EQ(read.Status(), 200);
  EXPECT_EQ(json::Compact(read.JSON()), R"({"enabled":true,"channel":"beta"})");
  auto empty = Serve(f.mux, Req("POST", "/api/updater/settings",
                                R"({"enabled":false,"channel":"","registryUrl":"https://x.example"})"));
  EXPECT_EQ(json::Compact(empty.JSON()),
            R"({"enabled":false,"channel":"stable","registryUrl":"https://x.example"})");
}

TEST(UpdaterRoutes, ARollbackInProgressStopsApplyingButNotTheCheck) {
  UpdaterRoutes f;
  const std::string zv = f.Zv("3.4.0");
  WriteFile(f.ConfigPath(), "updates:\n  enabled: true\n  cli_path: " + zv + "\n");

  auto free = Serve(f.mux, Req("GET", "/api/updater/check"));
  ASSERT_EQ(free.Status(), 200);
  EXPECT_TRUE(free.JSON().Get("canApply")->as_bool()) << free.Body();
  EXPECT_EQ(free.JSON().Get("rollbackHold"), nullptr);

  f.Journal("in_progress");
  auto held = Serve(f.mux, Req("GET", "/api/updater/check"));
  ASSERT_EQ(held.Status(), 200);
  const json::Value d = held.JSON();
  EXPECT_EQ(d.GetString("status"), "update-available");
  EXPECT_FALSE(d.Get("canApply")->as_bool());
  EXPECT_EQ(d.GetString("reason"), "rollback_in_progress");
  EXPECT_TRUE(d.Get("rollbackHold")->as_bool());
  EXPECT_EQ(d.GetString("source"), "r2");

  auto apply = Serve(f.mux, Req("POST", "/api/updater/apply", R"({"includeDesktop":true})"));
  EXPECT_EQ(apply.Status(), 200);
  EXPECT_EQ(apply.JSON().GetString("status"), "unknown");
  EXPECT_FALSE(apply.JSON().Get("applied")->as_bool());
  EXPECT_EQ(apply.JSON().GetString("message"),
            "a rollback to v2 is still in progress; finish it with `zv rollback --to v2` before updating");
  EXPECT_EQ(f.applies, 0);
}

TEST(UpdaterRoutes, ApplyAnswersItsOutcomesAndOnlyInstallerFailuresAreErrors) {
  UpdaterRoutes f;
  const std::string zv = f.Zv("3.4.0");
  WriteFile(f.ConfigPath(), "updates:\n  enabled: true\n  cli_path: " + zv + "\n");

  auto partial = Serve(f.mux, Req("POST", "/api/updater/apply", R"({"includeDesktop":false})"));
  EXPECT_EQ(partial.Status(), 200);
  EXPECT_EQ(partial.JSON().GetString("message"),
            "desktop updates must include both CLI and GUI artifacts");
  EXPECT_EQ(f.applies, 0);

  auto done = Serve(f.mux, Req("POST", "/api/updater/apply", R"({"includeDesktop":true,"version":"v3.5.0"})"));
  ASSERT_EQ(done.Status(), 200) << done.Body();
  EXPECT_EQ(done.JSON().GetString("status"), "updated");
  EXPECT_TRUE(done.JSON().Get("applied")->as_bool());
  EXPECT_EQ(done.JSON().Get("updatedPaths")->At(0)->as_string(), zv);
  EXPECT_EQ(f.applies, 1);

  f.apply_fails = true;
  auto failed = Serve(f.mux, Req("POST", "/api/updater/apply", R"({"includeDesktop":true})"));
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_EQ(failed.Error(), "binaryupdate: staging failed");
}

}  // namespace
}  // namespace zv::dashboardroutes
