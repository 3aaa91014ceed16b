/*
 * Decides whether the registry releases behind a tree may run now, and keeps a file per release
 * that lets a later run go ahead while the registry is out of reach. CheckStates walks the origins
 * and merges what CheckState says of each. CheckState asks through the caller's callback and hands
 * an offline or degraded answer to Fallback, which reads the file an earlier good answer left.
 * Writer and reader meet only through ReleaseStateName, so a change to its key leaves existing
 * files unfound. Fallback writes nothing, so using a record does not extend its life.
 */
#include "core/execbroker/releasestate.h"

#include <fmt/core.h>

#include <algorithm>
#include <ctime>

#include "base/timefmt/timefmt.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/internal.h"
#include "core/execbroker/private.h"
#include "core/skillsource/errors.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::execbroker {
namespace {

using json::Value;
using std::chrono::system_clock;

constexpr std::string_view kStateDir = "state/exec/release-state";
constexpr size_t kRecordMax = 65536;

std::string label(const Origin& o) { return o.Identity + "@" + o.Version; }

Status WriteRecord(const std::string& home, const Origin& o, const std::string& digest,
                   const std::vector<std::string>& scripts, system_clock::time_point now) {
  auto root = fsutil::OpenRootNoFollow(home, kStateDir, true, 0700);
  if (!root.ok()) return Errorf("execbroker: open {}: {}", kStateDir, root.error());
  if (Status st = ProtectPrivateFd(root->fd(), 0700, kStateDir)) return st;
  json::Object doc;
  doc.Set("schema", std::string(kReleaseStateSchema));
  doc.Set("identity", o.Identity);
  doc.Set("version", o.Version);
  doc.Set("host", o.Host);
  doc.Set("digest", digest);
  // This is the start of the offline allowance that Fallback measures later, taken from the
  // caller's clock.
  doc.Set("checkedAt", SecondsUtc(now));
  doc.Set("declaredScripts", StringList(scripts));
  const std::string path = root->Name() + "/" + ReleaseStateName(o, digest);
  // The atomic write replaces the file in one step, so an interrupted run leaves the earlier
  // record or the new one, not half a JSON document.
  if (Status st = fsutil::WriteFileAtomicDurable(path, json::Indented(Value(std::move(doc))), 0600))
    return Errorf("execbroker: write release state: {}", st);
  return {};
}

struct Recorded {
  std::string checkedAt;
  std::vector<std::string> scripts;
};

zv::Result<Recorded> ReadRecord(const std::string& home, const Origin& o, const std::string& digest) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::OpenRootNoFollow(home, kStateDir, false, 0700));
  auto f = fsutil::OpenFileNoFollow(root, ReleaseStateName(o, digest));
  if (!f.ok()) {
    if (fsutil::IsNotExist(f.error())) return zv::Error::New("no online check is recorded");
    return f.error();
  }
  // One byte beyond the limit is requested so that an oversized file can be told from one that
  // just fits: 65536 bytes pass, 65537 are refused.
  ZV_ASSIGN_OR_RETURN(std::string data, f->file.ReadAll(kRecordMax + 1));
  if (data.size() > kRecordMax) return zv::Error::New("the release state record is too large");
  ZV_ASSIGN_OR_RETURN(Value doc, json::Decode(data));
  // A missing or non-string field reads as an empty string. A record without checkedAt therefore
  // gets past this function and is refused in Fallback, where the time does not parse.
  const auto text = [&](std::string_view k) {
    const Value* v = doc.Get(k);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  // The file name already hashes these fields, but the content must agree as well, so a file
  // copied to another release's name is refused.
  if (!doc.is_object() || text("schema") != kReleaseStateSchema || text("identity") != o.Identity ||
      text("version") != o.Version || text("host") != o.Host || text("digest") != digest)
    return zv::Error::New("the release state record names another release");
  Recorded r;
  r.checkedAt = text("checkedAt");
  // A record without this array gives an empty list, not an absent one, which CheckStates needs
  // because it dereferences the scripts of every registry result.
  if (const Value* s = doc.Get("declaredScripts"); s != nullptr && s->is_array())
    for (const Value& e : s->as_array())
      if (e.is_string()) r.scripts.push_back(e.as_string());
  return r;
}

zv::Result<StateResult> Fallback(const std::string& home, const Origin& o, const std::string& digest,
                                 const zv::Error& onlineCause, system_clock::time_point now) {
  auto rec = ReadRecord(home, o, digest);
  if (!rec.ok())
    return MakeError(kCodeOfflineStale,
                     fmt::format("{} cannot be checked online and has no usable earlier online check", label(o)),
                     zv::Error::Wrapping(onlineCause.Message() + "\n" + rec.error().Message(), {onlineCause, rec.error()}));
  const auto checked = timefmt::ParseRFC3339Fields(rec->checkedAt, {.upper_case_only = true});
  const bool parsed = checked.ok();
  const auto at =
      parsed ? system_clock::time_point(std::chrono::seconds(checked->UnixSeconds())) +
                   std::chrono::duration_cast<system_clock::duration>(
                       std::chrono::nanoseconds(checked->nanos))
             : system_clock::time_point{};
  // A record up to 5 minutes ahead of now is accepted, which allows for a clock set back a little;
  // its age is then negative and passes the next test. Without this bound, a date far in the
  // future would stay valid until long after it was reached.
  if (!parsed || at - now > std::chrono::minutes(5))
    return MakeError(kCodeOfflineStale, fmt::format("the recorded online check of {} is not trustworthy", label(o)),
                     onlineCause);
  const auto age = now - at;
  // The limit is inclusive: 604800 seconds, or 168 hours, still pass. The message cuts the age to
  // whole hours, so 168 hours and 30 minutes are reported as 168 hours.
  if (age > kOfflineAllowance)
    return MakeError(kCodeOfflineStale,
                     fmt::format("{} was last checked online {} ago; offline runs are allowed for {}", label(o),
                                 timefmt::FormatDuration(std::chrono::duration_cast<std::chrono::hours>(age)),
                                 timefmt::FormatDuration(kOfflineAllowance)),
                     onlineCause);
  StateResult r;
  r.Remote = true;
  // The time of the original online check is passed on, not now, so the caller can see how old the
  // evidence is. Online stays false.
  r.CheckedAt = rec->checkedAt;
  r.DeclaredScripts = rec->scripts;
  r.Warnings = {std::string(kCodeOfflineStale)};
  return r;
}

}  // namespace

