/*
 * Turns an error into the envelope a failed command reports. NewErrorEnvelope gathers the message,
 * the codes and the optional parts from the error and adds the current notices;
 * ErrorEnvelope::ToValue then lays them out as JSON without the parts that are unset.
 * ClassifyError goes from the most specific source to the vaguest and ends with a substring search
 * through ClassificationRules, so the order of those rows affects the result.
 */
#include "cli/render/error_envelope.h"

#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"

namespace zv::render {

namespace {

json::Value StringList(const std::vector<std::string>& v) {
  json::Array a;
  a.reserve(v.size());
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// The id and the verify command are written even when empty; the other members appear only when
// they are set.
json::Value SnapshotValue(const RecoverySnapshot& s) {
  json::Object o;
  o.Set("id", s.id);
  if (!s.roots.empty()) o.Set("roots", StringList(s.roots));
  o.Set("verify_command", s.verify_command);
  if (!s.restore_command.empty()) o.Set("restore_command", s.restore_command);
  if (!s.manual_data_path.empty()) o.Set("manual_data_path", s.manual_data_path);
  if (s.unverified) o.Set("unverified", true);
  return o;
}

// Exit codes with an error code of their own; the others fall to the words.
const char* CodeForExit(int exit_code) {
  switch (exit_code) {
    case 2: return kCodeValidationFailed;
    case 4: return kCodeToolMissing;
    case 5: return kCodeNotFound;
    case 6: return kCodeConflict;
    case 7: return kCodeSecurityViolation;
    case 8: return kCodeApprovalPending;
    case 9: return kCodeRateLimited;
    // Shares its error code with 7, so a reader tells the two apart by exit_code.
    case 15: return kCodeSecurityViolation;
    // Null sends ClassifyError on to the word lists, as for exit code 3.
    default: return nullptr;
  }
}

}  // namespace

json::Value ErrorEnvelope::ToValue() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("error", Error);
  o.Set("error_code", ErrorCode);
  o.Set("exit_code", ExitCode);
  if (Auth) {
    json::Object a;
    a.Set("code", Auth->Code);
    if (!Auth->Reason.empty()) a.Set("reason", Auth->Reason);
    o.Set("auth", std::move(a));
  }
  if (Sync) {
    json::Object s;
    s.Set("reason", Sync->Reason);
    if (!Sync->ServerCode.empty()) s.Set("server_code", Sync->ServerCode);
    o.Set("sync", std::move(s));
  }
  if (Recovery) {
    json::Object r;
    // An unset list is written as null and a set but empty one as [], so a reader can tell them
    // apart.
    if (Recovery->snapshots) {
      json::Array a;
      for (const RecoverySnapshot& s : *Recovery->snapshots) a.push_back(SnapshotValue(s));
      r.Set("snapshots", std::move(a));
    } else {
      r.Set("snapshots", nullptr);
    }
    o.Set("recovery", std::move(r));
  }
  if (Remediation) {
    json::Object m;
    m.Set("reason", Remediation->Reason);
    if (!Remediation->Steps.empty()) m.Set("steps", StringList(Remediation->Steps));
    o.Set("remediation", std::move(m));
  }
  if (!Notices.empty()) o.Set("notices", NoticesValue(Notices));
  return o;
}

const std::vector<ClassificationRule>& ClassificationRules() {
  // The first matching row wins: "invalid connection string" gives validation_failed, although
  // "connection" stands in the network row further down. Entries must be in lower case, because
  // the text is lowered before the search.
  static const std::vector<ClassificationRule> rules = {
      {{"schema is newer than supported", "index unavailable"}, kCodeIndexUnusable},
      {{"validation", "invalid", "bad flag", "required field"}, kCodeValidationFailed},
      {{"not found", "no such", "does not exist", "missing"}, kCodeNotFound},
      {{"conflict", "already exists", "modified", "drifted", "re-run with --force"},
       kCodeConflict},
      {{"security violation", "unsafe", "non-loopback"}, kCodeSecurityViolation},
      {{"install", "download"}, kCodeInstallFailed},
      {{"network", "connection", "timeout", "dial", "http"}, kCodeNetworkError},
      {{"tool", "executable", "binary", "command not found"}, kCodeToolMissing},
  };
  return rules;
}

ErrorCode ClassifyError(const zv::Error& err) {
  if (!err) return kCodeUnknown;
  if (std::string own = errors::JSONErrorCode(err); !own.empty()) return own;
  if (std::optional<int> exit = errors::ExitCode(err)) {
    if (const char* code = CodeForExit(*exit)) return code;
  }
  std::string text = err.Message();
  if (std::string notice = errors::AppendedNotice(err); !notice.empty()) {
    // The notice is cut out with the line feed before it, so that its wording does not pick the
    // code. This comes before the lower-casing, since the needle keeps its own case.
    const std::string needle = "\n" + notice;
    if (size_t at = text.find(needle); at != std::string::npos) text.erase(at, needle.size());
  }
  text = strutil::ToLower(text);
  for (const ClassificationRule& rule : ClassificationRules()) {
    // Entries also match inside longer words: "https" hits "http".
    for (const std::string& w : rule.words)
      if (text.find(w) != std::string::npos) return rule.code;
  }
  return kCodeUnknown;
}

ErrorEnvelope NewErrorEnvelope(const zv::Error& err) {
  ErrorEnvelope e;
  // Agents and CI logs read this text: credentials in it are masked, as in
  // the error box.
  e.Error = diagnostics::RedactSecrets(err.Message());
  // Works on the error itself, not on the redacted text stored above.
  e.ErrorCode = ClassifyError(err);
  e.ExitCode = errors::ExitCodeFor(err);

  AuthErrorInfo auth;
  if (auto code = errors::AuthCode(err)) auth.Code = *code;
  if (auto reason = errors::AuthReason(err)) auth.Reason = *reason;
  // Either value is enough for the auth member; with a reason alone, its code is written as an
  // empty string.
  if (!auth.Code.empty() || !auth.Reason.empty()) e.Auth = std::move(auth);

  // A server code without a reason produces no sync member.
  if (auto sync = errors::SyncOf(err); sync && !sync->reason.empty())
    e.Sync = SyncErrorInfo{sync->reason, sync->server_code};

  e.Recovery = errors::RecoveryOf(err);

  if (auto rem = errors::RemediationOf(err); rem && !rem->reason.empty())
    e.Remediation = RemediationInfo{rem->reason, rem->steps};

  e.Notices = CurrentEnvelopeNotices();
  return e;
}

}  // namespace zv::render
