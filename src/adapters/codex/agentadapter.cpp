/*
 * Runs Codex as a child program and turns its output into a stream of events, and tells the
 * runtime registry which tools Codex offers. Stream settles the program through ResolveBinary,
 * fills a run spec with arguments, environment and prompt, and leaves the running to the
 * framework's line streamer. The adapter keeps no state between runs: its two members are set at
 * construction, and with an empty program override the environment and PATH are asked again on
 * each call.
 */
#include "adapters/codex/agentadapter.h"

#include <cstdlib>
#include <memory>

#include "adapters/framework/agentrun.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"

namespace zv::codex {

const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("codex: backend missing");
  return e;
}

std::string CodexMCPConfigPath() {
  const std::string home = env::CodexHome();
  return home.empty() ? "" : pathx::Join({home, "config.toml"});
}

Status ValidateCodexBinOverride(std::string_view value) {
  return framework::ValidateProgramOverride(value);
}

std::vector<std::string> SanitizeExtraEnv(const std::vector<std::string>& entries) {
  return framework::DropLoaderEntries(entries);
}

framework::Capabilities AgentAdapter::Capabilities() const {
  framework::Capabilities caps;
  caps.Streaming = true;
  caps.Tools = true;
  caps.Vision = false;
  caps.MaxTokens = 0;
  caps.MCPConfigPath = CodexMCPConfigPath();
  auto row = [](const char* key, bool supported, const char* native, const char* fallback) {
    return framework::ToolCapability{{key}, supported, native, fallback, ""};
  };
  caps.ToolCapabilities = framework::NewToolCapabilities({
      row("ask_user", true, "request_user_input", "chat_question"),
      row("read_file", true, "read_file/shell", ""),
      row("edit_file", true, "apply_patch", ""),
      row("search_files", true, "grep_files/list_dir/rg", ""),
      row("run_shell", true, "shell", ""),
      row("web_search", true, "web_search", ""),
      row("view_image", false, "", "describe_image_with_external_tool_or_text"),
      row("generate_image", false, "", "use_mcp_or_external_image_tool"),
      row("delegate_agent", true, "spawn_agent", ""),
      row("manage_plan", true, "update_plan", ""),
      row("read_mcp_resource", true, "read_mcp_resource", ""),
  });
  return caps;
}

Result<framework::InvokeResponse> AgentAdapter::Invoke(const ctx::Context&,
                                                       const framework::InvokeRequest&) {
  return framework::ErrInvokeNotSupported();
}

Result<std::string> AgentAdapter::ResolveBinary() const {
  if (!bin_path_override_.empty()) return bin_path_override_;
  std::string over = env::Trimmed(kCodexBinVariable);
  // A value of blanks alone is empty after the trim and counts as unset, so the search of PATH
  // still runs. A value that fails the check ends the lookup instead of falling through to PATH,
  // so a mistyped setting does not quietly run another program.
  if (!over.empty()) {
    if (Error e = ValidateCodexBinOverride(over))
      return Errorf("{}: {} rejected: {}", ErrBackendMissing(), kCodexBinVariable, e);
    return over;
  }
  Result<std::string> found = procx::LookPath("codex");
  if (found.ok()) return found;
  return Errorf("{}: backend binary `codex` not found on PATH and {} is unset", ErrBackendMissing(),
                kCodexBinVariable);
}

Result<framework::EventReceiver> AgentAdapter::Stream(const ctx::Context& ctx,
                                                      const framework::InvokeRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::string program, ResolveBinary());
  procx::RunSpec spec;
  spec.program = program;
  // The dash makes Codex read its prompt from standard input, which stdin_data fills below. An
  // empty override list means these default arguments, not a run without arguments.
  spec.args = !args_override_.empty() ? args_override_ : std::vector<std::string>{"exec", "-"};
  // Loader variables are dropped before secrets are resolved, so no secret is looked up for an
  // entry that will not be passed on. Without extra entries spec.env keeps its default.
  if (!req.ExtraEnv.empty()) {
    Result<std::vector<std::string>> extra =
        framework::ResolveEnvSecrets(ctx, SanitizeExtraEnv(req.ExtraEnv), req.Secrets.get());
    if (!extra.ok()) return Errorf("codex: resolve env secrets: {}", extra.error());
    spec.env = framework::EnvironmentWith(*extra);
  }
  spec.stdin_data = req.Prompt;
  spec.timeout = procx::kNoTimeout;
  spec.exit_drain = framework::kAgentOutputGrace;

  // spec is moved into this call, so the error below quotes the separate copy in program.
  Result<framework::EventReceiver> run = framework::StartLineStream(
      ctx, {std::move(spec), kMaxStreamLine, procx::LongLine::kEndStream, "codex"},
      kCodexStreamQueue);
  if (!run.ok()) return Errorf("codex: start {}: {}", strutil::Quote(program), run.error());
  return run;
}

void RegisterAgent(framework::Registry& registry) {
  if (registry.GetAdapter("codex")) return;
  framework::MustRegister(registry, std::make_shared<AgentAdapter>());
}

}  // namespace zv::codex
