// The skill tools a coding agent calls over MCP: the "zv-skills" server,
// its fixed tool table, and the contract with the command that starts it.
// The command fills Services with the real work (catalog search, routing,
// registry reads, plans, applies, script runs); this package owns what lies
// between the agent and that work: argument and answer caps, the field
// checks, labelling skill data as untrusted with its provenance in _meta,
// the single-use confirm tokens that tie an apply to the plan the agent
// saw, and the gate that lets one script run at a time.
//
// All state lives in memory for one connection: a restart forgets every
// token. A token proves that plan and apply match; it is no one's consent.
// The server sits on platform/mcpstdio; it is its own package (not part of
// the skills command) so that the desktop side can serve the same table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "platform/mcpstdio/mcpstdio.h"

namespace zv::skillmcp {

inline constexpr std::string_view kServerName = "zv-skills";
inline constexpr std::string_view kServerVersion = "v0.2.0";

inline constexpr size_t kArgumentCap = 65536;
inline constexpr size_t kAnswerCap = 1048576;
inline constexpr size_t kStoreCap = 128;

struct Plan {
  std::string Digest;
  uint64_t LockGeneration = 0;
  bool Changed = false;
};

struct PlanRequest {
  std::string Ref;
  std::string Scope;
  std::vector<std::string> Runtimes;
};

struct ApplyRequest {
  PlanRequest Request;
  std::string PlanDigest;
};

struct ExecRequest {
  std::string Ref;
  std::string Entrypoint;
  std::vector<std::string> Args;
  bool DryRun = false;
  std::chrono::nanoseconds Timeout{0};  // zero keeps the manifest's limit
};

// The token record shown to the agent beside a plan.
struct ConfirmIssue {
  std::string Token;
  std::string Tool;
  std::string PlanDigest;
  uint64_t LockGeneration = 0;
  std::string ExpiresAt;  // UTC, whole seconds, "Z"
  json::Value ToValue() const;
};

// What a service returns.
struct Answer {
  json::Value Envelope;    // the success envelope of the matching command
  bool Failed = false;     // the envelope itself reports a failure
  Error Err;               // set: the result carries Err's error envelope
  std::optional<json::Object> Provenance;  // "source" and what the service adds
  std::optional<skillmcp::Plan> PlanInfo;  // set by the plan services
  std::optional<ConfirmIssue> Confirm;     // set by the server only
};

struct Root {
  std::string Name, Dir, Location;
  bool Present = false;
  json::Value ToValue() const;
};

// What the diagnose tool reports of the sources.
struct StatusReport {
  bool VendraEnabled = false;
  std::string VendraMessage;
  std::vector<Root> Roots;
  std::string RootsError;
};

struct Services {
  std::function<Answer(const ctx::Context&, const std::string& query, const std::string& source)> Search;
  std::function<Answer(const ctx::Context&, const std::string& intent, const std::string& explicitName)> Route;
  std::function<Answer(const ctx::Context&, const std::string& ref)> Resolve;
  std::function<Answer(const ctx::Context&, const std::string& ref)> Inspect;
  std::function<Answer(const ctx::Context&, const std::string& ref, const std::string& path)> Read;
  std::function<StatusReport(const ctx::Context&)> Status;
  std::function<Answer(const ctx::Context&, const PlanRequest&)> InstallPlan;
  std::function<Answer(const ctx::Context&, const PlanRequest&)> SyncPlan;
  std::function<Answer(const ctx::Context&, const ApplyRequest&)> InstallApply;
  std::function<Answer(const ctx::Context&, const ApplyRequest&)> SyncApply;
  std::function<Answer(const ctx::Context&, const ExecRequest&)> Execute;  // may be absent
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  bool AllowInstall = false;
  std::string ApplyUnavailable;
  bool AllowExec = false;
  std::string ExecUnavailable;
  std::chrono::nanoseconds ConfirmTTL{0};  // zero or less: 5 minutes
  Clock Now;                               // absent: the system clock

