/*
 * Reads newline-ended JSON-RPC messages from a descriptor, answers short requests on the reading
 * thread and runs tool calls on threads of their own. Serve cuts the input into lines for
 * HandleLine, which decodes, dispatches by method and, for tools/call, checks the arguments,
 * registers the call in Calls and starts its thread. The reader and the call threads share Calls:
 * the table of running calls, the cancelled ids and the write lock behind Send. Add tools before
 * handling messages, because a running call keeps a pointer into the tool list, and keep the
 * writer alive until WaitCalls has returned.
 */
#include "platform/mcpstdio/mcpstdio.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zv::mcpstdio {
namespace {

// A message longer than this is refused unread rather than held in memory.
constexpr size_t kMaxLine = 64u << 20;

json::Value ErrorObject(int code, const std::string& message) {
  json::Object e;
  e.Set("code", json::Value(static_cast<long long>(code)));
  e.Set("message", json::Value(message));
  return json::Value(std::move(e));
}

// A non-null error wins over result; with both null the answer carries an empty result object. The
// newline ends the message, as the transport is one message per line.
std::string ResponseLine(const json::Value& id, const json::Value* result, const json::Value* error) {
  json::Object m;
  m.Set("jsonrpc", json::Value("2.0"));
  m.Set("id", id);
  if (error) {
    m.Set("error", *error);
  } else {
    m.Set("result", result ? *result : json::Value(json::Object{}));
  }
  return json::Compact(json::Value(std::move(m))) + "\n";
}

json::EncodeOptions CompactNoEscape() {
  json::EncodeOptions o;
  o.escape_html = false;
  o.escape_line_separators = false;
  return o;
}

// Text leaves the switch and shares the final return, which also covers a value outside the enum.
const char* TypeName(PropertyType t) {
  switch (t) {
    case PropertyType::Boolean: return "boolean";
    case PropertyType::Integer: return "integer";
    case PropertyType::TextList: return "array";
    case PropertyType::Text: break;
  }
  return "string";
}

// Returns an empty string when v fits, otherwise the error text. Absent and null members are
// sorted out by CheckArguments before this is called.
std::string Fits(const Property& p, const json::Value& v) {
  switch (p.Type) {
    case PropertyType::Text:
      if (!v.is_string()) return fmt::format("argument \"{}\" must be a string", p.Name);
      return "";
    case PropertyType::Boolean:
      if (!v.is_bool()) return fmt::format("argument \"{}\" must be a boolean", p.Name);
      return "";
    case PropertyType::Integer: {
      int64_t n = 0;
      // Being a number is not enough: it must also convert to int64_t.
      if (!v.is_number() || !v.GetInt64(&n)) return fmt::format("argument \"{}\" must be an integer", p.Name);
      return "";
    }
    case PropertyType::TextList:
      if (!v.is_array()) return fmt::format("argument \"{}\" must be an array of strings", p.Name);
      for (const json::Value& e : v.as_array())
        if (!e.is_string()) return fmt::format("argument \"{}\" must be an array of strings", p.Name);
      return "";
  }
  return "";
}

// The response line of a call, laid out by hand so that the structured
// content goes out as the bytes the tool made, not decoded and encoded again.
std::string CallResponseLine(const json::Value& id, const CallResult& r) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + json::Compact(id) + ",\"result\":";
  out += CallResultJSON(r);
  out += "}\n";
  return out;
}

}  // namespace

// Counting starts at 1, which leaves 0 free to mean a call without a connection. The atomic
// increment lets several threads draw numbers without getting the same one.
uint64_t NewSession() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// Builds the object by hand in a fixed order. A result with just the text ok gives
// {"content":[{"type":"text","text":"ok"}],"isError":false}. The first block is written even when
// Text is empty, so content is never an empty array.
std::string CallResultJSON(const CallResult& r) {
  std::string out = "{\"content\":[";
  auto block = [&out](const std::string& text, bool first) {
    if (!first) out += ',';
    out += "{\"type\":\"text\",\"text\":";
    json::AppendQuote(&out, text, false);
    out += '}';
  };
  block(r.Text, true);
  for (const std::string& t : r.MoreText) block(t, false);
  out += ']';
  // Pasted in without a check, so the tool must supply valid JSON with no raw line break; a break
  // would split the answer into two messages.
  if (!r.StructuredJSON.empty()) out += ",\"structuredContent\":" + r.StructuredJSON;
  out += r.IsError ? ",\"isError\":true" : ",\"isError\":false";
  if (r.Meta) out += ",\"_meta\":" + json::Encode(json::Value(*r.Meta), CompactNoEscape());
  out += '}';
  return out;
}

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> kVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};
  return kVersions;
}

