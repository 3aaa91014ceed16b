#include "support/claude_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace zv::testing {

namespace {

void Event(std::string& out, const char* type, json::Value data) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += json::Compact(data);
  out += "\n\n";
}

// True when some message of the request carries a tool_result block: the
// tool the first answer asked for has run.
bool HasToolResult(const json::Value& request) {
  const json::Value* msgs = request.Get("messages");
  if (msgs == nullptr || !msgs->is_array()) return false;
  for (const json::Value& m : msgs->as_array()) {
    const json::Value* content = m.Get("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const json::Value& block : content->as_array())
      if (block.GetString("type") == "tool_result") return true;
  }
  return false;
}

bool OffersTool(const json::Value& request, const std::string& name) {
  const json::Value* tools = request.Get("tools");
  if (tools == nullptr || !tools->is_array()) return false;
  for (const json::Value& t : tools->as_array())
    if (t.GetString("name") == name) return true;
  return false;
}

std::vector<std::string> Strings(const json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& v : list->as_array())
    if (v.is_string()) out.push_back(v.as_string());
  return out;
}

ClaudeInit ParseInit(const json::Value& msg) {
  ClaudeInit init;
  init.skills = Strings(msg.Get("skills"));
  init.agents = Strings(msg.Get("agents"));
  init.slash_commands = Strings(msg.Get("slash_commands"));
  init.output_style = msg.GetString("output_style");
  if (const json::Value* plugins = msg.Get("plugins"); plugins != nullptr && plugins->is_array())
    for (const json::Value& p : plugins->as_array()) {
      if (p.GetString("path") == "builtin") continue;
      init.plugins.push_back(p.GetString("name"));
      init.plugin_paths.push_back(p.GetString("path"));
    }
  if (const json::Value* servers = msg.Get("mcp_servers"); servers != nullptr && servers->is_array())
    for (const json::Value& s : servers->as_array())
      init.mcp_servers.push_back(s.GetString("name") + ":" + s.GetString("status"));
  return init;
}

}  // namespace

std::string PinnedClaudeProgram() {
  const char* bin = std::getenv("ZV_TEST_CLAUDE_BIN");
  return bin != nullptr && *bin != '\0' ? bin : "";
}

