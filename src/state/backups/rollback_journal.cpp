/*
 * Stores the progress of a rollback as one JSON file below the product home and answers later
 * questions from it. During a run each finished step updates the journal in memory and rewrites
 * the whole file, so what is on disk is what a resumed run starts from. Reading turns the file
 * back into the same structure, with a missing file meaning that there was no rollback. A finished
 * journal stays in place and serves as the update hold, and its recorded pin lets the registry URL
 * helpers find the address used before. The report printed to the user is built with the same JSON
 * helpers.
 */
#include "state/backups/rollback_journal.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <ctime>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/registryurl/registryurl.h"
#include "state/backups/checkpoint.h"

namespace zv::backups {

namespace {

// Stands for a time that is not set. TimeJSON writes it for Time{} and TimeOf turns it back into
// Time{}, so a pending step does not show the clock's epoch as its finish time.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// RFC 3339 in the local zone ("Z" when it is UTC), up to nine fractional
// digits: the UTC form of the clock shifted by the zone's offset.
std::string LocalRFC3339Nano(Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const long offset = tm.tm_gmtoff;
  // Shifting the clock first makes the UTC formatter print local digits: 10:00 UTC in a zone two
  // hours ahead comes out as 12:00 with a "Z", which is then replaced by "+02:00".
  std::string text = timefmt::FormatRFC3339Nano(t + std::chrono::seconds(offset));
  if (offset == 0) return text;
  text.pop_back();  // the "Z"
  // The sign is taken off before dividing, or it would show up in both parts. An offset of -12600
  // seconds gives 210 minutes, printed as "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

json::Value TimeJSON(Time t) {
  if (t == Time{}) return json::Value(std::string(kZeroTime));
  return json::Value(LocalRFC3339Nano(t));
}

// Missing, zero and unparsable texts all read as an unset time, so a damaged timestamp does not
// keep the journal from loading.
Time TimeOf(const json::Value& o, std::string_view key) {
  const std::string text = o.GetString(key);
  if (text.empty() || text == kZeroTime) return Time{};
  auto t = timefmt::ParseRFC3339(text);
  return t.ok() ? *t : Time{};
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Accepts the null pointer that a lookup gives for a missing key, and drops entries that are not
// strings.
std::vector<std::string> StringsOf(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& s : v->as_array())
    if (s.is_string()) out.push_back(s.as_string());
  return out;
}

// A missing key reads as 0, which matches how counters start out.
int64_t IntOf(const json::Value& o, std::string_view key) {
  int64_t n = 0;
  if (const json::Value* v = o.Get(key); v != nullptr) v->GetInt64(&n);
  return n;
}

// Only a JSON boolean counts: the string "true" and the number 1 both read as false.
bool BoolOf(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// An empty detail is left out, but finished_at is written even for a pending step, with the zero
// time as its value.
json::Value StepJSON(const RollbackStepState& s) {
  json::Object o{{"name", s.Name}, {"status", s.Status}};
  if (!s.Detail.empty()) o.Set("detail", s.Detail);
  o.Set("finished_at", TimeJSON(s.FinishAt));
  return json::Value(std::move(o));
}

// The "ok" value is written even when false, so a failed health check differs from a check that
// never ran, for which the journal has no "verify" object at all.
json::Value VerifyJSON(const RollbackVerifyResult& v) {
  json::Object o{{"ok", v.OK}};
  if (!v.Summary.empty()) o.Set("summary", v.Summary);
  if (!v.Issues.empty()) o.Set("issues", Strings(v.Issues));
  return json::Value(std::move(o));
}

// The previous URL is left out when empty; it then reads back as empty, which UnpinnedRegistryURL
// hands on as it is.
json::Value PinJSON(const RollbackUpdatePin& p) {
  json::Object o{{"version", p.Version}, {"registry_url", p.RegistryURL}};
  if (!p.PreviousRegistryURL.empty()) o.Set("previous_registry_url", p.PreviousRegistryURL);
  return json::Value(std::move(o));
}

// Empty optional values are left out, and DecodeRollbackJournal reads a missing key as the same
// empty value, so a journal survives the round trip. A new field needs the same key in both
// functions, or it is lost as soon as a rollback is resumed.
json::Value JournalJSON(const RollbackJournal& j) {
  json::Object o{{"version", static_cast<int64_t>(j.Version)}, {"checkpoint_id", j.CheckpointID}};
  if (!j.PreRollbackID.empty()) o.Set("pre_rollback_checkpoint_id", j.PreRollbackID);
  if (!j.FromVersion.empty()) o.Set("from_version", j.FromVersion);
  if (!j.TargetCLIVersion.empty()) o.Set("target_cli_version", j.TargetCLIVersion);
  o.Set("status", j.Status);
  o.Set("started_at", TimeJSON(j.StartedAt));
  o.Set("finished_at", TimeJSON(j.FinishedAt));
  json::Array steps;
  for (const RollbackStepState& s : j.Steps) steps.push_back(StepJSON(s));
  o.Set("steps", json::Value(std::move(steps)));
  if (j.Restore) o.Set("restore", j.Restore->ToJSON());
  if (j.Verify) o.Set("verify", VerifyJSON(*j.Verify));
  if (!j.InstallCommand.empty()) o.Set("install_command", j.InstallCommand);
  if (!j.ManualInstallSteps.empty()) o.Set("manual_install_steps", Strings(j.ManualInstallSteps));
  if (j.RestartRequired) o.Set("restart_required", true);
  if (!j.PendingPath.empty()) o.Set("pending_path", j.PendingPath);
  if (j.KitsReverted) o.Set("kits_reverted", j.KitsReverted->ToJSON());
  if (j.UpdatePin) o.Set("update_pin", PinJSON(*j.UpdatePin));
  return json::Value(std::move(o));
}

}  // namespace

// Reads both the "restore" and the "kits_reverted" objects back. Missing keys become empty texts,
// zeros or empty lists, and the keys have to match those that the result's ToJSON writes.
CheckpointRestoreResult RestoreResultFromJSON(const json::Value& v) {
  CheckpointRestoreResult r;
  r.ID = v.GetString("id");
  r.DryRun = BoolOf(v, "dry_run");
  r.Resumed = BoolOf(v, "resumed");
  if (const json::Value* roots = v.Get("roots"); roots != nullptr && roots->is_array()) {
    for (const json::Value& o : roots->as_array()) {
      CheckpointRestoreRoot root;
      root.Key = o.GetString("key");
      root.Abs = o.GetString("abs");
      root.RestoreMode = o.GetString("restore_mode");
      root.Written = IntOf(o, "written");
      root.Unchanged = IntOf(o, "unchanged");
      root.Removed = IntOf(o, "removed");
      root.Removals = StringsOf(o.Get("removals"));
      root.Preserved = StringsOf(o.Get("preserved"));
      root.Extras = StringsOf(o.Get("extras"));
      root.ExtrasCount = IntOf(o, "extras_count");
      root.KeptUncovered = StringsOf(o.Get("kept_uncovered"));
      r.Roots.push_back(std::move(root));
    }
  }
  r.Written = IntOf(v, "written");
  r.Unchanged = IntOf(v, "unchanged");
  r.Removed = IntOf(v, "removed");
  r.Databases = IntOf(v, "databases");
  r.SecretsSkipped = IntOf(v, "secrets_skipped");
  r.SkippedSecretPaths = StringsOf(v.Get("skipped_secret_paths"));
  r.SymlinksRefused = IntOf(v, "symlinks_refused");
  r.Warnings = StringsOf(v.Get("warnings"));
  return r;
}

std::string RollbackJournalPath(const std::string& home) {
  return pathx::Join({home, "backups", "rollback", "journal.json"});
}

// Fails without a home, as a writer needs a real place for the file. ReadRollbackJournal checks
// the home itself and treats a missing one as "no journal".
Result<std::string> RollbackJournalPath() {
  const std::string home = env::ProductHome();
  if (home.empty()) return Error::New("backups: the Zolvane home cannot be resolved");
  return RollbackJournalPath(home);
}

std::string EncodeRollbackJournal(const RollbackJournal& j) {
  json::EncodeOptions o;
  o.indent = "  ";
  o.trailing_newline = true;
  return json::Encode(JournalJSON(j), o);
}

// Strict about the outside and lenient inside: bytes that are no JSON, or no JSON object, are an
// error, while missing values become empty and steps that are not objects are skipped. RunSteps
// adds missing steps again as pending.
Result<RollbackJournal> DecodeRollbackJournal(std::string_view bytes) {
  auto v = json::Decode(bytes);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error::New("the journal is not a JSON object");
  RollbackJournal j;
  j.Version = static_cast<int>(IntOf(*v, "version"));
  j.CheckpointID = v->GetString("checkpoint_id");
  j.PreRollbackID = v->GetString("pre_rollback_checkpoint_id");
  j.FromVersion = v->GetString("from_version");
  j.TargetCLIVersion = v->GetString("target_cli_version");
  j.Status = v->GetString("status");
  j.StartedAt = TimeOf(*v, "started_at");
  j.FinishedAt = TimeOf(*v, "finished_at");
  if (const json::Value* steps = v->Get("steps"); steps != nullptr && steps->is_array()) {
    for (const json::Value& s : steps->as_array()) {
      if (!s.is_object()) continue;
      j.Steps.push_back(RollbackStepState{s.GetString("name"), s.GetString("status"),
                                          s.GetString("detail"), TimeOf(s, "finished_at")});
    }
  }
  if (const json::Value* r = v->Get("restore"); r != nullptr && r->is_object())
    j.Restore = RestoreResultFromJSON(*r);
  if (const json::Value* r = v->Get("verify"); r != nullptr && r->is_object())
    j.Verify = RollbackVerifyResult{BoolOf(*r, "ok"), r->GetString("summary"),
                                    StringsOf(r->Get("issues"))};
  j.InstallCommand = v->GetString("install_command");
  j.ManualInstallSteps = StringsOf(v->Get("manual_install_steps"));
  j.RestartRequired = BoolOf(*v, "restart_required");
  j.PendingPath = v->GetString("pending_path");
  if (const json::Value* r = v->Get("kits_reverted"); r != nullptr && r->is_object())
    j.KitsReverted = RestoreResultFromJSON(*r);
  if (const json::Value* pin = v->Get("update_pin"); pin != nullptr && pin->is_object())
    j.UpdatePin = RollbackUpdatePin{pin->GetString("version"), pin->GetString("registry_url"),
                                    pin->GetString("previous_registry_url")};
  return j;
}

// Creates the folder first, since the first rollback may find none. The modes limit both the
// folder and the file to their owner.
Error WriteRollbackJournal(const RollbackJournal& j) {
  ZV_ASSIGN_OR_RETURN(std::string path, RollbackJournalPath());
  ZV_TRY_STATUS(fsutil::MkdirAll(pathx::Dir(path), 0700));
  return fsutil::WriteFileAtomicDurable(path, EncodeRollbackJournal(j), 0600);
}

// Returns a pointer into Steps, or null for an unknown name. Adding a step can move the vector's
// storage, so the pointer must not be kept across a push_back.
RollbackStepState* RollbackJournal::Step(std::string_view name) {
  for (RollbackStepState& s : Steps)
    if (s.Name == name) return &s;
  return nullptr;
}

// Records the outcome of a step and writes the whole journal at once. Whatever a step stored in
// other fields beforehand, such as the pre-rollback id or the pin, reaches the disk in the same
// write as its status. If the write fails, the caller gets the error although the step is already
// marked in memory.
Error RollbackJournal::FinishStep(std::string_view name, std::string_view status,
                              std::string_view detail) {
  RollbackStepState* s = Step(name);
  if (s == nullptr) {
    Steps.push_back(RollbackStepState{std::string(name), "pending", "", Time{}});
    // Taken after the push_back, which may have moved the elements.
    s = &Steps.back();
  }
  s->Status = std::string(status);
  s->Detail = std::string(detail);
  s->FinishAt = std::chrono::system_clock::now();
  return WriteRollbackJournal(*this);
}

// Has three outcomes: a journal, an empty optional when there is no home or no file, and an error
// when the file cannot be read or decoded.
Result<std::optional<RollbackJournal>> ReadRollbackJournal() {
  const std::string home = env::ProductHome();
  if (home.empty()) return std::optional<RollbackJournal>();
  auto data = fsutil::ReadFile(RollbackJournalPath(home));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return std::optional<RollbackJournal>();
    return data.error();
  }
  auto j = DecodeRollbackJournal(*data);
  if (!j.ok()) return Errorf("backups: rollback journal: {}", j.error());
  return std::optional<RollbackJournal>(std::move(*j));
}

// The journal's status is not looked at: a finished rollback holds just like one in progress,
// until ClearRollbackHold removes the file.
std::pair<bool, std::optional<RollbackJournal>> RollbackHold() {
  auto j = ReadRollbackJournal();
  if (!j.ok() || !j->has_value()) return {false, std::nullopt};
  return {true, std::move(*j)};
}

// Recognises a pinned URL by its shape and returns the part before "/binaries/" and whether it
// matched. "<root>/binaries/2.9.0/binary-update.json" gives <root> and true, while the same URL
// with 3.0.0 gives false because only versions starting with "2." count.
std::pair<std::string, bool> RollbackPinRoot(std::string_view url) {
  static const RE2 kPinned(R"(^(.*)/binaries/2\.[^/]+/binary-update\.json$)");
  std::string root;
  if (!RE2::FullMatch(std::string(strutil::TrimSpace(url)), kPinned, &root)) return {"", false};
  // An empty root stands for the default release root.
  if (root == registryurl::kReleaseRootURL) return {"", true};
  return {root, true};
}

// Finds the registry address to use once the pin is gone. A URL equal to the recorded pin gives
// back the exact earlier address. If the journal does not help, the shape of the URL still reveals
// its root, and a URL that is no pin comes back unchanged.
std::string UnpinnedRegistryURL(std::string_view url) {
  auto journal = ReadRollbackJournal();
  if (!url.empty() && journal.ok() && journal->has_value() && (*journal)->UpdatePin &&
      (*journal)->UpdatePin->RegistryURL == url)
    return (*journal)->UpdatePin->PreviousRegistryURL;
  if (auto [root, ok] = RollbackPinRoot(url); ok) return root;
  return std::string(url);
}

// The first non-blank source wins: the argument, then the environment variable, then the default
// release root. Trailing slashes are cut from the first two, so "<root>//" becomes "<root>" and a
// path can be added with a single slash.
std::string BinaryUpdateRoot(std::string_view root) {
  std::string pick(strutil::TrimSpace(root));
  if (pick.empty()) pick = std::string(strutil::TrimSpace(env::Get("ZOLVANE_BINARY_UPDATE_URL")));
  if (pick.empty()) return std::string(registryurl::kReleaseRootURL);
  while (!pick.empty() && pick.back() == '/') pick.pop_back();
  return pick;
}

// Ends the hold by deleting the journal; with no journal there is nothing to do. A rollback in
// progress is refused, because its journal is the one record of which steps are finished and which
// checkpoint can undo them.
Error ClearRollbackHold() {
  ZV_ASSIGN_OR_RETURN(auto journal, ReadRollbackJournal());
  if (!journal) return {};
  if (journal->Status == "in_progress")
    return NewCheckpointError("rollback.in_progress_other",
                              Error::New("backups: a rollback is still in progress"),
                              {"Finish it with `zv rollback --to v2` first."});
  // The home cannot have been empty a moment ago, or the read above would have returned no
  // journal.
  const std::string path = RollbackJournalPath(env::ProductHome());
  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(pathx::Dir(path)));
  Error e = dir.Remove(pathx::Base(path));
  // A file that vanished between the read and the removal is the result wanted here, so it counts
  // as success.
  if (e && fsutil::IsNotExist(e)) return {};
  return e;
}

// Keeps the first copy of each text and the order of arrival. Repeats are to be expected, as
// verification, the kit revert and the full restore may each report the same thing.
void RollbackReport::Warn(const std::string& w) {
  for (const std::string& have : Warnings)
    if (have == w) return;
  Warnings.push_back(w);
}

// The dry_run, checkpoint and plan keys are present in each report; the others appear only when
// they hold something. A failed run still shows its journal here if the steps had begun.
json::Value RollbackReport::ToJSON() const {
  json::Object o{{"dry_run", DryRun}};
  if (Resumed) o.Set("resumed", true);
  o.Set("checkpoint", Checkpoint);
  if (Verification) o.Set("verification", *Verification);
  o.Set("plan", Strings(Plan));
  if (!TargetCLIVersion.empty()) o.Set("target_cli_version", TargetCLIVersion);
  if (!InstallCommand.empty()) o.Set("install_command", InstallCommand);
  if (Restore) o.Set("restore", Restore->ToJSON());
  if (Journal) o.Set("journal", JournalJSON(*Journal));
  if (!NextSteps.empty()) o.Set("next_steps", Strings(NextSteps));
  if (!Warnings.empty()) o.Set("warnings", Strings(Warnings));
  return json::Value(std::move(o));
}

}  // namespace zv::backups
