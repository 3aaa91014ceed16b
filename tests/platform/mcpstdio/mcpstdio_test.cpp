#include "platform/mcpstdio/mcpstdio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::mcpstdio {
namespace {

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

Tool EchoTool() {
  Tool t;
  t.Name = "echo";
  t.Description = "Echoes.";
  t.Properties = {{"prompt", "what to say", true}, {"tool", "", false}};
  t.Handler = [](const ctx::Context&, const json::Object& args) {
    return CallResult{args.Find("prompt")->as_string(), false};
  };
  return t;
}

int64_t ErrorCode(const json::Value& m) {
  int64_t code = 0;
  const json::Value* e = m.Get("error");
  if (e) e->Get("code")->GetInt64(&code);
  return code;
}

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
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  Sink out;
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
  server.HandleLine(bg, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})", out);
  server.WaitCalls();
  EXPECT_TRUE(started);
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace zv::mcpstdio
