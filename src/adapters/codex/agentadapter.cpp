#include "adapters/codex/agentadapter.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "adapters/claude_code/agentadapter.h"
#include "adapters/claude_code/claudecli_runner.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/env/env.h"
#include "runtime/procx/procx.h"

namespace zv::codex {
namespace {

// Cuts one stream into line events. A line longer than the limit ends the
// stream's events with one notice; what follows is dropped, so a flood
// neither grows a buffer nor reaches the caller.
class LinePump {
 public:
  LinePump(std::string name, adapter::EventSender sender, ctx::Context ctx)
      : name_(std::move(name)), sender_(std::move(sender)), ctx_(std::move(ctx)) {}

  void Feed(std::string_view chunk) {
    if (stopped_) return;
    pending_.append(chunk);
    size_t start = 0;
    for (size_t nl; !stopped_ && (nl = pending_.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      if (nl - start > kMaxStreamLine) {
        Overlong();
        return;
      }
      SendLine(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, start);
    if (!stopped_ && pending_.size() > kMaxStreamLine) Overlong();
  }

  void Finish() {
    if (!stopped_ && !pending_.empty()) SendLine(pending_);
    pending_.clear();
  }

 private:
  void SendLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Send(adapter::Event{name_, name_, std::string(line) + "\n", 0});
  }

  void Overlong() {
    pending_.clear();
    Send(adapter::Event{"stderr", "stderr",
                        fmt::format("codex: {} line exceeded {} bytes, truncated\n", name_,
                                    kMaxStreamLine),
                        0});
    stopped_ = true;
  }

  void Send(adapter::Event e) {
    if (stopped_ || ctx_.Done()) {
      stopped_ = true;
      return;
    }
    if (!sender_.Send(std::move(e), ctx_)) stopped_ = true;
  }

  std::string name_;
  adapter::EventSender sender_;
  ctx::Context ctx_;
  std::string pending_;
  bool stopped_ = false;
};

std::string envName(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("codex: backend missing");
  return e;
}

std::string CodexMCPConfigPath() {
  if (std::string codex_home = env::Get("CODEX_HOME"); !codex_home.empty())
    return pathx::Join({codex_home, "config.toml"});
  const std::string home = env::UserHome();
  if (home.empty()) return "";
  return pathx::Join({home, ".codex", "config.toml"});
}

Status ValidateCodexBinOverride(std::string_view value) {
  if (value.empty()) return Error::New("empty");
  if (value.find("..") != std::string_view::npos) return Error::New("traversal sequence not allowed");
  if (value.find('/') == std::string_view::npos && value.find('\\') == std::string_view::npos)
    return {};
  if (pathx::IsAbs(value)) return {};
  return Error::New("must be an absolute path or a bare command name");
}

std::vector<std::string> SanitizeExtraEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    const std::string name = envName(e);
    if (strutil::HasPrefix(name, "LD_") || strutil::HasPrefix(name, "DYLD_")) continue;
    out.push_back(e);
  }
  return out;
}

adapter::Capabilities AgentAdapter::Capabilities() const {
  adapter::Capabilities caps;
  caps.Streaming = true;
  caps.Tools = true;
  caps.Vision = false;
  caps.MaxTokens = 0;
  caps.MCPConfigPath = CodexMCPConfigPath();
  auto row = [](const char* key, bool supported, const char* native, const char* fallback) {
    return adapter::ToolCapability{{key}, supported, native, fallback, ""};
  };
  caps.ToolCapabilities = adapter::NewToolCapabilities({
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

Result<adapter::InvokeResponse> AgentAdapter::Invoke(const ctx::Context&,
                                                     const adapter::InvokeRequest&) {
  return adapter::ErrInvokeNotSupported();
}

Result<std::string> AgentAdapter::ResolveBinary() const {
  if (!bin_path_override_.empty()) return bin_path_override_;
  std::string over = env::Trimmed(kCodexBinVariable);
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

Result<adapter::EventReceiver> AgentAdapter::Stream(const ctx::Context& ctx,
                                                    const adapter::InvokeRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::string program, ResolveBinary());
  procx::RunSpec spec;
  spec.program = program;
  spec.args = !args_override_.empty() ? args_override_ : std::vector<std::string>{"exec", "-"};
  if (!req.ExtraEnv.empty()) {
    Result<std::vector<std::string>> extra =
        adapter::ResolveEnvSecrets(ctx, SanitizeExtraEnv(req.ExtraEnv), req.Secrets.get());
    if (!extra.ok()) return Errorf("codex: resolve env secrets: {}", extra.error());
    spec.env = claude_code::MergeEnvironment(claude_code::ProcessEnvironment(), *extra);
  }
  spec.stdin_data = req.Prompt;
  spec.timeout = procx::kNoTimeout;
  spec.exit_drain = claude_code::kStreamGrace;

  auto [sender, receiver] = adapter::NewEventQueue(kCodexStreamQueue);
  auto out = std::make_shared<LinePump>("stdout", sender, ctx);
  auto err = std::make_shared<LinePump>("stderr", sender, ctx);
  spec.on_output = [out, err](procx::OutputStream stream, std::string_view chunk) {
    (stream == procx::OutputStream::Stdout ? out : err)->Feed(chunk);
  };
  Result<procx::Child> child = procx::Start(ctx, spec);
  if (!child.ok()) return Errorf("codex: start {}: {}", strutil::Quote(program), child.error());
  receiver.AdoptProducer(
      std::thread([child = std::move(child).value(), out, err, sender = sender]() mutable {
        procx::RunOutput run = child.Wait();
        out->Finish();
        err->Finish();
        sender.Send(adapter::Event{"done", "", "", run.exit_code});
        sender.Close();
      }));
  return receiver;
}

void RegisterAgent(adapter::Registry& registry) {
  if (registry.GetAdapter("codex")) return;
  adapter::MustRegister(registry, std::make_shared<AgentAdapter>());
}

}  // namespace zv::codex
