#include "support/runtime_session.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zv::testing {

namespace {

// Flattens message content to plain text. A string is returned as it is, an array has its
// non-empty parts joined by single newlines, and null or another kind of value gives an empty
// string. For example, parts "a", "" and "b" give "a\nb", with no blank line for the empty one.
std::string TextOf(const json::Value* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return content->as_string();
  std::string out;
  if (content->is_array())
    for (const json::Value& part : content->as_array()) {
      std::string t = part.is_string() ? part.as_string() : part.GetString("text");
      if (t.empty()) continue;
      if (!out.empty()) out += "\n";
      out += t;
    }
  return out;
}

// Joins with a blank line between entries, and an empty text adds no separator, so the result
// never starts or ends with a stray gap of its own making.
void AddText(std::string& to, const std::string& text) {
  if (text.empty()) return;
  if (!to.empty()) to += "\n\n";
  to += text;
}

// Chat completions carry call arguments as a JSON string inside the JSON. An empty string counts
// as an empty object, and text that does not decode is kept as a string value, so a test can still
// see what was sent.
json::Value ArgsFrom(const std::string& text) {
  auto v = json::Decode(text.empty() ? "{}" : text);
  return v.ok() ? *v : json::Value(text);
}

// Attaches a tool result to the call with the same id. The scan stops at the first match, and a
// result whose id matches no earlier call is dropped. The readers walk messages in order, so a
// call is already in the list when its result comes up.
void Answer(std::vector<ModelCall>& calls, const std::string& id, const std::string& result) {
  for (ModelCall& c : calls)
    if (c.id == id) {
      c.answered = true;
      c.result = result;
      return;
    }
}

// --- OpenAI chat completions -------------------------------------------

ModelTurn ReadChat(const json::Value& body) {
  ModelTurn t;
  // The whole body is kept because the answer writers later read the model name from it to echo it
  // back.
  t.body = body;
  // A missing or non-boolean "stream" leaves the default of false, which makes the writer answer
  // with one JSON document.
  if (const json::Value* s = body.Get("stream"); s != nullptr && s->is_bool()) t.stream = s->as_bool();
  if (const json::Value* tools = body.Get("tools"); tools != nullptr && tools->is_array())
    for (const json::Value& tool : tools->as_array()) {
      const json::Value* fn = tool.Get("function");
      // Tools without a "function" object have no name to offer here, so they appear neither in
      // the names nor in the descriptions.
      if (fn == nullptr) continue;
      t.tools.push_back(fn->GetString("name"));
      // The map is keyed by name, so if a name is offered twice the list holds it twice while the
      // last description wins.
      t.tool_descriptions[fn->GetString("name")] = fn->GetString("description");
    }
  if (const json::Value* msgs = body.Get("messages"); msgs != nullptr && msgs->is_array())
    for (const json::Value& m : msgs->as_array()) {
      const std::string role = m.GetString("role");
      // Both roles carry instructions, so they are merged into one system text in message order.
      // Marker checks on the system text therefore work whichever role the runtime uses.
      if (role == "system" || role == "developer") {
        AddText(t.system, TextOf(m.Get("content")));
      } else if (role == "user") {
        t.user.push_back(TextOf(m.Get("content")));
      } else if (role == "assistant") {
        if (const json::Value* calls = m.Get("tool_calls"); calls != nullptr && calls->is_array())
          for (const json::Value& c : calls->as_array()) {
            const json::Value* fn = c.Get("function");
            ModelCall call;
            call.id = c.GetString("id");
            // A call without a "function" object is still recorded, with an empty name, so that a
            // later tool message can be matched to its id.
            if (fn != nullptr) {
              call.name = fn->GetString("name");
              call.args = ArgsFrom(fn->GetString("arguments"));
            }
            t.calls.push_back(std::move(call));
          }
      } else if (role == "tool") {
        // In this API a tool result is a message of its own, tied to the assistant's call by
        // "tool_call_id".
        Answer(t.calls, m.GetString("tool_call_id"), TextOf(m.Get("content")));
      }
    }
  return t;
}

// Fixed counts that add up, 5 + 2 = 7, so a client comparing the total with its parts finds them
// consistent.
json::Value ChatUsage() {
  return json::Object{{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}};
}

// Writes a reply in the chat completions format, either whole or as a stream. n goes into both the
// completion id and the call id: the third answer gets "chatcmpl-standin-3" and "call_standin_3".
// Distinct call ids matter because ReadChat pairs results with calls by id when the conversation
// comes back.
StandinResponse AnswerChat(const ModelTurn& turn, const ModelReply& reply, int n) {
  StandinResponse r;
  const std::string id = "chatcmpl-standin-" + std::to_string(n);
  std::string model = turn.body.GetString("model");
  if (model.empty()) model = "standin";
  const bool tool = !reply.tool.empty();
  // The arguments are compacted into a string, as this API requires; ArgsFrom undoes that when the
  // runtime sends the call back in its next request.
  const json::Value call = json::Object{
      {"id", "call_standin_" + std::to_string(n)},
      {"type", "function"},
      {"function", json::Object{{"name", reply.tool}, {"arguments", json::Compact(reply.args)}}}};
  if (!turn.stream) {
    // The content is JSON null for a tool call, not an empty string, since the message then
    // carries "tool_calls" instead of text.
    json::Object message{{"role", "assistant"}, {"content", tool ? json::Value() : json::Value(reply.text)}};
    if (tool) message.Set("tool_calls", json::Array{call});
    r.body = json::Compact(json::Object{
        {"id", id},
        {"object", "chat.completion"},
        {"created", 1},
        {"model", model},
        {"choices", json::Array{json::Object{{"index", 0},
                                             {"message", std::move(message)},
                                             {"finish_reason", tool ? "tool_calls" : "stop"}}}},
        {"usage", ChatUsage()}});
    return r;
  }
  r.content_type = "text/event-stream";
  // Appends one server-sent event to the body. All chunks share the same id and model, which marks
  // them as pieces of one completion, and the blank line at the end closes the event.
  auto chunk = [&](json::Value delta, json::Value finish) {
    json::Object c{{"id", id},
                   {"object", "chat.completion.chunk"},
                   {"created", 1},
                   {"model", model},
                   {"choices", json::Array{json::Object{{"index", 0},
                                                        {"delta", std::move(delta)},
                                                        {"finish_reason", std::move(finish)}}}}};
    if (!finish.is_null()) c.Set("usage", ChatUsage());
    r.body += "data: " + json::Compact(json::Value(std::move(c))) + "\n\n";
  };
  if (tool) {
    // Streamed tool calls need an "index" that tells the client which call a delta belongs to. The
    // non-streamed form has no such field, so it is set on a copy.
    json::Value indexed = call;
    indexed.as_object().Set("index", 0);
    chunk(json::Object{{"role", "assistant"}, {"tool_calls", json::Array{indexed}}}, json::Value());
    // The call arrives complete in the first chunk; this one has an empty delta and just gives the
    // finish reason that tells the client to run the tool.
    chunk(json::Object{}, "tool_calls");
  } else {
    chunk(json::Object{{"role", "assistant"}, {"content", reply.text}}, json::Value());
    chunk(json::Object{}, "stop");
  }
  // The literal end marker of a chat completions stream. It is not JSON, so it is appended
  // directly instead of through chunk.
  r.body += "data: [DONE]\n\n";
  return r;
}

// --- Anthropic messages -------------------------------------------------

ModelTurn ReadMessages(const json::Value& body) {
  ModelTurn t;
  t.body = body;
  if (const json::Value* s = body.Get("stream"); s != nullptr && s->is_bool()) t.stream = s->as_bool();
  // Here the system text is a top-level field, a string or an array of text blocks, and not a
  // message with its own role.
  AddText(t.system, TextOf(body.Get("system")));
  if (const json::Value* tools = body.Get("tools"); tools != nullptr && tools->is_array())
    for (const json::Value& tool : tools->as_array()) {
      t.tools.push_back(tool.GetString("name"));
      t.tool_descriptions[tool.GetString("name")] = tool.GetString("description");
    }
  if (const json::Value* msgs = body.Get("messages"); msgs != nullptr && msgs->is_array())
    for (const json::Value& m : msgs->as_array()) {
      const json::Value* content = m.Get("content");
      // Content given as a bare string can hold no tool blocks, so it is either one user text or,
      // for another role, nothing to record.
      if (content != nullptr && content->is_string()) {
        if (m.GetString("role") == "user") t.user.push_back(content->as_string());
        continue;
      }
      if (content == nullptr || !content->is_array()) continue;
      // The text blocks of one message are collected into a single user entry, so the user list
      // has at most one entry per message.
      std::string user;
      for (const json::Value& block : content->as_array()) {
        const std::string type = block.GetString("type");
        if (type == "text" && m.GetString("role") == "user") {
          AddText(user, block.GetString("text"));
        } else if (type == "tool_use") {
          ModelCall call;
          call.id = block.GetString("id");
          call.name = block.GetString("name");
          // The input is already a JSON value in this API, so it is copied without decoding; a
          // call without "input" keeps a default value.
          if (const json::Value* in = block.Get("input")) call.args = *in;
          t.calls.push_back(std::move(call));
        } else if (type == "tool_result") {
          // Tool results travel as blocks inside a message, next to any text, and name their call
          // by "tool_use_id".
          Answer(t.calls, block.GetString("tool_use_id"), TextOf(block.Get("content")));
        }
      }
      // A message made up solely of tool results leaves no text behind, and adding an empty entry
      // would look like a user prompt.
      if (!user.empty()) t.user.push_back(user);
    }
  return t;
}

// The event name is written on its own line, and callers repeat it as "type" inside the data, as
// this API's streams do. Compact JSON keeps the data on one line; the blank line ends the event.
void SseEvent(std::string& out, const char* type, json::Value data) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += json::Compact(data);
  out += "\n\n";
}

