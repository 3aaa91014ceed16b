// When a background pass is due, and how a pass's outcome is recorded so
// that failures and deferrals back off. Due is the trigger's test: it also
// respects a pass that is running (the lease) or was started moments ago
// (the spawn grace). DueForRunner is the runner's own, made while it holds
// the run lock. Apart from the lease probe the rules are pure functions of
// the schedule, the time and the state.
#pragma once

#include <chrono>
#include <string>

#include "state/autoupdate/runlock.h"
#include "state/autoupdate/state.h"

namespace zv::autoupdate {

// After a trigger claim no second claim is made for this long.
inline constexpr std::chrono::minutes kSpawnGrace{10};

struct DueAnswer {
  bool Due = false;
  // "disabled", "running", "spawn_grace", "backoff", "first_run",
  // "clock_skew", "not_due" or "overdue"
  std::string Reason;
  bool operator==(const DueAnswer&) const = default;
};

// alive tests the recorded runner's process (procx::ProcessAlive in use).
DueAnswer Due(std::string_view schedule, Time now, const State& state, const Paths& paths,
              const AliveFunc& alive);
DueAnswer DueForRunner(std::string_view schedule, Time now, const State& state);

// Records an outcome: result, reason and detail as given; "success" and
// "partial" set last_success and clear the back-off; "deferred" backs off
// 1 h, then 4 h, then the interval (each at most the interval); any other
// word backs off one interval. An interval under 1 ns stands for 24 h. The
// summary is recomputed and left unacknowledged.
void ApplyOutcome(State& state, const std::string& result, const std::string& reason,
                  const std::string& detail, std::chrono::nanoseconds interval, Time now);

}  // namespace zv::autoupdate
