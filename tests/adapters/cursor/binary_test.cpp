/*
 * Tests how the Cursor program is located and how its command line is built. ResolveBinary
 * receives the lookup and the environment as functions, so its rules are checked with maps and no
 * real PATH. NewCommandContext looks at real files, so its test creates launchers in a temporary
 * directory. Failures are compared by message and, in several places, by the error kind they wrap.
 */
#include "adapters/cursor/binary.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "support/testenv.h"

namespace zv::cursor {
namespace {

using zv::testing::TempDir;

// Builds an environment from a map. An absent name gives nullopt, which keeps an unset variable
// distinct from one set to blanks. The map is moved into the returned function, which therefore
// owns its data.
EnvFunc Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Stands in for the PATH search. The wording of its error matters, because the expected messages
// below end with it.
LookPathFunc Finds(std::map<std::string, std::string> known) {
  return [known = std::move(known)](const std::string& name) -> Result<std::string> {
    auto it = known.find(name);
    if (it == known.end()) return Error::New("exec: \"" + name + "\": executable file not found");
    return it->second;
  };
}

TEST(ResolveBinary, VariableRulesAndLookupFailures) {
  // The absolute path is listed as a key of its own because it goes through the lookup like a bare
  // name does.
  LookPathFunc look = Finds({{"agent", "/usr/bin/agent"},
                             {"cursor-agent", "/opt/cursor/cursor-agent"},
                             {"/opt/c/agent", "/opt/c/agent"}});
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;  // empty: fails with err
    std::string err;
  };
  // A blank variable acts as if unset, and surrounding spaces are trimmed. `/opt/../agent` is
  // absolute but still refused for its `..`, while `bin/agent` is neither absolute nor bare. A
  // backslash counts as a separator too.
  const Case cases[] = {
      {{}, "/usr/bin/agent", ""},
      {{{"ZOLVANE_CURSOR_BIN", "   "}}, "/usr/bin/agent", ""},
      {{{"ZOLVANE_CURSOR_BIN", " cursor-agent "}}, "/opt/cursor/cursor-agent", ""},
      {{{"ZOLVANE_CURSOR_BIN", "/opt/c/agent"}}, "/opt/c/agent", ""},
      {{{"ZOLVANE_CURSOR_BIN", "/opt/../agent"}},
       "",
       "cursor: backend missing: ZOLVANE_CURSOR_BIN rejected: traversal sequence not allowed"},
      {{{"ZOLVANE_CURSOR_BIN", "bin/agent"}},
       "",
       "cursor: backend missing: ZOLVANE_CURSOR_BIN rejected: must be an absolute path or a bare "
       "command name"},
      {{{"ZOLVANE_CURSOR_BIN", "bin\\agent"}},
       "",
       "cursor: backend missing: ZOLVANE_CURSOR_BIN rejected: must be an absolute path or a bare "
       "command name"},
      {{{"ZOLVANE_CURSOR_BIN", "nope"}},
       "",
       "cursor: backend missing: ZOLVANE_CURSOR_BIN executable \"nope\" not found: exec: "
       "\"nope\": executable file not found"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveBinary(look, Env(c.env));
    if (c.path.empty()) {
      ASSERT_FALSE(got.ok()) << c.err;
      EXPECT_EQ(got.error().Message(), c.err);
      // Callers can recognise the failure by its kind, whatever detail was added to the message.
      EXPECT_TRUE(errors::Is(got.error(), ErrBackendMissing()));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got.value(), c.path);
    }
  }
  // With the variable unset, the message names the default command and mentions the variable, so
  // it differs from the one for a bad override.
  Result<std::string> missing = ResolveBinary(Finds({}), Env({}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "cursor: backend missing: backend binary \"agent\" not found on PATH and "
            "ZOLVANE_CURSOR_BIN is unset: exec: \"agent\": executable file not found");
}

TEST(NewCommandContext, WindowsLaunchersRunTheirScriptThroughPowerShell) {
  TempDir dir;
  zv::testing::WriteFile(dir.Join("agent.ps1"), "Write-Output 1.0.0\n");
  // The upper-case extension checks that launchers are recognised regardless of case.
  zv::testing::WriteFile(dir.Join("agent.CMD"), "@echo off\n");
  zv::testing::WriteFile(dir.Join("lone.bat"), "@echo off\n");
  // A directory with the script's name would satisfy a plain existence check, so this case needs
  // an error of its own.
  ASSERT_EQ(::mkdir(dir.Join("folder.ps1").c_str(), 0755), 0);
  zv::testing::WriteFile(dir.Join("folder.cmd"), "@echo off\n");

  // PowerShell takes everything after -File as the script and its arguments, so these options must
  // come first and the caller's arguments last.
  const std::vector<std::string> ps = {"-NoLogo",          "-NoProfile", "-NonInteractive",
                                       "-ExecutionPolicy", "Bypass",     "-File"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = ps;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // The batch launcher is not run itself: its place is taken by the .ps1 file of the same base
  // name beside it, and --version is passed on to that.
  Result<procx::RunSpec> cmd = NewCommandContext(dir.Join("agent.CMD"), {"--version"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->program, "powershell.exe");
  EXPECT_EQ(cmd->args, with({dir.Join("agent.ps1"), "--version"}));

  Result<procx::RunSpec> script = NewCommandContext(dir.Join("agent.ps1"), {"a", "b"});
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->args, with({dir.Join("agent.ps1"), "a", "b"}));

  // A path without a Windows launcher extension is passed through with its arguments untouched.
  Result<procx::RunSpec> plain = NewCommandContext("/usr/bin/agent", {"--version"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->program, "/usr/bin/agent");
  EXPECT_EQ(plain->args, (std::vector<std::string>{"--version"}));

  Result<procx::RunSpec> lone = NewCommandContext(dir.Join("lone.bat"), {});
  ASSERT_FALSE(lone.ok());
  // Only the beginning is compared, since what follows the last colon describes the underlying
  // file error.
  EXPECT_EQ(lone.error().Message().rfind("cursor: backend missing: Cursor Windows launcher \"" +
                                             dir.Join("lone.bat") + "\" requires sibling \"" +
                                             dir.Join("lone.ps1") + "\": ",
                                         0),
            0u)
      << lone.error().Message();
  Result<procx::RunSpec> folder = NewCommandContext(dir.Join("folder.cmd"), {});
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().Message().find(": path is a directory"), std::string::npos);
  // A script named directly has no sibling to look for, so its absence is reported in different
  // words but with the same error kind.
  Result<procx::RunSpec> gone = NewCommandContext(dir.Join("gone.ps1"), {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message().rfind("cursor: backend missing: Cursor PowerShell launcher \"" +
                                             dir.Join("gone.ps1") + "\" is unavailable: ",
                                         0),
            0u);
  EXPECT_TRUE(errors::Is(gone.error(), ErrBackendMissing()));
}

}  // namespace
}  // namespace zv::cursor
