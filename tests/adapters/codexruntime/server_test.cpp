/*
 * Runs the agent dispatcher and its MCP server against a shell script that takes the place of
 * codex. The fixture points CODEXRUNTIME_BINARY at the script, the script saves its arguments and
 * standard input to files, and the tests read those files back after the call. FAKE_MODE selects
 * success, failure or a hang. Argument building, tool descriptions and startup notices are checked
 * without running the script.
 */
#include "adapters/codexruntime/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/strutil/strutil.h"
#include "support/procstat.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codexruntime {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Keeps everything written to it in one string. The lock covers writers only: the tests read text
// without it, so they must do so after WaitCalls or RunServer has returned.
class Sink : public io::Writer {
 public:
  Status Write(std::string_view s) override {
    std::lock_guard<std::mutex> l(mu);
    text += s;
    return {};
  }
  std::mutex mu;
  std::string text;
};

// A stand-in codex: records its arguments (one per line, NUL-free) and its
// standard input, then behaves as FAKE_MODE says.
void WriteFakeCodex(const std::string& path, const std::string& record_dir) {
  // A line holding just `--` ends each argument, which keeps arguments of several lines apart. The
  // directory is pasted between single quotes, so its path must not contain one. In hang mode the
  // sleep is a child of the shell and `wait` keeps the shell alive, so a cancelled call has two
  // processes to end.
  WriteFile(path,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" + record_dir + "/argv'\n"
            "cat > '" + record_dir + "/stdin'\n"
            "case \"$FAKE_MODE\" in\n"
            "  fail) echo 'it broke' >&2; exit 3 ;;\n"
            "  hang) sleep 300 & echo $! > '" + record_dir + "/grandchild'; wait ;;\n"
            "  *) printf 'agent says hi\\n' ;;\n"
            "esac\n");
  ::chmod(path.c_str(), 0755);
}

// Rebuilds the arguments from the script's record: the lines `a`, `b`, `--` become the single
// argument "a\nb". The separator must match the whole line, so the `---` lines inside prompts are
// kept, but an argument containing a line of exactly `--` would be split in two.
std::vector<std::string> RecordedArgs(const std::string& dir) {
  std::vector<std::string> out;
  std::string cur;
  for (const std::string& line : strutil::Split(ReadFile(dir + "/argv"), "\n")) {
    if (line == "--") {
      // Removes the newline added after the argument's last line. An empty argument is recorded as
      // one blank line and so comes back as "".
      out.push_back(cur.empty() ? cur : cur.substr(0, cur.size() - 1));
      cur.clear();
      continue;
    }
    cur += line + "\n";
  }
  return out;
}

TEST(AgentDispatch, ArgumentsInOrder) {
  ToolPolicy p{{"Read", "Edit"}, {}};
  // Options come before the prompt, which is one final argument: preamble, agent text, then the
  // user request marker. The user's own words are not in it, as they travel on standard input. An
  // empty model, effort or policy leaves out its options altogether.
  EXPECT_EQ(DispatchArgs(p, "M", "high", "Do it."),
            (std::vector<std::string>{"exec", "-m", "M", "-c", "model_reasoning_effort=\"high\"",
                                      "-s", "workspace-write",
                                      p.PromptPreamble() + "Do it.\n\n---\nUser request:\n"}));
  EXPECT_EQ(DispatchArgs({}, "", "", "I."),
            (std::vector<std::string>{"exec", "I.\n\n---\nUser request:\n"}));
}

