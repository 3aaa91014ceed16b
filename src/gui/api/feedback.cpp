/*
 * Turns the page's feedback request into a draft, renders it, and either shows the result or sends
 * it and keeps a local record. Preview and submit share ToDraft, feedback::Render and the preview
 * object, so a request takes the same path up to the sending. Records are written and listed under
 * the same home_, and listing adds each issue's status. NewFeedbackAPIObject wraps the three calls
 * as bound methods.
 */
#include "gui/api/feedback.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/timefmt/timefmt.h"
#include "secrets/auth/store.h"

namespace zv::api {

namespace {

// The request's text members; absent and null are empty, any other kind of
// value is refused so that a page fault is not sent as a blank field.
Result<std::string> TextMember(const json::Value& req, std::string_view name) {
  const json::Value* v = req.Get(name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Errorf("feedback request: {} must be text", name);
  return v->as_string();
}

std::string SecondsUTC(feedback::Time t) {
  // The cast drops the fraction first: 12:30:45.678 becomes 12:30:45.
  return timefmt::FormatRFC3339NanoUTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

Result<feedback::Draft> FeedbackAPI::ToDraft(const ctx::Context& ctx, const json::Value& request) const {
  if (!request.is_object()) return Error::New("feedback request: expected an object");
  feedback::Draft d;
  ZV_ASSIGN_OR_RETURN(std::string type, TextMember(request, "type"));
  // A refused type stays empty; rendering then fails with the type error.
  Result<std::string> normal = feedback::NormalizeType(type);
  d.Type = normal.ok() ? *normal : std::string();
  ZV_ASSIGN_OR_RETURN(d.Title, TextMember(request, "title"));
  ZV_ASSIGN_OR_RETURN(d.Body, TextMember(request, "body"));
  ZV_ASSIGN_OR_RETURN(d.Repro, TextMember(request, "repro"));
  ZV_ASSIGN_OR_RETURN(d.Expected, TextMember(request, "expected"));
  ZV_ASSIGN_OR_RETURN(d.Actual, TextMember(request, "actual"));
  ZV_ASSIGN_OR_RETURN(d.Outcome, TextMember(request, "outcome"));
  ZV_ASSIGN_OR_RETURN(d.Motivation, TextMember(request, "motivation"));
  ZV_ASSIGN_OR_RETURN(d.Area, TextMember(request, "area"));
  const json::Value* attach = request.Get("attachDiagnostics");
  // Absent and null mean no; any other kind, the text "true" included, is refused rather than read
  // as a choice.
  if (attach != nullptr && !attach->is_null() && !attach->is_bool()) {
    return Error::New("feedback request: attachDiagnostics must be a boolean");
  }
  d.AttachDiagnostics = attach != nullptr && attach->is_bool() && attach->as_bool();
  ZV_ASSIGN_OR_RETURN(d.DiagnosticsSummary, TextMember(request, "diagnosticsSummary"));
  // The page's own summary is passed on even unattached; the engine decides.
  if (d.AttachDiagnostics && d.DiagnosticsSummary.empty()) {
    // A failed collection fails the whole draft, so nothing is sent without the diagnostics that
    // were asked for. Preview and submit each collect anew when the page sends no summary, so the
    // two texts may differ.
    ZV_ASSIGN_OR_RETURN(d.DiagnosticsSummary, DiagnosticsSummary(ctx));
  }
  d.ClientVersion = "zv " + version_;
  return d;
}

Result<std::string> FeedbackAPI::DiagnosticsSummary(const ctx::Context& ctx) const {
  diagnosticsbundle::ExportReport report;
  if (Error err = diagnosticsbundle::RunExportWith(ctx, version_, true, Doctor, report); !err.ok()) {
    return Errorf("feedback diagnostics: {}", err);
  }
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Encode(report.ToJSON(), opts);
}

json::Object FeedbackPreviewDTO(const feedback::Rendered& r) {
  json::Object redactions;
  for (const auto& [kind, n] : r.Redactions) redactions.Set(kind, json::Value(n));
  json::Object o;
  o.Set("renderedBody", r.RenderedBody);
  o.Set("payloadBytes", json::Value(static_cast<unsigned long long>(r.PayloadBytes)));
  o.Set("redactions", json::Value(std::move(redactions)));
  // An empty list is left out, while redactions is written even when it has no members.
  if (!r.Truncated.empty()) {
    json::Array t;
    for (const std::string& f : r.Truncated) t.emplace_back(f);
    o.Set("truncated", json::Value(std::move(t)));
  }
  o.Set("schemaVersion", r.SchemaVersion);
  o.Set("diagnosticsAttached", r.DiagnosticsAttached);
  if (!r.DynamicRedactionNote.empty()) o.Set("dynamicRedactionNote", r.DynamicRedactionNote);
  return o;
}

Result<json::Value> FeedbackAPI::PreviewFeedback(const json::Value& request) const {
  ZV_ASSIGN_OR_RETURN(feedback::Draft d, ToDraft(ctx::Context::Background(), request));
  ZV_ASSIGN_OR_RETURN(feedback::Rendered r, feedback::Render(d));
  return json::Value(FeedbackPreviewDTO(r));
}

Result<json::Value> FeedbackAPI::SubmitFeedback(const json::Value& request) const {
  // The background context is never cancelled, so shutting the window down does not cancel a
  // submission through it.
  const ctx::Context ctx = ctx::Context::Background();
  ZV_ASSIGN_OR_RETURN(feedback::Draft d, ToDraft(ctx, request));
  ZV_ASSIGN_OR_RETURN(feedback::Rendered r, feedback::Render(d));
  ZV_ASSIGN_OR_RETURN(auth::Store store, auth::DefaultAppStore());
  // Read before sending, so that a registryUrl of the wrong kind stops the call while nothing has
  // been sent.
  ZV_ASSIGN_OR_RETURN(std::string registry, TextMember(request, "registryUrl"));
  ZV_ASSIGN_OR_RETURN(feedback::SubmitResponse sent, feedback::SubmitWithStore(ctx, store, registry, r.Payload));
  // With an empty home_ no record is kept, and the report counts as submitted all the same.
  if (!home_.empty()) {
    feedback::Report rec;
    rec.IssueNumber = sent.IssueNumber;
    rec.IssueURL = sent.IssueURL;
    rec.Title = r.Payload.Title;
    rec.Type = r.Payload.Type;
    rec.SubmittedAt = std::chrono::system_clock::now();
    // The report is already sent by now. Returning this error would show the page a failure and
    // invite a second copy, so it only becomes a warning, through Warn if set, else on standard
    // error.
    if (Error err = feedback::RecordReport(home_, rec); !err.ok()) {
      const std::string line = "feedback: failed to record local report error=" + json::Quote(err.Message());
      if (Warn) {
        Warn(line);
      } else {
        std::fprintf(stderr, "WARN %s\n", line.c_str());
      }
    }
  }
  json::Object o = FeedbackPreviewDTO(r);
  if (!sent.IssueURL.empty()) o.Set("issueUrl", sent.IssueURL);
  if (sent.IssueNumber != 0) o.Set("issueNumber", json::Value(static_cast<long long>(sent.IssueNumber)));
  o.Set("submitted", true);
  return json::Value(std::move(o));
}

json::Value FeedbackReportDTO(const feedback::EnrichedReport& r) {
  json::Object o;
  o.Set("issueNumber", json::Value(static_cast<long long>(r.Report.IssueNumber)));
  o.Set("issueUrl", r.IssueHref);
  o.Set("title", r.Report.Title);
  o.Set("type", r.Report.Type);
  o.Set("submittedAt", SecondsUTC(r.Report.SubmittedAt));
  // State, comments and updatedAt are left out when empty or zero, so an issue with no comments
  // has no comments member either. statusAvailable is written for each report and is the member to
  // test for a known status.
  if (!r.Status.State.empty()) o.Set("state", r.Status.State);
  if (r.Status.Comments != 0) o.Set("comments", json::Value(static_cast<long long>(r.Status.Comments)));
  if (r.Status.UpdatedAt != feedback::Time{}) o.Set("updatedAt", SecondsUTC(r.Status.UpdatedAt));
  o.Set("statusAvailable", r.Status.Available);
  return json::Value(std::move(o));
}

Result<json::Value> FeedbackAPI::GetFeedbackReports() const {
  ZV_ASSIGN_OR_RETURN(std::vector<feedback::Report> reports, feedback::ListReports(home_));
  std::vector<feedback::EnrichedReport> enriched = feedback::EnrichReports(ctx::Context::Background(), reports);
  // With no reports the page gets an empty list, not null.
  json::Array out;
  out.reserve(enriched.size());
  for (const feedback::EnrichedReport& r : enriched) out.push_back(FeedbackReportDTO(r));
  return json::Value(std::move(out));
}

std::shared_ptr<BoundObject> NewFeedbackAPIObject(std::shared_ptr<FeedbackAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "FeedbackAPI";
  // A call without arguments gets an empty value, which ToDraft refuses with "expected an object".
  // That value is static because the lambda returns a reference.
  auto request = [](const json::Array& args) -> const json::Value& {
    static const json::Value kNone;
    return args.empty() ? kNone : args[0];
  };
  // The lambdas hold api by shared pointer, so it lives at least as long as the bound object.
  obj->Methods["PreviewFeedback"] = [api, request](const json::Array& args) {
    return api->PreviewFeedback(request(args));
  };
  obj->Methods["SubmitFeedback"] = [api, request](const json::Array& args) {
    return api->SubmitFeedback(request(args));
  };
  obj->Methods["GetFeedbackReports"] = [api](const json::Array&) { return api->GetFeedbackReports(); };
  return obj;
}

}  // namespace zv::api
