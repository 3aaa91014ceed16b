/*
 * Turns a RunRecord into JSON and keeps it as one file per run. WriteRunRecord checks the run id,
 * opens and protects the runs folder, writes the document under the name RunRecordName builds,
 * then has PruneRunRecords trim the same folder. That name links the steps: it decides which file
 * a later write replaces, which entries pruning may touch and which of them are oldest.
 */
#include "core/execbroker/runrecord.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/execbroker/internal.h"
#include "core/execbroker/private.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::execbroker {
namespace {

using json::Value;

constexpr std::string_view kRunsDir = "state/exec/runs";

Value files(const std::vector<FileDigest>& list, std::string_view nameKey) {
  json::Array a;
  for (const FileDigest& f : list) {
    json::Object o;
    o.Set(std::string(nameKey), f.Name);
    o.Set("size", f.Size);
    o.Set("sha256", f.SHA256);
    a.push_back(Value(std::move(o)));
  }
  return Value(std::move(a));
}

// Leaves the key out for an empty value, so a reader sees a missing key rather than an empty
// string.
void SetIf(json::Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.Set(std::string(key), v);
}

Value DepsJson(const DepsRecord& d) {
  json::Object o;
  o.Set("kind", d.Kind);
  o.Set("lockfile", d.Lockfile);
  o.Set("lockfileSha256", d.LockfileSHA256);
  o.Set("packages", d.Packages);
  SetIf(o, "cacheKey", d.CacheKey);
  SetIf(o, "treeDigest", d.TreeDigest);
  o.Set("cached", d.Cached);
  if (d.Install) {
    json::Object i;
    // An exit code of 0 is still written, because the test is whether the optional holds a value;
    // a missing key means no exit code was recorded.
    if (d.Install->ExitCode) i.Set("exitCode", *d.Install->ExitCode);
    i.Set("timedOut", d.Install->TimedOut);
    i.Set("durationMs", d.Install->DurationMS);
    if (d.Install->Egress) i.Set("egress", d.Install->Egress->ToJSON());
    o.Set("install", Value(std::move(i)));
  }
  return Value(std::move(o));
}

// The id becomes part of a file name, so only 32 lowercase hex digits are accepted. That rules out
// path separators and fits the pattern pruning looks for.
bool ValidRunId(const std::string& id) {
  static const RE2 re("^[0-9a-f]{32}$");
  return RE2::FullMatch(id, re);
}

}  // namespace

ZV_DEFINE_SENTINEL(ErrPruneFailed, "execbroker: old run records could not be pruned")

Value RunRecordJSON(const RunRecord& r) {
  json::Object o;
  o.Set("schema", std::string(kRunSchema));
  o.Set("runId", r.RunID);
  o.Set("startedAt", timefmt::FormatRFC3339NanoUTC(r.StartedAt));
  o.Set("identity", r.Identity);
  o.Set("treeDigest", r.TreeDigest);
  o.Set("origin", r.Origin);
  o.Set("entrypoint", Value(json::Object{{"name", Value(r.Entrypoint.Name)}, {"path", Value(r.Entrypoint.Path)}}));
  SetIf(o, "capabilityDigest", r.CapabilityDigest);
  SetIf(o, "grantId", r.GrantID);
  json::Object interp{{"name", Value(r.Interpreter.Name)}};
  SetIf(interp, "sha256", r.Interpreter.SHA256);
  SetIf(interp, "image", r.Interpreter.Image);
  o.Set("interpreter", Value(std::move(interp)));
  o.Set("argsSha256", StringList(r.ArgsSHA256));
  o.Set("inputs", files(r.Inputs, "name"));
  o.Set("outputs", files(r.Outputs, "path"));
  o.Set("outcome", r.Outcome);
  SetIf(o, "code", r.Code);
  if (!r.Refusals.empty()) {
    json::Array a;
    for (const RecordRefusal& f : r.Refusals)
      a.push_back(Value(json::Object{{"code", Value(f.Code)}, {"detail", Value(f.Detail)}}));
    o.Set("refusals", Value(std::move(a)));
  }
  if (!r.StateWarnings.empty()) o.Set("stateWarnings", StringList(r.StateWarnings));
  SetIf(o, "backend", r.Backend);
  if (r.ExitCode) o.Set("exitCode", *r.ExitCode);
  o.Set("timedOut", r.TimedOut);
  o.Set("canceled", r.Canceled);
  o.Set("durationMs", r.DurationMS);
  o.Set("outputTruncated", r.OutputTruncated);
  SetIf(o, "stdoutSha256", r.StdoutSHA256);
  SetIf(o, "stderrSha256", r.StderrSHA256);
  if (r.Container) {
    json::Object c{{"engine", Value(r.Container->Engine)}};
    SetIf(c, "endpoint", r.Container->Endpoint);
    c.Set("rootless", r.Container->Rootless);
    SetIf(c, "name", r.Container->Name);
    if (r.Container->Reaped != 0) c.Set("reaped", r.Container->Reaped);
    o.Set("container", Value(std::move(c)));
  }
  if (!r.Secrets.empty()) o.Set("secrets", StringList(r.Secrets));
  // Written only when true, unlike timedOut, canceled and outputTruncated, which are present even
  // when false.
  if (r.SecretsLeft) o.Set("secretsLeft", true);
  if (r.Egress) o.Set("egress", r.Egress->ToJSON());
  if (r.Dependencies) o.Set("dependencies", DepsJson(*r.Dependencies));
  return Value(std::move(o));
}

