// Stand-ins for the vault bridge tests: a process table the caller walk
// reads instead of /proc (with or without an agent above the window), and
// pending requests filed at chosen times.
#pragma once

#include <map>
#include <string>

#include "base/ctx/context.h"
#include "gui/api/selfapproval.h"
#include "secrets/secrets/approvals.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/trust.h"

namespace zv::api::testing {

inline const std::string kAgentFP = "sha256:" + std::string(64, 'a');
inline const std::string kOtherFP = "sha256:" + std::string(64, 'b');

// pid -> (executable, parent); the window is pid 99, its parent pid 100.
struct ProcTable : secrets::ProcessResolver {
  std::map<int, std::pair<std::string, int>> procs;
  Result<std::string> ExecPath(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return Error::New("no such process");
    return it->second.first;
  }
  Result<int> ParentPID(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return Error::New("no such process");
    return it->second.second;
  }
  Result<secrets::ProcessFacts> Facts(int pid) override {
    if (procs.count(pid) == 0) return Error::New("no such process");
    return secrets::ProcessFacts{0, 1000};
  }
};

// The walk over a table: bash under the agent program "claude" when
// `agent`, bash under init otherwise.
struct StandInTree {
  ProcTable table;
  secrets::AdapterAllowlist allowlist = secrets::AdapterAllowlist::ForNames({"claude", "codex"});
  explicit StandInTree(bool agent) {
    if (agent) {
      table.procs = {{100, {"/bin/bash", 101}}, {101, {"/opt/agents/claude", 1}}, {1, {"/sbin/init", 0}}};
    } else {
      table.procs = {{100, {"/bin/bash", 1}}, {1, {"/sbin/init", 0}}};
    }
  }
  CallerIdentifier Caller() {
    return [this](const ctx::Context& c) {
      secrets::IdentityOptions o;
      o.start_pid = 100;
      o.self_pid = 99;
      o.own_uid = 1000;
      o.allowlist = &allowlist;
      o.resolver = &table;
      o.resolve_links = [](const std::string& p) -> Result<std::string> { return p; };
      o.namespace_refusal = []() -> Result<std::string> { return std::string(); };
      o.hash = [](int, const std::string&) -> Result<std::string> { return kAgentFP; };
      return secrets::ResolveCallerWith(c, o);
    };
  }
};

// Files a request at `at`.
inline void File(const std::string& home, const secrets::PendingRequest& req, secrets::Time at) {
  auto store = secrets::PendingStore::Open(home + "/secrets/pending.json");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  store->now = [at] { return at; };
  Error err = store->Record(ctx::Context::Background(), req);
  ASSERT_FALSE(err) << err.Message();
}

}  // namespace zv::api::testing