// Writes a reply in the messages format. Unlike AnswerChat, it puts the call's arguments in as a
// JSON value, and the reason for stopping is "tool_use" or "end_turn". The same content block
// serves both forms: sent whole without streaming, or split into a start and a delta with it.
StandinResponse AnswerMessages(const ModelTurn& turn, const ModelReply& reply, int n) {
  StandinResponse r;
  std::string model = turn.body.GetString("model");
  if (model.empty()) model = "standin";
  const bool tool = !reply.tool.empty();
  const std::string id = "msg_standin_" + std::to_string(n);
  const json::Value usage = json::Object{{"input_tokens", 1}, {"output_tokens", 1}};
  json::Value block = tool ? json::Value(json::Object{{"type", "tool_use"},
                                                      {"id", "toolu_standin_" + std::to_string(n)},
                                                      {"name", reply.tool},
                                                      {"input", reply.args}})
                           : json::Value(json::Object{{"type", "text"}, {"text", reply.text}});
  const char* stop = tool ? "tool_use" : "end_turn";
  if (!turn.stream) {
    r.body = json::Compact(json::Object{{"id", id},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"model", model},
                                        {"content", json::Array{block}},
                                        {"stop_reason", stop},
                                        {"stop_sequence", nullptr},
                                        {"usage", usage}});
    return r;
  }
  r.content_type = "text/event-stream";
  // The opening event carries the message shell with empty content and a null stop reason; the
  // events that follow fill both in.
  SseEvent(r.body, "message_start",
           json::Object{{"type", "message_start"},
                        {"message", json::Object{{"id", id},
                                                 {"type", "message"},
                                                 {"role", "assistant"},
                                                 {"model", model},
                                                 {"content", json::Array{}},
                                                 {"stop_reason", nullptr},
                                                 {"stop_sequence", nullptr},
                                                 {"usage", usage}}}});
  // The block is announced empty and its content follows in the delta, because clients build the
  // block by appending. For arguments {"name":"x"}, the start has "input" {} and the delta's
  // "partial_json" is the text {"name":"x"}. Leaving the content in the start as well would give
  // it twice.
  json::Value start = block;
  json::Value delta;
  if (tool) {
    start.as_object().Set("input", json::Object{});
    delta = json::Object{{"type", "input_json_delta"}, {"partial_json", json::Compact(reply.args)}};
  } else {
    start.as_object().Set("text", "");
    delta = json::Object{{"type", "text_delta"}, {"text", reply.text}};
  }
  SseEvent(r.body, "content_block_start",
           json::Object{{"type", "content_block_start"}, {"index", 0}, {"content_block", start}});
  SseEvent(r.body, "content_block_delta",
           json::Object{{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
  SseEvent(r.body, "content_block_stop", json::Object{{"type", "content_block_stop"}, {"index", 0}});
  // The stop reason comes after the block is closed and before "message_stop"; a client learns
  // here whether it has a tool to run.
  SseEvent(r.body, "message_delta",
           json::Object{{"type", "message_delta"},
                        {"delta", json::Object{{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                        {"usage", json::Object{{"output_tokens", 1}}}});
  SseEvent(r.body, "message_stop", json::Object{{"type", "message_stop"}});
  return r;
}

// An empty needle counts as not found, although std::string::find would match it at 0. An unset
// marker therefore matches no request instead of all of them.
bool Has(const std::string& haystack, const std::string& needle) {
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

}  // namespace

bool ModelTurn::Offers(const std::string& tool) const {
  for (const std::string& t : tools)
    if (t == tool) return true;
  return false;
}

// Looks at what was given to the model, not at what the model produced: call arguments and tool
// names are not searched. Empty text is never mentioned, because of Has.
bool ModelTurn::Mentions(const std::string& text) const {
  if (Has(system, text)) return true;
  for (const std::string& u : user)
    if (Has(u, text)) return true;
  for (const ModelCall& c : calls)
    if (Has(c.result, text)) return true;
  for (const auto& [name, description] : tool_descriptions)
    if (Has(description, text)) return true;
  return false;
}

// Returns the first call with that name, answered or not. The pointer leads into this turn's own
// list, so it must not outlive the turn or a change to its calls.
const ModelCall* ModelTurn::CallOf(const std::string& tool) const {
  for (const ModelCall& c : calls)
    if (c.name == tool) return &c;
  return nullptr;
}

// Leaves tool empty, which is how the answer writers recognise a text reply.
ModelReply ModelReply::Text(std::string text) {
  ModelReply r;
  r.text = std::move(text);
  return r;
}

// The tool name must not be empty, or the writers would send the reply as an empty text.
ModelReply ModelReply::Call(std::string tool, json::Value args) {
  ModelReply r;
  r.tool = std::move(tool);
  r.args = std::move(args);
  return r;
}

// The shape is a function-local static because ModelStandin and RuntimeRow keep a reference or
// pointer to it, which has to stay valid for as long as they are used.
const ModelApiShape& ChatCompletionsApi() {
  static const ModelApiShape shape{"chat-completions", "/v1/chat/completions", ReadChat, AnswerChat};
  return shape;
}

const ModelApiShape& MessagesApi() {
  static const ModelApiShape shape{"messages", "/v1/messages", ReadMessages, AnswerMessages};
  return shape;
}

ModelStandin::ModelStandin(const ModelApiShape& api, ModelPlay play)
    : api_(api), play_(std::move(play)) {
  // The counter and mutex are held by shared_ptr so that the handler lambda can be copied, which
  // std::function requires and a mutex held by value would prevent. The lambda also captures this,
  // so the object must stay in place while the server exists. server_ is declared last in the
  // class and is thus destroyed before the play and the API reference the handler uses.
  auto n = std::make_shared<int>(0);
  auto mu = std::make_shared<std::mutex>();
  server_ = std::make_unique<RegistryStandin>(
      [this, n, mu](const StandinRequest& req) {
        StandinResponse resp;
        // Requests for another method or path get a 404 and do not use up an answer number.
        if (req.method != "POST" || req.path != api_.path) {
          resp.status = 404;
          resp.body = "{\"error\":{\"message\":\"not found\"}}";
          return resp;
        }
        auto body = json::Decode(req.body);
        if (!body.ok() || !body->is_object()) {
          resp.status = 400;
          resp.body = "{\"error\":{\"message\":\"not JSON\"}}";
          return resp;
        }
        int at = 0;
        {
          // The lock covers just the numbering, so the first valid request gets 1 and no two get
          // the same number. The play runs after the lock is released, and a play with state of
          // its own cannot rely on it.
          std::lock_guard<std::mutex> lock(*mu);
          at = ++*n;
        }
        // An exception from the reader, the play or the writer becomes a 400 with its message, so
        // the failure reaches the program as an API error and does not escape the handler.
        try {
          const ModelTurn turn = api_.read(*body);
          return api_.answer(turn, play_(turn), at);
        } catch (const std::exception& e) {
          resp.status = 400;
          resp.body = json::Compact(json::Object{{"error", json::Object{{"message", e.what()}}}});
          return resp;
        }
      },
      1000, std::chrono::seconds(900));
}

// Parses the recorded requests again instead of storing turns in the handler. The filters are the
// same as the handler's, so 404s and bodies that are not JSON objects are left out, while a
// request whose play threw is still included.
std::vector<ModelTurn> ModelStandin::Turns() const {
  std::vector<ModelTurn> out;
  for (const StandinRequest& r : server_->requests()) {
    if (r.method != "POST" || r.path != api_.path) continue;
    auto body = json::Decode(r.body);
    if (body.ok() && body->is_object()) out.push_back(api_.read(*body));
  }
  return out;
}

// Pairs backquotes from left to right and tests each span in turn. In "Use `ls`, then `kit helper
// run`" with needle "helper", the span "ls" fails, the search resumes after its closing quote, and
// "kit helper run" is returned. A backquote without a partner ends the search with an empty
// string.
std::string QuotedCommand(const std::string& text, const std::string& needle) {
  size_t at = 0;
  while (true) {
    const size_t open = text.find('`', at);
    if (open == std::string::npos) return {};
    const size_t close = text.find('`', open + 1);
    if (close == std::string::npos) return {};
    std::string span = text.substr(open + 1, close - open - 1);
    if (span.find(needle) != std::string::npos) return span;
    at = close + 1;
  }
}

// A runtime that tells its model where a skill's relative paths start
// ("Base directory for this skill: <dir>") gets a model that starts there,
// as a model following the instruction would.
static std::string ResolvedAsTold(const std::string& skill_result, const std::string& command) {
  // For a result with the line "Base directory for this skill: /h/s" and the command "bin/x", the
  // outcome is "cd '/h/s' && bin/x". Without such a line the command is returned unchanged.
  static const std::string kBase = "Base directory for this skill: ";
  const size_t at = skill_result.find(kBase);
  if (at == std::string::npos) return command;
  const size_t from = at + kBase.size();
  // The folder runs to the end of its line. If no newline follows, the length comes out larger
  // than what is left, and substr stops at the end of the text.
  const std::string dir = skill_result.substr(from, skill_result.find('\n', from) - from);
  return "cd '" + dir + "' && " + command;
}

ModelPlay FollowKit(const RuntimeTools& tools, KitScript script) {
  // The tools and script are captured by copy, so the play can outlive the caller's objects. As it
  // keeps no state between requests, a repeated request gets the same reply.
  return [tools, script](const ModelTurn& turn) -> ModelReply {
    // Tested before the agent marker, so a request without tools is answered "title" even if its
    // system text holds the marker.
    if (turn.tools.empty()) return ModelReply::Text("title");
    // The agent's own conversation does not contain the main one's calls, so without this early
    // answer it would start the steps from the beginning and could spawn an agent again.
    if (!script.agent_marker.empty() && Has(turn.system, script.agent_marker))
      return ModelReply::Text(script.agent_answer);
    // The steps in order; a step is done once its call is in the
    // conversation, so each request is answered from what it carries.
    if (!script.skill.empty() && turn.CallOf(tools.skill) == nullptr) {
      if (!turn.Offers(tools.skill)) return ModelReply::Text("no skill tool offered");
      return ModelReply::Call(tools.skill, tools.skill_args(script.skill));
    }
    if (!script.helper_needle.empty() && turn.CallOf(tools.shell) == nullptr) {
      // The command is taken from the skill tool's result in the conversation, so it reflects what
      // the runtime really delivered. With no skill call, or no result yet, it is empty and the
      // play ends with a text.
      const ModelCall* loaded = turn.CallOf(tools.skill);
      const std::string command =
          loaded != nullptr ? QuotedCommand(loaded->result, script.helper_needle) : std::string();
      if (command.empty()) return ModelReply::Text("the skill gives no helper command");
      if (!turn.Offers(tools.shell)) return ModelReply::Text("no shell tool offered");
      // loaded cannot be null here, since a missing skill call leaves the command empty and has
      // already returned above.
      return ModelReply::Call(tools.shell, tools.shell_args(ResolvedAsTold(loaded->result, command)));
    }
    if (!script.agent.empty() && turn.CallOf(tools.agent) == nullptr) {
      if (!turn.Offers(tools.agent)) return ModelReply::Text("no agent tool offered");
      return ModelReply::Call(tools.agent, tools.agent_args(script.agent, script.agent_prompt));
    }
    if (!script.mcp_tool.empty()) {
      // The name is built first because the offered tools and recorded calls use the runtime's
      // combined form; in OpenCodeRow, server "kit" and tool "ping" become "kit_ping".
      const std::string name = tools.mcp_tool(script.mcp_server, script.mcp_tool);
      if (turn.CallOf(name) == nullptr) {
        if (!turn.Offers(name)) return ModelReply::Text("no MCP tool " + name + " offered");
        return ModelReply::Call(name, script.mcp_args);
      }
    }
    // Reached once each step the script asks for has its call in the conversation; a script with
    // no steps gets here on its first request with tools.
    return ModelReply::Text(script.final_answer);
  };
}

// An empty marker matches nothing, so all turns that offer tools then count as the main
// conversation, and AgentTurns returns none.
std::vector<ModelTurn> RuntimeSession::MainTurns(const std::string& agent_marker) const {
  std::vector<ModelTurn> out;
  for (const ModelTurn& t : turns)
    if (!t.tools.empty() && !(Has(t.system, agent_marker))) out.push_back(t);
  return out;
}

std::vector<ModelTurn> RuntimeSession::AgentTurns(const std::string& agent_marker) const {
  std::vector<ModelTurn> out;
  for (const ModelTurn& t : turns)
    if (Has(t.system, agent_marker)) out.push_back(t);
  return out;
}

bool RuntimeSession::ModelSaw(const std::string& text) const {
  for (const ModelTurn& t : turns)
    if (t.Mentions(text)) return true;
  return false;
}

namespace {

RunOptions OptionsFor(const RuntimeRow& row, const SessionSetup& setup) {
  RunOptions opts;
  opts.program = setup.program;
  opts.cwd = setup.cwd;
  opts.timeout_seconds = setup.timeout_seconds;
  // Later entries win: the row's environment comes first, the setup's entries override it, and PWD
  // is set last so that it agrees with the working folder whatever the others said. A PATH in the
  // setup therefore replaces the one the row built.
  opts.env = row.env(setup);
  for (const auto& [k, v] : setup.env) opts.env[k] = v;
  // As a shell's cd would: some runtimes take their folder from PWD.
  opts.env["PWD"] = setup.cwd;
  return opts;
}

}  // namespace

RuntimeSession RunRuntimeSession(const RuntimeRow& row, SessionSetup setup, ModelPlay play) {
  ModelStandin standin(*row.api, std::move(play));
  setup.api_url = standin.url();
  RuntimeSession s;
  s.run = RunZv(setup.home, row.args(setup), OptionsFor(row, setup));
  s.turns = standin.Turns();
  return s;
}

RunResult RunRuntimeCommand(const RuntimeRow& row, const SessionSetup& setup,
                            const std::vector<std::string>& args) {
  return RunZv(setup.home, args, OptionsFor(row, setup));
}

// Unset and set-but-empty both give an empty string, so callers have one case to test for.
std::string PinnedOpenCodeProgram() {
  const char* bin = std::getenv("ZV_TEST_OPENCODE");
  return bin != nullptr && *bin != '\0' ? bin : "";
}

namespace {

// A folder with an rg program to put first on PATH: none when PATH has one;
// else the one the pinned Codex carries beside the pinned OpenCode.
std::string RipgrepFolder(const std::string& program) {
  namespace fs = std::filesystem;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t at = 0;
  // Walks the entries between colons. The last entry ends at the string's end, which moves at one
  // past it and stops the loop. Empty entries, as in "/a::/b", are skipped, because they would
  // otherwise test "/rg" at the root.
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && ::access((dir + "/rg").c_str(), X_OK) == 0) return {};
    at = end + 1;
  }
  std::error_code ec;
  // Three steps up from the program: "/x/node_modules/p/bin/opencode" leads to "/x/node_modules",
  // the folder where the neighbouring package is looked up.
  const fs::path modules = fs::path(program).parent_path().parent_path().parent_path();
  const fs::path vendored =
      modules / "@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex-path";
  // With the error_code form a failed lookup counts as absent instead of throwing, and PATH is
  // then left as it is.
  if (fs::exists(vendored / "rg", ec)) return vendored.string();
  return {};
}

}  // namespace

const RuntimeRow& OpenCodeRow() {
  // Built once, on first use. The lambdas stored in the row capture nothing and take their values
  // from the setup passed in, so one row can serve many sessions.
  static const RuntimeRow row = [] {
    RuntimeRow r;
    r.runtime = "opencode";
    r.api = &ChatCompletionsApi();
    r.tools.skill = "skill";
    r.tools.skill_args = [](const std::string& name) { return json::Value(json::Object{{"name", name}}); };
    r.tools.shell = "bash";
    r.tools.shell_args = [](const std::string& command) {
      return json::Value(json::Object{{"command", command}, {"description", "run the skill helper"}});
    };
    r.tools.agent = "task";
    r.tools.agent_args = [](const std::string& agent, const std::string& prompt) {
      return json::Value(json::Object{
          {"description", "ask " + agent}, {"prompt", prompt}, {"subagent_type", agent}});
    };
    // OpenCode names an MCP tool <server>_<tool>.
    r.tools.mcp_tool = [](const std::string& server, const std::string& tool) {
      return server + "_" + tool;
    };
    r.args = [](const SessionSetup& s) {
      // "standin/standin-model" is provider key, slash, model key, and both must match the keys in
      // the configuration built below. The prompt goes last as a single argument, so its spaces
      // need no quoting.
      return std::vector<std::string>{"run", "--format", "json", "--model", "standin/standin-model",
                                      s.prompt};
    };
    r.env = [](const SessionSetup& s) {
      // OpenCode's skill tool lists a skill's files with ripgrep, which it
      // would download when none is on PATH.
      std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
      // The folder goes in front of the existing PATH, so the other programs the runtime and the
      // helper command need are still found.
      if (const std::string rg = RipgrepFolder(s.program); !rg.empty()) path = rg + ":" + path;
      // "/v1" is added here because the provider appends "/chat/completions" to its base URL,
      // which together give the path ChatCompletionsApi expects. "tool_call" declares that the
      // model can use tools, which the kit's steps depend on.
      const json::Value config = json::Object{
          {"provider",
           json::Object{{"standin",
                         json::Object{{"npm", "@ai-sdk/openai-compatible"},
                                      {"name", "Stand-in"},
                                      {"options", json::Object{{"baseURL", s.api_url + "/v1"},
                                                               {"apiKey", "standin-key"}}},
                                      {"models", json::Object{{"standin-model",
                                                               json::Object{{"name", "Stand-in"},
                                                                            {"tool_call", true}}}}}}}}},
          {"autoupdate", false},
          {"share", "disabled"}};
      return std::map<std::string, std::string>{
          {"OPENCODE_CONFIG_CONTENT", json::Compact(config)},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
          {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
          {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
          // OpenCode installs its plugin package into every config folder
          // with plugins, and waits for npm's retries; offline, at a closed
          // port and without retries that fails at once.
          {"npm_config_registry", "http://127.0.0.1:9/"},
          {"npm_config_offline", "true"},
          {"npm_config_fetch_retries", "0"},
          {"PATH", path},
      };
    };
    return r;
  }();
  return row;
}

}  // namespace zv::testing
