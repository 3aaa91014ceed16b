/*
 * Covers two checks on the installed command: whether the running version is up to date, and
 * whether the qm command found on PATH is the same program as zv. Release answers and path lookups
 * come from lambdas assigned to CheckFn, LookPathFn and ExecutableFn, some of which also record
 * that they were called or with what. The second test works on real files, because a match between
 * qm and zv can rest on the resolved path or on the content.
 */
#include "install/checks/executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::checks {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Warn and skip outcomes arrive in r.Status; the expectation only rules out an error from Run
// itself.
doctor::CheckResult RunCheck(const doctor::Check& c) {
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(BinaryVersionCheck, Outcomes) {
  struct Case {
    std::string version, channel;
    binaryupdate::CheckResult res;
    const char* status;
    std::string evidence;
    const char* fix;
    std::string want_channel;
  };
  // Builds the release answer a case feeds in; fields other than these three keep their defaults.
  auto Res = [](std::string status, std::string reason, std::string latest) {
    binaryupdate::CheckResult r;
    r.Status = std::move(status);
    r.Reason = std::move(reason);
    r.LatestVersion = std::move(latest);
    return r;
  };
  // An empty version prints as dev, and an unknown status without a reason is reported as
  // release_check_unavailable. The channel is trimmed and lower-cased, so " Beta " becomes beta,
  // while an empty or unsupported name such as nightly becomes stable. The latest version is
  // trimmed too: " 1.2.0 " prints as 1.2.0, and three spaces count as no version, which drops the
  // parenthesis.
  const std::vector<Case> cases = {
      {"", "", Res("unknown", "", ""), "warn",
       "current: dev; the signed stable release check did not complete (release_check_unavailable), "
       "so update state is not known",
       "zv versions", "stable"},
      {"1.0.0", " Beta ", Res("unknown", "invalid_current_version", ""), "warn",
       "current: 1.0.0; update state is not known: invalid_current_version", "", "beta"},
      {"1.0.0", "nightly", Res("unknown", "install_manager_unverified", "1.2.0"), "warn",
       "current: 1.0.0, latest stable: 1.2.0; update state is not known: install_manager_unverified",
       "", "stable"},
      {"1.0.0", "stable", Res("update-available", "", "1.2.0"), "warn",
       "current: 1.0.0, latest stable: 1.2.0 (update available); rerun the verified installer for "
       "the selected channel",
       "", "stable"},
      {"1.2.0", "stable", Res("current", "", " 1.2.0 "), "ok", "current: 1.2.0 (latest stable: 1.2.0)",
       "", "stable"},
      {"1.2.0", "stable", Res("managed-install", "", "   "), "ok", "current: 1.2.0", "", "stable"},
  };
  for (const Case& c : cases) {
    BinaryVersionCheck check;
    check.CurrentVersion = c.version;
    check.Channel = c.channel;
    // Written from inside CheckFn, so it shows the channel after clean-up. If the check did not
    // call CheckFn it would stay empty and the comparison with want_channel would fail.
    std::string seen_channel;
    check.CheckFn = [&](const ctx::Context&, const binaryupdate::CheckOptions& o) {
      seen_channel = o.Channel;
      return c.res;
    };
    doctor::CheckResult r = RunCheck(check);
    EXPECT_EQ(r.Status, c.status) << c.evidence;
    EXPECT_EQ(r.Evidence, c.evidence);
    EXPECT_EQ(r.FixCmd, c.fix);
    EXPECT_EQ(seen_channel, c.want_channel);
    EXPECT_TRUE(r.Details.empty());
  }

  BinaryVersionCheck offline;
  offline.Offline = true;
  // Tells a request that was not made from one whose answer was merely ignored.
  bool called = false;
  offline.CheckFn = [&](const ctx::Context&, const binaryupdate::CheckOptions&) {
    called = true;
    return binaryupdate::CheckResult{};
  };
  doctor::CheckResult r = RunCheck(offline);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "current: dev (remote check skipped: --offline)");
  EXPECT_FALSE(called);
}