// State shared between the reading thread and the call threads. mu guards running, cancelled and
// threads; write_mu guards output alone, so a slow write does not hold up registering or ending a
// call. No path here holds both at once.
struct Server::Calls {
  std::mutex mu;
  std::mutex write_mu;
  std::map<std::string, std::function<void()>> running;  // request id (JSON) -> cancel
  std::set<std::string> cancelled;
  std::vector<std::thread> threads;

  // Writes the whole line under one lock, so answers from different threads cannot mix within a
  // line. The write's result is dropped.
  void Send(io::Writer& out, const std::string& line) {
    std::lock_guard<std::mutex> lock(write_mu);
    (void)out.Write(line);
  }
};

Server::Server(std::string name, std::string version)
    : name_(std::move(name)),
      version_(std::move(version)),
      session_(NewSession()),
      calls_(std::make_unique<Calls>()) {}

// The call threads use this object and calls_, and destroying a joinable std::thread ends the
// process, so they are joined first.
Server::~Server() { WaitCalls(); }

void Server::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

// A tool without properties gives {"type":"object","properties":{}}; the required list is left out
// when it would be empty.
json::Value InputSchema(const Tool& tool) {
  json::Object props;
  json::Array required;
  for (const TextProperty& p : tool.Properties) {
    json::Object prop;
    prop.Set("type", json::Value(TypeName(p.Type)));
    if (p.Type == PropertyType::TextList) {
      json::Object items;
      items.Set("type", json::Value("string"));
      prop.Set("items", json::Value(std::move(items)));
    }
    if (!p.Description.empty()) prop.Set("description", json::Value(p.Description));
    props.Set(p.Name, json::Value(std::move(prop)));
    if (p.Required) required.emplace_back(p.Name);
  }
  json::Object schema;
  schema.Set("type", json::Value("object"));
  schema.Set("properties", json::Value(std::move(props)));
  if (!required.empty()) schema.Set("required", json::Value(std::move(required)));
  return json::Value(std::move(schema));
}

// Reports the first misfit in the order of the tool's properties. Null arguments count as an
// object without members, so they pass when nothing is required. Members the tool does not declare
// are not reported.
std::string CheckArguments(const Tool& tool, const json::Value& args) {
  if (!args.is_null() && !args.is_object()) return "arguments must be an object";
  for (const TextProperty& p : tool.Properties) {
    const json::Value* v = args.is_object() ? args.as_object().Find(p.Name) : nullptr;
    if (!v || v->is_null()) {
      if (p.Required) return fmt::format("missing required argument \"{}\"", p.Name);
      continue;
    }
    if (std::string bad = Fits(p, *v); !bad.empty()) return bad;
  }
  return "";
}

// Takes the threads out under the lock but joins them without it: a call thread needs mu to sign
// off, so joining while holding mu would deadlock. Calls of every session on this server are
// waited for.
void Server::WaitCalls() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(calls_->mu);
    threads.swap(calls_->threads);
  }
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

void Server::HandleLine(const ctx::Context& ctx, std::string_view line, io::Writer& out) {
  HandleLine(ctx, line, out, session_);
}

