// A whole Claude Code session run offline, for the tests that check what the
// pinned claude program itself loads from what zv wrote.
//
// `claude -p hi --output-format stream-json --verbose` prints an `init`
// message (skills, agents, slash commands, plugins, output style, MCP
// servers) before its first model request. With ANTHROPIC_BASE_URL at a
// loopback stand-in of the Messages API the session then runs to its end:
// the stand-in answers the first turn with one Bash tool_use and the next
// with text, so the program runs the tool and the hooks around it fire, and
// every prompt it sent is kept for the test to read.
//
// What Claude Code itself loads is checked through a whole offline session
// (tests/support/claude_session.h): MessagesStandin is a loopback stand-in of
// the Messages API (streamed events; one Bash tool_use, then text), and
// RunClaudeSession runs claude -p hi --output-format stream-json --verbose
// against it with the test home, a dummy API key and no self-update, and
// parses the init message (skills, agents, commands, plugins, output style,
// MCP servers), the hook reports and the result. The stand-in keeps every
// prompt, so a test can see what reached the model (rules, output styles); the
// kits' hook scripts log their runs to a file.
// tests/blackbox/claude_delivery_test.cpp uses it for the four delivery modes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::testing {

// The claude program ZV_TEST_CLAUDE_BIN names, else "" (the test skips, as
// the other tests of the real program do).
std::string PinnedClaudeProgram();

// The streamed answer to one Messages request: message_start, one content
// block (start, delta, stop), message_delta and message_stop. A request that
// offers tools and carries no tool result yet gets a Bash tool_use running
// tool_command; any other gets the text "done".
std::string MessagesEventStream(const json::Value& request, const std::string& tool_command);

// The answer of a model that follows a skill: a request that carries no
// tool result yet and offers the Skill tool asks it for skill; the next
// (one tool result) runs through Bash the last command in backquotes that
// names marker in what reached the model, the skill's text as Claude Code
// expanded it; any other gets the text "done".
std::string FollowSkillEventStream(const json::Value& request, const std::string& skill,
                                   const std::string& marker);

// A loopback stand-in of the Messages API answering with MessagesEventStream,
// or after FollowSkill with FollowSkillEventStream.
class MessagesStandin {
 public:
  explicit MessagesStandin(std::string tool_command = "echo stand-in-tool");
  std::string url() const { return server_->url(); }
  // From now on, plays a model that follows the named skill.
  void FollowSkill(std::string skill, std::string marker);
  // The bodies of the Messages requests the program sent, in order.
  std::vector<std::string> MessageBodies() const;
  // True when some Messages request carried text in its system prompt or
  // its messages.
  bool PromptsMention(const std::string& text) const;

 private:
  std::string tool_command_;
  std::string follow_skill_;
  std::string follow_marker_;
  std::unique_ptr<RegistryStandin> server_;
};

// What the init message lists.
struct ClaudeInit {
  std::vector<std::string> skills;
  std::vector<std::string> agents;
  std::vector<std::string> slash_commands;
  std::vector<std::string> plugins;       // names of the plugins that are not built in
  std::vector<std::string> plugin_paths;  // their folders, in the same order
  std::string output_style;
  std::vector<std::string> mcp_servers;   // "<name>:<status>"
};

struct ClaudeHookRun {
  std::string event;  // "SessionStart", "Stop", ...
  std::string name;   // "SessionStart:startup", ...
  int exit_code = 0;
  std::string outcome;
  std::string stderr_text;
};

struct ClaudeSession {
  RunResult run;
  bool has_init = false;
  ClaudeInit init;
  // Hook runs the program reported on its stream (it reports only some
  // events; the tests' hook scripts log every run to a file as well).
  std::vector<ClaudeHookRun> hooks;
  // Notifications such as "stop-hook-error".
  std::vector<std::string> notifications;
  std::string result_subtype;  // "success" for a session that ran to its end
  std::string result_text;
};

struct ClaudeSessionOptions {
  std::string program;   // the claude program
  std::string home;      // HOME; CLAUDE_CONFIG_DIR is <home>/.claude as RunZv sets it
  std::string cwd;       // the folder the session starts in
  std::string api_url;   // the Messages stand-in
  std::map<std::string, std::string> env;  // extra environment entries
  std::vector<std::string> extra_args;     // after the fixed arguments
  int timeout_seconds = 120;
};

// The Claude config folder a session with this home uses.
std::string ClaudeConfigDir(const std::string& home);

// Records project as trusted in the Claude Code state file of home, the way
// Claude Code records an accepted trust dialog, keeping whatever else the
// file holds.
void TrustClaudeProject(const std::string& home, const std::string& project);

// Runs `claude -p hi --output-format stream-json --verbose` with the home,
// the config folder and the stand-in from opts, a dummy API key and no
// self-update, and parses its stream.
ClaudeSession RunClaudeSession(const ClaudeSessionOptions& opts);

// Parses a stream-json transcript (one JSON value a line).
ClaudeSession ParseClaudeStream(const std::string& stream);

// Runs the status line command a settings file registers the way Claude
// Code does (through sh, with a session's JSON on standard input, from
// cwd with CLAUDE_PROJECT_DIR set to project); "" when none is registered.
RunResult RunRegisteredStatusLine(const std::string& settings_path, const std::string& home,
                                  const std::string& cwd, const std::string& project);

}  // namespace zv::testing
