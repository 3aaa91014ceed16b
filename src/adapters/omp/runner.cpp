/*
 * Runs one prompt through the omp program and streams its output back. Stream resolves the program
 * and the working folder, writes the prompt to a file, fills a supervision spec and hands both to
 * the framework to start. The lookups come first, so a missing program returns before a prompt
 * file is written. The same sentinel error goes to the lookup and to the start-failure classifier,
 * so both ways of missing the program share one error.
 */
#include "adapters/omp/runner.h"

#include <fmt/format.h>

#include "adapters/framework/registry.h"
#include "adapters/omp/roots.h"
#include "base/pathx/pathx.h"

namespace zv::omp {

// The function-local static is built on first use, so callers share one object and static
// initialisation order does not matter.
const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("omp: backend missing");
  return e;
}

Result<std::string> ResolveBinary(const framework::ProgramLookup& lookup,
                                  const framework::EnvReader& env) {
  return framework::ResolveAgentProgram({kBinaryVariable, "omp", ErrBackendMissing()}, lookup, env);
}

std::shared_ptr<procx::LineDecoder> NewLineDecoder() {
  return std::make_shared<framework::JSONLineDecoder>("omp", framework::TypeMessageError);
}

framework::Capabilities Adapter::Capabilities() const {
  framework::Capabilities c;
  c.Streaming = true;
  c.Tools = true;
  c.Vision = true;
  // A profile folder that cannot be resolved does not fail this query; the MCP path is left unset.
  Result<std::string> root = ResolveGlobalRoot();
  if (root.ok() && !root->empty()) c.MCPConfigPath = pathx::Join({*root, "mcp.json"});
  auto row = [](const char* key, const char* native) {
    return framework::ToolCapability{{key}, true, native, "", ""};
  };
  c.ToolCapabilities = framework::NewToolCapabilities({
      row("ask_user", "ask"),
      row("read_file", "read"),
      row("edit_file", "edit/write"),
      row("search_files", "grep/glob"),
      row("run_shell", "bash"),
      row("web_search", "web_search"),
      row("view_image", "inspect_image"),
      row("generate_image", "generate_image"),
      row("delegate_agent", "task"),
      row("manage_plan", "todo"),
      row("read_mcp_resource", "read (mcp://)"),
  });
  return c;
}

Result<std::string> Adapter::ResolveBinary() const {
  // Inside the class the bare name would find this member, which takes no arguments, so the free
  // function is named with its namespace.
  return ProgramOr([] { return omp::ResolveBinary(); });
}

Result<framework::EventReceiver> Adapter::Stream(const ctx::Context& ctx,
                                                 const framework::InvokeRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::string program, ResolveBinary());
  ZV_ASSIGN_OR_RETURN(std::string cwd, framework::WorkingFolder("omp"));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<framework::PromptFile> prompt,
                      framework::PromptFile::Write("omp", req.Prompt));
  procx::SuperviseSpec spec;
  spec.program = program;
  spec.args = ArgsOr(
      {"-p", "--mode", "json", "--no-session", "--cwd", cwd, "@" + prompt->path()});
  if (!req.ExtraEnv.empty())
    spec.env = framework::EnvironmentWith(framework::SanitizeTrimmedEntries(req.ExtraEnv));
  spec.prefix = "omp";
  spec.stdout_label = "streaming-json";
  spec.decoder = NewLineDecoder();
  spec.drain = procx::DrainStyle::kOneGrace;
  spec.classify_start = framework::StartFailure(framework::StartWording::kParenthesized,
                                                ErrBackendMissing(), "omp", program);
  // The arguments above were built from prompt->path() before this move, because the pointer is
  // null afterwards.
  return framework::StartWithPromptFile(ctx, std::move(prompt), std::move(spec));
}

}  // namespace zv::omp
