// Claude Code's agent runner: runs the `claude` program with the prompt on
// its standard input and streams every output line back as an event, the
// exit code last. The program runs until it ends or the caller's context
// ends; a long-running agent session is normal, so the run has no time limit
// of its own and the caller bounds it through the context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/contracts.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// "claude-code: backend missing": the error every failed program lookup
// wraps (the run command exits 4 for it).
const Error& ErrBackendMissing();

inline constexpr std::string_view kClaudeBinaryName = "claude";
inline constexpr const char* kClaudeBinVariable = "ZOLVANE_CLAUDE_BIN";

// Limits of one stream. An output line longer than the chunk size arrives
// as several events of at most that many bytes, so no event (and no buffer
// behind it) grows without bound.
inline constexpr size_t kStreamChunkBytes = 65536;
inline constexpr size_t kStreamQueueCapacity = 64;

class Adapter : public virtual framework::BinaryBackedAdapter {
 public:
  // The registered form: `claude` found through ZOLVANE_CLAUDE_BIN or PATH,
  // run without arguments.
  Adapter() = default;
  // A runner of a given program (used as it is, without a search) with the
  // given arguments.
  Adapter(std::string bin_path_override, std::vector<std::string> args_override);

  framework::Capabilities Capabilities() const override;
  std::string ID() const override;
  std::string BinaryName() const override;
  // Always ErrInvokeNotSupported; nothing is run.
  Result<framework::InvokeResponse> Invoke(const ctx::Context& ctx,
                                           const framework::InvokeRequest& req) override;
  // Starts the program and returns the queue of its events: one per output
  // line ("stdout" or "stderr", the line with its newline; a last line
  // without one as it is), then "done" with the exit code (-1 when the
  // program was killed), after which the queue is closed. Failures before
  // the program runs are returned; later ones show only in the exit code.
  // When ctx ends the program is killed and no further lines are sent, but
  // "done" still comes.
  Result<framework::EventReceiver> Stream(const ctx::Context& ctx,
                                          const framework::InvokeRequest& req) override;

  // The program to run: the override, else ZOLVANE_CLAUDE_BIN trimmed (used
  // without a check), else `claude` on PATH; else an error wrapping
  // ErrBackendMissing.
  Result<std::string> ResolveBinary() const;

 private:
  std::string bin_path_override_;
  std::vector<std::string> args_override_;
};

// Claude Code's MCP configuration file: ZOLVANE_CLAUDE_HOME/.mcp.json when
// that is set, else <user home>/.claude/.mcp.json; empty without a home.
std::string ClaudeMCPConfigPath();

}  // namespace zv::claude_code
