// The health-check framework of `zv doctor` and the diagnostics export: the
// contract every check implements, the record a check returns, the four
// states a result takes, and RunAll, which runs a chosen subset of checks
// side by side under one deadline and hands back their results in list
// order with a summary error.
//
// Checks are independent and mostly wait on the file system or a child
// process, so running them at once bounds a doctor run by its slowest check.
// A check returns an error only when it cannot judge at all (its context
// ended); every problem it can describe is a result with a status and
// evidence. The checks themselves live beside this package (install/checks
// for those that need only the lower areas, kits/doctorchecks for those
// that call core or the setup detectors); which checks exist, their order,
// rendering and fixes belong to the doctor's engine, kits/doctorreport.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"

namespace zv::doctor {

inline constexpr const char* kOK = "ok";
inline constexpr const char* kWarn = "warn";
inline constexpr const char* kFail = "fail";
inline constexpr const char* kSkip = "skip";

// One check's verdict. Details keep ascending key order by construction.
struct CheckResult {
  std::string Name;
  std::string Status;
  bool Advisory = false;
  std::string Evidence;
  std::string FixCmd;
  std::map<std::string, json::Value> Details;

  // {"name","status"} plus advisory, evidence, fix_cmd and details when set.
  json::Value ToJSON() const;
};

class Check {
 public:
  virtual ~Check() = default;
  // The stable check id (lower-case snake case).
  virtual std::string Name() const = 0;
  // Fills out; an error means no judgement could be made, and out is then
  // discarded by RunAll.
  virtual Error Run(const ctx::Context& ctx, CheckResult& out) const = 0;
};

using CheckPtr = std::shared_ptr<const Check>;

// The limit RunAll sets when the caller's context has no deadline.
inline constexpr std::chrono::seconds kDefaultDeadline{5};

// The summary error's text.
inline constexpr const char* kChecksFailed = "doctor: one or more checks failed";

struct RunOutcome {
  std::vector<CheckResult> Results;  // one per selected check, in list order
  Error Err;                         // kChecksFailed when some result is "fail"
};

// The checks whose Name is among names, in list order, each once; all
// checks when names is empty. Unknown names are ignored.
std::vector<CheckPtr> Filter(const std::vector<CheckPtr>& checks,
                             const std::vector<std::string>& names);

// Runs the selected checks concurrently and collects their results. A check
// that errors becomes "fail" with "check error: <error>". A check that
// throws is contained the same way, so one broken check cannot take the
// run down.
RunOutcome RunAll(const ctx::Context& ctx, const std::vector<CheckPtr>& checks,
                  const std::vector<std::string>& names);

// The "fail" result a check's error turns into.
CheckResult ErrorResult(const std::string& name, const Error& err);

// A check of a subsystem this build does not carry: always "skip", saying
// so, so that a report never shows a made-up "ok".
class UnavailableCheck final : public Check {
 public:
  UnavailableCheck(std::string id, std::string what) : id_(std::move(id)), what_(std::move(what)) {}
  std::string Name() const override { return id_; }
  Error Run(const ctx::Context& ctx, CheckResult& out) const override;

 private:
  std::string id_;
  std::string what_;
};

}  // namespace zv::doctor
