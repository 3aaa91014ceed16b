// Black-box tests of the hook lines of a Cursor install's report: a
// Cursor-only install discloses what is live in Cursor's hooks.json and
// provably the kit's (a script two entries run counts once), and a run
// with another target beside Cursor keeps the kit manifest's summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

void WriteHookKit(const std::string& kits) {
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n  hooks:\n"
            "    - {path: hooks/hooks.json}\n    - {path: hooks/guard.sh}\n");
  WriteFile(kits + "/demo/hooks/hooks.json",
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"}]}],)"
            R"("Stop":[{"hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"}]}]}})");
  WriteFile(kits + "/demo/hooks/guard.sh", "#!/bin/sh\nexit 0\n");
}

TEST(ZvKitCursorHooks, ACursorOnlyInstallDisclosesTheLiveHooksOnce) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteHookKit(kits);
  WriteFile(proj + "/.keep", "");
  RunOptions opts;
  opts.cwd = proj;
  const std::vector<std::string> args = {"kit",    "install", "demo",       "--target",
                                         "cursor", "--local", "--kits-dir", kits, "--yes"};
  RunResult r = RunZv(home.home(), args, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("[i] Hooks installed: 1 script across preToolUse, stop\n[i] Review "
                       "scripts: zv audit scripts " + proj + "/.cursor/hooks\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("cursor hook disclosure suppressed"), std::string::npos) << r.out;

  // A refresh tells the same, in JSON too.
  std::vector<std::string> json_args = args;
  json_args.push_back("--force");
  json_args.push_back("--json");
  RunResult j = RunZv(home.home(), json_args, opts);
  ASSERT_EQ(j.exit_code, 0) << j.err << j.out;
  auto doc = zv::json::Decode(j.out);
  ASSERT_TRUE(doc.ok()) << j.out;
  const zv::json::Value* data = doc->Get("data");
  EXPECT_EQ(zv::json::Compact(*data->Get("hookEvents")), R"(["preToolUse","stop"])");
  EXPECT_EQ(zv::json::Compact(*data->Get("hookScripts")), "1");
  EXPECT_EQ(data->GetString("scriptAuditCommand"), "zv audit scripts " + proj + "/.cursor/hooks");
}

TEST(ZvKitCursorHooks, CursorBesideAnotherTargetKeepsTheManifestNumbers) {
  ScopedHome home;
  TempDir work;
  const std::string kits = work.Join("kits"), proj = work.Join("proj");
  WriteHookKit(kits);
  WriteFile(proj + "/.keep", "");
  RunOptions opts;
  opts.cwd = proj;
  RunResult r = RunZv(home.home(),
                      {"kit", "install", "demo", "--target", "cursor,claude-code", "--local",
                       "--kits-dir", kits, "--yes"},
                      opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The kit manifest's event names, not the ones Cursor's hooks.json holds.
  EXPECT_NE(r.out.find("[i] Hooks installed: 1 script across PreToolUse, Stop\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
