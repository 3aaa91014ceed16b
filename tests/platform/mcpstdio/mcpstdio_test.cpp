/*
 * Exercises a JSON-RPC tool server that takes one message per line and writes one answer per line.
 * A test either feeds lines straight to HandleLine or hands Serve the read end of a pipe; a Sink
 * gathers the output and parses it back for the checks. Tool calls run apart from the thread that
 * feeds the lines, so a test driving HandleLine has to call WaitCalls before it looks at what a
 * call wrote. With Serve, the write end of the pipe must be closed, because the end of input is
 * what lets it return here.
 */
#include "platform/mcpstdio/mcpstdio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::mcpstdio {
namespace {

// Collects the output in memory. Write can be reached from call threads while the test thread
// reads, so both methods take the mutex. Reading text directly is only sound once no call is
// running, which is why tests do so after WaitCalls or after Serve has returned.
class Sink : public io::Writer {
 public:
  Status Write(std::string_view s) override {
    std::lock_guard<std::mutex> l(mu);
    text += s;
    return {};
  }
  std::vector<json::Value> Messages() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<json::Value> out;
    // The newline that ends each answer leaves an empty last piece after the split, so empty
    // pieces are skipped instead of being decoded as JSON. A line that fails to decode marks the
    // test as failed and is left out of the result.
    for (const std::string& line : strutil::Split(text, "\n")) {
      if (line.empty()) continue;
      auto v = json::Decode(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
  std::mutex mu;
  std::string text;
};

// The second property has an empty description and is optional, which lets the schema check show
// that both "description" and the "required" entry are left out for it.
Tool EchoTool() {
  Tool t;
  t.Name = "echo";
  t.Description = "Echoes.";
  t.Properties = {{"prompt", "what to say", true}, {"tool", "", false}};
  t.Handler = [](const ctx::Context&, const json::Object& args) {
    // Find is dereferenced without a check because "prompt" is required: the server answers a call
    // lacking it before the handler runs, as the call with id 2 shows.
    return CallResult{args.Find("prompt")->as_string(), false};
  };
  return t;
}

// Returns 0 for a message without an "error" member, so comparing with a real code also fails when
// the server answered with a result.
int64_t ErrorCode(const json::Value& m) {
  int64_t code = 0;
  const json::Value* e = m.Get("error");
  if (e) e->Get("code")->GetInt64(&code);
  return code;
}

// Five lines go in and four answers come out, because the initialized notification has no id and
// is not answered. The lines also cover a "\r\n" ending, a string id, text that isn't JSON and a
// last line cut off by the end of input.
TEST(MCPStdio, ServesTheHandshakeListAndUnknownMethods) {
  Server server("srv", "v1");
  server.AddTool(EchoTool());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-03-26\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"0\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"method\":\"resources/list\"}\n"
      "not json\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\"}";  // last line unterminated
  // The whole input is written before anyone reads, which works only while it fits in the pipe's
  // buffer. A much longer input would block here and would need its own writer thread.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  Sink out;
  // Serve returns an error value that tests false when there was none, so ASSERT_FALSE means that
  // it ended without an error.
  ASSERT_FALSE(server.Serve(ctx::Context::Background(), fds[0], out));
  ::close(fds[0]);
  std::vector<json::Value> msgs = out.Messages();
  ASSERT_EQ(msgs.size(), 4u) << out.text;
  EXPECT_EQ(msgs[0].Get("result")->GetString("protocolVersion"), "2025-03-26");
  EXPECT_EQ(msgs[0].Get("result")->Get("serverInfo")->GetString("name"), "srv");
  EXPECT_NE(msgs[0].Get("result")->Get("capabilities")->Get("tools"), nullptr);
  // An unknown request is answered at once, not left waiting.
  EXPECT_EQ(msgs[1].GetString("id"), "two");
  EXPECT_EQ(ErrorCode(msgs[1]), kMethodNotFound);
  // The unparsable line is answered with an error and does not end the session: the tools/list
  // after it still gets its answer as msgs[3].
  EXPECT_EQ(ErrorCode(msgs[2]), kParseError);
  const json::Value* tools = msgs[3].Get("result")->Get("tools");
  ASSERT_TRUE(tools && tools->is_array());
  ASSERT_EQ(tools->as_array().size(), 1u);
  const json::Value& t = tools->as_array()[0];
  EXPECT_EQ(t.GetString("name"), "echo");
  EXPECT_EQ(json::Compact(*t.Get("inputSchema")),
            "{\"type\":\"object\",\"properties\":{\"prompt\":{\"type\":\"string\",\"description\":"
            "\"what to say\"},\"tool\":{\"type\":\"string\"}},\"required\":[\"prompt\"]}");
}

TEST(MCPStdio, CallsCheckArgumentsAndRunApart) {
  Server server("srv", "v1");
  server.AddTool(EchoTool());
  Sink out;
  const ctx::Context bg = ctx::Context::Background();
  server.HandleLine(bg, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"prompt":"hi"}}})", out);
  server.HandleLine(bg, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})", out);
  server.HandleLine(bg, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"prompt":"x","tool":7}}})", out);
  server.HandleLine(bg, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})", out);
  server.WaitCalls();
  // Calls may finish in any order, so answers are matched by id and not by position. A lost answer
  // or a repeated id leaves fewer than four entries and fails the size check.
  std::map<int64_t, json::Value> by_id;
  for (const json::Value& m : out.Messages()) {
    int64_t id = 0;
    m.Get("id")->GetInt64(&id);
    by_id[id] = m;
  }
  ASSERT_EQ(by_id.size(), 4u);
  auto text = [](const json::Value& m) {
    return m.Get("result")->Get("content")->as_array()[0].GetString("text");
  };
  auto is_error = [](const json::Value& m) { return m.Get("result")->Get("isError")->as_bool(); };
  EXPECT_EQ(text(by_id[1]), "hi");
  EXPECT_FALSE(is_error(by_id[1]));
  // Bad arguments come back as a normal result with isError set, while the unknown tool in call 4
  // gets a JSON-RPC error and no result.
  EXPECT_EQ(text(by_id[2]), "invalid arguments: missing required argument \"prompt\"");
  EXPECT_TRUE(is_error(by_id[2]));
  EXPECT_EQ(text(by_id[3]), "invalid arguments: argument \"tool\" must be a string");
  EXPECT_EQ(ErrorCode(by_id[4]), kInvalidParams);
}