void Server::HandleLine(const ctx::Context& ctx, std::string_view line, io::Writer& out, uint64_t session) {
  Result<json::Value> msg = json::Decode(line);
  if (!msg.ok()) {
    // The request's id could not be read, so the answer carries a null id.
    json::Value err = ErrorObject(kParseError, "parse error: " + msg.error().Message());
    calls_->Send(out, ResponseLine(json::Value(), nullptr, &err));
    return;
  }
  if (!msg->is_object()) {
    json::Value err = ErrorObject(kInvalidRequest, "a message must be an object");
    calls_->Send(out, ResponseLine(json::Value(), nullptr, &err));
    return;
  }
  const json::Value* id = msg->Get("id");
  const json::Value* method = msg->Get("method");
  const json::Value* params = msg->Get("params");
  if (!method || !method->is_string()) {
    // A response to nothing this server asked, or a malformed request.
    if (id) {
      json::Value err = ErrorObject(kInvalidRequest, "missing method");
      calls_->Send(out, ResponseLine(*id, nullptr, &err));
    }
    return;
  }
  const std::string& m = method->as_string();
  // A message without an id is a notification, and it gets no answer, not even for an unknown
  // method.
  if (!id) {
    if (m == "notifications/cancelled" && params && params->is_object()) {
      if (const json::Value* rid = params->Get("requestId")) {
        // Compact JSON keeps the number 1 and the string "1" apart, and matches the key that
        // tools/call registers.
        const std::string key = json::Compact(*rid);
        std::lock_guard<std::mutex> lock(calls_->mu);
        auto it = calls_->running.find(key);
        // An id that is not running is ignored, so a late cancel leaves no mark behind. The mark
        // is set before the cancel function runs, and mu keeps the entry from being erased
        // meanwhile.
        if (it != calls_->running.end()) {
          calls_->cancelled.insert(key);
          it->second();
        }
      }
    }
    return;  // other notifications need nothing
  }
  if (m == "initialize") {
    // Starts from the newest revision and switches to the asked one if it is in the list:
    // 2024-11-05 is echoed back, an unlisted or missing version gets 2025-06-18.
    std::string version = SupportedProtocolVersions().front();
    if (params && params->is_object()) {
      const std::string asked = params->GetString("protocolVersion");
      for (const std::string& v : SupportedProtocolVersions())
        if (v == asked) version = asked;
    }
    json::Object tools_cap;
    tools_cap.Set("listChanged", json::Value(false));
    json::Object caps;
    caps.Set("tools", json::Value(std::move(tools_cap)));
    json::Object info;
    info.Set("name", json::Value(name_));
    info.Set("version", json::Value(version_));
    json::Object res;
    res.Set("protocolVersion", json::Value(version));
    res.Set("capabilities", json::Value(std::move(caps)));
    res.Set("serverInfo", json::Value(std::move(info)));
    json::Value v(std::move(res));
    calls_->Send(out, ResponseLine(*id, &v, nullptr));
    return;
  }
  if (m == "ping") {
    json::Value v(json::Object{});
    calls_->Send(out, ResponseLine(*id, &v, nullptr));
    return;
  }
  if (m == "tools/list") {
    json::Array list;
    for (const Tool& t : tools_) {
      json::Object o;
      o.Set("name", json::Value(t.Name));
      if (!t.Title.empty()) o.Set("title", json::Value(t.Title));
      o.Set("description", json::Value(t.Description));
      o.Set("inputSchema", InputSchema(t));
      if (t.Annotations) {
        json::Object a;
        if (!t.Annotations->Title.empty()) a.Set("title", json::Value(t.Annotations->Title));
        a.Set("readOnlyHint", json::Value(t.Annotations->ReadOnly));
        a.Set("idempotentHint", json::Value(t.Annotations->Idempotent));
        a.Set("destructiveHint", json::Value(t.Annotations->Destructive));
        a.Set("openWorldHint", json::Value(t.Annotations->OpenWorld));
        o.Set("annotations", json::Value(std::move(a)));
      }
      list.emplace_back(std::move(o));
    }
    json::Object res;
    res.Set("tools", json::Value(std::move(list)));
    json::Value v(std::move(res));
    calls_->Send(out, ResponseLine(*id, &v, nullptr));
    return;
  }
  if (m != "tools/call") {
    json::Value err = ErrorObject(kMethodNotFound, "method not found: " + m);
    calls_->Send(out, ResponseLine(*id, nullptr, &err));
    return;
  }
  const std::string name = params && params->is_object() ? params->GetString("name") : "";
  const Tool* tool = nullptr;
  // The loop does not stop at a match, so among tools of the same name the last one added is
  // called.
  for (const Tool& t : tools_)
    if (t.Name == name) tool = &t;
  if (!tool) {
    json::Value err = ErrorObject(kInvalidParams, fmt::format("unknown tool \"{}\"", name));
    calls_->Send(out, ResponseLine(*id, nullptr, &err));
    return;
  }
  json::Value args = params->Get("arguments") ? *params->Get("arguments") : json::Value();
  // Misfitting arguments are answered as a tool result with isError set, not as a JSON-RPC error
  // as for an unknown tool.
  if (std::string bad = CheckArguments(*tool, args); !bad.empty()) {
    calls_->Send(out, CallResponseLine(*id, CallResult{"invalid arguments: " + bad, true}));
    return;
  }
  const std::string key = json::Compact(*id);
  ctx::Cancellable call = ctx::WithCancel(ctx);
  json::Value rid = *id;
  json::Object arg_obj = args.is_object() ? args.as_object() : json::Object{};
  // Held until the thread is stored. A call that finishes at once must wait for mu before it
  // erases its entry, so the erase cannot come before the registration.
  std::lock_guard<std::mutex> lock(calls_->mu);
  calls_->running[key] = call.cancel;
  // Absent arguments count as 2 bytes, the length of the {} that the handler is given in their
  // place.
  const size_t arg_bytes = args.is_null() ? 2 : json::Encode(args, CompactNoEscape()).size();
  // The thread gets its own copies of the id, key and arguments, since the message they came from
  // is gone once HandleLine returns. tool and out stay references to outside objects.
  calls_->threads.emplace_back([this, tool, call, rid, key, arg_obj = std::move(arg_obj), arg_bytes, session, &out]() {
    CallResult r = tool->Invoke ? tool->Invoke(CallInfo{call.ctx, arg_obj, arg_bytes, session})
                                : tool->Handler(call.ctx, arg_obj);
    bool dropped = false;
    {
      std::lock_guard<std::mutex> l(calls_->mu);
      calls_->running.erase(key);
      // Erasing the entry and reading the mark under one lock settles the race with a cancel: it
      // either marked the call before this point, or finds no entry and the answer goes out.
      dropped = calls_->cancelled.erase(key) > 0;
    }
    call.cancel();
    // A call the client cancelled gets no answer: it no longer waits for one.
    if (dropped) return;
    calls_->Send(out, CallResponseLine(rid, r));
  });
}

