// A whole session of a pinned runtime program, run offline against a
// loopback stand-in of its model API, for the tests that check from the
// runtime's own evidence what it loads from what zv wrote.
//
// The stand-in plays a model: each request is read into a ModelTurn (what
// the model sees: system text, user texts, the tool calls it made so far
// with their results, the tools offered) and a ModelPlay decides the next
// reply, a text or one tool call. FollowKit is the play of a model that
// follows a kit: it loads a skill, runs the helper command the skill's text
// gives, spawns an agent and calls the kit's MCP tool, one step a turn, and
// answers as the agent when a request is the agent's own.
//
// What differs per runtime is one RuntimeRow: the API shape its stand-in
// speaks (ModelApiShape: the request reader and the answer writer, with
// the path the program posts to), its tool names and argument shapes for
// those four steps, and how one session is started (program arguments and
// environment, given the stand-in's URL). OpenCodeRow is built here; a
// Claude Code, Codex or Pi row is a RuntimeRow of its own beside it, with
// MessagesApi, a responses shape or ChatCompletionsApi.
//
// One harness runs any pinned runtime in a real session against a loopback
// stand-in of its model API (tests/support/runtime_session.h). The stand-in
// reads each request into a ModelTurn (system text, user texts, the tool calls
// so far with their results, the tools offered) and a ModelPlay gives the next
// reply; FollowKit plays a model following a kit: load a skill, run the helper
// command the skill's text gives, spawn an agent, call the kit's MCP tool, and
// answer as the agent in the agent's own requests. What differs per runtime is
// one RuntimeRow: the API shape (ModelApiShape: chat completions, messages; a
// responses shape plugs in the same way), its tool names and argument shapes,
// and how one session starts. OpenCodeRow runs opencode run --format json with
// a custom provider given in OPENCODE_CONFIG_CONTENT, so no configuration file
// is touched; tests/blackbox/kit_opencode_session_test.cpp uses it with
// OpenCode's debug config and debug skill and the marker files the kit's
// hooks, helper and MCP server write.
//
// What Pi loads is checked with the pinned Pi (ZV_TEST_PI, set by
// scripts/test.sh): pi --mode rpc answers get_commands with the skills it
// loaded, and tests/adapters/pi/pi_resources.mjs runs Pi's own resource loader
// for the diagnostics only its interactive screen shows, or one session turn
// on the scripted model of Pi's model library to see what reached the model
// (the offered skills, the kit's rules). tests/adapters/pi/pi_loopback.mjs
// drives whole turns of the real pi --mode json -p: a loopback
// OpenAI-compatible server, registered as a custom provider in the test
// profile's models.json, answers with scripted tool calls and text and keeps
// every request, so a test sees what the hook bridge blocked, let through and
// added to the next request. Two of its replies play a model following a skill
// (read the SKILL.md Pi offers, run the command in backquotes it gives);
// tests/blackbox/pi_session_test.cpp uses them to check an install, a refresh
// and an uninstall as Pi sees them. The Claude Code stand-in does the same
// after MessagesStandin::FollowSkill (the Skill tool, then Bash).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::testing {

// One tool call the model made, with the runtime's answer when it came.
struct ModelCall {
  std::string id;
  std::string name;
  json::Value args;
  bool answered = false;
  std::string result;
};

// One model request as the model sees it.
struct ModelTurn {
  json::Value body;
  std::string system;              // every system text, joined by blank lines
  std::vector<std::string> user;   // the user texts, in order
  std::vector<ModelCall> calls;    // the tool calls so far, in order
  std::vector<std::string> tools;  // the names of the tools offered
  std::map<std::string, std::string> tool_descriptions;
  bool stream = false;

  bool Offers(const std::string& tool) const;
  // True when text is in the system text, a user text, a tool result or a
  // tool's description.
  bool Mentions(const std::string& text) const;
  // The call of that tool, else nullptr.
  const ModelCall* CallOf(const std::string& tool) const;
};

// The model's next reply: a text (tool empty) or one tool call.
struct ModelReply {
  std::string text;
  std::string tool;
  json::Value args;

  static ModelReply Text(std::string text);
  static ModelReply Call(std::string tool, json::Value args);
};

using ModelPlay = std::function<ModelReply(const ModelTurn&)>;

// One model API: where the program posts, how a request reads and how a
// reply is written (streamed when the request asks for it).
struct ModelApiShape {
  std::string name;
  std::string path;  // e.g. "/v1/chat/completions"
  std::function<ModelTurn(const json::Value& body)> read;
  // n numbers the answers, for ids.
  std::function<StandinResponse(const ModelTurn& turn, const ModelReply& reply, int n)> answer;
};