// Gives each test its own directory holding the script, its records and the agent files.
struct Fixture {
  zv::testing::TempDir dir;
  zv::testing::ScopedEnv env;
  std::string record;
  Fixture() {
    record = dir.Join("rec");
    std::filesystem::create_directories(record);
    WriteFakeCodex(dir.Join("codex"), record);
    env.Set("CODEXRUNTIME_BINARY", dir.Join("codex"));
    // A value inherited from the shell that runs the tests would otherwise choose the script's
    // branch.
    env.Unset("FAKE_MODE");
  }
  // Goes through DiscoverAgents so that tests dispatch entries as discovery builds them. Files of
  // earlier calls stay in the directory, hence the search by slug. An unknown slug records a
  // failure and returns an empty entry.
  AgentEntry Agent(const std::string& slug, const std::string& body) {
    WriteFile(dir.Join("agents/" + slug + ".toml"), body);
    auto found = DiscoverAgents(dir.Join("agents"), false);
    EXPECT_TRUE(found.ok());
    for (AgentEntry& e : *found)
      if (e.Slug == slug) return e;
    ADD_FAILURE() << "no agent " << slug;
    return {};
  }
};

TEST(AgentDispatch, RunsCodexWithTheExactArgvAndStdin) {
  Fixture f;
  AgentEntry e = f.Agent("planner",
                         "model = \"gpt-5\"\nmodel_reasoning_effort = \"low\"\n"
                         "developer_instructions = \"\"\"\n---\ntools: [Read]\n---\nPlan.\n\"\"\"\n");
  DispatchOutput out;
  // The newlines and quotes would show up any re-quoting on the way to standard input.
  const std::string prompt = "line one\nline \"two\"\n";
  ASSERT_FALSE(DispatchAgent(ctx::Context::Background(), prompt, "read", e, out));
  EXPECT_EQ(out.text, "agent says hi\n");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(ReadFile(f.record + "/stdin"), prompt);
  // The front matter stays in the prompt behind the preamble made from it. The instructions end in
  // a newline, but just one blank line follows "Plan.", so that newline is removed before the
  // separator is added.
  EXPECT_EQ(RecordedArgs(f.record),
            (std::vector<std::string>{"exec", "-m", "gpt-5", "-c", "model_reasoning_effort=\"low\"",
                                      "-s", "read-only",
                                      e.Policy.PromptPreamble() +
                                          "---\ntools: [Read]\n---\nPlan.\n\n---\nUser request:\n"}));
}

TEST(AgentDispatch, RefusalsAndFailuresAreErrors) {
  Fixture f;
  AgentEntry guarded =
      f.Agent("guarded", "developer_instructions = '''\n---\ndisallowedTools: [Bash]\n---\nx\n'''\n");
  AgentEntry conflicted = f.Agent(
      "conflicted", "developer_instructions = '''\n---\ntools: [Bash]\ndisallowedTools: [Bash]\n---\n'''\n");
  AgentEntry plain = f.Agent("plain", "No instructions key; the whole file is the prompt.\n");
  DispatchOutput out;
  // The name is trimmed and case-folded for the check, but the message quotes it as the caller
  // gave it.
  Error denied = DispatchAgent(ctx::Context::Background(), "p", " bash ", guarded, out);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied.Message(), "[X] tool \" bash \" denied by agent policy");
  // No record means the refusal came before any process was started. This holds only while no
  // earlier call on this fixture has run the script, so the refusals must stay ahead of the other
  // dispatches.
  EXPECT_FALSE(std::filesystem::exists(f.record + "/argv"));
  // No tool is named here, so a contradictory policy stops the call whatever was requested.
  Error conflict = DispatchAgent(ctx::Context::Background(), "p", "", conflicted, out);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict.Message(),
            "agent \"conflicted\": tool policy conflict: Bash in both tools and disallowedTools");

  // This branch writes only to standard error, so finding the text in out.text shows that error
  // output is captured as well.
  f.env.Set("FAKE_MODE", "fail");
  Error failed = DispatchAgent(ctx::Context::Background(), "p", "", plain, out);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "codex exec failed (3): exit status 3");
  EXPECT_EQ(out.text, "it broke\n");
  EXPECT_EQ(out.exit_code, 3);
  // Without an instructions key the file is used unchanged. Its own final newline remains in front
  // of the separator's two, which makes three in a row.
  EXPECT_EQ(RecordedArgs(f.record).back(),
            "No instructions key; the whole file is the prompt.\n\n\n---\nUser request:\n");

  // With no exit status to report, the code is -1. The rest of the message depends on the system,
  // so only its beginning is compared.
  f.env.Set("CODEXRUNTIME_BINARY", f.dir.Join("missing-codex"));
  Error missing = DispatchAgent(ctx::Context::Background(), "p", "", plain, out);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message().rfind("codex exec failed (-1): ", 0), 0u) << missing.Message();

  // The agent's text is read from its file at dispatch time. The program is still missing here,
  // yet the read error is the one reported, so reading comes before starting the program.
  std::filesystem::remove(plain.Path);
  Error gone = DispatchAgent(ctx::Context::Background(), "p", "", plain, out);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Message().rfind("read agent body: ", 0), 0u);
}

