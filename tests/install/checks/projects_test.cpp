/*
 * Checks how registered projects are judged live or orphaned by whether their directory exists,
 * and how the result is worded. RunWith replaces the registry reader with a lambda that returns a
 * given list, while real folders under a temporary directory decide which entries are live.
 * Separate tests cover a cancelled run, a failing reader and the real reader in a fresh home.
 */
#include "install/checks/projects.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::checks {
namespace {

using zv::testing::TempDir;
namespace fs = std::filesystem;

doctor::CheckResult RunWith(const std::vector<projectregistry::Entry>& entries,
                            const ctx::Context& ctx = ctx::Context::Background()) {
  ProjectRegistryCheck c;
  // The lambda ignores its context, so in the cancelled case the list still arrives and the check
  // itself has to notice the stop. Capturing entries by reference is fine because the check runs
  // before this function returns.
  c.ListFn = [&](const ctx::Context&) -> Result<std::vector<projectregistry::Entry>> {
    return entries;
  };
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx, r));
  return r;
}

TEST(ProjectRegistryCheck, OrphansAndCounts) {
  TempDir tmp;
  fs::create_directories(tmp.Join("live"));
  std::vector<projectregistry::Entry> gone;
  for (int i = 0; i < 7; ++i) gone.push_back({"p", tmp.Join("gone" + std::to_string(i)), "", ""});
  doctor::CheckResult r = RunWith(gone);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.FixCmd, "zv projects prune --orphans");
  // Seven orphans exceed the five that are shown: gone0 to gone4 are listed in registry order and
  // the last line counts 7 - 5 = 2.
  std::string want = "7 orphaned entries (directory missing):";
  for (int i = 0; i < 5; ++i) want += "\n  " + tmp.Join("gone" + std::to_string(i));
  want += "\n  (+ 2 more)";
  EXPECT_EQ(r.Evidence, want);

  r = RunWith({{"a", tmp.Join("live"), "", ""}, {"b", tmp.Join("gone"), "", ""}});
  EXPECT_EQ(r.Evidence, "1 orphaned entry (directory missing):\n  " + tmp.Join("gone"));

  // Both entries name the same folder and are still counted separately.
  r = RunWith({{"a", tmp.Join("live"), "", ""}, {"b", tmp.Join("live"), "", ""}});
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "2 project(s) verified");

  r = RunWith({});
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "registry empty, no projects registered");
}

TEST(ProjectRegistryCheck, CutShortIsNotVerified) {
  TempDir tmp;
  fs::create_directories(tmp.Join("live"));
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  // Cancelling before the run means no entry is examined, hence 0 of 2. Both folders exist, so the
  // warn status comes from the interruption alone.
  c.cancel();
  doctor::CheckResult r = RunWith({{"a", tmp.Join("live"), "", ""}, {"b", tmp.Join("live"), "", ""}}, c.ctx);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "stopped after 0 of 2");
}

TEST(ProjectRegistryCheck, UnreadableRegistryFails) {
  ProjectRegistryCheck c;
  c.ListFn = [](const ctx::Context&) -> Result<std::vector<projectregistry::Entry>> {
    return Error::New("projectregistry: list: bad json");
  };
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Evidence, "read project registry: projectregistry: list: bad json");

  // The real registry of a fresh home is empty.
  zv::testing::ScopedHome home;
  EXPECT_FALSE(ProjectRegistryCheck{}.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Evidence, "registry empty, no projects registered");
}

}  // namespace
}  // namespace zv::checks
