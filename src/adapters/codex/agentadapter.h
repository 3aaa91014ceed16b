// Codex's entry in the runtime registry as an agent runner: it runs
// `codex exec -` with the prompt on standard input and streams each output
// line back as an event, the exit code last, and describes what Codex can
// do (its tools, and config.toml as its MCP configuration, which `mcp link`
// reads). Only streaming is offered: Invoke answers ErrInvokeNotSupported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/contracts.h"
#include "adapters/framework/registry.h"

namespace zv::codex {

// "codex: backend missing": what every failed program lookup wraps.
const Error& ErrBackendMissing();

inline constexpr const char* kCodexBinVariable = "ZOLVANE_CODEX_BIN";
// A line may grow to this size; a longer one ends its stream's events.
inline constexpr size_t kMaxStreamLine = 1u << 20;
inline constexpr size_t kCodexStreamQueue = 64;

// config.toml in CODEX_HOME when set, else ~/.codex/config.toml; empty when
// the user's home is unknown.
std::string CodexMCPConfigPath();

// Refuses an empty value, any "..", and a relative path with a separator;
// a bare command name and an absolute path pass.
Status ValidateCodexBinOverride(std::string_view value);

// The entries without the loader's variables (LD_*, DYLD_*): the agent
// program must not be made to load a library of the caller's choosing.
std::vector<std::string> SanitizeExtraEnv(const std::vector<std::string>& entries);

class AgentAdapter : public virtual framework::BinaryBackedAdapter {
 public:
  AgentAdapter() = default;
  // A runner of a given program (taken as it is) with the given arguments.
  AgentAdapter(std::string bin_path_override, std::vector<std::string> args_override)
      : bin_path_override_(std::move(bin_path_override)), args_override_(std::move(args_override)) {}

  framework::Capabilities Capabilities() const override;
  std::string ID() const override { return "codex"; }
  std::string BinaryName() const override { return "codex"; }
  Result<framework::InvokeResponse> Invoke(const ctx::Context& ctx,
                                           const framework::InvokeRequest& req) override;
  // One "stdout"/"stderr" event per line (its line ending, CR included,
  // replaced by one newline), then "done" with the exit code. A line over
  // kMaxStreamLine ends that stream's events with one notice; the rest of
  // the stream is read and dropped.
  Result<framework::EventReceiver> Stream(const ctx::Context& ctx,
                                          const framework::InvokeRequest& req) override;

  // The override, else ZOLVANE_CODEX_BIN (trimmed, checked), else codex on
  // PATH.
  Result<std::string> ResolveBinary() const;

 private:
  std::string bin_path_override_;
  std::vector<std::string> args_override_;
};

// Files the agent runner under "codex"; a registration already there is
// kept.
void RegisterAgent(framework::Registry& registry);

}  // namespace zv::codex