bool ProcessGone(const std::string& pid) {
  // A killed process that nobody has reaped yet is a zombie: gone as far as
  // running goes.
  char* end = nullptr;
  long n = std::strtol(pid.c_str(), &end, 10);
  // Text that is not entirely a number counts as gone, so callers must trim the pid first: a
  // trailing newline would make the answer true at once.
  return pid.empty() || *end != '\0' || !zv::testing::ProcRunning(n);
}

TEST(AgentDispatch, ACancelledCallTakesItsProcessGroupAlong) {
  Fixture f;
  f.env.Set("FAKE_MODE", "hang");
  AgentEntry e = f.Agent("slow", "developer_instructions = \"s\"\n");
  ctx::Cancellable call = ctx::WithCancel(ctx::Context::Background());
  DispatchOutput out;
  Error result;
  // The call blocks until it is cancelled, so it needs its own thread. The result is read only
  // after join.
  std::thread t([&] { result = DispatchAgent(call.ctx, "p", "", e, out); });
  // Cancel once the agent has started its own child.
  const std::string pidfile = f.record + "/grandchild";
  // The shell creates the file before echo fills it, so existence alone could still mean an empty
  // pid.
  while (!std::filesystem::exists(pidfile) || ReadFile(pidfile).empty())
    (void)ctx::Context::Background().SleepFor(std::chrono::milliseconds(10));
  call.cancel();
  t.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.Message(), "codex exec failed (-1): cancelled");
  // SIGKILL to the group is delivered asynchronously: on a loaded machine the
  // grandchild may still be scheduled for a moment after the call returned.
  // Gone means gone within a generous bound, never "still running".
  const std::string pid(strutil::TrimSpace(ReadFile(pidfile)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline)
    (void)ctx::Context::Background().SleepFor(std::chrono::milliseconds(10));
  // The sleep lasts 300 seconds, far beyond the 20 second bound. It can only be gone by now if the
  // kill reached it and not just the shell.
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(AgentServer, ToolsDescribeTheirSource) {
  // The three entries cover the three openings: project agent, agent of a named kit, and neither
  // of these.
  AgentEntry project{"p", "/x/p.toml", "", true, {}, "", ""};
  AgentEntry kit{"k", "/x/k.toml", "kit-a", false, {{"Read", "Grep"}, {"Bash"}}, "", ""};
  AgentEntry user{"u", "/x/u.toml", "", false, {{}, {"WebSearch"}}, "", ""};
  const std::string tail =
      " Optionally name a `tool` so the runtime can enforce the agent's policy before dispatch; "
      "disallowed tools are refused.";
  EXPECT_EQ(ToolDescription(project),
            "Dispatch the \"p\" project agent. Prompt is forwarded to `codex exec` together with "
            "the agent's system prompt." + tail);
  EXPECT_EQ(ToolDescription(kit),
            "Dispatch \"k\" (from kit-a kit). Prompt is forwarded to `codex exec` together with the "
            "agent's system prompt. (policy: tools=Read|Grep; disallowed=Bash) The agent runs in "
            "Codex's read-only sandbox." + tail);
  // Denying WebSearch yields no sandbox flags, so the text says the lists are mere instructions.
  // The kit agent's Read and Grep do yield read-only, and its text names the sandbox instead.
  EXPECT_EQ(ToolDescription(user),
            "Dispatch the \"u\" kit agent. Prompt is forwarded to `codex exec` together with the "
            "agent's system prompt. (policy: disallowed=WebSearch) Inside the run the lists are "
            "instructions to the agent, not a sandbox." + tail);
  auto server = NewMCPServer({kit, project});
  ASSERT_EQ(server->Tools().size(), 2u);
  EXPECT_EQ(server->Tools()[0].Name, "agent_k");
  EXPECT_EQ(server->Tools()[1].Name, "agent_p");
}

TEST(AgentServer, CallResultsOverTheProtocol) {
  Fixture f;
  AgentEntry ok = f.Agent("ok", "developer_instructions = \"x\"\n");
  AgentEntry guarded = f.Agent("guarded", "developer_instructions = '''\n---\ntools: [Read]\n---\n'''\n");
  auto server = NewMCPServer({ok, guarded});
  Sink out;
  const ctx::Context bg = ctx::Context::Background();
  server->HandleLine(bg, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"agent_ok","arguments":{"prompt":"go"}}})", out);
  // Waiting here makes the first reply land before the second request starts, so lines[0] belongs
  // to id 1 and lines[1] to id 2.
  server->WaitCalls();
  server->HandleLine(bg, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"agent_guarded","arguments":{"prompt":"go","tool":"Write"}}})", out);
  server->WaitCalls();
  std::vector<std::string> lines = strutil::Split(out.text, "\n");
  ASSERT_GE(lines.size(), 2u);
  auto first = json::Decode(lines[0]);
  auto second = json::Decode(lines[1]);
  ASSERT_TRUE(first.ok() && second.ok()) << out.text;
  const json::Value* r1 = first->Get("result");
  EXPECT_EQ(r1->Get("content")->as_array()[0].GetString("text"), "agent says hi\n");
  EXPECT_FALSE(r1->Get("isError")->as_bool());
  const json::Value* r2 = second->Get("result");
  // A refused call is still answered with a result, marked by isError, and not with a JSON-RPC
  // error.
  EXPECT_EQ(r2->Get("content")->as_array()[0].GetString("text"),
            "agent \"guarded\" dispatch failed: [X] tool \"Write\" denied by agent policy\n---\n");
  EXPECT_TRUE(r2->Get("isError")->as_bool());
}

