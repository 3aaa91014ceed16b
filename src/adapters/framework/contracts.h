// The contracts a runtime package implements: the agent runner, which runs
// the runtime's agent program for a prompt and streams its output, and the
// setup writer, which turns setup answers and kit content into writes of
// the runtime's own configuration. (The kit installer is in emit.h.)
//
// Optional abilities are separate interfaces that an implementation also
// derives from; callers test for them with dynamic_cast before use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/capabilities.h"
#include "adapters/framework/events.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::framework {

// What an agent runner can do.
struct Capabilities {
  bool Streaming = false;
  bool Tools = false;
  bool Vision = false;
  int64_t MaxTokens = 0;
  // The runtime's MCP server configuration file; empty when it has none.
  std::string MCPConfigPath;
  framework::ToolCapabilities ToolCapabilities;

  ResolvedCapability ResolveCapability(const CapabilityKey& key) const {
    return ToolCapabilities.Resolve(key);
  }
};

// Replaces the secret references in environment entries with their values.
class SecretSubstituter {
 public:
  virtual ~SecretSubstituter() = default;
  virtual Result<std::vector<std::string>> SubstituteEnv(
      const ctx::Context& ctx, const std::vector<std::string>& env) const = 0;
};

struct InvokeRequest {
  std::string Prompt;
  // "KEY=VALUE" entries added to the agent program's environment; values
  // may hold secret references (see ResolveEnvSecrets).
  std::vector<std::string> ExtraEnv;
  std::shared_ptr<const SecretSubstituter> Secrets;  // may be absent
};

struct InvokeResponse {
  std::string Text;
};

// Runs a runtime's agent program. Invoke is answered with
// ErrInvokeNotSupported by every runner; running goes through Stream.
class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;
  virtual ::zv::framework::Capabilities Capabilities() const = 0;
  virtual std::string ID() const = 0;
  virtual Result<InvokeResponse> Invoke(const ctx::Context& ctx, const InvokeRequest& req) = 0;
  // The queue is closed after the last event.
  virtual Result<EventReceiver> Stream(const ctx::Context& ctx, const InvokeRequest& req) = 0;
};

// A runner that names its agent program.
class BinaryBackedAdapter : public virtual AgentAdapter {
 public:
  virtual std::string BinaryName() const = 0;
};

// A runner that also locates its program itself.
class BinaryResolverAdapter : public virtual BinaryBackedAdapter {
 public:
  virtual Result<std::string> ResolveBinary() const = 0;
};

// --- The setup path. ---

// One file write of a setup writer.
struct Write {
  std::string Path;
  std::string Content;
  uint32_t Mode = 0;
  bool AppendMode = false;  // append the content instead of replacing the file
  bool operator==(const Write&) const = default;
};

// A configuration file or folder the runtime uses. Kind is a label such as
// "config", "rules_dir", "skills_dir", "agents_dir", "mcp_config",
// "hooks_config".
struct TargetPath {
  std::string Adapter;
  std::string Kind;
  std::string Path;
  bool operator==(const TargetPath&) const = default;
};

// Where kit content of a kind ("skill", "agents_md", ...) goes.
struct ContentPath {
  std::string Adapter;
  std::string Kind;
  std::string Path;
  bool operator==(const ContentPath&) const = default;
};

struct KitSkill {
  std::string Name;
  std::string Namespace;
  std::string Content;
  std::string SourcePath;
};

struct KitMCPServer {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  // The environment variable that holds the bearer token.
  std::string BearerTokenEnvVar;
};

struct KitPlugin {
  std::string Name;
};

struct KitContent {
  std::string KitName;
  std::vector<KitSkill> Skills;
  std::string AgentsMDContent;
  std::vector<KitMCPServer> MCPServers;
  std::vector<KitPlugin> Plugins;
};

// A runtime's setup writer.
class Installable : public virtual AgentAdapter {
 public:
  // Setup answers are keyed by setup step id.
  virtual Result<std::vector<Write>> BuildConfig(
      const std::map<std::string, json::Value>& answers) const = 0;
  virtual std::vector<TargetPath> InstallTargets() const = 0;
  virtual std::vector<ContentPath> KitContentTargets() const = 0;
  virtual std::vector<Write> MapKitContent(const KitContent& content,
                                           const std::vector<ContentPath>& targets) const = 0;
};

}  // namespace zv::framework
