/*
 * Finds which coding agent programs are installed and which version each reports. Detection takes
 * the given targets, or builds them from the adapter registry, and handles them one after another
 * in order. For each it resolves a path, runs the program with --version under fixed limits, picks
 * a version out of the output and adds the support tier for the host. A failure is recorded in
 * that agent's status and does not stop the others.
 */
#include "adapters/codingagents/codingagents.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include "adapters/framework/agentrun.h"
#include "adapters/supporttier/supporttier.h"
#include "base/strutil/strutil.h"
#include "platform/procx/procx.h"

namespace zv::codingagents {

namespace {

// These limits replace whatever the given spec holds, including one built by an adapter. Both
// output streams are combined, so a version printed on standard error is found too, and the text
// is returned even when the run fails.
RunOutput RunSpec(const ctx::Context& ctx, procx::RunSpec spec) {
  spec.timeout = kVersionTimeout;
  spec.output_cap = kVersionOutputCap;
  spec.combine_output = true;
  Result<procx::RunOutput> out = procx::Run(ctx, spec);
  if (!out.ok()) return {"", out.error()};
  if (out->timed_out) {
    // If ctx itself has ended, its error is reported; otherwise the version timeout ran out.
    Error deadline = ctx.Err() ? ctx.Err() : errors::ErrDeadlineExceeded();
    return {out->out, deadline};
  }
  if (!out->ok()) return {out->out, Error::New(procx::DescribeExit(*out, kVersionTimeout))};
  return {out->out, {}};
}

std::string UpperFirst(std::string_view word) {
  char32_t cp = 0;
  // n counts bytes, so a first letter of several bytes is replaced whole and the rest of the word
  // is kept unchanged.
  size_t n = strutil::DecodeRune(word, &cp);
  if (n == 0) return std::string(word);
  std::string out;
  strutil::AppendRune(&out, static_cast<char32_t>(utf8proc_toupper(static_cast<int32_t>(cp))));
  out.append(word.substr(n));
  return out;
}

Agent DetectOne(const Detector& d, const ctx::Context& ctx, const Target& t) {
  LookPathFunc look = d.lookPath
                          ? d.lookPath
                          : LookPathFunc([](const std::string& n) { return procx::LookPath(n); });
  Agent a;
  a.ID = t.id;
  a.Label = t.label;
  a.Command = t.command;
  // The adapter's resolver receives the same look function, so a lookup set on the Detector
  // reaches it as well.
  Result<std::string> path = t.resolve ? t.resolve(look) : look(t.command);
  if (!path.ok()) {
    a.Status = "missing";
    return a;
  }
  // A runner set on the Detector wins over the target's own, and the standard one is the last
  // resort.
  RunnerFunc run = d.run ? d.run : t.run ? t.run : RunnerFunc(StandardVersionRunner);
  RunOutput out = run(ctx, path.value(), {"--version"});
  std::string version = ParseVersion(out.output);
  a.Path = path.value();
  // A clean run or any version text is enough. Exit code 1 with "tool 1.2.3" gives ok and 1.2.3, a
  // clean silent run gives ok with no version, and a failed silent run gives unknown.
  if (!out.err || !version.empty()) {
    a.Status = "ok";
    a.Version = version;
  } else {
    a.Status = "unknown";
  }
  return a;
}

}  // namespace

// my_agent-cli becomes "My Agent Cli"; splitting into fields also drops the gaps left by repeated
// separators.
std::string LabelFor(std::string_view id) {
  std::string spaced(id);
  for (char& c : spaced) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::vector<std::string> words;
  for (const std::string& w : strutil::Fields(spaced)) words.push_back(UpperFirst(w));
  return strutil::Join(words, " ");
}

std::string ParseVersion(std::string_view output) {
  std::string_view trimmed = strutil::TrimSpace(output);
  if (trimmed.empty()) return {};
  // The leading v stays outside the captured group: "tool v1.2.3-beta.1 (x)" gives 1.2.3-beta.1.
  // Being static, the pattern is compiled once.
  static const RE2 kVersion(R"(v?(\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?))");
  std::string version;
  if (RE2::PartialMatch(trimmed, kVersion, &version)) return version;
  // Without a three-part number the first word is returned, so "1.2 stable" gives 1.2. The empty
  // check above guarantees there is a word to take.
  return strutil::Fields(trimmed).front();
}

RunOutput StandardVersionRunner(const ctx::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args) {
  procx::RunSpec spec;
  spec.program = path;
  spec.args = args;
  return RunSpec(ctx, std::move(spec));
}

namespace {

// The runner of a program its adapter runs through a command of its own.
RunnerFunc ProbeRunner(std::shared_ptr<const framework::ProgramProbe> probe) {
  // The captured shared pointer keeps the adapter alive for as long as the runner exists.
  return [probe = std::move(probe)](const ctx::Context& ctx, const std::string& path,
                                    const std::vector<std::string>& args) -> RunOutput {
    Result<procx::RunSpec> spec = probe->ProgramCommand(path, args);
    if (!spec.ok()) return {"", spec.error()};
    return RunSpec(ctx, std::move(spec).value());
  };
}

}  // namespace

// These names and those of HostArch are passed to supporttier::For, so a changed spelling here
// must match what that lookup expects.
std::string HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

std::vector<Target> RegisteredTargets(const framework::Registry& registry) {
  std::vector<Target> targets;
  for (const std::string& id : registry.ListAdapters()) {
    std::shared_ptr<framework::AgentAdapter> runner = registry.GetAdapter(id);
    const auto* backed = dynamic_cast<const framework::BinaryBackedAdapter*>(runner.get());
    // Adapters with no program behind them are left out. The cast also yields null for a null
    // adapter, so such an id is skipped too.
    if (!backed) continue;
    std::string command = backed->BinaryName();
    if (strutil::TrimSpace(command).empty()) continue;
    Target t;
    t.id = id;
    t.label = LabelFor(id);
    t.command = command;
    // The adapter finds and runs its program itself where it offers that.
    if (auto probe = std::dynamic_pointer_cast<const framework::ProgramProbe>(runner)) {
      t.resolve = [probe](const LookPathFunc& look) { return probe->ResolveProgram(look); };
      t.run = ProbeRunner(probe);
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

std::vector<Agent> Detector::Detect(const ctx::Context& ctx) const {
  const std::vector<Target> chosen =
      targets.empty() ? RegisteredTargets(framework::DefaultRegistry()) : targets;
  const std::string host_os = os.empty() ? HostOS() : os;
  const std::string host_arch = arch.empty() ? HostArch() : arch;
  std::vector<Agent> agents;
  agents.reserve(chosen.size());
  for (const Target& t : chosen) {
    Agent a = DetectOne(*this, ctx, t);
    // Without a tier for this agent and host, both support fields keep their defaults.
    if (auto tier = supporttier::For(a.ID, host_os, host_arch)) {
      a.SupportTier = tier->Tier;
      a.SupportReason = tier->Reason;
    }
    agents.push_back(std::move(a));
  }
  return agents;
}

std::vector<Agent> Detect(const ctx::Context& ctx) { return Detector{}.Detect(ctx); }

}  // namespace zv::codingagents