TEST(MCPStdio, ACancelledCallEndsAndGetsNoAnswer) {
  Server server("srv", "v1");
  std::atomic<bool> started{false};
  Tool slow;
  slow.Name = "slow";
  // The handler holds a reference to a local of the test, so WaitCalls must return before the test
  // ends.
  slow.Handler = [&started](const ctx::Context& c, const json::Object&) {
    started = true;
    // Waits for the cancellation itself, not for a time.
    while (!c.Done()) (void)c.SleepFor(std::chrono::seconds(30));
    return CallResult{"ended", true};
  };
  server.AddTool(slow);
  Sink out;
  const ctx::Context bg = ctx::Context::Background();
  server.HandleLine(bg, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"slow"}})", out);
  // The requestId must equal the id of the call, 9. This line can arrive before the handler has
  // begun; the loop then ends at its first check, and started still has to become true.
  server.HandleLine(bg, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})", out);
  server.WaitCalls();
  EXPECT_TRUE(started);
  // The handler did return a result with text, so an empty sink shows that the answer was dropped
  // because of the cancellation.
  EXPECT_EQ(out.text, "");
}


// The typed schema is what a client sees and what a call is held to before
// any handler runs.
TEST(MCPStdio, TypedArgumentsAreListedAndChecked) {
  Server server("srv", "v1");
  Tool t;
  t.Name = "typed";
  t.Title = "Typed tool";
  t.Description = "Takes every kind.";
  t.Annotations = ToolAnnotations{"Typed tool", true, true, false, true};
  t.Properties = {{"name", "a text", true, PropertyType::Text},
                  {"flag", "", false, PropertyType::Boolean},
                  {"count", "", false, PropertyType::Integer},
                  {"list", "", false, PropertyType::TextList}};
  t.Invoke = [](const CallInfo& c) {
    CallResult r;
    // Echoes the byte length of the arguments as text, so the cases below can check ArgBytes
    // through the ordinary answer.
    r.Text = std::to_string(c.ArgBytes);
    return r;
  };
  server.AddTool(t);
  Sink out;
  const ctx::Context bg = ctx::Context::Background();
  server.HandleLine(bg, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", out);
  server.WaitCalls();
  // Kept by value because the vector returned by Messages() is destroyed at the end of this
  // statement, and a pointer into it would dangle.
  const json::Value listed = out.Messages()[0].Get("result")->Get("tools")->as_array()[0];
  EXPECT_EQ(listed.GetString("title"), "Typed tool");
  EXPECT_EQ(json::Compact(*listed.Get("annotations")),
            R"({"title":"Typed tool","readOnlyHint":true,"idempotentHint":true,"destructiveHint":false,"openWorldHint":true})");
  EXPECT_EQ(json::Compact(*listed.Get("inputSchema")->Get("properties")),
            R"({"name":{"type":"string","description":"a text"},"flag":{"type":"boolean"},"count":{"type":"integer"},)"
            R"("list":{"type":"array","items":{"type":"string"}}})");

  struct Case {
    std::string args;
    std::string want;  // the first text block
    bool isError;
  };
  // The successful cases expect the length of their own argument text: {"name":"a","flag":null} is
  // 24 bytes. That case also shows that null is accepted for an optional argument. In the list
  // cases, one element of the wrong type is refused with the same message as a value that is no
  // list at all.
  const std::vector<Case> cases = {
      {R"({"name":"a","flag":true,"count":3,"list":["x","y"]})", "51", false},
      {R"({"name":"a","flag":null})", "24", false},
      {R"({"name":"a","flag":"yes"})", "invalid arguments: argument \"flag\" must be a boolean", true},
      {R"({"name":"a","count":1.5})", "invalid arguments: argument \"count\" must be an integer", true},
      {R"({"name":"a","list":["x",1]})", "invalid arguments: argument \"list\" must be an array of strings", true},
      {R"({"name":"a","list":"x"})", "invalid arguments: argument \"list\" must be an array of strings", true},
      {R"({"flag":false})", "invalid arguments: missing required argument \"name\"", true},
  };
  for (const Case& c : cases) {
    // A fresh sink per case keeps earlier answers out of the count of one.
    Sink o;
    server.HandleLine(bg, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"typed","arguments":)" +
                              c.args + "}}",
                      o);
    server.WaitCalls();
    const std::vector<json::Value> msgs = o.Messages();
    ASSERT_EQ(msgs.size(), 1u) << c.args;
    const json::Value* res = msgs[0].Get("result");
    EXPECT_EQ(res->Get("content")->as_array()[0].GetString("text"), c.want) << c.args;
    EXPECT_EQ(res->Get("isError")->as_bool(), c.isError) << c.args;
  }
}