TEST(QMShimCollisionCheck, MatchesAndCollisions) {
  TempDir tmp;
  const std::string zv = tmp.Join("bin/zv");
  WriteFile(zv, "zv-binary-bytes");
  // The folder has to exist first, because symlink does not create parent directories.
  fs::create_directories(tmp.Join("link"));
  ASSERT_EQ(::symlink(zv.c_str(), tmp.Join("link/qm").c_str()), 0);
  // This is a separate file with the same bytes as zv, so it can match by content but not by path.
  // The two files written next hold other bytes and count as foreign.
  WriteFile(tmp.Join("copy/qm"), "zv-binary-bytes");
  WriteFile(tmp.Join("home/.BUN/bin/qm"), "legacy");
  WriteFile(tmp.Join("npm/qm"), "legacy");

  struct Case {
    std::string qm;
    const char* status;
    const char* method;
    const char* state;
  };
  const std::vector<Case> cases = {
      {tmp.Join("link/qm"), "ok", "same_path", "zolvane_qm"},
      {tmp.Join("copy/qm"), "ok", "same_hash", "zolvane_qm"},
      {tmp.Join("home/.BUN/bin/qm"), "warn", "different", "foreign_qm"},
      {tmp.Join("npm/qm"), "warn", "different", "foreign_qm"},
  };
  for (const Case& c : cases) {
    QMShimCollisionCheck check;
    check.LookPathFn = [&](const std::string& name) -> Result<std::string> {
      EXPECT_EQ(name, "qm");
      return c.qm;
    };
    check.ExecutableFn = [&]() -> Result<std::string> { return zv; };
    doctor::CheckResult r = RunCheck(check);
    EXPECT_EQ(r.Status, c.status) << c.qm;
    EXPECT_EQ(r.Details.at("match_method").as_string(), c.method) << c.qm;
    EXPECT_EQ(r.Details.at("collision_state").as_string(), c.state) << c.qm;
    if (std::string(c.status) == "ok") {
      EXPECT_EQ(r.Evidence, "qm resolves to the current Zolvane zv binary (" + c.qm + ")");
      EXPECT_EQ(r.FixCmd, "");
    } else {
      // Searching with rfind from position 0 can match only at the very start, so this is a prefix
      // test; the advice after the prefix is left open.
      EXPECT_EQ(r.Evidence.rfind("legacy qm collision detected: qm resolves to " + c.qm +
                                     ", but the current zv executable is " + zv + ". ",
                                 0),
                0u)
          << r.Evidence;
      // The fix offered to the user and the command stored in Details must be the same string.
      EXPECT_EQ(r.FixCmd, r.Details.at("remove_cmd").as_string());
    }
  }
  // A .bun folder in the first path selects the bun command, whatever its letter case and with
  // either kind of slash. A second path such as /y/qm.BUNX selects it too, even when the first
  // path gives no hint. The npm/qm path has neither mark and gets the npm command.
  EXPECT_EQ(LegacyQMRemoveCommand(tmp.Join("home/.BUN/bin/qm"), ""), "bun remove -g quillmere-cli");
  EXPECT_EQ(LegacyQMRemoveCommand("C:\\Users\\x\\.bun\\bin\\qm.exe", ""), "bun remove -g quillmere-cli");
  EXPECT_EQ(LegacyQMRemoveCommand("/x/qm", "/y/qm.BUNX"), "bun remove -g quillmere-cli");
  EXPECT_EQ(LegacyQMRemoveCommand(tmp.Join("npm/qm"), tmp.Join("npm/qm")),
            "npm uninstall -g quillmere-cli");

  // No qm: the executable is never looked at.
  QMShimCollisionCheck none;
  none.LookPathFn = [](const std::string&) -> Result<std::string> { return Error::New("not found"); };
  bool asked = false;
  none.ExecutableFn = [&]() -> Result<std::string> {
    asked = true;
    return zv;
  };
  doctor::CheckResult r = RunCheck(none);
  // Not finding qm is the good outcome here, so the lookup error turns into ok with a state of its
  // own.
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "qm command not found on PATH - no legacy qm collision detected");
  EXPECT_EQ(r.Details.at("collision_state").as_string(), "no_qm");
  EXPECT_FALSE(asked);

  // Here qm exists but there is nothing to compare it with. The check warns with the resolver's
  // error appended, and zv_unresolved keeps this apart from a proven foreign_qm.
  QMShimCollisionCheck unresolved;
  unresolved.LookPathFn = [&](const std::string&) -> Result<std::string> { return tmp.Join("npm/qm"); };
  unresolved.ExecutableFn = []() -> Result<std::string> { return Error::New("no /proc"); };
  r = RunCheck(unresolved);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "qm command found, but current zv executable could not be resolved: no /proc");
  EXPECT_EQ(r.Details.at("collision_state").as_string(), "zv_unresolved");
}

}  // namespace
}  // namespace zv::checks
