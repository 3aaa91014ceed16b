// Product feedback as an issue of the maker's tracker: a draft (a bug, a
// feature request or an enhancement) rendered into a redacted, size-bounded
// Markdown text and the payload the account service takes, and its
// submission with the signed-in session.
//
// Render masks every text before it leaves: values released to agents, the
// credential patterns, e-mail addresses and local paths, and counts what it
// masked. Texts are cut in code points, each at its own limit, and the
// encoded payload may not pass 262,144 bytes; a payload still too large is
// refused, never cut further. Every failure of a submission is one
// SubmitError with five codes, so a caller can say what to do; a session
// the service rejects is renewed once, transparently. Render, Submit and
// SubmitWithStore keep no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/auth/store.h"

namespace zv::feedback {

// The account service's feedback endpoint.
inline constexpr std::string_view kFeedbackPath = "/api/zolvane/feedback";
inline constexpr size_t kMaxPayloadBytes = 262144;
inline constexpr const char* kReleaseManifestsNote =
    "release manifests unreadable; released values were not checked";

// "bug", "feature" or "enhancement": s trimmed and lower-cased, else
// "feedback type must be one of bug, feature, enhancement".
Result<std::string> NormalizeType(std::string_view s);

struct Draft {
  std::string Type;
  std::string Title;
  std::string Body;
  std::string Repro;
  std::string Expected;
  std::string Actual;
  std::string Outcome;
  std::string Motivation;
  std::string Area;
  bool AttachDiagnostics = false;
  std::string DiagnosticsSummary;  // sent only with AttachDiagnostics
  std::string ClientVersion;       // "zv <version>"
  std::string Platform;            // "<os>/<arch>"

  // A blank Platform becomes this build's "<os>/<arch>", a blank
  // ClientVersion "dev".
  Draft WithDefaults() const;
  // The type, a title, and at least one detail (the area does not count).
  Error Validate() const;
};

struct Payload {
  int SchemaVersion = 1;
  std::string Type;
  std::string Title;
  std::string RenderedBody;
  std::map<std::string, std::string> Fields;
  std::string ClientVersion;
  std::string Platform;
  std::string DiagnosticsSummary;  // left out when empty

  json::Value ToJSON() const;
};

// The encoded size; "feedback payload exceeds 262144 bytes" above it.
Result<size_t> ValidatePayloadSize(const Payload& p);

struct Rendered {
  feedback::Payload Payload;
  std::string RenderedBody;
  std::map<std::string, int> Redactions;  // by category; possibly empty
  size_t PayloadBytes = 0;
  std::vector<std::string> Truncated;  // ascending
  int SchemaVersion = 1;
  bool DiagnosticsAttached = false;
  std::string DynamicRedactionNote;
};

// The redacted Markdown text and payload of a draft.
Result<Rendered> Render(const Draft& draft);

// Helpers Render is made of.
// The first limit code points and "\n\n[truncated]" when s is longer.
std::pair<std::string, bool> TruncateRunes(std::string_view s, size_t limit);
// Line feeds to spaces, then trimmed.
std::string MarkdownInline(std::string_view s);

// ---- submission -----------------------------------------------------------------

inline constexpr const char* kInvalid = "invalid";
inline constexpr const char* kNetwork = "network";
inline constexpr const char* kNotLive = "not_live";
inline constexpr const char* kRateLimited = "rate_limited";
inline constexpr const char* kUnauthorized = "unauthorized";

struct SubmitError {
  std::string Code;
  std::string Message;
  int StatusCode = 0;
  std::string RetryAfter;

  // "feedback: <code>[: <message>]".
  std::string Text() const;
  // "not_authenticated" for an unauthorized 401, else "".
  std::string AuthCode() const;
};
// The error value of a SubmitError (its text, its auth code).
Error MakeSubmitError(SubmitError e);
// The SubmitError in err's chain, or nullptr.
const SubmitError* SubmitErrorOf(const Error& err);

// One of the five codes for s trimmed and lower-cased, else "".
std::string NormalizeErrorCode(std::string_view s);

struct SubmitResponse {
  std::string IssueURL;
  int64_t IssueNumber = 0;
  int SchemaVersion = 0;
};

struct Client {
  std::string BaseURL;
  std::chrono::milliseconds Timeout{20000};

  // base + path as path segments; concatenated when base does not parse.
  std::string Endpoint(std::string_view path) const;
  Result<SubmitResponse> Submit(const ctx::Context& ctx, std::string_view token, const Payload& payload) const;
};
Client NewClient(std::string_view base_url);

// The SubmitError of a non-success answer: status, at most 16 KiB of body,
// the error object's message and code.
SubmitError ClassifyHTTPError(int status, std::string_view reason, std::string_view body,
                              std::string_view retry_after);

// Sends the payload with the store's session to the registry (empty: the
// configured or default one), renewing a rejected session once.
Result<SubmitResponse> SubmitWithStore(const ctx::Context& ctx, const auth::Store& store,
                                       std::string_view registry, const Payload& payload);

// A failure report filed by a command that failed: a "bug" draft with the
// report as its details, the command's area and reproduction line, and the
// diagnostics attached when given, sent with the default signed-in session.
// The issue's address; "feedback submit returned empty issue URL" when the
// service answered with a number only.
struct BugReport {
  std::string Area;          // "setup", "update"
  std::string Reproduction;  // "zv setup", "zv update"
  std::string Version;       // the program's version, without "zv "
  std::string Title;
  std::string Body;
  std::string Diagnostics;  // may be empty
  std::string Platform;     // empty: the draft's default
  std::string Registry;     // empty: the configured or default registry
};
Result<std::string> SubmitBugReport(const ctx::Context& ctx, const BugReport& report);

}  // namespace zv::feedback
