/*
 * Runs the `claude` program for one prompt and hands its output back as a queue of events. Stream
 * asks ResolveBinary for the program, replaces secret references in the extra environment, fills a
 * run specification and passes it to the framework's line streamer. The adapter holds just its two
 * overrides, which are set at construction and not changed here, so nothing is carried from one
 * run to the next.
 */
#include "adapters/claude_code/agentadapter.h"

#include <cstdlib>
#include <utility>

#include "adapters/claude_code/context.h"
#include "adapters/framework/agentrun.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/registry.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/procx/procx.h"

namespace zv::claude_code {

const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("claude-code: backend missing");
  return e;
}

std::string ClaudeMCPConfigPath() {
  // The override stands for the ".claude" folder itself: "/x" gives "/x/.mcp.json", while a user
  // home of "/h" gives "/h/.claude/.mcp.json".
  if (std::string override_home = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode); !override_home.empty())
    return pathx::Join({override_home, ".mcp.json"});
  Result<std::string> home = framework::UserHome();
  if (!home.ok() || home->empty()) return "";
  return pathx::Join({*home, ".claude", ".mcp.json"});
}

Adapter::Adapter(std::string bin_path_override, std::vector<std::string> args_override)
    : bin_path_override_(std::move(bin_path_override)), args_override_(std::move(args_override)) {}

framework::Capabilities Adapter::Capabilities() const {
  framework::Capabilities caps;
  caps.Streaming = true;
  caps.Tools = true;
  caps.Vision = true;
  caps.MaxTokens = 200000;
  caps.MCPConfigPath = ClaudeMCPConfigPath();
  // Builds one capability row under a single key. A supported row names Claude Code's own tool and
  // leaves the fallback empty; an unsupported one does the reverse.
  auto row = [](const char* key, bool supported, const char* native, const char* fallback) {
    return framework::ToolCapability{{key}, supported, native, fallback, ""};
  };
  caps.ToolCapabilities = framework::NewToolCapabilities({
      row("ask_user", true, "AskUserQuestion", ""),
      row("read_file", true, "Read", ""),
      row("edit_file", true, "Edit/Write", ""),
      row("search_files", true, "Glob/Grep", ""),
      row("run_shell", true, "Bash", ""),
      row("web_search", true, "WebSearch", ""),
      row("view_image", true, "attachment", ""),
      row("generate_image", false, "", "use_mcp_or_external_tool"),
      row("delegate_agent", true, "Task", ""),
      row("manage_plan", true, "Task/Todo tools", ""),
      row("read_mcp_resource", true, "ReadMcpResourceTool", ""),
  });
  return caps;
}

std::string Adapter::ID() const { return std::string(kTarget); }

std::string Adapter::BinaryName() const { return std::string(kClaudeBinaryName); }

Result<framework::InvokeResponse> Adapter::Invoke(const ctx::Context&,
                                                  const framework::InvokeRequest&) {
  return framework::ErrInvokeNotSupported();
}

Result<std::string> Adapter::ResolveBinary() const {
  if (!bin_path_override_.empty()) return bin_path_override_;
  // A variable holding only blanks counts as unset, and the search goes on to PATH.
  if (std::string trimmed = env::Trimmed(kClaudeBinVariable); !trimmed.empty()) return trimmed;
  Result<std::string> found = procx::LookPath(std::string(kClaudeBinaryName));
  if (found.ok()) return found;
  return Errorf("{}: backend binary `{}` not found on PATH and {} is unset", ErrBackendMissing(),
                kClaudeBinaryName, kClaudeBinVariable);
}

Result<framework::EventReceiver> Adapter::Stream(const ctx::Context& ctx,
                                                 const framework::InvokeRequest& req) {
  Result<std::string> program = ResolveBinary();
  if (!program.ok()) return program.error();

  procx::RunSpec spec;
  spec.program = *program;
  spec.args = args_override_;
  // Without extra entries spec.env keeps its default. A reference that cannot be resolved ends the
  // call here, before the program is started.
  if (!req.ExtraEnv.empty()) {
    // Secret references in the extra entries are replaced before they reach
    // the program; passing "${secret:...}" on verbatim would hand the agent
    // a placeholder instead of its credential.
    Result<std::vector<std::string>> extra =
        framework::ResolveEnvSecrets(ctx, req.ExtraEnv, req.Secrets.get());
    if (!extra.ok()) return Errorf("claude-code: resolve env secrets: {}", extra.error());
    spec.env = framework::EnvironmentWith(*extra);
  }
  spec.stdin_data = req.Prompt;
  // With no time limit in the specification, a caller that wants one has to put it on ctx.
  spec.timeout = procx::kNoTimeout;
  spec.exit_drain = framework::kAgentOutputGrace;

  // kPieces splits long lines instead of dropping bytes or growing the buffer: a line of 150000
  // bytes needs at least three events at 65536 bytes each. A consumer that wants whole lines has
  // to join pieces until the newline.
  Result<framework::EventReceiver> run = framework::StartLineStream(
      ctx, {std::move(spec), kStreamChunkBytes, procx::LongLine::kPieces, "claude-code"},
      kStreamQueueCapacity);
  // The specification has been moved away by now, but it held a copy of the path, so the program
  // can still be named in the error.
  if (!run.ok()) return Errorf("claude-code: start {}: {}", strutil::Quote(*program), run.error());
  return run;
}

}  // namespace zv::claude_code
