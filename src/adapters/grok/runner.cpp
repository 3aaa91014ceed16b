/*
 * Starts the grok program for one prompt and describes which tools it offers. Stream resolves the
 * program and the working folder, puts the prompt into a file, fills a supervise spec and hands
 * both to the framework, which returns the receiver for the events. The decoder placed in the spec
 * reads the program's JSON output lines.
 */
#include "adapters/grok/runner.h"

namespace zv::grok {

const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("grok: backend missing");
  return e;
}

Result<std::string> ResolveBinary(const framework::ProgramLookup& lookup,
                                  const framework::EnvReader& env) {
  return framework::ResolveAgentProgram({kBinaryVariable, "grok", ErrBackendMissing()}, lookup,
                                        env);
}

std::shared_ptr<procx::LineDecoder> NewLineDecoder() {
  return std::make_shared<framework::JSONLineDecoder>("grok", framework::TypeMessageError);
}

framework::Capabilities AgentAdapter::Capabilities() const {
  framework::Capabilities c;
  c.Streaming = true;
  c.Tools = true;
  c.Vision = true;
  // A supported row carries Grok Build's native tool name and no fallback; an unsupported one has
  // an empty native name and says what to do instead.
  auto row = [](const char* key, bool supported, const char* native, const char* fallback,
                const char* notes) {
    return framework::ToolCapability{{key}, supported, native, fallback, notes};
  };
  c.ToolCapabilities = framework::NewToolCapabilities({
      row("ask_user", false, "", "ask_in_chat", "headless interactive tool name is not evidenced"),
      row("read_file", true, "Read", "", ""),
      row("edit_file", true, "Edit", "", ""),
      row("search_files", true, "Grep", "", ""),
      row("run_shell", true, "Bash", "", ""),
      row("web_search", true, "WebSearch/WebFetch", "", ""),
      row("view_image", false, "", "use_supported_skill_or_mcp",
          "native matcher name is not evidenced"),
      row("generate_image", false, "", "use_external_image_generation_tool", ""),
      row("delegate_agent", false, "", "invoke_custom_agent_manually",
          "subagents exist but dispatch matcher name is not evidenced"),
      row("manage_plan", false, "", "use_grok_plan_mode",
          "plan mode exists but portable tool mapping is not evidenced"),
      row("read_mcp_resource", true, "MCPTool", "", "requires user-configured MCP server"),
  });
  return c;
}

Result<std::string> AgentAdapter::ResolveBinary() const {
  // The qualifier is required: inside this class the plain name finds this member, not the free
  // function.
  return ProgramOr([] { return grok::ResolveBinary(); });
}

Result<framework::EventReceiver> AgentAdapter::Stream(const ctx::Context& ctx,
                                                      const framework::InvokeRequest& req) {
  // The program and the folder are settled before the prompt is written, so a failure in either
  // leaves no file behind.
  ZV_ASSIGN_OR_RETURN(std::string program, ResolveBinary());
  ZV_ASSIGN_OR_RETURN(std::string cwd, framework::WorkingFolder("grok"));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<framework::PromptFile> prompt,
                      framework::PromptFile::Write("grok", req.Prompt));
  procx::SuperviseSpec spec;
  // Copied, not moved, because classify_start needs the program again below.
  spec.program = program;
  spec.args = ArgsOr({"--no-auto-update", "--prompt-file", prompt->path(), "--output-format",
                      "streaming-json", "--cwd", cwd});
  if (!req.ExtraEnv.empty()) {
    // Loader entries are dropped before the lookup, so no secret is resolved for an entry that is
    // not passed on.
    Result<std::vector<std::string>> extra = framework::ResolveEnvSecrets(
        ctx, framework::DropLoaderEntries(req.ExtraEnv), req.Secrets.get());
    if (!extra.ok()) {
      // The file has not been handed over yet, so this early return has to remove it itself.
      prompt->Remove();
      return Errorf("grok: resolve env secrets: {}", extra.error());
    }
    spec.env = framework::EnvironmentWith(*extra);
  }
  spec.prefix = "grok";
  spec.stdout_label = "streaming-json";
  spec.decoder = NewLineDecoder();
  spec.drain = procx::DrainStyle::kTwoGraces;
  spec.closing_sends_yield = true;
  spec.classify_start = framework::StartFailure(framework::StartWording::kQuoted,
                                                ErrBackendMissing(), "grok", program);
  return framework::StartWithPromptFile(ctx, std::move(prompt), std::move(spec));
}

void RegisterAgent(framework::Registry& registry) {
  if (registry.GetAdapter("grok")) return;
  framework::MustRegister(registry, std::make_shared<AgentAdapter>());
}

}  // namespace zv::grok
