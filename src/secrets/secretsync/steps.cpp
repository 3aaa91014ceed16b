/*
 * Holds two yes-or-no tests for the sync cycle: whether an error counts as transient, and whether
 * this device may drain sealed writes.
 */
#include "secrets/secretsync/steps.h"

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/pull.h"

namespace zv::secretsync {


bool IsTransient(const Error& err) {
  if (AsAlarmError(err) != nullptr) return false;
  return !errors::Is(err, errors::ErrCanceled()) && !errors::Is(err, errors::ErrDeadlineExceeded());
}

bool MayDrainSealed(const Engine& e, const SyncOptions& opts, const PullState& ps,
                    const ServerLimits& limits) {
  // The stored setting or this run's option is enough on its own.
  if (!e.cfg.AcceptSealed && !opts.AcceptSealed) return false;
  if (limits.sealed_ttl_s <= 0 || limits.sealed_page_max <= 0) return false;
  // Kind and role come from the pulled membership, so a device missing from it is refused.
  const zvv1::DeviceRecord* self = ps.mv.state.FindDevice(e.cfg.DeviceID);
  if (self == nullptr || self->Kind != "human") return false;
  if (self->Role != "owner" && self->Role != "editor") return false;
  return !ps.mv.state.RekeyRequired;
}


}  // namespace zv::secretsync
