#include <gtest/gtest.h>

#include "commands/autoupdatecmd/autoupdatecmd.h"
#include "support/testenv.h"

namespace zv::autoupdatecmd {
namespace {

// The command fills what the pass cannot reach itself: the lifecycle probe,
// the kit packages' install probe through its slot, and the home's redactor,
// which masks what the plain redaction of a detail does not know.
TEST(PassDeps, TheCommandFillsWhatThePassCannotReach) {
  struct RestoreSlot {
    std::function<bool(const std::string&)> saved = RuntimeInstallsProbe();
    ~RestoreSlot() { RuntimeInstallsProbe() = saved; }
  } restore;
  testing::TempDir home;
  autoupdate::Deps d = PassDeps();
  EXPECT_TRUE(d.ProbeLifecycle);
  ASSERT_TRUE(d.HasRuntimeInstalls);
  RuntimeInstallsProbe() = nullptr;
  EXPECT_FALSE(d.HasRuntimeInstalls("/p"));
  RuntimeInstallsProbe() = [](const std::string& dir) { return dir == "/p"; };
  EXPECT_TRUE(d.HasRuntimeInstalls("/p"));
  EXPECT_FALSE(d.HasRuntimeInstalls("/q"));
  ASSERT_TRUE(d.HomeRedactor);
  auto redact = d.HomeRedactor(home.path());
  ASSERT_TRUE(redact.ok()) << redact.error().Message();
  const std::string out = (*redact)("mail ops@example.com");
  EXPECT_EQ(out.find("ops@example.com"), std::string::npos) << out;
  EXPECT_NE(out.find("mail "), std::string::npos) << out;

  // The plain defaults leave all three to the command.
  autoupdate::Deps plain = autoupdate::DefaultDeps();
  EXPECT_FALSE(plain.ProbeLifecycle);
  EXPECT_FALSE(plain.HasRuntimeInstalls);
  EXPECT_FALSE(plain.HomeRedactor);
}

}  // namespace
}  // namespace zv::autoupdatecmd
