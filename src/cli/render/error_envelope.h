// The error envelope of a failed command and the classification of any error
// into an envelope error code. Everything is read from the error value: an
// error anywhere in the wrap chain may offer abilities (src/base/errors).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cli/render/envelope.h"

namespace zv::render {

// A classification code ("validation_failed", "not_found", ...) or any
// non-empty code an error reports itself.
using ErrorCode = std::string;

inline constexpr const char* kCodeValidationFailed = "validation_failed";
inline constexpr const char* kCodeToolMissing = "tool_missing";
inline constexpr const char* kCodeNotFound = "not_found";
inline constexpr const char* kCodeConflict = "conflict";
inline constexpr const char* kCodeSecurityViolation = "security_violation";
inline constexpr const char* kCodeApprovalPending = "approval_pending";
inline constexpr const char* kCodeRateLimited = "rate_limited";
inline constexpr const char* kCodeIndexUnusable = "index_unusable";
inline constexpr const char* kCodeInstallFailed = "install_failed";
inline constexpr const char* kCodeNetworkError = "network_error";
inline constexpr const char* kCodeUnknown = "unknown";

struct AuthErrorInfo {
  std::string Code;    // always written
  std::string Reason;  // omitted when empty
};

struct SyncErrorInfo {
  std::string Reason;      // always written
  std::string ServerCode;  // omitted when empty
};

using RecoverySnapshot = errors::RecoverySnapshot;
using RecoveryPayload = errors::RecoveryPayload;

struct RemediationInfo {
  std::string Reason;              // always written
  std::vector<std::string> Steps;  // omitted when empty
};

// {schema_version, error, error_code, exit_code} with optional auth, sync,
// recovery, remediation and notices, in that order.
struct ErrorEnvelope {
  int SchemaVersion = 1;
  std::string Error;  // the full message, appended notice included
  render::ErrorCode ErrorCode;
  int ExitCode = 1;
  std::optional<AuthErrorInfo> Auth;
  std::optional<SyncErrorInfo> Sync;
  std::optional<RecoveryPayload> Recovery;
  std::optional<RemediationInfo> Remediation;
  std::vector<EnvelopeNotice> Notices;

  json::Value ToValue() const;
};

ErrorEnvelope NewErrorEnvelope(const zv::Error& err);

// The error's own JSON error code; else the code of its exit code; else the
// word lists over its lower-cased message (appended notice taken out); else
// "unknown".
ErrorCode ClassifyError(const zv::Error& err);

// One row of the word lists: any entry occurring in the text gives the code.
struct ClassificationRule {
  std::vector<std::string> words;
  std::string code;
};
// The word lists, in the order they are tested.
const std::vector<ClassificationRule>& ClassificationRules();

// The exit code of a failed run: the first exit code in the chain, else 1.
using errors::ExitCodeFor;
// The trimmed appended notice of the first error offering one, else "".
using errors::AppendedNotice;

}  // namespace zv::render
