#include "kits/diagnosticsbundle/diagnosticsbundle.h"

#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"
#include "secrets/secrets/manifest.h"

namespace zv::diagnosticsbundle {

Error DoctorFailure(const Error& err, std::string_view stderr_text) {
  const std::string text(strutil::TrimSpace(stderr_text));
  if (text.empty()) return Errorf("diagnostics export: doctor failed: {}", err);
  // The doctor's own error text is redacted like the bundle, since it is
  // shown to the user and may be pasted into a report.
  diagnostics::RedactionOptions opts;
  opts.RedactEmails = true;
  opts.RedactPaths = true;
  opts.Dynamic = secrets::LoadHomeReleasedValueRedactor().redactor;
  opts.PathReplacements = ProjectRootReplacement();
  const std::string masked = diagnostics::RedactAbsolutePathsCounted(
                                 diagnostics::RedactSecretsWithCounts(text, opts).text)
                                 .text;
  return Errorf("diagnostics export: doctor failed: {}: {}", err, masked);
}

}  // namespace zv::diagnosticsbundle
