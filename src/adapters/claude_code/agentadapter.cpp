#include "adapters/claude_code/agentadapter.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "adapters/adapter/registry.h"
#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/context.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/env/env.h"
#include "runtime/procx/procx.h"

namespace zv::claude_code {

namespace {

std::string EnvName(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// Cuts one stream's output into line events and sends them while the
// context lasts. Once a send fails (the context ended) the stream sends
// nothing more.
class LinePump {
 public:
  LinePump(std::string name, adapter::EventSender sender, ctx::Context ctx)
      : name_(std::move(name)), sender_(std::move(sender)), ctx_(std::move(ctx)) {}

  void Feed(std::string_view chunk) {
    if (stopped_) return;
    pending_.append(chunk);
    size_t start = 0;
    while (!stopped_) {
      size_t nl = pending_.find('\n', start);
      size_t end;
      if (nl != std::string::npos && nl + 1 - start <= kStreamChunkBytes) {
        end = nl + 1;
      } else if (pending_.size() - start >= kStreamChunkBytes) {
        end = start + kStreamChunkBytes;
      } else {
        break;
      }
      Send(pending_.substr(start, end - start));
      start = end;
    }
    pending_.erase(0, start);
  }

  // The last line, which ended without a newline.
  void Finish() {
    if (!pending_.empty()) Send(std::move(pending_));
    pending_.clear();
  }

 private:
  void Send(std::string data) {
    if (stopped_ || ctx_.Done()) {
      stopped_ = true;
      return;
    }
    if (!sender_.Send(adapter::Event{name_, name_, std::move(data), 0}, ctx_)) stopped_ = true;
  }

  std::string name_;
  adapter::EventSender sender_;
  ctx::Context ctx_;
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace

const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("claude-code: backend missing");
  return e;
}

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> all(base);
  all.insert(all.end(), extra.begin(), extra.end());
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) last[EnvName(all[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < all.size(); ++i)
    if (last[EnvName(all[i])] == i) out.push_back(all[i]);
  return out;
}

std::string ClaudeMCPConfigPath() {
  if (std::string override_home = env::Get("ZOLVANE_CLAUDE_HOME"); !override_home.empty())
    return pathx::Join({override_home, ".mcp.json"});
  Result<std::string> home = UserHome();
  if (!home.ok() || home->empty()) return "";
  return pathx::Join({*home, ".claude", ".mcp.json"});
}

Adapter::Adapter(std::string bin_path_override, std::vector<std::string> args_override)
    : bin_path_override_(std::move(bin_path_override)), args_override_(std::move(args_override)) {}

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities caps;
  caps.Streaming = true;
  caps.Tools = true;
  caps.Vision = true;
  caps.MaxTokens = 200000;
  caps.MCPConfigPath = ClaudeMCPConfigPath();
  auto row = [](const char* key, bool supported, const char* native, const char* fallback) {
    return adapter::ToolCapability{{key}, supported, native, fallback, ""};
  };
  caps.ToolCapabilities = adapter::NewToolCapabilities({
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

Result<adapter::InvokeResponse> Adapter::Invoke(const ctx::Context&, const adapter::InvokeRequest&) {
  return adapter::ErrInvokeNotSupported();
}

Result<std::string> Adapter::ResolveBinary() const {
  if (!bin_path_override_.empty()) return bin_path_override_;
  if (std::string trimmed = env::Trimmed(kClaudeBinVariable); !trimmed.empty()) return trimmed;
  Result<std::string> found = procx::LookPath(std::string(kClaudeBinaryName));
  if (found.ok()) return found;
  return Errorf("{}: backend binary `{}` not found on PATH and {} is unset", ErrBackendMissing(),
                kClaudeBinaryName, kClaudeBinVariable);
}

Result<adapter::EventReceiver> Adapter::Stream(const ctx::Context& ctx,
                                               const adapter::InvokeRequest& req) {
  Result<std::string> program = ResolveBinary();
  if (!program.ok()) return program.error();

  procx::RunSpec spec;
  spec.program = *program;
  spec.args = args_override_;
  if (!req.ExtraEnv.empty()) {
    // Secret references in the extra entries are replaced before they reach
    // the program; passing "${secret:...}" on verbatim would hand the agent
    // a placeholder instead of its credential.
    Result<std::vector<std::string>> extra =
        adapter::ResolveEnvSecrets(ctx, req.ExtraEnv, req.Secrets.get());
    if (!extra.ok()) return Errorf("claude-code: resolve env secrets: {}", extra.error());
    spec.env = MergeEnvironment(ProcessEnvironment(), *extra);
  }
  spec.stdin_data = req.Prompt;
  spec.timeout = procx::kNoTimeout;
  spec.exit_drain = kStreamGrace;

  auto [sender, receiver] = adapter::NewEventQueue(kStreamQueueCapacity);
  auto out = std::make_shared<LinePump>("stdout", sender, ctx);
  auto err = std::make_shared<LinePump>("stderr", sender, ctx);
  spec.on_output = [out, err](procx::OutputStream stream, std::string_view chunk) {
    (stream == procx::OutputStream::Stdout ? out : err)->Feed(chunk);
  };

  Result<procx::Child> child = procx::Start(ctx, spec);
  if (!child.ok()) return Errorf("claude-code: start {}: {}", strutil::Quote(*program), child.error());

  // The waiting thread belongs to the receiver, which joins it when the
  // caller is done with the stream.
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

}  // namespace zv::claude_code
