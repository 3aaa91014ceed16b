// Product feedback as an issue of the maker's tracker: a draft rendered into
// the payload the account service takes, and its submission with the
// signed-in session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/auth/store.h"

namespace zv::feedback {

// The account service's feedback endpoint.
inline constexpr std::string_view kFeedbackPath = "/api/zolvane/feedback";

struct Draft {
  std::string Type;  // "bug", "feature" or "question"
  std::string Title;
  std::string Area;
  std::string Details;
  std::string Reproduction;
  std::string Expected;
  std::string Actual;
  std::string DesiredOutcome;
  std::string Motivation;
  std::string Diagnostics;
  bool IncludeDiagnostics = false;
  std::string ClientVersion;
  std::string Platform;
};

struct Payload {
  int SchemaVersion = 1;
  std::string Type;
  std::string Title;
  std::string RenderedBody;
  json::Value Fields;  // the non-empty draft fields by name
  std::string ClientVersion;
  std::string Platform;
  std::string DiagnosticsSummary;
  json::Value ToJSON() const;
};

// The payload of a draft; its body is redacted markdown: "## Feedback", the
// type, area, client version and platform, then one section per field.
// Failures: "feedback: unknown type %q", "feedback: title is required".
Result<Payload> Render(const Draft& draft);

struct Submitted {
  std::string IssueURL;
  int64_t IssueNumber = 0;
};
// Sends the payload with the store's session to registry (empty: the
// default), renewing a rejected session once.
Result<Submitted> SubmitWithStore(const ctx::Context& ctx, const auth::Store& store,
                                  std::string_view registry, const Payload& payload);

// A failure report filed by a command that failed: a "bug" draft with the
// command's area and reproduction line, the body cut to 8000 and the
// diagnostics to 20000 code points (each with "…" when cut), sent with the
// default signed-in session. "feedback submit returned empty issue URL"
// when the service answered without an address.
struct BugReport {
  std::string Area;          // "setup", "update"
  std::string Reproduction;  // "zv setup", "zv update"
  std::string Version;       // the program's version, without "zv "
  std::string Title;
  std::string Body;
  std::string Diagnostics;  // may be empty
  std::string Platform;     // empty: the draft's default
};
Result<std::string> SubmitBugReport(const ctx::Context& ctx, const BugReport& report);

}  // namespace zv::feedback
