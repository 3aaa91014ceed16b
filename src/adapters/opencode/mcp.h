// A kit's MCP servers in OpenCode's configuration file (the "mcp" object of
// opencode.json or opencode.jsonc), spliced so the user's comments,
// formatting and servers and other kits' servers stay as they are; and the
// kit's record of which servers it wrote there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/writefamily/driver.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/kitloader/value.h"

namespace zv::opencode {

struct OpenCodeMCPServer {
  std::string type;  // "local" or "remote"
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
  std::string url;
  std::map<std::string, std::string> headers;

  // type, command, environment, url, headers; empty members left out.
  json::Value ToJSON() const;
};

using DesiredMCPServers = std::map<std::string, OpenCodeMCPServer>;

struct DesiredMCPResult {
  DesiredMCPServers servers;
  std::vector<std::string> warnings;
};

// The servers of a kit's MCP export: inline definitions and JSON files
// (mcpServers, or mcp.servers, or mcp) read through the kit's chain.
Result<DesiredMCPResult> ReadDesiredMCPServers(const ctx::Context& ctx,
                                               const kitloader::Value& exportValue,
                                               const framework::EmitRequest& req);

// One definition as an OpenCode entry; dropped names the loader variables
// left out of its environment.
Result<OpenCodeMCPServer> ToOpenCodeMCPServer(const json::Value* definition,
                                              std::vector<std::string>* dropped);

// 1 to 64 of A-Z a-z 0-9 . _ -, starting with a letter or digit; not
// "servers" or "timeout".
bool ValidMCPServerName(const std::string& name);

struct MCPOwnershipPending {
  std::string sha256;
  std::string layout;
  std::map<std::string, std::string> servers;
  bool createdFile = false;
  bool createdMCP = false;
};

struct MCPOwnership {
  int version = 1;
  std::string kit;
  std::string config;
  std::string layout = "flat";
  std::map<std::string, std::string> servers;  // name to canonical digest
  bool createdFile = false;
  bool createdMCP = false;
  std::optional<MCPOwnershipPending> pending;
};

// "<lifecycle>/opencode-mcp-ownership.json"; none when there is no file. A
// pending write is settled by the digest of the file it names.
Result<std::optional<MCPOwnership>> LoadMCPOwnership(const std::string& lifecycle,
                                                     const std::string& kit);
std::string EncodeMCPOwnership(const MCPOwnership& record);

// The edit that takes a kit's servers out of one configuration file.
struct MCPConfigStripPlan {
  std::string Path;
  std::string Root;       // the owning root the path was found under
  std::string Current;    // the content when planned
  std::string NextBytes;  // empty with Remove
  bool Remove = false;    // the kit created the file and only "{}" would remain
};

struct MCPConfigStripResult {
  std::optional<MCPConfigStripPlan> plan;
  std::vector<std::string> kept;  // claimed servers the user edited
  std::string linked;             // a configuration file left alone: a link
  std::string recordPath;         // the kit's record, when it has one
  std::string unreadable;         // a configuration file that could not be stripped
};

// What kit uninstall does with the kit's MCP servers; reads, never writes.
Result<MCPConfigStripResult> PlanMCPConfigStrip(const std::string& lifecycle,
                                                const std::string& kit);

// Projects the desired servers (none: take the kit's earlier ones out) and
// adds the outcome to the emission's report.
Error ApplyMCPProjection(writefamily::Emission& em, const DesiredMCPServers& desired,
                         bool kitExportsServers);

}  // namespace zv::opencode
