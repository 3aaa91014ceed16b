/*
 * Keeps the progress of a legacy transition on disk as one JSON file per plan, with the plan id in
 * the file name. Writing stamps the version and time, checks the size and replaces the file;
 * reading checks the file's type and size, decodes it, and hashes the plan's operations again to
 * see that they still give the recorded id. A transition can be looked up by its id, or the newest
 * unfinished one can be searched for across the folder. That search stops at a damaged journal,
 * and the set-aside step renames such files so that the search no longer sees them. Both ways of
 * reading share the bounded loader and the JSON decoder.
 */
#include "state/migrate/legacyjournal.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/root.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

// The path builder and the folder listing both use this prefix and suffix, so a change here makes
// journals already on disk invisible to both.
constexpr std::string_view kJournalPrefix = "legacy-transition-";
constexpr std::string_view kJournalSuffix = ".json";
constexpr std::string_view kWhat = "legacy transition journal";

// A new state must be added here too, or IsLegacyTransitionState will not know it. The JSON
// decoder does not consult this list.
constexpr std::string_view kAllStates[] = {
    kLegacyStatePrepared,    kLegacyStateArchived,        kLegacyStateQuarantinePending,
    kLegacyStateQuarantined, kLegacyStateInstalling,      kLegacyStateInstalled,
    kLegacyStateFinalizePending, kLegacyStateFinalized,   kLegacyStateRestoring,
    kLegacyStateRolledBack,  kLegacyStateRecoveryRequired};

// The id becomes part of a file name, so the strict alphabet also keeps slashes and dots out of
// the path. Uppercase hex is refused, which leaves one spelling, and so one file, per plan.
bool IsPlanID(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Pairs with ReadText, which leaves its target untouched when the key is absent, so an empty
// string survives writing and reading.
void SetIf(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}
void SetListIf(json::Object& o, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  json::Array a;
  for (const auto& s : v) a.push_back(json::Value(s));
  o.Set(key, json::Value(std::move(a)));
}

Error WrongType(std::string_view key, std::string_view want) {
  return Errorf("{}: {} must be {}", kWhat, key, want);
}

// Missing and null both count as "not set" and leave the target as it was. A value of another type
// is an error and is not converted. The readers below follow the same rule.
Error ReadText(const json::Value& v, std::string_view key, std::string* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return WrongType(key, "a string");
  *out = m->as_string();
  return {};
}
Error ReadInt(const json::Value& v, std::string_view key, int64_t* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->GetInt64(out)) return WrongType(key, "an integer");
  return {};
}
Error ReadBool(const json::Value& v, std::string_view key, bool* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_bool()) return WrongType(key, "a boolean");
  *out = m->as_bool();
  return {};
}
// Appends to the target, so it expects an empty list; after an error the target may hold the
// elements read so far.
Error ReadTexts(const json::Value& v, std::string_view key, std::vector<std::string>* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return WrongType(key, "a list of strings");
  for (const auto& e : m->as_array()) {
    if (!e.is_string()) return WrongType(key, "a list of strings");
    out->push_back(e.as_string());
  }
  return {};
}
// Each element of the list at key through one reader.
template <typename T, typename F>
Error ReadList(const json::Value& v, std::string_view key, std::vector<T>* out, F read) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return WrongType(key, "a list");
  for (const auto& e : m->as_array()) {
    if (!e.is_object()) return WrongType(key, "a list of objects");
    // A fresh item for each element keeps a field that one element omits from inheriting the value
    // of the element before it.
    T item;
    if (Error err = read(e, &item)) return err;
    out->push_back(std::move(item));
  }
  return {};
}

// The flags are written only when true, because ReadBool leaves them alone when they are absent.
// The index is written even when it is 0, so an entry for the first operation still names it.
json::Value FinalizeEntryJSON(const LegacyFinalizeEntry& e) {
  json::Object o;
  o.Set("operationIndex", static_cast<long long>(e.OperationIndex));
  o.Set("isolatedPath", e.IsolatedPath);
  if (e.Isolated) o.Set("isolated", true);
  if (e.Completed) o.Set("completed", true);
  if (e.FilesystemIdentity)
    o.Set("filesystemIdentity", LegacyFilesystemIdentityToJSON(*e.FilesystemIdentity));
  return json::Value(std::move(o));
}

