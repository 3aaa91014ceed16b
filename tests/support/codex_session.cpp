/*
 * Plays the model's side of a codex session over loopback HTTP and reads back what the program
 * sent. The server handler answers each POST to /v1/responses with a stream of three events, the
 * middle one being either a tool call or the closing text. NextSession must come before the run it
 * describes, because it sets both the commands the handler hands out and the index from which the
 * readers take the server's kept requests. CodexStandinConfig and RunCodexSession have to agree on
 * the ZV_STANDIN_KEY variable.
 */
#include "support/codex_session.h"

#include <utility>

namespace zv::testing {

namespace {

// The blank line ends a server-sent event, so the data has to fit on its one line.
void Event(std::string& out, const json::Value& data) {
  out += "event: " + data.GetString("type") + "\ndata: " + json::Compact(data) + "\n\n";
}

// Whether the request carries the output of a tool call: the call the
// first answer asked for has run.
bool HasToolOutput(const json::Value& request) {
  const json::Value* input = request.Get("input");
  if (input == nullptr || !input->is_array()) return false;
  for (const json::Value& item : input->as_array()) {
    const std::string type = item.GetString("type");
    if (type == "custom_tool_call_output" || type == "function_call_output") return true;
  }
  return false;
}

// The code-mode script that runs each command and hands its result back.
std::string ExecScript(const std::vector<std::string>& commands) {
  // The command "ls" gives text(JSON.stringify(await tools.exec_command({cmd: "ls"}))); and each
  // await finishes before the next command starts.
  std::string js;
  for (const std::string& c : commands)
    js += "text(JSON.stringify(await tools.exec_command({cmd: " + json::Quote(c) + "})));\n";
  return js;
}

// A decode failure becomes a default json::Value, so callers have no error to handle.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  return v.ok() ? *v : json::Value();
}

}  // namespace

CodexModelStandin::CodexModelStandin() {
  server_ = std::make_unique<RegistryStandin>([this](const StandinRequest& req) {
    StandinResponse resp;
    if (req.method != "POST" || req.path != "/v1/responses") {
      resp.status = 404;
      return resp;
    }
    const json::Value request = Parse(req.body);
    resp.content_type = "text/event-stream";
    Event(resp.body, Parse(R"({"type":"response.created","response":{"id":"r1"}})"));
    std::vector<std::string> commands;
    {
      // Works on a copy, so the lock is not held while the answer is built.
      std::lock_guard<std::mutex> lock(mu_);
      commands = commands_;
    }
    json::Value item;
    // The request itself decides, not a counter: the first one has no tool output and gets the
    // call, the next carries custom_tool_call_output and gets "done". A first request sent twice
    // gets the same call twice.
    if (!commands.empty() && !HasToolOutput(request)) {
      json::Object call;
      call.Append("type", json::Value("custom_tool_call"));
      call.Append("id", json::Value("ct1"));
      call.Append("call_id", json::Value("call1"));
      call.Append("name", json::Value("exec"));
      call.Append("input", json::Value(ExecScript(commands)));
      item = json::Value(std::move(call));
    } else {
      item = Parse(
          R"({"type":"message","role":"assistant","id":"m1","content":[{"type":"output_text","text":"done"}]})");
    }
    json::Object done;
    done.Append("type", json::Value("response.output_item.done"));
    done.Append("item", std::move(item));
    Event(resp.body, json::Value(std::move(done)));
    Event(resp.body,
          Parse(R"({"type":"response.completed","response":{"id":"r1","usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}}})"));
    return resp;
  });
}

void CodexModelStandin::NextSession(std::vector<std::string> commands) {
  std::lock_guard<std::mutex> lock(mu_);
  commands_ = std::move(commands);
  // Counts requests of every path, so it indexes the server's unfiltered list: with 3 kept so far,
  // the next session starts at index 3.
  from_ = server_->requests().size();
}

std::vector<std::string> CodexModelStandin::RequestBodies() const {
  size_t from = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    from = from_;
  }
  std::vector<std::string> out;
  const auto requests = server_->requests();
  // The path filter comes after the slice, because from counts the other paths too.
  for (size_t i = from; i < requests.size(); ++i)
    if (requests[i].path == "/v1/responses") out.push_back(requests[i].body);
  return out;
}

std::string CodexModelStandin::OfferedText() const {
  std::string out;
  for (const std::string& body : RequestBodies()) {
    const json::Value doc = Parse(body);
    for (const char* key : {"tools", "input"})
      if (const json::Value* v = doc.Get(key)) out += json::Encode(*v) + "\n";
  }
  return out;
}

std::string CodexModelStandin::ToolOutputs() const {
  std::string out;
  for (const std::string& body : RequestBodies()) {
    const json::Value doc = Parse(body);
    const json::Value* input = doc.Get("input");
    if (input == nullptr || !input->is_array()) continue;
    for (const json::Value& item : input->as_array()) {
      const std::string type = item.GetString("type");
      if (type != "custom_tool_call_output" && type != "function_call_output") continue;
      if (const json::Value* o = item.Get("output")) out += json::Encode(*o) + "\n";
    }
  }
  return out;
}

std::string CodexStandinConfig(const std::string& api_url) {
  return "model = \"gpt-6.2-sol\"\nmodel_provider = \"standin\"\n\n[model_providers.standin]\n"
         "name = \"standin\"\nbase_url = \"" +
         api_url + "/v1\"\nwire_api = \"responses\"\nenv_key = \"ZV_STANDIN_KEY\"\n";
}

RunResult RunCodexSession(const CodexSessionOptions& opts) {
  RunOptions run;
  run.program = opts.program;
  run.cwd = opts.cwd;
  run.env = opts.env;
  // Set after the copy of opts.env so that it wins over an entry of the same name; env_key in
  // CodexStandinConfig names this variable.
  run.env["ZV_STANDIN_KEY"] = "test";
  run.timeout_seconds = opts.timeout_seconds;
  std::vector<std::string> args = {"exec", "--strict-config", "--skip-git-repo-check",
                                   "--dangerously-bypass-approvals-and-sandbox"};
  if (opts.bypass_hook_trust) args.push_back("--dangerously-bypass-hook-trust");
  args.push_back("hi");
  return RunZv(opts.home, args, run);
}

}  // namespace zv::testing
