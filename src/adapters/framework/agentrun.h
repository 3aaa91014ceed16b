// What the agent runners share: finding the agent program, the filters of
// extra environment entries, the private prompt file, and the start of a
// supervised run (procx/supervise.h) or of a line stream
// (procx/linestream.h) whose events reach the caller through an event
// queue.
//
// An agent run's stream (framework::EventReceiver) owns the thread that waits
// for the agent program and sends its last events; the last copy of the
// receiver closes the queue and joins it, so no sender outlives its reader.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/contracts.h"
#include "adapters/framework/events.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/procx/linestream.h"
#include "platform/procx/procx.h"
#include "platform/procx/supervise.h"

namespace zv::framework {

// The caller's queue of an agent run: 64 events, and at most 64 MiB of
// event data, so 64 lines of 16 MiB cannot pile up.
inline constexpr size_t kAgentRunQueueEvents = 64;
inline constexpr size_t kAgentRunQueueBytes = 64u * 1024 * 1024;
// How long an agent program's output pipes are still read once it has
// ended (or been killed) while a descendant keeps them open.
inline constexpr std::chrono::milliseconds kAgentOutputGrace{2000};

using ProgramLookup = std::function<Result<std::string>(const std::string& name)>;
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;

// What an agent runner offers whose program a plain PATH search of its
// BinaryName() does not find or run as it is (a variable names it, a
// launcher runs it): program detection asks the runner. A runner without it
// is looked up on PATH and run directly.
class ProgramProbe {
 public:
  virtual ~ProgramProbe() = default;
  // The program's path through the lookup (empty: the PATH search).
  virtual Result<std::string> ResolveProgram(const ProgramLookup& lookup) const = 0;
  // The command that runs the program with args; the caller sets the time
  // limit and the output cap.
  virtual Result<procx::RunSpec> ProgramCommand(const std::string& program,
                                                const std::vector<std::string>& args) const = 0;
};

// An agent program: the variable that may name it, its default name on
// PATH, and the runner's backend-missing error.
struct AgentProgram {
  const char* variable;
  const char* default_name;
  const Error& missing;
};

// Refuses an empty value ("empty"), any ".." ("traversal sequence not
// allowed") and a relative path with a separator ("must be an absolute
// path or a bare command name").
Status ValidateProgramOverride(std::string_view value);

// The variable (trimmed, checked), else the default name, through the
// lookup. Every failure wraps program.missing:
//   "<missing>: <VAR> rejected: <why>"
//   "<missing>: <VAR> executable "<value>" not found: <cause>"
//   "<missing>: backend binary "<name>" not found on PATH and <VAR> is unset: <cause>"
// Empty functions mean the PATH search and the process environment.
Result<std::string> ResolveAgentProgram(const AgentProgram& program, const ProgramLookup& lookup = {},
                                        const EnvReader& env = {});

// Drops entries whose name (the text before the first "=", or the whole
// entry) starts with LD_ or DYLD_, case as written; the rest pass as they
// are: the agent must not be made to load a library of the caller's choice.
std::vector<std::string> DropLoaderEntries(const std::vector<std::string>& entries);

// The stricter filter: entries are trimmed; empty ones, ones without "="
// or starting with "=" are dropped, and so are those whose upper-cased
// name starts with LD_ or DYLD_.
std::vector<std::string> SanitizeTrimmedEntries(const std::vector<std::string>& entries);

// The base entries followed by the extra ones, one entry per name, the
// later entry of a name winning.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra);
// MergeEnvironment of this process's environment and extra.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

// The process's current folder; "<runner>: resolve working directory: ..."
// when it cannot be read.
Result<std::string> WorkingFolder(const std::string& runner);

// The member of a JSON object under key, matched exactly first, else
// without regard to case; nullptr when absent.
const json::Value* FoldMember(const json::Value& object, std::string_view key);

// The decoder of the runners whose every output line is one JSON object:
// an empty line gives nothing; a line that is not an object (null, an
// array, spaces) records "<runner>: malformed streaming-json output"; an
// object for which provider_error gives a message becomes an "error" event
// with it and a provider failure; any other object passes whole as
// "stdout", the line plus "\n".
class JSONLineDecoder : public procx::LineDecoder {
 public:
  using ProviderError = std::optional<std::string> (*)(const json::Value& object);
  JSONLineDecoder(std::string runner, ProviderError provider_error)
      : malformed_(runner + ": malformed streaming-json output"), provider_error_(provider_error) {}
  void Decode(std::string_view line, std::vector<procx::AgentEvent>& out,
              procx::DecodeState& st) override;

