/*
 * Turns a kit recovery intent into JSON and back and guards the file that holds it. Reading goes
 * through checks of file type and size, then JSON decoding, then IntentFromJSON for the types of
 * the members, and last Validate for their meaning, so a record reported as found has passed them
 * all. Writing does not call Validate: a record that breaks its rules is refused at the next read,
 * not when it is saved. The file is the only state the functions share.
 */
#include "gui/api/recoveryintent.h"

#include <filesystem>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"
#include "state/backups/util.h"

namespace zv::api {
namespace {

// Shared by the two size checks of the read and the one of the write, so all three report the same
// text.
Error ExceedsLimit() {
  return Error::New("kit recovery: intent exceeds " + std::to_string(kRecoveryIntentLimit) +
                    " bytes");
}

// A missing or null time is not an error but the default time_point, the clock's epoch. Anything
// else must be a string that ParseRFC3339 accepts.
Result<std::chrono::system_clock::time_point> TimeMember(const json::Value& v, const char* key) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return std::chrono::system_clock::time_point{};
  if (!m->is_string()) return Errorf("{} must be a time", key);
  return timefmt::ParseRFC3339(m->as_string());
}

// Missing and null both count as 0, so a caller that needs the member has to refuse 0 itself.
Result<int> IntMember(const json::Value& v, const char* key) {
  const json::Value* m = v.Get(key);
  int64_t n = 0;
  if (m == nullptr || m->is_null()) return 0;
  if (!m->GetInt64(&n)) return Errorf("{} must be an integer", key);
  return static_cast<int>(n);
}

}  // namespace

// The other two states that Validate accepts, completed and failed, leave nothing to resume.
bool KitRecoveryIntent::Active() const {
  return State == "awaiting_restart" || State == "resuming";
}

Error KitRecoveryIntent::Validate(const std::string& zolvane_home) const {
  // Comes first because the rules below are meant for schema 1 alone.
  if (Schema != 1) return Errorf("kit recovery: unsupported intent schema {}", Schema);
  // An ID of nothing but spaces counts as missing.
  if (strutil::TrimSpace(ID).empty() || KitIDs.empty()) {
    return Error::New("kit recovery: intent is incomplete");
  }
  // These two kinds carry their work in Requests, 1 to 16 of them: 0 and 17 are both refused, with
  // the count in the message. An update_plan carries it in UpdatePlan instead, and its Requests
  // are not looked at.
  if (Kind == "install" || Kind == "onboarding") {
    if (Requests.empty() || Requests.size() > static_cast<size_t>(kMaxRecoveryRequests)) {
      return Errorf("kit recovery: intent has {} kit requests", Requests.size());
    }
  } else if (Kind == "update_plan") {
    if (!UpdatePlan) return Error::New("kit recovery: update intent has no plan request");
  } else {
    return Errorf("kit recovery: unknown intent kind {}", strutil::Quote(Kind));
  }
  if (State != "awaiting_restart" && State != "resuming" && State != "completed" &&
      State != "failed") {
    return Errorf("kit recovery: unknown intent state {}", strutil::Quote(State));
  }
  // SameCleanPath is false for a blank side, so a record that lacks its home fails here too.
  if (!SameCleanPath(ZolvaneHome, zolvane_home)) {
    return Error::New("kit recovery: intent belongs to another Zolvane home");
  }
  // The user can be compared only when the environment names a home folder; without one the check
  // is skipped. When there is one, a blank HomeDir is refused.
  if (std::string user = env::UserHome(); !user.empty() && !SameCleanPath(HomeDir, user)) {
    return Error::New("kit recovery: intent belongs to another user");
  }
  return {};
}