// The journal as a regular file of at most the size bound, read through a
// descriptor that is the file looked at: a link, folder or other entry in
// its place is refused as plan-stale, as is one swapped in between.
struct Loaded {
  std::string Text;
  fsutil::FileInfo Info;
};
// The caller passes what it saw at the path, and the opened file must be that same file. This
// closes the gap between looking and opening, in which the name could come to point elsewhere.
Result<Loaded> LoadBounded(const std::string& path, const fsutil::FileInfo& looked) {
  auto f = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!f.ok()) return f.error();
  auto info = f->Stat();
  if (!info.ok()) return info.error();
  if (!info->IsRegular() || !fsutil::SameFile(*info, looked))
    return Errorf("{}: invalid legacy transition journal", ErrPlanStale());
  // Asking for one byte more than the bound tells a full file from an oversized one: with a bound
  // of 100, a result of 100 bytes is accepted and one of 101 is refused. The earlier size check is
  // not enough, because the file may have grown since.
  auto text = f->ReadAll(static_cast<size_t>(kLegacyJournalMaxBytes) + 1);
  if (!text.ok()) return text.error();
  if (static_cast<int64_t>(text->size()) > kLegacyJournalMaxBytes)
    return Errorf("{}: invalid legacy transition journal", ErrPlanStale());
  return Loaded{std::move(text).value(), *info};
}

// Whether the plan inside hashes to the id the journal is filed under.
bool PlanHashesTo(const LegacyPlan& plan, std::string_view id) {
  // The id is computed from the operations alone. If it cannot be computed, that counts as a
  // mismatch.
  auto recomputed = ComputeLegacyPlanID(plan.Operations);
  return recomputed.ok() && *recomputed == id;
}

// Null selects the system clock, so passing null to the setter below undoes a test clock.
std::chrono::system_clock::time_point (*g_now)() = nullptr;

}  // namespace

void SetLegacyJournalClockForTesting(std::chrono::system_clock::time_point (*now)()) {
  g_now = now;
}

json::Value LegacyInstallResultToJSON(const LegacyInstallResult& r) {
  json::Object o;
  o.Set("kit", r.Kit);
  o.Set("runtime", r.Runtime);
  o.Set("scope", r.Scope);
  SetIf(o, "outputPath", r.OutputPath);
  // A count of 0 is expressed by leaving the key out, like the empty path and lists around it.
  if (r.FilesWritten != 0) o.Set("filesWritten", static_cast<long long>(r.FilesWritten));
  SetListIf(o, "warnings", r.Warnings);
  SetListIf(o, "notices", r.Notices);
  return json::Value(std::move(o));
}

bool IsLegacyTransitionState(std::string_view state) {
  return std::find(std::begin(kAllStates), std::end(kAllStates), state) != std::end(kAllStates);
}

// Only the two end states count as finished. Installed and recovery-required are still pending,
// and so is a text that is not a known state, so such a journal is found by the search and not
// skipped.
bool LegacyTransitionStatePending(std::string_view state) {
  return state != kLegacyStateFinalized && state != kLegacyStateRolledBack;
}

