// A run's way to the network: when an entrypoint allowlists hosts, one
// egress proxy serves it on a Unix socket in a fresh directory only this
// user can enter, which the isolation backend makes reachable inside the
// sandbox. The proxy is stopped and its log kept when the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "install/sandbox/sandbox.h"
#include "platform/egress/egress.h"

namespace zv::execbroker {

inline constexpr size_t kEgressSocketMax = 103;
inline constexpr std::chrono::seconds kEgressStaleAfter{2100};

inline constexpr std::string_view kCodeSandboxFailed = "exec.sandbox_failed";

// The run's name resolution, dialling and clock; absent members take the
// proxy's defaults and the wall clock.
struct EgressServices {
  std::shared_ptr<egress::Resolver> Resolver;
  egress::DialFunc Dial;
  std::function<std::chrono::system_clock::time_point()> Now;
};

class EgressRun {
 public:
  EgressRun(std::unique_ptr<egress::Proxy> proxy, std::string dir);
  ~EgressRun();
  EgressRun(const EgressRun&) = delete;
  EgressRun& operator=(const EgressRun&) = delete;

  // Closes the proxy, ends serving and removes the socket directory (when
  // it is still ours); later calls return the log the first one captured.
  const egress::Log& Stop();

 private:
  friend zv::Result<std::pair<std::unique_ptr<EgressRun>, std::string>> StartEgressIn(
      const std::string&, egress::Options, const EgressServices&);
  std::unique_ptr<egress::Proxy> proxy_;
  std::string dir_;  // emptied when the directory must not be removed
  std::thread serving_;
  bool stopped_ = false;
  egress::Log log_;
};

// Starts a proxy with options (its resolver and dial from services) on
// <base>/zvt<n>/p.sock; returns the run and the socket path.
zv::Result<std::pair<std::unique_ptr<EgressRun>, std::string>> StartEgress(egress::Options options,
                                                                           const EgressServices& services);
// The same under a given base (empty: too long for a socket path).
zv::Result<std::pair<std::unique_ptr<EgressRun>, std::string>> StartEgressIn(const std::string& base,
                                                                             egress::Options options,
                                                                             const EgressServices& services);
// The entrypoint's hosts and the run request's egress socket agree.
Status CheckEgressSpec(const std::vector<std::string>& hosts, const sandbox::Spec& spec);
// The temporary folder when its longest socket path fits, else "".
std::string EgressSocketBase();
std::string EgressSocketBaseOf(const std::string& tmp);
// Removes this user's zvt<digits> directories untouched for 2,100 seconds.
void SweepStaleEgress(const std::string& base, std::chrono::system_clock::time_point now);

}  // namespace zv::execbroker
