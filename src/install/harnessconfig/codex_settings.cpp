// Single-field setting edits of Codex config.toml: the model, the sandbox
// mode, the approval policy and the hooks switch. Each is changed through
// the line-preserving editor, so comments, fences and layout survive where
// the editor can place the change; where it cannot, the file would be
// rewritten canonically, which the preview warns about and the apply does
// only with the caller's consent.

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/internal.h"

namespace zv::harnessconfig {

Result<bool> ApplyCodexTopLevel(TOMLTable& doc, const std::string& key, const json::Value& value,
                                bool clear) {
  auto it = doc.find(key);
  if (clear) {
    if (it == doc.end()) return false;
    doc.erase(it);
    return true;
  }
  if (!value.is_string() || strutil::TrimSpace(value.as_string()).empty())
    return NewValidationError(fmt::format("{} must be a non-empty string", key));
  std::string current;
  if (it != doc.end() && it->second.IsString()) current = *it->second.AsString();
  if (it != doc.end() && it->second.IsString() && current == value.as_string()) return false;
  doc[key] = TOMLValue(value.as_string());
  return true;
}

Result<bool> ApplyCodexFeaturesHooks(TOMLTable& doc, const json::Value& value, bool clear) {
  TOMLTable features;
  if (auto it = doc.find("features"); it != doc.end() && it->second.IsTable())
    features = *it->second.AsTable();
  bool current = false;
  auto hooks = features.find("hooks");
  if (hooks != features.end() && hooks->second.AsBool()) current = *hooks->second.AsBool();
  if (clear) {
    if (hooks == features.end()) return false;
    features.erase(hooks);
    if (features.empty())
      doc.erase("features");
    else
      doc["features"] = TOMLValue(std::move(features));
    return true;
  }
  if (!value.is_bool()) return NewValidationError("features.hooks must be a boolean");
  // Setting false where the switch is absent (or not a boolean) changes
  // nothing: Codex reads both as off.
  if (value.as_bool() == current) return false;
  features["hooks"] = TOMLValue(value.as_bool());
  doc["features"] = TOMLValue(std::move(features));
  return true;
}

Result<bool> ApplyCodexSettingEdit(TOMLTable& doc, std::string_view field, const json::Value& value,
                                   bool clear) {
  std::string trimmed(strutil::TrimSpace(field));
  if (trimmed.empty()) return NewValidationError("field is required");
  if (trimmed == "model" || trimmed == "sandbox_mode" || trimmed == "approval_policy")
    return ApplyCodexTopLevel(doc, trimmed, value, clear);
  if (trimmed == "features.hooks") return ApplyCodexFeaturesHooks(doc, value, clear);
  return NewValidationError(fmt::format("unsupported codex field {}", strutil::Quote(trimmed)));
}

Result<CodexPlan> PlanCodexSettingEdit(std::string_view text, const TOMLTable& doc,
                                       std::string_view field, const json::Value& value,
                                       bool clear) {
  TOMLTable target = CloneAnyMap(doc);
  ZV_ASSIGN_OR_RETURN(bool changed, ApplyCodexSettingEdit(target, field, value, clear));
  if (!changed) return CodexPlan{std::string(text), false, false};
  CodexTextEdit edit;
  edit.Path = strutil::Split(strutil::TrimSpace(field), ".");
  edit.Remove = clear;
  if (!clear) {
    if (value.is_bool())
      edit.Value = TOMLValue(value.as_bool());
    else
      edit.Value = TOMLValue(value.as_string());
  }
  Result<CodexEditResult> res = EditCodexConfigText(text, target, {edit});
  if (!res.ok()) return Errorf("{}: {}", ErrReadOrWrite(), res.error().Message());
  CodexPlan plan;
  plan.changed = true;
  plan.rewritten = !res->preserved;
  plan.text = std::move(res->text);
  return plan;
}

Result<PreviewResult> PreviewSettingsCodex(std::string_view field, const json::Value& value,
                                           bool clear, const ReadResult& read) {
  if (!read.Codex) return NewValidationError("document is not Codex TOML");
  ZV_ASSIGN_OR_RETURN(CodexPlan plan,
                      PlanCodexSettingEdit(read.Codex->Text, read.Codex->Doc, field, value, clear));
  return CodexPreviewOf(read, std::move(plan));
}

Result<SettingOutcome> ApplySettingsCodex(const Source& source, const Fingerprint& expected,
                                          std::string_view field, const json::Value& value,
                                          bool clear, const SettingApplyOptions& opts) {
  ZV_ASSIGN_OR_RETURN(ReadResult read, ReadCodex(source));
  ZV_TRY_STATUS(CheckExpected(read, expected));
  ZV_ASSIGN_OR_RETURN(PreviewResult preview, PreviewSettingsCodex(field, value, clear, read));
  // Comments and managed-block fences would be lost: only a caller that
  // showed the warning and got the user's consent may go on.
  if (!preview.Warnings.empty() && !opts.AcceptRewrite)
    return Error::Wrapping(
        fmt::format("{}: {}", ErrRewriteNotAccepted().Message(), preview.Warnings.front()),
        {ErrRewriteNotAccepted()});
  ZV_ASSIGN_OR_RETURN(std::string backup, CommitPreview(read, preview));
  SettingOutcome out;
  out.Path = read.Source.Path;
  out.Changed = preview.Changed;
  out.BackupPath = std::move(backup);
  out.Warnings = std::move(preview.Warnings);
  return out;
}

}  // namespace zv::harnessconfig
