#include "secrets/feedback/feedback.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "secrets/auth/client.h"
#include "secrets/auth/reauth.h"
#include "platform/diagnostics/redact.h"

namespace zv::feedback {

namespace {

std::string Clean(std::string_view text) {
  diagnostics::RedactionOptions opts;
  opts.RedactEmails = true;
  opts.RedactPaths = true;
  return diagnostics::RedactSecrets(strutil::TrimSpace(text), opts);
}

}  // namespace

json::Value Payload::ToJSON() const {
  json::Object o;
  o.Set("schemaVersion", SchemaVersion);
  o.Set("type", Type);
  o.Set("title", Title);
  o.Set("renderedBody", RenderedBody);
  o.Set("fields", Fields.is_null() ? json::Value::MakeObject() : Fields);
  o.Set("clientVersion", ClientVersion);
  o.Set("platform", Platform);
  if (!DiagnosticsSummary.empty()) o.Set("diagnosticsSummary", DiagnosticsSummary);
  return json::Value(std::move(o));
}

Result<Payload> Render(const Draft& d) {
  const std::string type(strutil::TrimSpace(d.Type));
  if (type != "bug" && type != "feature" && type != "question")
    return Errorf("feedback: unknown type {}", strutil::Quote(d.Type));
  const std::string title = Clean(d.Title);
  if (title.empty()) return Error::New("feedback: title is required");

  Payload p;
  p.Type = type;
  p.Title = title;
  p.ClientVersion = std::string(strutil::TrimSpace(d.ClientVersion));
  p.Platform = std::string(strutil::TrimSpace(d.Platform));
  std::string body = "## Feedback\n\n- type: " + type + "\n";
  if (!strutil::TrimSpace(d.Area).empty()) body += "- area: " + Clean(d.Area) + "\n";
  if (!p.ClientVersion.empty()) body += "- client version: " + p.ClientVersion + "\n";
  if (!p.Platform.empty()) body += "- platform: " + p.Platform + "\n";

  json::Object fields;
  const std::pair<const char*, const std::string*> sections[] = {
      {"details", &d.Details},          {"reproduction", &d.Reproduction},
      {"expected", &d.Expected},        {"actual", &d.Actual},
      {"desired_outcome", &d.DesiredOutcome}, {"motivation", &d.Motivation}};
  if (!strutil::TrimSpace(d.Area).empty()) fields.Set("area", Clean(d.Area));
  for (const auto& [name, value] : sections) {
    if (strutil::TrimSpace(*value).empty()) continue;
    std::string text = Clean(*value);
    body += fmt::format("\n### {}\n\n{}\n", name, text);
    fields.Set(name, text);
  }
  if (d.IncludeDiagnostics && !strutil::TrimSpace(d.Diagnostics).empty()) {
    p.DiagnosticsSummary = Clean(d.Diagnostics);
    body += "\n### diagnostics\n\n" + p.DiagnosticsSummary + "\n";
  }
  p.RenderedBody = std::move(body);
  p.Fields = json::Value(std::move(fields));
  return p;
}

Result<Submitted> SubmitWithStore(const ctx::Context& ctx, const auth::Store& store,
                                  std::string_view registry, const Payload& payload) {
  auth::Client client = auth::NewClient(registry);
  auth::ClientRenewer renewer(client);
  Submitted out;
  Error err = auth::WithReauth(ctx, renewer, store, [&](const std::string& token) -> Error {
    Result<json::Value> reply =
        client.postJSON(ctx, kFeedbackPath, payload.ToJSON(), token);
    if (!reply.ok()) return reply.error();
    if (reply->is_object()) {
      if (const json::Value* u = reply->as_object().Find("issue_url"); u && u->is_string())
        out.IssueURL = u->as_string();
      if (const json::Value* n = reply->as_object().Find("issue_number"))
        (void)n->GetInt64(&out.IssueNumber);
    }
    return {};
  });
  if (err) return Errorf("feedback: submit: {}", err);
  return out;
}

namespace {

// The first n code points of s, and "…" when that cut something off.
std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    char32_t cp = 0;
    size_t len = strutil::DecodeRune(s.substr(i), &cp);
    i += len ? len : 1;
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "\u2026";
}

}  // namespace

Result<std::string> SubmitBugReport(const ctx::Context& ctx, const BugReport& report) {
  Result<auth::Store> store = auth::DefaultStore();
  if (!store.ok()) return store.error();
  if (Result<auth::Session> s = store->Load(); !s.ok()) return s.error();
  Draft d;
  d.Type = "bug";
  d.Title = report.Title;
  d.Area = report.Area;
  d.Details = CutRunes(report.Body, 8000);
  d.Reproduction = report.Reproduction;
  if (!report.Diagnostics.empty()) {
    d.IncludeDiagnostics = true;
    d.Diagnostics = CutRunes(report.Diagnostics, 20000);
  }
  d.ClientVersion = "zv " + report.Version;
  d.Platform = report.Platform;
  ZV_ASSIGN_OR_RETURN(Payload payload, Render(d));
  ZV_ASSIGN_OR_RETURN(Submitted sent, SubmitWithStore(ctx, *store, "", payload));
  if (sent.IssueURL.empty()) return Error::New("feedback submit returned empty issue URL");
  return sent.IssueURL;
}

}  // namespace zv::feedback