// Version, plan id, plan, state and time are written in each journal; the other fields appear only
// when they hold something. The decoder accepts their absence, so a field added here needs a
// matching read there or it is lost on the next rewrite.
json::Value LegacyTransitionJournalToJSON(const LegacyTransitionJournal& j) {
  json::Object o;
  o.Set("schemaVersion", j.SchemaVersion);
  o.Set("planId", j.PlanID);
  o.Set("plan", LegacyPlanToJSON(j.Plan));
  o.Set("state", j.State);
  if (!j.CompletedOps.empty()) {
    json::Array a;
    for (int64_t i : j.CompletedOps) a.push_back(json::Value(static_cast<long long>(i)));
    o.Set("completedOps", json::Value(std::move(a)));
  }
  if (!j.InstallResults.empty()) {
    json::Array a;
    for (const auto& r : j.InstallResults) a.push_back(LegacyInstallResultToJSON(r));
    o.Set("installResults", json::Value(std::move(a)));
  }
  if (!j.InstallReceipts.empty()) {
    json::Array a;
    for (const auto& r : j.InstallReceipts) {
      json::Object one;
      one.Set("outputPath", r.OutputPath);
      one.Set("sha256", r.SHA256);
      one.Set("sizeBytes", static_cast<long long>(r.SizeBytes));
      a.push_back(json::Value(std::move(one)));
    }
    o.Set("installReceipts", json::Value(std::move(a)));
  }
  if (!j.FinalizeEntries.empty()) {
    json::Array a;
    for (const auto& e : j.FinalizeEntries) a.push_back(FinalizeEntryJSON(e));
    o.Set("finalizeEntries", json::Value(std::move(a)));
  }
  // An index of 0 is left out like "none", so the file alone does not tell the first operation
  // from no pending one.
  if (j.PendingOp != 0) o.Set("pendingOp", static_cast<long long>(j.PendingOp));
  SetIf(o, "lastError", j.LastError);
  if (!j.RestoreDirModes.empty()) {
    // std::map iterates in key order: the file's keys are sorted.
    json::Object m;
    // Modes are stored as plain numbers, since JSON has no octal: 0755 appears as 493.
    for (const auto& [dir, mode] : j.RestoreDirModes)
      m.Set(dir, static_cast<unsigned long long>(mode));
    o.Set("restoreDirModes", json::Value(std::move(m)));
  }
  o.Set("updatedAt", j.UpdatedAt);
  return json::Value(std::move(o));
}