std::string RunRecordName(std::chrono::system_clock::time_point start, const std::string& runID) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, which become -1 and 999999999, or
  // 19691231T235959.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:09d}Z-{}.json", buf, frac, runID);
}

// An empty argument gets a digest too, so the result has one entry per argument and positions
// still line up.
std::vector<std::string> HashArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) out.push_back(digest::Sha256Hex(a));
  return out;
}

Status PruneRunRecords(const std::string& dir, size_t keep) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(dir));
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, root.ReadDir("."));
  // Must match what RunRecordName produces; otherwise records would go uncounted and never be
  // removed.
  static const RE2 kName(R"(^[0-9]{8}T[0-9]{6}\.[0-9]{9}Z-[0-9a-f]{32}\.json$)");
  std::vector<std::string> names;
  for (const fsutil::DirEntry& e : entries) {
    if (!RE2::FullMatch(e.name, kName)) continue;
    auto info = root.Lstat(e.name);
    // Lstat keeps symlinks and directories with a matching name out of both the count and the
    // removal.
    if (info.ok() && info->IsRegular()) names.push_back(e.name);
  }
  if (names.size() <= keep) return {};
  // Fixed-width UTC digits make text order equal start order; run ids decide between equal times.
  std::sort(names.begin(), names.end());
  std::vector<zv::Error> failures;
  // With 203 records and keep at 200, indexes 0 to 2 go. The early return above keeps the unsigned
  // subtraction from wrapping. A file already gone is no failure, and other errors are collected
  // so that one stubborn record does not stop the rest.
  for (size_t i = 0; i < names.size() - keep; ++i)
    if (Status st = root.Remove(names[i]); st && !fsutil::IsNotExist(st)) failures.push_back(st);
  if (failures.empty()) return {};
  if (failures.size() == 1) return failures[0];
  std::vector<std::string> texts;
  for (const zv::Error& f : failures) texts.push_back(f.Message());
  return zv::Error::Wrapping(strutil::Join(texts, "\n"), failures);
}

std::pair<std::string, zv::Error> WriteRunRecord(const std::string& home, const RunRecord& record) {
  if (!ValidRunId(record.RunID))
    return {"", zv::Error::New(fmt::format("execbroker: run id {} is invalid", strutil::Quote(record.RunID)))};
  auto root = fsutil::OpenRootNoFollow(home, kRunsDir, true, 0700);
  if (!root.ok()) return {"", Errorf("execbroker: open {}: {}", kRunsDir, root.error())};
  if (Status st = ProtectPrivateFd(root->fd(), 0700, kRunsDir)) return {"", st};
  const std::string dir = root->Name();
  (void)root->Close();
  std::string text = json::Indented(RunRecordJSON(record));
  // The same StartedAt and RunID give the same path, so a caller updating a run must pass both
  // unchanged or it creates a second file.
  const std::string path = dir + "/" + RunRecordName(record.StartedAt, record.RunID);
  if (Status st = fsutil::WriteFileAtomicDurable(path, text, 0600))
    return {"", Errorf("execbroker: write run record: {}", st)};
  // Pruning follows the write, so the new record counts toward the limit. A caller must test for
  // ErrPruneFailed before taking an error to mean that the record was not written.
  if (Status st = PruneRunRecords(dir, kRunRecordsKept))
    return {path, zv::Error::Wrapping(ErrPruneFailed().Message() + ": " + st.Message(), {ErrPruneFailed(), st})};
  return {path, {}};
}

}  // namespace zv::execbroker
