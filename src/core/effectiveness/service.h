// The effectiveness service as a skill run sees it: whether the user opted
// in to local effectiveness measurement, the fingerprint of the skill being
// run, and the managed execution that records the run's outcome.
//
// This build has no way to opt in (no command or window asks the user), so
// consent is never given: no skill is fingerprinted, no managed execution
// starts, and a run gets no execution ids in its environment. Callers still
// go through every step, so measurement needs no change on their side once
// consent can be given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitsource/kitsource.h"
#include "state/effectivenessmodel/records.h"

namespace zv::effectiveness {

// What fingerprinting a skill gave: the fingerprint (empty on failure), the
// resource measurement of the fingerprinting when one was taken, and the
// failure.
struct Fingerprint {
  std::string Value;
  std::optional<effectivenessmodel::ResourceMeasurement> Measurement;
  Error Err;
};

// Bound to one home; holds nothing open between calls.
struct Service {
  std::string Home;

  // Whether local collection is on.
  Result<bool> Consent(const ctx::Context& ctx) const;

  // Without consent: an empty fingerprint, no measurement and "local
  // measurement is disabled".
  Fingerprint FingerprintSkillMeasured(const ctx::Context& ctx, const kitsource::Source& source,
                                       const kitsource::KitID& kit,
                                       std::string_view skill_path) const;

  // Without consent: an execution with an empty id and no error. An execution
  // with an id carries the ids a run hands to its agent.
  Result<effectivenessmodel::Execution> StartManagedWithFingerprint(
      const ctx::Context& ctx, const effectivenessmodel::Identity& skill, std::string_view runtime,
      const std::optional<effectivenessmodel::ResourceMeasurement>& fingerprint) const;

  // Records the final state ("completed", "failed", "cancelled", "timeout")
  // of a started execution; an execution with an empty id writes nothing.
  Error FinishManaged(const effectivenessmodel::Execution& execution, std::string_view state) const;
};

}  // namespace zv::effectiveness
