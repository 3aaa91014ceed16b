#include "adapters/claude_code/claudecli_runner.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"

extern char** environ;

namespace zv::claude_code {

namespace {

std::mutex& LimitsMu() {
  static std::mutex mu;
  return mu;
}
ClaudeCLILimits& Limits() {
  static ClaudeCLILimits limits;
  return limits;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  const std::string lower = strutil::ToLower(text);
  for (auto n : needles)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

const Error& ErrClaudeCLINotFound() {
  static const Error e = Error::Sentinel("claude CLI not found on PATH");
  return e;
}

ClaudeCLILimits CurrentClaudeCLILimits() {
  std::lock_guard<std::mutex> lock(LimitsMu());
  return Limits();
}

ClaudeCLILimits SetClaudeCLILimits(ClaudeCLILimits limits) {
  std::lock_guard<std::mutex> lock(LimitsMu());
  ClaudeCLILimits prev = Limits();
  Limits() = limits;
  return prev;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> EnvironmentWithOverride(const std::vector<std::string>& env,
                                                 std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& entry : env)
    if (entry.compare(0, prefix.size(), prefix) != 0) out.push_back(entry);
  out.push_back(prefix + std::string(value));
  return out;
}

bool ClaudeCLIAllowed(bool has_config_dir) {
  if (!env::Has("ZOLVANE_CLAUDE_HOME")) return true;
  if (!has_config_dir) return false;
  return env::Lookup("ZOLVANE_ALLOW_PROJECT_CLAUDE_CLI") == "1";
}

Result<std::string> FindClaudeProgram() {
  if (std::string trimmed = env::Trimmed("ZOLVANE_CLAUDE_BIN"); !trimmed.empty()) return trimmed;
  auto found = procx::LookPath("claude");
  if (!found.ok()) return ErrClaudeCLINotFound();
  return *found;
}

ClaudeCLIRunner DefaultClaudeRunnerWithConfig(std::string config_dir, std::string work_dir) {
  return [config_dir = std::move(config_dir), work_dir = std::move(work_dir)](
             const ctx::Context& ctx, const std::vector<std::string>& args) -> ClaudeCLIAnswer {
    if (!ClaudeCLIAllowed(!config_dir.empty())) return {"", ErrClaudeCLINotFound()};
    auto program = FindClaudeProgram();
    if (!program.ok()) return {"", program.error()};
    const ClaudeCLILimits limits = CurrentClaudeCLILimits();
    procx::RunSpec spec;
    spec.program = *program;
    spec.args = args;
    spec.cwd = work_dir;
    if (!config_dir.empty())
      spec.env = EnvironmentWithOverride(ProcessEnvironment(), "CLAUDE_CONFIG_DIR", config_dir);
    spec.timeout = limits.command_timeout;
    spec.output_cap = limits.output_cap;
    spec.combine_output = true;
    auto run = procx::Run(ctx, spec);
    if (!run.ok()) return {"", run.error()};
    if (run->ok()) return {std::move(run->out), Error()};
    Error err;
    if (run->timed_out && ctx.Done())
      err = Errorf("{}: {}", *program, ctx.Err());
    else
      err = Error::New(fmt::format("{}: {}", *program, procx::DescribeExit(*run, spec.timeout)));
    return {std::move(run->out), err};
  };
}

std::string LegacyProjectClaudePluginsDir(std::string_view scope, const std::string& project_dir) {
  if (scope != "project" || strutil::TrimSpace(project_dir).empty()) return {};
  return pathx::Join({project_dir, ".claude", "plugins"});
}

bool IsAlreadyMessage(std::string_view text) { return ContainsAny(text, {"already"}); }

bool IsMissingMessage(std::string_view text) {
  return ContainsAny(text,
                     {"not found", "not installed", "not declared", "no plugin", "does not exist"});
}

bool IsAlreadyLatestMessage(std::string_view text) {
  return ContainsAny(text,
                     {"already at the latest", "already up to date", "already up-to-date"});
}

Error JoinErrors(const Error& first, const Error& second) {
  if (!first) return second;
  if (!second) return first;
  return Error::Wrapping(first.Message() + "\n" + second.Message(), {first, second});
}

}  // namespace zv::claude_code
