/*
 * Saves a legacy Claude Code status line before a transition and puts it back when the transition
 * is not finalized. Capture walks the plan's install operations, keeps a unit for each settings
 * file whose statusLine is the legacy command, and takes journals of that file and of both
 * scripts; it has to run before the first change. Restore merges the saved statusLine into the
 * current settings and rolls the scripts back, and Commit turns Restore into a no-op.
 * PutLegacyStatuslineBack does the same merge from raw preimage bytes, without journals.
 */
#include "state/migrate/legacystatusline.h"

#include <algorithm>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/migrate/legacyreceipts.h"

namespace zv::migrate {

namespace {

Result<json::Object> DecodeSettings(std::string_view bytes) {
  auto doc = json::Decode(bytes);
  if (!doc.ok()) return Errorf("legacy migrate: parse statusline settings: {}", doc.error());
  // A document that is just null counts as an empty object, so a statusLine can still be set in
  // it.
  if (doc->is_null()) return json::Object{};
  if (!doc->is_object())
    return Errorf("legacy migrate: parse statusline settings: {}",
                  Error::New("settings is not a JSON object"));
  return doc->as_object();
}

// Sorts the top-level members by key, so their order does not depend on the order they were read
// in: b then a is written as a then b.
std::string EncodeSettings(const json::Object& o) {
  std::vector<json::Member> members(o.begin(), o.end());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object sorted;
  for (auto& [k, v] : members) sorted.Set(k, v);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(sorted)), opts);
}

// Reads the settings as they are now, not from the journal, so members the transition wrote
// survive and statusLine alone is replaced.
Error RestoreSettingsField(const LegacyStatuslineUnit& u) {
  auto bytes = fsutil::ReadFile(u.SettingsPath);
  if (!bytes.ok()) return bytes.error();
  auto doc = DecodeSettings(*bytes);
  if (!doc.ok()) return doc.error();
  const json::Value* now = doc->Find("statusLine");
  if (now != nullptr && *now == u.Statusline) return {};
  doc->Set("statusLine", u.Statusline);
  return fsutil::WriteFileAtomic(u.SettingsPath, EncodeSettings(*doc), u.SettingsMode);
}

// Tries the one-field merge first. If that fails, the settings journal is rolled back whole, which
// gives up the transition's other settings, and the scripts are rolled back too.
Error RestoreUnit(LegacyStatuslineUnit& u) {
  if (Error err = RestoreSettingsField(u)) {
    std::vector<Error> errs{err};
    if (u.Settings) errs.push_back(u.Settings->Rollback());
    if (u.Files) errs.push_back(u.Files->Rollback());
    return JoinLegacyErrors(errs);
  }
  // The merge succeeded, so the settings journal is dropped; rolling it back would undo the
  // members just kept.
  if (u.Settings) u.Settings->Commit();
  return u.Files ? u.Files->Rollback() : Error();
}

Result<std::optional<LegacyStatuslineUnit>> CaptureUnit(const std::string& settings,
                                                        const LegacyOperation& op) {
  using Out = std::optional<LegacyStatuslineUnit>;
  auto look = fsutil::Lstat(settings);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return Out{};
    return Errorf("legacy migrate: inspect statusline settings {}: {}", strutil::Quote(settings),
                  look.error());
  }
  if (!look->IsRegular())
    return Errorf("legacy migrate: statusline settings {} is not a regular file",
                  strutil::Quote(settings));
  auto bytes = fsutil::ReadFile(settings);
  if (!bytes.ok()) return Errorf("legacy migrate: read statusline settings: {}", bytes.error());
  auto doc = DecodeSettings(*bytes);
  if (!doc.ok()) return doc.error();
  const json::Value* sl = doc->Find("statusLine");
  // Also covers a missing statusLine: a null sl is not legacy, so sl can be dereferenced below.
  if (!IsLegacyQuillmereStatusline(sl)) return Out{};
  const std::string root = pathx::Clean(op.Root);
  const bool global = op.Scope == kLegacyGlobal;
  const std::string parent = pathx::Dir(root);
  const std::string kit = "zv-" + op.TargetKit;
  const std::string legacy_script = pathx::Join({root, "statusline.cjs"});
  // With root /p/.claude and TargetKit k, the global scope has /p/.claude/zv-k-statusline.cjs and
  // any other has /p/zv-k/zv-k-statusline.cjs.
  const std::string replacement = global ? pathx::Join({root, kit + "-statusline.cjs"})
                                         : pathx::Join({parent, kit, kit + "-statusline.cjs"});
  const auto& journal = LegacyServices().journalFiles;
  if (!journal) return Error::New("legacy migrate: capture statusline files: no file journal is registered");
  // Outside the global scope the replacement lies beside root, not in it, so the journal is taken
  // from parent to hold both scripts.
  auto files = journal(global ? root : parent, {legacy_script, replacement});
  if (!files.ok()) return Errorf("legacy migrate: capture statusline files: {}", files.error());
  auto settings_journal = journal(root, {settings});
  if (!settings_journal.ok())
    return Errorf("legacy migrate: capture statusline settings: {}", settings_journal.error());
  LegacyStatuslineUnit u;
  u.Files = std::move(files).value();
  u.Settings = std::move(settings_journal).value();
  u.SettingsPath = settings;
  u.Statusline = *sl;
  u.SettingsMode = look->mode & 0777;
  return Out{std::move(u)};
}

}  // namespace