// Checks types, not meaning: an empty object decodes without error. Callers must still check the
// version, the ids and the plan's hash before they use the result.
Result<LegacyTransitionJournal> LegacyTransitionJournalFromJSON(const json::Value& v) {
  if (!v.is_object()) return Errorf("{}: not an object", kWhat);
  LegacyTransitionJournal j;
  // A missing version stays 0, which both readers refuse because they require 1.
  int64_t schema = 0;
  if (Error err = ReadInt(v, "schemaVersion", &schema)) return err;
  j.SchemaVersion = static_cast<int>(schema);
  if (Error err = ReadText(v, "planId", &j.PlanID)) return err;
  if (const json::Value* p = v.Get("plan"); p != nullptr && !p->is_null()) {
    auto plan = LegacyPlanFromJSON(*p);
    if (!plan.ok()) return plan.error();
    j.Plan = std::move(plan).value();
  }
  if (Error err = ReadText(v, "state", &j.State)) return err;
  // Read by hand because ReadList accepts only objects as elements.
  if (const json::Value* c = v.Get("completedOps"); c != nullptr && !c->is_null()) {
    if (!c->is_array()) return WrongType("completedOps", "a list of integers");
    for (const auto& e : c->as_array()) {
      int64_t n = 0;
      if (!e.GetInt64(&n)) return WrongType("completedOps", "a list of integers");
      j.CompletedOps.push_back(n);
    }
  }
  if (Error err = ReadList(v, "installResults", &j.InstallResults,
                           [](const json::Value& e, LegacyInstallResult* r) -> Error {
                             for (auto [key, out] :
                                  {std::pair{"kit", &r->Kit}, std::pair{"runtime", &r->Runtime},
                                   std::pair{"scope", &r->Scope},
                                   std::pair{"outputPath", &r->OutputPath}})
                               if (Error err = ReadText(e, key, out)) return err;
                             if (Error err = ReadInt(e, "filesWritten", &r->FilesWritten))
                               return err;
                             if (Error err = ReadTexts(e, "warnings", &r->Warnings)) return err;
                             return ReadTexts(e, "notices", &r->Notices);
                           }))
    return err;
  if (Error err = ReadList(v, "installReceipts", &j.InstallReceipts,
                           [](const json::Value& e, LegacyInstallReceipt* r) -> Error {
                             if (Error err = ReadText(e, "outputPath", &r->OutputPath)) return err;
                             if (Error err = ReadText(e, "sha256", &r->SHA256)) return err;
                             return ReadInt(e, "sizeBytes", &r->SizeBytes);
                           }))
    return err;
  if (Error err = ReadList(
          v, "finalizeEntries", &j.FinalizeEntries,
          [](const json::Value& e, LegacyFinalizeEntry* f) -> Error {
            if (Error err = ReadInt(e, "operationIndex", &f->OperationIndex)) return err;
            if (Error err = ReadText(e, "isolatedPath", &f->IsolatedPath)) return err;
            if (Error err = ReadBool(e, "isolated", &f->Isolated)) return err;
            if (Error err = ReadBool(e, "completed", &f->Completed)) return err;
            // Without an identity the optional stays unset, so a reader can tell "not recorded"
            // from a recorded one.
            if (const json::Value* id = e.Get("filesystemIdentity");
                id != nullptr && !id->is_null()) {
              auto r = LegacyFilesystemIdentityFromJSON(*id);
              if (!r.ok()) return r.error();
              f->FilesystemIdentity = std::move(r).value();
            }
            return {};
          }))
    return err;
  if (Error err = ReadInt(v, "pendingOp", &j.PendingOp)) return err;
  if (Error err = ReadText(v, "lastError", &j.LastError)) return err;
  if (const json::Value* m = v.Get("restoreDirModes"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return WrongType("restoreDirModes", "an object");
    for (const auto& member : m->as_object()) {
      uint64_t mode = 0;
      // The range must be checked before the cast, which would otherwise turn 4294967296 into mode
      // 0 without notice.
      if (!member.second.GetUint64(&mode) || mode > 0xffffffffULL)
        return WrongType("restoreDirModes", "an object of unsigned 32-bit integers");
      j.RestoreDirModes[member.first] = static_cast<uint32_t>(mode);
    }
  }
  if (Error err = ReadText(v, "updatedAt", &j.UpdatedAt)) return err;
  return j;
}

// The id is checked before the folder is asked for, so a bad id fails before a folder could be
// created for it. Readers and the remover pass false for create, since a lookup has no need of a
// new folder.
Result<std::string> LegacyTransitionJournalPath(const std::string& target,
                                                std::string_view plan_id, bool create) {
  if (!IsPlanID(plan_id))
    return Errorf("{}: legacy transition journal plan id {} is not a plan id", ErrPlanStale(),
                  strutil::Quote(plan_id));
  auto dir = MigrationMetadataDir(target, create);
  if (!dir.ok()) return dir.error();
  return pathx::Join({*dir, std::string(kJournalPrefix) + std::string(plan_id) +
                                std::string(kJournalSuffix)});
}

// Takes the journal by value because version and time are overwritten; the caller's copy keeps its
// old time. The caller must keep PlanID, Plan.PlanID and the plan's operations in step, since the
// readers refuse a journal in which they disagree.
Error WriteLegacyTransitionJournal(const std::string& target, LegacyTransitionJournal journal) {
  journal.SchemaVersion = 1;
  journal.UpdatedAt =
      timefmt::FormatRFC3339NanoUTC(g_now != nullptr ? g_now() : std::chrono::system_clock::now());
  // Indented ends with the newline the file carries; the bound counts it.
  const std::string text = json::Indented(LegacyTransitionJournalToJSON(journal));
  // Uses the readers' own bound, so a journal they would refuse is not written. The check comes
  // before the path is built, so an oversized journal does not touch the disk.
  if (static_cast<int64_t>(text.size()) > kLegacyJournalMaxBytes)
    return Errorf("{}: payload exceeds {} bytes", kWhat, kLegacyJournalMaxBytes);
  auto path = LegacyTransitionJournalPath(target, journal.PlanID, /*create=*/true);
  if (!path.ok()) return path.error();
  // Mode 0600 limits the file to its owner.
  if (Error err = fsutil::WriteFileAtomicDurable(*path, text, 0600))
    return Errorf("{}: {}", kWhat, err);
  return {};
}

// Having no journal is a normal answer, given as a lookup that is not found; an error means that
// something is there but cannot be used or read.
Result<LegacyJournalLookup> ReadLegacyTransitionJournal(const std::string& target,
                                                        std::string_view plan_id) {
  auto path = LegacyTransitionJournalPath(target, plan_id, /*create=*/false);
  if (!path.ok()) return path.error();
  auto looked = fsutil::LstatIfPresent(*path);
  if (!looked.ok()) {
    // A metadata folder that is missing, or a file where it should be,
    // cannot hold the journal: nothing was ever written there.
    if (fsutil::IsNotExist(looked.error())) return LegacyJournalLookup{};
    return looked.error();
  }
  if (!looked->has_value()) return LegacyJournalLookup{};
  // Tested before opening, because opening a FIFO for reading can block until a writer appears.
  if (!(*looked)->IsRegular() || (*looked)->size > kLegacyJournalMaxBytes)
    return Errorf("{}: invalid legacy transition journal", ErrPlanStale());
  auto loaded = LoadBounded(*path, **looked);
  if (!loaded.ok()) return loaded.error();
  auto decoded = json::Decode(loaded->Text);
  if (!decoded.ok()) return Errorf("{}: parse: {}", kWhat, decoded.error());
  auto journal = LegacyTransitionJournalFromJSON(*decoded);
  if (!journal.ok()) return Errorf("{}: parse: {}", kWhat, journal.error());
  // The id is recorded in three places, the file name, the journal and the plan inside, and all
  // must agree. This catches a journal copied or renamed to another plan's name.
  if (journal->SchemaVersion != 1 || journal->PlanID != plan_id || journal->Plan.PlanID != plan_id)
    return Errorf("{}: legacy transition journal does not match plan", ErrPlanStale());
  // Catches operations that were edited while the ids around them were left alone.
  if (!PlanHashesTo(journal->Plan, plan_id))
    return Errorf("{}: legacy transition journal plan changed", ErrPlanStale());
  return LegacyJournalLookup{std::move(journal).value(), true};
}

// Can be repeated: a missing folder or a missing file counts as success, so a caller may run it
// again after an interruption.
Error RemoveLegacyTransitionJournal(const std::string& target, std::string_view plan_id) {
  auto path = LegacyTransitionJournalPath(target, plan_id, /*create=*/false);
  if (!path.ok()) return path.error();
  auto dir = fsutil::Root::Open(pathx::Dir(*path));
  if (!dir.ok()) {
    if (fsutil::IsNotExist(dir.error())) return {};
    return Errorf("{}: remove: {}", kWhat, dir.error());
  }
  if (Error err = dir->Remove(pathx::Base(*path)); err && !fsutil::IsNotExist(err))
    return Errorf("{}: remove: {}", kWhat, err);
  return {};
}

namespace {

// The step that clears a damaged journal, named with the file's whole path.
std::string WayOut(const std::string& path) {
  return fmt::format("{}; run `zv migrate rollback` to set it aside", path);
}

// One listed journal file: its journal, none when it is not a regular file
// (or was swapped since the listing), or the damage found in it.
struct JournalFile {
  std::optional<LegacyTransitionJournal> Journal;
  std::chrono::system_clock::time_point Mtime;
};
// Used when the id is not known beforehand, so the id is taken from the content and not compared
// with the file name. Damage comes back as an error, which the search reports and the set-aside
// step acts on; an empty result tells both to pass the file by.
Result<JournalFile> ReadJournalFile(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok() || !info->IsRegular()) return JournalFile{};
  if (info->size > kLegacyJournalMaxBytes)
    return Errorf("{}: oversized legacy transition journal {}", ErrPlanStale(), WayOut(path));
  auto loaded = LoadBounded(path, *info);
  if (!loaded.ok()) {
    // Here a stale error means that the file changed between the look and the open, or grew past
    // the bound. Together with a file that has vanished, it is treated as no journal and not as
    // damage.
    if (errors::Is(loaded.error(), ErrPlanStale()) || fsutil::IsNotExist(loaded.error()))
      return JournalFile{};
    return Errorf("{}: read {}: {}", kWhat, path, loaded.error());
  }
  auto decoded = json::Decode(loaded->Text);
  if (!decoded.ok()) return Errorf("{}: parse {}: {}", kWhat, WayOut(path), decoded.error());
  auto journal = LegacyTransitionJournalFromJSON(*decoded);
  if (!journal.ok()) return Errorf("{}: parse {}: {}", kWhat, WayOut(path), journal.error());
  // The test for an empty id is needed because two empty ids would pass as equal.
  if (journal->SchemaVersion != 1 || journal->PlanID.empty() ||
      journal->PlanID != journal->Plan.PlanID)
    return Errorf("{}: malformed legacy transition journal {}", ErrPlanStale(), WayOut(path));
  if (!PlanHashesTo(journal->Plan, journal->PlanID))
    return Errorf("{}: legacy transition journal plan changed ({})", ErrPlanStale(), WayOut(path));
  // The time comes from the opened descriptor, so it belongs to the same file as the text.
  return JournalFile{std::move(journal).value(), loaded->Info.mtime};
}

// The folder is stored in dir_out only once it is known, so it can stay unset when the list is
// empty; callers use it only while walking the names.
Result<std::vector<std::string>> ListJournals(const std::string& target, std::string* dir_out) {
  auto dir = MigrationMetadataDir(target, /*create=*/false);
  if (!dir.ok()) {
    if (fsutil::IsNotExist(dir.error())) return std::vector<std::string>{};
    return dir.error();
  }
  *dir_out = *dir;
  auto names = fsutil::ListDirNames(*dir);
  if (!names.ok()) {
    if (fsutil::IsNotExist(names.error())) return std::vector<std::string>{};
    return Errorf("{}: list: {}", kWhat, names.error());
  }
  std::vector<std::string> journals;
  // The length test demands at least one character between prefix and suffix: they take 18 and 5,
  // so "legacy-transition-.json" with its 23 is skipped.
  for (const auto& n : *names)
    if (n.size() > kJournalPrefix.size() + kJournalSuffix.size() &&
        n.starts_with(kJournalPrefix) && n.ends_with(kJournalSuffix))
      journals.push_back(n);
  // Sorting makes the outcome independent of the folder's own order, such as which damaged journal
  // is reported first.
  std::sort(journals.begin(), journals.end());
  return journals;
}

}  // namespace