  bool ApplyEnabled() const { return AllowInstall && ApplyUnavailable.empty(); }
  bool ExecEnabled() const { return AllowExec && ExecUnavailable.empty(); }
  // The offered tool names, in registration order.
  std::vector<std::string> Tools() const;
  std::string ApplyReason() const;
  std::string ExecReason() const;
};

// The reason registration gives an execute switch without a service.
inline constexpr std::string_view kNoExecService =
    "this server has no exec broker service; zv skills exec runs a script from a terminal";

// The server over the given services. Registration settles the options
// (an execute switch without a service becomes unavailable); the server
// keeps its own copy. work is the context that a disconnect cancels and
// that a running skills_execute joins.
std::unique_ptr<mcpstdio::Server> NewServer(const ctx::Context& work, Services services, Options options);

// Serves one connection on in_fd/out until the client goes away or ctx
// ends. The client going away cancels the running script at once.
zv::Status Run(const ctx::Context& ctx, int in_fd, io::Writer& out, Services services, Options options);

// --- pieces the server is made of, exposed for their tests -------------

// The tool result of an answer: payload, untrusted notice, confirm block.
mcpstdio::CallResult ToolResult(const Answer& a, bool labelled);
// Compact JSON, HTML characters left alone.
std::string Encode(const json::Value& v);

// A request refusal: "validation_failed", exit 2.
Error RequestError(std::string text);
// A confirm refusal: "<code>: <detail>", "validation_failed", exit 2.
Error ConfirmError(std::string code, std::string detail);
// The confirm code of an error, empty when it is no confirm refusal.
std::string ConfirmCode(const Error& err);
// The busy refusal of a second script run: "lock_held", exit 1.
Error BusyError();

// Trimmed ref and scope (empty scope: project); runtimes trimmed, repeats
// dropped, sorted.
PlanRequest NormalizePlanRequest(const std::string& ref, const std::string& scope,
                                 const std::vector<std::string>& runtimes);

// The confirm tokens of one server.
class ConfirmStore {
 public:
  struct Binding {
    uint64_t Session = 0;
    std::string Op;
    PlanRequest Req;
    Plan PlanInfo;
  };
  // Random source; replaceable so a test can make it fail.
  using RandomFn = std::function<zv::Status(unsigned char* buf, size_t n)>;

  ConfirmStore(std::chrono::nanoseconds ttl, Clock now, RandomFn random = nullptr);

  struct Issued {
    std::string Token;
    std::chrono::system_clock::time_point Expires;
  };
  Result<Issued> Issue(uint64_t session, const std::string& op, const PlanRequest& req, const Plan& plan);
  Result<Binding> Redeem(const std::string& token, uint64_t session, const std::string& op,
                         const PlanRequest& req);
  size_t Size() const;

 private:
  struct Entry {
    Binding binding;
    std::chrono::system_clock::time_point expires;
    bool used = false;
  };
  mutable std::mutex mu_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  RandomFn random_;
  std::vector<std::pair<std::string, Entry>> entries_;
};

// The plan and apply halves over the services, one store per server.
class Lifecycle {
 public:
  Lifecycle(const Services& services, const Options& options, std::shared_ptr<ConfirmStore> store)
      : services_(services), options_(options), store_(std::move(store)) {}
  Answer PlanCall(const ctx::Context& ctx, uint64_t session, const std::string& op, const std::string& ref,
                  const std::string& scope, const std::vector<std::string>& runtimes) const;
  Answer ApplyCall(const ctx::Context& ctx, uint64_t session, const std::string& op, const std::string& token,
                   const std::string& ref, const std::string& scope,
                   const std::vector<std::string>& runtimes) const;

 private:
  const Services& services_;
  const Options& options_;
  std::shared_ptr<ConfirmStore> store_;
};

// The text block that hands a token to the agent.
std::string ConfirmBlock(const ConfirmIssue& issue);

// ---- the server's options, its notice and the output cap ----------------------

// The output cap of each stream of a script run over MCP (128 KiB).
inline constexpr size_t kExecStreamCap = 131072;

// The text cut at most limit bytes, never inside a UTF-8 character; the
// flag says whether it was cut.
std::pair<std::string, bool> CapStream(std::string_view text, size_t limit);

// The server's options from the two switches and the features as they are
// when the server starts.
Options McpServeOptions(bool allowInstall, bool allowExec);

// "[i] zv-skills v0.2.0: serving <n> <what> over stdio"
std::string McpServeNotice(const Options& options);

}  // namespace zv::skillmcp
