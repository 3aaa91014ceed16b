/*
 * Offers discovered agents as MCP tools and runs an accepted call as a child process. RunServer
 * discovers the agents once and builds the server from that list, so a new agent file is not
 * offered until the next start. A tool's handler passes its entry to DispatchAgent, which reads
 * the agent file again, settles instructions, model, effort and policy, and checks the named tool
 * before starting the process. Output and failure come back separately, and the handler folds them
 * into one tool result.
 */
#include "adapters/codexruntime/server.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"

namespace zv::codexruntime {
namespace {

std::string Quoted(std::string_view s) { return strutil::Quote(s); }

// What the run itself enforces, so the description promises no more.
std::string EnforcementNote(const ToolPolicy& policy) {
  if (policy.Empty()) return "";
  std::vector<std::string> flags = policy.SandboxFlags();
  // Relies on SandboxFlags putting -s first and the mode second; a change of that order would make
  // this note wrong. No flags at all means a deny list without shell or write tools, which the
  // last return describes.
  if (flags.size() >= 2 && flags[1] == "read-only")
    return " The agent runs in Codex's read-only sandbox.";
  if (flags.size() >= 2) return " The agent runs in Codex's workspace-write sandbox.";
  return " Inside the run the lists are instructions to the agent, not a sandbox.";
}

}  // namespace

std::string ToolDescription(const AgentEntry& e) {
  std::string first;
  if (e.Project) {
    first = fmt::format(
        "Dispatch the {} project agent. Prompt is forwarded to `codex exec` together with the "
        "agent's system prompt.",
        Quoted(e.Slug));
  } else if (!e.Kit.empty()) {
    first = fmt::format(
        "Dispatch {} (from {} kit). Prompt is forwarded to `codex exec` together with the agent's "
        "system prompt.",
        Quoted(e.Slug), e.Kit);
  } else {
    first = fmt::format(
        "Dispatch the {} kit agent. Prompt is forwarded to `codex exec` together with the agent's "
        "system prompt.",
        Quoted(e.Slug));
  }
  return first + e.Policy.DescriptionSuffix() + EnforcementNote(e.Policy) +
         " Optionally name a `tool` so the runtime can enforce the agent's policy before "
         "dispatch; disallowed tools are refused.";
}

std::vector<std::string> DispatchArgs(const ToolPolicy& policy, const std::string& model,
                                      const std::string& effort, const std::string& instructions) {
  std::vector<std::string> args{"exec"};
  if (!model.empty()) {
    args.push_back("-m");
    args.push_back(model);
  }
  if (!effort.empty()) {
    args.push_back("-c");
    // Codex reads the value of -c as TOML, so the effort is passed as a quoted string.
    args.push_back("model_reasoning_effort=" + Quoted(effort));
  }
  for (std::string& f : policy.SandboxFlags()) args.push_back(std::move(f));
  // Ends at the request heading because the caller's prompt is not an argument: DispatchAgent
  // sends it on standard input. The policy notice goes first, ahead of the agent's own
  // instructions.
  args.push_back(policy.PromptPreamble() + instructions + "\n\n---\nUser request:\n");
  return args;
}

Status CheckToolPermitted(const std::string& tool, const ToolPolicy& policy) {
  if (tool.empty() || policy.Permits(tool)) return {};
  return Error::New(fmt::format("[X] tool {} denied by agent policy", Quoted(tool)));
}

Status DispatchAgent(const ctx::Context& ctx, const std::string& prompt, const std::string& tool,
                     const AgentEntry& entry, DispatchOutput& out) {
  out = {};
  auto body = fsutil::ReadFile(entry.Path);
  if (!body.ok()) return Errorf("read agent body: {}", body.error());
  std::string instructions = ExtractDeveloperInstructions(*body);
  // A file without a readable developer_instructions value is used whole as the instructions.
  if (instructions.empty()) instructions = *body;
  // The entry's model and effort win over the file's; a value of only spaces counts as unset and
  // falls back to the file.
  std::string model(strutil::TrimSpace(entry.Model));
  if (model.empty()) model = ExtractTomlStringField(*body, "model");
  std::string effort(strutil::TrimSpace(entry.ModelReasoningEffort));
  if (effort.empty()) effort = ExtractTomlStringField(*body, "model_reasoning_effort");
  // The two policies are not merged. Front matter in the instructions counts only when the entry
  // names no tool in either list.
  ToolPolicy policy = entry.Policy.Empty() ? ParseToolPolicy(instructions) : entry.Policy;
  // Both checks come before the process starts, so a refused call runs nothing. out then keeps its
  // reset state, exit_code 0 included; the returned status is what tells failure.
  if (Error e = policy.Validate()) return Errorf("agent {}: {}", Quoted(entry.Slug), e);
  if (Error e = CheckToolPermitted(tool, policy)) return e;

  procx::RunSpec spec;
  const std::string bin = env::Get("CODEXRUNTIME_BINARY");
  spec.program = !bin.empty() ? bin : "codex";
  spec.args = DispatchArgs(policy, model, effort, instructions);
  spec.stdin_data = prompt;
  // No time limit applies, so a long run lasts until the child ends or ctx does.
  spec.timeout = procx::kNoTimeout;
  spec.output_cap = kOutputCap;
  // Whatever the agent started goes with it when the call ends or is
  // cancelled.
  spec.end_group = true;
  auto run = procx::Run(ctx, spec);
  if (!run.ok()) {
    // There is no run result to take an exit code from, so -1 stands in for it, as it does below
    // for a run ended by a signal.
    out.exit_code = -1;
    return Errorf("codex exec failed ({}): {}", -1, run.error());
  }
  auto capped = [](std::string text, bool truncated) {
    if (truncated) text += fmt::format("\n[!] output truncated at {} bytes\n", kOutputCap);
    return text;
  };
  if (!run->ok()) {
    out.exit_code = run->signal != 0 || run->timed_out ? -1 : run->exit_code;
    out.text = capped(std::move(run->err), run->err_truncated);
    // With no time limit set, timed_out can only mean that the context ended, hence the wording.
    std::string why = run->timed_out ? std::string("cancelled")
                                     : procx::DescribeExit(*run, spec.timeout);
    return Errorf("codex exec failed ({}): {}", out.exit_code, why);
  }
  out.text = capped(std::move(run->out), run->out_truncated);
  return {};
}

std::unique_ptr<mcpstdio::Server> NewMCPServer(const std::vector<AgentEntry>& entries) {
  auto server =
      std::make_unique<mcpstdio::Server>(std::string(kServerName), std::string(kServerVersion));
  for (const AgentEntry& entry : entries) {
    mcpstdio::Tool tool;
    tool.Name = "agent_" + entry.Slug;
    tool.Description = ToolDescription(entry);
    tool.Properties = {{"prompt", "the user request for the agent", true},
                       {"tool", "a tool the caller is about to use; refused when the agent's "
                                "policy does not permit it",
                        false}};
    // The entry is captured by value because the handler outlives this loop and may outlive the
    // caller's vector. args is captured by reference below, as that lambda is used only within the
    // call.
    tool.Handler = [entry](const ctx::Context& ctx, const json::Object& args) {
      auto text = [&args](std::string_view k) {
        // A missing or non-string argument reads as empty, which for tool means that no permission
        // check is made.
        const json::Value* v = args.Find(k);
        return v && v->is_string() ? v->as_string() : std::string();
      };
      DispatchOutput out;
      Error e = DispatchAgent(ctx, text("prompt"), text("tool"), entry, out);
      if (!e) return mcpstdio::CallResult{std::move(out.text), false};
      // A failed dispatch is still an answer to the client: the error flag is set and the text
      // holds the reason, then whatever the run left in out after the --- line.
      return mcpstdio::CallResult{
          fmt::format("agent {} dispatch failed: {}\n---\n{}", Quoted(entry.Slug), e.Message(),
                      out.text),
          true};
    };
    server->AddTool(std::move(tool));
  }
  return server;
}

Status RunServer(const ctx::Context& ctx, const ServeOptions& opts, int in_fd, io::Writer& out) {
  // Notices need a stream of their own because out carries the protocol messages. A failed notice
  // write is ignored and does not stop the server.
  io::Writer* notices = opts.Stderr;
  auto say = [notices](const std::string& line) {
    if (notices) (void)notices->Write(line + "\n");
  };
  ZV_ASSIGN_OR_RETURN(Discovery d, Discover(opts));
  if (!d.Project.Reason.empty()) {
    say(fmt::format("[!] {}: not serving project agents in {}: {}", kServerName, d.Project.Root,
                    d.Project.Reason));
  }
  for (const AgentEntry& e : d.Agents) {
    if (!e.Project) continue;
    // Serves the notice alone, since precedence was already settled by Discover. For the slug
    // reviewer it looks for agents/reviewer.toml under the Codex home.
    if (fsutil::Stat(pathx::Join({d.CodexHome, "agents", e.Slug + ".toml"})).ok()) {
      say(fmt::format("[i] {}: project agent {} replaces the user agent with the same name",
                      kServerName, Quoted(e.Slug)));
    }
  }
  std::unique_ptr<mcpstdio::Server> server = NewMCPServer(d.Agents);
  say(fmt::format("[i] {} {}: serving {} agents over stdio", kServerName, kServerVersion,
                  d.Agents.size()));
  return server->Serve(ctx, in_fd, out);
}

}  // namespace zv::codexruntime
