// The sandbox's half of a lease, `secrets run --lease=<id> -- PROGRAM`:
// the one fetch of the grant, its check, and the program run with the
// leased values. What the run takes from the command is a LeaseRunRequest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "secrets/auth/session.h"
#include "secrets/secretrun/secretrun.h"
#include "secrets/secretsync/leasesandbox.h"
#include "secrets/secretsync/leasestate.h"

namespace zv::secretrun {

// The sandbox's open lease as its run uses it: the client of the lease
// routes, the session held now (renewed meanwhile or not) and its end.
struct LeaseRunSandbox {
  std::shared_ptr<secretsync::LeaseSandbox> Client;
  std::function<auth::Session()> Session;
  std::function<void(const ctx::Context&)> Revoke;
};
using LeaseRunOpener =
    std::function<Result<LeaseRunSandbox>(const secretsync::LeaseState& state, const std::string& seed)>;

// The sandbox's run of `secrets run --lease=<id> -- PROGRAM` as the command
// fills it: what was typed, where the program's output goes, how a refusal
// ends the run, and the services the run reaches the lease through. Every
// member is needed; an unset one refuses before a state is read, a sandbox
// opened or a program started.
struct LeaseRunRequest {
  std::vector<std::string> Argv;  // argv[0] the program as typed
  std::string LeaseID;            // untrimmed
  std::vector<std::string> EnvPairs;
  std::string BundlePath;
  io::Writer* Out = nullptr;
  io::Writer* Err = nullptr;
  // The failure of `secrets run` (prefixes "secrets run: ", emits under
  // --json); unset, the run returns its refusal unrendered.
  RunFail Fail;
  std::function<Result<std::string>()> StateDir;  // where lease states live
  std::function<std::chrono::system_clock::time_point()> Now;
  LeaseRunOpener OpenSandbox;
  // A lease failure with its exit code and reason, "secrets run: " once.
  std::function<Error(const Error&)> Classify;
};
Error RunLease(const ctx::Context& ctx, const LeaseRunRequest& req);

}  // namespace zv::secretrun
