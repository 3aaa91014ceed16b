// The hook and status line commands written to settings.json, run the way
// Claude Code runs them (through `sh -c`), from homes whose names hold a
// blank, a quote or a `;`: the right script runs, and nothing else does.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/hookmerge.h"
#include "adapters/claude_code/statusline.h"
#include "base/ctx/context.h"
#include "base/json/json.h"
#include "platform/noderunner/resolve.h"
#include "platform/procx/procx.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// A stand-in for Node.js that runs its script argument as a shell script.
void WriteFakeNode(const std::string& path) {
  WriteFile(path, "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// A script that leaves a marker beside itself with its arguments.
void WriteMarkerScript(const std::string& path) {
  WriteFile(path, "printf 'ran%s' \"$*\" > \"$(dirname \"$0\")/marker\"\n");
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class CommandShellTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    home = dir.Join(GetParam());
    WriteFakeNode(home + "/bin/node");
    WriteFakeNode(dir.Join("path/node"));
  }
  // Runs the command under sh -c from the temporary folder, with node on the
  // search path and the project variable set as Claude Code sets it.
  void RunUnderSh(const std::string& command, const std::string& project = "") {
    procx::RunSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", command};
    spec.cwd = dir.path();
    spec.env = std::vector<std::string>{"PATH=" + dir.Join("path") + ":/usr/bin:/bin",
                                        "CLAUDE_PROJECT_DIR=" + project};
    spec.combine_output = true;
    auto out = procx::Run(ctx::Context::Background(), spec);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_TRUE(out->ok()) << command << "\n" << out->out;
  }
  void ExpectOnlyMarker(const std::string& marker, const std::string& want) {
    ASSERT_TRUE(Exists(marker)) << marker;
    EXPECT_EQ(ReadFile(marker), want);
    // The `;` in the home did not start a command of its own.
    EXPECT_FALSE(Exists(dir.Join("INJECTED")));
    EXPECT_FALSE(Exists(home + "/INJECTED"));
  }
  TempDir dir;
  std::string home;
};

TEST_P(CommandShellTest, StatuslineCommandsRunTheScript) {
  const std::string runtime = home + "/.claude";
  const std::string script = runtime + "/zv-demo-statusline.cjs";
  WriteMarkerScript(script);
  PreparedStatusline prepared;
  prepared.nodePath = home + "/bin/node";

  framework::EmitRequest global;
  global.Destination = runtimeinfo::Destination::kNativeGlobal;
  auto abs = StatuslineSettingsPathAndCommand(prepared, script, global);
  ASSERT_TRUE(abs.ok()) << abs.error().Message();
  RunUnderSh(abs->command);
  ExpectOnlyMarker(runtime + "/marker", "ran");
  ::unlink((runtime + "/marker").c_str());

  // A project install runs the portable form with the project in the variable.
  framework::EmitRequest project;
  project.Destination = runtimeinfo::Destination::kNativeProject;
  project.ProjectDir = home;
  auto portable = StatuslineSettingsPathAndCommand(prepared, script, project);
  ASSERT_TRUE(portable.ok()) << portable.error().Message();
  EXPECT_EQ(portable->command.rfind("node ", 0), 0u) << portable->command;
  RunUnderSh(portable->command, home);
  ExpectOnlyMarker(runtime + "/marker", "ran");
}

TEST_P(CommandShellTest, NodeHookCommandsRunTheScript) {
  const std::string hooks = home + "/.claude/hooks";
  WriteMarkerScript(hooks + "/guard.cjs");
  noderunner::Collaborators c;
  const std::string node = home + "/bin/node";
  c.look_path = [node](const std::string&) -> Result<std::string> { return node; };
  c.fallbacks = [] { return std::vector<std::string>{}; };
  c.validate = [](const std::string&) { return Error(); };
  struct Restore {
    noderunner::Collaborators prev;
    ~Restore() { noderunner::SetCollaborators(prev); }
  } restore{noderunner::SetCollaborators(c)};

  struct Case {
    std::string args;  // JSON list
    bool project;
    std::string marker;
  };
  const Case cases[] = {
      {"[" + json::Quote(hooks + "/guard.cjs") + "]", false, "ran"},
      {R"(["${CLAUDE_PROJECT_DIR}/.claude/hooks/guard.cjs"])", true, "ran"},
      {R"(["${CLAUDE_PROJECT_DIR}/.claude/hooks/guard.cjs","a b;c"])", true, "rana b;c"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    auto entry = json::Decode(R"({"type":"command","command":"node","args":)" + k.args + "}");
    ASSERT_TRUE(entry.ok());
    json::Object e = entry->as_object();
    ASSERT_FALSE(MaterializeSettingsHookRunner(e, k.project));
    ASSERT_EQ(e.Find("args"), nullptr);
    RunUnderSh(e.Find("command")->as_string(), home);
    ExpectOnlyMarker(hooks + "/marker", k.marker);
    ::unlink((hooks + "/marker").c_str());
  }
}

TEST_P(CommandShellTest, HookCommandsNamingThePluginRootRunTheScript) {
  const std::string runtime = home + "/.claude";
  WriteMarkerScript(runtime + "/hooks/run.sh");
  ASSERT_EQ(::chmod((runtime + "/hooks/run.sh").c_str(), 0755), 0);
  WriteMarkerScript(runtime + "/hooks/guard.cjs");
  // The variable bare, in double quotes, in single quotes, and a node
  // handler that names its script in the command itself.
  const char* commands[] = {
      "${CLAUDE_PLUGIN_ROOT}/hooks/run.sh x",
      "/bin/sh \"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh\" x",
      "/bin/sh '${CLAUDE_PLUGIN_ROOT}/hooks/run.sh' x",
      "node ${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs x",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    json::Object entry{{"type", "command"}, {"command", command}};
    json::Object native = RewriteNativeHookEntry(runtime, false, entry);
    RunUnderSh(native.Find("command")->as_string());
    const std::string folder = runtime + "/hooks";
    ExpectOnlyMarker(folder + "/marker", "ranx");
    ::unlink((folder + "/marker").c_str());
  }
}

// A project install names the script through ${CLAUDE_PROJECT_DIR}, which
// holds the project path only when Claude Code runs the command.
TEST_P(CommandShellTest, ProjectHookCommandsRunTheScript) {
  const std::string hooks = home + "/.claude/hooks";
  WriteMarkerScript(hooks + "/run.sh");
  ASSERT_EQ(::chmod((hooks + "/run.sh").c_str(), 0755), 0);
  WriteMarkerScript(hooks + "/guard.cjs");
  const char* commands[] = {
      "${CLAUDE_PLUGIN_ROOT}/hooks/run.sh x",
      "/bin/sh \"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh\" x",
      "/bin/sh '${CLAUDE_PLUGIN_ROOT}/hooks/run.sh' x",
      "node ${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs x",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    json::Object entry{{"type", "command"}, {"command", command}};
    // The runtime root is not what the command names in a project install.
    json::Object native = RewriteNativeHookEntry(dir.Join("elsewhere"), true, entry);
    RunUnderSh(native.Find("command")->as_string(), home);
    ExpectOnlyMarker(hooks + "/marker", "ranx");
    ::unlink((hooks + "/marker").c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(AwkwardHomes, CommandShellTest,
                         ::testing::Values("it's a home;:>INJECTED;x", "semi;:>INJECTED", "plain"));

}  // namespace
}  // namespace zv::claude_code
