// Black-box runs of `zv self-update` and of the lifecycle gate on a copy of
// a zv linked with the release version 1.0.0 (a development build never
// updates), against the loopback release stand-in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/registry_fixture.h"
#include "support/release_standin.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

class ZvSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_.Join("bin"));
    fs::copy_file(ZV_RELEASE_BINARY, exe_);
    fs::create_directories(work_.Join("proj"));
  }
  RunOptions Options() const {
    RunOptions o;
    o.program = exe_;
    o.cwd = work_.Join("proj");
    o.env["ZOLVANE_BINARY_UPDATE_URL"] = host_.url();
    o.env["ZOLVANE_BINARY_UPDATE_KEY_ID"] = host_.key().id;
    o.env["ZOLVANE_BINARY_UPDATE_PUBLIC_KEY"] = host_.key().PublicBase64();
    o.unset = {"ZV_UPDATER_DISABLED", "ZV_NO_AUTO_UPDATE", "ZV_LIFECYCLE_REEXEC_DEPTH",
               "ZOLVANE_KITS_DIR"};
    return o;
  }
  json::Value Data(const RunResult& r) {
    auto v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    return v.ok() && v->Get("data") != nullptr ? *v->Get("data") : json::Value();
  }

  ScopedHome home_;
  ReleaseStandin host_;
  TempDir work_;
  std::string exe_ = work_.Join("bin/zv");
};

TEST_F(ZvSelfUpdate, CheckAndApplyOnAReleaseBuild) {
  host_.Publish("1.1.0", "stable", "#!/bin/sh\necho zv 1.1.0\n");
  RunResult check = RunZv(home_.home(), {"self-update", "--check", "--json"}, Options());
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(Data(check).GetString("status"), "update-available");
  EXPECT_EQ(Data(check).GetString("latest_version"), "1.1.0");
  // The environment key is trusted with a warning naming it.
  EXPECT_NE(check.err.find("trusting release signing key \"test-2027-01\""), std::string::npos)
      << check.err;

  RunOptions off = Options();
  off.env["ZV_UPDATER_DISABLED"] = "1";
  off.unset = {"ZV_NO_AUTO_UPDATE"};
  const size_t before = host_.RequestCount();
  RunResult disabled = RunZv(home_.home(), {"self-update", "--check", "--json"}, off);
  EXPECT_EQ(Data(disabled).GetString("status"), "current");
  EXPECT_EQ(host_.RequestCount(), before);

  RunResult yes = RunZv(home_.home(), {"self-update", "--yes", "--json"}, Options());
  ASSERT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_TRUE(Data(yes).Get("applied")->as_bool());
  EXPECT_EQ(ReadFile(exe_), "#!/bin/sh\necho zv 1.1.0\n");
}

// A kit release that needs a newer zv: the install goes through the gate,
// which updates the copy and runs the same command line again under it,
// once, with ZV_LIFECYCLE_REEXEC_DEPTH=1.
TEST_F(ZvSelfUpdate, KitInitNeedingANewerZvUpdatesAndRunsAgainOnce) {
  FakeRegistry reg;
  Release demo;
  demo.kit = "torvik";
  demo.version = "1.0.0";
  demo.required_cli = "2.0.0";
  reg.Add(demo);
  RunOptions o = Options();
  o.env["ZOLVANE_REGISTRY_URL"] = reg.url();
  RunOptions login = o;
  login.stdin_data = "zk-good\n";
  ASSERT_EQ(RunZv(home_.home(), {"login", "--api-key-stdin"}, login).exit_code, 0);

  // Turned off: the hard gate names the command to run.
  RunOptions gated = o;
  gated.env["ZV_NO_AUTO_UPDATE"] = "1";
  gated.unset = {"ZV_UPDATER_DISABLED", "ZOLVANE_KITS_DIR"};
  RunResult refused = RunZv(home_.home(), {"kit", "init", "torvik", "--remote", "--yes"}, gated);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("this kit needs zv >= 2.0.0, but zv 1.0.0 is running and "
                             "ZV_NO_AUTO_UPDATE is set"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("run `zv self-update --yes`"), std::string::npos) << refused.err;

  // The new release is a program that records how it was started.
  const std::string log = work_.Join("child.log");
  host_.Publish("2.0.0", "stable",
                "#!/bin/sh\necho \"depth=$ZV_LIFECYCLE_REEXEC_DEPTH args=$*\" >> " + log +
                    "\nexit 3\n");
  RunResult ran = RunZv(home_.home(), {"kit", "init", "torvik", "--remote", "--yes"}, o);
  EXPECT_EQ(ran.exit_code, 3) << ran.err;
  EXPECT_EQ(ReadFile(log), "depth=1 args=kit init torvik --remote --yes\n");
}

// The hidden helper command is routed through the command table: its flags
// are checked first, in order, with exit 2; a completion that fails exits 1.
TEST_F(ZvSelfUpdate, HandoffCommandChecksItsFlagsThenRefusesAnUnboundState) {
  RunResult missing = RunZv(home_.home(), {"self-update-handoff", "--parent-pid", "-5"}, Options());
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("self-update-handoff: --zolvane-home is required"), std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.out, "");
  const std::string zh = home_.home() + "/.zolvane";
  RunResult refused = RunZv(
      home_.home(),
      {"self-update-handoff", "--zolvane-home", zh, "--parent-pid", "1", "--ready-path",
       zh + "/updater/.zv-update-ready-1.json", "--transaction-id",
       "0123456789abcdef0123456789abcdef", "--state-digest", std::string(64, 'a')},
      Options());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("self-update-handoff: binaryupdate: read pending Windows state: "),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(zh + "/updater/.zv-update-ready-1.json"));
}

}  // namespace
}  // namespace zv::testing
