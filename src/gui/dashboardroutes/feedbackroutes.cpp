/*
 * Serves the feedback preview, submission and report list, and the script audit. Preview and
 * submit both run RenderRequest, which decodes the body, renames its members, drafts and renders,
 * so the preview comes from the same steps as the payload that is sent. Submit then sends that
 * payload and, only once the send has succeeded, records a local report; the report list reads
 * those records back and adds each issue's status. The audit shares only the body decoding. The
 * handlers keep nothing between requests beyond the paths and the draft maker captured at
 * registration.
 */
#include "gui/dashboardroutes/feedbackroutes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/json/prefix.h"
#include "base/timefmt/timefmt.h"
#include "gui/api/feedback.h"
#include "gui/dashboardroutes/routeio.h"
#include "secrets/auth/store.h"
#include "secrets/feedback/feedback.h"
#include "secrets/feedback/reports.h"
#include "state/dashboardserver/responses.h"
#include "state/scriptaudit/scan.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// One text for a body that is too large, does not decode or has a member of the wrong kind, so the
// page cannot tell these apart.
constexpr std::string_view kInvalidBody = "invalid JSON body";

// The body as one JSON object (unknown members are ignored), or nothing
// when it is larger than the cap or does not decode.
std::optional<json::Value> DecodeObject(const ds::Request& r) {
  if (r.Body.size() > kDefaultBodyLimit) return std::nullopt;
  // The call reports where the value ended, but end is not looked at: nothing here refuses a body
  // for what follows the object.
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(r.Body, &end);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The page's feedback request, renamed to the bridge's request members so
// that the draft is made by the one code the desktop uses; a member of the
// wrong kind fails like a body that does not decode.
std::optional<json::Value> FeedbackRequest(const json::Value& body, std::string* registry) {
  // Wire name first, bridge name second. Only the last pair differs: "diagnostics_summary" goes
  // out as "diagnosticsSummary". An absent or null member is left out of the result, not set to an
  // empty text.
  static constexpr std::pair<std::string_view, std::string_view> kText[] = {
      {"type", "type"},           {"title", "title"},       {"body", "body"},
      {"repro", "repro"},         {"expected", "expected"}, {"actual", "actual"},
      {"outcome", "outcome"},     {"motivation", "motivation"}, {"area", "area"},
      {"diagnostics_summary", "diagnosticsSummary"}};
  json::Object out;
  for (const auto& [wire, bridge] : kText) {
    const json::Value* v = body.Get(wire);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    out.Set(std::string(bridge), v->as_string());
  }
  if (const json::Value* v = body.Get("attach_diagnostics"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return std::nullopt;
    out.Set("attachDiagnostics", v->as_bool());
  }
  // The registry says where to send, not what the report holds, so it leaves through the pointer
  // and stays out of the draft request. It is written only when given; callers pass in an empty
  // string to stand for "not given".
  if (const json::Value* v = body.Get("registry_url"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    *registry = v->as_string();
  }
  return json::Value(std::move(out));
}

// The whole reply of a preview and the base of a submit reply, to which HandleSubmit adds the
// issue's members. A member added here therefore shows up in both.
json::Object PreviewMembers(const feedback::Rendered& r) {
  json::Object redactions;
  for (const auto& [kind, n] : r.Redactions) redactions.Set(kind, n);
  json::Object o;
  o.Set("rendered_body", r.RenderedBody);
  o.Set("payload_bytes", static_cast<long long>(r.PayloadBytes));
  o.Set("redactions", json::Value(std::move(redactions)));
  // The names are sorted in a copy, as r is const, which gives the page the same order whatever
  // order the renderer used. With nothing truncated the member is absent, not an empty array.
  if (!r.Truncated.empty()) {
    std::vector<std::string> names = r.Truncated;
    std::sort(names.begin(), names.end());
    json::Array t;
    for (const std::string& f : names) t.emplace_back(f);
    o.Set("truncated", json::Value(std::move(t)));
  }
  o.Set("schema_version", 1);
  o.Set("diagnostics_attached", r.DiagnosticsAttached);
  if (!r.DynamicRedactionNote.empty()) o.Set("dynamic_redaction_note", r.DynamicRedactionNote);
  return o;
}

// The cast drops the fraction before formatting: a time of 12:00:05.750 is passed on as 12:00:05.
std::string SecondsUTC(feedback::Time t) {
  return timefmt::FormatRFC3339NanoUTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// The link is the enriched IssueHref, not the stored report's IssueURL. State, comments and update
// time are left out when empty or zero, so a missing "comments" can mean none or not known;
// "status_available" is written in each row to tell whether the status was had.
json::Value ReportRow(const feedback::EnrichedReport& r) {
  json::Object o;
  o.Set("issue_number", static_cast<long long>(r.Report.IssueNumber));
  o.Set("issue_url", r.IssueHref);
  o.Set("title", r.Report.Title);
  o.Set("type", r.Report.Type);
  o.Set("submitted_at", SecondsUTC(r.Report.SubmittedAt));
  if (!r.Status.State.empty()) o.Set("state", r.Status.State);
  if (r.Status.Comments != 0) o.Set("comments", static_cast<long long>(r.Status.Comments));
  if (r.Status.UpdatedAt != feedback::Time{}) o.Set("updated_at", SecondsUTC(r.Status.UpdatedAt));
  o.Set("status_available", r.Status.Available);
  return json::Value(std::move(o));
}

// Decodes, drafts and renders a feedback body; the handler has answered
// when this returns nothing.
std::optional<feedback::Rendered> RenderRequest(const ds::Request& r, ds::ResponseWriter& w,
                                                const api::FeedbackAPI& drafts,
                                                std::string* registry) {
  std::optional<json::Value> body = DecodeObject(r);
  // Empty both when the body did not decode and when a member had the wrong kind, so the one check
  // below answers for the two steps. Later failures, from drafting or rendering, are also a 400
  // but carry their own message.
  std::optional<json::Value> req = body ? FeedbackRequest(*body, registry) : std::nullopt;
  if (!req) {
    ds::WriteError(w, 400, kInvalidBody);
    return std::nullopt;
  }
  Result<feedback::Draft> draft = drafts.ToDraft(r.Context, *req);
  if (!draft.ok()) {
    ds::WriteError(w, 400, draft.error().Message());
    return std::nullopt;
  }
  Result<feedback::Rendered> rendered = feedback::Render(*draft);
  if (!rendered.ok()) {
    ds::WriteError(w, 400, rendered.error().Message());
    return std::nullopt;
  }
  return std::move(*rendered);
}

void HandleSubmit(ds::Request& r, ds::ResponseWriter& w, const api::FeedbackAPI& drafts,
                  const std::string& home) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  // Runs before the body is decoded or anything is sent. A true result means the refusal has
  // already been written, so the handler must only return.
  if (ds::RefuseMutation(r, w)) return;
  std::string registry;
  std::optional<feedback::Rendered> rendered = RenderRequest(r, w, drafts, &registry);
  if (!rendered) return;
  // Built anew for each submission from the home's path; no store is kept between requests.
  auth::Store store;
  store.Path = home + "/auth/session.json";
  // What goes out is the rendered payload, never the page's raw body. The registry is empty unless
  // the body named one.
  Result<feedback::SubmitResponse> sent =
      feedback::SubmitWithStore(r.Context, store, registry, rendered->Payload);
  if (!sent.ok()) {
    return ds::WriteError(w, FeedbackSubmitStatus(sent.error()), sent.error().Message());
  }
  // Title and type come from the payload that was sent, so the local record matches the filed
  // issue even where drafting changed the page's text. The time is this machine's clock after the
  // service answered.
  feedback::Report rec;
  rec.IssueNumber = sent->IssueNumber;
  rec.IssueURL = sent->IssueURL;
  rec.Title = rendered->Payload.Title;
  rec.Type = rendered->Payload.Type;
  rec.SubmittedAt = std::chrono::system_clock::now();
  if (Error err = feedback::RecordReport(home, rec); !err.ok()) {
    // The issue is filed by now; failing the reply would invite a duplicate.
    std::fprintf(stderr, "WARN dashboardserver: failed to record local feedback report error=%s\n",
                 json::Quote(err.Message()).c_str());
  }
  json::Object o = PreviewMembers(*rendered);
  // The link and number are added only when the service returned them, while "submitted" is set on
  // each reply that gets this far.
  if (!sent->IssueURL.empty()) o.Set("issue_url", sent->IssueURL);
  if (sent->IssueNumber != 0) o.Set("issue_number", static_cast<long long>(sent->IssueNumber));
  o.Set("submitted", true);
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

void HandleScriptAudit(ds::Request& r, ds::ResponseWriter& w, const std::string& kits_dir) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  std::optional<json::Value> body = DecodeObject(r);
  if (!body) return ds::WriteError(w, 400, kInvalidBody);
  std::vector<std::string> roots;
  if (const json::Value* v = body->Get("roots"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return ds::WriteError(w, 400, kInvalidBody);
    for (const json::Value& root : v->as_array()) {
      if (!root.is_string()) return ds::WriteError(w, 400, kInvalidBody);
      roots.push_back(root.as_string());
    }
  }
  // Stays 0 when the member is absent or null, and Scan gets that 0 as it is; a value that
  // GetInt64 cannot read is refused.
  int64_t max_bytes = 0;
  if (const json::Value* v = body->Get("max_file_bytes"); v != nullptr && !v->is_null()) {
    if (!v->GetInt64(&max_bytes)) return ds::WriteError(w, 400, kInvalidBody);
  }
  // Absent, null and empty "roots" all end up here. The configured kits folder comes next, and
  // without one "./kits", which is relative to the server process's working directory.
  if (roots.empty()) roots.push_back(kits_dir.empty() ? "./kits" : kits_dir);
  Result<scriptaudit::Report> report = scriptaudit::Scan(r.Context, roots, max_bytes);
  if (!report.ok()) return ds::WriteError(w, 400, report.error().Message());
  ds::WriteJSON(w, 200, report->ToJSON());
}

}  // namespace

int FeedbackSubmitStatus(const Error& err) {
  const feedback::SubmitError* e = feedback::SubmitErrorOf(err);
  // Null means the error carries no SubmitError, so there is no code to map. A code that matches
  // none of the tests below ends in the same 502.
  if (e == nullptr) return 502;
  if (e->Code == feedback::kInvalid) return 400;
  if (e->Code == feedback::kNotLive) return 404;
  if (e->Code == feedback::kRateLimited) return 429;
  if (e->Code == feedback::kUnauthorized) return 401;
  return 502;
}

void RegisterFeedbackRoutes(ds::Mux& mux, const ds::Config& cfg) {
  // Copied because the handlers outlive this call; they must not hold on to the cfg reference.
  const std::string home = cfg.ZolvaneHome;
  // The bridge object only makes drafts here; it holds no state.
  auto drafts = std::make_shared<api::FeedbackAPI>(cfg.Version, home);
  mux.Handle("/api/feedback/preview", [drafts](ds::Request& r, ds::ResponseWriter& w) {
    if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    std::string registry;
    std::optional<feedback::Rendered> rendered = RenderRequest(r, w, *drafts, &registry);
    if (!rendered) return;
    ds::WriteJSON(w, 200, json::Value(PreviewMembers(*rendered)));
  });
  mux.Handle("/api/feedback/submit", [drafts, home](ds::Request& r, ds::ResponseWriter& w) {
    HandleSubmit(r, w, *drafts, home);
  });
  mux.Handle("/api/feedback/reports", [home](ds::Request& r, ds::ResponseWriter& w) {
    if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    // Only a failure to read the local records fails the request. The enrichment returns rows and
    // no error, so a status that could not be had shows in its row.
    Result<std::vector<feedback::Report>> reports = feedback::ListReports(home);
    if (!reports.ok()) return ds::WriteError(w, 500, reports.error().Message());
    json::Array rows;
    for (const auto& e : feedback::EnrichReports(r.Context, *reports)) rows.push_back(ReportRow(e));
    ds::WriteJSON(w, 200, json::Value(std::move(rows)));
  });
  const std::string kits_dir = cfg.KitsDir;
  mux.Handle("/api/security/script-audit", [kits_dir](ds::Request& r, ds::ResponseWriter& w) {
    HandleScriptAudit(r, w, kits_dir);
  });
}

}  // namespace zv::dashboardroutes
