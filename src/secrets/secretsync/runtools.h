// The relay's run tool: a remote caller runs a program on this device with
// stored secrets in its environment, and never sees a value. The program is
// resolved and pinned by path and content hash, every binding's release is
// filed or checked for that exact program, the program is checked again just
// before it starts, its output passes stream redactors that strike every
// released value (also one split across writes), each stream is capped at
// 1 MiB, and at its time limit the whole process tree is killed (also
// descendants that started a session of their own). The answer is fitted
// into one relay frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "secrets/secrets/resolver.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

inline constexpr size_t kRunCaptureLimit = 1 << 20;

// A writer that keeps at most limit bytes and takes every write whole, so
// the program is never slowed or failed by a full buffer.
class CappedBuffer : public io::Writer {
 public:
  explicit CappedBuffer(size_t limit = kRunCaptureLimit) : limit_(limit) {}
  Error Write(std::string_view s) override;
  std::string Bytes() const;
  bool Cut() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t limit_;
  bool cut_ = false;
};

// {"exit_code", "stdout", "stderr", "truncated"} in at most limit encoded
// bytes: the longer output is cut (at a character boundary) until it fits.
zvv1::Object FitRunResult(int64_t exit_code, std::string out, std::string err, bool truncated,
                          int64_t limit);

struct ChildResult {
  int64_t exitCode = 0;
  std::string out;
  std::string err;
  bool truncated = false;
};

// The program never started; unwraps to the reason.
struct NotStarted {};
Error ErrNotStarted(const Error& reason);
bool IsNotStarted(const Error& err);

struct ChildSpec {
  std::string path;               // the resolved program
  std::vector<std::string> argv;  // as the caller wrote it
  std::vector<std::string> env;   // the whole environment
  std::string dir;
  std::chrono::milliseconds limit{60000};
  std::map<std::string, std::string> values;  // by variable; struck from the output
  std::function<Error()> verify;              // runs right before the start
};

// Runs the program to its end or its time limit (then its tree is killed
// and the exit code is 137); the output is redacted and capped.
Result<ChildResult> StartChild(const ctx::Context& ctx, const ChildSpec& spec);

// The release decisions the run tool asks for (the secret resolver).
class RelayApprovals {
 public:
  virtual ~RelayApprovals() = default;
  virtual Error Request(const ctx::Context& ctx, const secrets::ResolveRequest& req) = 0;
  virtual Result<std::string> Resolve(const ctx::Context& ctx, const secrets::ResolveRequest& req) = 0;
  virtual Error RecordExecNotStarted(const ctx::Context& ctx, const secrets::ResolveRequest& req) = 0;
};

// An error that is a reply code: "relay: <code>".
struct ToolError {
  std::string Code;
};
// Formerly `toolError`.
Error NewToolError(std::string code);
// The reply code of any error a tool returns.
std::string CodeFor(const Error& err);

// "sha256:" and the hex SHA-256 of "mcp:" + client id.
std::string AgentFingerprint(std::string_view client_id);

struct RunDeps {
  RelayApprovals* approvals = nullptr;
  std::string execPath;
  std::vector<std::string> execEnv;
  std::string execDir;
  int64_t maxFrameBytes = 0;
  // Grant project and folder of a project argument (already trimmed and
  // not "default"); an unknown one is toolError("invalid_args").
  std::function<Result<std::pair<std::string, std::string>>(const ctx::Context&, const std::string&)>
      project;
};

// The run tool over already validated arguments.
// Formerly runTool.
Result<zvv1::Object> RunTool(const ctx::Context& ctx, const RunDeps& deps, const zvv1::Object& args,
                             std::string_view client_id);

}  // namespace zv::secretsync