Error PutLegacyStatuslineBack(const std::string& path, std::string_view preimage) {
  auto before = DecodeSettings(preimage);
  // A preimage that cannot be parsed has no status line to give back, so it is no error, unlike a
  // current file that cannot be parsed.
  if (!before.ok()) return {};
  const json::Value* legacy = before->Find("statusLine");
  if (!IsLegacyQuillmereStatusline(legacy)) return {};
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return info.error();
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  auto doc = DecodeSettings(*bytes);
  if (!doc.ok()) return doc.error();
  const json::Value* now = doc->Find("statusLine");
  if (now != nullptr && *now == *legacy) return {};
  doc->Set("statusLine", *legacy);
  return fsutil::WriteFileAtomicDurable(path, EncodeSettings(*doc), info->mode & 0777);
}

// Case and slashes are folded first: node C:\Users\me\.claude\statusline.cjs matches by its
// folder, and node statusline.cjs by the space before the name. A plain zv-k-statusline.cjs does
// not match, since a hyphen comes before the name.
bool IsLegacyQuillmereStatusline(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return false;
  const json::Value* cmd = v->Get("command");
  if (cmd == nullptr || !cmd->is_string()) return false;
  std::string c(strutil::TrimSpace(cmd->as_string()));
  std::replace(c.begin(), c.end(), '\\', '/');
  c = strutil::ToLower(c);
  return c.find(".claude/statusline.cjs") != std::string::npos ||
         c.find(" statusline.cjs") != std::string::npos || c.ends_with("/statusline.cjs") ||
         c == "statusline.cjs";
}

Error LegacyStatuslineContinuity::Restore() {
  if (committed_) return {};
  std::vector<Error> errs;
  for (size_t n = Units.size(); n-- > 0;) errs.push_back(RestoreUnit(Units[n]));
  return JoinLegacyErrors(errs);
}

void LegacyStatuslineContinuity::Commit() {
  committed_ = true;
  for (auto& u : Units) {
    if (u.Files) u.Files->Commit();
    if (u.Settings) u.Settings->Commit();
  }
}

Result<std::unique_ptr<LegacyStatuslineContinuity>> CaptureLegacyStatuslineContinuity(
    const LegacyPlan& plan) {
  auto out = std::make_unique<LegacyStatuslineContinuity>();
  std::set<std::string> seen;
  for (const LegacyOperation& op : plan.Operations) {
    if (op.Op != kLegacyOpInstall || op.Runtime != kLegacyClaudeCode) continue;
    if (op.Family != "torvik" && op.Family != "velcana") continue;
    const std::string settings = pathx::Clean(pathx::Join({op.Root, "settings.json"}));
    // Operations can share a root; the file is captured once, whichever of them comes first.
    if (!seen.insert(settings).second) continue;
    auto unit = CaptureUnit(settings, op);
    if (!unit.ok()) return unit.error();
    if (*unit) out->Units.push_back(std::move(**unit));
  }
  // The caller gets a null pointer here, not an empty object, and has to test for it.
  if (out->Units.empty()) return std::unique_ptr<LegacyStatuslineContinuity>();
  return out;
}

}  // namespace zv::migrate
