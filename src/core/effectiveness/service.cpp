#include "core/effectiveness/service.h"

namespace zv::effectiveness {

Result<bool> Service::Consent(const ctx::Context&) const { return false; }

Fingerprint Service::FingerprintSkillMeasured(const ctx::Context& ctx, const kitsource::Source&,
                                              const kitsource::KitID&, std::string_view) const {
  Fingerprint f;
  auto consented = Consent(ctx);
  if (!consented.ok()) {
    f.Err = consented.error();
    return f;
  }
  f.Err = Error::New("local measurement is disabled");
  return f;
}

Result<effectivenessmodel::Execution> Service::StartManagedWithFingerprint(
    const ctx::Context& ctx, const effectivenessmodel::Identity&, std::string_view,
    const std::optional<effectivenessmodel::ResourceMeasurement>&) const {
  ZV_ASSIGN_OR_RETURN(bool consented, Consent(ctx));
  if (!consented) return effectivenessmodel::Execution{};
  // Unreachable while consent cannot be given; a build that lets the user
  // opt in records the execution here.
  return Error::New("effectiveness: managed executions are not available in this build");
}

Error Service::FinishManaged(const effectivenessmodel::Execution& execution,
                             std::string_view) const {
  if (execution.ID.empty()) return {};
  return Error::New("effectiveness: managed executions are not available in this build");
}

}  // namespace zv::effectiveness