// If an error ends the run midway, files already renamed stay so. A later run passes over them,
// because their new names are not listed.
Result<std::vector<LegacySetAsideJournal>> SetAsideDamagedLegacyTransitionJournals(
    const std::string& target) {
  std::string dir;
  auto journals = ListJournals(target, &dir);
  if (!journals.ok()) return journals.error();
  std::vector<LegacySetAsideJournal> out;
  for (const auto& name : *journals) {
    const std::string path = pathx::Join({dir, name});
    auto read = ReadJournalFile(path);
    // Readable journals stay in place whether finished or pending, and so do entries that gave no
    // journal.
    if (read.ok()) continue;
    // The name no longer matches the journal pattern, so no search stops at
    // it again; the file itself stays for whoever wants to read it.
    std::string aside = path + ".damaged";
    // The first free name is taken: ".damaged", then ".damaged-2", ".damaged-3" and so on, so
    // earlier damaged copies are kept.
    for (int n = 2; fsutil::Lstat(aside).ok(); ++n) aside = fmt::format("{}.damaged-{}", path, n);
    auto root = fsutil::Root::Open(dir);
    if (!root.ok()) return Errorf("{}: set aside {}: {}", kWhat, path, root.error());
    // Refusing to replace covers the moment between the probe above and the rename: a name taken
    // meanwhile gives an error and is not overwritten.
    if (Error err = fsutil::RenameRootNoReplace(*root, name, pathx::Base(aside)))
      return Errorf("{}: set aside {}: {}", kWhat, path, err);
    out.push_back({path, aside, read.error().Message()});
  }
  return out;
}

// Goes through all journals and keeps the pending one whose file was modified last. The time
// stored inside the journal plays no part in the choice.
Result<LegacyJournalLookup> FindPendingLegacyTransition(const std::string& target) {
  std::string dir;
  auto journals = ListJournals(target, &dir);
  if (!journals.ok()) return journals.error();
  LegacyJournalLookup best;
  std::chrono::system_clock::time_point best_time;
  for (const auto& name : *journals) {
    auto read = ReadJournalFile(pathx::Join({dir, name}));
    // One damaged journal ends the search even when a good pending one was already found, since
    // the damaged one might be the newer transition.
    if (!read.ok()) return read.error();
    if (!read->Journal || !LegacyTransitionStatePending(read->Journal->State)) continue;
    // The first pending journal is accepted whatever its time, as best_time has no meaning until
    // then. On equal times the one earlier in name order stays.
    if (!best.Found || read->Mtime > best_time) {
      best = LegacyJournalLookup{std::move(*read->Journal), true};
      best_time = read->Mtime;
    }
  }
  return best;
}

}  // namespace zv::migrate
