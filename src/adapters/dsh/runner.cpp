/*
 * Connects the dsh program to the agent framework. Stream finds the program, builds one headless
 * command line and leaves running and collecting to StartCollectedRun, whose receiver it returns.
 * Lookup failures carry one shared missing-backend error, and RegisterAgent puts the adapter into
 * a registry.
 */
#include "adapters/dsh/runner.h"

#include <fmt/format.h>

namespace zv::dsh {

const Error& ErrBackendMissing() {
  // One static instance, so the returned reference stays valid and each caller gets the same
  // error.
  static const Error e = Error::Sentinel("dsh: backend missing");
  return e;
}

Result<std::string> ResolveBinary(const framework::ProgramLookup& lookup,
                                  const framework::EnvReader& env) {
  return framework::ResolveAgentProgram({kBinaryVariable, "dsh", ErrBackendMissing()}, lookup, env);
}

framework::Capabilities AgentAdapter::Capabilities() const {
  framework::Capabilities c;
  c.Streaming = true;
  c.Tools = true;
  // Supported rows name the native tool and leave the fallback empty; unsupported rows do the
  // reverse.
  auto row = [](const char* key, bool supported, const char* native, const char* fallback,
                const char* notes) {
    return framework::ToolCapability{{key}, supported, native, fallback, notes};
  };
  c.ToolCapabilities = framework::NewToolCapabilities({
      row("ask_user", false, "", "ask_in_chat", "headless profile has no ask-user tool"),
      row("read_file", true, "tool-fs", "", ""),
      row("edit_file", true, "tool-fs/tool-str-replace-editor", "", ""),
      row("search_files", true, "tool-fs-search", "", ""),
      row("run_shell", true, "tool-bash", "", ""),
      row("web_search", true, "tool-web", "", ""),
      row("view_image", false, "", "use_supported_skill_or_external_tool",
          "no vision tool in headless profile"),
      row("generate_image", false, "", "use_external_image_generation_tool", ""),
      row("delegate_agent", true, "tool-subagent", "", ""),
      row("manage_plan", true, "tool-todo/tool-goal", "", ""),
      row("read_mcp_resource", false, "", "use_external_mcp", "no mcp-client in headless profile"),
  });
  return c;
}

Result<framework::EventReceiver> AgentAdapter::Stream(const ctx::Context& ctx,
                                                      const framework::InvokeRequest& req) {
  // A failed lookup returns its error from here, before a queue or a process exists.
  ZV_ASSIGN_OR_RETURN(std::string program, ResolveBinary());
  procx::CollectSpec spec;
  spec.program = program;
  spec.args = {"--profile", "headless", req.Prompt};
  // Unlike its siblings DSH would pass the entries unfiltered; the loader's
  // variables are dropped here too, so no caller can make it load a library.
  if (!req.ExtraEnv.empty())
    spec.env = framework::EnvironmentWith(framework::DropLoaderEntries(req.ExtraEnv));
  spec.prefix = "dsh";
  return framework::StartCollectedRun(ctx, std::move(spec), kRunQueueEvents);
}

void RegisterAgent(framework::Registry& registry) {
  // Asked first because MustRegister stops the process on failure; with this test a second call
  // changes nothing.
  if (registry.GetAdapter("dsh")) return;
  framework::MustRegister(registry, std::make_shared<AgentAdapter>());
}

}  // namespace zv::dsh