// OpenAI chat completions (OpenCode's openai-compatible provider, Pi).
const ModelApiShape& ChatCompletionsApi();
// Anthropic messages (Claude Code with ANTHROPIC_BASE_URL).
const ModelApiShape& MessagesApi();

// A loopback stand-in of one model API answering with a play. A request the
// play throws on, or one that is not JSON, gets a 400.
class ModelStandin {
 public:
  ModelStandin(const ModelApiShape& api, ModelPlay play);
  // http://127.0.0.1:<port>
  std::string url() const { return server_->url(); }
  // Every request the program sent to the API path, in arrival order.
  std::vector<ModelTurn> Turns() const;

 private:
  const ModelApiShape& api_;
  ModelPlay play_;
  std::unique_ptr<RegistryStandin> server_;
};

// The tool calls of the four kit steps, in one runtime's names.
struct RuntimeTools {
  std::string skill;
  std::function<json::Value(const std::string& skill)> skill_args;
  std::string shell;
  std::function<json::Value(const std::string& command)> shell_args;
  std::string agent;
  std::function<json::Value(const std::string& agent, const std::string& prompt)> agent_args;
  // The name the model sees for one tool of one MCP server.
  std::function<std::string(const std::string& server, const std::string& tool)> mcp_tool;
};

// One session to run: the program, its home (every home variable of the
// runtime points below it), the folder it starts in, the prompt, extra
// environment entries; api_url is filled in with the stand-in's.
struct SessionSetup {
  std::string program;
  std::string home;
  std::string cwd;
  std::string prompt = "Follow the kit.";
  std::string api_url;
  std::map<std::string, std::string> env;
  int timeout_seconds = 240;
};

struct RuntimeRow {
  std::string runtime;
  const ModelApiShape* api = nullptr;
  RuntimeTools tools;
  // The arguments of one non-interactive session.
  std::function<std::vector<std::string>(const SessionSetup&)> args;
  // The environment entries that point the program at the stand-in and
  // keep it offline, over the test's home.
  std::function<std::map<std::string, std::string>(const SessionSetup&)> env;
};

// What a model that follows a kit does; empty members skip their step.
struct KitScript {
  std::string skill;          // loaded first
  std::string helper_needle;  // the helper command is the skill text's first `...` span holding it
  std::string agent;          // spawned next, with agent_prompt
  std::string agent_prompt = "Report back in one line.";
  std::string mcp_server;     // then this server's tool is called with mcp_args
  std::string mcp_tool;
  json::Value mcp_args = json::Object{};
  // A request whose system text holds agent_marker is the agent's own
  // session: it answers agent_answer.
  std::string agent_marker;
  std::string agent_answer = "agent finished";
  std::string final_answer = "kit followed";
};

// A request without tools (a title, a summary) gets the text "title".
// When a step's tool is not offered, or the skill text holds no helper
// command, the play answers a text saying so and stops.
ModelPlay FollowKit(const RuntimeTools& tools, KitScript script);

// The first `...` span of text that holds needle, else "".
std::string QuotedCommand(const std::string& text, const std::string& needle);

struct RuntimeSession {
  RunResult run;
  std::vector<ModelTurn> turns;
  // The turns of the main conversation and of the agent's, by the play's
  // own test (KitScript.agent_marker); title requests are in neither.
  std::vector<ModelTurn> MainTurns(const std::string& agent_marker) const;
  std::vector<ModelTurn> AgentTurns(const std::string& agent_marker) const;
  // True when some request carried text (ModelTurn::Mentions).
  bool ModelSaw(const std::string& text) const;
};

// Starts a stand-in of row's API with play, runs the program once for the
// prompt and returns its exit, output and every request the model got.
RuntimeSession RunRuntimeSession(const RuntimeRow& row, SessionSetup setup, ModelPlay play);

// Runs the program of a row without a model (a listing command such as
// OpenCode's `debug config`), with the row's offline environment.
RunResult RunRuntimeCommand(const RuntimeRow& row, const SessionSetup& setup,
                            const std::vector<std::string>& args);

// OpenCode: `opencode run --format json <prompt>` with a custom provider
// "standin" (openai-compatible, baseURL the stand-in) given in
// OPENCODE_CONFIG_CONTENT, so no configuration file of the user's or the
// kit's is touched; no update check, model catalogue fetch or LSP download,
// and npm pointed at a closed loopback port.
const RuntimeRow& OpenCodeRow();

// The pinned OpenCode (ZV_TEST_OPENCODE), else "".
std::string PinnedOpenCodeProgram();

}  // namespace zv::testing