TEST(AgentServer, StartupNotices) {
  zv::testing::ScopedHome scoped;
  zv::testing::TempDir dir;
  const std::string home = dir.Join("codex");
  const std::string proj = dir.Join("proj");
  std::filesystem::create_directories(proj + "/.git");
  // The same slug exists in the project and in the Codex home. One of the two is dropped, which
  // explains both the notice and the count of 1.
  WriteFile(proj + "/.codex/agents/shared.toml", "");
  WriteFile(home + "/agents/shared.toml", "");
  WriteFile(home + "/config.toml", "[projects.\"" + proj + "\"]\ntrust_level = \"trusted\"\n");
  Sink err;
  Sink out;
  ServeOptions opts;
  opts.CodexHome = home;
  opts.PluginRoot = dir.Join("none");
  opts.ProjectDir = proj;
  opts.Stderr = &err;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The write end is already closed, so the server meets end of input at once and returns without
  // an error.
  ASSERT_FALSE(RunServer(ctx::Context::Background(), opts, fds[0], out));
  ::close(fds[0]);
  EXPECT_EQ(err.text,
            "[i] zv-codex-agent-runtime: project agent \"shared\" replaces the user agent with the "
            "same name\n[i] zv-codex-agent-runtime v0.1.0: serving 1 agents over stdio\n");
  // Standard output carries the protocol, so a notice written there would corrupt the stream for
  // the client.
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace zv::codexruntime
