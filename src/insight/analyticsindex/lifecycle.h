// The analytics lifecycle service: the one place every face of zv looks at
// and changes the index. Status derives one document from the lifecycle
// marker, the store's health, the current generation and the freshness
// checks; every change goes through a plan that is single use, lives five
// minutes and applies only while the status is still the one it was made
// for. The background maintenance (MaintainOnce, Reconciler) runs on the
// same Service and stands aside while a plan is open or being applied.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "insight/analyticsindex/ingest.h"
#include "insight/analyticsindex/sources.h"
#include "insight/analyticsstore/store.h"

namespace zv::analyticsindex {

// The service's refusals, for callers that answer each in words of their own.
const Error& ErrInvalidOperation();
const Error& ErrUnknownPlan();
const Error& ErrStateChanged();
const Error& ErrNotAllowed();
const Error& ErrNoRefresh();
const Error& ErrBusy();
const Error& ErrNoEffect();
const Error& ErrSyncIncomplete();

struct Status {
  int SchemaVersion = 0;
  bool Enabled = false;
  std::string ServingMode;
  std::string Health;
  bool WillAutoSync = false;
  std::string StalenessReason;
  int64_t FactCount = 0;
  std::optional<Time> LastSuccessfulAt;
  json::Value ToJSON() const;
};

struct Plan {
  int SchemaVersion = 1;
  std::string PlanID;
  std::string Operation;
  analyticsindex::Status Status;
  Time ExpiresAt{};
  json::Value ToJSON() const;
};

struct ScanRoot {
  std::string Kind, State;
  size_t SourceCount = 0;
  bool Capped = false;
  std::string Reason;
};

struct ScanResult {
  int SchemaVersion = 1;
  bool Scannable = false, HasSources = false, Bounded = false;
  std::string Reason;
  std::vector<ScanRoot> Roots;
  json::Value ToJSON() const;
};

// The index configuration every reader builds: Claude Code's projects
// folder below claude_home, the Codex sessions folder, the home's feed,
// 200 ms for freshness checks. Nothing is checked here.
Config DefaultIndexConfig(const std::string& home, const std::string& claude_home);

// Migrates the store and ingests once (reusing unchanged sources unless
// rebuild).
Error RefreshIndex(const ctx::Context& ctx, bool rebuild, const Config& cfg);

using RefreshFunc = std::function<Error(const ctx::Context&, bool rebuild)>;

// Whether a staleness reason lets the background maintenance publish.
bool AutoSyncReason(std::string_view reason);

class Service {
 public:
  Service(std::string home, Config index, RefreshFunc refresh);

  Status GetStatus(const ctx::Context& ctx);
  Result<analyticsindex::Plan> MakePlan(const ctx::Context& ctx, std::string_view operation);
  std::pair<Status, Error> Apply(const ctx::Context& ctx, const std::string& plan_id);
  ScanResult Scan(const ctx::Context& ctx);

  // One maintenance pass: first enable, repair of a missing or unreadable
  // database, publishing when the sources moved on.
  Error MaintainOnce(const ctx::Context& ctx);
  // Only the publishing step, on a freshly derived status.
  Error ReconcileOnce(const ctx::Context& ctx);
  // A plan is open (and not yet expired) or being applied; prunes expired
  // plans.
  bool HasPendingPlan();

  std::string Home;
  Config Index;
  std::chrono::nanoseconds LeaseWait{std::chrono::milliseconds(500)};
  RefreshFunc Refresh;
  std::function<Error()> OnCachePurge;
  // Injected by tests: the clock, the plan id source, and the ingest of the
  // background publish (Ingest with reuse when unset).
  std::function<Time()> Now;
  std::function<Error(unsigned char*, size_t)> Random;
  std::function<IngestResult(const ctx::Context&, const Config&)> IngestStep;

 private:
  struct planned {
    std::string op;
    Status status;
    analyticsstore::Lifecycle lifecycle;
    Time expires;
    bool consumed = false;
  };
  // The status; without verify, the sources are not walked for the
  // staleness reason of a serving index (left empty).
  // Formerly `status`.
  Status ReadStatus(const ctx::Context& ctx, bool verify);
  // Formerly `run`.
  Error RunChange(const ctx::Context& ctx, const std::string& op,
                  analyticsstore::Lifecycle planned);
  Error PurgeCaches();
  Error Publish(const ctx::Context& ctx);
  Error ReconcileForStatus(const ctx::Context& ctx, const Status& s);
  Error AutoEnable(const ctx::Context& ctx);
  Error AutoRepair(const ctx::Context& ctx);
  bool RepairDue();

  std::mutex mu_;
  std::map<std::string, planned> plans_;
  int applying_ = 0;
  std::optional<Time> last_repair_;
};

// Runs maintenance passes on a timer with jitter, backing off after
// failures, until the context ends. Run blocks; the owner runs it on a
// thread of its own and cancels the context to stop it.
// A service over cfg that refreshes with RefreshIndex(cfg): how the
// command line, the window and the dashboard each build theirs.
std::shared_ptr<Service> NewIndexService(const std::string& home, const Config& cfg);
// The one service of this process over DefaultIndexConfig(home,
// claude_home): a dashboard's routes and its background upkeep share it, so
// a plan one makes is applied against the same plan table and busy count.
std::shared_ptr<Service> SharedIndexService(const std::string& home, const std::string& claude_home);

struct Reconciler {
  Service* service = nullptr;
  std::chrono::nanoseconds Interval{0};         // 5 min when <= 0
  std::chrono::nanoseconds InitialDelay{-1};    // 45 s when < 0; 0: no wait
  std::chrono::nanoseconds MaxBackoff{0};       // 30 min when <= 0, at least Interval
  std::function<void(const std::string&)> Logf;
  // Waits d or until the context ends (false); injected by tests.
  std::function<bool(const ctx::Context&, std::chrono::nanoseconds)> wait;
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;

  void Run(const ctx::Context& ctx);
};

bool WaitFor(const ctx::Context& ctx, std::chrono::nanoseconds d);
// d within +-10 %, uniformly.
std::chrono::nanoseconds JitterDelay(std::chrono::nanoseconds d);

}  // namespace zv::analyticsindex
