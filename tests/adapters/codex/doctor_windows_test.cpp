/*
 * Verifies which hook commands are judged unable to run on Windows, first through the diagnosis
 * function alone and then through the check that reads the registries on disk. The function
 * returns an empty string when it has no complaint, and otherwise the reason that the check places
 * in its evidence. The host system is passed in as text, so the Windows rules run on any machine.
 * The second test rewrites hooks.json between runs and keeps config.toml, whose one good command
 * accounts for the final count.
 */
#include "adapters/codex/doctor_windows.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(DiagnoseCodexWindowsHook, WindowsRules) {
  // Decides between two rows with the same file name: my hook.cmd below this folder's hooks is
  // called a legacy shim, while the one on D: gets the general message about a space.
  const std::string home = R"(C:\Users\Me\.codex)";
  struct Case {
    std::string command, windows, want;
  };
  // An empty second member means no Windows override. Where one is given it is judged in place of
  // the command, so the single-quoted path passes. The last two rows differ only in extension: the
  // missing .cjs is reported and the missing .js is not.
  const Case cases[] = {
      {R"(C:\Program Files\nodejs\node.exe C:\k\hook.cjs)", "",
       R"(unquoted path "C:\\Program Files\\nodejs\\node.exe" contains a space and is split by the shell)"},
      // The capture runs across two arguments: no spaced path, but the
      // script it names is not there.
      {R"(C:\tools\run C:\k\hook.cjs)", "", R"(hook script C:\k\hook.cjs does not exist)"},
      {R"(C:\Users\Me\.codex\hooks\my hook.cmd)", "",
       "legacy Zolvane .cmd shim path contains a space, which PowerShell-based Codex splits"},
      {R"(D:\other place\my hook.cmd)", "",
       R"(unquoted path "D:\\other place\\my hook.cmd" contains a space and is split by the shell)"},
      {R"("C:\Program Files\nodejs\node.exe" x.js)", "",
       "quoted executable, which PowerShell-based Codex evaluates as a string instead of running"},
      {R"(node "%USERPROFILE%\k\a.js")", "",
       R"("%USERPROFILE%\\k\\a.js" contains %, $ or a backtick, which cmd.exe or PowerShell expands inside double quotes)"},
      {"node '/home/me/k/a.js'", "",
       "POSIX single-quoted path with no commandWindows override; fails when Codex uses cmd.exe, "
       "which does not honour single quotes"},
      {"node '/home/me/k/a.js'", "node C:\\k\\a.js", ""},
      {R"(node C:\nowhere\gone.cjs)", "", R"(hook script C:\nowhere\gone.cjs does not exist)"},
      {R"(node C:\nowhere\gone.js)", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DiagnoseCodexWindowsHook(c.command, c.windows, home, "windows"), c.want) << c.command;
  // Elsewhere only an explicit Windows command is judged, and missing
  // scripts are never reported.
  EXPECT_EQ(DiagnoseCodexWindowsHook(R"("C:\x\node.exe" a)", "", home, "linux"), "");
  EXPECT_EQ(DiagnoseCodexWindowsHook("sh a.sh", R"("C:\x\node.exe" a)", home, "linux"),
            "quoted executable, which PowerShell-based Codex evaluates as a string instead of running");
  // The same command is reported as a missing script in the table, where the host is Windows.
  EXPECT_EQ(DiagnoseCodexWindowsHook("", R"(node C:\nowhere\gone.cjs)", home, "linux"), "");
}

TEST(CodexHookWindowsCommandCheck, ReadsBothRegistries) {
  TempDir tmp;
  CodexHookWindowsCommandCheck c;
  c.CodexEnabled = true;
  c.CodexHome = tmp.Join("home");
  c.SkillsRoot = tmp.Join("skills");
  c.HostOS = "windows";
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Evidence, "neither codex hooks.json nor config.toml exists");

  // Only the first Stop entry should be reported. The prompt entry is also quoted but is not a
  // command, and the event whose value is not a list is passed over without failing the run.
  WriteFile(tmp.Join("home/hooks.json"), R"({"hooks":{
    "Stop":[{"hooks":[{"type":"command","command":"\"C:\\x\\node.exe\" a.js"},{"type":"prompt","command":"\"q\""}]}],
    "Bad":"not a list"}})");
  // Backslashes are escaped for C++ and again for TOML, so the check sees C:\k\ok.js.
  WriteFile(tmp.Join("home/config.toml"),
            "[[hooks.PreToolUse]]\n[[hooks.PreToolUse.hooks]]\ncommand = \"sh ok.sh\"\ncommandWindows = \"node C:\\\\k\\\\ok.js\"\n");
  // Supplies the kit name in the repair command: zv-demo becomes demo. The command inside is not
  // counted, as the final total of 1 shows.
  WriteFile(tmp.Join("skills/g/zv-demo/hooks/hooks.json"), R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})");
  r = {};
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "1 codex hook command(s) will not run on Windows; re-run the repair command to rewrite "
            "them:\n  hooks.json Stop: quoted executable, which PowerShell-based Codex evaluates as a "
            "string instead of running: \"C:\\x\\node.exe\" a.js");
  EXPECT_EQ(r.FixCmd, "zv kit init demo --global --target codex --force");

  // An unreadable registry warns without a repair command, even though the installed kit is still
  // there to name.
  WriteFile(tmp.Join("home/hooks.json"), "{broken");
  r = {};
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence.rfind("codex hook registry could not be inspected:\n  parse " + tmp.Join("home/hooks.json"), 0), 0u)
      << r.Evidence;
  EXPECT_EQ(r.FixCmd, "");

  WriteFile(tmp.Join("home/hooks.json"), "{}");
  r = {};
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "1 codex hook command(s) are runnable on Windows");
}

}  // namespace
}  // namespace zv::codex