// Empty requests, plan, channels and last error are left out. The kit ids and the versions are
// written even when empty. The key names must match those in IntentFromJSON, or a saved member is
// lost on the next read.
json::Value IntentToJSON(const KitRecoveryIntent& in) {
  json::Object o{{"schema", in.Schema}, {"id", in.ID}, {"kind", in.Kind}};
  if (!in.Requests.empty()) {
    json::Array reqs;
    for (const RemoteKitActivationDTO& r : in.Requests) reqs.push_back(ActivationToJSON(r));
    o.Set("requests", json::Value(std::move(reqs)));
  }
  if (in.UpdatePlan) o.Set("updatePlan", PlanRequestToJSON(*in.UpdatePlan));
  json::Array ids;
  for (const std::string& id : in.KitIDs) ids.emplace_back(id);
  o.Set("kitIds", json::Value(std::move(ids)));
  if (!in.KitChannel.empty()) o.Set("kitChannel", in.KitChannel);
  if (!in.AppChannel.empty()) o.Set("appChannel", in.AppChannel);
  o.Set("fromVersion", in.FromVersion);
  o.Set("requiredVersion", in.RequiredVersion);
  o.Set("targetVersion", in.TargetVersion);
  o.Set("homeDir", in.HomeDir);
  o.Set("zolvaneHome", in.ZolvaneHome);
  o.Set("state", in.State);
  o.Set("attempts", in.Attempts);
  o.Set("createdAt", timefmt::FormatRFC3339NanoUTC(in.CreatedAt));
  o.Set("updatedAt", timefmt::FormatRFC3339NanoUTC(in.UpdatedAt));
  if (!in.LastError.empty()) o.Set("lastError", in.LastError);
  return json::Value(std::move(o));
}

// Judges shape only and leaves sense to Validate. Keys it does not ask for are ignored, and null
// counts as absent for the lists, the plan, the numbers and the times.
Result<KitRecoveryIntent> IntentFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("an intent must be an object");
  KitRecoveryIntent in;
  Result<int> schema = IntMember(v, "schema");
  if (!schema.ok()) return schema.error();
  // Overwrites the struct's default of 1. A record with no schema thus gets 0 and Validate refuses
  // it, where keeping the default would let it pass.
  in.Schema = *schema;
  in.ID = v.GetString("id");
  in.Kind = v.GetString("kind");
  if (const json::Value* reqs = v.Get("requests"); reqs != nullptr && !reqs->is_null()) {
    if (!reqs->is_array()) return Error::New("requests must be a list");
    for (const json::Value& r : reqs->as_array()) {
      Result<RemoteKitActivationDTO> a = ActivationFromJSON(r);
      if (!a.ok()) return a.error();
      in.Requests.push_back(std::move(*a));
    }
  }
  if (const json::Value* plan = v.Get("updatePlan"); plan != nullptr && !plan->is_null()) {
    Result<KitUpdatePlanRequestDTO> p = PlanRequestFromJSON(*plan);
    if (!p.ok()) return p.error();
    in.UpdatePlan = std::move(*p);
  }
  if (const json::Value* ids = v.Get("kitIds"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return Error::New("kitIds must be a list");
    for (const json::Value& id : ids->as_array()) {
      if (!id.is_string()) return Error::New("kitIds must be a list of strings");
      in.KitIDs.push_back(id.as_string());
    }
  }
  in.KitChannel = v.GetString("kitChannel");
  in.AppChannel = v.GetString("appChannel");
  in.FromVersion = v.GetString("fromVersion");
  in.RequiredVersion = v.GetString("requiredVersion");
  in.TargetVersion = v.GetString("targetVersion");
  in.HomeDir = v.GetString("homeDir");
  in.ZolvaneHome = v.GetString("zolvaneHome");
  in.State = v.GetString("state");
  Result<int> attempts = IntMember(v, "attempts");
  if (!attempts.ok()) return attempts.error();
  in.Attempts = *attempts;
  auto created = TimeMember(v, "createdAt");
  if (!created.ok()) return created.error();
  auto updated = TimeMember(v, "updatedAt");
  if (!updated.ok()) return updated.error();
  in.CreatedAt = *created;
  in.UpdatedAt = *updated;
  in.LastError = v.GetString("lastError");
  return in;
}

std::string RecoveryIntentPath(const std::string& zolvane_home) {
  return pathx::Join({zolvane_home, "state", "desktop-kit-recovery.json"});
}