std::string ReleaseStateName(const Origin& o, const std::string& digest) {
  // The NUL between fields keeps different releases apart: identity "a" with version "bc" and
  // identity "ab" with version "c" would otherwise give the same key. Hashing also keeps slashes
  // in an identity out of the file name.
  std::string key = o.Identity;
  key += '\0';
  key += o.Version;
  key += '\0';
  key += o.Host;
  key += '\0';
  key += digest;
  return digest::Sha256Hex(key) + ".json";
}

Value StateResultJSON(const StateResult& r) {
  json::Object o;
  o.Set("remote", r.Remote);
  o.Set("online", r.Online);
  if (!r.CheckedAt.empty()) o.Set("checkedAt", r.CheckedAt);
  if (!r.Warnings.empty()) o.Set("warnings", StringList(r.Warnings));
  return Value(std::move(o));
}

zv::Result<StateResult> CheckState(const ctx::Context& ctx, const std::string& home, const std::string& digest,
                                   const StateCheck& check, bool record, const Origin& origin,
                                   system_clock::time_point now) {
  if (origin.Provider != "vendra") return StateResult{};
  // Without a callback the release is refused outright; an earlier recorded check does not help,
  // since Fallback is not reached.
  if (!check)
    return MakeError(kCodeStateRefused,
                     fmt::format("{} is a Vendra release and its state cannot be checked: Vendra is disabled or its "
                                 "source cannot be opened; run `zv update --ssot` (or set ZOLVANE_VENDRA=1 or `zv "
                                 "config prefs set features.vendra true`) and check the Vendra source configuration",
                                 label(origin)));
  auto answer = check(ctx, digest, origin);
  zv::Error cause;
  if (answer.ok()) {
    // Tested before Offline and Degraded, so a yank known only from the cache still refuses.
    if (answer->Yanked)
      return MakeError(kCodeStateRefused, fmt::format("{} is yanked; a yanked release cannot run", label(origin)));
    if (!answer->Offline && !answer->Degraded) {
      StateResult r;
      r.Remote = true;
      r.Online = true;
      r.CheckedAt = SecondsUtc(now);
      r.DeclaredScripts = answer->DeclaredScripts;
      // A failed write fails the whole check, although the registry's answer was good.
      if (record) ZV_TRY_STATUS(WriteRecord(home, origin, digest, answer->DeclaredScripts, now));
      return r;
    }
    cause = zv::Error::New(answer->Degraded ? "the source answered without fresh signing keys or a readable revocation list"
                                            : "the source answered from its offline cache");
  } else {
    // Cancellation comes first, so that a canceled request is neither reported as a state refusal
    // nor answered from a record.
    if (ctx.Done()) return ctx.Err();
    const std::string code = skillsource::CodeOf(answer.error());
    if (code == "source.revoked")
      return MakeError(kCodeStateRefused, fmt::format("{} is quarantined or revoked", label(origin)), answer.error());
    // Only an unreachable source may fall back to a record; an unknown error code refuses.
    if (code != "source.offline")
      return MakeError(kCodeStateRefused, fmt::format("the state of {} cannot be verified", label(origin)),
                       answer.error());
    cause = answer.error();
  }
  return Fallback(home, origin, digest, cause, now);
}

zv::Result<StateResult> CheckStates(const ctx::Context& ctx, const std::string& home,
                                    const std::vector<Origin>& origins, const std::string& digest,
                                    const StateCheck& check, system_clock::time_point now, bool record) {
  std::optional<StateResult> merged;
  for (const Origin& o : origins) {
    if (o.Provider != "vendra") continue;
    ZV_ASSIGN_OR_RETURN(StateResult r, CheckState(ctx, home, digest, check, record, o, now));
    if (!merged) {
      merged = std::move(r);
      continue;
    }
    merged->Online = merged->Online && r.Online;
    // Compared as text, which gives the older time only while both strings have the same fixed UTC
    // form, as SecondsUtc writes them.
    if (r.CheckedAt < merged->CheckedAt) merged->CheckedAt = r.CheckedAt;
    // Keeps the scripts common to all releases so far, in the first one's order: {a, b, c} merged
    // with {b, c, d} leaves {b, c}.
    std::vector<std::string> kept;
    for (const std::string& s : *merged->DeclaredScripts)
      if (std::find(r.DeclaredScripts->begin(), r.DeclaredScripts->end(), s) != r.DeclaredScripts->end())
        kept.push_back(s);
    merged->DeclaredScripts = std::move(kept);
    for (const std::string& w : r.Warnings)
      if (std::find(merged->Warnings.begin(), merged->Warnings.end(), w) == merged->Warnings.end())
        merged->Warnings.push_back(w);
  }
  // With no registry origin the result is empty and DeclaredScripts is absent, which differs from
  // a release that declares no scripts.
  return merged ? *merged : StateResult{};
}

}  // namespace zv::execbroker
