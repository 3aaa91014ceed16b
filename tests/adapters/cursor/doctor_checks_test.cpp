/*
 * Compares the status and evidence that two Cursor doctor checks report as their surroundings
 * change. RunCheck returns the filled result, and the tests match its text exactly, so a reworded
 * message fails here. The first test takes one check object through a sequence of folder states;
 * the second swaps the lookup function, so it needs no installed binary.
 */
#include "adapters/cursor/doctor_checks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::cursor {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// A truthy return from Run fails the test, so even a warn state has to be reported through the
// result.
doctor::CheckResult RunCheck(const doctor::Check& c) {
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(CursorHomeWritableCheck, States) {
  ScopedHome home;
  ScopedEnv env;
  env.Unset("ZOLVANE_CURSOR_HOME");
  CursorHomeWritableCheck c;
  EXPECT_EQ(RunCheck(c).Evidence, "cursor adapter not enabled in setup");
  c.CursorEnabled = true;
  EXPECT_EQ(RunCheck(c).Evidence, "cursor home not yet created (first-run state)");

  fs::create_directories(home.home() + "/.cursor");
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "cursor home writable at " + home.home() + "/.cursor");
  EXPECT_TRUE(fs::is_empty(home.home() + "/.cursor"));  // the probe is gone

  // The variable names the folder that holds .cursor.
  const std::string other = home.home() + "/elsewhere";
  WriteFile(other + "/.cursor", "a file");
  // The trailing slash must not turn into a double slash in the evidence below.
  env.Set("ZOLVANE_CURSOR_HOME", other + "/");
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "cursor_home_writable: " + other + "/.cursor exists but is not a directory");
}

TEST(CursorBinaryPresentCheck, FoundAndMissing) {
  ScopedHome home;
  ScopedEnv env;
  env.Unset("ZOLVANE_CURSOR_BIN");
  CursorBinaryPresentCheck c;
  c.CursorEnabled = true;
  // Answers to the name "agent" alone, so the ok result shows that the check asks for that name.
  c.LookPathFn = [](const std::string& name) -> Result<std::string> {
    if (name == "agent") return std::string("/opt/cursor/agent");
    return Error::New("not found");
  };
  doctor::CheckResult r = RunCheck(c);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "Cursor Agent CLI found at /opt/cursor/agent");
  c.LookPathFn = [](const std::string&) -> Result<std::string> { return Error::New("not found"); };
  r = RunCheck(c);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "Cursor Agent CLI binary not found — install `agent` or set ZOLVANE_CURSOR_BIN");
  EXPECT_EQ(r.FixCmd, "");
}

}  // namespace
}  // namespace zv::cursor
