// The bounded probe runner: one run of an outside program, a coding agent's
// command-line program, with one flag ("--version" or "--help"), so that the
// run cannot hang the caller, flood it with output, leak secrets into the
// child's environment or into reports, or leave processes behind.
//
// Each run has a time limit and one 64 KiB cap on standard output and
// standard error together, counted as the bytes arrive: the write that
// would cross it stops the run at once. The child gets this process's
// environment without the secret-named variables, no standard input, and
// the program's own folder as its working folder. It runs in a process
// group of its own as a child subreaper, and its whole tree is killed when
// the run ends, so a grandchild that left the group (setsid) is gone too.
// Its output is redacted before anyone sees it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/json/json.h"

namespace zv::runtimeprobe {

inline constexpr size_t kOutputCap = 65536;
inline constexpr size_t kObservationOutputMax = 4096;

// One program run: kind "version" or "help"; status "ok", "failed",
// "timeout", "cancelled", "output-limit" or "unsafe-command".
struct Observation {
  std::string Kind;
  std::string Status;
  std::optional<int> ExitCode;  // only when the process exited
  int64_t DurationMs = 0;
  bool Truncated = false;
  std::string Output;  // the first 4096 bytes of the redacted text, "ok" only
};
json::Value ObservationJSON(const Observation& o);

struct ProbeRun {
  runtimeprobe::Observation Observation;
  std::string FullOutput;  // the whole redacted text, "ok" only
};

// Runs program (a real path) with "--<kind>" ("pi" help adds
// "--no-extensions") under the timeout.
ProbeRun RunProbe(const ctx::Context& ctx, std::string_view id, const std::string& program,
                  std::string_view kind, std::chrono::nanoseconds timeout);

// A name holding TOKEN, SECRET, PASSWORD, CREDENTIAL, COOKIE, API_KEY,
// APIKEY, AUTH or PRIVATE_KEY in any case.
bool SecretLookingName(std::string_view name);
// The entries in order without the secret-named ones.
std::vector<std::string> ProbeEnv(const std::vector<std::string>& environ);
// The text with the values (8 bytes or longer) of this process's
// secret-named variables, a private key block and the diagnostic
// redactor's tokens and e-mail addresses masked.
std::string Sanitize(std::string_view text);

}  // namespace zv::runtimeprobe