 private:
  std::string malformed_;
  ProviderError provider_error_;
};

// {"type":"error","message":"<non-empty>"} (members matched without regard
// to case): the message. A member of another type does not count.
std::optional<std::string> TypeMessageError(const json::Value& object);

// A private file holding a prompt: created in the temporary folder as
// "zolvane-<runner>-prompt-XXXXXX.md", mode 0600. Removed by Remove, or
// when the last holder lets go.
class PromptFile {
 public:
  // Failures: "<runner>: create prompt file: ...", "... secure ...",
  // "... write ...", "... close ..."; nothing is left behind.
  static Result<std::shared_ptr<PromptFile>> Write(const std::string& runner,
                                                   std::string_view prompt);
  ~PromptFile();
  PromptFile(const PromptFile&) = delete;
  PromptFile& operator=(const PromptFile&) = delete;

  const std::string& path() const { return path_; }
  // Idempotent; a failure is ignored.
  void Remove();

 private:
  explicit PromptFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool removed_ = false;
};

// True when a start failure means that the program is not there.
bool IsProgramMissing(const Error& cause);

// Starts a supervised run whose events go to a new bounded queue; the
// receiver owns the run's coordinator.
Result<EventReceiver> StartAgentRun(const ctx::Context& ctx, procx::SuperviseSpec spec,
                                    size_t capacity = kAgentRunQueueEvents);
Result<EventReceiver> StartCollectedRun(const ctx::Context& ctx, procx::CollectSpec spec,
                                        size_t capacity);
// A run whose output lines are handed over as read (procx/linestream.h),
// into a queue bounded in events only.
Result<EventReceiver> StartLineStream(const ctx::Context& ctx, procx::LineStreamSpec spec,
                                      size_t capacity);

// How a runner words a start failure: "%w: %s (%v)" and "<runner>: start
// %s: %w", or with the program quoted, "%w: resolved executable %q
// disappeared before start: %v" and "<runner>: start %q: %w". The first
// form is for a missing program (it wraps missing).
enum class StartWording { kParenthesized, kQuoted };
std::function<Error(const Error& cause)> StartFailure(StartWording wording, const Error& missing,
                                                      std::string runner, std::string program);

// Starts the run with its prompt file: the file is removed after "done" is
// queued, or at once when the start fails.
Result<EventReceiver> StartWithPromptFile(const ctx::Context& ctx,
                                          std::shared_ptr<PromptFile> prompt,
                                          procx::SuperviseSpec spec);

// An agent runner that only streams: Invoke answers ErrInvokeNotSupported
// and starts nothing. It may be given a program (taken as it is) and
// arguments in place of the default ones.
class StreamingAgent : public virtual BinaryResolverAdapter {
 public:
  StreamingAgent() = default;
  StreamingAgent(std::string bin_path_override, std::vector<std::string> args_override)
      : bin_path_override_(std::move(bin_path_override)), args_override_(std::move(args_override)) {}
  Result<InvokeResponse> Invoke(const ctx::Context& ctx, const InvokeRequest& req) final;

 protected:
  // The program override, else what resolve finds.
  Result<std::string> ProgramOr(Result<std::string> (*resolve)()) const {
    if (!bin_path_override_.empty()) return bin_path_override_;
    return resolve();
  }
  // The argument override, else defaults.
  std::vector<std::string> ArgsOr(std::vector<std::string> defaults) const {
    return args_override_.empty() ? std::move(defaults) : args_override_;
  }

 private:
  std::string bin_path_override_;
  std::vector<std::string> args_override_;
};

// A runtime's setup writer that forwards to the runtime's own installable
// (Native): its targets and kit-content mapping; setup answers write
// nothing. Runner gives the agent side.
template <class Runner, class Native>
class ForwardingInstallable : public Runner, public virtual Installable {
 public:
  Result<std::vector<Write>> BuildConfig(const std::map<std::string, json::Value>&) const override {
    return std::vector<Write>{};
  }
  std::vector<TargetPath> InstallTargets() const override { return Native().InstallTargets(); }
  std::vector<ContentPath> KitContentTargets() const override {
    std::vector<ContentPath> out;
    for (auto& c : Native().KitContentTargets())
      out.push_back({std::move(c.Adapter), std::move(c.Kind), std::move(c.Path)});
    return out;
  }
  std::vector<Write> MapKitContent(const KitContent& content,
                                   const std::vector<ContentPath>& targets) const override {
    return Native().MapKitContent(content, targets);
  }
};

}  // namespace zv::framework
