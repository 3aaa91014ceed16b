// The agent runtime's entry in Codex's config.toml: [mcp_servers.zv-agent-runtime],
// written, removed, stripped from text that is rewritten anyway, and probed.
// A new entry stands between the runtime fences, so what this system wrote
// can be told from a table of that name the user wrote, which is never
// replaced and never removed by an uninstall.
//
// config.toml is the user's file, so every change goes through the
// line-preserving editor and the validated atomic write, and the
// read-modify-write runs under <config>.lock so that two zv processes never
// interleave their edits (Codex itself does not take the lock).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/harnessconfig/codex_toml.h"
#include "platform/lockhome/lockhome.h"

namespace zv::codex {

inline constexpr std::string_view kAgentRuntimeServerName = "zv-agent-runtime";
inline constexpr std::string_view kRuntimeStartFence = "# --- zv-managed-mcp-runtime-start ---";
inline constexpr std::string_view kRuntimeEndFence = "# --- zv-managed-mcp-runtime-end ---";

// The lock taker; the commands pass lockhome::AcquirePath.
using LockAcquirer = std::function<Result<lockhome::Lock>(
    const ctx::Context&, const std::string& path, std::chrono::nanoseconds limit)>;

struct MCPServerConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::string BearerTokenEnvVar;
  std::optional<bool> Enabled;
  std::optional<int64_t> StartupTimeoutSec;
  std::optional<int64_t> ToolTimeoutSec;
};

struct RegisterMCPResult {
  std::string ConfigPath;
  bool Changed = false;
  std::string ServerName;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Warnings;
};

// Called with the path and the bytes about to be written before the write,
// and with the path, the bytes written and the mode after it (an install
// journals the exact write, and announces the bytes: a kill between the
// write and its record then leaves a file recovery knows as zv's).
using PrepareHook = std::function<Error(const std::string& path, const std::string& bytes)>;
using RecordHook =
    std::function<Error(const std::string& path, const std::string& bytes, uint32_t mode)>;

// <override>/config.toml, else the setup's config.toml path.
Result<std::string> ResolveRegisterConfigPath(const std::string& codex_home);

// The exclusive lock on <config>.lock, waiting up to 5 seconds. A file
// system without locks gives an empty lock and a warning.
Result<lockhome::Lock> AcquireMCPConfigLock(const ctx::Context& ctx, const std::string& config_path,
                                            const LockAcquirer& acquire,
                                            std::vector<std::string>& warnings);

// Writes the entry (command "zv" and args "codex-agent-runtime serve" when
// none are given; an empty args list means no arguments) between the runtime
// fences, or updates the fenced entry in place. Nothing is written when the
// file already holds that entry, or when it holds a table of that name
// outside the fences: that one is the user's and stays, with a warning.
Result<RegisterMCPResult> RegisterMCPServer(const ctx::Context& ctx, const std::string& codex_home,
                                            const std::string& command,
                                            const std::optional<std::vector<std::string>>& args,
                                            const PrepareHook& prepare, const RecordHook& record,
                                            const LockAcquirer& acquire);

// Removes the entry (and mcp_servers when it was the only server);
// features.hooks stays. An absent entry is success with Changed false.
Result<RegisterMCPResult> UnregisterMCPServer(const ctx::Context& ctx,
                                              const std::string& codex_home,
                                              const LockAcquirer& acquire);

// Whether the [mcp_servers.zv-agent-runtime] header of text stands between
// the runtime fences.
bool AgentRuntimeEntryFenced(std::string_view text);
// Whether doc's entry is the record a registration with the default
// command writes (what earlier releases wrote without fences).
bool IsDefaultAgentRuntimeEntry(const harnessconfig::TOMLTable& doc);

struct StripResult {
  std::string text;
  bool changed = false;
  bool preserved = true;  // the user's comments and layout survived
};
// The text without the entry; nothing is read, written or locked.
// Failures ("codex strip: parse config: ", "codex strip: encode config: ")
// carry the given text unchanged in the error's company: callers keep it.
Result<StripResult> StripMCPServerFromConfigContentReport(std::string_view text);

struct RegisteredProbe {
  bool registered = false;
  std::string config_path;
};
// Whether mcp_servers holds the entry; a missing file is "no". Read and
// parse failures name the path.
Result<RegisteredProbe> IsMCPServerRegistered(const std::string& codex_home);

}  // namespace zv::codex
