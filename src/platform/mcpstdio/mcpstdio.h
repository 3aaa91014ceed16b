// A small MCP server over a pair of byte streams: JSON-RPC 2.0 messages,
// one per line (the MCP stdio transport).
//
// It answers initialize, ping, tools/list and tools/call, runs each call on
// a thread of its own (so a long call does not hold up pings or other
// calls), cancels a call when the client sends notifications/cancelled for
// it or when the session ends, and answers every other request with
// "method not found" at once: a client waits for an answer to each request
// it sends, so silence would stall it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"

namespace zv::mcpstdio {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The protocol revisions this server speaks, newest first; an initialize
// asking for another one gets the newest.
const std::vector<std::string>& SupportedProtocolVersions();

struct CallResult {
  std::string Text;  // one text content item
  bool IsError = false;
};

// A tool's arguments: an object of texts. Required names must be present;
// every named property must be a text when present.
struct TextProperty {
  std::string Name;
  std::string Description;
  bool Required = false;
};

struct Tool {
  std::string Name;
  std::string Description;
  std::vector<TextProperty> Properties;
  // Runs on a thread of its own with a context that ends when the call is
  // cancelled or the session ends. Arguments were checked against the
  // properties first.
  std::function<CallResult(const ctx::Context&, const json::Object& args)> Handler;
};

// The JSON schema of a tool's arguments.
json::Value InputSchema(const Tool& tool);

// An argument error text, empty when the arguments fit the tool.
std::string CheckArguments(const Tool& tool, const json::Value& args);

class Server {
 public:
  Server(std::string name, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void AddTool(Tool tool);
  const std::vector<Tool>& Tools() const { return tools_; }

  // Serves the messages read from in_fd until it ends or ctx ends; answers
  // go to out, one line each. Calls still running are cancelled and waited
  // for before it returns. Fails only when in_fd cannot be read.
  Status Serve(const ctx::Context& ctx, int in_fd, io::Writer& out);

  // One message (a line), for tests and for Serve: the answer is written
  // to out (a call's answer later, from its thread).
  void HandleLine(const ctx::Context& ctx, std::string_view line, io::Writer& out);

  // Waits for the calls started so far.
  void WaitCalls();

 private:
  struct Calls;
  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;
  std::unique_ptr<Calls> calls_;
};

}  // namespace zv::mcpstdio
