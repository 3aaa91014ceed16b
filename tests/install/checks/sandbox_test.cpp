/*
 * Checks the report on which isolation backends can enforce limits on skill execution. Host
 * describes a simulated Linux machine whose lookups, version query and engine answers are lambdas,
 * and each FakeBackend returns from Canary the capabilities a test handed in. RunCheck moves that
 * environment into the check and asserts what holds in both tests, leaving status, evidence and
 * Details to the caller.
 */
#include "install/checks/sandbox.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zv::checks {
namespace {

using sandbox::Env;
using sandbox::Proved;

// A container backend whose canary proves what the test says.
struct FakeBackend : sandbox::Backend {
  // Filled in by Host; an empty value stands for a canary that ran and proved nothing.
  Proved proved;
  zv::Result<Proved> Canary(const ctx::Context&) override { return proved; }
  std::pair<sandbox::RunOutcome, Error> Run(const ctx::Context&, const sandbox::Spec&) override {
    return {};
  }
};

// A Linux host with bwrap, docker and podman on PATH; the engines answer as
// local rootful servers.
Env Host(Proved docker, Proved podman) {
  Env e;
  e.GOOS = "linux";
  e.LookPath = [](const std::string& n) -> zv::Result<std::string> {
    if (n == "bwrap" || n == "docker" || n == "podman") return "/usr/bin/" + n;
    return Error::New("not found");
  };
  e.Stat = [](const std::string&) -> zv::Result<sandbox::FileStat> { return sandbox::FileStat{true, false}; };
  e.BwrapVersion = [](const ctx::Context&, const std::string&) -> zv::Result<std::string> {
    return std::string("bubblewrap 0.8.0");
  };
  // Only the kernel release can be read; other paths fail as they would for a file that does not
  // exist.
  e.ReadFile = [](const std::string& p) -> zv::Result<std::string> {
    if (p == "/proc/sys/kernel/osrelease") return std::string("6.1.0\n");
    return Error::New("no such file");
  };
  e.EngineInfo = [](const ctx::Context&, const std::string& engine,
                    const std::string&) -> zv::Result<sandbox::EngineInfo> {
    if (engine == "docker") return sandbox::EngineInfo{"24.0.7", "linux", "amd64", false, false, "unix:///var/run/docker.sock"};
    return sandbox::EngineInfo{"4.3.1", "linux", "amd64", false, false, "local"};
  };
  // Each engine has its own backend object, so a test can let one enforce capabilities while the
  // other proves nothing.
  auto d = std::make_shared<FakeBackend>();
  d->proved = std::move(docker);
  auto p = std::make_shared<FakeBackend>();
  p->proved = std::move(podman);
  e.Backends = {{"docker", d}, {"podman", p}};
  return e;
}

doctor::CheckResult RunCheck(Env env) {
  SkillExecSandboxCheck c;
  c.Env = std::move(env);
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Name, "skill_exec_sandbox");
  EXPECT_FALSE(r.Advisory);
  // Even the warn result carries no fix command.
  EXPECT_TRUE(r.FixCmd.empty());
  return r;
}

TEST(SkillExecSandboxCheck, NothingEnforcesWarnsWithEveryCandidate) {
  // Both canaries prove nothing, and bubblewrap is detected but reported as not implemented, so
  // three candidates are listed and none is usable. In that case usable is JSON null while
  // enforced is an empty object.
  doctor::CheckResult r = RunCheck(Host({}, {}));
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "no isolation backend enforces skill exec; brokered runs are denied. Candidates: "
            "bubblewrap (native): detected, not implemented; docker (container): detected, canary "
            "proved nothing; podman (container): detected, canary proved nothing");
  EXPECT_EQ(r.Details.at("goos").as_string(), "linux");
  EXPECT_TRUE(r.Details.at("usable").is_null());
  EXPECT_EQ(json::Encode(r.Details.at("enforced")), "{}");
  EXPECT_EQ(r.Details.at("candidates").as_array().size(), 3u);

  // An Env built without Host's lambdas must still give a normal warn report, with the tools read
  // as not detected.
  r = RunCheck(Env{});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_NE(r.Evidence.find("bubblewrap (native): not detected; docker (container): not detected"),
            std::string::npos)
      << r.Evidence;
}

TEST(SkillExecSandboxCheck, UsableBackendsListTheirCapabilitiesInOrder) {
  // The capabilities go in as network-none, fs-read, fs-write, limits and come out as fs-read,
  // fs-write, network-none, limits. That is neither the order given nor an alphabetical one, so
  // the report imposes its own. Docker proved nothing and is left out.
  doctor::CheckResult r =
      RunCheck(Host({}, {{"network-none", true}, {"fs-read", true}, {"fs-write", true}, {"limits", true}}));
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence,
            "each run uses the first backend that enforces all it requires: podman enforces fs-read, "
            "fs-write, network-none, limits");
  EXPECT_EQ(json::Encode(r.Details.at("usable")), R"(["podman"])");
  EXPECT_EQ(json::Encode(r.Details.at("enforced")),
            R"({"podman":["fs-read","fs-write","network-none","limits"]})");
}

}  // namespace
}  // namespace zv::checks
