// A small MCP server over a pair of byte streams: JSON-RPC 2.0 messages,
// one per line (the MCP stdio transport).
//
// It answers initialize, ping, tools/list and tools/call, runs each call on
// a thread of its own (so a long call does not hold up pings or other
// calls), cancels a call when the client sends notifications/cancelled for
// it or when the session ends, and answers every other request with
// "method not found" at once: a client waits for an answer to each request
// it sends, so silence would stall it. Tool arguments are typed (text,
// boolean, integer, list of texts) and checked against the tool's schema
// before its handler runs; a result may carry several text blocks, the
// same answer as structured content, and a `_meta` object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  std::string Text;  // the first text content item
  bool IsError = false;
  std::vector<std::string> MoreText;  // further text items, in order
  // The same answer as one JSON object, written as it is under
  // structuredContent; empty for none.
  std::string StructuredJSON;
  std::optional<json::Object> Meta;  // the result's _meta
};

enum class PropertyType { Text, Boolean, Integer, TextList };

// One member of a tool's arguments. Required names must be present; a
// present member must have the property's type (null counts as absent for
// an optional one).
struct Property {
  std::string Name;
  std::string Description;
  bool Required = false;
  PropertyType Type = PropertyType::Text;
};
using TextProperty = Property;

// The hints a client shows beside a tool; the four flags are always sent.
struct ToolAnnotations {
  std::string Title;
  bool ReadOnly = false;
  bool Idempotent = false;
  bool Destructive = false;
  bool OpenWorld = false;
};

// What a handler learns about its call beyond the arguments.
struct CallInfo {
  const ctx::Context& Ctx;
  const json::Object& Args;
  // Length of the arguments as compact JSON: the size the client sent,
  // give or take white space.
  size_t ArgBytes = 0;
  // The connection the call came on; 0 when the call has none. Two
  // connections never share a number within one process.
  uint64_t Session = 0;
};

struct Tool {
  std::string Name;
  std::string Title;  // empty: none listed
  std::string Description;
  std::vector<Property> Properties;
  std::optional<ToolAnnotations> Annotations;
  // Runs on a thread of its own with a context that ends when the call is
  // cancelled or the session ends. Arguments were checked against the
  // properties first. Invoke, when set, is used instead of Handler.
  std::function<CallResult(const ctx::Context&, const json::Object& args)> Handler;
  std::function<CallResult(const CallInfo&)> Invoke;
};

// The JSON schema of a tool's arguments.
json::Value InputSchema(const Tool& tool);

// A fresh session number, never 0 and never handed out twice.
uint64_t NewSession();

// The tools/call result object of r, as compact JSON.
std::string CallResultJSON(const CallResult& r);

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
  // Each Serve is a session of its own (CallInfo::Session).
  Status Serve(const ctx::Context& ctx, int in_fd, io::Writer& out);

  // One message (a line), for tests and for Serve: the answer is written
  // to out (a call's answer later, from its thread).
  // The short form uses the server's own session.
  void HandleLine(const ctx::Context& ctx, std::string_view line, io::Writer& out);
  void HandleLine(const ctx::Context& ctx, std::string_view line, io::Writer& out, uint64_t session);

  // Called once when Serve stops reading (the client closed its end, the
  // stream broke, or ctx ended), before the running calls are cancelled.
  void OnInputEnd(std::function<void()> f) { on_input_end_ = std::move(f); }

  // Waits for the calls started so far.
  void WaitCalls();

 private:
  struct Calls;
  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;
  uint64_t session_;
  std::function<void()> on_input_end_;
  std::unique_ptr<Calls> calls_;
};

}  // namespace zv::mcpstdio