// Returns an empty Status when the input or the context ends; a failing poll or read is returned
// as an error, after the same shutdown steps.
Status Server::Serve(const ctx::Context& ctx, int in_fd, io::Writer& out) {
  ctx::Cancellable session = ctx::WithCancel(ctx);
  const uint64_t session_id = NewSession();
  std::string buf;
  bool skipping = false;  // inside an over-long line
  Status result;
  char chunk[64 * 1024];
  while (!session.ctx.Done()) {
    pollfd p{in_fd, POLLIN, 0};
    // The 50 ms limit makes the loop look at the context again even when no input comes.
    int ready = ::poll(&p, 1, 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = Errorf("mcp server: poll input: {}", std::strerror(errno));
      break;
    }
    if (ready == 0) continue;
    // The poll events are not inspected: read itself tells data, end of input (0) and errors
    // apart.
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = Errorf("mcp server: read input: {}", std::strerror(errno));
      break;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // This newline ends the over-long line, so its tail is thrown away and the next line is
      // handled normally.
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!line.empty()) HandleLine(session.ctx, line, out, session_id);
    }
    buf.erase(0, start);
    // Complete lines are already gone from buf, so this measures one unfinished line. The error is
    // sent once per such line, and later chunks of it are dropped as they reach the limit or its
    // newline.
    if (buf.size() > kMaxLine) {
      if (!skipping) {
        json::Value err = ErrorObject(kParseError, "message exceeds the size limit");
        calls_->Send(out, ResponseLine(json::Value(), nullptr, &err));
      }
      skipping = true;
      buf.clear();
    }
  }
  // A last message without a newline is still handled, unless it is the tail of an over-long line
  // or the context has ended.
  if (!skipping && !buf.empty() && !session.ctx.Done()) HandleLine(session.ctx, buf, out, session_id);
  if (on_input_end_) on_input_end_();
  // The session is over: nobody waits for the calls still running.
  session.cancel();
  WaitCalls();
  return result;
}

}  // namespace zv::mcpstdio
