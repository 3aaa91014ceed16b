#include "support/runtime_rows.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/agent_programs.h"

namespace zv::testing {

namespace {

std::string TextsOf(const json::Value* content) {
  std::string out;
  if (content == nullptr) return out;
  if (content->is_string()) return content->as_string();
  if (content->is_array())
    for (const json::Value& part : content->as_array()) {
      const std::string t = part.is_string() ? part.as_string() : part.GetString("text");
      if (t.empty()) continue;
      if (!out.empty()) out += "\n";
      out += t;
    }
  return out;
}

void Join(std::string& to, const std::string& text) {
  if (text.empty()) return;
  if (!to.empty()) to += "\n\n";
  to += text;
}

// The names a code-mode exec tool's description lists as "### `name`".
std::vector<std::string> NestedTools(const std::string& description) {
  std::vector<std::string> out;
  const std::string open = "### `";
  for (size_t at = description.find(open); at != std::string::npos;
       at = description.find(open, at + 1)) {
    const size_t from = at + open.size();
    const size_t close = description.find('`', from);
    if (close == std::string::npos) break;
    out.push_back(description.substr(from, close - from));
  }
  return out;
}

void AddTools(ModelTurn& t, const json::Value& tools, const std::string& prefix) {
  if (!tools.is_array()) return;
  for (const json::Value& tool : tools.as_array()) {
    if (tool.GetString("type") == "namespace") {
      if (const json::Value* inner = tool.Get("tools"))
        AddTools(t, *inner, tool.GetString("name") + ".");
      continue;
    }
    const std::string name = prefix + tool.GetString("name");
    t.tools.push_back(name);
    t.tool_descriptions[name] = tool.GetString("description");
    if (tool.GetString("name") == "exec")
      for (const std::string& nested : NestedTools(tool.GetString("description")))
        t.tools.push_back(nested);
  }
}

ModelTurn ReadResponses(const json::Value& body) {
  ModelTurn t;
  t.body = body;
  t.stream = true;
  if (const json::Value* tools = body.Get("tools")) AddTools(t, *tools, "");
  const json::Value* input = body.Get("input");
  if (input == nullptr || !input->is_array()) return t;
  for (const json::Value& item : input->as_array()) {
    const std::string type = item.GetString("type");
    if (type == "additional_tools") {
      if (const json::Value* tools = item.Get("tools")) AddTools(t, *tools, "");
    } else if (type == "message") {
      const std::string role = item.GetString("role");
      const std::string text = TextsOf(item.Get("content"));
      if (role == "developer" || role == "system") Join(t.system, text);
      if (role == "user") t.user.push_back(text);
    } else if (type == "function_call" || type == "custom_tool_call") {
      ModelCall call;
      call.id = item.GetString("call_id");
      const std::string ns = item.GetString("namespace");
      call.name = (ns.empty() ? (type == "custom_tool_call" ? "functions." : "") : ns + ".") +
                  item.GetString("name");
      if (type == "custom_tool_call") {
        call.args = json::Value(item.GetString("input"));
      } else {
        auto args = json::Decode(item.GetString("arguments"));
        call.args = args.ok() ? *args : json::Value(json::Object{});
      }
      t.calls.push_back(std::move(call));
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      for (ModelCall& c : t.calls)
        if (c.id == item.GetString("call_id")) {
          c.answered = true;
          c.result = TextsOf(item.Get("output"));
        }
    }
  }
  return t;
}

void Event(std::string& out, json::Value data) {
  out += "event: " + data.GetString("type") + "\ndata: " + json::Compact(data) + "\n\n";
}

StandinResponse AnswerResponses(const ModelTurn&, const ModelReply& reply, int n) {
  StandinResponse r;
  r.content_type = "text/event-stream";
  const std::string id = "resp_standin_" + std::to_string(n);
  const std::string call_id = "call_standin_" + std::to_string(n);
  json::Object item;
  if (reply.tool.empty()) {
    item = json::Object{{"type", "message"},
                        {"role", "assistant"},
                        {"id", "msg_" + id},
                        {"content", json::Array{json::Object{{"type", "output_text"},
                                                             {"text", reply.text}}}}};
  } else if (const size_t dot = reply.tool.find('.'); dot == std::string::npos) {
    // A tool the exec tool runs, in a one-line script.
    item = json::Object{{"type", "custom_tool_call"},
                        {"id", "ct_" + id},
                        {"call_id", call_id},
                        {"name", "exec"},
                        {"input", "text(JSON.stringify(await tools." + reply.tool + "(" +
                                      json::Compact(reply.args) + ")));"}};
  } else if (reply.tool == "functions.exec") {
    item = json::Object{{"type", "custom_tool_call"},
                        {"id", "ct_" + id},
                        {"call_id", call_id},
                        {"name", "exec"},
                        {"input", reply.args.is_string() ? reply.args.as_string() : ""}};
  } else {
    item = json::Object{{"type", "function_call"},
                        {"id", "fc_" + id},
                        {"call_id", call_id},
                        {"namespace", reply.tool.substr(0, dot)},
                        {"name", reply.tool.substr(dot + 1)},
                        {"arguments", json::Compact(reply.args)}};
  }
  Event(r.body, json::Object{{"type", "response.created"}, {"response", json::Object{{"id", id}}}});
  Event(r.body, json::Object{{"type", "response.output_item.done"}, {"item", std::move(item)}});
  const json::Value usage =
      json::Object{{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}};
  const json::Value response = json::Object{{"id", id}, {"usage", usage}};
  Event(r.body, json::Object{{"type", "response.completed"}, {"response", response}});
  return r;
}

}  // namespace

const ModelApiShape& ResponsesApi() {
  static const ModelApiShape shape{"responses", "/v1/responses", ReadResponses, AnswerResponses};
  return shape;
}

const RuntimeRow& CodexRow() {
  static const RuntimeRow row = [] {
    RuntimeRow r;
    r.runtime = "codex";
    r.api = &ResponsesApi();
    r.tools.shell = "exec_command";
    r.tools.shell_args = [](const std::string& command) {
      return json::Value(json::Object{{"cmd", command}});
    };
    r.tools.agent = "collaboration.spawn_agent";
    r.tools.agent_args = [](const std::string& agent, const std::string& prompt) {
      return json::Value(json::Object{{"task_name", agent + "_task"},
                                      {"message", prompt},
                                      {"agent_type", agent},
                                      {"fork_turns", "none"}});
    };
    r.tools.mcp_tool = [](const std::string& server, const std::string& tool) {
      return "mcp__" + server + "__" + tool;
    };
    r.args = [](const SessionSetup& s) {
      const std::string provider = "model_providers.standin={name=\"standin\", base_url=\"" +
                                   s.api_url +
                                   "/v1\", wire_api=\"responses\", env_key=\"ZV_STANDIN_KEY\"}";
      return std::vector<std::string>{"exec",
                                      "--skip-git-repo-check",
                                      "-c",
                                      "model=\"gpt-6.2-sol\"",
                                      "-c",
                                      "model_provider=\"standin\"",
                                      "-c",
                                      provider,
                                      s.prompt};
    };
    r.env = [](const SessionSetup&) {
      return std::map<std::string, std::string>{{"ZV_STANDIN_KEY", "standin"},
                                                {"PATH", TestNodePath()}};
    };
    return r;
  }();
  return row;
}

const RuntimeRow& ClaudeRow() {
  static const RuntimeRow row = [] {
    RuntimeRow r;
    r.runtime = "claude-code";
    r.api = &MessagesApi();
    r.tools.skill = "Skill";
    r.tools.skill_args = [](const std::string& skill) {
      return json::Value(json::Object{{"skill", skill}});
    };
    r.tools.shell = "Bash";
    r.tools.shell_args = [](const std::string& command) {
      return json::Value(json::Object{{"command", command}});
    };
    r.tools.agent = "Agent";
    r.tools.agent_args = [](const std::string& agent, const std::string& prompt) {
      return json::Value(json::Object{
          {"description", "ask " + agent}, {"prompt", prompt}, {"subagent_type", agent}});
    };
    r.tools.mcp_tool = [](const std::string& server, const std::string& tool) {
      return "mcp__" + server + "__" + tool;
    };
    r.args = [](const SessionSetup& s) {
      return std::vector<std::string>{"-p", s.prompt, "--output-format", "json"};
    };
    r.env = [](const SessionSetup& s) {
      return std::map<std::string, std::string>{{"ANTHROPIC_BASE_URL", s.api_url},
                                                {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
                                                {"DISABLE_AUTOUPDATER", "1"},
                                                {"DISABLE_TELEMETRY", "1"},
                                                {"DISABLE_ERROR_REPORTING", "1"},
                                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                {"PATH", TestNodePath()}};
    };
    return r;
  }();
  return row;
}

const RuntimeRow& PiRow() {
  static const RuntimeRow row = [] {
    RuntimeRow r;
    r.runtime = "pi";
    r.api = &ChatCompletionsApi();
    r.tools.shell = "bash";
    r.tools.shell_args = [](const std::string& command) {
      return json::Value(json::Object{{"command", command}});
    };
    r.tools.agent = "Agent";
    r.tools.agent_args = [](const std::string& agent, const std::string& prompt) {
      return json::Value(json::Object{{"subagent_type", agent}, {"prompt", prompt}});
    };
    r.args = [](const SessionSetup& s) {
      // Pi takes a provider only from the profile's models.json; the test's
      // home is the profile's, and an agent's child Pi reads the same file.
      const json::Value models = json::Object{
          {"providers",
           json::Object{{"standin",
                         json::Object{{"baseUrl", s.api_url + "/v1"},
                                      {"api", "openai-completions"},
                                      {"apiKey", "standin"},
                                      {"compat", json::Object{{"supportsDeveloperRole", false},
                                                              {"supportsReasoningEffort", false}}},
                                      {"models", json::Array{json::Object{
                                                     {"id", "standin-model"},
                                                     {"reasoning", false},
                                                     {"input", json::Array{"text"}},
                                                     {"contextWindow", 128000},
                                                     {"maxTokens", 4096}}}}}}}}};
      WriteFile(s.home + "/.pi/agent/models.json", json::Compact(models));
      return std::vector<std::string>{"--mode",     "json",     "-p",      "--no-session",
                                      "--offline",  "--provider", "standin", "--model",
                                      "standin-model", s.prompt};
    };
    r.env = [](const SessionSetup&) {
      return std::map<std::string, std::string>{{"PI_OFFLINE", "1"}, {"PATH", TestNodePath()}};
    };
    return r;
  }();
  return row;
}

}  // namespace zv::testing