// Has three outcomes: a valid intent with true, an empty one with false, or an error when
// something is there but cannot be used. Callers must not treat the error as "nothing to recover".
Result<std::pair<KitRecoveryIntent, bool>> ReadKitRecoveryIntent(const std::string& zolvane_home) {
  const std::string path = RecoveryIntentPath(zolvane_home);
  // Looks at the entry itself and does not follow a link, so that a link fails the IsRegular test
  // below.
  Result<fsutil::FileInfo> info = fsutil::Lstat(path);
  if (!info.ok()) {
    // Only a missing file means not found; a denied or otherwise failed look is reported.
    if (fsutil::IsNotExist(info.error())) return std::make_pair(KitRecoveryIntent{}, false);
    return Errorf("kit recovery: stat intent: {}", info.error());
  }
  if (!info->IsRegular()) return Error::New("kit recovery: intent is not a regular file");
  // The size the look saw refuses a large file before any of it is read;
  // the length read refuses one that grew since.
  if (info->size > static_cast<int64_t>(kRecoveryIntentLimit)) return ExceedsLimit();
  Result<std::optional<std::string>> data = fsutil::ReadRegularIfPresent(path);
  if (!data.ok()) return Errorf("kit recovery: read intent: {}", data.error());
  // No content after a look that saw a regular file is an error, not the not-found answer given
  // above.
  if (!data->has_value()) return Error::New("kit recovery: intent is not a regular file");
  if ((*data)->size() > kRecoveryIntentLimit) return ExceedsLimit();
  Result<json::Value> doc = json::Decode(**data);
  if (!doc.ok()) return Errorf("kit recovery: parse intent: {}", doc.error());
  Result<KitRecoveryIntent> in = IntentFromJSON(*doc);
  if (!in.ok()) return Errorf("kit recovery: parse intent: {}", in.error());
  if (Error err = in->Validate(zolvane_home); !err.ok()) return err;
  return std::make_pair(std::move(*in), true);
}

// The size is checked after the folder is made but before the file is touched, so a record that is
// too long leaves the earlier one in place. Exactly 65,536 bytes still fits.
Error WriteKitRecoveryIntent(const std::string& zolvane_home, const KitRecoveryIntent& in) {
  const std::string path = RecoveryIntentPath(zolvane_home);
  if (Error err = fsutil::MkdirAll(pathx::Dir(path), 0700); !err.ok()) {
    return Errorf("kit recovery: create state dir: {}", err);
  }
  std::string text = json::Indented(IntentToJSON(in));
  // Dropped before the size is measured, so the newline neither counts against the limit nor
  // reaches the file.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() > kRecoveryIntentLimit) return ExceedsLimit();
  if (Error err = fsutil::WriteFileAtomicDurable(path, text, 0600); !err.ok()) {
    return Errorf("kit recovery: replace intent: {}", err);
  }
  return {};
}

Error ClearKitRecoveryIntent(const std::string& zolvane_home) {
  std::error_code ec;
  // This overload reports failure through ec instead of throwing. Clearing twice is fine, as the
  // second call finds nothing to remove and succeeds.
  std::filesystem::remove(RecoveryIntentPath(zolvane_home), ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  return Errorf("kit recovery: clear intent: {}", Error::New(ec.message()));
}

// A failure of the random source is returned; no weaker ID is made up in its place.
Result<std::string> NewKitRecoveryIntentID() {
  unsigned char raw[12];
  if (Error err = backups::RandomBytes(raw, sizeof raw); !err.ok()) {
    return Errorf("kit recovery: intent id: {}", err);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first, and both halves always written: 175 gives 10 and 15, so "af", and 5 gives
    // "05". That keeps the length fixed at 24.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool SameCleanPath(const std::string& a, const std::string& b) {
  // Two blank paths are not equal. Without this, a record with no home would match a caller with
  // no home.
  if (strutil::TrimSpace(a).empty() || strutil::TrimSpace(b).empty()) return false;
  return fsutil::EqualFoldWindowsName(pathx::Clean(a), pathx::Clean(b));
}

}  // namespace zv::api