TEST(MCPStdio, ResultsCarryBlocksStructuredContentMetaAndTheSession) {
  Server server("srv", "v1");
  std::vector<uint64_t> sessions;
  std::mutex mu;
  Tool t;
  t.Name = "rich";
  // Invoke runs on call threads, so the session list is guarded by mu. The inner braces release
  // the lock before the result is built.
  t.Invoke = [&](const CallInfo& c) {
    {
      std::lock_guard<std::mutex> l(mu);
      sessions.push_back(c.Session);
    }
    CallResult r;
    r.Text = R"({"a":"<b>"})";
    r.MoreText = {"second", "third"};
    // The same text is sent twice in different forms: as an escaped string in the first content
    // block and as a real JSON object under structuredContent.
    r.StructuredJSON = r.Text;
    json::Object meta;
    meta.Set("k/v", json::Value(true));
    r.Meta = meta;
    return r;
  };
  server.AddTool(t);
  const std::string call = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"rich"}})";
  Sink out;
  const ctx::Context bg = ctx::Context::Background();
  server.HandleLine(bg, call, out);
  server.WaitCalls();
  // Compares raw bytes, which also fixes the member order, the unescaped "<b>" and the single
  // newline at the end.
  EXPECT_EQ(out.text,
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"a\":\"<b>\"}"},)"
            R"({"type":"text","text":"second"},{"type":"text","text":"third"}],"structuredContent":{"a":"<b>"},)"
            R"("isError":false,"_meta":{"k/v":true}}})"
            "\n");
  // Two connections are two sessions; the short form keeps the server's own.
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string line = call + "\n";
    ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fds[1]);
    Sink o;
    ASSERT_FALSE(server.Serve(bg, fds[0], o));
    ::close(fds[0]);
  }
  server.HandleLine(bg, call, out);
  server.WaitCalls();
  // Entry 0 comes from the first HandleLine, entries 1 and 2 from the two Serve runs and entry 3
  // from the last HandleLine. Hence 0 and 3 must agree while 1 and 2 differ from it and from each
  // other.
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_NE(sessions[0], 0u);
  EXPECT_NE(sessions[1], sessions[0]);
  EXPECT_NE(sessions[2], sessions[1]);
  EXPECT_NE(sessions[2], sessions[0]);
  EXPECT_EQ(sessions[3], sessions[0]);
}

TEST(MCPStdio, TheEndOfInputIsReportedBeforeCallsAreCancelled) {
  Server server("srv", "v1");
  std::atomic<bool> reported{false};
  std::atomic<bool> reportedWhileRunning{false};
  std::atomic<bool> started{false}, ended{false};
  Tool slow;
  slow.Name = "slow";
  slow.Handler = [&](const ctx::Context& c, const json::Object&) {
    started = true;
    while (!c.Done()) (void)c.SleepFor(std::chrono::seconds(30));
    ended = true;
    return CallResult{"ended", true};
  };
  server.AddTool(slow);
  server.OnInputEnd([&] {
    reported = true;
    // True only if the handler has begun and has not yet left its loop, which is the moment the
    // callback must see.
    reportedWhileRunning = started.load() && !ended.load();
  });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})" "\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Holds the write end open until the handler is running. If it were closed earlier, the end of
  // input could be reported before the call started, and reportedWhileRunning would be false.
  std::thread closer([&] {
    while (!started) std::this_thread::yield();
    ::close(fds[1]);
  });
  Sink out;
  ASSERT_FALSE(server.Serve(ctx::Context::Background(), fds[0], out));
  closer.join();
  ::close(fds[0]);
  EXPECT_TRUE(reported);
  EXPECT_TRUE(reportedWhileRunning);
  // Checked without WaitCalls: Serve itself must cancel the running call and wait for it before
  // returning.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zv::mcpstdio
