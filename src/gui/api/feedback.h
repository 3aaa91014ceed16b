// FeedbackAPI: the page's feedback form. A request from the page becomes a
// draft (type normalised, the program's version as the client, diagnostics
// produced offline when asked for and the page holds none), which the
// feedback engine renders with its redaction and limits; the preview shows
// exactly what a submission would send. A submission goes out with the
// desktop window's own sign-in and is remembered under the home; a failure
// to remember it is logged, never returned, since the issue is filed by
// then. The report list carries each issue's current state, fetched under
// the engine's overall time limit.
//
// The object keeps no state between calls; the report list has its own
// lock, and the network calls their own time limits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "kits/diagnosticsbundle/diagnosticsbundle.h"
#include "gui/api/dispatch.h"
#include "secrets/feedback/feedback.h"
#include "secrets/feedback/reports.h"

namespace zv::api {

class FeedbackAPI {
 public:
  FeedbackAPI(std::string version, std::string home) : version_(std::move(version)), home_(std::move(home)) {}

  // The doctor behind the attached diagnostics (empty: the in-process one).
  diagnosticsbundle::DoctorJSONRunner Doctor;
  // Where a failure to remember a filed report goes (empty: standard error).
  std::function<void(std::string_view)> Warn;

  // The draft of a page request (a FeedbackRequestDTO object).
  Result<feedback::Draft> ToDraft(const ctx::Context& ctx, const json::Value& request) const;
  Result<json::Value> PreviewFeedback(const json::Value& request) const;
  Result<json::Value> SubmitFeedback(const json::Value& request) const;
  Result<json::Value> GetFeedbackReports() const;

 private:
  Result<std::string> DiagnosticsSummary(const ctx::Context& ctx) const;

  std::string version_;
  std::string home_;
};

// The preview document of a rendered draft.
json::Object FeedbackPreviewDTO(const feedback::Rendered& r);
// One remembered report as the page lists it.
json::Value FeedbackReportDTO(const feedback::EnrichedReport& r);

std::shared_ptr<BoundObject> NewFeedbackAPIObject(std::shared_ptr<FeedbackAPI> api);

}  // namespace zv::api