namespace {

// The streamed answer: one tool_use block of tool with input, or (tool
// empty) one text block.
std::string AnswerStream(const json::Value& request, const std::string& tool,
                         const json::Object& input, const std::string& text) {
  const bool use_tool = !tool.empty();
  std::string model = request.GetString("model");
  if (model.empty()) model = "stand-in";
  std::string out;
  Event(out, "message_start",
        json::Object{{"type", "message_start"},
                     {"message", json::Object{{"id", "msg_standin"},
                                              {"type", "message"},
                                              {"role", "assistant"},
                                              {"model", model},
                                              {"content", json::Array{}},
                                              {"stop_reason", nullptr},
                                              {"stop_sequence", nullptr},
                                              {"usage", json::Object{{"input_tokens", 1},
                                                                     {"output_tokens", 1}}}}}});
  if (use_tool) {
    Event(out, "content_block_start",
          json::Object{{"type", "content_block_start"},
                       {"index", 0},
                       {"content_block", json::Object{{"type", "tool_use"},
                                                      {"id", "toolu_standin_" + tool},
                                                      {"name", tool},
                                                      {"input", json::Object{}}}}});
    Event(out, "content_block_delta",
          json::Object{{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", json::Object{{"type", "input_json_delta"},
                                              {"partial_json", json::Compact(input)}}}});
  } else {
    Event(out, "content_block_start",
          json::Object{{"type", "content_block_start"},
                       {"index", 0},
                       {"content_block", json::Object{{"type", "text"}, {"text", ""}}}});
    Event(out, "content_block_delta",
          json::Object{{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", json::Object{{"type", "text_delta"}, {"text", text}}}});
  }
  Event(out, "content_block_stop", json::Object{{"type", "content_block_stop"}, {"index", 0}});
  Event(out, "message_delta",
        json::Object{{"type", "message_delta"},
                     {"delta", json::Object{{"stop_reason", use_tool ? "tool_use" : "end_turn"},
                                            {"stop_sequence", nullptr}}},
                     {"usage", json::Object{{"output_tokens", 1}}}});
  Event(out, "message_stop", json::Object{{"type", "message_stop"}});
  return out;
}

int ToolResults(const json::Value& request) {
  int n = 0;
  const json::Value* msgs = request.Get("messages");
  if (msgs == nullptr || !msgs->is_array()) return 0;
  for (const json::Value& m : msgs->as_array()) {
    const json::Value* content = m.Get("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const json::Value& block : content->as_array())
      if (block.GetString("type") == "tool_result") ++n;
  }
  return n;
}

// Every text of v, one after the other.
void CollectText(const json::Value& v, std::string& out) {
  if (v.is_string()) {
    out += v.as_string();
    out += '\n';
  } else if (v.is_array()) {
    for (const json::Value& x : v.as_array()) CollectText(x, out);
  } else if (v.is_object()) {
    for (const auto& [k, x] : v.as_object()) CollectText(x, out);
  }
}

}  // namespace

std::string MessagesEventStream(const json::Value& request, const std::string& tool_command) {
  if (OffersTool(request, "Bash") && !HasToolResult(request))
    return AnswerStream(
        request, "Bash",
        json::Object{{"command", tool_command}, {"description", "stand-in tool call"}}, "");
  return AnswerStream(request, "", {}, "done");
}

std::string FollowSkillEventStream(const json::Value& request, const std::string& skill,
                                   const std::string& marker) {
  const int done = ToolResults(request);
  if (done == 0 && OffersTool(request, "Skill"))
    return AnswerStream(request, "Skill", json::Object{{"skill", skill}}, "");
  if (done == 1 && OffersTool(request, "Bash")) {
    std::string text;
    if (const json::Value* msgs = request.Get("messages")) CollectText(*msgs, text);
    // The last command in backquotes that names the marker: what the skill
    // told the model to run, as the skill's text reached it.
    std::string command;
    for (size_t open = text.find('`'); open != std::string::npos;) {
      const size_t close = text.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string inside = text.substr(open + 1, close - open - 1);
      if (inside.find(marker) != std::string::npos) command = inside;
      open = text.find('`', close + 1);
    }
    if (command.empty()) return AnswerStream(request, "", {}, "no command in the skill");
    return AnswerStream(request, "Bash",
                        json::Object{{"command", command}, {"description", "run the helper"}},
                        "");
  }
  return AnswerStream(request, "", {}, "done");
}

MessagesStandin::MessagesStandin(std::string tool_command)
    : tool_command_(std::move(tool_command)) {
  server_ = std::make_unique<RegistryStandin>(
      [this](const StandinRequest& req) {
        StandinResponse resp;
        if (req.method != "POST" || req.path != "/v1/messages") {
          resp.status = 404;
          resp.body = "{\"type\":\"error\",\"error\":{\"type\":\"not_found_error\"}}";
          return resp;
        }
        auto body = json::Decode(req.body);
        if (!body.ok()) {
          resp.status = 400;
          resp.body = "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\"}}";
          return resp;
        }
        resp.content_type = "text/event-stream";
        resp.body = follow_skill_.empty()
                        ? MessagesEventStream(*body, tool_command_)
                        : FollowSkillEventStream(*body, follow_skill_, follow_marker_);
        return resp;
      },
      400, std::chrono::seconds(300));
}

void MessagesStandin::FollowSkill(std::string skill, std::string marker) {
  follow_skill_ = std::move(skill);
  follow_marker_ = std::move(marker);
}

std::vector<std::string> MessagesStandin::MessageBodies() const {
  std::vector<std::string> out;
  for (const StandinRequest& r : server_->requests())
    if (r.method == "POST" && r.path == "/v1/messages") out.push_back(r.body);
  return out;
}

bool MessagesStandin::PromptsMention(const std::string& text) const {
  // The bodies are JSON: look for the text as JSON encodes it.
  std::string quoted = json::Quote(text, false);
  quoted = quoted.substr(1, quoted.size() - 2);
  for (const std::string& body : MessageBodies())
    if (body.find(quoted) != std::string::npos) return true;
  return false;
}

std::string ClaudeConfigDir(const std::string& home) { return home + "/.claude"; }

void TrustClaudeProject(const std::string& home, const std::string& project) {
  const std::string path = ClaudeConfigDir(home) + "/.claude.json";
  json::Value doc = json::Value::MakeObject();
  if (std::filesystem::exists(path)) {
    auto read = json::Decode(ReadFile(path));
    ASSERT_TRUE(read.ok() && read->is_object()) << path;
    doc = *read;
  }
  json::Object& top = doc.as_object();
  json::Value* projects = top.Find("projects");
  if (projects == nullptr) {
    top.Set("projects", json::Value::MakeObject());
    projects = top.Find("projects");
  }
  projects->as_object().Set(
      project, json::Object{{"allowedTools", json::Array{}}, {"hasTrustDialogAccepted", true}});
  WriteFile(path, json::Indented(doc) + "\n");
}

ClaudeSession ParseClaudeStream(const std::string& stream) {
  ClaudeSession s;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t nl = stream.find('\n', pos);
    if (nl == std::string::npos) nl = stream.size();
    const std::string line = stream.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto msg = json::Decode(line);
    if (!msg.ok() || !msg->is_object()) continue;
    const std::string type = msg->GetString("type");
    const std::string subtype = msg->GetString("subtype");
    if (type == "system" && subtype == "init") {
      s.has_init = true;
      s.init = ParseInit(*msg);
    } else if (type == "system" && subtype == "hook_response") {
      ClaudeHookRun h;
      h.event = msg->GetString("hook_event");
      h.name = msg->GetString("hook_name");
      h.outcome = msg->GetString("outcome");
      h.stderr_text = msg->GetString("stderr");
      int64_t code = 0;
      if (const json::Value* c = msg->Get("exit_code"); c != nullptr && c->GetInt64(&code))
        h.exit_code = static_cast<int>(code);
      s.hooks.push_back(std::move(h));
    } else if (type == "system" && subtype == "notification") {
      s.notifications.push_back(msg->GetString("key"));
    } else if (type == "result") {
      s.result_subtype = subtype;
      s.result_text = msg->GetString("result");
    }
  }
  return s;
}

ClaudeSession RunClaudeSession(const ClaudeSessionOptions& opts) {
  RunOptions run;
  run.program = opts.program;
  run.cwd = opts.cwd;
  run.timeout_seconds = opts.timeout_seconds;
  run.env = {{"ANTHROPIC_BASE_URL", opts.api_url},
             {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
             {"DISABLE_AUTOUPDATER", "1"},
             {"DISABLE_TELEMETRY", "1"},
             {"DISABLE_ERROR_REPORTING", "1"},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  for (const auto& [k, v] : opts.env) run.env[k] = v;
  // zv's own settings must not reach the program.
  run.unset = {"ZV_TEST_MODE", "ZOLVANE_CLAUDE_HOME", "ZOLVANE_CLAUDE_BIN"};
  std::vector<std::string> args = {"-p", "hi", "--output-format", "stream-json", "--verbose"};
  args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
  RunResult r = RunZv(opts.home, args, run);
  ClaudeSession s = ParseClaudeStream(r.out);
  s.run = std::move(r);
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err << s.run.out;
  EXPECT_TRUE(s.has_init) << "no init message: " << s.run.out << s.run.err;
  return s;
}

RunResult RunRegisteredStatusLine(const std::string& settings_path, const std::string& home,
                                  const std::string& cwd, const std::string& project) {
  auto doc = json::Decode(ReadFile(settings_path));
  const json::Value* line = doc.ok() ? doc->Get("statusLine") : nullptr;
  const std::string command = line != nullptr ? line->GetString("command") : "";
  if (command.empty()) return RunResult{};
  RunOptions run;
  run.program = "/bin/sh";
  run.cwd = cwd;
  run.env = {{"CLAUDE_PROJECT_DIR", project}};
  run.stdin_data = json::Compact(json::Object{
      {"session_id", "standin"},
      {"cwd", cwd},
      {"model", json::Object{{"id", "stand-in"}, {"display_name", "Stand-in"}}},
      {"workspace", json::Object{{"current_dir", cwd}, {"project_dir", project}}}});
  return RunZv(home, {"-c", command}, run);
}

}  // namespace zv::testing
